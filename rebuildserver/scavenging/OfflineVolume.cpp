// The unmounted volume that the repairs after the write-back edit through its own trees: opening
// it, the extents of a fork, free-space search and allocation in its bitmap, and the header's
// in-use and clean marks.
#include "OfflineVolume.h"

#include <algorithm>
#include <cstring>

#include "FreeExtentSearch.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/BitmapBits.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "volume/VolumeBitmapRepair.h"
#include "hfs/ExtentKey.h"

namespace {

// Opens an unmounted volume by following its header to the extents tree, through that tree to the
// catalog, attributes and allocation files, and then loads the whole bitmap into memory. Space is
// taken in two steps: FindSpace sets bits in memory alone, and CommitAllocation puts them on the
// disk and lowers the free count. MarkInUse belongs before the edits. The clean mark comes after
// Close, because MarkVolumeClean reads the header from the device again and shares nothing with
// the open object.
constexpr uint16_t kHFSPlusUnmountedBit = 0x0100;
constexpr uint32_t kHFSPlusDirtyBits = 0x4900;  // inconsistent, boot volume inconsistent, unmounted
// Drops bits 0x0800 and 0x0100; the second is set again when the mask is used, so an HFS value of
// 0x0A00 ends as 0x0300.
constexpr uint16_t kHFSCleanMask = 0xF6FF;
constexpr uint64_t kBlocksPerBitmapSector = 512 * 8;

// The 16-bit HFS field is widened so that both kinds of volume go through the same masks; the
// unmounted bit is 0x0100 in either.
uint32_t HeaderAttributes(const VolumeInfoBlock& header, bool isHFSPlus) {
  return isHFSPlus ? LoadU32(header.bytes + vhdr::kAttributes) : LoadU16(header.bytes + mdb::kAtrb);
}

void SetHeaderAttributes(VolumeInfoBlock* header, bool isHFSPlus, uint32_t value) {
  if (isHFSPlus) {
    StoreU32(header->bytes + vhdr::kAttributes, value);
  } else {
    StoreU16(header->bytes + mdb::kAtrb, uint16_t(value));
  }
}

// The header of an unmounted volume and the sector of its primary copy, for a repair that
// writes that copy back; kNoHFSHeaderErr when the copy lies before where a header can.
StatusCode ReadRepairHeader(const DiskDevice& device, VolumeInfoBlock* header, uint8_t* verify, uint64_t* primary) {
  const StatusCode err = ReadVolumeHeaderAndLocations(device, header, verify, primary, nullptr);
  if (err != kNoErr) return err;
  // Callers subtract kPrimaryHeaderSector from this sector to find where the volume starts, and
  // the unsigned result would wrap if the sector were smaller.
  return *primary < kPrimaryHeaderSector ? kNoHFSHeaderErr : kNoErr;
}

}  // namespace

