// Volume geometry, extents as sectors, fork mapping and the special files of a volume.
#include "volume/SpecialFileIO.h"

#include <algorithm>
#include <cstring>

#include "hfs/BTreeStatus.h"
#include "hfs/BitmapBits.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSSwap.h"
#include "btree/HFSNodeCheck.h"
#include "names/KeyOrder.h"
#include "hfs/VolumeSignatures.h"
#include "hfs/ExtentKey.h"

// Turns the forks that a volume header describes into files of sector extents and opens B-trees
// over them. The geometry read here is the base for the rest: the open functions build a ForkToMap
// from the header, MapForkExtents walks its inline extents and then the overflow records, and each
// resulting extent goes to a callback that opens or extends the file. The extents file and its
// tree come first in any sequence, since the other forks may need that tree to find their later
// extents.
StatusCode GetVolumeGeometry(const VolumeInfoBlock* header, VolumeGeometry* geometry) {
  if (header == nullptr || geometry == nullptr) return kParamErr;
  const uint8_t* h = header->bytes;
  VolumeGeometry g;
  const uint16_t signature = VolumeInfoSignature(*header);
  if (IsHFSPlusFamilySignature(signature)) {
    g.isHFSPlus = true;
    g.blockSize = LoadU32(h + vhdr::kBlockSize);
    g.totalBlocks = LoadU32(h + vhdr::kTotalBlocks);
    g.freeBlocks = LoadU32(h + vhdr::kFreeBlocks);
  } else if (signature == kSignatureHFS) {
    g.blockSize = LoadU32(h + mdb::kAlBlkSiz);
    // HFS counts its blocks in 16 bits, so the total is at most 65535; ForkMapper relies on this
    // when it narrows block numbers.
    g.totalBlocks = LoadU16(h + mdb::kNmAlBlks);
    g.freeBlocks = LoadU16(h + mdb::kFreeBks);
    g.firstBlockSector = LoadU16(h + mdb::kAlBlSt);
  } else {
    return kParamErr;
  }
  // Checked before the output is written: a failed call leaves the caller's geometry untouched,
  // and a successful one guarantees at least one sector per block.
  if (g.blockSize == 0 || !IsMultipleOf512(g.blockSize)) return kParamErr;
  *geometry = g;
  return kNoErr;
}

namespace {

// Blocks per sector of a header whose geometry may not have been checked: 0 when unusable.
uint64_t SectorsPerBlockOf(const VolumeInfoBlock* header, uint64_t* firstBlockSector) {
  // The converters below have no status to return, so a bad header gives them 0 sectors per block
  // and they report an extent of no sectors.
  VolumeGeometry g;
  if (GetVolumeGeometry(header, &g) != kNoErr) return 0;
  if (firstBlockSector) *firstBlockSector = g.firstBlockSector;
  return g.SectorsPerBlock();
}

}  // namespace

// The products are formed in 64 bits so that high block numbers do not wrap. With 4096-byte
// blocks, start block 10 and count 3 become base + 80 and 24 sectors.
void HFSPlusExtentToSectors(const VolumeInfoBlock* header, uint64_t baseSector,
                            const HFSPlusExtentDescriptor& extent, DiskExtent* out) {
  if (out == nullptr) return;
  const uint64_t perBlock = SectorsPerBlockOf(header, nullptr);
  out->startSector = baseSector + uint64_t(extent.startBlock) * perBlock;
  out->sectorCount = uint64_t(extent.blockCount) * perBlock;
}

// HFS block 0 does not lie at the base sector. With a first block sector of 16 and 1024-byte
// blocks, start block 5 and count 3 become base + 16 + 10 and 6 sectors.
void HFSExtentToSectors(const VolumeInfoBlock* header, uint64_t baseSector, const HFSExtentDescriptor& extent,
                        DiskExtent* out) {
  if (out == nullptr) return;
  uint64_t firstBlockSector = 0;
  const uint64_t perBlock = SectorsPerBlockOf(header, &firstBlockSector);
  out->startSector = baseSector + firstBlockSector + uint64_t(extent.startBlock) * perBlock;
  out->sectorCount = uint64_t(extent.blockCount) * perBlock;
}

