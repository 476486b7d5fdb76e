// The extent ownership maps of both widths: claiming free space, adding and removing extents
// with the merge of neighbours that continue them, and the look-ups by block and by owner.
#include "volume/ExtentOwnerMap.h"

#include <array>
#include <cstring>
#include <type_traits>

#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/ExtentIntersection.h"
#include "names/KeyOrder.h"

namespace {

// Both trees: small nodes, the first 128 KB of storage in one buffer, exact growth after that.
constexpr uint32_t kNodeSize = 1024;
// A clump is four nodes of 1024 bytes, the same number of nodes each tree starts with.
constexpr uint32_t kClumpSize = 4096;
constexpr uint32_t kInitialNodes = 4;
constexpr uint64_t kInitialStorage = 131072;
// Room for any key of either tree with its length field.
constexpr size_t kKeyBufferSize = 32;

// Compares instead of subtracting, because the difference of two unsigned block numbers can wrap
// or not fit in the result.
template <typename V>
int32_t CompareValues(V a, V b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Block arithmetic one size wider, so that the end of a run at the top of its width does not wrap.
template <typename V>
using Wide = std::conditional_t<(sizeof(V) < 8), uint64_t, extentintersection::UInt128>;

// The first block after the run. For a 32-bit run of one block at 0xFFFFFFFF this is 0x100000000,
// where the narrow sum would be 0.
template <typename Range>
auto EndOf(const Range& range) {
  using V = decltype(range.startBlock);
  return Wide<V>(range.startBlock) + range.blockCount;
}

// Whether a run of count blocks from start holds block.
template <typename V>
bool Holds(V start, V count, V block) {
  return block >= start && Wide<V>(block) < Wide<V>(start) + count;
}

// The array starts zeroed, so bytes that no store covers are the same in every key built here. The
// same bytes serve as the key in the owner tree and as the tail of the block tree's data.
template <typename Map>
std::array<uint8_t, Map::kOwnerKeySize> OwnerKey(typename Map::Value ownerID, uint8_t forkType,
                                                 typename Map::Value ownerStart) {
  std::array<uint8_t, Map::kOwnerKeySize> key{};
  StoreU16(key.data(), Map::kOwnerKeyLength);
  StoreU8(key.data() + Map::kOwnerKeyFork, forkType);
  StoreUnsigned(key.data() + Map::kOwnerKeyID, ownerID);
  StoreUnsigned(key.data() + Map::kOwnerKeyStart, ownerStart);
  return key;
}

template <typename Map>
std::array<uint8_t, Map::kBlockKeySize> BlockKey(typename Map::Value diskStart) {
  std::array<uint8_t, Map::kBlockKeySize> key{};
  StoreU16(key.data(), Map::kBlockKeyLength);
  StoreUnsigned(key.data() + Map::kBlockKeyStart, diskStart);
  return key;
}

}  // namespace

// One extent with everything the map knows of it: its blocks on disk, its owner and fork, and the
// owner's block number at which it begins. Free space is owner 0, fork 0, with the owner start
// equal to the disk start, so adjoining free runs pass the same merge test as adjoining runs of a
// file.
template <typename Width>
struct ExtentOwnerMapOf<Width>::Extent {
  Range range{};
  Value ownerID = 0;
  uint8_t fork = 0;
  Value ownerStart = 0;