StatusCode OfflineVolumeClass::Open(const DiskDevice& device) {
  Close();
  if (IsMountedDevice(device)) return kVolumeMountedErr;
  mDevice = device;
  uint8_t verify[kVolumeInfoBlockSize];
  StatusCode err = ReadVolumeHeaderAndLocations(mDevice, &mHeader, verify, &mPrimarySector, nullptr);
  if (err != kNoErr) return err;
  if (mPrimarySector < kPrimaryHeaderSector) return kNoHFSHeaderErr;
  const uint16_t signature = VolumeInfoSignature(mHeader);
  if (signature != mdb::kHFSSignature && signature != vhdr::kHFSPlusSignature && signature != vhdr::kHFSXSignature)
    return kNoHFSHeaderErr;
  if (err = GetVolumeGeometry(&mHeader, &mGeometry); err != kNoErr) return err;
  if (mGeometry.totalBlocks == 0) return kNoHFSHeaderErr;
  // The primary header lies a fixed distance into its volume, so this is the volume's first sector
  // on the device; it is above 0 when the volume sits inside a wrapper or partition.
  mBaseSector = mPrimarySector - kPrimaryHeaderSector;
  // Set before the trees are opened, so that when a later step fails, Close (also run by the
  // destructor) still does its work instead of returning at once.
  mOpen = true;
  mMarkedInUse = false;

  const bool plus = mGeometry.isHFSPlus;
  // The extents tree has to come first: the catalog, attributes and allocation files are each
  // opened with it, since their own extents may continue in overflow records.
  err = OpenExtentsFileIO(&mHeader, mBaseSector, mDevice, &mExtentsFile);
  if (err == kNoErr) err = OpenSpecialFileTree(&mExtentsFile, &mExtentsTree, hfsid::kExtentsFileID, plus);
  if (err == kNoErr) err = OpenCatalogFileIO(&mHeader, mBaseSector, mDevice, &mExtentsTree, &mCatalogFile);
  if (err == kNoErr) err = OpenSpecialFileTree(&mCatalogFile, &mCatalogTree, hfsid::kCatalogFileID, plus);
  mHasAttributes = plus && HasAttributesFile(&mHeader);
  if (err == kNoErr && mHasAttributes) {
    err = OpenAttributesFileIO(&mHeader, mBaseSector, mDevice, &mExtentsTree, &mAttributesFile);
    if (err == kNoErr) err = OpenSpecialFileTree(&mAttributesFile, &mAttributesTree, hfsid::kAttributesFileID, plus);
  }
  if (err == kNoErr) err = OpenAllocationFileIO(&mHeader, mBaseSector, mDevice, &mExtentsTree, &mAllocationFile);
  if (err != kNoErr) return err;

  // Rounds up to whole sectors of 4096 blocks: 10000 blocks give 14095 / 4096 = 3 sectors. The sum
  // is done in 64 bits so that a block count near the 32-bit limit cannot wrap.
  mBitmapSectors = (uint64_t(mGeometry.totalBlocks) + kBlocksPerBitmapSector - 1) / kBlocksPerBitmapSector;
  // The allocation file must hold a bit for every block.
  if (mAllocationFile.GetSectorCount() < mBitmapSectors) return kBTInvalidNodeErr;
  if (err = mBitmap.Allocate(size_t(mBitmapSectors * 512)); err != kNoErr) return err;
  return mAllocationFile.ReadSectors(mBitmap.Data(), nullptr, 0, mBitmapSectors, true);
}

// The flag is cleared first, which makes a second call do nothing. Trees are closed before the
// files they write through, and a failing tree does not keep the others from being closed; just
// the first status is kept.
StatusCode OfflineVolumeClass::Close() {
  if (!mOpen) return kNoErr;
  mOpen = false;
  StatusCode first = kNoErr;
  for (DiskFileBTreeClass* tree : {&mAttributesTree, &mCatalogTree, &mExtentsTree}) {
    const StatusCode err = tree->Close();
    if (first == kNoErr) first = err;
  }
  for (DiskFileIOClass* file : {&mAllocationFile, &mAttributesFile, &mCatalogFile, &mExtentsFile}) file->Close();
  mBitmap.Release();
  return first;
}

void OfflineVolumeClass::MakeExtentKey(uint32_t fileID, uint8_t forkType, uint32_t startBlock, uint8_t* key) const {
  // The whole HFS Plus key size is cleared even for the shorter HFS key, so the caller's buffer
  // must have that size on either kind of volume.
  std::memset(key, 0, hfskey::kPlusExtKeySize);
  hfskey::MakeExtentKey(IsHFSPlus(), forkType, fileID, startBlock, key);
}

void OfflineVolumeClass::ToSectors(const BuilderExtent& extent, uint64_t* firstSector, uint64_t* sectorCount) const {
  DiskExtent out;
  if (IsHFSPlus()) {
    HFSPlusExtentToSectors(&mHeader, mBaseSector, extent, &out);
  } else {
    HFSExtentToSectors(&mHeader, mBaseSector, HFSExtentDescriptor{uint16_t(extent.startBlock), uint16_t(extent.blockCount)},
                       &out);
  }
  *firstSector = out.startSector;
  *sectorCount = out.sectorCount;
}

