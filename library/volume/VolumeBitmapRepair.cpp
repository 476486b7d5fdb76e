// The allocation bitmap repair of an unmounted volume.
#include "volume/VolumeBitmapRepair.h"

#include <cstring>
#include <new>
#include <vector>

#include "hfs/BTreeStatus.h"
#include "hfs/BitmapBits.h"
#include "core/ByteOrder.h"
#include "volume/CatalogLookup.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "btree/LeafRecordWalk.h"
#include "volume/SpecialFileIO.h"

namespace {

// The first CNID of an ordinary file: below it lie the volume's own files.
constexpr uint32_t kFirstUserCNID = 16;

// Brings a volume's allocation bitmap in line with the extents its files claim. Run opens the
// special files, reads the bitmap into memory, clears the blocks of released extents and of a file
// to free, then marks the blocks of all owners it walks: catalog forks, overflow records,
// attribute forks and the volume's own files. Clearing has to come before marking, so that a block
// another owner still claims ends up set. A set bit without an owner stays set unless it was
// cleared explicitly. The bitmap goes to disk after the passes have succeeded, while the free
// count is stored in the caller's header buffer.
class BitmapRepair {
 public:
  // Keeps the header pointer and a reference to the device, so both must outlive the object.
  BitmapRepair(VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device)
      : mHeader(header), mBase(baseSector), mDevice(device) {}
  ~BitmapRepair() { CloseAll(); }

  StatusCode Run(uint32_t fileIDToFree, bool* bitmapChanged, bool* freeCountChanged);
  // Extents cleared after the bitmap is read, before any owner is marked.
  void SetReleased(const HFSPlusExtentDescriptor* released, size_t count) {
    // The array is not copied; it has to stay valid until Run returns.
    mReleased = released;
    mReleasedCount = released ? count : 0;
  }

 private:
  StatusCode OpenFiles();
  StatusCode CloseAll();
  StatusCode ReadBitmap();

  // Sets or clears the blocks of the first count extents; a block past the volume is ignored.
  void MarkExtents(const HFSPlusExtentRecord& extents, size_t count, bool set);
  // Wraps the run in a one-extent record so that it gets the same clamping and change tracking as
  // the extents of files.
  void MarkRun(uint32_t start, uint32_t count, bool set) {
    HFSPlusExtentRecord run{};
    run[0] = {start, count};
    MarkExtents(run, 1, set);
  }

  StatusCode CatalogForks(uint32_t fileIDToFree);
  // Marks or frees the forks of one catalog record; *freed when it was the file to free.
  StatusCode FileRecordForks(const uint8_t* key, uint8_t* record, uint16_t size, uint32_t fileIDToFree, bool* freed);
  StatusCode OverflowExtents(uint32_t fileIDToFree);
  StatusCode AttributeExtents();
  void SpecialFiles();
  uint32_t CountFreeBlocks() const;