  // Null outputs are skipped, so callers of the look-ups ask just for the fields they need.
  void CopyTo(Range* rangeOut, Value* ownerIDOut, uint8_t* forkOut, Value* ownerStartOut) const {
    if (rangeOut) *rangeOut = range;
    if (ownerIDOut) *ownerIDOut = ownerID;
    if (forkOut) *forkOut = fork;
    if (ownerStartOut) *ownerStartOut = ownerStart;
  }
};

// Orders by owner, then fork, then start within the owner. The extents of one fork are therefore
// neighbours in the owner tree, and the record at or before a key is the one that may hold the
// wanted block.
template <typename Width>
int32_t ExtentOwnerMapOf<Width>::CompareOwnerKeys(const void* searchKey, const void* trialKey) {
  if constexpr (kValueSize == 4) {
    // The 32-bit owner key is laid out as an HFS Plus extent key and ordered as one.
    return CompareHFSPlusExtentKeys(searchKey, trialKey);
  } else {
    const auto* s = static_cast<const uint8_t*>(searchKey);
    const auto* t = static_cast<const uint8_t*>(trialKey);
    if (int32_t r = CompareValues(LoadUnsigned<Value>(s + kOwnerKeyID), LoadUnsigned<Value>(t + kOwnerKeyID))) return r;
    if (int32_t r = CompareValues(LoadU8(s + kOwnerKeyFork), LoadU8(t + kOwnerKeyFork))) return r;
    return CompareValues(LoadUnsigned<Value>(s + kOwnerKeyStart), LoadUnsigned<Value>(t + kOwnerKeyStart));
  }
}

// Only the start block counts; the length field in front of it is not compared.
template <typename Width>
int32_t ExtentOwnerMapOf<Width>::CompareBlockKeys(const void* searchKey, const void* trialKey) {
  return CompareValues(LoadUnsigned<Value>(static_cast<const uint8_t*>(searchKey) + kBlockKeyStart),
                       LoadUnsigned<Value>(static_cast<const uint8_t*>(trialKey) + kBlockKeyStart));
}

// Turns the B-tree's range of statuses into the map's own codes, with one general code for those
// that have no counterpart. Statuses outside that range pass through unchanged.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::TranslateTreeStatus(StatusCode status) {
  if (status < kBTRecordNotFoundErr || status > kBTNodeByteOrderUnknownErr) return status;
  switch (status) {
    case kBTRecordNotFoundErr:
      return Code(kExtentMapNotFoundErr);
    case kBTNoFreeNodeErr:
      return Code(kExtentMapNoFreeNodeErr);
    case kBTNoTreeOpenErr:
      return Code(kExtentMapNoTreeErr);
    default:
      return Code(kExtentMapTreeErr);
  }
}

template <typename Width>
ExtentOwnerMapOf<Width>::~ExtentOwnerMapOf() {
  Close();
}

// Both trees must exist before the first extent goes in, because an insertion may write to each of
// them. The whole volume starts as one free extent, added without merging since there are no
// neighbours yet. On failure both trees are closed and the block total is reset to 0.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::Init(bool ownersNotIndexed, Value totalBlocks) {
  mOwnersNotIndexed = ownersNotIndexed;
  mTotalBlocks = totalBlocks;
  StatusCode err = mOwnerTree.CreateInMemory(kNodeSize, kOwnerKeyLength, kBTBigKeysMask, kClumpSize, kInitialNodes,
                                             0, 0, CompareOwnerKeys, kInitialStorage, 0, false, false, false, 0,
                                             nullptr);
  if (err == kNoErr)
    err = mBlockTree.CreateInMemory(kNodeSize, kBlockKeyLength, kBTBigKeysMask, kClumpSize, kInitialNodes, 0, 0,
                                    CompareBlockKeys, kInitialStorage, 0, false, false, false, 0, nullptr);
  // An empty volume has no extent at all.
  if (err == kNoErr && totalBlocks != 0) {
    Range all{0, totalBlocks};
    err = AddExtent(&all, 0, 0, 0, false, false);
  }
  if (err != kNoErr) {
    mOwnerTree.Close();
    mBlockTree.Close();
    mTotalBlocks = 0;
  }
  return TranslateTreeStatus(err);
}

// The start block comes from the key and the rest from the data, whose tail is a complete owner
// key. Data of another size is refused before any field is read.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::ReadBlockRecord(const uint8_t* key, const uint8_t* data, uint16_t size,
                                                    Extent* extent) {
  if (size != kBlockDataSize) return Code(kExtentMapInconsistentErr);
  const uint8_t* ownerKey = data + kBlockDataOwnerKey;
  extent->range.startBlock = LoadUnsigned<Value>(key + kBlockKeyStart);
  extent->range.blockCount = LoadUnsigned<Value>(data + kBlockDataCount);
  extent->ownerID = LoadUnsigned<Value>(ownerKey + kOwnerKeyID);
  extent->fork = LoadU8(ownerKey + kOwnerKeyFork);
  extent->ownerStart = LoadUnsigned<Value>(ownerKey + kOwnerKeyStart);
  return kNoErr;
}