StatusCode OfflineVolumeClass::ForkExtents(uint32_t fileID, uint8_t forkType, const BuilderExtent* firstRecord,
                                           uint64_t totalBlocks, std::vector<BuilderExtent>* extents,
                                           std::vector<uint32_t>* overflowStarts) {
  extents->clear();
  if (overflowStarts) overflowStarts->clear();
  const uint64_t volumeBlocks = mGeometry.totalBlocks;
  // A fork larger than the volume is refused before anything is read, which also bounds the loop
  // over overflow records below.
  if (totalBlocks > volumeBlocks) return kBTInvalidNodeErr;
  uint64_t mapped = 0;
  bool ended = false;
  // Takes one extent and returns false just when it runs past the volume's end. An empty extent
  // ends the record. The extent that reaches the total is cut: with 8 of 10 blocks mapped, an
  // extent of 5 is kept as 2. Later extents are still range checked but not kept.
  auto take = [&](const BuilderExtent& e) -> bool {
    if (e.blockCount == 0) {
      ended = true;
      return true;
    }
    if (uint64_t(e.startBlock) + e.blockCount > volumeBlocks) return false;
    if (mapped >= totalBlocks) return true;
    BuilderExtent kept = e;
    kept.blockCount = uint32_t(std::min<uint64_t>(e.blockCount, totalBlocks - mapped));
    extents->push_back(kept);
    mapped += kept.blockCount;
    return true;
  };
  const size_t perRecord = ExtentsPerRecord();
  for (size_t i = 0; i < perRecord && !ended; ++i)
    if (!take(firstRecord[i])) return kBTInvalidNodeErr;
  // Every overflow record adds at least one block, so no more records than blocks are read.
  for (uint64_t records = 0; mapped < totalBlocks && records <= totalBlocks; ++records) {
    // The start block in an HFS extent key has 16 bits, so a larger position would be cut off and
    // could find the wrong record.
    if (!IsHFSPlus() && mapped > 0xFFFF) return kBTInvalidNodeErr;
    uint8_t key[hfskey::kPlusExtKeySize];
    // Overflow records are keyed by the fork block at which they start, which is the number of
    // blocks mapped so far: after extents of 10, 20 and 30 blocks the next key asks for block 60.
    MakeExtentKey(fileID, forkType, uint32_t(mapped), key);
    uint8_t data[hfsplusext::kRecordSize] = {};
    uint16_t size = 0;
    StatusCode err = mExtentsTree.SearchRecord(key, 0, nullptr, data, sizeof data, &size, nullptr, nullptr);
    if (err == kBTRecordNotFoundErr) break;
    if (err != kNoErr) return err;
    if (size < (IsHFSPlus() ? hfsplusext::kRecordSize : hfsext::kRecordSize)) return kBTInvalidNodeErr;
    if (overflowStarts) overflowStarts->push_back(uint32_t(mapped));
    BuilderExtent record[8] = {};
    LoadBuilderExtents(IsHFSPlus(), data, record);
    const uint64_t before = mapped;
    // An empty extent in the previous record ended that record alone; without the reset this one
    // would be skipped.
    ended = false;
    for (size_t i = 0; i < perRecord && !ended; ++i)
      if (!take(record[i])) return kBTInvalidNodeErr;
    // A record that begins with an empty extent adds nothing, and the next search would use the
    // same key again. The final comparison then reports the fork as invalid.
    if (mapped == before) break;
  }
  return mapped == totalBlocks ? kNoErr : kBTInvalidNodeErr;
}

uint64_t OfflineVolumeClass::CountFreeBlocks() const {
  uint64_t free = 0;
  for (uint64_t block = 0; block < mGeometry.totalBlocks; ++block)
    if (!TestBit(mBitmap.Data(), block)) ++free;
  return free;
}

