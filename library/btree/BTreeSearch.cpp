// Finding records by key (with position hints) and stepping through the leaf records.
#include <algorithm>
#include <cstring>

#include "btree/BTreeSearch.h"
#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"

using namespace btnode;

namespace {

bool IsLeafWithRecords(const uint8_t* node) {
  return Kind(node) == kLeafNode && Height(node) == 1 && NumRecords(node) > 0;
}

void ClearIterator(BTreeIterator* iterator) {
  if (iterator == nullptr) return;
  iterator->node = 0;
  iterator->index = 0;
  iterator->reserved1 = 0;
  iterator->reserved2 = 0;
  std::memset(iterator->key, 0, sizeof(iterator->key));
}

// A caller's key must fit the iterator's key buffer and the tree's key length.
bool IsUsableKey(const BTreeControlBlock* btcb, const uint8_t* key) {
  return KeyLength(btcb, key) <= btcb->maxKeyLength;
}

// Copies record data into the caller's buffer (up to its capacity) and reports the full size.
void DeliverRecord(const uint8_t* data, uint16_t dataSize, BTreeRecordBuffer* record,
                   uint16_t* recordSize) {
  if (record != nullptr) {
    const uint64_t capacity = uint64_t(record->itemSize) * record->itemCount;
    const uint64_t count = std::min<uint64_t>(capacity, dataSize);
    if (count > 0 && record->bufferAddress != nullptr)
      std::memcpy(record->bufferAddress, data, size_t(count));
    record->dataPtr = data;
  }
  if (recordSize != nullptr) *recordSize = dataSize;
}

// Where the iterator's key is, or would go, among the leaves.
struct IteratorPosition {
  BTreeNode left;
  BTreeNode middle;
  BTreeNode right;
  uint16_t index = 0;
  bool found = false;
};

void ReleasePosition(BTreeControlBlock* btcb, IteratorPosition* pos) {
  ReleaseNode(btcb, &pos->left, kReleaseBlockUnchanged);
  ReleaseNode(btcb, &pos->middle, kReleaseBlockUnchanged);
  ReleaseNode(btcb, &pos->right, kReleaseBlockUnchanged);
}

StatusCode FindIteratorPosition(BTreeControlBlock* btcb, const BTreeIterator* iterator,
                                IteratorPosition* pos, bool positionKnown) {
  if (iterator == nullptr) return kBTNoIteratorErr;
  const uint8_t* key = iterator->key;
  bool usable = false;
  if (positionKnown && iterator->node != 0) {
    StatusCode err = GetHintLeaf(btcb, iterator->node, &pos->middle, &usable);
    if (err != kNoErr) return err;
    if (usable && iterator->index < NumRecords(pos->middle.Bytes())) {
      pos->found = true;
      pos->index = iterator->index;
      return kNoErr;
    }
    ReleaseNode(btcb, &pos->middle, kReleaseBlockUnchanged);
    usable = false;
  }
  if (iterator->node != 0) {
    StatusCode err = GetHintLeaf(btcb, iterator->node, &pos->middle, &usable);
    if (err != kNoErr) return err;
  }
  if (usable) {
    uint16_t index = 0;
    bool found = false;
    StatusCode err = SearchNode(btcb, pos->middle.Bytes(), key, &found, &index);
    if (err != kNoErr) return err;
    const uint16_t count = NumRecords(pos->middle.Bytes());
    if (found) {
      pos->found = true;
      pos->index = index;
      return kNoErr;
    }
    if (index == 0) {
      const uint32_t leftNumber = BLink(pos->middle.Bytes());
      if (leftNumber == 0) {
        pos->index = 0;
        return kNoErr;
      }
      bool leftUsable = false;
      err = GetHintLeaf(btcb, leftNumber, &pos->left, &leftUsable);
      if (err != kNoErr) return err;
      if (leftUsable) {
        uint16_t leftIndex = 0;
        bool leftFound = false;
        err = SearchNode(btcb, pos->left.Bytes(), key, &leftFound, &leftIndex);
        if (err != kNoErr) return err;
        const uint16_t leftCount = NumRecords(pos->left.Bytes());
        if (leftFound || (leftIndex > 0 && leftIndex < leftCount)) {
          pos->right = pos->middle;
          pos->middle = pos->left;
          pos->left = BTreeNode{};
          pos->found = leftFound;
          pos->index = leftIndex;
          return kNoErr;
        }
        if (leftIndex == leftCount) {
          pos->index = 0;
          return kNoErr;
        }
      }
    } else if (index == count) {
      const uint32_t rightNumber = FLink(pos->middle.Bytes());
      if (rightNumber == 0) {
        pos->index = count;
        return kNoErr;
      }
      bool rightUsable = false;
      err = GetHintLeaf(btcb, rightNumber, &pos->right, &rightUsable);
      if (err != kNoErr) return err;
      if (rightUsable) {
        uint16_t rightIndex = 0;
        bool rightFound = false;
        err = SearchNode(btcb, pos->right.Bytes(), key, &rightFound, &rightIndex);
        if (err != kNoErr) return err;
        if (rightFound || rightIndex < NumRecords(pos->right.Bytes())) {
          pos->left = pos->middle;
          pos->middle = pos->right;
          pos->right = BTreeNode{};
          pos->found = rightFound;
          pos->index = rightIndex;
          return kNoErr;
        }
      }
    }
  }

  // No usable hint: descend from the root.
  ReleasePosition(btcb, pos);
  BTreePath path;
  uint16_t index = 0;
  StatusCode err = SearchTree(btcb, key, &path, &pos->middle, &index);
  if (err != kNoErr && err != kBTRecordNotFoundErr) return err;
  pos->found = err == kNoErr;
  pos->index = index;
  return kNoErr;
}

// Fetches a sibling leaf during iteration; it must be a leaf with records.
StatusCode GetSiblingLeaf(BTreeControlBlock* btcb, uint32_t number, BTreeNode* node) {
  if (node->held) return kNoErr;
  StatusCode err = GetNode(btcb, number, node);
  if (err != kNoErr) return err;
  if (!IsLeafWithRecords(node->Bytes())) {
    ReleaseNode(btcb, node, kReleaseBlockUnchanged);
    return kBTInvalidNodeErr;
  }
  return kNoErr;
}

// Whether the record reached from the iterator's key lies the right way from it: above the key
// for the next record, below it for the previous one, not below it for the current one.
bool StepsAwayFrom(const BTreeControlBlock* btcb, uint32_t operation, const uint8_t* from, const uint8_t* reached) {
  if (btcb->keyCompareProc == nullptr) return true;
  if (operation != kBTreeNextRecord && operation != kBTreePrevRecord && operation != kBTreeCurrentRecord) return true;
  const int32_t order = btcb->keyCompareProc(reached, from);
  if (operation == kBTreeNextRecord) return order > 0;
  if (operation == kBTreePrevRecord) return order < 0;
  return order >= 0;
}

// Moves a checked key (its size at most the buffer's) into the tree's position. The bytes past
// the position's own key are zero, as every search and step leaves them: only the part of the
// old key that the new one does not cover is cleared, and the buffer ends as CopyKey leaves it.
void MoveKeyIntoPosition(const BTreeControlBlock* btcb, const uint8_t* key, uint32_t size, uint8_t* position) {
  uint32_t oldSize = KeyFieldSize(btcb) + KeyLength(btcb, position);
  if (oldSize > kBTreeMaxKeyBufferSize) oldSize = kBTreeMaxKeyBufferSize;
  std::memcpy(position, key, size);
  if (oldSize > size) std::memset(position + size, 0, oldSize - size);
}

}  // namespace

