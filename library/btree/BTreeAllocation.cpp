// The allocation map of a B-tree (one bit per node in the header node's map record and the
// map nodes chained behind it), node allocation and release, tree extension and the
// reservation of free nodes before a change that may split nodes.
#include "btree/BTreeAllocation.h"
#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"
#include "hfs/BitmapBits.h"

using namespace btnode;

namespace {

// Yields record recordIndex of a fetched node as the walk's current map record.
StatusCode TakeMapRecord(BTreeControlBlock* btcb, BTreeMapWalk* walk, uint32_t recordIndex) {
  const uint8_t* node = walk->node.Bytes();
  const uint32_t nodeSize = btcb->nodeSize;
  if (NumRecords(node) <= recordIndex) return kBTInvalidNodeErr;
  const uint32_t start = RecordOffset(node, nodeSize, recordIndex);
  const uint32_t end = RecordOffset(node, nodeSize, recordIndex + 1);
  if (end < start) return kBTInvalidNodeErr;
  walk->record = walk->node.Bytes() + start;
  walk->recordBytes = end - start;
  return kNoErr;
}

// Sets or clears the map bit of a node; the map node holding it is released as changed.
StatusCode ChangeMapBit(BTreeControlBlock* btcb, uint32_t nodeNumber, bool set) {
  BTreeMapWalk walk;
  for (;;) {
    StatusCode err = GetMapRecord(btcb, &walk);
    if (err != kNoErr) {
      ReleaseMapWalk(btcb, &walk, kReleaseBlockUnchanged);
      return err;
    }
    const uint64_t bits = uint64_t(walk.recordBytes) * 8;
    if (nodeNumber < walk.firstBit + bits) {
      const uint64_t bit = nodeNumber - walk.firstBit;
      if (set) SetBit(walk.record, bit);
      else ClearBit(walk.record, bit);
      return ReleaseMapWalk(btcb, &walk, kReleaseBlockChanged);
    }
  }
}

// Walks every map record up to the last one, whose node stays held in walk, giving each to
// visit; covered receives the number of nodes the map can describe.
template <typename Visit>
StatusCode WalkWholeMap(BTreeControlBlock* btcb, BTreeMapWalk* walk, uint64_t* covered, Visit visit) {
  *covered = 0;
  for (;;) {
    StatusCode err = GetMapRecord(btcb, walk);
    if (err == kBTNoMoreMapNodesErr) return kNoErr;
    if (err != kNoErr) {
      ReleaseMapWalk(btcb, walk, kReleaseBlockUnchanged);
      return err;
    }
    *covered = walk->firstBit + uint64_t(walk->recordBytes) * 8;
    visit(*walk);
  }
}

}  // namespace

StatusCode MapCoverage(BTreeControlBlock* btcb, uint64_t* covered) {
  BTreeMapWalk walk;
  StatusCode err = WalkWholeMap(btcb, &walk, covered, [](const BTreeMapWalk&) {});
  if (err != kNoErr) return err;
  return ReleaseMapWalk(btcb, &walk, kReleaseBlockUnchanged);
}

uint32_t MapNodesNeeded(const BTreeControlBlock* btcb, uint64_t covered, uint32_t newTotalNodes) {
  if (covered >= newTotalNodes) return 0;
  return uint32_t(((newTotalNodes - covered) / 8) / (btcb->nodeSize - 20) + 1);
}

StatusCode AddMapNodes(BTreeControlBlock* btcb, uint32_t firstNode, uint32_t count) {
  if (count == 0) return kNoErr;
  if (uint64_t(firstNode) + count > btcb->totalNodes) return kBTInvalidNodeErr;
  const uint32_t nodeSize = btcb->nodeSize;
  for (uint32_t i = 0; i < count; ++i) {
    BTreeNode mapNode;
    StatusCode err = GetNewNode(btcb, firstNode + i, &mapNode);
    if (err != kNoErr) return err;
    uint8_t* n = mapNode.Bytes();
    InitNode(n, nodeSize, kMapNode, 0);
    SetNumRecords(n, 1);
    SetRecordOffset(n, nodeSize, 1, uint16_t(nodeSize - bthdr::kMapNodeRecordEndFromNodeEnd));
    SetFLink(n, i + 1 < count ? firstNode + i + 1 : 0);
    err = ReleaseNode(btcb, &mapNode, kReleaseBlockChanged);
    if (err != kNoErr) return err;
  }
  // Chain them behind the last map node, then mark them in use.
  BTreeMapWalk walk;
  uint64_t covered = 0;
  StatusCode err = WalkWholeMap(btcb, &walk, &covered, [](const BTreeMapWalk&) {});
  if (err != kNoErr) return err;
  SetFLink(walk.node.Bytes(), firstNode);
  err = ReleaseMapWalk(btcb, &walk, kReleaseBlockChanged);
  if (err != kNoErr) return err;
  for (uint32_t i = 0; i < count; ++i) {
    err = ChangeMapBit(btcb, firstNode + i, true);
    if (err != kNoErr) return err;
  }
  const uint32_t lastNew = firstNode + count - 1;
  if (lastNew > btcb->lastUsedNode) btcb->lastUsedNode = lastNew;
  return kNoErr;
}

