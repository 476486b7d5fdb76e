// Part of CatNodeScavengerClass: the case rule of HFS Plus catalogs.
// The HFS Plus catalog's case rule: while it is open, nodes are accepted when their keys rise
// under either the binary or the case-insensitive order and searched linearly; the rule is
// decided from how the validated leaves are ordered, and the volume header follows it.
#include "CatNodeScavengerClass.h"
#include "PaddedKeys.h"
#include "ScavengerStatusCodes.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
#include "names/KeyOrder.h"

// Works out whether an HFS Plus catalog is sorted by binary or case-insensitive name order, and
// lets nodes be checked and searched before that is known. KeysInOrder tests one node against both
// orders; ValidateNode keeps its answer as flag bits, so that FlagsProveValid and
// DetectCaseSensitivity need not compare the keys again. DetectCaseSensitivity tallies the cached
// leaves, sets mCaseDecided and mCaseSensitive, and writes the outcome to the volume header and
// the header node copy. Once mCaseDecided is set, ValidateNode and SearchNode leave the work to
// the base class.
StatusCode CatNodeScavengerClass::KeysInOrder(const uint8_t* node, bool* binaryOrdered, bool* foldedOrdered) {
  *binaryOrdered = false;
  *foldedOrdered = false;
  const int8_t kind = btnode::Kind(node);
  const uint32_t count = btnode::NumRecords(node);
  if ((kind != btnode::kLeafNode && kind != btnode::kIndexNode) || count == 0) return kNoErr;
  bool binary = true;
  bool folded = true;
  PaddedKeyRun keys;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t start = 0, end = 0;
    if (GetRecordBounds(node, i, MinLeafKeySize(), &start, &end) != kNoErr) return kScavNodeCheckFailed;
    const uint8_t* key = node + start;
    keys.Take(key, std::min(KeySizeAt(key), end - start));
    if (keys.HasPrevious()) {
      // Keys must rise strictly, so an equal pair fails both orders. Under one parent, "B" then
      // "a" rises only in binary order (0x42 < 0x61), and "a" then "B" only in the folded one.
      if (binary && keys.CompareWithPrevious(CompareBinaryCatalogKeys) <= 0) binary = false;
      if (folded && keys.CompareWithPrevious(CompareCatalogKeys) <= 0) folded = false;
      if (!binary && !folded) return kScavNodeCheckFailed;
    }
  }
  *binaryOrdered = binary;
  *foldedOrdered = folded;
  return (binary || folded) ? kNoErr : kScavNodeCheckFailed;
}

StatusCode CatNodeScavengerClass::ValidateNode(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCountLimit) {
  const StatusCode status = BTreeNodeScavengerClass::ValidateNode(node, nodeSize, nodeCountLimit);
  if (status != kNoErr || !mHFSPlus || mCaseDecided) return status;
  const int8_t kind = btnode::Kind(node);
  if (kind != btnode::kLeafNode && kind != btnode::kIndexNode) return kNoErr;
  const uint32_t savedSize = mNodeSize;
  // KeysInOrder takes no node size and works from mNodeSize, so the size being tried is lent to it
  // and the old one put back before the result is acted on.
  mNodeSize = nodeSize;
  bool binary = false, folded = false;
  const StatusCode order = KeysInOrder(node, &binary, &folded);
  mNodeSize = savedSize;
  if (order != kNoErr) return kScavNodeCheckFailed;
  mValidatedKeyOrderBits =
      kNodeKeyOrderKnown | (binary ? kNodeKeysBinaryOrder : 0) | (folded ? kNodeKeysFoldedOrder : 0);
  return kNoErr;
}

// The number tells under which rule a node was accepted: 3 for HFS, 0 while the rule is open, 1
// for folded order and 2 for binary. FlagsProveValid depends on these values.
int32_t CatNodeScavengerClass::ValidationRules() {
  if (!mHFSPlus) return 3;
  if (!mCaseDecided) return 0;
  return mCaseSensitive ? 2 : 1;
}

bool CatNodeScavengerClass::FlagsProveValid(int32_t flags) {
  if (BTreeNodeScavengerClass::FlagsProveValid(flags)) return true;
  // While the rule was open the node passed the structural checks and one of the two orders;
  // under a decided rule the structural checks are the same and the rule's order is the one
  // its keys were found to keep (or not).
  if ((flags & kNodePassedScanValidation) == 0 || (flags & kNodeKeyOrderKnown) == 0 || mScanCheckRules != 0 ||
      mScanCheckSize != mNodeSize || mScanCheckCount != mTotalNodeCount)
    return false;
  const int32_t rules = ValidationRules();
  if (rules == 1) return (flags & kNodeKeysFoldedOrder) != 0;
  if (rules == 2) return (flags & kNodeKeysBinaryOrder) != 0;
  return false;
}

