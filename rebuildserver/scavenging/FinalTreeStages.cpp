// Part of DirectoryBuilderClass: fork space and the final trees (final stages).
// The bad-block file, the special files' forks and flushing the working trees.
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "ExtentEntryFinders.h"
#include "ScavengeResults.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

constexpr uint32_t kBadBlockFileID = 5;
// Bit 9 lies in the low half, so one mask serves both the 32-bit HFS Plus attributes and the
// 16-bit HFS ones.
constexpr uint32_t kSparedBlocksAttribute = 0x200;

}  // namespace

// Drains the bad-block file's extent entries from both lists. Each usable record has its blocks
// claimed and goes into the working extents tree under a new start block, so the surviving records
// follow one another without gaps. An entry that fails a check is already out of its list and is
// simply dropped.
StatusCode DirectoryBuilderClass::PlaceBadBlockFile() {
  uint8_t* h = static_cast<uint8_t*>(mVolumeHeaderPtr);
  auto setSpared = [&](bool on) {
    if (mIsHFSPlus) {
      uint32_t a = LoadU32(h + vhdr::kAttributes);
      StoreU32(h + vhdr::kAttributes, on ? a | kSparedBlocksAttribute : a & ~kSparedBlocksAttribute);
    } else {
      uint16_t a = LoadU16(h + mdb::kAtrb);
      StoreU16(h + mdb::kAtrb, uint16_t(on ? a | kSparedBlocksAttribute : a & ~kSparedBlocksAttribute));
    }
  };
  // Cleared first, so the bit ends up set only if at least one record passes the trial claim
  // below.
  setSpared(false);
  QFList* list = mScavengeResultsPtr->mExtentRecords;
  QFList* salvaged = mScavengeResultsPtr->mSalvagedExtentRecords;
  const size_t perRecord = mIsHFSPlus ? 8 : 3;
  uint64_t placed = 0;
  // Every pass takes one entry out of the lists, so the loop ends with them.
  while (true) {
    FoundExtentEntry found;
    StatusCode status = FindExtentEntry(list, salvaged, kBadBlockFileID, mIsHFSPlus, 1, &found);
    if (status == kBTRecordNotFoundErr) break;
    if (status != kNoErr) return status;
    uint8_t key[kCatalogKeyRoom] = {};
    uint8_t data[64] = {};
    DecodedEntry decoded;
    // The entry must come out of the list it was found in. Taking it before any check is what lets
    // every continue below move on to a new entry.
    status = TakeEntry(found.fromSalvaged ? salvaged : list, found.entry, key, data, sizeof key, sizeof data,
                       &decoded);
    if (status != kNoErr) return status;
    // These lengths cover the whole extent record and the key up to the end of its start block,
    // which is rewritten below.
    if (decoded.dataLength < (mIsHFSPlus ? 64 : 12) || decoded.keyLength < (mIsHFSPlus ? 12 : 8)) continue;
    BuilderExtent record[8] = {};
    if (mIsHFSPlus) {
      for (size_t i = 0; i < 8; ++i) record[i] = {LoadU32(data + 8 * i), LoadU32(data + 8 * i + 4)};
    } else {
      for (size_t i = 0; i < 3; ++i) record[i] = {LoadU16(data + 4 * i), LoadU16(data + 4 * i + 2)};
    }
    // The trial claim works on a copy, so a rejected record is dropped before the real claim, and
    // the real one starts from the extents as they were read.
    BuilderExtent test[8];
    std::memcpy(test, record, sizeof test);
    uint64_t counted = 0;
    bool overlap = false, bad = false, beyond = false, ended = false;
    status = ClaimExtentRecord(test, perRecord, TotalBlocks(), true, false, &counted, &overlap, &bad, &beyond, &ended);
    if (status != kNoErr) return status;
    if (overlap || bad || beyond || counted == 0) continue;
    // An HFS key holds the start block in 16 bits, so a record that would begin past 65535 is left
    // out before its blocks are claimed.
    if (!mIsHFSPlus && placed > 0xFFFF) continue;
    counted = 0;
    overlap = bad = beyond = ended = false;
    status = ClaimExtentRecord(record, perRecord, TotalBlocks(), false, false, &counted, &overlap, &bad, &beyond,
                               &ended);
    if (status != kNoErr) return status;
    if (overlap || bad || beyond) mSevereAllocationDamage = true;
    setSpared(true);
    if (mIsHFSPlus) {
      // The old start block is replaced by the running total: records of 8, 5 and 2 blocks get 0,
      // 8 and 13.
      StoreU32(key + 8, uint32_t(placed));
      for (size_t i = 0; i < 8; ++i) {
        StoreU32(data + 8 * i, record[i].startBlock);
        StoreU32(data + 8 * i + 4, record[i].blockCount);
      }
    } else {
      StoreU16(key + 6, uint16_t(placed));
      for (size_t i = 0; i < 3; ++i) {
        StoreU16(data + 4 * i, uint16_t(record[i].startBlock));
        StoreU16(data + 4 * i + 2, uint16_t(record[i].blockCount));
      }
    }
    uint32_t node = 0;
    status = mExtentsTree.InsertRecord(key, data, mIsHFSPlus ? 64 : 12, &node);
    if (status != kNoErr) return status;
    placed += counted;
  }
  return kNoErr;
}