  VolumeInfoBlock* mHeader;
  uint64_t mBase;
  const DiskDevice& mDevice;
  VolumeGeometry mGeometry;
  DiskFileIOClass mExtentsFile, mCatalogFile, mAttributesFile, mAllocationFile;
  DiskFileBTreeClass mExtentsTree, mCatalogTree, mAttributesTree;
  bool mHasAttributes = false;
  // One bit per allocation block in whole sectors; bits after the volume's last block are written
  // back as they were read.
  std::vector<uint8_t> mBitmap;
  uint64_t mBitmapSectors = 0;
  // Set by the first bit that flips and not reset. A block that is cleared and then marked again
  // therefore still counts as a change.
  bool mChanged = false;
  const HFSPlusExtentDescriptor* mReleased = nullptr;
  size_t mReleasedCount = 0;
};

// The order matters: the extents tree must be open before the other files, whose later extents are
// looked up in it. The first failure skips the remaining opens; Run closes what was opened.
StatusCode BitmapRepair::OpenFiles() {
  const bool plus = mGeometry.isHFSPlus;
  StatusCode err = OpenExtentsFileIO(mHeader, mBase, mDevice, &mExtentsFile);
  if (err == kNoErr) err = OpenSpecialFileTree(&mExtentsFile, &mExtentsTree, hfsid::kExtentsFileID, plus);
  if (err == kNoErr) err = OpenCatalogFileIO(mHeader, mBase, mDevice, &mExtentsTree, &mCatalogFile);
  if (err == kNoErr) err = OpenSpecialFileTree(&mCatalogFile, &mCatalogTree, hfsid::kCatalogFileID, plus);
  // Remembered for AttributeExtents, which must not walk a tree that was never opened.
  mHasAttributes = plus && HasAttributesFile(mHeader);
  if (err == kNoErr && mHasAttributes) {
    err = OpenAttributesFileIO(mHeader, mBase, mDevice, &mExtentsTree, &mAttributesFile);
    if (err == kNoErr) err = OpenSpecialFileTree(&mAttributesFile, &mAttributesTree, hfsid::kAttributesFileID, plus);
  }
  if (err == kNoErr) err = OpenAllocationFileIO(mHeader, mBase, mDevice, &mExtentsTree, &mAllocationFile);
  return err;
}

StatusCode BitmapRepair::CloseAll() {
  StatusCode first = kNoErr;
  // Trees are closed before the files they work through, and the extents tree last among them. The
  // loop goes on after a failure so that nothing stays open, and the first failing status is kept.
  for (DiskFileBTreeClass* tree : {&mAttributesTree, &mCatalogTree, &mExtentsTree}) {
    const StatusCode err = tree->Close();
    if (first == kNoErr) first = err;
  }
  for (DiskFileIOClass* file : {&mAllocationFile, &mAttributesFile, &mCatalogFile, &mExtentsFile}) file->Close();
  return first;
}

StatusCode BitmapRepair::ReadBitmap() {
  constexpr uint64_t kBlocksPerSector = 512 * 8;
  // A sector holds 4096 bits: 10000 blocks need (10000 + 4095) / 4096 = 3 sectors, so 1536 bytes.
  // The 64-bit sum cannot wrap for totals near the 32-bit limit.
  mBitmapSectors = (uint64_t(mGeometry.totalBlocks) + kBlocksPerSector - 1) / kBlocksPerSector;
  try {
    mBitmap.assign(mBitmapSectors * 512, 0);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  if (mBitmapSectors == 0) return kNoErr;
  return mAllocationFile.ReadSectors(mBitmap.data(), nullptr, 0, mBitmapSectors, false);
}

// An empty extent is skipped rather than taken as the end, so extents after it in the record still
// count.
void BitmapRepair::MarkExtents(const HFSPlusExtentRecord& extents, size_t count, bool set) {
  const uint64_t total = mGeometry.totalBlocks;
  for (size_t i = 0; i < count && i < extents.size(); ++i) {
    const HFSPlusExtentDescriptor& e = extents[i];
    if (e.blockCount == 0 || e.startBlock >= total) continue;
    // Clamps to the volume, as the buffer covers no more: start 90 with count 20 on a volume of
    // 100 blocks touches blocks 90 to 99.
    const uint64_t end = std::min<uint64_t>(uint64_t(e.startBlock) + e.blockCount, total);
    for (uint64_t block = e.startBlock; block < end; ++block) {
      // Bits that already have the wanted value are passed over, so mChanged reports real flips
      // and an accurate bitmap is not rewritten.
      if (TestBit(mBitmap.data(), block) == set) continue;
      if (set) {
        SetBit(mBitmap.data(), block);
      } else {
        ClearBit(mBitmap.data(), block);
      }
      mChanged = true;
    }
  }
}

// Works in two modes: with fileIDToFree 0 it marks the forks of any file record; otherwise it acts
// on the matching file alone, clears its blocks and empties its record. Folder and thread records
// are passed over with success.
StatusCode BitmapRepair::FileRecordForks(const uint8_t* key, uint8_t* record, uint16_t size, uint32_t fileIDToFree,
                                         bool* freed) {
  *freed = false;
  const bool plus = mGeometry.isHFSPlus;
  uint32_t fileID = 0;
  if (plus) {
    // The size is tested before the type, so a record too short to hold both forks is never read
    // as a file.
    if (size < hfspluscat::kFileRecordSize || int16_t(LoadU16(record)) != hfspluscat::kFileRecord) return kNoErr;
    fileID = LoadU32(record + hfspluscat::kFileID);
  } else {
    if (size < hfscat::kFileRecordSize || LoadU16(record) != hfscat::kFileRecord) return kNoErr;
    fileID = LoadU32(record + hfscat::kFileNumber);
  }
  const bool set = fileIDToFree == 0;
  if (!set && fileID != fileIDToFree) return kNoErr;
  if (plus) {
    // The extents are used before the fork data is zeroed. Zeroing is what keeps the later marking
    // pass from claiming the freed blocks again.
    for (size_t fork : {hfspluscat::kDataFork, hfspluscat::kResourceFork}) {
      MarkExtents(LoadHFSPlusForkData(record + fork).extents, hfsplusext::kExtentsPerRecord, set);
      if (!set) StoreHFSPlusForkData(record + fork, HFSPlusForkData{});
    }
  } else {
    for (size_t extents : {hfscat::kDataExtents, hfscat::kRsrcExtents}) {
      MarkExtents(HFSToHFSPlusExtentRecord(LoadHFSExtentRecord(record + extents)), hfsext::kExtentsPerRecord, set);
      if (!set) StoreHFSExtentRecord(record + extents, HFSExtentRecord{});
    }
    if (!set) {
      // HFS keeps the fork lengths apart from the extents, so they are cleared separately; in HFS
      // Plus they are part of the fork data already zeroed.
      for (size_t length : {hfscat::kDataLogicalLength, hfscat::kDataPhysicalLength, hfscat::kRsrcLogicalLength,
                            hfscat::kRsrcPhysicalLength})
        StoreU32(record + length, 0);
    }
  }
  if (set) return kNoErr;
  *freed = true;
  const uint16_t recordSize = plus ? hfspluscat::kFileRecordSize : hfscat::kFileRecordSize;
  return mCatalogTree.ReplaceRecord(key, 0, record, recordSize, nullptr);
}

// Called first with the file to free, if there is one, and then with 0 to mark the forks of all
// remaining files.
StatusCode BitmapRepair::CatalogForks(uint32_t fileIDToFree) {
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize] = {};
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  bool freed = false;
  // HFS Plus can reach the record by its ID, which saves the walk; a failed look-up, such as for
  // an unknown ID, ends the repair with its status. The walk below instead ends with success when
  // no record matches.
  if (fileIDToFree >= kFirstUserCNID && mGeometry.isHFSPlus) {
    StatusCode err = GetCatalogRecordByID(&mCatalogTree, true, fileIDToFree, key, record, 0, &size);
    if (err != kNoErr) return err;
    return FileRecordForks(key, record, size, fileIDToFree, &freed);
  }
  LeafRecordWalk walk(&mCatalogTree);
  StatusCode err = walk.First(key, record, sizeof record, &size);
  for (; err == kNoErr; err = walk.Next(key, record, sizeof record, &size)) {
    // The size is capped at the buffer so that the checks in FileRecordForks speak of bytes really
    // held.
    err = FileRecordForks(key, record, std::min<uint16_t>(size, sizeof record), fileIDToFree, &freed);
    // Stops once the file is freed: its ID belongs to one record, and the tree has just been
    // modified under the walk.
    if (err != kNoErr || freed) return err;
  }
  // Running out of records is how a walk ends normally.
  return err == kBTRecordNotFoundErr ? kNoErr : err;
}

// In freeing mode the file's overflow records are deleted as well as cleared; if they stayed, the
// marking pass would set their blocks again.
StatusCode BitmapRepair::OverflowExtents(uint32_t fileIDToFree) {
  const bool plus = mGeometry.isHFSPlus;
  const bool set = fileIDToFree == 0;
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize] = {};
  alignas(4) uint8_t previous[LeafRecordWalk::kKeyBufferSize] = {};
  bool havePrevious = false;
  alignas(4) uint8_t record[hfsplusext::kRecordSize] = {};
  uint16_t size = 0;
  LeafRecordWalk walk(&mExtentsTree);
  StatusCode err = walk.First(key, record, sizeof record, &size);
  while (err == kNoErr) {
    HFSPlusExtentRecord extents{};
    uint32_t fileID = 0;
    if (plus && size >= hfsplusext::kRecordSize) {
      extents = LoadHFSPlusExtentRecord(record);
      fileID = LoadU32(key + hfskey::kPlusExtFileID);
    } else if (!plus && size >= hfsext::kRecordSize) {
      extents = HFSToHFSPlusExtentRecord(LoadHFSExtentRecord(record));
      fileID = LoadU32(key + hfskey::kHFSExtFileID);
    } else {
      // A record of the wrong size stops the repair, since skipping it would leave blocks unmarked
      // that may be in use.
      return kBTInvalidNodeErr;
    }
    if (set) {
      // Passing all 8 extents suits HFS too: the 5 that widening adds are empty and get skipped.
      MarkExtents(extents, extents.size(), true);
    } else if (fileID == fileIDToFree) {
      MarkExtents(extents, extents.size(), false);
      err = mExtentsTree.DeleteRecord(key);
      if (err != kNoErr) return err;
      // The walk goes on from the record before the one deleted.
      if (havePrevious) {
        err = walk.ResumeAfter(previous);
        if (err == kNoErr) err = walk.Next(key, record, sizeof record, &size);
      } else {
        // The deleted record was the first, so there is no key to resume after and the walk starts
        // over at the new first record.
        err = walk.First(key, record, sizeof record, &size);
      }
      continue;
    }
    // Only records that stay in the tree are remembered, so the key to resume after still exists
    // when several records in a row are deleted.
    std::memcpy(previous, key, GetKeySize(key, plus));
    havePrevious = true;
    err = walk.Next(key, record, sizeof record, &size);
  }
  return err == kBTRecordNotFoundErr ? kNoErr : err;
}