namespace {

// Maps the extents of one record in order; stops at the first empty extent (*ended set).
class ForkMapper {
 public:
  ForkMapper(const VolumeInfoBlock* header, const VolumeGeometry& geometry, uint64_t baseSector,
             const ForkToMap& fork, const AppendExtentProc& append)
      : mHeader(header), mGeometry(geometry), mBase(baseSector), mFork(fork), mAppend(append) {
    // Rounds up so that a partly used last sector is still mapped: 5000 bytes give (5000 + 511) /
    // 512 = 10 sectors.
    if (fork.clipBytes) mSectorLimit = (*fork.clipBytes + 511) / 512;
  }

  // The counts carry over from call to call, so an overflow record goes on where the inline
  // extents stopped.
  StatusCode AddRecord(const HFSPlusExtentRecord& extents, size_t count, bool* ended) {
    *ended = false;
    for (size_t i = 0; i < count; ++i) {
      const HFSPlusExtentDescriptor& e = extents[i];
      if (e.blockCount == 0) {
        *ended = true;
        return kNoErr;
      }
      // An extent past the volume's last block would reach whatever follows the volume.
      if (uint64_t(e.startBlock) + e.blockCount > mGeometry.totalBlocks) return kBTInvalidNodeErr;
      DiskExtent sectors;
      if (mGeometry.isHFSPlus) {
        HFSPlusExtentToSectors(mHeader, mBase, e, &sectors);
      } else {
        // The narrowing loses nothing: the check above keeps start and count within the total,
        // which fits 16 bits on HFS.
        HFSExtentToSectors(mHeader, mBase, {uint16_t(e.startBlock), uint16_t(e.blockCount)}, &sectors);
      }
      // Clips the last extent to the logical size: with a limit of 10 sectors, an extent of two
      // 4096-byte blocks shrinks from 16 sectors to 10. The difference cannot go below zero,
      // because mSectorsMapped adds up the clipped counts.
      if (mSectorLimit) sectors.sectorCount = std::min(sectors.sectorCount, *mSectorLimit - mSectorsMapped);
      // Blocks are counted whole even when the sectors were clipped, because overflow keys count
      // the fork's allocation blocks.
      mBlocksMapped += e.blockCount;
      // The opening extent is handed on even with no sectors, so a fork clipped to 0 bytes still
      // opens its file.
      if (sectors.sectorCount > 0 || mFirst) {
        StatusCode err = mAppend(sectors, mFirst);
        if (err != kNoErr) return err;
        mFirst = false;
        mSectorsMapped += sectors.sectorCount;
      }
      if (Done()) {
        *ended = true;
        return kNoErr;
      }
    }
    return kNoErr;
  }

  // True when nothing more is to be mapped.
  bool Done() const {
    // Whichever bound is reached first ends the mapping, so a fork that owns more blocks than its
    // logical size needs causes no further tree look-ups.
    return mBlocksMapped >= mFork.totalBlocks || (mSectorLimit && mSectorsMapped >= *mSectorLimit);
  }
  uint64_t BlocksMapped() const { return mBlocksMapped; }
  // An empty file still gets its opening extent.
  StatusCode OpenEmpty() {
    if (!mFirst) return kNoErr;
    mFirst = false;
    return mAppend(DiskExtent{mBase, 0}, true);
  }