// While the rule is open a binary search could be led astray, as the two orders may disagree about
// which side of a record the key lies on. So records are tried one by one: a match in either order
// wins, and the search ends early only where the key comes before the record in both. Past the
// last record, or at bad bounds, the index is 0.
bool CatNodeScavengerClass::SearchNode(const uint8_t* node, const void* searchKey, uint32_t* index, bool* searched) {
  if (!mHFSPlus || mCaseDecided) return BTreeNodeScavengerClass::SearchNode(node, searchKey, index, searched);
  *index = 0;
  *searched = true;
  const uint8_t* key = static_cast<const uint8_t*>(searchKey);
  const uint32_t searchSize = KeySizeAt(key);
  const uint32_t count = btnode::NumRecords(node);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t start = 0, end = 0;
    if (GetRecordBounds(node, i, MinLeafKeySize(), &start, &end) != kNoErr) break;
    const int32_t binary = CompareKeysBounded(CompareBinaryCatalogKeys, key, searchSize, node + start, end - start);
    const int32_t folded = CompareKeysBounded(CompareCatalogKeys, key, searchSize, node + start, end - start);
    if (binary == 0 || folded == 0) {
      *index = i;
      return true;
    }
    if (binary < 0 && folded < 0) {
      *index = i;
      return false;
    }
  }
  *index = 0;
  return false;
}

void CatNodeScavengerClass::DetectCaseSensitivity() {
  uint32_t nodes = 0, sensitive = 0, insensitive = 0;
  // Node 0 holds the B-tree header, so the count starts at 1. Nodes not in the cache, partial ones
  // and non-leaves are not tallied.
  for (uint32_t number = 1; number < mTotalNodeCount; ++number) {
    uint8_t* node = nullptr;
    bool partial = false;
    const StatusCode status = LookUpNode(number, &node, &partial);
    if (status == kBlockCacheNotCached) continue;
    if (status != kNoErr) THROW_EXCEPTION_CODE(kScavNodeReadErr, status);
    const int32_t flags = mNodeCache.GetBlockTag(node);
    if (!partial && (flags & kNodeDescriptorValid) && IsStrictLeaf(node, flags)) {
      bool binary = false, folded = false;
      StatusCode order = kNoErr;
      if ((flags & kNodeKeyOrderKnown) != 0 && mScanCheckSize == mNodeSize) {
        // The scan's validation ordered these bytes' keys with this node size already.
        binary = (flags & kNodeKeysBinaryOrder) != 0;
        folded = (flags & kNodeKeysFoldedOrder) != 0;
        if (!binary && !folded) order = kScavNodeCheckFailed;
      } else {
        order = KeysInOrder(node, &binary, &folded);
      }
      if (order != kNoErr) {
        UnpinNode(node);
        WriteLogMessage("Case unknown! Node Count: %d, Case Sense: %d, Case Insense: %d\n", int(nodes),
                        int(sensitive), int(insensitive));
        THROW_EXCEPTION_CODE(kScavCaseUndecided, kScavNodeCheckFailed);
      }
      mNodeCache.SetBlockTag(node, (flags & ~(kNodeKeysBinaryOrder | kNodeKeysFoldedOrder)) | kNodeKeyOrderKnown |
                                       (binary ? kNodeKeysBinaryOrder : 0) | (folded ? kNodeKeysFoldedOrder : 0));
      ++nodes;
      if (binary) ++sensitive;
      if (folded) ++insensitive;
    }
    UnpinNode(node);
    IdleAndCheckCancel();
  }

  const uint8_t compareType = HeaderKeyCompareType();
  const uint16_t signature = LoadU16(mVolumeHeaderPtr->bytes + vhdr::kSignature);
  bool decided = false;
  bool caseSensitive = false;
  // A verdict needs one order to hold in all tallied leaves and the other to fail in at least one.
  // With 10 leaves, 10 binary and 7 folded means case-sensitive; 10 and 10, or 8 and 9, leaves the
  // rule undecided.
  if (sensitive != insensitive) {
    if (nodes == sensitive) {
      decided = true;
      caseSensitive = true;
    } else if (nodes == insensitive) {
      decided = true;
      caseSensitive = false;
    }
  }
  // With no leaf to go by, the header's compare type settles the rule, and the signature does so
  // when that type is neither known value.
  if (!decided && nodes == 0) {
    decided = true;
    if (compareType == bthdr::kBinaryCompare) {
      caseSensitive = true;
    } else if (compareType == bthdr::kCaseFoldingCompare) {
      caseSensitive = false;
    } else {
      caseSensitive = signature == vhdr::kHFSXSignature;
    }
  }
  // This is a working guess: mCaseDecided stays false, so GetKeyCompare goes on returning null,
  // yet the header fields below are still written from it.
  if (!decided) caseSensitive = compareType == bthdr::kBinaryCompare && sensitive >= insensitive;
  mCaseDecided = decided;
  mCaseSensitive = caseSensitive;

  if (caseSensitive) {
    StoreU16(mVolumeHeaderPtr->bytes + vhdr::kSignature, vhdr::kHFSXSignature);
    StoreU16(mVolumeHeaderPtr->bytes + vhdr::kVersion, 5);
    mHeaderCopy[bthdr::kKeyCompareType] = bthdr::kBinaryCompare;
  } else {
    // Case-insensitive keys are also allowed on HFSX, so its signature stays and only the version
    // is set.
    if (signature == vhdr::kHFSXSignature) {
      StoreU16(mVolumeHeaderPtr->bytes + vhdr::kVersion, 5);
    } else {
      StoreU16(mVolumeHeaderPtr->bytes + vhdr::kSignature, vhdr::kHFSPlusSignature);
      StoreU16(mVolumeHeaderPtr->bytes + vhdr::kVersion, 4);
    }
    mHeaderCopy[bthdr::kKeyCompareType] = bthdr::kCaseFoldingCompare;
  }
}