// Marks the blocks of attributes stored in extents of their own. Attribute records of other types
// pass without marking.
StatusCode BitmapRepair::AttributeExtents() {
  if (!mHasAttributes) return kNoErr;
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize] = {};
  alignas(4) uint8_t record[hfsplusattr::kForkDataRecordSize] = {};
  uint16_t size = 0;
  LeafRecordWalk walk(&mAttributesTree);
  StatusCode err = walk.First(key, record, sizeof record, &size);
  for (; err == kNoErr; err = walk.Next(key, record, sizeof record, &size)) {
    // The type field takes 4 bytes; a shorter record would be judged by what the previous one left
    // in the buffer.
    if (size < 4) continue;
    const uint32_t type = LoadU32(record + hfsplusattr::kRecordType);
    if (type == hfsplusattr::kForkDataRecord && size >= hfsplusattr::kForkDataRecordSize) {
      MarkExtents(LoadHFSPlusForkData(record + hfsplusattr::kForkData).extents, hfsplusext::kExtentsPerRecord, true);
    } else if (type == hfsplusattr::kExtentsRecord && size >= hfsplusattr::kExtentsRecordSize) {
      MarkExtents(LoadHFSPlusExtentRecord(record + hfsplusattr::kExtents), hfsplusext::kExtentsPerRecord, true);
    }
  }
  return err == kBTRecordNotFoundErr ? kNoErr : err;
}