 private:
  const VolumeInfoBlock* mHeader;
  VolumeGeometry mGeometry;
  uint64_t mBase;
  // Held by reference, as is the callback below: both must outlive the mapper.
  const ForkToMap& mFork;
  const AppendExtentProc& mAppend;
  std::optional<uint64_t> mSectorLimit;
  uint64_t mSectorsMapped = 0;
  uint64_t mBlocksMapped = 0;
  bool mFirst = true;
};

// The overflow record of the fork that starts at startBlock: its extents (HFS: 3 widened).
StatusCode FindOverflowRecord(BTreeAbstractClass* tree, bool isHFSPlus, const ForkToMap& fork,
                              uint64_t startBlock, HFSPlusExtentRecord* extents) {
  alignas(4) uint8_t key[hfskey::kPlusExtKeySize] = {};
  // Large enough for the 8-extent HFS Plus record, so the smaller HFS record fits as well.
  alignas(4) uint8_t record[hfsplusext::kRecordSize] = {};
  uint16_t size = 0;
  if (isHFSPlus) {
    // The key holds a 32-bit start block. Truncating a larger number could find the record of an
    // earlier part of the fork, so it counts as not found.
    if (startBlock > UINT32_MAX) return kBTRecordNotFoundErr;
    hfskey::MakeExtentKey(true, fork.forkType, fork.fileID, uint32_t(startBlock), key);
    StatusCode err = tree->SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
    if (err != kNoErr) return err;
    // A shorter record would leave some extents as the zeros of the buffer and look like a fork
    // that ends early.
    if (size < hfsplusext::kRecordSize) return kBTInvalidNodeErr;
    *extents = LoadHFSPlusExtentRecord(record);
    return kNoErr;
  }
  // Same rule as above for the 16-bit start block of an HFS key.
  if (startBlock > UINT16_MAX) return kBTRecordNotFoundErr;
  hfskey::MakeExtentKey(false, fork.forkType, fork.fileID, uint32_t(startBlock), key);
  StatusCode err = tree->SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
  if (err != kNoErr) return err;
  if (size < hfsext::kRecordSize) return kBTInvalidNodeErr;
  *extents = HFSToHFSPlusExtentRecord(LoadHFSExtentRecord(record));
  return kNoErr;
}

}  // namespace

StatusCode MapForkExtents(const VolumeInfoBlock* header, uint64_t baseSector, const ForkToMap& fork,
                          BTreeAbstractClass* extentsTree, const AppendExtentProc& append,
                          uint64_t* blocksMapped) {
  if (blocksMapped) *blocksMapped = 0;
  VolumeGeometry geometry;
  StatusCode err = GetVolumeGeometry(header, &geometry);
  // All geometry failures, a null header included, and an empty callback are reported as kParamErr
  // before anything is appended.
  if (err != kNoErr || !append) return kParamErr;
  const size_t perRecord = geometry.isHFSPlus ? hfsplusext::kExtentsPerRecord : hfsext::kExtentsPerRecord;
  ForkMapper mapper(header, geometry, baseSector, fork, append);
  bool ended = false;
  err = mapper.AddRecord(fork.extents, perRecord, &ended);
  // Each round looks up the record that starts where the mapping stands. If the inline extents
  // cover 80 of 100 blocks, the key asks for start block 80; a record with 20 more blocks then
  // ends the loop.
  while (err == kNoErr && extentsTree != nullptr && !mapper.Done()) {
    HFSPlusExtentRecord extents{};
    const uint64_t before = mapper.BlocksMapped();
    err = FindOverflowRecord(extentsTree, geometry.isHFSPlus, fork, before, &extents);
    // No further record is a normal end, even when fewer than totalBlocks are mapped; blocksMapped
    // lets a caller tell.
    if (err == kBTRecordNotFoundErr) {
      err = kNoErr;
      break;
    }
    if (err == kNoErr) err = mapper.AddRecord(extents, perRecord, &ended);
    // A record that adds nothing would be found again for ever.
    if (err == kNoErr && mapper.BlocksMapped() == before) err = kBTInvalidNodeErr;
  }
  // Without this a fork that has no extents would succeed without its first callback, and its file
  // would never be opened.
  if (err == kNoErr) err = mapper.OpenEmpty();
  // Set on failure too, and then holds the blocks counted up to that point.
  if (blocksMapped) *blocksMapped = mapper.BlocksMapped();
  return err;
}

