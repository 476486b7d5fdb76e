// The bounded walk over the leaf records of a tree.
#include "btree/LeafRecordWalk.h"

#include "btree/BTreeFacts.h"
#include "btree/BTreeNodeLayout.h"
#include "hfs/BTreeStatus.h"

namespace {

// The most records the tree's nodes can hold (a valid node holds at most one record for
// every 8 bytes after its descriptor).
uint64_t RecordCapacity(BTreeAbstractClass* tree) {
  uint32_t totalNodes = 0;
  uint32_t nodeSize = 0;
  GetBTreeTotalNodes(tree, &totalNodes);
  GetBTreeNodeSize(tree, &nodeSize);
  const uint32_t perNode = nodeSize > btnode::kDescriptorSize ? (nodeSize - btnode::kDescriptorSize) / 8 : 0;
  return uint64_t(totalNodes) * perNode;
}

}  // namespace

void LeafRecordWalk::ResetLimits() {
  uint32_t totalNodes = 0;
  GetBTreeTotalNodes(mTreePtr, &totalNodes);
  mMoveLimit = totalNodes;
  mMoves = 0;
  mRecords = 0;
  mRecordLimit = RecordCapacity(mTreePtr);
}

StatusCode LeafRecordWalk::First(void* key, void* data, uint16_t bufferSize, uint16_t* dataSize) {
  if (mTreePtr == nullptr) return kBTNoTreeOpenErr;
  ResetLimits();
  uint32_t node = 0;
  StatusCode err = mTreePtr->GetRecord(-0x7FFF, key, data, bufferSize, dataSize, &node, nullptr);
  mNode = node;
  if (err == kNoErr && ++mRecords > mRecordLimit) return kBTInvalidNodeErr;
  return err;
}

StatusCode LeafRecordWalk::Next(void* key, void* data, uint16_t bufferSize, uint16_t* dataSize) {
  if (mTreePtr == nullptr) return kBTNoTreeOpenErr;
  uint32_t node = 0;
  StatusCode err = mTreePtr->GetRecord(1, key, data, bufferSize, dataSize, &node, nullptr);
  return Deliver(err, node);
}

StatusCode LeafRecordWalk::StartAfter(const void* key) {
  if (mTreePtr == nullptr) return kBTNoTreeOpenErr;
  ResetLimits();
  uint32_t node = 0;
  const StatusCode err = mTreePtr->SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, &node, nullptr);
  mNode = node;
  return err;
}

StatusCode LeafRecordWalk::ResumeAfter(const void* key) {
  if (mTreePtr == nullptr) return kBTNoTreeOpenErr;
  uint32_t node = 0;
  StatusCode err = mTreePtr->SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, &node, nullptr);
  // The record found may lie one node back from where the walk was; the changed tree may hold
  // more records than before.
  ++mMoveLimit;
  mRecordLimit = mRecords + RecordCapacity(mTreePtr);
  if (err == kNoErr && node != mNode) {
    mNode = node;
    if (++mMoves > mMoveLimit) return kBTInvalidNodeErr;
  }
  return err;
}

StatusCode LeafRecordWalk::Deliver(StatusCode status, uint32_t node) {
  if (status != kNoErr) return status;
  if (++mRecords > mRecordLimit) return kBTInvalidNodeErr;
  if (node != mNode) {
    mNode = node;
    if (++mMoves > mMoveLimit) return kBTInvalidNodeErr;
  }
  return kNoErr;
}
