// Part of BTreeNodeScavengerClass: evidence tagging.
// Evidence tagging: the walk along the leaf chain that the header describes, and, when that
// chain is not perfect, the evidence every node gathers from the others (sibling links, link
// round trips, index pointers), kept in the flag word and kind tag of each cached node.
#include "BTreeNodeScavengerClass.h"
#include "ScavengerStatusCodes.h"
#include "btree/BTreeNodeLayout.h"
#include "core/CExceptionCodes.h"

// Follows the links from one end of the chain the header gives, checking at each leaf that the
// opposite link names the leaf just left. With header ends 5 and 7 and leaves 5, 9, 7, the forward
// walk expects back links 0, 5, 9; the backward walk starts at 7 and expects forward links 0, 7,
// 9. An empty chain (start 0) leaves both results false.
void BTreeNodeScavengerClass::WalkLeafChain(uint32_t expectedLeafCount, bool forward, bool* chainIntact,
                                            bool* chainAndCountIntact) {
  *chainIntact = false;
  *chainAndCountIntact = false;
  uint32_t current = forward ? HeaderFirstLeaf() : HeaderLastLeaf();
  if (current != 0) {
    uint32_t previous = 0;
    uint32_t last = 0;
    uint32_t leaves = 0;
    uint64_t records = 0;
    bool stopped = false;
    while (current != 0 && current < mTotalNodeCount && !stopped) {
      uint8_t* node = nullptr;
      bool partial = false;
      const StatusCode status = LookUpNode(current, &node, &partial);
      // A node absent from the cache only ends the walk as a broken chain; any other failure
      // throws.
      if (status == kBlockCacheNotCached) {
        stopped = true;
        break;
      }
      if (status != kNoErr) THROW_EXCEPTION_CODE(kScavNodeReadErr, status);
      int32_t flags = mNodeCache.GetBlockTag(node);
      // Evidence bits already on a node stop the walk too, so leftovers from an earlier pass would
      // make a good chain look broken.
      if (partial || (flags & kNodeDescriptorValid) == 0 || (flags & kNodeEvidenceBits) != 0) {
        UnpinNode(node);
        stopped = true;
        break;
      }
      flags |= forward ? kNodeNamedSuccessor : kNodeNamedPredecessor;
      const uint32_t backLink = forward ? btnode::BLink(node) : btnode::FLink(node);
      // A leaf whose opposite link disagrees still keeps its validated flag and leaf kind; only
      // its records go uncounted and the walk ends there.
      if (IsStrictLeaf(node, flags)) {
        flags |= kNodeValidated;
        mNodeCache.SetBlockTag2(node, kNodeTagLeaf);
        ++leaves;
        if (backLink == previous) {
          records += btnode::NumRecords(node);
        } else {
          stopped = true;
        }
      } else {
        stopped = true;
      }
      mNodeCache.SetBlockTag(node, flags);
      const uint32_t next = forward ? btnode::FLink(node) : btnode::BLink(node);
      UnpinNode(node);
      if (stopped) break;
      last = current;
      previous = current;
      current = next;
      IdleAndCheckCancel();
    }
    const uint32_t expectedLast = forward ? HeaderLastLeaf() : HeaderFirstLeaf();
    *chainIntact = !stopped && last == expectedLast && leaves == expectedLeafCount;
    *chainAndCountIntact = *chainIntact && records == HeaderLeafRecords();
  }
  // Only the forward walk lowers trust, and an empty chain lowers it as well.
  if (forward && !(*chainIntact && *chainAndCountIntact)) LowerTrust(kTrustChainDamaged);
}

// Keeps what was learned from a node's own bytes and drops the rest. Resetting the kind matters
// because TagNodes passes over nodes that already have one.
void BTreeNodeScavengerClass::ClearNodeTags() {
  int64_t cursor = 0;
  CachedNode cached;
  while (NextCachedNode(&cursor, &cached)) {
    mNodeCache.SetBlockTag(cached.node, cached.flags & (kNodeDescriptorValid | kNodeCheckBits));
    mNodeCache.SetBlockTag2(cached.node, kNodeTagNone);
    UnpinNode(cached.node);
  }
}

// Strict tagging also marks nodes validated, which gives more weight to the evidence they pass on.
// A later non-strict call works only on nodes still without a kind, so strict results stand.
void BTreeNodeScavengerClass::TagNodes(bool strict) {
  int64_t cursor = 0;
  CachedNode cached;
  while (NextCachedNode(&cursor, &cached)) {
    if (cached.kind == kNodeTagNone) {
      uint8_t* node = cached.node;
      const bool descriptorValid = (cached.flags & kNodeDescriptorValid) != 0;
      if (cached.number == 0) {
        if (strict && descriptorValid &&
            (FlagsProveValid(cached.flags) || ValidateNode(node, mNodeSize, mTotalNodeCount) == kNoErr))
          mNodeCache.SetBlockTag(node, mNodeCache.GetBlockTag(node) | kNodeValidated);
        mNodeCache.SetBlockTag2(node, kNodeTagHeader);
      } else if (descriptorValid) {
        if (strict ? IsStrictLeaf(node, cached.flags) : IsLeafNode(node, false)) {
          mNodeCache.SetBlockTag2(node, kNodeTagLeaf);
          if (strict) mNodeCache.SetBlockTag(node, mNodeCache.GetBlockTag(node) | kNodeValidated);
        } else if (IsIndexNode(node, strict)) {
          mNodeCache.SetBlockTag2(node, kNodeTagIndex);
          if (strict) mNodeCache.SetBlockTag(node, mNodeCache.GetBlockTag(node) | kNodeValidated);
          // The validated flag must be set before this call and MarkSiblings, as both read it from
          // the node's tag to choose which bits to hand out.
          MarkIndexChildren(node, cached.number);
        }
      }
      // Nodes that are neither leaf nor index still mark their siblings here, though their own
      // kind stays none.
      if (descriptorValid) MarkSiblings(node, cached.number);
    }
    UnpinNode(cached.node);
    IdleAndCheckCancel();
  }
}