// Claims a range that must lie inside a single free extent, splitting that extent around it. With
// blocks 0 to 99 free, claiming {10, 5} leaves {0, 10} and {15, 85} free and gives blocks 10 to 14
// to the owner. An empty range succeeds without touching the map.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::AssignExtent(const Range& range, Value ownerID, uint8_t forkType,
                                                 Value ownerStart) {
  if (range.blockCount == 0) return kNoErr;
  Extent free;
  // The owner start of free space is its disk start, so this finds the last free extent beginning
  // at or before the range.
  StatusCode err = FindOwnerExtent(0, 0, range.startBlock, &free.range, nullptr, nullptr, &free.ownerStart);
  if (err == Code(kExtentMapNotFoundErr)) return Code(kExtentMapRangeNotFreeErr);
  if (err != kNoErr) return err;
  Range overlap, before, after;
  // For owner 0 the look-up does not check that the block is held. With {0, 10} free and a claim
  // at block 20 it returns {0, 10}, and this test is what refuses the claim. An overlap smaller
  // than the range means that part of it is taken.
  if (!IntersectRanges(free.range, range, &overlap, &before, &after) || !(overlap == range))
    return Code(kExtentMapRangeNotFreeErr);

  // The free extent has to go first: a free part left in front starts at the same block and would
  // have the same keys.
  err = RemoveExtent(free.range, 0, 0, free.ownerStart);
  if (err != kNoErr) return err;
  const Extent freeBefore{before, 0, 0, before.startBlock};
  const Extent freeAfter{after, 0, 0, after.startBlock};
  const bool hasBefore = before.blockCount != 0;
  const bool hasAfter = after.blockCount != 0;
  bool addedBefore = false, addedAfter = false;
  if (hasBefore) addedBefore = (err = InsertExtent(freeBefore)) == kNoErr;
  if (err == kNoErr && hasAfter) addedAfter = (err = InsertExtent(freeAfter)) == kNoErr;
  if (err == kNoErr) {
    // A free part left on a side is a neighbour that cannot merge with the owner's extent.
    Range claimed = range;
    err = AddExtent(&claimed, ownerID, forkType, ownerStart, !hasBefore, !hasAfter);
  }
  if (err != kNoErr) {
    // The claim failed (an owner key already taken, no memory): the free extent comes back
    // whole, so that a refused claim never loses blocks from the map.
    if (addedBefore) RemoveExtent(before, 0, 0, before.startBlock);
    if (addedAfter) RemoveExtent(after, 0, 0, after.startBlock);
    // The saved extent still has its first range and owner start, so it returns under the keys it
    // had. The caller gets the status of the failed claim, not of this step.
    InsertExtent(free);
  }
  return err;
}

// Writes the owner record first, so an owner key already in use is refused before the block tree
// is touched. Owners that are not indexed get a block record alone.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::InsertExtent(const Extent& extent) {
  const auto ownerKey = OwnerKey<ExtentOwnerMapOf>(extent.ownerID, extent.fork, extent.ownerStart);
  const bool indexed = IndexesOwner(extent.ownerID);
  if (indexed) {
    uint8_t ownerData[kOwnerDataSize];
    StoreUnsigned(ownerData + kOwnerDataStart, extent.range.startBlock);
    StoreUnsigned(ownerData + kOwnerDataCount, extent.range.blockCount);
    StatusCode err = mOwnerTree.InsertRecord(ownerKey.data(), ownerData, sizeof ownerData, nullptr);
    if (err != kNoErr) return TranslateTreeStatus(err);
  }
  const auto blockKey = BlockKey<ExtentOwnerMapOf>(extent.range.startBlock);
  uint8_t blockData[kBlockDataSize];
  StoreUnsigned(blockData + kBlockDataCount, extent.range.blockCount);
  // The block record carries the full owner key, so the block tree by itself can describe an
  // extent. ScanForOwnerExtent depends on this.
  std::memcpy(blockData + kBlockDataOwnerKey, ownerKey.data(), kOwnerKeySize);
  StatusCode err = mBlockTree.InsertRecord(blockKey.data(), blockData, sizeof blockData, nullptr);
  // The owner tree never keeps a record that the block tree lacks.
  if (err != kNoErr && indexed) mOwnerTree.DeleteRecord(ownerKey.data());
  return TranslateTreeStatus(err);
}

