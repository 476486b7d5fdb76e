// Fetching, validating and releasing nodes, and reading keys and records inside a node.
#include <cstring>

#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"
#include "hfs/BTreeStatus.h"

using namespace btnode;

namespace {

// Fetching a node goes through the tree's getBlockProc, and a node marked as read from storage
// must pass the structural check before it is handed out. The readers behind it then trust little:
// record access tests a record's offsets again, and the binary search runs on that access.
// BTreeHeldNodes sits on top and keeps one buffer per node number for a whole change, with a
// changed flag per slot that decides how the node is released. Each successful fetch sets held,
// and the matching release clears it.
uint32_t NodesInFile(const BTreeControlBlock* btcb) {
  const FileControlBlock* fcb = btcb->getFCBProc ? btcb->getFCBProc(btcb->tree) : nullptr;
  // Without a file block or a node size the length cannot be turned into nodes, so the control
  // block's count stands in.
  if (!fcb || btcb->nodeSize == 0) return btcb->totalNodes;
  const uint64_t nodes = fcb->fcbEOF / btcb->nodeSize;
  return nodes > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(nodes);
}

}  // namespace

// Checks run from links to kind, record count, offsets and leaf keys. The order matters: the count
// bounds the offset table, and the offsets must be proven before any key is read through them.
bool IsValidNode(const BTreeControlBlock* btcb, const uint8_t* node) {
  const uint32_t nodeSize = btcb->nodeSize;
  const uint32_t nodes = NodesInFile(btcb);
  // A link of 0, meaning no sibling, passes in any file of at least one node.
  if (FLink(node) >= nodes || BLink(node) >= nodes) return false;

  const int8_t kind = Kind(node);
  const uint8_t height = Height(node);
  switch (kind) {
    case kHeaderNode:
    case kMapNode:
      if (height != 0 || BLink(node) != 0) return false;
      break;
    case kIndexNode:
      if (height < 2 || height > btcb->treeDepth) return false;
      break;
    case kLeafNode:
      if (height != 1) return false;
      break;
    default:
      return false;
  }

  const uint32_t count = NumRecords(node);
  // Allows at least 8 bytes per record, so a 512-byte node holds at most (512 - 14) / 8 = 62. This
  // also keeps the offset table inside the node for the loop below.
  if (count < 1 || count > (nodeSize - kDescriptorSize) / 8) return false;

  // From the free-space offset down to record 0: even, inside the node, each below the one
  // checked before it; the free space ends where the offset table begins.
  uint32_t limit = nodeSize - 2 * (count + 1);
  for (uint32_t i = count + 1; i-- > 0;) {
    const uint32_t offset = RecordOffset(node, nodeSize, i);
    if ((offset & 1) || offset < kDescriptorSize || offset >= nodeSize) return false;
    // Only the free-space offset may equal its limit, as in a full node. With 3 records in 512
    // bytes the table begins at 504, so free space may start at 504 but record 2 must start below
    // it.
    if (i == count ? offset > limit : offset >= limit) return false;
    limit = offset;
  }

  if (kind == kLeafNode) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* key = node + RecordOffset(node, nodeSize, i);
      // The descending offsets checked above keep this size from wrapping below zero.
      if (RecordSize(node, nodeSize, i) < KeyFieldSize(btcb) + KeyLength(btcb, key)) return false;
    }
  }
  return true;
}

namespace {

// Fetches a node's block from the tree's storage with the given options; on failure the node
// holds nothing.
StatusCode FetchNodeBlock(BTreeControlBlock* btcb, uint32_t nodeNumber, uint32_t options, BTreeNode* node) {
  // Overwrites the descriptor without releasing it, so the caller must pass a node that holds
  // nothing.
  node->block = BlockDescriptor{};
  node->number = nodeNumber;
  node->held = false;
  if (nodeNumber >= btcb->totalNodes) return kBTInvalidNodeErr;
  node->block.blockSize = btcb->nodeSize;
  StatusCode err = btcb->getBlockProc(btcb->tree, nodeNumber, options, &node->block);
  if (err != kNoErr) {
    node->block = BlockDescriptor{};
    return err;
  }
  if (node->block.buffer == nullptr) {
    node->block = BlockDescriptor{};
    return kBTInvalidNodeErr;
  }
  node->held = true;
  return kNoErr;
}

}  // namespace

