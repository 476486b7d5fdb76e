// The engine's access to the nodes of an open tree: fetch and release with validation, keys and
// records inside a host-order node, the binary search of a node, hint leaves, and the set of
// nodes one step of a change holds.
#pragma once
#include <cstdint>

#include "btree/BTreeControlBlock.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"

// Node access. GetNode validates a node the tree hands out as needing it (readFromStorage) and
// discards one that fails (kBTInvalidNodeErr); one that passes has readFromStorage cleared.
// ReleaseNode passes the storage procedure's status up and clears the descriptor.
StatusCode GetNode(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node);
// A node as stored, not judged: for code that moves nodes whatever they hold (a free node is
// all zeros, which the validation refuses). The tree is told (kGetBlockUnchecked).
StatusCode GetUncheckedNode(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node);
StatusCode ReleaseNode(BTreeControlBlock* btcb, BTreeNode* node, uint32_t options);
// A zeroed node whose first record offset is 14, not read from storage.
StatusCode GetNewNode(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node);
// Validates a host-order node of the tree's node size (the rules applied by GetNode).
bool IsValidNode(const BTreeControlBlock* btcb, const uint8_t* node);

// Keys and records inside a host-order node.
inline uint32_t KeyFieldSize(const BTreeControlBlock* btcb) {  // 1, or 2 with big keys
  return (btcb->attributes & kBTBigKeysMask) ? 2 : 1;
}
inline uint32_t KeyLength(const BTreeControlBlock* btcb, const uint8_t* key) {  // the length field's value
  return (btcb->attributes & kBTBigKeysMask) ? LoadU16(key) : key[0];
}
// Copies a key with its length field into a buffer of kBTreeMaxKeyBufferSize bytes;
// a key longer than the tree's maximum key length is refused with kBTInvalidNodeErr.
StatusCode CopyKey(const BTreeControlBlock* btcb, const uint8_t* key, uint8_t* destination);
// Record i of a node: its key, its data and the data's size (32 past the last record,
// kBTInvalidNodeErr for a record that does not fit its offsets).
StatusCode GetRecordByIndex(const BTreeControlBlock* btcb, const uint8_t* node, uint32_t index,
                            const uint8_t** key, const uint8_t** data, uint16_t* dataSize);
// Binary search of a node: found, or the index at which the key would be inserted.
StatusCode SearchNode(const BTreeControlBlock* btcb, const uint8_t* node, const uint8_t* key,
                      bool* found, uint16_t* index);
// Fetches a node named by a hint or a sibling link that may be stale: usable is set when it is
// a leaf with records (the node is then held). A node number out of range or a node failing
// validation only leaves usable false; other fetch errors are returned.
StatusCode GetHintLeaf(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node, bool* usable);

// The nodes one step of a change holds, each fetched once (so that every change to a node goes
// to the same buffer) and released together, changed ones as changed.
class BTreeHeldNodes {
 public:
  explicit BTreeHeldNodes(BTreeControlBlock* btcb) : mBTCB(btcb) {}
  ~BTreeHeldNodes() { ReleaseAll(); }
  BTreeHeldNodes(const BTreeHeldNodes&) = delete;
  BTreeHeldNodes& operator=(const BTreeHeldNodes&) = delete;

  StatusCode Get(uint32_t nodeNumber, BTreeNode** node);
  StatusCode GetNew(uint32_t nodeNumber, BTreeNode** node);
  BTreeNode* Find(uint32_t nodeNumber);
  void MarkChanged(const BTreeNode* node);
  // Releases every node; returns the first failure.
  StatusCode ReleaseAll();

 private:
  static constexpr int kMaxNodes = 8;
  BTreeNode* FreeSlot();
  BTreeControlBlock* mBTCB;
  BTreeNode mNodes[kMaxNodes];
  bool mChanged[kMaxNodes] = {};
};
