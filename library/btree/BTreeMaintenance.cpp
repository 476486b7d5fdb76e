// Changing the node count of in-memory trees without touching their records, and compaction:
// leaves renumbered so that the first leaf has the highest number, then copied leaf by leaf in
// append mode into a fresh tree while each copied leaf is cut from the source.
#include "btree/BTreeMaintenance.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "btree/BTreeControlBlock.h"
#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeAllocation.h"
#include "btree/BTreeInsert.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ProgressUpdater.h"

using namespace btnode;

namespace {

BTreeControlBlock* ControlBlockOf(RAMBTreeClass* tree) {
  FileControlBlock* fcb = tree->GetFCB();
  return fcb != nullptr ? fcb->fcbBTCBPtr : nullptr;
}

// Yields and polls for a cancel.
StatusCode IdleAndPoll() {
  ProgressIdle();
  return ProgressIsCancelRequested() ? kUserCanceledErr : kNoErr;
}

// Writes the header, forgets the tree and opens it again from its node file (which also cuts
// the storage of an in-memory tree to the file's end).
StatusCode ReopenTree(RAMBTreeClass* tree) {
  BTreeControlBlock* btcb = ControlBlockOf(tree);
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  const KeyCompareProc keyCompare = btcb->keyCompareProc;
  const NodeCheckProc nodeCheck = btcb->nodeCheckProc;
  StatusCode err = tree->CloseTree();
  if (err != kNoErr) return err;
  return tree->Open(keyCompare, nodeCheck);
}

// The source of a compaction is cut to its first count nodes: no free nodes, no index, and the
// leaf ends kept inside the file.
StatusCode CutSourceNodes(RAMBTreeClass* source, uint32_t count) {
  BTreeControlBlock* btcb = ControlBlockOf(source);
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (count == 0) return kBTInvalidNodeErr;
  btcb->totalNodes = count;
  btcb->freeNodes = 0;
  btcb->rootNode = 0;
  if (btcb->firstLeafNode >= count) btcb->firstLeafNode = count - 1;
  if (btcb->lastLeafNode >= count) btcb->lastLeafNode = count - 1;
  btcb->flags |= kBTHeaderDirty;
  StatusCode err = source->SetEndOfFork(uint64_t(count) * btcb->nodeSize);
  if (err != kNoErr) return err;
  return ReopenTree(source);
}

// Sets the forward or backward link of a leaf; node 0 stands for the end of the chain, whose
// link lives in the header as the first or last leaf.
StatusCode SetLeafLink(BTreeControlBlock* btcb, uint32_t nodeNumber, bool forward, uint32_t value) {
  if (nodeNumber == 0) {
    if (forward) btcb->firstLeafNode = value;
    else btcb->lastLeafNode = value;
    btcb->flags |= kBTHeaderDirty;
    return kNoErr;
  }
  BTreeNode node;
  StatusCode err = GetNode(btcb, nodeNumber, &node);
  if (err != kNoErr) return err;
  if (Kind(node.Bytes()) != kLeafNode) {
    ReleaseNode(btcb, &node, kReleaseBlockUnchanged);
    return kBTInvalidNodeErr;
  }
  if (forward) SetFLink(node.Bytes(), value);
  else SetBLink(node.Bytes(), value);
  return ReleaseNode(btcb, &node, kReleaseBlockChanged);
}

// Exchanges the contents of leaf a and node b and repairs the leaf chain around both.
// predecessor receives the node that now holds the leaf before a in the chain.
StatusCode SwapBTreeNodes(BTreeControlBlock* btcb, uint8_t* scratch, uint32_t a, uint32_t b,
                          uint32_t* predecessor) {
  const uint32_t nodeSize = btcb->nodeSize;
  BTreeNode nodeA;
  StatusCode err = GetNode(btcb, a, &nodeA);
  if (err != kNoErr) return err;
  const int8_t kindA = Kind(nodeA.Bytes());
  const uint32_t backA = BLink(nodeA.Bytes());
  const uint32_t forwardA = FLink(nodeA.Bytes());
  if (kindA != kLeafNode || backA == a || forwardA == a) {
    ReleaseNode(btcb, &nodeA, kReleaseBlockUnchanged);
    return kBTInvalidNodeErr;
  }
  *predecessor = backA == b ? a : backA;
  if (a == b) {
    ProgressAddSteps(NumRecords(nodeA.Bytes()));
    return ReleaseNode(btcb, &nodeA, kReleaseBlockUnchanged);
  }

  std::memcpy(scratch, nodeA.Bytes(), nodeSize);
  BTreeNode nodeB;
  err = GetUncheckedNode(btcb, b, &nodeB);
  if (err != kNoErr) {
    ReleaseNode(btcb, &nodeA, kReleaseBlockUnchanged);
    return err;
  }
  const int8_t kindB = Kind(nodeB.Bytes());
  const uint32_t forwardB = FLink(nodeB.Bytes());
  const uint32_t backB = BLink(nodeB.Bytes());
  const uint32_t recordsB = NumRecords(nodeB.Bytes());
  std::memcpy(nodeA.Bytes(), nodeB.Bytes(), nodeSize);
  std::memcpy(nodeB.Bytes(), scratch, nodeSize);
  err = ReleaseNode(btcb, &nodeA, kReleaseBlockChanged);
  StatusCode errB = ReleaseNode(btcb, &nodeB, kReleaseBlockChanged);
  if (err == kNoErr) err = errB;
  if (err != kNoErr) return err;

  // Neighbours named a or b now live at the other number.
  auto moved = [&](uint32_t n) { return n == a ? b : n == b ? a : n; };
  err = SetLeafLink(btcb, moved(backA), true, b);
  if (err == kNoErr) err = SetLeafLink(btcb, moved(forwardA), false, b);
  if (err == kNoErr && kindB == kLeafNode) {
    err = SetLeafLink(btcb, moved(backB), true, a);
    if (err == kNoErr) err = SetLeafLink(btcb, moved(forwardB), false, a);
  }
  if (err != kNoErr) return err;
  ProgressAddSteps(recordsB);
  return kNoErr;
}

// Cuts the destination of a compaction to its used nodes (at least minimumNodes). It was
// filled by appending from an empty tree, so its used nodes are 0 .. used - 1; that is checked
// before anything is cut.
StatusCode TrimToUsedNodes(RAMBTreeClass* tree, uint32_t minimumNodes) {
  BTreeControlBlock* btcb = ControlBlockOf(tree);
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (btcb->freeNodes > btcb->totalNodes) return kBTInvalidHeaderErr;
  const uint32_t used = btcb->totalNodes - btcb->freeNodes;
  const uint32_t count = std::max(minimumNodes, used);
  uint32_t highest = 0;
  StatusCode err = HighestMarkedNode(btcb, btcb->totalNodes, &highest);
  if (err != kNoErr) return err;
  if (highest >= count) return kBTInvalidNodeErr;
  btcb->totalNodes = count;
  btcb->freeNodes = count - used;
  btcb->lastUsedNode = highest;
  btcb->flags = (btcb->flags & ~kBTLastUsedUnknown) | kBTHeaderDirty;
  err = tree->SetEndOfFork(uint64_t(count) * btcb->nodeSize);
  if (err != kNoErr) return err;
  return ReopenTree(tree);
}

}  // namespace

