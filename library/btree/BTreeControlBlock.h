// The engine's state of one open B-tree and the engine's internal operations on it: node
// fetch and release with validation, the allocation map, tree extension, the header update,
// record access inside a node and the descent from the root. The public operations are in
// BTreeEngine.h; tree maintenance builds on these.
#pragma once
#include <cstdint>

#include "btree/BTreeTypes.h"

// Flags of the control block.
constexpr uint32_t kBTHeaderDirty = 0x1;        // the header node must be rewritten
constexpr uint32_t kBTLastUsedUnknown = 0x2;    // lastUsedNode is no longer the highest used node

struct BTreeControlBlock {
  uint8_t keyCompareType = 0;
  uint8_t btreeType = 0;
  KeyCompareProc keyCompareProc = nullptr;
  GetFCBProcPtr getFCBProc = nullptr;
  BTreeAbstractClass* tree = nullptr;
  uint16_t treeDepth = 0;
  uint32_t rootNode = 0;
  uint32_t leafRecords = 0;
  uint32_t firstLeafNode = 0;
  uint32_t lastLeafNode = 0;
  uint16_t nodeSize = 0;          // 512 .. 32768
  uint16_t maxKeyLength = 0;
  uint32_t totalNodes = 0;
  uint32_t freeNodes = 0;
  uint32_t clumpSize = 0;
  uint32_t flags = 0;
  uint32_t attributes = 0;
  GetBlockProcPtr getBlockProc = nullptr;
  ReleaseBlockProcPtr releaseBlockProc = nullptr;
  SetEndOfForkProcPtr setEndOfForkProc = nullptr;
  BTreeIterator iterator;         // the tree's current position, kept for the tree object
  NodeCheckProc nodeCheckProc = nullptr;
  uint32_t lastUsedNode = 0;      // highest node marked in the map (see kBTLastUsedUnknown)
};

// One level of the path from the root to a leaf: the node and the record index taken in it.
struct BTreePathEntry {
  uint32_t node = 0;
  uint16_t index = 0;
};
// Indexed by level: 1 is the leaf level, treeDepth the root; one spare level above the root.
struct BTreePath {
  BTreePathEntry level[kBTreeMaxDepth + 2];
};

// A node fetched by the engine.
struct BTreeNode {
  BlockDescriptor block;
  uint32_t number = 0;
  bool held = false;
  uint8_t* Bytes() const { return static_cast<uint8_t*>(block.buffer); }
};

// Position in the walk over the map records (node 0's map record, then each map node's).
struct BTreeMapWalk {
  BTreeNode node;            // the node holding the current map record
  uint8_t* record = nullptr;
  uint32_t recordBytes = 0;
  uint64_t firstBit = 0;     // node number of the record's first bit
  uint32_t steps = 0;        // map records yielded so far (bounded by the node count)
};

// Node access. GetNode validates a node that came from storage and discards one that fails
// (kBTInvalidNodeErr); ReleaseNode passes the storage procedure's status up and clears the
// descriptor.
StatusCode GetNode(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node);
// A node as stored, not judged: for code that moves nodes whatever they hold (a free node is
// all zeros, which the validation refuses).
StatusCode GetUncheckedNode(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node);
StatusCode ReleaseNode(BTreeControlBlock* btcb, BTreeNode* node, uint32_t options);
// A zeroed node whose first record offset is 14, not read from storage.
StatusCode GetNewNode(BTreeControlBlock* btcb, uint32_t nodeNumber, BTreeNode* node);
// Validates a host-order node of the tree's node size (the rules applied by GetNode).
bool IsValidNode(const BTreeControlBlock* btcb, const uint8_t* node);

// Allocation map. GetMapRecord yields the next map record (779 past the last one); the walk
// holds one node, which ReleaseMapWalk gives back.
StatusCode GetMapRecord(BTreeControlBlock* btcb, BTreeMapWalk* walk);
StatusCode ReleaseMapWalk(BTreeControlBlock* btcb, BTreeMapWalk* walk, uint32_t options);
StatusCode AllocateNode(BTreeControlBlock* btcb, uint32_t* nodeNumber);
StatusCode FreeNode(BTreeControlBlock* btcb, uint32_t nodeNumber);
StatusCode ExtendTree(BTreeControlBlock* btcb, uint32_t newTotalNodes);
// Nodes the map describes (header map record and map nodes).
StatusCode MapCoverage(BTreeControlBlock* btcb, uint64_t* covered);
// Map nodes to add so that a map describing covered nodes describes newTotalNodes (0 when it
// already does).
uint32_t MapNodesNeeded(const BTreeControlBlock* btcb, uint64_t covered, uint32_t newTotalNodes);
// Writes count map nodes at firstNode onwards, chains them behind the last map node and marks
// them in use. The node count must already include them and the node file must hold them.
StatusCode AddMapNodes(BTreeControlBlock* btcb, uint32_t firstNode, uint32_t count);
// The highest node below limit whose map bit is set (0 when none).
StatusCode HighestMarkedNode(BTreeControlBlock* btcb, uint64_t limit, uint32_t* highest);
// Rewrites the header record when the header-dirty flag is set.
StatusCode UpdateHeader(BTreeControlBlock* btcb);

// Keys and records inside a host-order node.
uint32_t KeyFieldSize(const BTreeControlBlock* btcb);                  // 1, or 2 with big keys
uint32_t KeyLength(const BTreeControlBlock* btcb, const uint8_t* key); // the length field's value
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
// Descends from the root to the leaf where the key is or would go. Returns 0 (found), 32 (not
// found: index is the insertion position), 778 (empty tree) or an error; on 0 and 32 the leaf
// is held in leaf and the path is filled from the leaf level up to the root.
StatusCode SearchTree(BTreeControlBlock* btcb, const uint8_t* key, BTreePath* path,
                      BTreeNode* leaf, uint16_t* index);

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

// Leaves at least treeDepth + 1 free nodes, extending the tree when needed.
StatusCode ReserveFreeNodes(BTreeControlBlock* btcb);

// The open tree that a change of a record works on: kParamErr without fcb or iterator,
// kBTNoTreeOpenErr when no tree is open.
StatusCode TreeOfChange(FileControlBlock* fcb, const BTreeIterator* iterator, BTreeControlBlock** btcb);
// Ends a change: on failure the iterator no longer names a position.
StatusCode EndChange(BTreeIterator* iterator, StatusCode status);

// One record to place at one level of the tree.
struct BTreeInsertKey {
  const uint8_t* key = nullptr;   // with its length field
  uint16_t keyLength = 0;         // value to write in the length field
  const uint8_t* data = nullptr;
  uint16_t dataSize = 0;
  bool replacing = false;         // replaces an index record that was just removed
  bool skipRotate = false;        // split without trying the sibling first
};

// Bytes the record takes in a node (without its offset entry).
uint32_t InsertKeyRecordSize(const BTreeControlBlock* btcb, const BTreeInsertKey& record);

// Inserts a record at one level and carries the resulting parent updates, parent inserts and
// root splits up the path. With removeFirst the record at index is removed first; at an index
// level it must point at expectedChild. At the leaf level insertNode and insertIndex (may be
// null) receive where the record went.
StatusCode LevelInsert(BTreeControlBlock* btcb, BTreePath* path, uint32_t level,
                       uint32_t targetNumber, uint16_t index, const BTreeInsertKey& record,
                       bool removeFirst, uint32_t expectedChild, uint32_t* insertNode,
                       uint16_t* insertIndex);