// Marks the inline extents named by the header. Further extents of these files were already marked
// by OverflowExtents, which does not filter by file ID when marking.
void BitmapRepair::SpecialFiles() {
  const uint8_t* h = mHeader->bytes;
  if (!mGeometry.isHFSPlus) {
    for (size_t offset : {mdb::kXTExtRec, mdb::kCTExtRec})
      MarkExtents(HFSToHFSPlusExtentRecord(LoadHFSExtentRecord(h + offset)), hfsext::kExtentsPerRecord, true);
    // HFS needs no head and tail runs, because its header and bitmap lie outside the allocation
    // blocks.
    return;
  }
  for (size_t offset : {vhdr::kAllocationFile, vhdr::kExtentsFile, vhdr::kCatalogFile, vhdr::kAttributesFile,
                        vhdr::kStartupFile})
    MarkExtents(LoadHFSPlusForkData(h + offset).extents, hfsplusext::kExtentsPerRecord, true);
  // The boot blocks and header (first 1536 bytes), the alternate header and the last sector.
  uint32_t head = 1, tail = 1;
  // Blocks of 512 bytes need 3 for the first 1536 bytes and 2 for the last 1024. Blocks of 1024
  // bytes need 2 and 1, and larger ones hold each area in a single block.
  if (mGeometry.blockSize == 512) {
    head = 3;
    tail = 2;
  } else if (mGeometry.blockSize == 1024) {
    head = 2;
  }
  const uint32_t total = mGeometry.totalBlocks;
  MarkRun(0, std::min(head, total), true);
  // The test keeps total - tail from wrapping on a tiny volume.
  if (total > tail) MarkRun(total - tail, tail, true);
}

