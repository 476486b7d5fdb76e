// Deleting leaf records. Emptied nodes are unlinked and freed, parent records follow the first
// keys of their children, and a root left with a single child gives way to it. Partly empty
// nodes are never merged with their siblings.
#include <cstring>

#include "btree/BTreeDelete.h"
#include "btree/BTreeAllocation.h"
#include "btree/BTreeInsert.h"
#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeSearch.h"
#include "btree/BTreeNodeLayout.h"

using namespace btnode;

namespace {

// While the root is an index node with one record, its only child becomes the root.
StatusCode ShrinkRoot(BTreeControlBlock* btcb) {
  while (btcb->treeDepth > 1) {
    BTreeNode root;
    StatusCode err = GetNode(btcb, btcb->rootNode, &root);
    if (err != kNoErr) return err;
    uint8_t* r = root.Bytes();
    if (Kind(r) != kIndexNode || NumRecords(r) != 1) return ReleaseNode(btcb, &root, kReleaseBlockUnchanged);
    const uint8_t* data = nullptr;
    uint16_t dataSize = 0;
    err = GetRecordByIndex(btcb, r, 0, nullptr, &data, &dataSize);
    const uint32_t child = (err == kNoErr && dataSize >= 4) ? LoadU32(data) : 0;
    if (child == 0 || child >= btcb->totalNodes || child == root.number) {
      ReleaseNode(btcb, &root, kReleaseBlockUnchanged);
      return kBTInvalidNodeErr;
    }
    const uint32_t oldRoot = root.number;
    std::memset(r, 0, btcb->nodeSize);
    btcb->rootNode = child;
    btcb->treeDepth = uint16_t(btcb->treeDepth - 1);
    btcb->flags |= kBTHeaderDirty;
    err = ReleaseNode(btcb, &root, kReleaseBlockChanged);
    if (err != kNoErr) return err;
    err = FreeNode(btcb, oldRoot);
    if (err != kNoErr) return err;
  }
  return kNoErr;
}

// Removes record index of the node on the path at the leaf level and carries the effects up.
StatusCode LevelDelete(BTreeControlBlock* btcb, BTreePath* path, uint16_t leafIndex) {
  uint32_t level = 1;
  uint32_t targetNumber = path->level[1].node;
  uint16_t index = leafIndex;
  uint32_t expectedChild = 0;
  const uint32_t nodeSize = btcb->nodeSize;

  for (;;) {
    if (level > btcb->treeDepth || targetNumber == 0) return kBTInvalidNodeErr;
    BTreeHeldNodes held(btcb);
    BTreeNode* target = nullptr;
    StatusCode err = held.Get(targetNumber, &target);
    if (err != kNoErr) return err;
    uint8_t* t = target->Bytes();
    if (Height(t) != level || Kind(t) != (level == 1 ? kLeafNode : kIndexNode) ||
        index >= NumRecords(t))
      return kBTInvalidNodeErr;
    if (expectedChild != 0) {
      const uint8_t* data = nullptr;
      uint16_t dataSize = 0;
      err = GetRecordByIndex(btcb, t, index, nullptr, &data, &dataSize);
      if (err != kNoErr || dataSize < 4 || LoadU32(data) != expectedChild) return kBTInvalidNodeErr;
    }
    RemoveRecord(t, nodeSize, index);
    held.MarkChanged(target);
    const bool isRoot = targetNumber == btcb->rootNode;

    if (NumRecords(t) > 0) {
      if (isRoot) {
        err = held.ReleaseAll();
        if (err != kNoErr) return err;
        return ShrinkRoot(btcb);
      }
      if (index != 0) return held.ReleaseAll();
      // The node's first key changed: its parent record is replaced.
      uint8_t key[kBTreeMaxKeyBufferSize];
      uint8_t child[4];
      const uint8_t* first = nullptr;
      err = GetRecordByIndex(btcb, t, 0, &first, nullptr, nullptr);
      if (err == kNoErr) err = CopyKey(btcb, first, key);
      if (err != kNoErr) return kBTInvalidNodeErr;
      StoreU32(child, targetNumber);
      BTreeInsertKey record;
      record.key = key;
      record.keyLength = (btcb->attributes & kBTVariableIndexKeysMask) ? uint16_t(KeyLength(btcb, key))
                                                                       : btcb->maxKeyLength;
      record.data = child;
      record.dataSize = 4;
      record.replacing = true;
      err = held.ReleaseAll();
      if (err != kNoErr) return err;
      const uint32_t parentLevel = level + 1;
      if (parentLevel > btcb->treeDepth) return kBTInvalidNodeErr;
      const BTreePathEntry parent = path->level[parentLevel];
      if (parent.node == 0) return kBTInvalidNodeErr;
      return LevelInsert(btcb, path, parentLevel, parent.node, parent.index, record, true,
                         targetNumber, nullptr, nullptr);
    }

    // The node is empty: its neighbours are linked to each other and it is freed.
    const uint32_t left = BLink(t);
    const uint32_t right = FLink(t);
    if (left == targetNumber || right == targetNumber) return kBTInvalidNodeErr;
    if (left != 0) {
      BTreeNode* l = nullptr;
      err = held.Get(left, &l);
      if (err != kNoErr) return err;
      if (FLink(l->Bytes()) != targetNumber) return kBTInvalidNodeErr;
      SetFLink(l->Bytes(), right);
      held.MarkChanged(l);
    }
    if (right != 0) {
      BTreeNode* r = nullptr;
      err = held.Get(right, &r);
      if (err != kNoErr) return err;
      if (BLink(r->Bytes()) != targetNumber) return kBTInvalidNodeErr;
      SetBLink(r->Bytes(), left);
      held.MarkChanged(r);
    }
    if (level == 1) {
      if (btcb->firstLeafNode == targetNumber) btcb->firstLeafNode = right;
      if (btcb->lastLeafNode == targetNumber) btcb->lastLeafNode = left;
      btcb->flags |= kBTHeaderDirty;
    }
    std::memset(t, 0, nodeSize);
    err = held.ReleaseAll();
    if (err != kNoErr) return err;
    err = FreeNode(btcb, targetNumber);
    if (err != kNoErr) return err;
    if (isRoot) {
      btcb->rootNode = 0;
      btcb->treeDepth = 0;
      btcb->flags |= kBTHeaderDirty;
      return kNoErr;
    }
    // Its record in the parent goes too.
    expectedChild = targetNumber;
    ++level;
    targetNumber = path->level[level].node;
    index = path->level[level].index;
  }
}

}  // namespace