StatusCode GetMapRecord(BTreeControlBlock* btcb, BTreeMapWalk* walk) {
  uint32_t next = 0;
  uint64_t nextFirstBit = 0;
  if (walk->steps > 0) {
    if (!walk->node.held) return kBTNoMoreMapNodesErr;
    next = FLink(walk->node.Bytes());
    if (next == 0) return kBTNoMoreMapNodesErr;  // the last map record stays held
    // A chain read from disk may loop: no tree has more map nodes than nodes.
    if (walk->steps > btcb->totalNodes) return kBTInvalidNodeErr;
    nextFirstBit = walk->firstBit + uint64_t(walk->recordBytes) * 8;
    StatusCode err = ReleaseNode(btcb, &walk->node, kReleaseBlockUnchanged);
    if (err != kNoErr) return err;
  }
  // Node 0 must be the header node (its map record is record 2), every later one a map node.
  StatusCode err = GetNode(btcb, next, &walk->node);
  if (err != kNoErr) return err;
  const bool header = walk->steps == 0;
  const uint8_t* n = walk->node.Bytes();
  if (header ? (Kind(n) != kHeaderNode || NumRecords(n) < 3) : Kind(n) != kMapNode) {
    ReleaseNode(btcb, &walk->node, kReleaseBlockUnchanged);
    return header ? kBTInvalidHeaderErr : kBTBadMapNodeErr;
  }
  err = TakeMapRecord(btcb, walk, header ? 2 : 0);
  if (err != kNoErr) {
    ReleaseNode(btcb, &walk->node, kReleaseBlockUnchanged);
    return err;
  }
  walk->firstBit = nextFirstBit;
  ++walk->steps;
  return kNoErr;
}

StatusCode ReleaseMapWalk(BTreeControlBlock* btcb, BTreeMapWalk* walk, uint32_t options) {
  return ReleaseNode(btcb, &walk->node, options);
}

StatusCode AllocateNode(BTreeControlBlock* btcb, uint32_t* nodeNumber) {
  // In a tree of the engine's own nodes every bit below firstPossiblyFree is set, so the words
  // before it are passed over unread: the node found is the one a scan from the first bit finds.
  // Every map node on the way is still fetched (and judged) as before.
  const bool ownNodes = (btcb->flags & kBTOwnNodesOnly) != 0;
  const uint64_t skipBelow = ownNodes ? btcb->firstPossiblyFree : 0;
  BTreeMapWalk walk;
  for (;;) {
    StatusCode err = GetMapRecord(btcb, &walk);
    if (err != kNoErr) {
      ReleaseMapWalk(btcb, &walk, kReleaseBlockUnchanged);
      return err;
    }
    // The first 16-bit word that is not all ones, then its first clear bit from the top.
    uint32_t first = 0;
    if (skipBelow > walk.firstBit) {
      const uint64_t skipWords = (skipBelow - walk.firstBit) / 16;
      first = skipWords * 2 >= walk.recordBytes ? walk.recordBytes : uint32_t(skipWords * 2);
    }
    for (uint32_t pos = first; pos < walk.recordBytes; pos += 2) {
      const uint32_t width = walk.recordBytes - pos >= 2 ? 16 : 8;
      uint32_t word = walk.record[pos];
      if (width == 16) word = (word << 8) | walk.record[pos + 1];
      const uint32_t full = width == 16 ? 0xFFFF : 0xFF;
      if (word == full) continue;
      uint32_t bit = 0;
      while (word & (1u << (width - 1 - bit))) ++bit;
      const uint64_t number = walk.firstBit + uint64_t(pos) * 8 + bit;
      if (number >= btcb->totalNodes) {
        ReleaseMapWalk(btcb, &walk, kReleaseBlockUnchanged);
        return kBTNoFreeNodeErr;
      }
      SetBit(walk.record, uint64_t(pos) * 8 + bit);
      err = ReleaseMapWalk(btcb, &walk, kReleaseBlockChanged);
      if (err != kNoErr) return err;
      // Every bit before this one was found set (or known to be).
      if (ownNodes) btcb->firstPossiblyFree = uint32_t(number) + 1;
      if (btcb->freeNodes > 0) --btcb->freeNodes;
      btcb->flags |= kBTHeaderDirty;
      if (number > btcb->lastUsedNode) {
        btcb->lastUsedNode = uint32_t(number);
        btcb->flags &= ~kBTLastUsedUnknown;
      }
      *nodeNumber = uint32_t(number);
      return kNoErr;
    }
  }
}