// Adds an extent and joins it with neighbours that continue it both on disk and within the same
// owner and fork. If {100, 4} holds an owner's blocks 0 to 3, adding {104, 4} at owner block 4
// gives {100, 8} at owner block 0; at owner block 10 the two stay separate. On success the
// caller's range becomes the merged one.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::AddExtent(Range* range, Value ownerID, uint8_t forkType, Value ownerStart,
                                              bool mergeLeft, bool mergeRight) {
  if (range == nullptr) return kParamErr;
  Range merged = *range;
  if (merged.blockCount == 0) return kNoErr;

  Extent left, right;
  bool tookLeft = false, tookRight = false;
  // Block 0 has nothing before it, and subtracting 1 would wrap to the highest block number.
  if (mergeLeft && merged.startBlock != 0) {
    StatusCode err =
        FindExtentAtBlock(merged.startBlock - 1, &left.range, &left.ownerID, &left.fork, &left.ownerStart);
    if (err == kNoErr) {
      if (left.ownerID == ownerID && left.fork == forkType && EndOf(left.range) == merged.startBlock &&
          Wide<Value>(left.ownerStart) + left.range.blockCount == ownerStart) {
        err = RemoveExtent(left.range, left.ownerID, left.fork, left.ownerStart);
        if (err != kNoErr) return err;
        tookLeft = true;
        merged = Range{left.range.startBlock, Value(left.range.blockCount + merged.blockCount)};
        // The merged run now begins where the left neighbour did. The test on the right uses this
        // start with the enlarged count, so one new extent can close the gap between two others.
        ownerStart = left.ownerStart;
      }
    } else if (err != Code(kExtentMapNotFoundErr) && err != Code(kExtentMapInconsistentErr)) {
      return err;  // (no extent holding the block before means nothing to merge)
    }
  }

  StatusCode err = kNoErr;
  // The end must lie inside the volume for a neighbour to exist, which also ensures that it fits
  // when narrowed to Value for the key.
  if (mergeRight && EndOf(merged) < mTotalBlocks) {
    const auto key = BlockKey<ExtentOwnerMapOf>(Value(EndOf(merged)));
    uint8_t data[kBlockDataSize];
    uint16_t size = 0;
    // An exact search is enough here, as a right neighbour must start precisely where the run
    // ends.
    err = mBlockTree.SearchRecord(key.data(), 0, nullptr, data, sizeof data, &size, nullptr, nullptr);
    if (err == kNoErr) {
      err = ReadBlockRecord(key.data(), data, size, &right);
      if (err == kNoErr && right.ownerID == ownerID && right.fork == forkType &&
          Wide<Value>(ownerStart) + merged.blockCount == right.ownerStart) {
        err = RemoveExtent(right.range, right.ownerID, right.fork, right.ownerStart);
        tookRight = err == kNoErr;
        if (tookRight) merged.blockCount += right.range.blockCount;
      }
    } else if (err == kBTRecordNotFoundErr) {
      // No extent starts at that block, so there is nothing to merge and the add goes on.
      err = kNoErr;
    } else {
      err = TranslateTreeStatus(err);
    }
  }

  // Neighbours taken in are already out of the trees; a left one would otherwise clash, as the
  // merged extent uses its block key and its owner key.
  if (err == kNoErr) err = InsertExtent(Extent{merged, ownerID, forkType, ownerStart});
  if (err != kNoErr) {
    // Neighbours taken in are put back: a failed add leaves the map as it was.
    if (tookLeft) InsertExtent(left);
    if (tookRight) InsertExtent(right);
    return err;
  }
  *range = merged;
  return kNoErr;
}