StatusCode BTreeDeleteRecord(FileControlBlock* fcb, BTreeIterator* iterator) {
  BTreeControlBlock* btcb = nullptr;
  StatusCode open = TreeOfChange(fcb, iterator, &btcb);
  if (open != kNoErr) return open;
  auto fail = [&](StatusCode status) { return EndChange(iterator, status); };
  if (KeyLength(btcb, iterator->key) > btcb->maxKeyLength) return fail(kParamErr);

  BTreePath path;
  BTreeNode leaf;
  uint16_t index = 0;
  StatusCode err = SearchTree(btcb, iterator->key, &path, &leaf, &index);
  if (err == kBTRecordNotFoundErr || err == kBTEmptyTreeErr) {
    ReleaseNode(btcb, &leaf, kReleaseBlockUnchanged);
    return fail(kBTRecordNotFoundErr);
  }
  if (err != kNoErr) return fail(err);
  err = ReleaseNode(btcb, &leaf, kReleaseBlockUnchanged);
  // The parent's key may change length: keep room for splits on the way up.
  if (err == kNoErr && index == 0 && (btcb->attributes & kBTVariableIndexKeysMask))
    err = ReserveFreeNodes(btcb);
  if (err == kNoErr) err = LevelDelete(btcb, &path, index);
  if (err != kNoErr) return fail(err);
  if (btcb->leafRecords > 0) --btcb->leafRecords;
  btcb->flags |= kBTHeaderDirty;
  iterator->node = 0;  // the record is gone
  return kNoErr;
}