bool BTreeNodeScavengerClass::MarkNode(uint32_t nodeNumber, int32_t bits, uint32_t* fLink, uint32_t* bLink) {
  *fLink = *bLink = 0;
  // Node 0 closes the leaf chain into a ring: its links are the header's first and last leaf, and
  // it receives no bits. If the first leaf is 5, its back link 0 returns forward link 5, which
  // counts as a round trip.
  if (nodeNumber == 0) {
    *fLink = HeaderFirstLeaf();
    *bLink = HeaderLastLeaf();
    return true;
  }
  if (nodeNumber >= mTotalNodeCount) return false;
  uint8_t* node = nullptr;
  const StatusCode status = LookUpNode(nodeNumber, &node, nullptr);
  if (status == kBlockCacheNotCached) return false;
  if (status != kNoErr) THROW_EXCEPTION_CODE(kScavNodeReadErr, status);
  const int32_t flags = mNodeCache.GetBlockTag(node);
  bool answered = false;
  if (flags & kNodeDescriptorValid) {
    mNodeCache.SetBlockTag(node, flags | bits);
    *fLink = btnode::FLink(node);
    *bLink = btnode::BLink(node);
    answered = true;
  }
  UnpinNode(node);
  return answered;
}

// Marks both neighbours and tests whether each points back. Node 9 with back link 5 earns the back
// round trip only if node 5's forward link is 9.
void BTreeNodeScavengerClass::MarkSiblings(uint8_t* node, uint32_t nodeNumber) {
  const int32_t onEntry = mNodeCache.GetBlockTag(node);
  const bool validated = (onEntry & kNodeValidated) != 0;
  int32_t found = 0;
  uint32_t fLink = 0, bLink = 0;
  const uint32_t predecessor = nodeNumber == 0 ? HeaderLastLeaf() : btnode::BLink(node);
  if (MarkNode(predecessor, kNodeNamedPredecessor | (validated ? kNodeNamedPredecessorByValid : 0), &fLink, &bLink) &&
      fLink == nodeNumber)
    found |= kNodeBackRoundTrip;
  const uint32_t successor = nodeNumber == 0 ? HeaderFirstLeaf() : btnode::FLink(node);
  if (MarkNode(successor, kNodeNamedSuccessor | (validated ? kNodeNamedSuccessorByValid : 0), &fLink, &bLink) &&
      bLink == nodeNumber)
    found |= kNodeForwardRoundTrip;
  // Writing back the word read on entry also discards any named-by-sibling bits that a node linked
  // to itself has just set on itself.
  mNodeCache.SetBlockTag(node, onEntry | found);
}

void BTreeNodeScavengerClass::MarkIndexChildren(const uint8_t* node, uint32_t nodeNumber) {
  const bool validated = (mNodeCache.GetBlockTag(const_cast<uint8_t*>(node)) & kNodeValidated) != 0;
  for (uint32_t i = 0;; ++i) {
    uint32_t child = 0;
    const StatusCode status = CheckIndexRecord(node, i, &child);
    if (status == kScavRecordIndexRange) break;
    // A bad record is skipped rather than ending the loop, so later pointers still count; a node
    // naming itself as child gives no evidence.
    if (status != kNoErr || child == nodeNumber) continue;
    uint32_t fLink = 0, bLink = 0;
    MarkNode(child, kNodeChildOfIndex | (validated ? kNodeChildOfValidIndex : 0), &fLink, &bLink);
  }
}

// Needs the kinds set by TagNodes: straight after ClearNodeTags it would discard every node.
void BTreeNodeScavengerClass::DropUntaggedNodes() {
  int64_t cursor = 0;
  CachedNode cached;
  while (NextCachedNode(&cursor, &cached)) {
    if (cached.kind == kNodeTagNone) {
      DiscardNode(cached.node);
    } else {
      UnpinNode(cached.node);
    }
  }
}

// Must follow tagging, since index nodes supply the child evidence. Marks already made survive,
// being kept in the children's own tags; nodes without a kind stay cached.
void BTreeNodeScavengerClass::DropHeaderAndIndexNodes() {
  int64_t cursor = 0;
  CachedNode cached;
  while (NextCachedNode(&cursor, &cached)) {
    if (cached.kind == kNodeTagHeader || cached.kind == kNodeTagIndex) {
      DiscardNode(cached.node);
    } else {
      UnpinNode(cached.node);
    }
  }
}
