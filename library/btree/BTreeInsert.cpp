// Inserting and replacing leaf records. Room is made in this order: a plain insert, moving
// records into a sibling (rotation), then a split. The default mode works to the left and keeps
// nodes about evenly filled; append mode (records arriving in key order) works to the right and
// fills every node completely. Free nodes are reserved before any change that may split.
#include <cstring>

#include "btree/BTreeInsert.h"
#include "btree/BTreeAllocation.h"
#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeSearch.h"
#include "btree/BTreeNodeLayout.h"

using namespace btnode;

namespace {

uint32_t Pad2(uint32_t n) { return (n + 1) & ~1u; }

bool AppendMode(const BTreeControlBlock* btcb) { return btcb->attributes & kBTAppendModeMask; }

// A node from GetNewNode is all zeros but for its first record offset: only its kind and
// height are left to set.
void MarkNewNode(uint8_t* n, int8_t kind, uint8_t height) {
  SetKind(n, kind);
  SetHeight(n, height);
}

// Remembers where a leaf insert went, most recent first, keeping one entry per leaf.
void NoteRecentInsert(BTreeControlBlock* btcb, uint32_t node, uint16_t index) {
  if (btcb->recentInsertNode[0] != node) {
    btcb->recentInsertNode[1] = btcb->recentInsertNode[0];
    btcb->recentInsertIndex[1] = btcb->recentInsertIndex[0];
  }
  btcb->recentInsertNode[0] = node;
  btcb->recentInsertIndex[0] = index;
}

// Records arriving in key order go just after the one inserted before them. In a leaf whose
// keys are in order, a key strictly between the records at index - 1 and index (or after the
// last) has index as the only place the binary search can find: true with that index; false
// when the leaf is not a recent one or the key lies elsewhere (the binary search decides then).
bool PlaceAfterRecentInsert(const BTreeControlBlock* btcb, const uint8_t* leaf, uint32_t leafNumber,
                            const uint8_t* key, uint16_t* index) {
  if (btcb->keyCompareProc == nullptr) return false;
  for (int i = 0; i < 2; ++i) {
    if (btcb->recentInsertNode[i] != leafNumber) continue;
    const uint32_t at = uint32_t(btcb->recentInsertIndex[i]) + 1;
    const uint32_t count = NumRecords(leaf);
    if (at > count) return false;
    const uint8_t* before = nullptr;
    if (GetRecordByIndex(btcb, leaf, at - 1, &before, nullptr, nullptr) != kNoErr ||
        btcb->keyCompareProc(key, before) <= 0)
      return false;
    if (at < count) {
      const uint8_t* after = nullptr;
      if (GetRecordByIndex(btcb, leaf, at, &after, nullptr, nullptr) != kNoErr ||
          btcb->keyCompareProc(key, after) >= 0)
        return false;
    }
    *index = uint16_t(at);
    return true;
  }
  return false;
}

// Writes the record into a node at index; false when it does not fit.
bool InsertInNode(const BTreeControlBlock* btcb, uint8_t* node, uint32_t index,
                  const BTreeInsertKey& record) {
  const uint32_t size = InsertKeyRecordSize(btcb, record);
  uint8_t* p = OpenRecordGap(node, btcb->nodeSize, index, size);
  if (p == nullptr) return false;
  const uint32_t field = KeyFieldSize(btcb);
  if (field == 2) StoreU16(p, record.keyLength);
  else p[0] = uint8_t(record.keyLength);
  // A fixed-length index key keeps its own bytes and is zero-filled to the written length.
  const uint32_t own = KeyLength(btcb, record.key);
  std::memcpy(p + field, record.key + field, own < record.keyLength ? own : record.keyLength);
  if (record.dataSize > 0) std::memcpy(p + Pad2(field + record.keyLength), record.data, record.dataSize);
  return true;
}

// The key of a node's first record as an index record pointing at the node.
StatusCode MakeIndexRecord(const BTreeControlBlock* btcb, const BTreeNode* node, uint8_t* keyBuffer,
                           uint8_t* childBuffer, BTreeInsertKey* record) {
  const uint8_t* key = nullptr;
  StatusCode err = GetRecordByIndex(btcb, node->Bytes(), 0, &key, nullptr, nullptr);
  if (err != kNoErr) return kBTInvalidNodeErr;
  err = CopyKey(btcb, key, keyBuffer);
  if (err != kNoErr) return err;
  StoreU32(childBuffer, node->number);
  record->key = keyBuffer;
  record->keyLength = (btcb->attributes & kBTVariableIndexKeysMask)
                          ? uint16_t(KeyLength(btcb, keyBuffer))
                          : btcb->maxKeyLength;
  record->data = childBuffer;
  record->dataSize = 4;
  return kNoErr;
}

// A sibling must be of the target's kind and level and link back to it.
bool IsSiblingOf(const uint8_t* sibling, const BTreeNode* target, bool toTheRight) {
  const uint8_t* t = target->Bytes();
  if (Kind(sibling) != Kind(t) || Height(sibling) != Height(t)) return false;
  return (toTheRight ? BLink(sibling) : FLink(sibling)) == target->number;
}

struct NodeInsertResult {
  BTreeNode* node = nullptr;  // where the record went
  uint16_t index = 0;
  bool updateParent = false;  // the target's first key changed (or may have)
  uint32_t newNode = 0;       // a node made by a split, still without a parent record
};

// Moves records from the target into its sibling (the left one in default mode, the right one
// in append mode) so that the new record fits, counting the new record at its index among the
// target's records. rotated stays false when no such move exists (nothing is changed then);
// 64 means a move that was computed to fit did not.
StatusCode Rotate(const BTreeControlBlock* btcb, BTreeNode* target, BTreeNode* sibling,
                  uint16_t index, const BTreeInsertKey& record, bool append, bool* rotated,
                  uint32_t* moved, NodeInsertResult* result) {
  const uint32_t nodeSize = btcb->nodeSize;
  uint8_t* t = target->Bytes();
  uint8_t* s = sibling->Bytes();
  const uint32_t count = NumRecords(t);
  const uint32_t total = count + 1;
  const uint32_t newSize = InsertKeyRecordSize(btcb, record);
  auto cost = [&](uint32_t k) {
    const uint32_t size = k < index ? RecordSize(t, nodeSize, k)
                          : k == index ? newSize
                                       : RecordSize(t, nodeSize, k - 1);
    return size + 2;
  };
  *rotated = false;
  *moved = 0;
  uint32_t targetUsed = UsedBytes(t, nodeSize) + newSize + 2;
  uint32_t siblingUsed = UsedBytes(s, nodeSize);
  uint32_t n = 0;
  if (!append) {
    while (n < total && targetUsed > siblingUsed) {
      const uint32_t c = cost(n++);
      targetUsed -= c;
      siblingUsed += c;
    }
    if (siblingUsed > nodeSize && n > 0) {
      const uint32_t c = cost(--n);
      targetUsed += c;
      siblingUsed -= c;
    }
  } else {
    while (n < total && targetUsed > nodeSize) {
      const uint32_t c = cost(total - 1 - n++);
      targetUsed -= c;
      siblingUsed += c;
    }
    if (siblingUsed > nodeSize && n > 0) {
      const uint32_t c = cost(total - 1 - --n);
      targetUsed += c;
      siblingUsed -= c;
    }
  }
  // The target must fit afterwards and keep at least one record.
  if (targetUsed > nodeSize || n == 0 || n == total) return kNoErr;

  if (!append) {
    if (index < n) {
      if (!MoveFirstRecordsToEnd(t, s, nodeSize, index)) return kBTRecordMoveErr;
      const uint16_t at = NumRecords(s);
      if (!InsertInNode(btcb, s, at, record)) return kBTRecordMoveErr;
      if (!MoveFirstRecordsToEnd(t, s, nodeSize, n - 1 - index)) return kBTRecordMoveErr;
      result->node = sibling;
      result->index = at;
    } else {
      if (!MoveFirstRecordsToEnd(t, s, nodeSize, n)) return kBTRecordMoveErr;
      if (!InsertInNode(btcb, t, index - n, record)) return kBTRecordMoveErr;
      result->node = target;
      result->index = uint16_t(index - n);
    }
  } else {
    const uint32_t boundary = total - n;  // sequence position of the first record moved
    if (index >= boundary) {
      if (!MoveLastRecordsToFront(t, s, nodeSize, n - 1)) return kBTRecordMoveErr;
      if (!InsertInNode(btcb, s, index - boundary, record)) return kBTRecordMoveErr;
      result->node = sibling;
      result->index = uint16_t(index - boundary);
    } else {
      if (!MoveLastRecordsToFront(t, s, nodeSize, n)) return kBTRecordMoveErr;
      if (!InsertInNode(btcb, t, index, record)) return kBTRecordMoveErr;
      result->node = target;
      result->index = index;
    }
  }
  *rotated = true;
  *moved = n;
  return kNoErr;
}

// Places one record into the target node: plain insert, rotation into the sibling, or split.
StatusCode NodeInsert(BTreeControlBlock* btcb, BTreeHeldNodes& held, BTreeNode* target,
                      uint16_t index, const BTreeInsertKey& record, NodeInsertResult* result) {
  const bool append = AppendMode(btcb);
  const bool isRoot = target->number == btcb->rootNode;
  uint8_t* t = target->Bytes();
  *result = NodeInsertResult{};
  if (index > NumRecords(t)) return kBTInvalidNodeErr;

  if (InsertInNode(btcb, t, index, record)) {
    held.MarkChanged(target);
    result->node = target;
    result->index = index;
    result->updateParent = index == 0 && !isRoot;
    return kNoErr;
  }

  const uint32_t siblingNumber = append ? FLink(t) : BLink(t);
  BTreeNode* sibling = nullptr;
  if (siblingNumber == target->number) return kBTInvalidNodeErr;
  if (siblingNumber != 0) {
    StatusCode err = held.Get(siblingNumber, &sibling);
    if (err != kNoErr) return err;
    if (!IsSiblingOf(sibling->Bytes(), target, append)) return kBTInvalidNodeErr;
    // In append mode records only move into the new node of a split: moving them to the
    // front of an existing right neighbour would change its first key behind its parent
    // record's back. (Appends work at the right edge, where no such neighbour exists.)
    if (!record.skipRotate && !append) {
      bool rotated = false;
      uint32_t moved = 0;
      err = Rotate(btcb, target, sibling, index, record, append, &rotated, &moved, result);
      if (err != kNoErr) return err;
      if (rotated) {
        held.MarkChanged(target);
        held.MarkChanged(sibling);
        result->updateParent = record.replacing || moved > 1 || index > 0;
        return kNoErr;
      }
    }
  }

  // Split: a new node between the target and its sibling, then a rotation into it.
  if (Height(t) == 1 && Kind(t) != kLeafNode) return kBTInvalidNodeErr;
  uint32_t newNumber = 0;
  StatusCode err = AllocateNode(btcb, &newNumber);
  if (err != kNoErr) return err;
  BTreeNode* fresh = nullptr;
  err = held.GetNew(newNumber, &fresh);
  if (err != kNoErr) return err;
  uint8_t* f = fresh->Bytes();
  MarkNewNode(f, Kind(t), Height(t));
  const bool leaf = Kind(t) == kLeafNode;
  if (!append) {
    SetFLink(f, target->number);
    SetBLink(f, BLink(t));
    if (sibling) SetFLink(sibling->Bytes(), newNumber);
    SetBLink(t, newNumber);
    if (leaf && sibling == nullptr) btcb->firstLeafNode = newNumber;
  } else {
    SetBLink(f, target->number);
    SetFLink(f, FLink(t));
    if (sibling) SetBLink(sibling->Bytes(), newNumber);
    SetFLink(t, newNumber);
    if (leaf && sibling == nullptr) btcb->lastLeafNode = newNumber;
  }
  btcb->flags |= kBTHeaderDirty;
  held.MarkChanged(target);
  if (sibling) held.MarkChanged(sibling);

  bool rotated = false;
  uint32_t moved = 0;
  err = Rotate(btcb, target, fresh, index, record, append, &rotated, &moved, result);
  if (err != kNoErr) return err;
  if (!rotated) return kBTRecordMoveErr;
  result->newNode = newNumber;
  result->updateParent = !isRoot && (record.replacing || moved > 1 || index > 0);
  return kNoErr;
}

// A new root above the two halves of a split root.
StatusCode AddNewRoot(BTreeControlBlock* btcb, BTreeHeldNodes& held, BTreeNode* left,
                      BTreeNode* right) {
  if (btcb->treeDepth >= kBTreeMaxDepth) return kBTRecordTooLargeErr;  // records too large for the nodes
  uint8_t leftKey[kBTreeMaxKeyBufferSize];
  uint8_t rightKey[kBTreeMaxKeyBufferSize];
  uint8_t leftChild[4];
  uint8_t rightChild[4];
  BTreeInsertKey leftRecord;
  BTreeInsertKey rightRecord;
  StatusCode err = MakeIndexRecord(btcb, left, leftKey, leftChild, &leftRecord);
  if (err == kNoErr) err = MakeIndexRecord(btcb, right, rightKey, rightChild, &rightRecord);
  if (err != kNoErr) return err;
  uint32_t rootNumber = 0;
  err = AllocateNode(btcb, &rootNumber);
  if (err != kNoErr) return err;
  BTreeNode* root = nullptr;
  err = held.GetNew(rootNumber, &root);
  if (err != kNoErr) return err;
  MarkNewNode(root->Bytes(), kIndexNode, uint8_t(btcb->treeDepth + 1));
  if (!InsertInNode(btcb, root->Bytes(), 0, leftRecord) ||
      !InsertInNode(btcb, root->Bytes(), 1, rightRecord))
    return kBTRecordTooLargeErr;
  btcb->treeDepth = uint16_t(btcb->treeDepth + 1);
  btcb->rootNode = rootNumber;
  btcb->flags |= kBTHeaderDirty;
  return kNoErr;
}

// Replaces a leaf record inside its node when the node has room: same size in place,
// otherwise removed and inserted again at the same index.
bool ReplaceInNode(const BTreeControlBlock* btcb, BTreeNode* leaf, uint16_t index,
                   const BTreeInsertKey& record) {
  const uint32_t nodeSize = btcb->nodeSize;
  uint8_t* n = leaf->Bytes();
  const uint32_t oldSize = RecordSize(n, nodeSize, index);
  const uint32_t newSize = InsertKeyRecordSize(btcb, record);
  if (newSize == oldSize) {
    const uint8_t* key = nullptr;
    const uint8_t* data = nullptr;
    uint16_t dataSize = 0;
    if (GetRecordByIndex(btcb, n, index, &key, &data, &dataSize) != kNoErr) return false;
    uint8_t* out = n + (data - n);
    if (record.dataSize > dataSize) return false;
    if (record.dataSize > 0) std::memcpy(out, record.data, record.dataSize);
    std::memset(out + record.dataSize, 0, dataSize - record.dataSize);
    return true;
  }
  if (newSize > oldSize + FreeBytes(n, nodeSize)) return false;
  RemoveRecord(n, nodeSize, index);
  return InsertInNode(btcb, n, index, record);
}

// Starts a change of a leaf record: the open tree, the caller's key and data checked (a key
// longer than the tree allows, a record larger than half a node) and the record to place.
StatusCode BeginLeafChange(FileControlBlock* fcb, BTreeIterator* iterator, const void* data,
                           uint16_t dataSize, BTreeControlBlock** tree, BTreeInsertKey* record) {
  StatusCode err = TreeOfChange(fcb, iterator, tree);
  if (err != kNoErr) return err;
  const BTreeControlBlock* btcb = *tree;
  const uint32_t keyLength = KeyLength(btcb, iterator->key);
  if ((dataSize > 0 && data == nullptr) || keyLength > btcb->maxKeyLength)
    return EndChange(iterator, kParamErr);
  record->key = iterator->key;
  record->keyLength = uint16_t(keyLength);
  record->data = static_cast<const uint8_t*>(data);
  record->dataSize = dataSize;
  if (Pad2(KeyFieldSize(btcb) + keyLength) + Pad2(dataSize) > btcb->nodeSize / 2u)
    return EndChange(iterator, kBTRecordTooLargeErr);
  return kNoErr;
}

// The first record of an empty tree makes a one-leaf tree.
StatusCode InsertFirstRecord(BTreeControlBlock* btcb, const BTreeInsertKey& record,
                             uint32_t* leafNumber) {
  if (btcb->freeNodes == 0) {
    StatusCode err = ExtendTree(btcb, btcb->totalNodes + 1);
    if (err != kNoErr) return err;
  }
  uint32_t number = 0;
  StatusCode err = AllocateNode(btcb, &number);
  if (err != kNoErr) return err;
  BTreeNode leaf;
  err = GetNewNode(btcb, number, &leaf);
  if (err != kNoErr) return err;
  MarkNewNode(leaf.Bytes(), kLeafNode, 1);
  if (!InsertInNode(btcb, leaf.Bytes(), 0, record)) {
    ReleaseNode(btcb, &leaf, kReleaseBlockDiscard);
    FreeNode(btcb, number);
    return kBTRecordTooLargeErr;
  }
  btcb->treeDepth = 1;
  btcb->rootNode = btcb->firstLeafNode = btcb->lastLeafNode = number;
  btcb->flags |= kBTHeaderDirty;
  *leafNumber = number;
  return ReleaseNode(btcb, &leaf, kReleaseBlockChanged);
}

// Whether a record passes the checks at the start of every insert through the tree classes
// (CheckKey, then BeginLeafChange). A record they refuse takes the ordinary way, which reports it.
bool AppendableRecord(const BTreeControlBlock* btcb, const BTreeInsertKey& record) {
  if (record.key == nullptr || (record.dataSize > 0 && record.data == nullptr)) return false;
  const uint32_t keyLength = KeyLength(btcb, record.key);
  return keyLength >= 1 && keyLength <= btcb->maxKeyLength &&
         Pad2(KeyFieldSize(btcb) + keyLength) + Pad2(record.dataSize) <= btcb->nodeSize / 2u;
}

// Appends records, in order, to the last leaf while each one's key is above the leaf's last key
// and the record fits, stopping at the first that does not (the caller takes the way through the
// root for it, which also reports whatever made the last leaf unusable). The leaf is fetched and
// released once for the run; each key is compared once, with the one before it, as a copy whose
// bytes past its length are zero (as the insert's own copy of a key is), so the key order reads
// the same bytes. *appended counts the records placed, index is where the last of them went; an
// error only when the changed leaf cannot be stored.
StatusCode AppendToLastLeaf(BTreeControlBlock* btcb, const BTreeInsertKey* records, uint32_t count,
                            uint32_t* appended, uint32_t* leafNumber, uint16_t* index) {
  *appended = 0;
  if (count == 0 || btcb->keyCompareProc == nullptr) return kNoErr;
  BTreeNode leaf;
  if (GetNode(btcb, btcb->lastLeafNode, &leaf) != kNoErr) return kNoErr;
  uint8_t* n = leaf.Bytes();
  uint16_t inLeaf = NumRecords(n);
  const uint8_t* lastKey = nullptr;
  if (Kind(n) != kLeafNode || Height(n) != 1 || FLink(n) != 0 || inLeaf == 0 ||
      GetRecordByIndex(btcb, n, inLeaf - 1u, &lastKey, nullptr, nullptr) != kNoErr) {
    ReleaseNode(btcb, &leaf, kReleaseBlockUnchanged);
    return kNoErr;
  }
  const uint32_t field = KeyFieldSize(btcb);
  alignas(2) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  uint32_t keyBytes = 0;  // bytes of key in use
  uint32_t placed = 0;
  for (; placed < count; ++placed) {
    BTreeInsertKey record = records[placed];
    record.keyLength = uint16_t(KeyLength(btcb, record.key));
    const uint32_t bytes = field + record.keyLength;
    std::memcpy(key, record.key, bytes);
    if (keyBytes > bytes) std::memset(key + bytes, 0, keyBytes - bytes);
    keyBytes = bytes;
    record.key = key;
    if (btcb->keyCompareProc(key, lastKey) <= 0 || !InsertInNode(btcb, n, inLeaf, record)) break;
    lastKey = n + RecordOffset(n, btcb->nodeSize, inLeaf);
    ++inLeaf;
  }
  if (placed == 0) {
    ReleaseNode(btcb, &leaf, kReleaseBlockUnchanged);
    return kNoErr;
  }
  *appended = placed;
  *leafNumber = leaf.number;
  *index = uint16_t(inLeaf - 1u);
  return ReleaseNode(btcb, &leaf, kReleaseBlockChanged);
}

// The index the search from the root takes in an index node whose keys are in order (the
// greatest key not above key, or record 0 when key is below them all), looked for from index
// start: i is the one when key is below record i + 1's key (or there is none) and, for i > 0,
// not below record i's. A split or merge below moves a record by one place, so the look steps at
// most kIndexSteps places from start; false when the index lies further off or a record cannot
// be read.
constexpr uint32_t kIndexSteps = 2;

bool FindTakenIndexNear(const BTreeControlBlock* btcb, const uint8_t* node, uint32_t start, const uint8_t* key,
                        uint32_t* taken) {
  const uint32_t count = NumRecords(node);
  if (count == 0) return false;
  uint32_t i = start < count ? start : count - 1;
  for (uint32_t steps = 0; steps <= kIndexSteps; ++steps) {
    const uint8_t* trial = nullptr;
    if (i > 0) {
      if (GetRecordByIndex(btcb, node, i, &trial, nullptr, nullptr) != kNoErr) return false;
      if (btcb->keyCompareProc(key, trial) < 0) {
        --i;
        continue;
      }
    }
    if (i + 1 < count) {
      if (GetRecordByIndex(btcb, node, i + 1, &trial, nullptr, nullptr) != kNoErr) return false;
      if (btcb->keyCompareProc(key, trial) >= 0) {
        ++i;
        continue;
      }
    }
    *taken = i;
    return true;
  }
  return false;
}

// In a tree of the engine's own nodes, the search from the root for key done again along the
// path earlier of a previous insert that needed one: from the root down, each index node's
// record on that path must still be the one the search takes, and the child is read from it.
// When every level holds (reused), path, leaf (held) and index are what SearchTree gives, with
// its status; otherwise nothing is held and the caller searches.
StatusCode SearchAlongPath(BTreeControlBlock* btcb, const BTreePath& earlier, const uint8_t* key, BTreePath* path,
                           BTreeNode* leaf, uint16_t* index, bool* reused) {
  *reused = false;
  const uint32_t depth = btcb->treeDepth;
  if (!(btcb->flags & kBTOwnNodesOnly) || btcb->keyCompareProc == nullptr || depth < 2 || depth > kBTreeMaxDepth)
    return kNoErr;
  BTreePath found;
  uint32_t nodeNumber = btcb->rootNode;
  for (uint32_t level = depth; level >= 2; --level) {
    const BTreePathEntry taken = earlier.level[level];
    if (nodeNumber == 0 || taken.node != nodeNumber) return kNoErr;
    BTreeNode node;
    if (GetNode(btcb, nodeNumber, &node) != kNoErr) return kNoErr;
    const uint8_t* n = node.Bytes();
    const uint8_t* data = nullptr;
    uint16_t dataSize = 0;
    uint32_t at = 0;
    const bool holds = Height(n) == level && Kind(n) == kIndexNode &&
                       FindTakenIndexNear(btcb, n, taken.index, key, &at) &&
                       GetRecordByIndex(btcb, n, at, nullptr, &data, &dataSize) == kNoErr && dataSize >= 4;
    const uint32_t child = holds ? LoadU32(data) : 0;
    if (ReleaseNode(btcb, &node, kReleaseBlockUnchanged) != kNoErr || !holds) return kNoErr;
    found.level[level] = {nodeNumber, uint16_t(at)};
    nodeNumber = child;
  }
  if (nodeNumber == 0 || GetNode(btcb, nodeNumber, leaf) != kNoErr) return kNoErr;
  const uint8_t* n = leaf->Bytes();
  bool match = false;
  uint16_t at = 0;
  StatusCode err = kNoErr;
  if (Height(n) != 1 || Kind(n) != kLeafNode) err = kBTInvalidNodeErr;
  else if (!PlaceAfterRecentInsert(btcb, n, nodeNumber, key, &at)) err = SearchNode(btcb, n, key, &match, &at);
  if (err != kNoErr) {
    ReleaseNode(btcb, leaf, kReleaseBlockUnchanged);
    *leaf = BTreeNode{};
    return kNoErr;
  }
  found.level[1] = {nodeNumber, at};
  *path = found;
  *index = at;
  *reused = true;
  return match ? kNoErr : kBTRecordNotFoundErr;
}

// SearchAlongPath over the two kept insert paths (the one used last first): first the one that
// ended in the hinted leaf (the run the record belongs to), then the other. *slot receives the
// kept path the result replaces: the one followed, else the hinted one, else the older one.
StatusCode SearchAlongInsertPaths(BTreeControlBlock* btcb, const uint8_t* key, uint32_t hintNode, BTreePath* path,
                                  BTreeNode* leaf, uint16_t* index, bool* reused, int* slot) {
  const int hinted = hintNode != 0 && btcb->insertPaths[1].level[1].node == hintNode ? 1 : 0;
  const bool hintMatches = hintNode != 0 && btcb->insertPaths[hinted].level[1].node == hintNode;
  *slot = hintMatches ? hinted : 1;
  for (int i = 0; i < 2; ++i) {
    const int tried = i == 0 ? hinted : 1 - hinted;
    StatusCode err = SearchAlongPath(btcb, btcb->insertPaths[tried], key, path, leaf, index, reused);
    if (*reused) {
      *slot = tried;
      return err;
    }
  }
  return kNoErr;
}

}  // namespace