StatusCode RAMBTreeClass::TruncateNodes(uint32_t minimumNodes) {
  return ForgetKnownGoodOnFailure(TruncateNodeCount(minimumNodes));
}

StatusCode RAMBTreeClass::ExtendNodes(uint32_t newTotalNodes) {
  return ForgetKnownGoodOnFailure(ExtendNodeCount(newTotalNodes));
}

StatusCode RAMBTreeClass::TruncateNodeCount(uint32_t minimumNodes) {
  BTreeControlBlock* btcb = OpenTree();
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  const uint32_t nodeSize = btcb->nodeSize;
  uint32_t highest = 0;
  StatusCode err = HighestMarkedNode(btcb, mBTreeStorageSize / nodeSize, &highest);
  if (err != kNoErr) return err;
  const uint32_t newTotal = std::max(minimumNodes, highest + 1);
  if (mBTreeFCB.fcbEOF < uint64_t(newTotal) * nodeSize) {
    err = SetEndOfFork(uint64_t(newTotal) * nodeSize);
    if (err != kNoErr) return err;
  }

  const uint32_t oldTotal = btcb->totalNodes;
  uint64_t covered = 0;
  err = MapCoverage(btcb, &covered);
  if (err != kNoErr) return err;
  const uint32_t mapNodes = MapNodesNeeded(btcb, covered, newTotal);
  // New map nodes go right above the old count, where no node may be in use.
  if (mapNodes > 0 && (highest >= oldTotal || uint64_t(oldTotal) + mapNodes > newTotal))
    return kBTInvalidNodeErr;
  btcb->totalNodes = newTotal;
  err = AddMapNodes(btcb, oldTotal, mapNodes);
  if (err != kNoErr) return err;

  const int64_t freeNodes = int64_t(btcb->freeNodes) + int64_t(newTotal) - int64_t(oldTotal) - mapNodes;
  btcb->freeNodes = freeNodes > 0 ? uint32_t(freeNodes) : 0;
  btcb->flags = (btcb->flags & ~(kBTHeaderDirty | kBTLastUsedUnknown)) | kBTHeaderDirty;
  btcb->lastUsedNode = mapNodes > 0 ? std::max(highest, oldTotal + mapNodes - 1) : highest;
  return kNoErr;
}