// Walks the forks described in the volume header itself. Overlapping, bad or out-of-range extents
// only raise the damage flag and the walk goes on; a failing status ends it.
StatusCode DirectoryBuilderClass::MarkSpecialFileForks() {
  uint8_t* h = static_cast<uint8_t*>(mVolumeHeaderPtr);
  auto afterFile = [&](uint32_t fileID, const ForkWalkResult& r) {
    if (r.overlap || r.bad || r.beyond) mSevereAllocationDamage = true;
    ReportFileLinkFlags(fileID, r.sizeChanged ? 1 : 0, r.logicalCut ? 1 : 0, 0);
  };
  if (mIsHFSPlus) {
    StoreU32(h + vhdr::kNextAllocation, 0);
    const struct {
      uint32_t id;
      size_t offset;
    } files[] = {{hfsid::kExtentsFileID, vhdr::kExtentsFile},   {hfsid::kCatalogFileID, vhdr::kCatalogFile},
                 {hfsid::kAllocationFileID, vhdr::kAllocationFile}, {hfsid::kAttributesFileID, vhdr::kAttributesFile},
                 {hfsid::kStartupFileID, vhdr::kStartupFile}};
    for (const auto& f : files) {
      ForkWalkResult r;
      if (StatusCode status = CheckHFSPlusFork(h + f.offset, f.id, f.id, -1, 0, false, &r); status != kNoErr)
        return status;
      afterFile(f.id, r);
    }
  } else {
    StoreU16(h + mdb::kAllocPtr, 0);
    const struct {
      uint32_t id;
      size_t size;
      // HFS keeps a file's size and its extents in separate header fields, hence two offsets here
      // against one per fork in HFS Plus.
      size_t extents;
    } files[] = {{hfsid::kExtentsFileID, mdb::kXTFlSize, mdb::kXTExtRec},
                 {hfsid::kCatalogFileID, mdb::kCTFlSize, mdb::kCTExtRec}};
    for (const auto& f : files) {
      ForkWalkResult r;
      if (StatusCode status = CheckHFSFork(h + f.extents, h + f.size, nullptr, f.id, f.id, -1, 0, false, &r);
          status != kNoErr)
        return status;
      afterFile(f.id, r);
    }
  }
  return kNoErr;
}

// The first failure returns at once and leaves the later trees unflushed.
StatusCode DirectoryBuilderClass::FlushWorkingTrees() {
  if (StatusCode status = mExtentsTree.Flush(); status != kNoErr) return status;
  if (StatusCode status = mCatalogTree.Flush(); status != kNoErr) return status;
  if (mHasAttributesTree) return mAttributesTree.Flush();
  return kNoErr;
}
