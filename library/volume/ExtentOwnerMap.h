// Extent ownership maps: for every allocation block (or sector) of a volume, which owner
// (an ID, a fork type and the owner's own block number) holds it. Two in-memory B-trees keep
// the map: the block tree, keyed by disk start, whose extents always partition
// [0, total blocks); and the owner tree, keyed by (owner, fork, owner start), through which an
// owner's extents are found. Free space is owner 0, fork 0, whose owner start is its disk start.
//
// ExtentOwnerMap holds 32-bit blocks and IDs (allocation blocks of HFS and HFS Plus volumes);
// ExtentOwnerMap64 holds 64-bit ones (the sectors of a device). Both are one template.
#pragma once
#include <cstdint>

#include "hfs/ExtentRecords.h"
#include "hfs/HFSKeys.h"
#include "btree/RAMBTreeClass.h"
#include "core/StatusCodes.h"

// Status codes of the 32-bit map; the 64-bit map's are kExtentMap64Shift higher (4350..4356).
// Tree statuses from kBTRecordNotFoundErr to kBTNodeByteOrderUnknownErr become one of the first, fifth or sixth; others pass unchanged.
constexpr StatusCode kExtentMapTreeErr = 4300;          // any other B-tree failure
constexpr StatusCode kExtentMapNotFoundErr = 4301;      // no such extent (tree status kBTRecordNotFoundErr)
constexpr StatusCode kExtentMapRangeNotFreeErr = 4302;  // the range is not wholly free
constexpr StatusCode kExtentMapRangeIsFreeErr = 4303;   // the range to release is free space
constexpr StatusCode kExtentMapNoFreeNodeErr = 4304;    // tree status kBTNoFreeNodeErr
constexpr StatusCode kExtentMapNoTreeErr = 4305;        // no tree open (tree status kBTNoTreeOpenErr)
constexpr StatusCode kExtentMapInconsistentErr = 4306;  // the found extent does not hold the block
constexpr StatusCode kExtentMap64Shift = 50;

// A run of 64-bit blocks.
struct ExtentDescriptor64 {
  uint64_t startBlock = 0;
  uint64_t blockCount = 0;
  bool operator==(const ExtentDescriptor64&) const = default;
};

// The widths of the two maps.
struct ExtentOwnerWidth32 {
  using Value = uint32_t;
  using Range = HFSPlusExtentDescriptor;
  static constexpr StatusCode kStatusShift = 0;
  // Bytes behind the length field of a block key.
  static constexpr uint16_t kBlockKeyLength = 4;
};
struct ExtentOwnerWidth64 {
  using Value = uint64_t;
  using Range = ExtentDescriptor64;
  static constexpr StatusCode kStatusShift = kExtentMap64Shift;
  // The disk start and two bytes the order ignores.
  static constexpr uint16_t kBlockKeyLength = 10;
};

template <typename Width>
class ExtentOwnerMapOf {
 public:
  using Value = typename Width::Value;
  using Range = typename Width::Range;
  // The owner block that names the last extent of a fork in FindOwnerExtent.
  static constexpr Value kLastOwnerBlock = ~Value(0);

  // A status code of this map's width for a code of the 32-bit range (kExtentMapTreeErr ..
  // kExtentMapInconsistentErr).
  static constexpr StatusCode Code(StatusCode code32) { return code32 + Width::kStatusShift; }
  // A tree status as this map reports it: kBTRecordNotFoundErr not found, kBTNoFreeNodeErr and kBTNoTreeOpenErr as themselves, any
  // other status from kBTRecordNotFoundErr to kBTNodeByteOrderUnknownErr as a tree failure; everything else unchanged.
  static StatusCode TranslateTreeStatus(StatusCode status);

  ExtentOwnerMapOf() = default;
  // Closes and destroys both trees.
  ~ExtentOwnerMapOf();
  ExtentOwnerMapOf(const ExtentOwnerMapOf&) = delete;
  ExtentOwnerMapOf& operator=(const ExtentOwnerMapOf&) = delete;

  // Creates both trees (dropping any earlier content) and makes [0, totalBlocks) free space.
  // With ownersNotIndexed the owner tree holds only free space and the extents of other
  // owners are found by scanning the block tree. On failure no tree is left behind.
  StatusCode Init(bool ownersNotIndexed, Value totalBlocks);

  // Claims a range of free space for an owner, merged with the owner's neighbouring extents
  // where they continue it. An empty range succeeds at once; Code(kExtentMapRangeNotFreeErr)
  // when any block of the range is not free (or lies past the end of the map). A claim that fails
  // leaves the map as it was (with owners indexed, an owner key already held by another extent
  // fails).
  StatusCode AssignExtent(const Range& range, Value ownerID, uint8_t forkType, Value ownerStart);

  // Records a range (which must lie where the map has no extent) for an owner. With
  // mergeLeft / mergeRight a neighbouring extent of the same owner and fork that continues the
  // range on disk and in owner blocks is taken into it; *range is then the merged range.
  // An empty range adds nothing; a failed add leaves the map as it was.
  StatusCode AddExtent(Range* range, Value ownerID, uint8_t forkType, Value ownerStart, bool mergeLeft,
                       bool mergeRight);

  // Deletes the extent's records (its owner record only where the owner tree holds it).
  StatusCode RemoveExtent(const Range& range, Value ownerID, uint8_t forkType, Value ownerStart);

