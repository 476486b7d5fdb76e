// Reading and writing volume headers at their places on a device, the searches for a lost
// HFS Plus header, the weighing of two candidate headers, the default allocation block size
// and switching off a damaged journal.
#include "volume/VolumeHeaderLocation.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "io/DiskDevice.h"
#include "volume/ExtentOwnerMap.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/VolumeSignatures.h"

namespace {

// How the log names a device: its kernel name or its image file's path.
const char* DeviceLabel(const DiskDevice& device) {
  return device.IsImageFile() ? device.ImagePath() : device.BSDName();
}

// Long searches look for a cancel request once in this many sectors.
constexpr uint64_t kCancelPollSectors = 64;
// A search of at most this many sectors never looks for a cancel request.
constexpr uint64_t kLongSearchSectors = 512;

// A verify buffer both serves the read and switches on its last argument; without one the sector
// is read plainly.
StatusCode ReadHeaderSector(DiskDevice& device, uint64_t sector, VolumeInfoBlock* block, void* verifyBuffer) {
  return device.ReadSectors(block->bytes, sector, 1, verifyBuffer, verifyBuffer != nullptr);
}

// Swaps a block just read to host order when it holds a header: 0 for a master directory
// block, kNoHFSHeaderErr otherwise.
StatusCode TakeHeader(VolumeInfoBlock* block) {
  // The block is still in disk order here, so its signature is read as big-endian.
  const uint16_t signature = LoadBE16(block->bytes);
  if (signature == kSignatureHFS) {
    SwapMasterDirectoryBlock(block->bytes, 0);
    return kNoErr;
  }
  // An HFS Plus header is swapped as well, although the status says that no HFS header was found.
  // Callers therefore look at the signature in the block, not at the status alone, to tell HFS
  // Plus from no header.
  if (IsHFSPlusFamilySignature(signature)) SwapVolumeHeader(block->bytes, 0);
  return kNoHFSHeaderErr;
}

}  // namespace

StatusCode ReadPrimaryVolumeHeader(const DiskDevice& source, VolumeInfoBlock* block, void* verifyBuffer) {
  if (!block) return kParamErr;
  DiskDevice device(source);
  const StatusCode status = ReadHeaderSector(device, kPrimaryHeaderSector, block, verifyBuffer);
  if (status != kNoErr) {
    // After a failed read the block is cleared, so old or partial bytes cannot pass for a header.
    std::memset(block->bytes, 0, sizeof block->bytes);
    return status;
  }
  return TakeHeader(block);
}

// The alternate header lies in the second sector from the end: on a device of 1000 sectors it is
// sector 998. If the sector count cannot be learned the block is left as it was; a failed read
// clears it.
StatusCode ReadAlternateVolumeHeader(const DiskDevice& source, VolumeInfoBlock* block, void* verifyBuffer) {
  if (!block) return kParamErr;
  DiskDevice device(source);
  uint64_t sectors = 0;
  StatusCode status = device.GetSectorCount(&sectors);
  if (status != kNoErr) return status;
  // A device of fewer than three sectors has no alternate header: the read is refused like a
  // read beyond the device.
  status = sectors >= 3 ? ReadHeaderSector(device, sectors - 2, block, verifyBuffer) : StatusCode{22};
  if (status != kNoErr) {
    std::memset(block->bytes, 0, sizeof block->bytes);
    return status;
  }
  return TakeHeader(block);
}