StatusCode SearchTree(BTreeControlBlock* btcb, const uint8_t* key, BTreePath* path,
                      BTreeNode* leaf, uint16_t* index) {
  *leaf = BTreeNode{};
  *index = 0;
  *path = BTreePath{};
  if (btcb->treeDepth == 0) return kBTEmptyTreeErr;
  if (btcb->treeDepth > kBTreeMaxDepth) return kBTInvalidNodeErr;

  uint32_t nodeNumber = btcb->rootNode;
  for (uint32_t level = btcb->treeDepth; level >= 1; --level) {
    if (nodeNumber == 0) return kBTInvalidNodeErr;
    BTreeNode node;
    StatusCode err = GetNode(btcb, nodeNumber, &node);
    if (err != kNoErr) return err;
    const uint8_t* n = node.Bytes();
    const int8_t expectedKind = level == 1 ? kLeafNode : kIndexNode;
    if (Height(n) != level || Kind(n) != expectedKind) {
      // A node out of place is not kept: a later read goes back to the disk.
      ReleaseNode(btcb, &node, kReleaseBlockDiscard);
      return kBTInvalidNodeErr;
    }
    bool found = false;
    uint16_t at = 0;
    err = SearchNode(btcb, n, key, &found, &at);
    if (err != kNoErr) {
      ReleaseNode(btcb, &node, err == kBTInvalidNodeErr ? kReleaseBlockDiscard : kReleaseBlockUnchanged);
      return err;
    }
    if (level == 1) {
      path->level[1] = {nodeNumber, at};
      *leaf = node;
      *index = at;
      return found ? kNoErr : kBTRecordNotFoundErr;
    }
    // The child whose first key is the greatest not above the search key (record 0 when the
    // key is below every key of the node).
    if (!found && at > 0) --at;
    path->level[level] = {nodeNumber, at};
    const uint8_t* data = nullptr;
    uint16_t dataSize = 0;
    err = GetRecordByIndex(btcb, n, at, nullptr, &data, &dataSize);
    if (err == kNoErr && dataSize < 4) err = kBTInvalidNodeErr;
    if (err != kNoErr) {
      ReleaseNode(btcb, &node, kReleaseBlockDiscard);
      return kBTInvalidNodeErr;
    }
    nodeNumber = LoadU32(data);
    err = ReleaseNode(btcb, &node, kReleaseBlockUnchanged);
    if (err != kNoErr) return err;
  }
  return kBTInvalidNodeErr;
}