namespace {

// Maps a fork into file, which is opened with the first extent.
StatusCode OpenForkFile(const VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                        const ForkToMap& fork, BTreeAbstractClass* extentsTree, DiskFileIOClass* file) {
  // Closed first so that the new mapping does not add to extents of an earlier use.
  file->Close();
  StatusCode err = MapForkExtents(
      header, baseSector, fork, extentsTree,
      [&](const DiskExtent& extent, bool first) {
        return first ? file->Open(device, extent, false) : file->AppendExtent(extent);
      },
      nullptr);
  // A failure midway would otherwise leave a file open that covers just the start of the fork.
  if (err != kNoErr) file->Close();
  return err;
}

// A special file of an HFS Plus volume from the header's fork data at offset.
ForkToMap HFSPlusSpecialFork(const VolumeInfoBlock* header, size_t offset, uint32_t fileID) {
  const HFSPlusForkData data = LoadHFSPlusForkData(header->bytes + offset);
  ForkToMap fork;
  fork.fileID = fileID;
  fork.forkType = hfskey::kDataForkType;
  fork.extents = data.extents;
  fork.totalBlocks = data.totalBlocks;
  // Clipping to the logical size keeps the unused tail of the last allocation block out of the
  // file.
  fork.clipBytes = data.logicalSize;
  return fork;
}

// A B-tree file of an HFS volume from its size and 3-extent record in the master directory block.
ForkToMap HFSSpecialFork(const VolumeInfoBlock* header, const VolumeGeometry& g, size_t sizeOffset,
                         size_t recordOffset, uint32_t fileID) {
  ForkToMap fork;
  fork.fileID = fileID;
  fork.forkType = hfskey::kDataForkType;
  fork.extents = HFSToHFSPlusExtentRecord(LoadHFSExtentRecord(header->bytes + recordOffset));
  const uint64_t size = LoadU32(header->bytes + sizeOffset);
  // The block count is derived from the byte size, rounded up: 10000 bytes in 4096-byte blocks
  // make 3. It decides whether the overflow tree is consulted after the 3 inline extents.
  fork.totalBlocks = (size + g.blockSize - 1) / g.blockSize;
  fork.clipBytes = size;
  return fork;
}

// Does not look at the extents tree, which may be null; the fork is then mapped from its inline
// extents alone.
StatusCode CheckArguments(const VolumeInfoBlock* header, DiskFileIOClass* file, VolumeGeometry* geometry) {
  if (header == nullptr || file == nullptr) return kParamErr;
  return GetVolumeGeometry(header, geometry);
}

}  // namespace

// The overflow tree must already be open when one is passed, as the mapping searches it at once.
StatusCode OpenCatalogFileIO(const VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                             BTreeAbstractClass* extentsTree, DiskFileIOClass* file) {
  VolumeGeometry g;
  StatusCode err = CheckArguments(header, file, &g);
  if (err != kNoErr) return err;
  const ForkToMap fork = g.isHFSPlus ? HFSPlusSpecialFork(header, vhdr::kCatalogFile, hfsid::kCatalogFileID)
                                     : HFSSpecialFork(header, g, mdb::kCTFlSize, mdb::kCTExtRec, hfsid::kCatalogFileID);
  return OpenForkFile(header, baseSector, device, fork, extentsTree, file);
}

StatusCode OpenExtentsFileIO(const VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                             DiskFileIOClass* file) {
  VolumeGeometry g;
  StatusCode err = CheckArguments(header, file, &g);
  if (err != kNoErr) return err;
  const ForkToMap fork = g.isHFSPlus ? HFSPlusSpecialFork(header, vhdr::kExtentsFile, hfsid::kExtentsFileID)
                                     : HFSSpecialFork(header, g, mdb::kXTFlSize, mdb::kXTExtRec, hfsid::kExtentsFileID);
  // No tree is passed: finding overflow records for this file would need the very tree that is
  // being opened.
  return OpenForkFile(header, baseSector, device, fork, nullptr, file);
}