// Searches upward, one sector at a time, from two sectors past volumeOffset, and stops at the
// first HFS Plus or HFSX header. A master directory block on the way is only noted in *sectorOut:
// the search goes on, and without an HFS Plus header the result is still kNoHFSHeaderErr.
StatusCode FindVolumeHeaderFrom(uint64_t volumeOffset, const DiskDevice& source, VolumeInfoBlock* block,
                                void* verifyBuffer, uint64_t* sectorOut, uint64_t sectorLimit) {
  if (!block || sectorLimit == 0) return kParamErr;
  if (sectorOut) *sectorOut = 0;
  DiskDevice device(source);
  StatusCode status = kNoErr;
  // The status test is what ends the loop after a cancel; kNoHFSHeaderErr is the normal state
  // between sectors.
  for (uint64_t i = 1; i <= sectorLimit && (status == kNoErr || status == kNoHFSHeaderErr); ++i) {
    const uint64_t sector = volumeOffset + kPrimaryHeaderSector + (i - 1);
    if (sector < volumeOffset) return kInvalidArgumentErr;  // past 64 bits of sectors: beyond any device
    const StatusCode read = ReadHeaderSector(device, sector, block, verifyBuffer);
    // A read error ends this search at once, unlike the scan in FindNewestVolumeHeader, which
    // passes over unreadable sectors.
    if (read != kNoErr) return read;
    const uint16_t signature = LoadBE16(block->bytes);
    if (IsHFSPlusFamilySignature(signature)) {
      SwapVolumeHeader(block->bytes, 0);
      if (sectorOut) *sectorOut = sector;
      return kNoErr;
    }
    if (signature == kSignatureHFS) {
      SwapMasterDirectoryBlock(block->bytes, 0);
      if (sectorOut) *sectorOut = sector;
    }
    status = kNoHFSHeaderErr;
    ProgressIdle();
    // With a limit of 1000 sectors this asks after 64, 128 and so on.
    if (sectorLimit > kLongSearchSectors && i % kCancelPollSectors == 0 && ProgressIsCancelRequested())
      status = kUserCanceledErr;
  }
  return status;
}

// ---- the HFS Plus volume inside a wrapper ----

bool EmbeddedVolumeExtent(const VolumeInfoBlock& block, uint64_t* startSector, uint64_t* sectorCount) {
  // The block must already be in host order. On false the outputs are left untouched; on true they
  // are computed from the header alone, so a caller that needs the extent inside the device has to
  // compare it with the sector count.
  if (VolumeInfoSignature(block) != kSignatureHFS) return false;
  if (!IsHFSPlusFamilySignature(LoadU16(block.bytes + mdb::kEmbedSigWord))) return false;
  const uint32_t allocationBlockSize = LoadU32(block.bytes + mdb::kAlBlkSiz);
  // A smaller block size would give zero sectors per block below.
  if (allocationBlockSize < kDiskSectorSize) return false;
  const uint64_t perBlock = allocationBlockSize / kDiskSectorSize;
  const uint64_t startBlock = LoadU16(block.bytes + mdb::kEmbedExtent + hfsext::kStartBlock);
  const uint64_t blockCount = LoadU16(block.bytes + mdb::kEmbedExtent + hfsext::kBlockCount);
  // The block numbers count from the wrapper's first allocation block. With that at sector 28,
  // blocks of 4096 bytes and an embedded start block of 10, the volume begins at 28 + 10 * 8 =
  // sector 108.
  if (startSector) *startSector = LoadU16(block.bytes + mdb::kAlBlSt) + startBlock * perBlock;
  if (sectorCount) *sectorCount = blockCount * perBlock;
  return true;
}

// ---- default allocation block size ----

uint32_t DefaultAllocationBlockSize(uint32_t sectorSize, uint64_t sectorCount) {
  // Sizes below 2 TiB get this block size, and so does every size the computation cannot handle.
  constexpr uint32_t kDefault = 4096;
  if (sectorSize == 0 || sectorCount == 0) {
    WriteLogMessage("Fatal error computing allocation block size. (%lu) (%llu)\n", static_cast<unsigned long>(sectorSize),
                    static_cast<unsigned long long>(sectorCount));
    return kDefault;
  }
  // A size that does not fit in 64 bits is no real device: the default, without a message.
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(uint64_t{sectorSize}, sectorCount, &bytes)) return kDefault;
  // The number of bits the size needs. The count of leading zeros is undefined for 0, but both
  // factors are nonzero and the product did not overflow.
  const int bits = 64 - __builtin_clzll(bytes);
  // 1 TiB is 2 to the power 40 and needs 41 bits, so it gives 0; 2 TiB gives 1 and 8 TiB gives 3.
  const int i = bits - 41;  // the power of two of the size counted from 1 TiB
  if (i < 0) return kDefault;
  // Reached from 2 EiB on (2 to the power 61). At 20 the shift below yields 2 to the power 31, the
  // largest power of two that 32 bits hold.
  if (i > 20) {
    WriteLogMessage("Fatal error computing allocation block size. (%d) (%lu) (%llu)\n", i,
                    static_cast<unsigned long>(sectorSize), static_cast<unsigned long long>(sectorCount));
    return kDefault;
  }
  if (i == 0) return 4096;
  if (i <= 2) return 8192;
  // From 8 TiB on the block size doubles with the volume size: 3 gives 16384, 4 gives 32768.
  return uint32_t{1} << (11 + i);
}