StatusCode BTreeSearchRecord(FileControlBlock* fcb, BTreeIterator* iterator, uint32_t hintNode,
                             BTreeRecordBuffer* record, uint16_t* recordSize,
                             BTreeIterator* resultIterator) {
  auto failWith = [&](StatusCode status) {
    if (recordSize) *recordSize = 0;
    ClearIterator(resultIterator);
    return status;
  };
  if (fcb == nullptr || iterator == nullptr) return failWith(kParamErr);
  BTreeControlBlock* btcb = fcb->fcbBTCBPtr;
  if (btcb == nullptr) return failWith(kBTNoTreeOpenErr);
  if (!IsUsableKey(btcb, iterator->key)) return failWith(kParamErr);
  const uint8_t* key = iterator->key;

  BTreeNode node;
  uint16_t index = 0;
  bool found = false;

  // The hints: the iterator's node, then hintNode. A hint that cannot be used is dropped.
  const uint32_t hints[2] = {iterator->node, hintNode};
  for (int h = 0; h < 2 && !found; ++h) {
    const uint32_t hint = hints[h];
    if (hint == 0 || hint == 0xFFFFFFFFu || (h == 1 && hint == iterator->node)) continue;
    bool usable = false;
    StatusCode err = GetHintLeaf(btcb, hint, &node, &usable);
    if (err != kNoErr || !usable) {
      if (h == 0) iterator->node = 0;
      continue;
    }
    err = SearchNode(btcb, node.Bytes(), key, &found, &index);
    if (err != kNoErr || !found) {
      found = false;
      ReleaseNode(btcb, &node, kReleaseBlockUnchanged);
      if (h == 0) iterator->node = 0;
    }
  }

  StatusCode result = kNoErr;
  if (!found) {
    BTreePath path;
    result = SearchTree(btcb, key, &path, &node, &index);
    if (result == kBTEmptyTreeErr) {
      if (recordSize) *recordSize = 0;
      if (resultIterator && resultIterator != iterator) *resultIterator = *iterator;
      if (resultIterator) {
        resultIterator->node = 0;
        resultIterator->index = 0;
        resultIterator->reserved1 = resultIterator->reserved2 = 0;
      }
      return kBTRecordNotFoundErr;
    }
    if (result != kNoErr && result != kBTRecordNotFoundErr) return failWith(result);
    found = result == kNoErr;
  }

  const uint8_t* foundKey = nullptr;
  if (found) {
    const uint8_t* data = nullptr;
    uint16_t dataSize = 0;
    StatusCode err = GetRecordByIndex(btcb, node.Bytes(), index, &foundKey, &data, &dataSize);
    if (err != kNoErr) {
      ReleaseNode(btcb, &node, kReleaseBlockDiscard);
      return failWith(err);
    }
    DeliverRecord(data, dataSize, record, recordSize);
  }

  if (resultIterator != nullptr) {
    StatusCode err = kNoErr;
    if (found) {
      err = CopyKey(btcb, foundKey, resultIterator->key);
    } else if (resultIterator != iterator) {
      std::memcpy(resultIterator->key, iterator->key, sizeof(resultIterator->key));
    }
    if (err != kNoErr) {
      ReleaseNode(btcb, &node, kReleaseBlockDiscard);
      return failWith(err);
    }
    resultIterator->node = node.number;
    resultIterator->index = index;
    resultIterator->reserved1 = resultIterator->reserved2 = 0;
  }
  StatusCode err = ReleaseNode(btcb, &node, kReleaseBlockUnchanged);
  if (err != kNoErr) return failWith(err);
  return found ? kNoErr : kBTRecordNotFoundErr;
}

