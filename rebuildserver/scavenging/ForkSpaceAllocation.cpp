// Part of DirectoryBuilderClass: fork space and the final trees (more blocks for a fork).
// More blocks for a special file's fork: free runs found in the new bitmap, claimed, and
// written into the free slots of the fork's last extent record, or into one new overflow
// record in the final extents tree.
#include <algorithm>
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "FreeExtentSearch.h"
#include "btree/BTreeControlBlock.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/ExtentKey.h"

namespace {

// An extents overflow key in host order, zero past the key.
void MakeOverflowKey(bool hfsPlus, uint8_t forkType, uint32_t fileID, uint32_t start, uint8_t* key) {
  std::memset(key, 0, 12);
  hfskey::MakeExtentKey(hfsPlus, forkType, fileID, start, key);
}

}  // namespace

StatusCode DirectoryBuilderClass::AllocateForkSpace(uint32_t fileID, uint8_t forkType, uint32_t nodeSize,
                                                    BuilderExtent* firstRecord, uint64_t blocksWanted,
                                                    uint64_t* blocksOut) {
  const bool hfsPlus = mIsHFSPlus;
  const size_t perRecord = hfsPlus ? 8 : 3;
  const uint16_t recordSize = hfsPlus ? 64 : 12;
  const uint32_t blockSize = BlockSize();
  if (blockSize == 0 || !firstRecord || !blocksOut) return kParamErr;
  if (!mAllocationBitmapH) {
    if (StatusCode status = MakeAllocationBitmap(); status != kNoErr) return status;
  }
  // The usable range: HFS Plus keeps the blocks of the volume headers out of it.
  const uint32_t total = TotalBlocks();
  uint32_t first = 0, end = total;
  if (hfsPlus) {
    first = blockSize == 512 ? 3 : blockSize == 1024 ? 2 : 1;
    const uint32_t tail = blockSize == 512 ? 2 : 1;
    end = total > tail ? total - tail : 0;
  }
  const uint32_t granularity = nodeSize / blockSize;

  // Every record met adds at least one extent, so the walk meets each overflow record of the
  // fork once; the tree cannot hold more of them than its leaf records.
  const BTreeControlBlock* control = nullptr;
  uint64_t recordLimit = 1;
  if (GetTreeControlBlock(mFinalExtentsTree, &control) == kNoErr) recordLimit += control->leafRecords;

  BuilderExtent current[8];
  std::memcpy(current, firstRecord, sizeof current);
  uint8_t key[12] = {};
  bool overflow = false;  // current is an overflow record
  bool inTree = false;    // ... that the final extents tree holds already
  uint64_t sum = 0;
  for (uint64_t records = 0; records <= recordLimit; ++records) {
    size_t used = 0;
    while (used < perRecord && current[used].blockCount != 0) sum += current[used++].blockCount;
    if (sum >= blocksWanted) {
      *blocksOut = sum;
      return kNoErr;
    }
    if (used == perRecord) {
      // Full: the fork goes on in the overflow record that starts where this one ends.
      if (!hfsPlus && sum > 0xFFFF) return kDiskFullErr;
      MakeOverflowKey(hfsPlus, forkType, fileID, uint32_t(sum), key);
      uint8_t data[64] = {};
      uint16_t size = 0;
      StatusCode status =
          mFinalExtentsTree.SearchRecord(key, 0, nullptr, data, sizeof data, &size, nullptr, nullptr);
      if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
      overflow = true;
      inTree = status == kNoErr;
      if (inTree && size < recordSize) return kBuilderMalformedEntry;
      LoadBuilderExtents(hfsPlus, data, current);
      if (inTree) continue;
      used = 0;
    }

    // All the missing blocks go into this record's free slots, or none does.
    const uint64_t missing = blocksWanted - sum;
    if (missing > end || sum + missing > MaxForkBlocks()) return kDiskFullErr;
    // Blocks trimmed from another special file still hold its old tree: they are not free yet.
    if (StatusCode status = MarkTrimmedExtents(true); status != kNoErr) return status;
    HFSPlusExtentRecord found{};
    const bool placed = FindFreeExtents(first, uint32_t(missing), granularity, *mAllocationBitmapH, end, false,
                                        found, uint32_t(perRecord - used));
    if (StatusCode status = MarkTrimmedExtents(false); status != kNoErr) return status;
    if (!placed) return kDiskFullErr;
    BuilderExtent added[8] = {};
    for (size_t i = 0; i < perRecord - used; ++i) added[i] = found[i];
    uint64_t counted = 0;
    bool overlapped = false, bad = false, cut = false, ended = false;
    if (StatusCode status = ClaimExtentRecord(added, perRecord - used, missing, false, false, &counted, &overlapped,
                                              &bad, &cut, &ended);
        status != kNoErr)
      return status;
    // The runs were free and inside the usable range: anything else is a bitmap out of step.
    if (overlapped || bad || cut || counted != missing) return kBuilderMalformedEntry;
    for (size_t i = 0; used + i < perRecord; ++i) current[used + i] = added[i];
    sum += missing;

    if (!overflow) {
      std::memcpy(firstRecord, current, sizeof current);
    } else {
      uint8_t data[64] = {};
      StoreBuilderExtents(hfsPlus, current, data);
      StatusCode status = inTree ? mFinalExtentsTree.ReplaceRecord(key, 0, data, recordSize, nullptr)
                                 : mFinalExtentsTree.InsertRecord(key, data, recordSize, nullptr);
      if (status != kNoErr) return status;
    }
    *blocksOut = sum;
    return kNoErr;
  }
  return kBTInvalidNodeErr;
}

StatusCode DirectoryBuilderClass::MarkTrimmedExtents(bool set) {
  if (!mTrimmedExtentsH) return kNoErr;
  const uint8_t* list = mTrimmedExtentsH->Data();
  const size_t count = mTrimmedExtentsH->Size() / 8;
  for (size_t i = 0; i < count; ++i) {
    const BuilderExtent extent{LoadU32(list + 8 * i), LoadU32(list + 8 * i + 4)};
    StatusCode status = set ? SetBlocks(extent, true, false) : ClearBlocks(extent, true, false);
    if (status != kNoErr) return status;
  }
  return kNoErr;
}