// ---- writers ----

StatusCode WriteVolumeHeaderAtSector(uint64_t sector, const DiskDevice& source, const VolumeInfoBlock* block,
                                     void* verifyBuffer) {
  if (!block) return kParamErr;
  // The caller's block stays in host order: a copy is put into disk order and written.
  VolumeInfoBlock disk = *block;
  // Taken before the swap, while the copy is still in host order; afterwards the signature could
  // not be compared this way.
  const uint16_t signature = VolumeInfoSignature(disk);
  StatusCode status = kNoErr;
  if (signature == kSignatureHFS)
    status = SwapMasterDirectoryBlock(disk.bytes, kSwapHostToDisk);
  else if (IsHFSPlusFamilySignature(signature))
    status = SwapVolumeHeader(disk.bytes, kSwapHostToDisk);
  else
    return kInvalidArgumentErr;
  // A header that cannot be put into disk order is not written at all.
  if (status != kNoErr) return status;
  DiskDevice device(source);
  return device.WriteSectors(disk.bytes, sector, 1, verifyBuffer, verifyBuffer != nullptr);
}

StatusCode WriteVolumeHeaderAtOffset(uint64_t volumeOffset, const DiskDevice& source, const VolumeInfoBlock* block,
                                     void* verifyBuffer) {
  // Keeps the addition below from wrapping round to a low sector and overwriting it.
  if (volumeOffset > UINT64_MAX - kPrimaryHeaderSector) return kInvalidArgumentErr;
  return WriteVolumeHeaderAtSector(volumeOffset + kPrimaryHeaderSector, source, block, verifyBuffer);
}

StatusCode WritePrimaryVolumeHeader(const DiskDevice& source, const VolumeInfoBlock* block, void* verifyBuffer) {
  return WriteVolumeHeaderAtSector(kPrimaryHeaderSector, source, block, verifyBuffer);
}

StatusCode WriteAlternateVolumeHeader(const DiskDevice& source, const VolumeInfoBlock* block, void* verifyBuffer) {
  if (!block) return kParamErr;
  DiskDevice device(source);
  uint64_t sectors = 0;
  const StatusCode status = device.GetSectorCount(&sectors);
  if (status != kNoErr) return status;
  if (sectors < 3) return kInvalidArgumentErr;  // no room for an alternate header
  return WriteVolumeHeaderAtSector(sectors - 2, source, block, verifyBuffer);
}

// Picks the place by the header's kind: a master directory block goes to sector 2 only, while an
// HFS Plus header may lie further in, inside a wrapper. A block with neither signature writes
// nothing and gives kNoErr.
StatusCode WritePrimaryHeaderFor(uint64_t sector, const DiskDevice& source, const VolumeInfoBlock* block,
                                 void* verifyBuffer) {
  if (!block) return kParamErr;
  const uint16_t signature = VolumeInfoSignature(*block);
  if (signature == kSignatureHFS) {
    if (sector != kPrimaryHeaderSector) return kParamErr;
    return WritePrimaryVolumeHeader(source, block, verifyBuffer);
  }
  if (IsHFSPlusFamilySignature(signature)) {
    // The next line subtracts the same constant, so a smaller sector would wrap. Sector 110
    // becomes volume offset 108 and is turned back into 110 for the write.
    if (sector < kPrimaryHeaderSector) return kParamErr;
    return WriteVolumeHeaderAtOffset(sector - kPrimaryHeaderSector, source, block, verifyBuffer);
  }
  return kNoErr;
}

// For HFS the sector argument is ignored and the place follows from the device's size. An HFS Plus
// copy goes where the caller says, since inside a wrapper it lies at the end of the embedded
// volume and not of the device.
StatusCode WriteAlternateHeaderFor(uint64_t sector, const DiskDevice& source, const VolumeInfoBlock* block,
                                   void* verifyBuffer) {
  if (!block) return kParamErr;
  const uint16_t signature = VolumeInfoSignature(*block);
  if (signature == kSignatureHFS) return WriteAlternateVolumeHeader(source, block, verifyBuffer);
  if (IsHFSPlusFamilySignature(signature)) return WriteVolumeHeaderAtSector(sector, source, block, verifyBuffer);
  return kNoErr;
}

