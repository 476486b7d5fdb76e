// Part of BTreeNodeScavengerClass: checks of single nodes.
// The node scavenger's checks of single nodes: the structural validation, record bounds and
// offsets, the leaf and index tests, the binary search inside a node, and the re-interpretation
// of a node's descriptor when it is read.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "BTreeNodeScavengerClass.h"
#include "PaddedKeys.h"
#include "ScavengerStatusCodes.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

// Decides whether the bytes of one B-tree node can be believed, and turns a node as read from disk
// into a usable one. ValidateNode judges the structure; the strict leaf and index tests add a
// check of each record, while the loose ones settle for a single good record. TryRepairNode has
// RepairNode rework the bytes under several readings and keeps the first that is accepted. The
// tests take their geometry from mNodeSize and mTotalNodeCount, so a caller with other values must
// swap them in for the call.
uint32_t BTreeNodeScavengerClass::KeySizeAt(const uint8_t* key) const {
  const uint32_t field = BigKeys() ? LoadU16(key) : key[0];
  const uint32_t width = BigKeys() ? 2 : 1;
  // The field does not count itself, so its width is added and the sum rounded up to even: a
  // length of 7 gives 10 with a two-byte field and 8 with a one-byte field.
  return (field + width + 1) & ~1u;
}

int32_t BTreeNodeScavengerClass::CompareKeysBounded(KeyCompareProc compare, const uint8_t* searchKey,
                                                    uint32_t searchSize, const uint8_t* trialKey, uint32_t trialSize) {
  thread_local PaddedKey a, b;
  return compare(a.Hold(searchKey, searchSize), b.Hold(trialKey, trialSize));
}

// Goes from the outside in, so that each read rests on what has already passed: links, height,
// record count, offset table, then keys. The limits on links and offsets come from the arguments,
// not from mNodeSize.
StatusCode BTreeNodeScavengerClass::ValidateNode(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCountLimit) {
  mValidatedKeyOrderBits = 0;
  if (node == nullptr || nodeSize < 512) return kScavNodeCheckFailed;
  if (btnode::FLink(node) >= nodeCountLimit || btnode::BLink(node) >= nodeCountLimit) return kScavNodeCheckFailed;
  const int8_t kind = btnode::Kind(node);
  const uint8_t height = btnode::Height(node);
  uint32_t maxRecords = 0;
  switch (kind) {
    case btnode::kLeafNode:
      if (height != 1) return kScavNodeCheckFailed;
      // The 16 bytes are the 14 of the descriptor and the two of the free-space offset; each
      // record costs its own size plus a two-byte offset. With 512-byte nodes and a minimum record
      // of 14 bytes, 496 / 16 = 31 records fit.
      maxRecords = (nodeSize - 16) / (MinLeafRecordSize() + 2);
      break;
    case btnode::kIndexNode:
      if (height < 1 || height > kScavengeHeightLimit) return kScavNodeCheckFailed;
      maxRecords = (nodeSize - 16) / (IndexRecordSize() + 2);
      break;
    case btnode::kHeaderNode:
      if (height != 0) return kScavNodeCheckFailed;
      maxRecords = 3;
      break;
    case btnode::kMapNode:
      if (height != 0) return kScavNodeCheckFailed;
      maxRecords = 1;
      break;
    default:
      return kScavNodeCheckFailed;
  }
  const uint32_t count = btnode::NumRecords(node);
  // A node without records fails. The upper bound also keeps the offset table computed below
  // inside the node.
  if (count < 1 || count > maxRecords) return kScavNodeCheckFailed;
  if (kind == btnode::kHeaderNode && count != 3) return kScavNodeCheckFailed;
  if (kind == btnode::kMapNode && count != 1) return kScavNodeCheckFailed;

  uint32_t minKey = 0, maxKey = MaxKeySize();
  if (kind == btnode::kLeafNode) {
    minKey = MinLeafKeySize();
  } else if (kind == btnode::kIndexNode) {
    minKey = MinIndexKeySize();
    if ((mKeyFlags & 4) == 0) maxKey = minKey;
  }

  // The offset table: count + 1 entries from the node's end, rising strictly with the index.
  const uint32_t tableStart = nodeSize - 2 * (count + 1);
  // Entry i lies 2 * (i + 1) bytes before the node's end, and the last one marks the start of free
  // space. With 512 bytes and 3 records the table starts at 504, so free space may start no later
  // than that.
  uint32_t previous = 0;
  for (uint32_t i = 0; i <= count; ++i) {
    const uint32_t offset = btnode::RecordOffset(node, nodeSize, i);
    if (offset < btnode::kDescriptorSize || (offset & 1) || offset >= nodeSize) return kScavNodeCheckFailed;
    if (i == 0 && offset != btnode::kDescriptorSize) return kScavNodeCheckFailed;
    if (i > 0 && offset <= previous) return kScavNodeCheckFailed;
    previous = offset;
  }
  if (previous > tableStart) return kScavNodeCheckFailed;
  if (kind != btnode::kLeafNode && kind != btnode::kIndexNode) return kNoErr;

  KeyCompareProc compare = GetKeyCompare();
  std::optional<PaddedKeyRun> keys;
  if (compare != nullptr) keys.emplace();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t start = btnode::RecordOffset(node, nodeSize, i);
    const uint32_t next = btnode::RecordOffset(node, nodeSize, i + 1);
    const uint32_t width = BigKeys() ? 2 : 1;
    if (start + width > next) return kScavNodeCheckFailed;
    const uint32_t keySize = KeySizeAt(node + start);
    if (keySize < minKey || keySize > maxKey) return kScavNodeCheckFailed;
    // At least two bytes must follow the key: a 10-byte key at offset 14 needs the next offset to
    // be 26 or more.
    if (start + keySize + 2 > next) return kScavNodeCheckFailed;
    if (keys) {
      keys->Take(node + start, keySize);
      // Equal keys fail as well as falling ones. Without a comparison procedure the order goes
      // unchecked.
      if (keys->HasPrevious() && keys->CompareWithPrevious(compare) <= 0) return kScavNodeCheckFailed;
    }
  }
  return kNoErr;
}