StatusCode BTreeIterateRecord(FileControlBlock* fcb, uint32_t operation, BTreeIterator* iterator,
                              BTreeRecordBuffer* record, uint16_t* recordSize, bool positionKnown) {
  if (fcb == nullptr) return kParamErr;
  BTreeControlBlock* btcb = fcb->fcbBTCBPtr;
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (operation > kBTreeCurrentRecord) return kBTUnknownOperationErr;

  IteratorPosition pos;
  BTreeNode* node = nullptr;  // the node holding the record returned
  uint16_t index = 0;
  StatusCode err = kNoErr;

  switch (operation) {
    case kBTreeFirstRecord:
    case kBTreeLastRecord: {
      const uint32_t number = operation == kBTreeFirstRecord ? btcb->firstLeafNode : btcb->lastLeafNode;
      if (number == 0) {
        err = kBTRecordNotFoundErr;
        break;
      }
      err = GetNode(btcb, number, &pos.middle);
      if (err != kNoErr) break;
      if (!IsLeafWithRecords(pos.middle.Bytes())) {
        err = kBTInvalidNodeErr;
        break;
      }
      node = &pos.middle;
      index = operation == kBTreeFirstRecord ? 0 : uint16_t(NumRecords(pos.middle.Bytes()) - 1);
      break;
    }
    case kBTreeNextRecord:
    case kBTreePrevRecord:
    case kBTreeCurrentRecord: {
      if (iterator != nullptr && !IsUsableKey(btcb, iterator->key)) {
        err = kParamErr;
        break;
      }
      err = FindIteratorPosition(btcb, iterator, &pos, positionKnown);
      if (err != kNoErr) break;
      const uint16_t count = NumRecords(pos.middle.Bytes());
      if (operation == kBTreePrevRecord) {
        if (pos.index > 0) {
          node = &pos.middle;
          index = uint16_t(pos.index - 1);
          break;
        }
        const uint32_t leftNumber = BLink(pos.middle.Bytes());
        if (leftNumber == 0) {
          err = kBTBeforeFirstRecordErr;
          break;
        }
        err = GetSiblingLeaf(btcb, leftNumber, &pos.left);
        if (err != kNoErr) break;
        node = &pos.left;
        index = uint16_t(NumRecords(pos.left.Bytes()) - 1);
        break;
      }
      // Next: the record after the key; current: the key's record or the first one after it.
      uint32_t at = pos.index;
      if (operation == kBTreeNextRecord && pos.found) ++at;
      if (at < count) {
        node = &pos.middle;
        index = uint16_t(at);
        break;
      }
      const uint32_t rightNumber = FLink(pos.middle.Bytes());
      if (rightNumber == 0) {
        err = kBTRecordNotFoundErr;
        break;
      }
      err = GetSiblingLeaf(btcb, rightNumber, &pos.right);
      if (err != kNoErr) break;
      node = &pos.right;
      index = 0;
      break;
    }
  }

  if (err == kNoErr) {
    const uint8_t* key = nullptr;
    const uint8_t* data = nullptr;
    uint16_t dataSize = 0;
    err = GetRecordByIndex(btcb, node->Bytes(), index, &key, &data, &dataSize);
    // Stepping from a key must move away from it: on a damaged tree whose keys are out of
    // order the search for the key can land behind it, and the walk would go round for ever.
    if (err == kNoErr && iterator != nullptr && !StepsAwayFrom(btcb, operation, iterator->key, key))
      err = kBTInvalidNodeErr;
    if (err == kNoErr && iterator != nullptr) err = CopyKey(btcb, key, iterator->key);
    if (err == kNoErr) {
      DeliverRecord(data, dataSize, record, recordSize);
      if (iterator != nullptr) {
        iterator->node = node->number;
        iterator->index = index;
        iterator->reserved1 = iterator->reserved2 = 0;
      }
    } else {
      ReleaseNode(btcb, node, kReleaseBlockDiscard);
    }
  }
  ReleasePosition(btcb, &pos);
  if (err == kBTEmptyTreeErr || err == kBTEndOfIterationErr) err = kBTRecordNotFoundErr;
  if (err != kNoErr) {
    if (recordSize) *recordSize = 0;
    ClearIterator(iterator);
  }
  return err;
}