StatusCode OpenAllocationFileIO(const VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                                BTreeAbstractClass* extentsTree, DiskFileIOClass* file) {
  VolumeGeometry g;
  StatusCode err = CheckArguments(header, file, &g);
  if (err != kNoErr) return err;
  if (g.isHFSPlus) {
    return OpenForkFile(header, baseSector, device,
                        HFSPlusSpecialFork(header, vhdr::kAllocationFile, hfsid::kAllocationFileID), extentsTree,
                        file);
  }
  // The HFS bitmap lies in the sectors from 3 up to the first allocation block.
  constexpr uint16_t kBitmapStartSector = 3;
  // Keeps the subtraction below from wrapping. A value of exactly 3 passes and gives an extent of
  // no sectors.
  if (g.firstBlockSector < kBitmapStartSector) return kParamErr;
  file->Close();
  // Covers the whole gap before the first allocation block, which can be longer than the bitmap
  // itself; readers must take the length from the block count.
  return file->Open(device, DiskExtent{baseSector + kBitmapStartSector, uint64_t(g.firstBlockSector) - kBitmapStartSector},
                    false);
}

StatusCode OpenAttributesFileIO(const VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                                BTreeAbstractClass* extentsTree, DiskFileIOClass* file) {
  VolumeGeometry g;
  StatusCode err = CheckArguments(header, file, &g);
  if (err != kNoErr) return err;
  // An HFS master directory block has no fork data at this offset, so its bytes must not be read
  // as such.
  if (!g.isHFSPlus) return kParamErr;
  return OpenForkFile(header, baseSector, device,
                      HFSPlusSpecialFork(header, vhdr::kAttributesFile, hfsid::kAttributesFileID), extentsTree, file);
}

bool HasAttributesFile(const VolumeInfoBlock* header) {
  // The signature is tested first because the fork offset has a meaning in HFS Plus headers only.
  if (header == nullptr || !IsHFSPlusFamilySignature(VolumeInfoSignature(*header))) return false;
  return ExtentRecordHasBlocks(LoadHFSPlusForkData(header->bytes + vhdr::kAttributesFile).extents);
}

// The file must already be open, and isHFSPlus must match its volume: it selects both the node
// check and the key layout the order function reads.
StatusCode OpenSpecialFileTree(DiskFileIOClass* file, DiskFileBTreeClass* tree, uint32_t fileID, bool isHFSPlus) {
  if (file == nullptr || tree == nullptr) return kParamErr;
  NodeCheckProc check = nullptr;
  KeyCompareProc order = nullptr;
  switch (fileID) {
    case hfsid::kExtentsFileID:
      check = isHFSPlus ? HFSNodeCheckExtents : HFSNodeCheckExtentsHFS;
      order = isHFSPlus ? CompareHFSPlusExtentKeys : CompareHFSExtentKeys;
      break;
    case hfsid::kCatalogFileID:
      check = isHFSPlus ? HFSNodeCheckCatalog : HFSNodeCheckCatalogHFS;
      break;
    case hfsid::kAttributesFileID:
      if (!isHFSPlus) return kParamErr;
      check = HFSNodeCheckAttributes;
      order = CompareAttributeKeys;
      break;
    default:
      return kParamErr;
  }
  StatusCode err = tree->AttachFileIO(file);
  // For a catalog the order is still null here. This open serves to read the tree's header, and no
  // key may be searched until the second open below.
  if (err == kNoErr) err = tree->Open(order, check);
  if (err == kNoErr && fileID == hfsid::kCatalogFileID) {
    uint8_t compareType = 0;
    err = tree->GetKeyCompareType(&compareType);
    if (err == kNoErr) {
      // HFS ignores the compare type. On HFS Plus a value other than the binary one selects the
      // case-folding order; a wrong choice would send searches down the wrong branches.
      order = !isHFSPlus                                ? CompareHFSCatalogKeys
              : compareType == bthdr::kBinaryCompare ? CompareBinaryCatalogKeys
                                                     : CompareCatalogKeys;
      err = tree->Open(order, check);
    }
  }
  if (err != kNoErr) tree->Close();
  return err;
}