StatusCode TreeOfChange(FileControlBlock* fcb, const BTreeIterator* iterator, BTreeControlBlock** btcb) {
  if (fcb == nullptr || iterator == nullptr) return kParamErr;
  *btcb = fcb->fcbBTCBPtr;
  return *btcb == nullptr ? kBTNoTreeOpenErr : kNoErr;
}

StatusCode EndChange(BTreeIterator* iterator, StatusCode status) {
  if (status != kNoErr) {
    iterator->node = 0;
    iterator->index = 0;
  }
  return status;
}

uint32_t InsertKeyRecordSize(const BTreeControlBlock* btcb, const BTreeInsertKey& record) {
  return Pad2(KeyFieldSize(btcb) + record.keyLength) + Pad2(record.dataSize);
}

StatusCode LevelInsert(BTreeControlBlock* btcb, BTreePath* path, uint32_t level,
                       uint32_t targetNumber, uint16_t index, const BTreeInsertKey& record,
                       bool removeFirst, uint32_t expectedChild, uint32_t* insertNode,
                       uint16_t* insertIndex) {
  const bool append = AppendMode(btcb);
  uint8_t primaryKey[kBTreeMaxKeyBufferSize];
  uint8_t secondaryKey[kBTreeMaxKeyBufferSize];
  uint8_t primaryChild[4];
  uint8_t secondaryChild[4];
  BTreeInsertKey primary = record;
  BTreeInsertKey secondary;
  bool hasSecondary = false;

  for (;;) {
    if (level > kBTreeMaxDepth) return kBTInvalidNodeErr;
    BTreeHeldNodes held(btcb);
    BTreeNode* target = nullptr;
    StatusCode err = held.Get(targetNumber, &target);
    if (err != kNoErr) return err;
    uint8_t* t = target->Bytes();
    if (Height(t) != level || Kind(t) != (level == 1 ? kLeafNode : kIndexNode))
      return kBTInvalidNodeErr;

    if (removeFirst) {
      if (index >= NumRecords(t)) return kBTInvalidNodeErr;
      if (expectedChild != 0) {
        const uint8_t* data = nullptr;
        uint16_t dataSize = 0;
        err = GetRecordByIndex(btcb, t, index, nullptr, &data, &dataSize);
        if (err != kNoErr || dataSize < 4 || LoadU32(data) != expectedChild) return kBTInvalidNodeErr;
      }
      RemoveRecord(t, btcb->nodeSize, index);
      held.MarkChanged(target);
    }

    const bool targetWasRoot = targetNumber == btcb->rootNode;
    NodeInsertResult first;
    err = NodeInsert(btcb, held, target, index, primary, &first);
    if (err != kNoErr) return err;
    if (level == 1) {
      if (insertNode) *insertNode = first.node->number;
      if (insertIndex) *insertIndex = first.index;
    }
    bool updateTarget = first.updateParent;
    uint32_t newNode = first.newNode;
    if (hasSecondary) {
      // The new node's key goes where the target's went (default mode) or just after it.
      NodeInsertResult second;
      const uint16_t at = uint16_t(append ? first.index + 1 : first.index);
      err = NodeInsert(btcb, held, first.node, at, secondary, &second);
      if (err != kNoErr) return err;
      if (first.newNode != 0 && second.newNode != 0) return kBTRecordMoveErr;
      if (second.updateParent && first.node == target) updateTarget = true;
      if (second.newNode != 0) newNode = second.newNode;
    }

    if (targetWasRoot) {
      if (newNode != 0) {
        BTreeNode* fresh = held.Find(newNode);
        if (fresh == nullptr) return kBTInvalidNodeErr;
        err = append ? AddNewRoot(btcb, held, target, fresh) : AddNewRoot(btcb, held, fresh, target);
        if (err != kNoErr) return err;
        path->level[level + 1] = {btcb->rootNode, 1};
      }
      return held.ReleaseAll();
    }
    if (!updateTarget && newNode == 0) return held.ReleaseAll();

    // What the parent level must do, with keys taken from the nodes as they are now.
    BTreeNode* fresh = newNode != 0 ? held.Find(newNode) : nullptr;
    if (newNode != 0 && fresh == nullptr) return kBTInvalidNodeErr;
    hasSecondary = false;
    if (updateTarget) {
      err = MakeIndexRecord(btcb, target, primaryKey, primaryChild, &primary);
      if (err != kNoErr) return err;
      primary.replacing = true;
      primary.skipRotate = fresh != nullptr;
      if (fresh != nullptr) {
        err = MakeIndexRecord(btcb, fresh, secondaryKey, secondaryChild, &secondary);
        if (err != kNoErr) return err;
        secondary.replacing = false;
        secondary.skipRotate = false;
        hasSecondary = true;
      }
    } else {
      err = MakeIndexRecord(btcb, fresh, primaryKey, primaryChild, &primary);
      if (err != kNoErr) return err;
      primary.replacing = false;
      primary.skipRotate = false;
    }
    err = held.ReleaseAll();
    if (err != kNoErr) return err;

    const uint32_t parentLevel = level + 1;
    if (parentLevel > btcb->treeDepth || path->level[parentLevel].node == 0) return kBTInvalidNodeErr;
    removeFirst = updateTarget;
    expectedChild = targetNumber;
    // A new node's key goes before the target's record, or after it in append mode.
    index = uint16_t(path->level[parentLevel].index + ((!updateTarget && append) ? 1 : 0));
    targetNumber = path->level[parentLevel].node;
    level = parentLevel;
  }
}