// ---- the volume's own header and its copies ----

StatusCode ReadVolumeHeaderAndLocations(const DiskDevice& source, VolumeInfoBlock* block, void* verifyBuffer,
                                        uint64_t* primarySector, uint64_t* alternateSector) {
  // Reads sector 2 and, if that is a wrapper, goes on to the embedded volume's header, so that a
  // successful block describes the volume itself. The two locations belong to that same volume and
  // suit WritePrimaryHeaderFor and WriteAlternateHeaderFor.
  if (!block) return kParamErr;
  uint64_t primary = kPrimaryHeaderSector, alternate = 0;
  DiskDevice device(source);
  uint64_t sectors = 0;
  StatusCode status = device.GetSectorCount(&sectors);
  if (status == kNoErr) {
    // 0 stands for no alternate header.
    alternate = sectors >= 3 ? sectors - 2 : 0;
    status = ReadHeaderSector(device, kPrimaryHeaderSector, block, verifyBuffer);
  }
  if (status == kNoErr) {
    const uint16_t signature = LoadBE16(block->bytes);
    if (IsHFSPlusFamilySignature(signature)) {
      status = SwapVolumeHeader(block->bytes, kSwapDiskToHost);
    } else if (signature == kSignatureHFS) {
      status = SwapMasterDirectoryBlock(block->bytes, kSwapDiskToHost);
      uint64_t start = 0, count = 0;
      if (status == kNoErr && EmbeddedVolumeExtent(*block, &start, &count)) {
        // The wrapper's own header gives way to the HFS Plus volume's, whose copies lie at the
        // ends of the embedded extent.
        alternate = count >= kPrimaryHeaderSector ? start + count - kPrimaryHeaderSector : 0;
        // A limit of 1 looks only at the sector where the header belongs. An embedded volume at
        // sector 108 with 8000 sectors has its header at 110 and the copy at 8106.
        status = FindVolumeHeaderFrom(start, source, block, verifyBuffer, &primary, 1);
      }
    }
  }
  // Any failure clears the block, including one that came after the wrapper's header was read
  // well. The locations are still handed out, so they count only together with kNoErr.
  if (status != kNoErr) std::memset(block->bytes, 0, sizeof block->bytes);
  if (primarySector) *primarySector = primary;
  if (alternateSector) *alternateSector = alternate;
  return status;
}

// ---- the newest header among a run of sectors ----