// Deletes by key: the start block and the owner start must be those of the stored extent, while
// the block count is not looked at. The owner record goes first, and if that fails the block
// record is left alone.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::RemoveExtent(const Range& range, Value ownerID, uint8_t forkType,
                                                 Value ownerStart) {
  if (IndexesOwner(ownerID)) {
    const auto ownerKey = OwnerKey<ExtentOwnerMapOf>(ownerID, forkType, ownerStart);
    StatusCode err = mOwnerTree.DeleteRecord(ownerKey.data());
    if (err != kNoErr) return TranslateTreeStatus(err);
  }
  const auto blockKey = BlockKey<ExtentOwnerMapOf>(range.startBlock);
  return TranslateTreeStatus(mBlockTree.DeleteRecord(blockKey.data()));
}

// Finds the record with the key itself or else the nearest lower one. With records at 0 and 100, a
// search for 40 gives the one at 0. Whether that extent reaches as far as the wanted block is left
// to the caller.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::SearchAtOrBefore(RAMBTreeClass& tree, const uint8_t* key, uint8_t* foundKey,
                                                     uint8_t* data, uint16_t dataSize, uint16_t* size) {
  StatusCode err = tree.SearchRecord(key, 0, foundKey, data, dataSize, size, nullptr, nullptr);
  // Not found leaves the position where the key would go: the record before it is the one
  // with the greatest key below.
  if (err == kBTRecordNotFoundErr) err = tree.GetRecord(-1, foundKey, data, dataSize, size, nullptr, nullptr);
  return TranslateTreeStatus(err);
}

// Takes the extent starting at or before the block and then checks that it reaches it.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::FindExtentAtBlock(Value block, Range* range, Value* ownerIDOut,
                                                      uint8_t* forkOut, Value* ownerStartOut) {
  const auto key = BlockKey<ExtentOwnerMapOf>(block);
  uint8_t foundKey[kKeyBufferSize];
  uint8_t data[kBlockDataSize];
  uint16_t size = 0;
  StatusCode err = SearchAtOrBefore(mBlockTree, key.data(), foundKey, data, sizeof data, &size);
  if (err != kNoErr) return err;
  Extent found;
  err = ReadBlockRecord(foundKey, data, size, &found);
  if (err != kNoErr) return err;
  found.CopyTo(range, ownerIDOut, forkOut, ownerStartOut);
  // The outputs are already filled at this point, so they describe the nearest extent below even
  // when this fails. {100, 8} holds block 107 but not 108.
  if (!Holds(found.range.startBlock, found.range.blockCount, block)) return Code(kExtentMapInconsistentErr);
  return kNoErr;
}

// Stands in for the owner tree when an owner is not indexed, at the cost of a walk through the
// block tree. Records come in disk order, not owner order, so the greatest owner key not above the
// search key is kept as the walk goes on. Reaching the end is no error; any tells whether
// something was found.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::ScanForOwnerExtent(const uint8_t* searchKey, Value ownerID, uint8_t forkType,
                                                       Value ownerBlock, Extent* found, bool* any) {
  *any = false;
  uint8_t bestKey[kOwnerKeySize] = {};
  uint8_t key[kKeyBufferSize];
  uint8_t data[kBlockDataSize];
  uint16_t size = 0;
  StatusCode err = mBlockTree.GetRecord(-0x7FFF, key, data, sizeof data, &size, nullptr, nullptr);
  while (err == kNoErr) {
    Extent extent;
    err = ReadBlockRecord(key, data, size, &extent);
    if (err != kNoErr) return err;
    const uint8_t* ownerKey = data + kBlockDataOwnerKey;
    const int32_t order = CompareOwnerKeys(ownerKey, searchKey);
    if (order <= 0 && (!*any || CompareOwnerKeys(ownerKey, bestKey) > 0)) {
      *found = extent;
      std::memcpy(bestKey, ownerKey, kOwnerKeySize);
      *any = true;
    }
    // An exact key, or an extent of this owner and fork that holds the block, cannot be bettered
    // as long as a fork's extents do not overlap, so the rest of the tree need not be read.
    if (order == 0 || (extent.ownerID == ownerID && extent.fork == forkType &&
                       Holds(extent.ownerStart, extent.range.blockCount, ownerBlock)))
      return kNoErr;
    err = mBlockTree.GetRecord(1, key, data, sizeof data, &size, nullptr, nullptr);
  }
  return err == kBTRecordNotFoundErr ? kNoErr : TranslateTreeStatus(err);
}