bool BTreeStepKnownNodes(const BTreeControlBlock* btcb, BTreeKnownNodeProc knownNode, const void* tree,
                         uint32_t operation, BTreeIterator* iterator, BTreeRecordBuffer* record,
                         uint16_t* recordSize, bool leavesInOrder) {
  if (btcb == nullptr || knownNode == nullptr || iterator == nullptr || iterator->node == 0) return false;
  if (operation != kBTreeNextRecord && operation != kBTreePrevRecord) return false;
  // What a step from the known position checks first: a usable key, and a leaf with records
  // that still holds the position's index.
  if (!IsUsableKey(btcb, iterator->key)) return false;
  const uint8_t* leaf = knownNode(tree, iterator->node);
  if (leaf == nullptr || !IsLeafWithRecords(leaf)) return false;
  const uint32_t count = NumRecords(leaf);
  if (iterator->index >= count) return false;
  // The record after or before the position: in the same leaf, or first or last in the sibling,
  // which must be a leaf with records.
  const bool next = operation == kBTreeNextRecord;
  uint32_t number = iterator->node;
  uint32_t index = next ? iterator->index + 1u : iterator->index - 1u;
  bool sameLeaf = true;
  if (next ? index >= count : iterator->index == 0) {
    sameLeaf = false;
    number = next ? FLink(leaf) : BLink(leaf);
    if (number == 0) return false;
    leaf = knownNode(tree, number);
    if (leaf == nullptr || !IsLeafWithRecords(leaf)) return false;
    index = next ? 0 : NumRecords(leaf) - 1u;
  }
  const uint8_t* key = nullptr;
  const uint8_t* data = nullptr;
  uint16_t dataSize = 0;
  if (GetRecordByIndex(btcb, leaf, index, &key, &data, &dataSize) != kNoErr) return false;
  // The step must move away from the key (keys out of order), and the key it reaches must be
  // one the tree's position can hold and hand out.
  if (!(leavesInOrder && sameLeaf) && !StepsAwayFrom(btcb, operation, iterator->key, key)) return false;
  const uint32_t length = KeyLength(btcb, key);
  if (length < 1 || length > btcb->maxKeyLength) return false;
  MoveKeyIntoPosition(btcb, key, KeyFieldSize(btcb) + length, iterator->key);
  DeliverRecord(data, dataSize, record, recordSize);
  iterator->node = number;
  iterator->index = uint16_t(index);
  iterator->reserved1 = iterator->reserved2 = 0;
  return true;
}