StatusCode FindNewestVolumeHeader(uint64_t firstSector, uint64_t scanStart, uint64_t scanCount, const DiskDevice& source,
                                  VolumeInfoBlock* block, void* verifyBuffer, VolumeInfoBlock* scratch,
                                  uint64_t* sectorOut) {
  // Tries firstSector first, and an HFS Plus header there wins without any comparison. Otherwise
  // the scan runs down from scanStart and keeps the header with the latest modify date. Read
  // errors are not returned; such sectors just do not count.
  if (!block) return kParamErr;
  if (sectorOut) *sectorOut = 0;
  if (scratch) std::memset(scratch->bytes, 0, sizeof scratch->bytes);
  DiskDevice device(source);
  // Whether block holds an HFS Plus or HFSX header in host order (a block read as it was could
  // show the same bytes by chance).
  bool holdsPlus = false;
  // This value means that no sector is to be tried first, so only the scan decides.
  if (firstSector == kNoHeaderSector) {
    std::memset(block->bytes, 0, sizeof block->bytes);
  } else if (ReadHeaderSector(device, firstSector, block, verifyBuffer) != kNoErr) {
    std::memset(block->bytes, 0, sizeof block->bytes);
  } else {
    const uint16_t signature = LoadBE16(block->bytes);
    if (IsHFSPlusFamilySignature(signature)) {
      SwapVolumeHeader(block->bytes, kSwapDiskToHost);
      if (sectorOut) *sectorOut = firstSector;
      return kNoErr;
    }
    // A master directory block stays in the caller's block unless the scan finds an HFS Plus
    // header to replace it.
    if (signature == kSignatureHFS) SwapMasterDirectoryBlock(block->bytes, kSwapDiskToHost);
  }

  StatusCode status = kNoErr;
  // Without a scratch block there is nowhere to hold a second candidate, so the scan is left out.
  if (scratch && scanCount > 0) {
    // The scan goes downward and ends at sector 0.
    const uint64_t count = scanCount - 1 > scanStart ? scanStart + 1 : scanCount;
    for (uint64_t i = 1; i <= count; ++i) {
      const uint64_t sector = scanStart - (i - 1);
      // This sector was already tried above and held no HFS Plus header.
      if (sector == firstSector) continue;
      if (ReadHeaderSector(device, sector, scratch, verifyBuffer) == kNoErr &&
          IsHFSPlusFamilySignature(LoadBE16(scratch->bytes))) {
        SwapVolumeHeader(scratch->bytes, kSwapDiskToHost);
        if (holdsPlus) {
          uint32_t scratchDate = LoadU32(scratch->bytes + vhdr::kModifyDate);
          const uint32_t blockDate = LoadU32(block->bytes + vhdr::kModifyDate);
          // An implausible header counts as dated 0, so a damaged date cannot push out a plausible
          // header. If both are implausible, their dates are compared as they are.
          if (!IsPlausibleHFSPlusHeader(scratch->bytes) && IsPlausibleHFSPlusHeader(block->bytes)) scratchDate = 0;
          // On equal dates the header found earlier stays, which is the one in the higher sector.
          if (scratchDate > blockDate) {
            std::swap(*block, *scratch);
            if (sectorOut) *sectorOut = sector;
          }
        } else {
          *block = *scratch;
          holdsPlus = true;
          if (sectorOut) *sectorOut = sector;
        }
      }
      if (i == count) std::memset(scratch->bytes, 0, sizeof scratch->bytes);
      ProgressIdle();
      // The test uses the count asked for, not the one cut off at sector 0. After a cancel the
      // block and *sectorOut keep the best header found so far.
      if (scanCount > kLongSearchSectors && i % kCancelPollSectors == 0 && ProgressIsCancelRequested()) {
        status = kUserCanceledErr;
        break;
      }
    }
  }
  // Without an HFS Plus header the sector is reported as 0, while a cancel keeps its own status.
  if (!holdsPlus) {
    if (status == kNoErr) status = kNoHFSHeaderErr;
    if (sectorOut) *sectorOut = 0;
  }
  return status;
}

// ---- weighing two candidate headers ----