StatusCode BTreeInsertRecord(FileControlBlock* fcb, BTreeIterator* iterator, const void* data,
                             uint16_t dataSize, uint32_t hintNode) {
  BTreeControlBlock* btcb = nullptr;
  BTreeInsertKey record;
  StatusCode err = BeginLeafChange(fcb, iterator, data, dataSize, &btcb, &record);
  if (err != kNoErr) return err;
  auto fail = [&](StatusCode status) { return EndChange(iterator, status); };
  // The record is in the tree at (node, index): count it and leave the iterator on it.
  auto inserted = [&](uint32_t node, uint16_t index) {
    ++btcb->leafRecords;
    btcb->flags |= kBTHeaderDirty;
    iterator->node = node;
    iterator->index = index;
    return kNoErr;
  };

  // In append mode a record after the last one that fits into the last leaf goes there
  // without a search from the root (which would end at the same place).
  if (AppendMode(btcb) && btcb->lastLeafNode != 0 && btcb->treeDepth > 0) {
    uint32_t appendNode = 0;
    uint16_t appendIndex = 0;
    uint32_t appended = 0;
    err = AppendToLastLeaf(btcb, &record, 1, &appended, &appendNode, &appendIndex);
    if (err != kNoErr) return fail(err);
    if (appended == 1) return inserted(appendNode, appendIndex);
  }

  // The hinted leaf. Its keys lie between the index keys that lead to it, so a key strictly
  // between two of them, or above the last key of the last leaf, is where the search from the
  // root ends too; a key found there is in the tree. Anything else takes the search.
  if (hintNode != 0 && !AppendMode(btcb)) {
    BTreeNode hinted;
    bool usable = false;
    if (GetHintLeaf(btcb, hintNode, &hinted, &usable) == kNoErr && usable) {
      bool found = false;
      uint16_t at = 0;
      err = kNoErr;
      if (!(btcb->flags & kBTOwnNodesOnly) ||
          !PlaceAfterRecentInsert(btcb, hinted.Bytes(), hinted.number, iterator->key, &at))
        err = SearchNode(btcb, hinted.Bytes(), iterator->key, &found, &at);
      if (err == kNoErr && found) {
        ReleaseNode(btcb, &hinted, kReleaseBlockUnchanged);
        return fail(kBTDuplicateRecordErr);
      }
      const uint32_t count = NumRecords(hinted.Bytes());
      const bool inside = at > 0 && (at < count || FLink(hinted.Bytes()) == 0);
      if (err == kNoErr && inside && InsertInNode(btcb, hinted.Bytes(), at, record)) {
        const uint32_t number = hinted.number;
        err = ReleaseNode(btcb, &hinted, kReleaseBlockChanged);
        if (err != kNoErr) return fail(err);
        NoteRecentInsert(btcb, number, at);
        return inserted(number, at);
      }
      ReleaseNode(btcb, &hinted, kReleaseBlockUnchanged);
    }
  }

  BTreePath path;
  BTreeNode leaf;
  uint16_t index = 0;
  bool reused = false;
  int slot = 0;
  err = SearchAlongInsertPaths(btcb, iterator->key, hintNode, &path, &leaf, &index, &reused, &slot);
  if (!reused) err = SearchTree(btcb, iterator->key, &path, &leaf, &index);
  if (err == kNoErr || err == kBTRecordNotFoundErr) {
    // The path kept first is the one used last.
    if (slot == 1) btcb->insertPaths[1] = btcb->insertPaths[0];
    btcb->insertPaths[0] = path;
  }
  uint32_t insertNode = 0;
  uint16_t insertIndex = 0;
  if (err == kNoErr) {
    ReleaseNode(btcb, &leaf, kReleaseBlockUnchanged);
    return fail(kBTDuplicateRecordErr);
  }
  if (err == kBTEmptyTreeErr) {
    err = InsertFirstRecord(btcb, record, &insertNode);
    if (err != kNoErr) return fail(err);
  } else if (err != kBTRecordNotFoundErr) {
    return fail(err);
  } else {
    if (AppendMode(btcb) &&
        (leaf.number != btcb->lastLeafNode || index != NumRecords(leaf.Bytes()))) {
      ReleaseNode(btcb, &leaf, kReleaseBlockUnchanged);
      return fail(kBTAppendOrderErr);
    }
    if (index > 0 && InsertInNode(btcb, leaf.Bytes(), index, record)) {
      insertNode = leaf.number;
      insertIndex = index;
      err = ReleaseNode(btcb, &leaf, kReleaseBlockChanged);
      if (err != kNoErr) return fail(err);
    } else {
      // The reservation may move a tree's storage: no node is held across it.
      err = ReleaseNode(btcb, &leaf, kReleaseBlockUnchanged);
      if (err == kNoErr) err = ReserveFreeNodes(btcb);
      if (err == kNoErr)
        err = LevelInsert(btcb, &path, 1, path.level[1].node, index, record, false, 0, &insertNode,
                          &insertIndex);
      if (err != kNoErr) return fail(err);
    }
  }
  NoteRecentInsert(btcb, insertNode, insertIndex);
  return inserted(insertNode, insertIndex);
}