  // The extent with the greatest start not above block: Code(kExtentMapNotFoundErr) when there
  // is none, Code(kExtentMapInconsistentErr) when block lies past its end. Every output may be
  // null.
  StatusCode FindExtentAtBlock(Value block, Range* range, Value* ownerIDOut, uint8_t* forkOut,
                               Value* ownerStartOut);

  // The extent of (ownerID, forkType) that holds ownerBlock: the one whose owner key is equal
  // to (or else the greatest below) the key sought. Code(kExtentMapNotFoundErr) when that extent belongs to
  // another owner or fork (or there is none); Code(kExtentMapInconsistentErr) when a non-free owner's extent does
  // not hold ownerBlock (not checked for kLastOwnerBlock, which finds a fork's last extent).
  // Every output may be null.
  StatusCode FindOwnerExtent(Value ownerID, uint8_t forkType, Value ownerBlock, Range* range, Value* ownerIDOut,
                             uint8_t* forkOut, Value* ownerStartOut);

  // Gives an owned range back to free space: the extent holding its first block is split around
  // it (the parts before and after stay the owner's, the after part at its moved owner block)
  // and the range becomes free space merged with free neighbours. 0 for an empty range;
  // Code(kExtentMapRangeIsFreeErr) when that extent is free space; Code(kExtentMapInconsistentErr)
  // when the range does not lie wholly inside it. A failure part way puts the extent back.
  StatusCode ReleaseExtent(const Range& range);
  // Releases every extent of one fork of an owner (0 once none is left);
  // Code(kExtentMapInconsistentErr) when owners are not indexed.
  StatusCode ReleaseOwnerExtents(Value ownerID, uint8_t forkType);
  // Releases the owner's resource fork (0xFF), then its data fork (0).
  StatusCode ReleaseOwner(Value ownerID);

  // As IntersectExtents (ExtentRecords.h), for ranges of this width.
  static bool IntersectRanges(const Range& a, const Range& b, Range* overlap, Range* before, Range* after);

  // Closes both trees, returning the first failure.
  StatusCode Close();

  Value TotalBlocks() const { return mTotalBlocks; }
  bool OwnersNotIndexed() const { return mOwnersNotIndexed; }
  // The trees themselves, for walks over the whole map.
  RAMBTreeClass& OwnerTree() { return mOwnerTree; }
  RAMBTreeClass& BlockTree() { return mBlockTree; }

  // Record layouts, in host byte order. Owner key: u16 key length, u8 fork type, u8 pad,
  // owner ID, owner start. Owner data: disk start, block count. Block key: u16 key length,
  // disk start (and, 64-bit, two ignored bytes). Block data: block count, owner key.
  static constexpr size_t kValueSize = sizeof(Value);
  static constexpr size_t kOwnerKeyFork = hfskey::kPlusExtForkType;
  static constexpr size_t kOwnerKeyID = hfskey::kPlusExtFileID;
  static constexpr size_t kOwnerKeyStart = kOwnerKeyID + kValueSize;
  static constexpr size_t kOwnerKeySize = kOwnerKeyStart + kValueSize;
  static constexpr uint16_t kOwnerKeyLength = uint16_t(kOwnerKeySize - 2);
  static constexpr size_t kOwnerDataStart = 0;
  static constexpr size_t kOwnerDataCount = kValueSize;
  static constexpr size_t kOwnerDataSize = 2 * kValueSize;
  static constexpr size_t kBlockKeyStart = 2;
  static constexpr uint16_t kBlockKeyLength = Width::kBlockKeyLength;
  static constexpr size_t kBlockKeySize = 2 + kBlockKeyLength;
  static constexpr size_t kBlockDataCount = 0;
  static constexpr size_t kBlockDataOwnerKey = kValueSize;
  static constexpr size_t kBlockDataSize = kValueSize + kOwnerKeySize;

  // The key orders of the two trees.
  static int32_t CompareOwnerKeys(const void* searchKey, const void* trialKey);
  static int32_t CompareBlockKeys(const void* searchKey, const void* trialKey);

 private:
  struct Extent;
  bool IndexesOwner(Value ownerID) const { return !mOwnersNotIndexed || ownerID == 0; }
  // Inserts an extent's records (the owner record only where the owner tree keeps it); on
  // failure neither tree keeps any of it.
  StatusCode InsertExtent(const Extent& extent);
  // The record with the key, or else the one before it; Code(kExtentMapNotFoundErr) when there is none.
  static StatusCode SearchAtOrBefore(RAMBTreeClass& tree, const uint8_t* key, uint8_t* foundKey, uint8_t* data,
                                     uint16_t dataSize, uint16_t* size);
  // A block-tree record (its key and data as read) as an extent.
  static StatusCode ReadBlockRecord(const uint8_t* key, const uint8_t* data, uint16_t size, Extent* extent);
  // The scan of the block tree that stands in for the owner tree of a non-free owner.
  StatusCode ScanForOwnerExtent(const uint8_t* searchKey, Value ownerID, uint8_t forkType, Value ownerBlock,
                                Extent* found, bool* any);

  RAMBTreeClass mOwnerTree;
  RAMBTreeClass mBlockTree;
  Value mTotalBlocks = 0;
  bool mOwnersNotIndexed = false;
};

extern template class ExtentOwnerMapOf<ExtentOwnerWidth32>;
extern template class ExtentOwnerMapOf<ExtentOwnerWidth64>;

using ExtentOwnerMap = ExtentOwnerMapOf<ExtentOwnerWidth32>;
using ExtentOwnerMap64 = ExtentOwnerMapOf<ExtentOwnerWidth64>;