namespace {

constexpr uint32_t kCandidateOwnerID = 69;
constexpr uint32_t kLastMountedUnjournaled = FourCC("10.0");
constexpr uint32_t kLastMountedJournaled = FourCC("HFSJ");
constexpr uint32_t kReservedAttributeBits = 0x3FFF007F;
constexpr uint32_t kLargestPlausibleCatalogID = 10000000;

// A unit of 0 would divide by zero; then only the value 0 counts as a multiple.
bool IsMultipleOf(uint64_t value, uint64_t unit) { return unit != 0 ? value % unit == 0 : value == 0; }

// How well one special file's fork fits the volume, its extents claimed in the candidate's map
// so that files sharing blocks count against it.
int32_t ScoreForkExtents(const HFSPlusForkData& fork, bool required, ExtentOwnerMap& map, uint32_t totalBlocks,
                         uint32_t blockSize) {
  // An empty record costs a required file 150 points, but is normal for an optional one.
  if (IsExtentRecordEmpty(fork.extents)) return required ? -150 : 10;
  // An optional file gets the same 10 points whatever its extents hold, and they are not claimed
  // in the map.
  if (!required) return 10;
  // Rejected before anything is claimed, so a bad record cannot take blocks from the files scored
  // after it.
  if (!IsValidExtentRecord(fork.extents, fork.extents.size(), totalBlocks, blockSize, UINT64_MAX, 0)) return -100;
  uint64_t blocks = 0, bytes = 0;
  bool claimed = true;
  for (const HFSPlusExtentDescriptor& extent : fork.extents) {
    // The first extent without blocks ends the record.
    if (extent.blockCount == 0) break;
    // The last argument is the extent's first block within the file: after extents of 10 and 5
    // blocks the third starts at 15.
    const StatusCode status = map.AssignExtent(extent, kCandidateOwnerID, 0, static_cast<uint32_t>(blocks));
    blocks += extent.blockCount;
    bytes += uint64_t{extent.blockCount} * blockSize;
    if (status != kNoErr) {
      claimed = false;
      break;
    }
  }
  // A sound file whose numbers all agree reaches 200 + 50 + 50 + 25 = 325.
  int32_t score = claimed ? 200 : -250;
  // A total above the sum still earns a little, because further extents can lie in the extents
  // tree; a total below the extents listed here contradicts them.
  score += fork.totalBlocks == blocks ? 50 : fork.totalBlocks > blocks ? 5 : -75;
  score += fork.logicalSize == bytes ? 50 : fork.logicalSize > bytes ? 5 : -75;
  score += IsMultipleOf(fork.clumpSize, blockSize) ? 25 : fork.clumpSize == fork.logicalSize ? 20 : -25;
  return score;
}

// The files share one map, so one that claims blocks of an earlier file gets the 250-point
// penalty. Separate statements fix the order of the claims: extents, catalog, allocation. The
// catalog counts double.
int32_t ScoreSpecialFiles(const VolumeInfoBlock& header, ExtentOwnerMap& map, uint32_t totalBlocks, uint32_t blockSize) {
  auto fork = [&](size_t offset) { return LoadHFSPlusForkData(header.bytes + offset); };
  const int32_t extents = ScoreForkExtents(fork(vhdr::kExtentsFile), true, map, totalBlocks, blockSize);
  const int32_t catalog = ScoreForkExtents(fork(vhdr::kCatalogFile), true, map, totalBlocks, blockSize);
  const int32_t allocation = ScoreForkExtents(fork(vhdr::kAllocationFile), true, map, totalBlocks, blockSize);
  const int32_t attributes = ScoreForkExtents(fork(vhdr::kAttributesFile), false, map, totalBlocks, blockSize);
  return extents + 2 * catalog + allocation + attributes / 2;
}

// The scores of the header fields.
int32_t ScoreFields(const VolumeInfoBlock& header, const VolumeInfoBlock& other, uint64_t totalBlocks,
                    uint32_t blockSize) {
  // Scores one header's own fields against the block count and block size the caller expects. The
  // other header is used only for its modify date.
  const uint8_t* h = header.bytes;
  int32_t score = 0;
  const uint16_t signature = LoadU16(h + vhdr::kSignature);
  const uint16_t version = LoadU16(h + vhdr::kVersion);
  if (signature == kSignatureHFSX || (signature == kSignatureHFSPlus && version == 4) || version == 5) score += 20;
  if (LoadU32(h + vhdr::kAttributes) & kReservedAttributeBits) score -= 5;
  const uint32_t lastMounted = LoadU32(h + vhdr::kLastMountedVersion);
  if (lastMounted == kLastMountedUnjournaled || lastMounted == kLastMountedJournaled) score += 5;
  const uint32_t infoBlock = LoadU32(h + vhdr::kJournalInfoBlock);
  // 0 means that no journal info block is named, which is as good as one inside the volume.
  score += infoBlock == 0 || infoBlock < totalBlocks ? 10 : -10;
  // At most one of two candidates can earn these points; with equal dates neither does.
  if (LoadU32(h + vhdr::kModifyDate) > LoadU32(other.bytes + vhdr::kModifyDate)) score += 20;
  const uint32_t size = LoadU32(h + vhdr::kBlockSize);
  // The order of the cases matters, as the expected size must win before the general ones. With
  // 8192 expected, 8192 earns 250, 4096 earns 200, 512 earns 50 and 1000 loses 100.
  if (size == blockSize)
    score += 250;
  else if (size == 0)
    score -= 100;
  else if (size == 4096)
    score += 200;
  else if (size % kDiskSectorSize != 0)
    score -= 100;
  else
    score += 50;
  const uint32_t total = LoadU32(h + vhdr::kTotalBlocks);
  score += total == totalBlocks ? 200 : -100;
  // Strictly less: a volume always uses some blocks for its own structures, so free blocks equal
  // to the total are not believable.
  score += LoadU32(h + vhdr::kFreeBlocks) < total ? 50 : -25;
  for (size_t clump : {vhdr::kRsrcClumpSize, vhdr::kDataClumpSize})
    score += LoadU32(h + clump) % kDiskSectorSize == 0 ? 15 : -5;
  score += LoadU32(h + vhdr::kNextCatalogID) < kLargestPlausibleCatalogID ? 5 : -5;
  return score;
}

}  // namespace