uint32_t BitmapRepair::CountFreeBlocks() const {
  uint32_t free = 0;
  // Stops at the volume's last block, so the padding bits of the final sector are not counted as
  // free.
  for (uint64_t block = 0; block < mGeometry.totalBlocks; ++block)
    if (!TestBit(mBitmap.data(), block)) ++free;
  return free;
}

StatusCode BitmapRepair::Run(uint32_t fileIDToFree, bool* bitmapChanged, bool* freeCountChanged) {
  StatusCode err = GetVolumeGeometry(mHeader, &mGeometry);
  if (err == kNoErr) err = OpenFiles();
  if (err == kNoErr) err = ReadBitmap();
  if (err == kNoErr) {
    // Cleared ahead of all marking, so a released block that some owner still holds is set again.
    for (size_t i = 0; i < mReleasedCount; ++i) MarkRun(mReleased[i].startBlock, mReleased[i].blockCount, false);
  }
  // Both clearing passes finish before any marking: a block shared with another file must come out
  // as used.
  if (err == kNoErr && fileIDToFree != 0) err = CatalogForks(fileIDToFree);
  if (err == kNoErr && fileIDToFree != 0) err = OverflowExtents(fileIDToFree);
  if (err == kNoErr) err = CatalogForks(0);
  if (err == kNoErr) err = OverflowExtents(0);
  if (err == kNoErr) err = AttributeExtents();
  if (err == kNoErr) SpecialFiles();
  // Written after all owners are marked, so a failed pass leaves the bitmap on disk as it was.
  if (err == kNoErr && mChanged) err = mAllocationFile.WriteSectors(mBitmap.data(), nullptr, 0, mBitmapSectors, false);
  if (err == kNoErr) {
    const uint32_t free = CountFreeBlocks();
    if (mGeometry.isHFSPlus) {
      // Changes the header in memory only; writing it to the volume is left to the caller, who
      // learns of a new count through freeCountChanged.
      StoreU32(mHeader->bytes + vhdr::kFreeBlocks, free);
    } else {
      StoreU16(mHeader->bytes + mdb::kFreeBks, uint16_t(free));
    }
    *bitmapChanged = mChanged;
    *freeCountChanged = free != mGeometry.freeBlocks;
  }
  // Runs on success and failure alike. An earlier error takes precedence over the closing status,
  // yet a failed close can be returned after the outputs were set.
  const StatusCode closed = CloseAll();
  return err != kNoErr ? err : closed;
}

}  // namespace

StatusCode RepairVolumeBitmap(VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                              bool* bitmapChanged, bool* freeCountChanged, uint32_t fileIDToFree) {
  if (header == nullptr || bitmapChanged == nullptr || freeCountChanged == nullptr) return kParamErr;
  *bitmapChanged = false;
  *freeCountChanged = false;
  // A mounted volume is refused, as its bitmap may change while the repair works from its own
  // copy.
  if (IsMountedDevice(device)) return kVolumeMountedErr;
  BitmapRepair repair(header, baseSector, device);
  return repair.Run(fileIDToFree, bitmapChanged, freeCountChanged);
}

// Differs from RepairVolumeBitmap in clearing given extents instead of freeing a file. A null
// array is accepted with a count of 0, which makes it a plain repair.
StatusCode RepairVolumeBitmapReleasing(VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                                       const HFSPlusExtentDescriptor* released, size_t releasedCount,
                                       bool* bitmapChanged, bool* freeCountChanged) {
  if (header == nullptr || bitmapChanged == nullptr || freeCountChanged == nullptr ||
      (released == nullptr && releasedCount != 0))
    return kParamErr;
  *bitmapChanged = false;
  *freeCountChanged = false;
  if (IsMountedDevice(device)) return kVolumeMountedErr;
  BitmapRepair repair(header, baseSector, device);
  repair.SetReleased(released, releasedCount);
  return repair.Run(0, bitmapChanged, freeCountChanged);
}