// Entry 0 of a 512-byte node lies at 510, entry 3 at 504. Both results are stored before the last
// test, so they are filled in even when an offset that points behind its own table entry makes the
// call fail.
StatusCode BTreeNodeScavengerClass::GetRecordOffset(const uint8_t* node, uint32_t index, uint32_t* offset,
                                                    uint32_t* tablePosition) const {
  const uint64_t fromEnd = 2 * (uint64_t(index) + 1);
  if (fromEnd + btnode::kDescriptorSize > mNodeSize) return kScavRecordOffsets;
  const uint32_t position = uint32_t(mNodeSize - fromEnd);
  const uint32_t value = LoadU16(node + position);
  if (offset != nullptr) *offset = value;
  if (tablePosition != nullptr) *tablePosition = position;
  return position < value ? kScavRecordOffsets : kNoErr;
}

// Finds a record without looking at the node's record count, so it also serves nodes whose count
// is damaged. An index beyond what the node size allows gets its own status; start and end are set
// only on success.
StatusCode BTreeNodeScavengerClass::GetRecordBounds(const uint8_t* node, uint32_t index, uint32_t minimumRecordSize,
                                                    uint32_t* start, uint32_t* end) const {
  if (mNodeSize < 16 || index >= (mNodeSize - 16) / (minimumRecordSize + 2)) return kScavRecordIndexRange;
  uint32_t first = 0, second = 0;
  if (GetRecordOffset(node, index, &first, nullptr) != kNoErr) return kScavRecordOffsets;
  if (GetRecordOffset(node, index + 1, &second, nullptr) != kNoErr) return kScavRecordOffsets;
  // Each earlier record must have left room for at least 8 bytes, so record 3 cannot start before
  // 14 + 24 = 38.
  if (index == 0 ? first != btnode::kDescriptorSize : first < btnode::kDescriptorSize + 8 * uint64_t(index))
    return kScavRecordOffsets;
  if ((first & 1) || first > mNodeSize || second > mNodeSize || second < first) return kScavRecordOffsets;
  *start = first;
  *end = second;
  return kNoErr;
}