StatusCode RAMBTreeClass::ExtendNodeCount(uint32_t newTotalNodes) {
  BTreeControlBlock* btcb = OpenTree();
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (btcb->totalNodes >= newTotalNodes) return kNoErr;
  const uint32_t nodeSize = btcb->nodeSize;
  uint64_t covered = 0;
  StatusCode err = MapCoverage(btcb, &covered);
  if (err != kNoErr) return err;
  const uint32_t oldTotal = btcb->totalNodes;
  const uint32_t mapNodes = MapNodesNeeded(btcb, covered, newTotalNodes);
  // Only the new map nodes are stored; the free nodes after them are not.
  const uint64_t mapEnd = (uint64_t(oldTotal) + mapNodes) * nodeSize;
  if (mapNodes > 0 && mBTreeFCB.fcbEOF < mapEnd) {
    err = SetEndOfFork(mapEnd);
    if (err != kNoErr) return err;
  }
  btcb->totalNodes = newTotalNodes;
  err = AddMapNodes(btcb, oldTotal, mapNodes);
  if (err != kNoErr) return err;
  btcb->freeNodes += newTotalNodes - oldTotal - mapNodes;
  btcb->flags |= kBTHeaderDirty;
  return kNoErr;
}

StatusCode ResizeRAMBTreeFile(RAMBTreeClass* tree, uint64_t sizeInSectors, uint32_t allocationBlockSize) {
  if (tree == nullptr) return kParamErr;
  const uint32_t nodeSize = tree->GetNodeSize();
  if (nodeSize == 0) return kBTNoTreeOpenErr;
  const uint64_t nodesInFile = sizeInSectors / (nodeSize / 512);
  StatusCode err = tree->ExtendNodes(uint32_t(std::min<uint64_t>(nodesInFile, 0xFFFFFFFFu)));
  if (err == kNoErr) err = tree->Flush();
  if (err == kNoErr) err = tree->TruncateNodes((allocationBlockSize + nodeSize - 1) / nodeSize);
  if (err != kNoErr) return err;
  const uint64_t length = uint64_t(tree->GetTotalNodes()) * nodeSize;
  if (length < tree->GetFCB()->fcbEOF) {
    err = tree->SetEndOfFork(length);
    if (err != kNoErr) return err;
  }
  return tree->Flush();
}

StatusCode RenumberLeavesInOrder(RAMBTreeClass* source, uint32_t* lastPosition) {
  if (source == nullptr || lastPosition == nullptr) return kParamErr;
  *lastPosition = 0;
  BTreeControlBlock* btcb = ControlBlockOf(source);
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  StatusCode err = source->Flush();
  if (err != kNoErr) return err;
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[btcb->nodeSize]);
  if (!scratch) return kMemFullErr;

  // Every leaf takes the next position, so a chain that runs past the last node is a loop.
  uint32_t position = 1;
  for (uint32_t current = btcb->lastLeafNode; current != 0; ++position) {
    if (position >= btcb->totalNodes) return kBTInvalidNodeErr;
    uint32_t predecessor = 0;
    err = SwapBTreeNodes(btcb, scratch.get(), current, position, &predecessor);
    if (err != kNoErr) return err;
    current = predecessor;
    err = IdleAndPoll();
    if (err != kNoErr) return err;
  }
  *lastPosition = position - 1;
  return source->Flush();
}