// Looks up an owner's block through the owner tree, or by the scan for owners not indexed. If a
// fork has extents starting at its blocks 0 and 8, asking for block 10 gives the second. Passing
// kLastOwnerBlock asks for the last extent of the fork.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::FindOwnerExtent(Value ownerID, uint8_t forkType, Value ownerBlock, Range* range,
                                                    Value* ownerIDOut, uint8_t* forkOut, Value* ownerStartOut) {
  const auto key = OwnerKey<ExtentOwnerMapOf>(ownerID, forkType, ownerBlock);
  Extent found;
  if (!IndexesOwner(ownerID)) {
    bool any = false;
    StatusCode err = ScanForOwnerExtent(key.data(), ownerID, forkType, ownerBlock, &found, &any);
    if (err != kNoErr) return err;
    if (!any) return Code(kExtentMapNotFoundErr);
  } else {
    uint8_t foundKey[kKeyBufferSize];
    uint8_t data[kOwnerDataSize];
    uint16_t size = 0;
    StatusCode err = SearchAtOrBefore(mOwnerTree, key.data(), foundKey, data, sizeof data, &size);
    if (err != kNoErr) return err;
    if (size != kOwnerDataSize) return Code(kExtentMapInconsistentErr);
    found.range.startBlock = LoadUnsigned<Value>(data + kOwnerDataStart);
    found.range.blockCount = LoadUnsigned<Value>(data + kOwnerDataCount);
    found.ownerID = LoadUnsigned<Value>(foundKey + kOwnerKeyID);
    found.fork = LoadU8(foundKey + kOwnerKeyFork);
    found.ownerStart = LoadUnsigned<Value>(foundKey + kOwnerKeyStart);
  }
  found.CopyTo(range, ownerIDOut, forkOut, ownerStartOut);
  // The nearest lower key may belong to another fork or owner, which means this fork has no extent
  // at or before the block. The outputs have been filled with that other extent by then.
  if (found.ownerID != ownerID || found.fork != forkType) return Code(kExtentMapNotFoundErr);
  // A request for the last extent names no real block, and for free space AssignExtent makes its
  // own check, so neither has to hold the block.
  if (ownerBlock != kLastOwnerBlock && ownerID != 0 &&
      !Holds(found.ownerStart, found.range.blockCount, ownerBlock))
    return Code(kExtentMapInconsistentErr);
  return kNoErr;
}

template <typename Width>
bool ExtentOwnerMapOf<Width>::IntersectRanges(const Range& a, const Range& b, Range* overlap, Range* before,
                                              Range* after) {
  return IntersectExtentRuns(a, b, overlap, before, after);
}

// Both trees are closed even if the first reports an error; the owner tree's error takes
// precedence.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::Close() {
  const StatusCode owner = mOwnerTree.Close();
  const StatusCode block = mBlockTree.Close();
  return TranslateTreeStatus(owner != kNoErr ? owner : block);
}