// Gives 1 when a scores higher, 2 when b does and 0 for a tie. A failure to set up the map comes
// back through the same return value, so the caller has to tell those statuses from a verdict.
StatusCode CompareVolumeHeaderCandidates(const VolumeInfoBlock& a, const VolumeInfoBlock& b, uint64_t totalBlocks,
                                         uint32_t blockSize) {
  // Allocation blocks of an HFS Plus volume are counted in 32 bits.
  const uint32_t mapBlocks = totalBlocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(totalBlocks);
  // Every special file is claimed under one owner, so the owner tree cannot index them.
  std::unique_ptr<ExtentOwnerMap> map(new (std::nothrow) ExtentOwnerMap);
  if (!map) return kMemFullErr;
  StatusCode status = map->Init(true, mapBlocks);
  if (status != kNoErr) return status;
  const int32_t forksA = ScoreSpecialFiles(a, *map, mapBlocks, blockSize);
  int32_t forksB = 0;
  // The map is emptied between the candidates; otherwise b's files would collide with a's, which
  // often name the same blocks.
  if (map->Close() == kNoErr && map->Init(true, mapBlocks) == kNoErr)
    forksB = ScoreSpecialFiles(b, *map, mapBlocks, blockSize);
  map->Close();
  const int64_t scoreA = int64_t{forksA} + ScoreFields(a, b, totalBlocks, blockSize);
  const int64_t scoreB = int64_t{forksB} + ScoreFields(b, a, totalBlocks, blockSize);
  return scoreA > scoreB ? 1 : scoreB > scoreA ? 2 : 0;
}

// ---- switching off a damaged journal ----

StatusCode DisableDamagedJournal(const DiskDevice& source) {
  // Works on the header ReadVolumeHeaderAndLocations finds, so for a wrapped volume the embedded
  // header is changed and not the wrapper's.
  VolumeInfoBlock header;
  uint64_t primary = 0, alternate = 0;
  const StatusCode status = ReadVolumeHeaderAndLocations(source, &header, nullptr, &primary, &alternate);
  if (status != kNoErr) return status;
  // A plain HFS header has no journal fields, so nothing may be stored at these offsets.
  if (!IsHFSPlusFamilySignature(VolumeInfoSignature(header))) return kNoHFSHeaderErr;
  // Logged before the block number is cleared below, after which the header no longer holds it.
  WriteLogMessage("Damaged JIB was at block %lu on disk %s.\n",
                  static_cast<unsigned long>(LoadU32(header.bytes + vhdr::kJournalInfoBlock)), DeviceLabel(source));
  constexpr uint32_t kUnmountedBit = 1u << 8;
  constexpr uint32_t kBootInconsistentBit = 1u << 11;
  constexpr uint32_t kJournaledBit = 1u << 13;
  constexpr uint32_t kInconsistentBit = 1u << 14;
  uint32_t attributes = LoadU32(header.bytes + vhdr::kAttributes);
  // The journal bit goes together with both inconsistent bits, and the unmounted bit is then set,
  // so the header describes a cleanly unmounted volume without a journal. Attributes of 0x6800
  // become 0x100; other bits are kept.
  attributes &= ~(kJournaledBit | kInconsistentBit | kBootInconsistentBit);
  attributes |= kUnmountedBit;
  StoreU32(header.bytes + vhdr::kAttributes, attributes);
  StoreU32(header.bytes + vhdr::kLastMountedVersion, kLastMountedUnjournaled);
  StoreU32(header.bytes + vhdr::kJournalInfoBlock, 0);
  // Only the primary header is written; the alternate keeps its old contents.
  return WritePrimaryHeaderFor(primary, source, &header, nullptr);
}

// ---- the same by kernel name ----