StatusCode FreeNode(BTreeControlBlock* btcb, uint32_t nodeNumber) {
  // Lowered first: even a change that fails part way may have cleared the bit.
  if (nodeNumber < btcb->firstPossiblyFree) btcb->firstPossiblyFree = nodeNumber;
  StatusCode err = ChangeMapBit(btcb, nodeNumber, false);
  if (err != kNoErr) return err;
  ++btcb->freeNodes;
  btcb->flags |= kBTHeaderDirty;
  if (nodeNumber == btcb->lastUsedNode) btcb->flags |= kBTLastUsedUnknown;
  return kNoErr;
}

StatusCode ExtendTree(BTreeControlBlock* btcb, uint32_t newTotalNodes) {
  if (btcb->totalNodes >= newTotalNodes) return kNoErr;
  const uint32_t nodeSize = btcb->nodeSize;
  uint64_t covered = 0;
  StatusCode err = MapCoverage(btcb, &covered);
  if (err != kNoErr) return err;

  FileControlBlock* fcb = btcb->getFCBProc(btcb->tree);
  const uint64_t newLength = uint64_t(newTotalNodes) * nodeSize;
  if (fcb->fcbEOF < newLength) {
    err = btcb->setEndOfForkProc(btcb->tree, newLength);
    if (err != kNoErr) return err;
  }
  const uint32_t oldTotal = btcb->totalNodes;
  const uint64_t nodesInFile = fcb->fcbEOF / nodeSize;
  btcb->totalNodes = nodesInFile > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(nodesInFile);
  const uint32_t newTotal = btcb->totalNodes;

  const uint32_t newMapNodes = MapNodesNeeded(btcb, covered, newTotal);
  err = AddMapNodes(btcb, oldTotal, newMapNodes);
  if (err != kNoErr) return err;

  btcb->freeNodes += (newTotal - oldTotal) - newMapNodes;
  btcb->flags |= kBTHeaderDirty;
  return kNoErr;
}

StatusCode ReserveFreeNodes(BTreeControlBlock* btcb) {
  if (btcb->freeNodes > btcb->treeDepth) return kNoErr;
  uint64_t newTotal = uint64_t(btcb->totalNodes) + (btcb->treeDepth - btcb->freeNodes) + 1;
  uint64_t covered = 0;
  StatusCode err = MapCoverage(btcb, &covered);
  if (err != kNoErr) return err;
  if (newTotal > covered) ++newTotal;  // room for the map node that the extension adds
  if (newTotal > 0xFFFFFFFFull) return kBTNoFreeNodeErr;
  return ExtendTree(btcb, uint32_t(newTotal));
}

StatusCode HighestMarkedNode(BTreeControlBlock* btcb, uint64_t limit, uint32_t* highest) {
  *highest = 0;
  BTreeMapWalk walk;
  uint64_t covered = 0;
  uint32_t found = 0;
  StatusCode walkErr = WalkWholeMap(btcb, &walk, &covered, [&](const BTreeMapWalk& w) {
    for (uint32_t pos = w.recordBytes; pos-- > 0;) {
      if (w.record[pos] == 0) continue;
      for (uint32_t bit = 8; bit-- > 0;) {
        const uint64_t number = w.firstBit + uint64_t(pos) * 8 + bit;
        if ((w.record[pos] & (0x80u >> bit)) && number < limit && number > found)
          found = uint32_t(number);
      }
    }
  });
  if (walkErr != kNoErr) return walkErr;
  StatusCode err = ReleaseMapWalk(btcb, &walk, kReleaseBlockUnchanged);
  if (err != kNoErr) return err;
  *highest = found;
  return kNoErr;
}

StatusCode BTreeFindLastUsedNode(FileControlBlock* fcb) {
  if (fcb == nullptr) return kParamErr;
  BTreeControlBlock* btcb = fcb->fcbBTCBPtr;
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  uint32_t highest = 0;
  StatusCode err = HighestMarkedNode(btcb, btcb->totalNodes, &highest);
  if (err != kNoErr) return err;
  btcb->lastUsedNode = highest;
  return kNoErr;
}