StatusCode GetUncheckedNode(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node) {
  return FetchNodeBlock(btcb, nodeNumber, kGetBlockUnchecked, node);
}

StatusCode GetNode(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node) {
  StatusCode err = FetchNodeBlock(btcb, nodeNumber, kGetBlockNormal, node);
  if (err != kNoErr) return err;
  // A node not flagged as read from storage skips the check, which would refuse a freshly zeroed
  // node because it has no records.
  if (node->block.readFromStorage) {
    if (!IsValidNode(btcb, node->Bytes())) {
      // A node judged bad is dropped from storage, so no copy of it is kept.
      ReleaseNode(btcb, node, kReleaseBlockDiscard);
      return kBTInvalidNodeErr;
    }
    node->block.readFromStorage = 0;
  }
  return kNoErr;
}

StatusCode ReleaseNode(BTreeControlBlock* btcb, BTreeNode* node, uint32_t options) {
  if (!node->held) return kNoErr;
  // Cleared before the storage call, so a second release does nothing, even after the first one
  // failed.
  node->held = false;
  StatusCode err = btcb->releaseBlockProc(btcb->tree, &node->block, options);
  node->block = BlockDescriptor{};
  return err;
}

StatusCode GetNewNode(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node) {
  const StatusCode err = FetchNodeBlock(btcb, nodeNumber, kGetBlockNewNode, node);
  if (err != kNoErr) return err;
  std::memset(node->block.buffer, 0, btcb->nodeSize);
  // With zero records, entry 0 is the free-space offset, so records can be added at once. Kind and
  // height are still zero and are left to the caller.
  SetRecordOffset(node->Bytes(), btcb->nodeSize, 0, uint16_t(kDescriptorSize));
  return kNoErr;
}

StatusCode CopyKey(const BTreeControlBlock* btcb, const uint8_t* key, uint8_t* destination) {
  const uint32_t length = KeyLength(btcb, key);
  if (length > btcb->maxKeyLength) return kBTInvalidNodeErr;
  const uint32_t size = KeyFieldSize(btcb) + length;
  std::memcpy(destination, key, size);
  // Zeroing the tail keeps bytes of a longer, earlier key out of the buffer. A one-byte length
  // field with length 6 copies 7 bytes and clears from byte 7 on.
  std::memset(destination + size, 0, kBTreeMaxKeyBufferSize - size);
  return kNoErr;
}

// The key and data pointers point into the node's buffer, so they serve only while the node is
// held.
StatusCode GetRecordByIndex(const BTreeControlBlock* btcb, const uint8_t* node, uint32_t index,
                            const uint8_t** key, const uint8_t** data, uint16_t* dataSize) {
  const uint32_t nodeSize = btcb->nodeSize;
  const uint32_t count = NumRecords(node);
  if (index >= count) return kBTRecordNotFoundErr;
  // The offset table must fit behind the descriptor before its entries are read.
  if (2 * (count + 1) > nodeSize - kDescriptorSize) return kBTInvalidNodeErr;
  const uint32_t start = RecordOffset(node, nodeSize, index);
  const uint32_t end = RecordOffset(node, nodeSize, index + 1);
  if (start < kDescriptorSize || end > nodeSize - 2 * (count + 1) || start + 2 > end)
    return kBTInvalidNodeErr;
  const uint8_t* k = node + start;
  // Data starts at an even offset, so an odd key size is padded: 1 + 6 = 7 becomes 8. A record
  // from 14 to 40 then has 40 - 14 - 8 = 18 data bytes.
  const uint32_t keySize = (KeyFieldSize(btcb) + KeyLength(btcb, k) + 1) & ~1u;
  if (keySize >= nodeSize || start + keySize > end) return kBTInvalidNodeErr;
  if (key) *key = k;
  if (data) *data = k + keySize;
  if (dataSize) *dataSize = uint16_t(end - start - keySize);
  return kNoErr;
}