StatusCode OfflineVolumeClass::FindSpace(uint64_t wanted, std::vector<BuilderExtent>* placed) {
  placed->clear();
  if (wanted == 0) return kNoErr;
  if (!mOpen || wanted > CountFreeBlocks()) return kNoSpaceErrno;
  const uint32_t allowed = uint32_t(ExtentsPerRecord());
  const uint32_t end = mGeometry.totalBlocks;
  uint64_t remaining = wanted;
  // Gives back the bits set by earlier rounds. They were all clear when this call took them, so
  // clearing them restores the bitmap exactly.
  auto undo = [&]() {
    for (const BuilderExtent& e : *placed)
      for (uint64_t b = e.startBlock; b < uint64_t(e.startBlock) + e.blockCount; ++b) ClearBit(mBitmap.Data(), b);
    placed->clear();
  };
  // Each round places at least one block, so the rounds end within the blocks wanted.
  while (remaining > 0) {
    HFSPlusExtentRecord record{};
    uint32_t piece = uint32_t(std::min<uint64_t>(remaining, UINT32_MAX));
    // A trial search that leaves the bitmap as it is; the bits are set by the later call that
    // passes true.
    if (!FindFreeExtents(0, piece, 1, mBitmap, end, false, record, allowed)) {
      // The most that one record's worth of runs holds (the search succeeds for every smaller request).
      uint32_t low = 0, high = piece;
      while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        HFSPlusExtentRecord probe{};
        if (FindFreeExtents(0, middle, 1, mBitmap, end, false, probe, allowed)) {
          low = middle;
        } else {
          high = middle;
        }
      }
      piece = low;
    }
    // A piece of 0 means that not even one block could be found, and going on would loop forever
    // without lowering remaining.
    if (piece == 0 || !FindFreeExtents(0, piece, 1, mBitmap, end, true, record, allowed)) {
      undo();
      return kNoSpaceErrno;
    }
    for (const BuilderExtent& e : record)
      if (e.blockCount != 0) placed->push_back(e);
    remaining -= piece;
  }
  return kNoErr;
}

StatusCode OfflineVolumeClass::CommitAllocation(const std::vector<BuilderExtent>& extents) {
  if (!mOpen) return kParamErr;
  uint64_t blocks = 0;
  uint64_t firstSector = UINT64_MAX, lastSector = 0;
  for (const BuilderExtent& e : extents) {
    if (e.blockCount == 0) continue;
    blocks += e.blockCount;
    // Bitmap sectors are counted from the start of the allocation file. An extent of 200 blocks at
    // block 4000 ends at block 4199 and so touches sectors 0 and 1.
    firstSector = std::min<uint64_t>(firstSector, e.startBlock / kBlocksPerBitmapSector);
    lastSector = std::max<uint64_t>(lastSector, (uint64_t(e.startBlock) + e.blockCount - 1) / kBlocksPerBitmapSector);
  }
  // With no blocks, firstSector still holds its starting maximum and must not reach the write
  // below.
  if (blocks == 0) return kNoErr;
  // One write covers the span from the lowest to the highest touched sector, including untouched
  // sectors between them. It precedes the header change, so a failed write leaves the free count
  // alone.
  StatusCode err = mAllocationFile.WriteSectors(mBitmap.Data() + firstSector * 512, nullptr, firstSector,
                                                lastSector - firstSector + 1, true);
  if (err != kNoErr) return err;
  if (IsHFSPlus()) {
    const uint32_t free = LoadU32(mHeader.bytes + vhdr::kFreeBlocks);
    // A header count that is already too low stops at 0 instead of wrapping to a huge number of
    // free blocks.
    StoreU32(mHeader.bytes + vhdr::kFreeBlocks, uint32_t(free > blocks ? free - blocks : 0));
  } else {
    const uint16_t free = LoadU16(mHeader.bytes + mdb::kFreeBks);
    StoreU16(mHeader.bytes + mdb::kFreeBks, uint16_t(free > blocks ? free - blocks : 0));
  }
  return WritePrimaryHeader();
}

