// The bounded walk over the leaf records of a tree.
#include "btree/LeafRecordWalk.h"

#include "btree/BTreeFacts.h"
#include "hfs/BTreeStatus.h"

StatusCode LeafRecordWalk::First(void* key, void* data, uint16_t bufferSize, uint16_t* dataSize) {
  if (mTreePtr == nullptr) return kBTNoTreeOpenErr;
  uint32_t totalNodes = 0;
  GetBTreeTotalNodes(mTreePtr, &totalNodes);
  mMoveLimit = totalNodes;
  mMoves = 0;
  uint32_t node = 0;
  StatusCode err = mTreePtr->GetRecord(-0x7FFF, key, data, bufferSize, dataSize, &node, nullptr);
  mNode = node;
  return err;
}

StatusCode LeafRecordWalk::Next(void* key, void* data, uint16_t bufferSize, uint16_t* dataSize) {
  if (mTreePtr == nullptr) return kBTNoTreeOpenErr;
  uint32_t node = 0;
  StatusCode err = mTreePtr->GetRecord(1, key, data, bufferSize, dataSize, &node, nullptr);
  return Deliver(err, node);
}

StatusCode LeafRecordWalk::ResumeAfter(const void* key) {
  if (mTreePtr == nullptr) return kBTNoTreeOpenErr;
  uint32_t node = 0;
  StatusCode err = mTreePtr->SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, &node, nullptr);
  // The record found may lie one node back from where the walk was.
  ++mMoveLimit;
  if (err == kNoErr) err = Deliver(err, node);
  return err;
}

StatusCode LeafRecordWalk::Deliver(StatusCode status, uint32_t node) {
  if (status != kNoErr) return status;
  if (node != mNode) {
    mNode = node;
    if (++mMoves > mMoveLimit) return kBTInvalidNodeErr;
  }
  return kNoErr;
}