StatusCode ReadPrimaryVolumeHeader(const char* bsdName, VolumeInfoBlock* block, void* verifyBuffer) {
  // The DiskDevice argument selects the overload above, so this does not call itself. The
  // temporary device lives until that call has returned, and a null name is replaced before the
  // constructor sees it.
  return ReadPrimaryVolumeHeader(DiskDevice(bsdName ? bsdName : ""), block, verifyBuffer);
}
StatusCode ReadAlternateVolumeHeader(const char* bsdName, VolumeInfoBlock* block, void* verifyBuffer) {
  return ReadAlternateVolumeHeader(DiskDevice(bsdName ? bsdName : ""), block, verifyBuffer);
}
StatusCode FindVolumeHeaderFrom(uint64_t volumeOffset, const char* bsdName, VolumeInfoBlock* block,
                                void* verifyBuffer, uint64_t* sectorOut, uint64_t sectorLimit) {
  // A null block or a limit of 0 is refused by the device version, so nothing is tested here.
  return FindVolumeHeaderFrom(volumeOffset, DiskDevice(bsdName ? bsdName : ""), block, verifyBuffer, sectorOut,
                              sectorLimit);
}
StatusCode WriteVolumeHeaderAtSector(uint64_t sector, const char* bsdName, const VolumeInfoBlock* block,
                                     void* verifyBuffer) {
  return WriteVolumeHeaderAtSector(sector, DiskDevice(bsdName ? bsdName : ""), block, verifyBuffer);
}
StatusCode WriteVolumeHeaderAtOffset(uint64_t volumeOffset, const char* bsdName, const VolumeInfoBlock* block,
                                     void* verifyBuffer) {
  return WriteVolumeHeaderAtOffset(volumeOffset, DiskDevice(bsdName ? bsdName : ""), block, verifyBuffer);
}
StatusCode WritePrimaryVolumeHeader(const char* bsdName, const VolumeInfoBlock* block, void* verifyBuffer) {
  return WritePrimaryVolumeHeader(DiskDevice(bsdName ? bsdName : ""), block, verifyBuffer);
}
StatusCode WriteAlternateVolumeHeader(const char* bsdName, const VolumeInfoBlock* block, void* verifyBuffer) {
  return WriteAlternateVolumeHeader(DiskDevice(bsdName ? bsdName : ""), block, verifyBuffer);
}
StatusCode WritePrimaryHeaderFor(uint64_t sector, const char* bsdName, const VolumeInfoBlock* block,
                                 void* verifyBuffer) {
  // The sector is the primary header's own place, as ReadVolumeHeaderAndLocations reports it, not
  // the start of the volume.
  return WritePrimaryHeaderFor(sector, DiskDevice(bsdName ? bsdName : ""), block, verifyBuffer);
}
StatusCode WriteAlternateHeaderFor(uint64_t sector, const char* bsdName, const VolumeInfoBlock* block,
                                   void* verifyBuffer) {
  return WriteAlternateHeaderFor(sector, DiskDevice(bsdName ? bsdName : ""), block, verifyBuffer);
}
StatusCode ReadVolumeHeaderAndLocations(const char* bsdName, VolumeInfoBlock* block, void* verifyBuffer,
                                        uint64_t* primarySector, uint64_t* alternateSector) {
  // The device made here is separate from any VolumeHandle. Code that wants its errors counted for
  // a session passes the handle's device to the other overload.
  return ReadVolumeHeaderAndLocations(DiskDevice(bsdName ? bsdName : ""), block, verifyBuffer, primarySector,
                                      alternateSector);
}
StatusCode FindNewestVolumeHeader(uint64_t firstSector, uint64_t scanStart, uint64_t scanCount, const char* bsdName,
                                  VolumeInfoBlock* block, void* verifyBuffer, VolumeInfoBlock* scratch,
                                  uint64_t* sectorOut) {
  // Both the first try and the scan run on this one temporary device.
  return FindNewestVolumeHeader(firstSector, scanStart, scanCount, DiskDevice(bsdName ? bsdName : ""), block,
                                verifyBuffer, scratch, sectorOut);
}
StatusCode DisableDamagedJournal(const char* bsdName) { return DisableDamagedJournal(DiskDevice(bsdName ? bsdName : "")); }