StatusCode OfflineVolumeClass::MarkInUse() {
  // Set before the write, and even when the bit was already clear, so that the closing code
  // restores the clean mark after a failed header write too.
  mMarkedInUse = true;
  const uint32_t attributes = HeaderAttributes(mHeader, IsHFSPlus());
  if ((attributes & kHFSPlusUnmountedBit) == 0) return kNoErr;
  SetHeaderAttributes(&mHeader, IsHFSPlus(), attributes & ~uint32_t(kHFSPlusUnmountedBit));
  return WritePrimaryHeader();
}

StatusCode OfflineVolumeClass::WritePrimaryHeader() {
  uint8_t verify[kVolumeInfoBlockSize];
  return WritePrimaryHeaderFor(mPrimarySector, mDevice, &mHeader, verify);
}

StatusCode MarkVolumeClean(const DiskDevice& device, uint32_t fileCNID, const std::vector<BuilderExtent>& released) {
  if (IsMountedDevice(device)) return kVolumeMountedErr;
  VolumeInfoBlock header{};
  uint8_t verify[kVolumeInfoBlockSize];
  uint64_t primary = 0;
  StatusCode err = ReadRepairHeader(device, &header, verify, &primary);
  if (err != kNoErr) return err;
  const uint16_t signature = VolumeInfoSignature(header);
  bool isHFSPlus = false;
  if (signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature) {
    isHFSPlus = true;
  } else if (signature != mdb::kHFSSignature) {
    return kNoHFSHeaderErr;
  }
  const uint32_t before = HeaderAttributes(header, isHFSPlus);
  const uint32_t after = isHFSPlus ? ((before & ~kHFSPlusDirtyBits) | kHFSPlusUnmountedBit)
                                   : ((before & kHFSCleanMask) | kHFSPlusUnmountedBit);
  // Changed just in memory here; the clean mark reaches the disk after the bitmap repair has
  // succeeded, so a failed repair does not leave the volume marked clean by this call.
  SetHeaderAttributes(&header, isHFSPlus, after);
  bool bitmapChanged = false, freeCountChanged = false;
  const uint64_t base = primary - kPrimaryHeaderSector;
  // With a file ID the released list is not used; the two ways of freeing blocks exclude each
  // other.
  if (fileCNID != 0) {
    err = RepairVolumeBitmap(&header, base, device, &bitmapChanged, &freeCountChanged, fileCNID);
  } else {
    err = RepairVolumeBitmapReleasing(&header, base, device, released.data(), released.size(), &bitmapChanged,
                                      &freeCountChanged);
  }
  if (err != kNoErr) return err;
  if (!freeCountChanged && after == before) return kNoErr;
  return WritePrimaryHeaderFor(primary, device, &header, verify);
}

StatusCode MarkEveryOwnersBlocks(const DiskDevice& device) {
  VolumeInfoBlock header{};
  uint8_t verify[kVolumeInfoBlockSize];
  uint64_t primary = 0;
  StatusCode err = ReadRepairHeader(device, &header, verify, &primary);
  if (err != kNoErr) return err;
  bool bitmapChanged = false, freeCountChanged = false;
  // The 0 names no file, so no fork is emptied and blocks are just added to those in use.
  err = RepairVolumeBitmap(&header, primary - kPrimaryHeaderSector, device, &bitmapChanged, &freeCountChanged, 0);
  if (err != kNoErr || !freeCountChanged) return err;
  return WritePrimaryHeaderFor(primary, device, &header, verify);
}

StatusCode CloseEditedVolume(OfflineVolumeClass& volume, StatusCode err, const std::vector<BuilderExtent>& released) {
  const bool marked = volume.MarkedInUse();
  // Closing writes the trees' changed nodes, which must be on the disk before the bitmap is
  // rebuilt from the records there.
  const StatusCode closed = volume.Close();
  if (err == kNoErr) err = closed;
  if (!marked) return err;
  const StatusCode clean =
      MarkVolumeClean(volume.Device(), 0, err == kNoErr ? released : std::vector<BuilderExtent>());
  return err != kNoErr ? err : clean;
}
