// A B-tree whose whole node file lives in memory: one buffer, or separate blocks (whole
// virtual-memory pages or heap blocks) that never move while the tree is alive, so that other
// code may hold their addresses. Nodes are kept in host byte order and handed out in place,
// or in disk byte order and converted on every fetch and write. In host order the tree knows
// which nodes its own code validated or wrote since and hands those out without asking for
// another validation; every node whose bytes may have come from elsewhere is validated on its
// next fetch.
#pragma once
#include <cstdint>
#include <vector>

#include "btree/BTreeAbstractClass.h"

// How the nodes of an in-memory tree are stored.
enum NodeByteOrder : int32_t {
  kNodeByteOrderUnknown = 0,     // after a failed conversion: every node access is refused
  kNodeByteOrderDisk = 1,
  kNodeByteOrderHost = 2,
  kNodeByteOrderConverting = 3,  // a conversion is under way: nodes are handed out in place
};

class RAMBTreeClass : public BTreeAbstractClass {
 public:
  // Blocks whose addresses one table of the block index holds.
  static constexpr uint64_t kBlocksPerIndexTable = 10000;

  RAMBTreeClass();
  ~RAMBTreeClass() override;
  RAMBTreeClass(const RAMBTreeClass&) = delete;
  RAMBTreeClass& operator=(const RAMBTreeClass&) = delete;

  StatusCode Close() override;
  StatusCode CloseTree() override;
  StatusCode Open(KeyCompareProc keyCompare, NodeCheckProc nodeCheck) override;
  StatusCode InsertRecord(const void* key, const void* data, uint16_t dataSize, uint32_t* nodeOut) override;
  // InsertRecord trying the leaf hintNode first (0: none): for records that arrive near the one
  // inserted before, hintNode being where that one went (nodeOut). The hint counts only in a
  // tree of the engine's own nodes.
  StatusCode InsertRecordNear(const void* key, uint32_t hintNode, const void* data, uint16_t dataSize,
                              uint32_t* nodeOut);
  StatusCode DeleteRecord(const void* key) override;
  StatusCode ReplaceRecord(const void* key, uint32_t hintNode, const void* data, uint16_t dataSize,
                           uint32_t* nodeOut) override;
  StatusCode SearchRecord(const void* key, uint32_t hintNode, void* foundKeyOut, void* dataBuffer,
                          uint16_t bufferSize, uint16_t* dataSizeOut, uint32_t* nodeOut,
                          const void** dataPointerOut) override;
  StatusCode GetRecord(int16_t move, void* keyOut, void* dataBuffer, uint16_t bufferSize, uint16_t* dataSizeOut,
                       uint32_t* nodeOut, const void** dataPointerOut) override;
  GetBlockProcPtr GetBlockProc() override;
  ReleaseBlockProcPtr ReleaseBlockProc() override;
  SetBlockSizeProcPtr SetBlockSizeProc() override;
  SetEndOfForkProcPtr SetEndOfForkProc() override;
  GetFCBProcPtr GetFCBProc() override;

  // Creates an empty tree in memory. initialSize (bytes taken at the first growth) and growSize
  // (growth step) count only when they are multiples of the node size. With separateBlocks the
  // nodes live in blocks of growSize bytes (one node without a step); with vmPages as well the
  // blocks are whole pages from the kernel. truncateWhileDeleting cuts free nodes at the top
  // after deletes, never below minNodes.
  virtual StatusCode CreateInMemory(uint32_t nodeSize, uint16_t maxKeyLength, uint32_t attributes,
                                    uint32_t clumpSize, uint32_t initialNodes, uint8_t btreeType,
                                    uint8_t keyCompareType, KeyCompareProc keyCompare,
                                    uint64_t initialSize, uint64_t growSize, bool separateBlocks,
                                    bool vmPages, bool truncateWhileDeleting, uint32_t minNodes,
                                    NodeCheckProc nodeCheck);

  // The single storage buffer (null with separate blocks).
  uint8_t* GetStoragePtr() const;
  // Byte offset of the node file: where it is and how many bytes follow contiguously (to the
  // end of its block or of the file); null at or past the end of the file.
  // The bytes may be written through an address from either call: taking one makes every node
  // unknown to the tree again, so each is validated on its next fetch. Bytes written later
  // through an address kept across further tree operations are not noticed.
  uint8_t* GetStorageAt(uint64_t offset, uint64_t* contiguousBytes) const;
  // 0 without an open tree.
  uint32_t GetTotalNodes();
  uint32_t GetNodeSize();
  int32_t GetNodeByteOrder() const { return mNodeByteOrder; }
  uint64_t GetStorageSize() const { return mBTreeStorageSize; }

  // Whether the current position is on the record whose key is key (with its length field) just
  // as a search for that key would leave it: the last search or step found that record and no
  // node or storage of the tree has been written since. A walk that finds this true after
  // other work may step on without searching for its place again.
  bool IsPositionAt(const void* key);
  // Counts what may remove a record or change one in place (deletes, replaces, anything that
  // writes the storage from outside or reorders it, and changes that failed part way); inserts
  // move records but keep them. While the count holds, a record seen stays as it was.
  uint64_t RecordEditCount() const { return mRecordEdits; }

  // Converts the stored nodes to kNodeByteOrderDisk or kNodeByteOrderHost. With progress, leaf
  // records count as steps and a cancel stops the conversion with kUserCanceledErr.
  StatusCode SetNodeByteOrder(int32_t order, bool withProgress);
  // target 0: to host order, 1: to disk order. A failure leaves the tree unusable (kBTNodeByteOrderUnknownErr) until
  // it is created anew.
  StatusCode ConvertNodeByteOrder(int32_t target, bool withProgress);