StatusCode SearchNode(const BTreeControlBlock* btcb, const uint8_t* node, const uint8_t* key,
                      bool* found, uint16_t* index) {
  *found = false;
  *index = 0;
  if (btcb->keyCompareProc == nullptr) return kParamErr;  // opened without a key order
  int32_t lo = 0;
  // An empty node gives -1, which skips the loop and leaves index 0.
  int32_t hi = int32_t(NumRecords(node)) - 1;
  // When the loop ends, lo is the first record above the key. Searching 25 in 10, 20, 30, 40 tries
  // 20, then 30, and stops with lo = 2.
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const uint8_t* trial = nullptr;
    StatusCode err = GetRecordByIndex(btcb, node, uint32_t(mid), &trial, nullptr, nullptr);
    if (err != kNoErr) return err;
    const int32_t order = btcb->keyCompareProc(key, trial);
    if (order == 0) {
      *found = true;
      *index = uint16_t(mid);
      return kNoErr;
    }
    if (order > 0) lo = mid + 1;
    else hi = mid - 1;
  }
  *index = uint16_t(lo);
  return kNoErr;
}

StatusCode GetHintLeaf(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node, bool* usable) {
  *usable = false;
  StatusCode err = GetNode(btcb, nodeNumber, node);
  // Nothing is held here, since GetNode has already dropped a node that failed.
  if (err == kBTInvalidNodeErr) return kNoErr;
  if (err != kNoErr) return err;
  const uint8_t* n = node->Bytes();
  if (Kind(n) != kLeafNode || Height(n) != 1 || NumRecords(n) == 0)
    return ReleaseNode(btcb, node, kReleaseBlockUnchanged);
  *usable = true;
  return kNoErr;
}

// The held test is needed because a released slot keeps its old number.
BTreeNode* BTreeHeldNodes::Find(uint32_t nodeNumber) {
  for (auto& n : mNodes)
    if (n.held && n.number == nodeNumber) return &n;
  return nullptr;
}

// Clears the flag left by the slot's last node. The slot is not reserved until a fetch sets held.
BTreeNode* BTreeHeldNodes::FreeSlot() {
  for (int i = 0; i < kMaxNodes; ++i) {
    if (!mNodes[i].held) {
      mChanged[i] = false;
      return &mNodes[i];
    }
  }
  return nullptr;
}

// Repeated calls for one number return the same slot, and the pointer stays good until ReleaseAll.
// A ninth distinct node is refused.
StatusCode BTreeHeldNodes::Get(uint32_t nodeNumber, BTreeNode** node) {
  *node = Find(nodeNumber);
  if (*node != nullptr) return kNoErr;
  BTreeNode* slot = FreeSlot();
  if (slot == nullptr) return kBTInvalidNodeErr;
  StatusCode err = GetNode(mBTCB, nodeNumber, slot);
  if (err != kNoErr) return err;
  *node = slot;
  return kNoErr;
}

StatusCode BTreeHeldNodes::GetNew(uint32_t nodeNumber, BTreeNode** node) {
  *node = nullptr;
  if (Find(nodeNumber) != nullptr) return kBTInvalidNodeErr;  // a node in use is never new
  BTreeNode* slot = FreeSlot();
  if (slot == nullptr) return kBTInvalidNodeErr;
  StatusCode err = GetNewNode(mBTCB, nodeNumber, slot);
  if (err != kNoErr) return err;
  // Marked at once, because an unchanged release would not tell storage about the new contents.
  mChanged[slot - mNodes] = true;
  *node = slot;
  return kNoErr;
}

// Matches by address, so a copy of a BTreeNode marks nothing.
void BTreeHeldNodes::MarkChanged(const BTreeNode* node) {
  for (int i = 0; i < kMaxNodes; ++i)
    if (&mNodes[i] == node) mChanged[i] = true;
}

// Goes on after a failure so that no node stays held, and leaves the slots free for the next step.
StatusCode BTreeHeldNodes::ReleaseAll() {
  StatusCode first = kNoErr;
  for (int i = 0; i < kMaxNodes; ++i) {
    if (!mNodes[i].held) continue;
    StatusCode err = ReleaseNode(mBTCB, &mNodes[i], mChanged[i] ? kReleaseBlockChanged : kReleaseBlockUnchanged);
    mChanged[i] = false;
    if (first == kNoErr) first = err;
  }
  return first;
}