// The loose form looks at neither the kind nor the structure: one good record is enough, so a
// damaged leaf can still count as leaf-like.
bool BTreeNodeScavengerClass::IsLeafNode(const uint8_t* node, bool strict) {
  const uint32_t count = btnode::NumRecords(node);
  if (strict) {
    if (btnode::Kind(node) != btnode::kLeafNode || ValidateNode(node, mNodeSize, mTotalNodeCount) != kNoErr)
      return false;
    for (uint32_t i = 0; i < std::max<uint32_t>(count, 1); ++i) {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      if (CheckLeafRecord(node, i, &data, &length) != kNoErr) return false;
    }
    return true;
  }
  for (uint32_t i = 0; i < std::max<uint32_t>(count, 1); ++i) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    const StatusCode status = CheckLeafRecord(node, i, &data, &length);
    if (status == kNoErr) return true;
    // A bad record does not end the search, but an index out of range does, so a damaged count
    // cannot drag it on.
    if (status == kScavRecordIndexRange) return false;
  }
  return false;
}

// The scan's verdict holds only for the size, node count and rules it was reached with, which
// ScanNodes stores before its first node. A change in one of them voids the bit.
bool BTreeNodeScavengerClass::FlagsProveValid(int32_t flags) {
  return (flags & kNodePassedScanValidation) != 0 && mScanCheckSize == mNodeSize &&
         mScanCheckCount == mTotalNodeCount && mScanCheckRules == ValidationRules();
}

// A cheaper strict leaf test: valid scan flags replace the validation and, under unchanged record
// rules, the record checks too. The flags must belong to these very bytes.
bool BTreeNodeScavengerClass::IsStrictLeaf(const uint8_t* node, int32_t flags) {
  if (!FlagsProveValid(flags)) return IsLeafNode(node, true);
  if (btnode::Kind(node) != btnode::kLeafNode) return false;
  // The scan's strict leaf test has checked every record of these bytes with this node size.
  if ((flags & kNodeLeafRecordsChecked) && mScanLeafRecordRules == LeafRecordRules()) return true;
  const uint32_t count = btnode::NumRecords(node);
  for (uint32_t i = 0; i < std::max<uint32_t>(count, 1); ++i) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (CheckLeafRecord(node, i, &data, &length) != kNoErr) return false;
  }
  return true;
}

bool BTreeNodeScavengerClass::IsIndexNode(const uint8_t* node, bool strict) {
  const uint32_t count = btnode::NumRecords(node);
  if (strict) {
    if (btnode::Kind(node) != btnode::kIndexNode || ValidateNode(node, mNodeSize, mTotalNodeCount) != kNoErr)
      return false;
    for (uint32_t i = 0; i < std::max<uint32_t>(count, 1); ++i) {
      uint32_t child = 0;
      if (CheckIndexRecord(node, i, &child) != kNoErr) return false;
    }
    return true;
  }
  for (uint32_t i = 0; i < std::max<uint32_t>(count, 1); ++i) {
    uint32_t child = 0;
    const StatusCode status = CheckIndexRecord(node, i, &child);
    if (status == kNoErr) return true;
    if (status == kScavRecordIndexRange) return false;
  }
  return false;
}

// The tests read the geometry from members, which are therefore lent the other values and put back
// on both ways out. Left changed after an exception, they would spoil later tests.
bool BTreeNodeScavengerClass::TestWithGeometry(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount, bool leaf,
                                               bool strict) {
  const uint32_t savedSize = mNodeSize;
  const uint32_t savedCount = mTotalNodeCount;
  mNodeSize = nodeSize;
  mTotalNodeCount = nodeCount;
  bool result = false;
  try {
    result = leaf ? IsLeafNode(node, strict) : IsIndexNode(node, strict);
  } catch (...) {
    mNodeSize = savedSize;
    mTotalNodeCount = savedCount;
    throw;
  }
  mNodeSize = savedSize;
  mTotalNodeCount = savedCount;
  return result;
}

bool BTreeNodeScavengerClass::IsLeafNodeWithGeometry(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount,
                                                     bool strict) {
  return TestWithGeometry(node, nodeSize, nodeCount, true, strict);
}

bool BTreeNodeScavengerClass::IsIndexNodeWithGeometry(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount,
                                                      bool strict) {
  return TestWithGeometry(node, nodeSize, nodeCount, false, strict);
}