StatusCode BTreeAppendRecords(FileControlBlock* fcb, const BTreeInsertKey* records, uint32_t count,
                              uint32_t* taken) {
  if (taken == nullptr || (records == nullptr && count > 0)) return kParamErr;
  *taken = 0;
  if (fcb == nullptr) return kParamErr;
  BTreeControlBlock* btcb = fcb->fcbBTCBPtr;
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (!AppendMode(btcb) || btcb->lastLeafNode == 0 || btcb->treeDepth == 0) return kNoErr;
  // The run ends before the first record an insert would refuse.
  uint32_t acceptable = 0;
  while (acceptable < count && AppendableRecord(btcb, records[acceptable])) ++acceptable;
  uint32_t node = 0;
  uint16_t index = 0;
  StatusCode err = AppendToLastLeaf(btcb, records, acceptable, taken, &node, &index);
  if (err != kNoErr) {
    *taken = 0;
    return err;
  }
  if (*taken > 0) {
    btcb->leafRecords += *taken;
    btcb->flags |= kBTHeaderDirty;
  }
  return kNoErr;
}

StatusCode BTreeReplaceRecord(FileControlBlock* fcb, BTreeIterator* iterator, const void* data,
                              uint16_t dataSize) {
  BTreeControlBlock* btcb = nullptr;
  BTreeInsertKey record;
  StatusCode err = BeginLeafChange(fcb, iterator, data, dataSize, &btcb, &record);
  if (err != kNoErr) return err;
  auto fail = [&](StatusCode status) { return EndChange(iterator, status); };

  // The iterator's node first.
  if (iterator->node != 0) {
    BTreeNode hinted;
    bool usable = false;
    err = GetHintLeaf(btcb, iterator->node, &hinted, &usable);
    if (err == kNoErr && usable) {
      bool found = false;
      uint16_t index = 0;
      err = SearchNode(btcb, hinted.Bytes(), iterator->key, &found, &index);
      if (err == kNoErr && found && ReplaceInNode(btcb, &hinted, index, record)) {
        err = ReleaseNode(btcb, &hinted, kReleaseBlockChanged);
        if (err != kNoErr) return fail(err);
        iterator->index = index;
        return kNoErr;
      }
      ReleaseNode(btcb, &hinted, kReleaseBlockUnchanged);
    }
    iterator->node = 0;
  }

  BTreePath path;
  BTreeNode leaf;
  uint16_t index = 0;
  err = SearchTree(btcb, iterator->key, &path, &leaf, &index);
  if (err == kBTRecordNotFoundErr || err == kBTEmptyTreeErr) {
    ReleaseNode(btcb, &leaf, kReleaseBlockUnchanged);
    return fail(kBTRecordNotFoundErr);
  }
  if (err != kNoErr) return fail(err);
  if (ReplaceInNode(btcb, &leaf, index, record)) {
    const uint32_t number = leaf.number;
    err = ReleaseNode(btcb, &leaf, kReleaseBlockChanged);
    if (err != kNoErr) return fail(err);
    iterator->node = number;
    iterator->index = index;
    return kNoErr;
  }

  err = ReleaseNode(btcb, &leaf, kReleaseBlockUnchanged);
  if (err == kNoErr) err = ReserveFreeNodes(btcb);
  uint32_t insertNode = 0;
  uint16_t insertIndex = 0;
  record.replacing = true;
  if (err == kNoErr)
    err = LevelInsert(btcb, &path, 1, path.level[1].node, index, record, true, 0, &insertNode,
                      &insertIndex);
  if (err != kNoErr) return fail(err);
  iterator->node = insertNode;
  iterator->index = insertIndex;
  return kNoErr;
}