StatusCode CopyLeafRecords(RAMBTreeClass* source, RAMBTreeClass* destination) {
  if (source == nullptr || destination == nullptr || source == destination) return kParamErr;
  BTreeControlBlock* target = ControlBlockOf(destination);
  BTreeControlBlock* btcb = ControlBlockOf(source);
  if (target == nullptr || btcb == nullptr) return kBTNoTreeOpenErr;
  std::unique_ptr<uint8_t[]> leaf(new (std::nothrow) uint8_t[btcb->nodeSize]);
  if (!leaf) return kMemFullErr;
  const uint32_t nodeSize = btcb->nodeSize;
  // More records than this leave no room for the offsets (GetRecordByIndex refuses them).
  const uint32_t capacity = nodeSize / 2;
  std::unique_ptr<BTreeInsertKey[]> records(new (std::nothrow) BTreeInsertKey[capacity]);
  if (!records) return kMemFullErr;

  target->attributes |= kBTAppendModeMask;
  StatusCode err = kNoErr;
  uint32_t current = btcb->firstLeafNode;
  while (err == kNoErr && current != 0) {
    // The leaf to copy is always the highest node, the one the cut drops; anything else is a
    // broken chain (and cutting would lose a leaf that was not copied).
    if (current + 1 != btcb->totalNodes || btcb->nodeSize != nodeSize) {
      err = kBTInvalidNodeErr;
      break;
    }
    BTreeNode node;
    err = GetNode(btcb, current, &node);
    if (err != kNoErr) break;
    if (Kind(node.Bytes()) != kLeafNode) {
      ReleaseNode(btcb, &node, kReleaseBlockUnchanged);
      err = kBTInvalidNodeErr;
      break;
    }
    std::memcpy(leaf.get(), node.Bytes(), nodeSize);
    const uint32_t next = FLink(leaf.get());
    err = ReleaseNode(btcb, &node, kReleaseBlockUnchanged);
    if (err != kNoErr) break;
    const uint32_t count = NumRecords(leaf.get());
    ProgressAddSteps(count);
    // The leaf's records up to the first that cannot be read, which ends the copy after them.
    uint32_t readable = 0;
    StatusCode readErr = kNoErr;
    for (; readable < count; ++readable) {
      if (readable == capacity) {
        readErr = kBTInvalidNodeErr;
        break;
      }
      BTreeInsertKey& record = records[readable];
      readErr = GetRecordByIndex(btcb, leaf.get(), readable, &record.key, &record.data, &record.dataSize);
      if (readErr != kNoErr) break;
    }
    // Runs go straight to the end of the last leaf; the record after a run, which does not fit
    // there (or which the run refused), takes the ordinary insert, which makes room or reports it.
    for (uint32_t i = 0; i < readable && err == kNoErr;) {
      uint32_t taken = 0;
      err = BTreeAppendRecords(destination->GetFCB(), &records[i], readable - i, &taken);
      i += taken;
      if (err == kNoErr && i < readable) {
        const BTreeInsertKey& record = records[i++];
        err = destination->InsertRecord(record.key, record.data, record.dataSize, nullptr);
      }
    }
    if (err == kNoErr) err = readErr;
    if (err != kNoErr) break;
    // The next leaf becomes the first: its back link would name a node beyond the file.
    if (next != 0) err = SetLeafLink(btcb, next, false, 0);
    if (err == kNoErr) err = CutSourceNodes(source, current);
    if (err != kNoErr) break;
    btcb = ControlBlockOf(source);
    if (btcb == nullptr) {
      err = kBTNoTreeOpenErr;
      break;
    }
    err = IdleAndPoll();
    current = next;
  }
  if ((target = ControlBlockOf(destination)) != nullptr) target->attributes &= ~kBTAppendModeMask;
  return err;
}

StatusCode CompactBTreeInto(RAMBTreeClass* source, RAMBTreeClass* destination, uint32_t minimumNodes,
                            uint64_t initialSize, uint64_t growSize, bool separateBlocks, bool vmPages,
                            int32_t byteOrder) {
  if (source == nullptr || destination == nullptr || source == destination) return kParamErr;
  BTreeControlBlock* btcb = ControlBlockOf(source);
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  StatusCode err = destination->CreateInMemory(
      btcb->nodeSize, btcb->maxKeyLength, btcb->attributes & ~kBTAppendModeMask, btcb->clumpSize,
      minimumNodes, btcb->btreeType, btcb->keyCompareType, btcb->keyCompareProc, initialSize, growSize,
      separateBlocks, vmPages, false, minimumNodes, btcb->nodeCheckProc);
  if (err != kNoErr) return err;

  const uint32_t records = btcb->leafRecords;
  uint32_t leaves = 0;
  err = RenumberLeavesInOrder(source, &leaves);
  if (err != kNoErr) return err;

  // The map chain and the index are given up: the source keeps its header and its leaves.
  btcb = ControlBlockOf(source);
  BTreeNode header;
  err = GetNode(btcb, 0, &header);
  if (err != kNoErr) return err;
  SetFLink(header.Bytes(), 0);
  SetBLink(header.Bytes(), 0);
  err = ReleaseNode(btcb, &header, kReleaseBlockChanged);
  if (err == kNoErr) err = CutSourceNodes(source, leaves + 1);
  if (err == kNoErr) err = CopyLeafRecords(source, destination);
  // Every record must have arrived: a chain that skipped leaves would lose them unseen.
  if (err == kNoErr && ControlBlockOf(destination)->leafRecords != records) err = kBTInvalidNodeErr;
  if (err == kNoErr) err = TrimToUsedNodes(destination, minimumNodes);
  if (err == kNoErr) err = source->Close();
  if (err == kNoErr) err = destination->Flush();
  if (err == kNoErr) err = destination->SetNodeByteOrder(byteOrder, true);
  return err;
}