// On a miss, index is the place where the key would go. With four records and a key between
// records 1 and 2, the search looks at 1, then at 2, and returns false with index 2. When searched
// is false there was no comparison procedure, so the result says nothing about the key.
bool BTreeNodeScavengerClass::SearchNode(const uint8_t* node, const void* searchKey, uint32_t* index, bool* searched) {
  *index = 0;
  *searched = false;
  KeyCompareProc compare = GetKeyCompare();
  if (compare == nullptr) return false;
  *searched = true;
  const uint8_t* key = static_cast<const uint8_t*>(searchKey);
  const uint32_t searchSize = KeySizeAt(key);
  int64_t low = 0;
  // Signed, because an empty node starts with high at -1 and a key below record 0 brings it there.
  int64_t high = int64_t(btnode::NumRecords(node)) - 1;
  while (low <= high) {
    const int64_t middle = (low + high) / 2;
    uint32_t start = 0, end = 0;
    if (GetRecordBounds(node, uint32_t(middle), MinLeafKeySize(), &start, &end) != kNoErr) break;
    const int32_t order = CompareKeysBounded(compare, key, searchSize, node + start, end - start);
    if (order == 0) {
      *index = uint32_t(middle);
      return true;
    }
    if (order > 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  *index = uint32_t(low);
  return false;
}

// A node that passes only the loose index test is refused if something can be salvaged from its
// bytes as they were before RepairNode touched them.
bool BTreeNodeScavengerClass::PassesIndexRule(const uint8_t* node, const uint8_t* untouched, bool* strict) {
  *strict = IsIndexNode(node, true);
  if (*strict) return true;
  if (!IsIndexNode(node, false)) return false;
  uint32_t recovered = 0;
  return !SalvageNodeWithGeometry(untouched, false, mNodeSize, mTotalNodeCount, 0, nullptr, nullptr, nullptr, nullptr,
                                  &recovered);
}

// On success the node is left as the accepted reading made it; on failure it has its old bytes,
// which KeepMapNode relies on when it reads map nodes in disk order.
StatusCode BTreeNodeScavengerClass::TryRepairNode(uint8_t* node, uint32_t nodeCount, uint32_t heightLimit,
                                                  uint32_t nodeSize, bool isHeader) {
  mRepairPassedStrictTest = false;
  try {
    mRepairCopy.assign(node, node + nodeSize);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  struct Option {
    bool validate, asHeader, asIndex, asLeaf, kindOnly;
  };
  // Readings that validate come before those that do not, and in each half the node's own kind is
  // tried before leaf and index. The first one accepted wins.
  static constexpr Option kNodeOptions[] = {
      {true, false, false, false, true},  {true, false, false, true, false},  {true, false, true, false, false},
      {false, false, false, false, true}, {false, false, false, true, false}, {false, false, true, false, false},
  };
  static constexpr Option kHeaderOptions[] = {{true, true, false, false, false}, {false, true, false, false, false}};

  const GeometryScope geometry(this, nodeSize, nodeCount);

  const int8_t rawKind = int8_t(mRepairCopy[btnode::kKind]);
  const Option* options = isHeader ? kHeaderOptions : kNodeOptions;
  const size_t optionCount = isHeader ? std::size(kHeaderOptions) : std::size(kNodeOptions);
  for (size_t o = 0; o < optionCount; ++o) {
    const Option& option = options[o];
    if (option.kindOnly && rawKind != btnode::kLeafNode && rawKind != btnode::kIndexNode) continue;
    const StatusCode swapped = RepairNode(node, nodeCount, heightLimit, nodeSize, option.validate, option.asHeader,
                                          option.asIndex, option.asLeaf);
    bool accepted = false;
    bool strict = false;
    if (swapped == kNoErr) {
      if (option.asHeader) {
        // No test follows for the header node, so strict stays false and the scan validates it
        // separately.
        accepted = true;
      } else if (option.asLeaf) {
        accepted = strict = IsLeafNode(node, true);
      } else if (option.asIndex) {
        accepted = PassesIndexRule(node, mRepairCopy.data(), &strict);
      } else if (rawKind == btnode::kLeafNode) {
        accepted = strict = IsLeafNode(node, true);
      } else {
        accepted = PassesIndexRule(node, mRepairCopy.data(), &strict);
      }
    }
    if (accepted) {
      mRepairPassedStrictTest = strict;
      return kNoErr;
    }
    // RepairNode works in place, so the next reading must start from the original bytes again.
    std::memcpy(node, mRepairCopy.data(), nodeSize);
  }
  return kScavNodeCheckFailed;
}