  // Sets the node count to the larger of minimumNodes and the highest node in use + 1; only
  // free nodes at the top are cut.
  StatusCode TruncateNodes(uint32_t minimumNodes);
  // Raises the node count without storing the added free nodes (the map is extended to cover
  // them).
  StatusCode ExtendNodes(uint32_t newTotalNodes);

 private:
  static StatusCode GetBlockOf(BTreeAbstractClass* tree, uint64_t blockNumber, uint32_t options,
                               BlockDescriptor* block);
  static StatusCode ReleaseBlockOf(BTreeAbstractClass* tree, BlockDescriptor* block, uint32_t options);
  static StatusCode SetBlockSizeOf(BTreeAbstractClass* tree, uint32_t blockSize, uint32_t count);
  static StatusCode SetEndOfForkOf(BTreeAbstractClass* tree, uint64_t newLength);
  static FileControlBlock* FCBOf(BTreeAbstractClass* tree);

  StatusCode GetNodeBlock(uint64_t blockNumber, uint32_t options, BlockDescriptor* block);
  StatusCode ReleaseNodeBlock(BlockDescriptor* block, uint32_t options);
  StatusCode SetEndOfFile(uint64_t newLength);
  // Where byte offset lies in storage and how many bytes follow in its block (0: outside).
  uint8_t* StorageAt(uint64_t offset, uint64_t* contiguousBytes) const;
  uint64_t SeparateBlockBytes() const { return uint64_t(mNodeSize) * mNodesPerSeparateRAMBlock; }
  // Grows (never shrinks) the storage to hold size bytes, rounded up by the growth step.
  StatusCode GrowStorage(uint64_t size);
  StatusCode ResizeStorage(uint64_t size);
  uint8_t* BlockAddress(uint64_t block) const;
  StatusCode AddSeparateBlock();
  void RemoveLastSeparateBlock();
  void ReleaseStorage();
  StatusCode ReserveStorage();
  StatusCode TruncateUnusedNodes(uint32_t minimumNodes, bool force);
  StatusCode TruncateNodeCount(uint32_t minimumNodes);
  StatusCode ExtendNodeCount(uint32_t newTotalNodes);

  // Known-good nodes. Only in host order, with the tree open at its node size, and never after
  // an unchecked fetch of a node not known good (its bytes may have been copied anywhere).
  bool KnownGoodAllowed(const BTreeControlBlock* btcb) const;
  bool IsKnownGood(uint64_t node, const BTreeControlBlock* btcb) const;
  // What a release tells: known good when the node was handed out known good, new or validated
  // and is not discarded; unknown when it was handed out to be validated and was not (or was
  // discarded).
  void NoteRelease(const BlockDescriptor* block, uint32_t options);
  void ForgetKnownGoodNodes() const;
  // Forgets them after a change that failed part way, which may have left a node half written.
  StatusCode ForgetKnownGoodOnFailure(StatusCode status) const;

  uint32_t mNodeSize = 0;
  uint8_t* mBTreeStoragePtr = nullptr;
  uint64_t mBTreeStorageSize = 0;
  FileControlBlock mBTreeFCB;
  uint64_t mInitialSize = 0;
  uint64_t mGrowSize = 0;
  uint64_t mVMPageSize = 0;
  bool mVMAllocation = false;
  bool mSeparateRAMBlocks = false;
  bool mTruncateTreeWhileDeleting = false;
  uint32_t mMinNodesRequired = 0;
  uint32_t mNodesPerSeparateRAMBlock = 1;
  int32_t mNodeByteOrder = kNodeByteOrderHost;
  // The block index: table t holds the addresses of blocks t x kBlocksPerIndexTable onwards.
  // Only the blocks are handed out; the list of tables grows as needed.
  uint8_t*** mNodeIndexes = nullptr;
  uint64_t mNodeIndexCapacity = 0;   // entries of mNodeIndexes
  uint64_t mSeparateBlockCount = 0;
  // Blocks of whole pages are cut from runs of mBlocksPerVMRun blocks, each run mapped at once with
  // its first block and given back with it. Blocks below mDirtyBlockEnd in a mapped run were
  // handed out before and are cleared when handed out again.
  uint64_t mBlocksPerVMRun = 1;
  uint64_t mVMRunBytes = 0;  // mapped per run (its blocks, rounded up to whole large pages)
  uint64_t mDirtyBlockEnd = 0;
  // Per node, the round in which it was last known good; a node is known good while its entry
  // holds the current round, so a new round forgets them all at once. The depth is the tree's
  // depth when last looked at: a tree grown shallower starts a new round, as node heights are
  // judged against it (the node count is judged against the file's end, whose cut does the same).
  mutable std::vector<uint32_t> mKnownGoodRound;
  mutable uint32_t mRound = 1;
  mutable uint16_t mKnownGoodDepth = 0;
  bool mUncheckedFetch = false;
  // Counts writes to nodes and storage (and everything that forgets the known-good nodes); the
  // count when the last successful search or step set the current position, or kNoPosition.
  static constexpr uint64_t kNoPosition = ~uint64_t(0);
  mutable uint64_t mChanges = 0;
  mutable uint64_t mRecordEdits = 0;
  uint64_t mPositionChanges = kNoPosition;
  // Every node was written by the engine into the storage made by CreateInMemory, under the
  // key order it was made with: the records of each leaf are in order.
  mutable bool mOwnNodesOnly = false;
};