// Frees a range that must lie inside one owned extent, keeping what is left on either side with
// the owner. Releasing {104, 2} from {100, 10} at owner block 0 leaves {100, 4} at owner block 0
// and {106, 4} at owner block 6.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::ReleaseExtent(const Range& range) {
  if (range.blockCount == 0) return kNoErr;
  Range held{};
  Value owner = 0;
  Value ownerStart = 0;
  uint8_t fork = 0;
  StatusCode err = FindExtentAtBlock(range.startBlock, &held, &owner, &fork, &ownerStart);
  if (err != kNoErr) return err;
  if (owner == 0 && fork == 0) return Code(kExtentMapRangeIsFreeErr);
  const Value heldEnd = held.startBlock + held.blockCount;
  // The look-up has shown that the extent holds the first block, so the subtraction gives the
  // blocks from there to its end. For {100, 10} and a range at 104 that is 6, the most that can be
  // released.
  if (range.blockCount > heldEnd - range.startBlock) return Code(kExtentMapInconsistentErr);
  const Value rangeEnd = range.startBlock + range.blockCount;

  err = RemoveExtent(held, owner, fork, ownerStart);
  if (err != kNoErr) return err;
  Range before{held.startBlock, static_cast<decltype(held.blockCount)>(range.startBlock - held.startBlock)};
  Range after{rangeEnd, static_cast<decltype(held.blockCount)>(heldEnd - rangeEnd)};
  // The part behind the hole keeps its place within the owner: its owner start moves on by its
  // distance from the old start on disk.
  const Value afterStart = ownerStart + (rangeEnd - held.startBlock);
  Range freed = range;
  // Either part may be empty, in which case AddExtent succeeds and adds nothing. Merging is off
  // because both parts border the released range and keep the outer edges of the old extent.
  err = AddExtent(&before, owner, fork, ownerStart, false, false);
  if (err == kNoErr) {
    err = AddExtent(&after, owner, fork, afterStart, false, false);
    if (err == kNoErr) {
      // Here merging is on, so the freed blocks join free space on both sides. AddExtent writes
      // the merged range back, which is why it gets a copy.
      err = AddExtent(&freed, 0, 0, range.startBlock, true, true);
      if (err == kNoErr) return kNoErr;
      // An empty part was not inserted, and its start is the block where the next extent on disk
      // may begin, so it must not be passed to RemoveExtent.
      if (after.blockCount != 0) RemoveExtent(after, owner, fork, afterStart);
    }
    if (before.blockCount != 0) RemoveExtent(before, owner, fork, ownerStart);
  }
  // Puts the extent back as it was before the release; the caller receives the error that stopped
  // the release.
  Range whole = held;
  AddExtent(&whole, owner, fork, ownerStart, false, false);
  return err;
}

// Frees a fork from its end backwards, one extent per round, until the look-up finds none. A fork
// without extents therefore succeeds at once. If a round fails, the extents released before it
// stay free.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::ReleaseOwnerExtents(Value ownerID, uint8_t forkType) {
  // The look-up of the last extent is meant to go through the owner tree here, so a map built
  // without that index is refused.
  if (mOwnersNotIndexed) return Code(kExtentMapInconsistentErr);
  // Every release takes one extent away for good: no more rounds than the map has blocks.
  for (Value round = 0; round <= mTotalBlocks; ++round) {
    Range range{};
    const StatusCode err = FindOwnerExtent(ownerID, forkType, kLastOwnerBlock, &range, nullptr, nullptr, nullptr);
    if (err == Code(kExtentMapNotFoundErr)) return kNoErr;
    if (err != kNoErr) return err;
    const StatusCode released = ReleaseExtent(range);
    if (released != kNoErr) return released;
  }
  return Code(kExtentMapInconsistentErr);
}

// Releases the resource fork and then the data fork. An error in the first leaves the data fork
// untouched.
template <typename Width>
StatusCode ExtentOwnerMapOf<Width>::ReleaseOwner(Value ownerID) {
  constexpr uint8_t kResourceFork = 0xFF;
  constexpr uint8_t kDataFork = 0;
  const StatusCode err = ReleaseOwnerExtents(ownerID, kResourceFork);
  return err != kNoErr ? err : ReleaseOwnerExtents(ownerID, kDataFork);
}

// The member templates are defined in this source file, so other sources can link against just the
// widths instantiated here.
template class ExtentOwnerMapOf<ExtentOwnerWidth32>;
template class ExtentOwnerMapOf<ExtentOwnerWidth64>;
