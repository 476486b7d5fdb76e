// A B-tree node file kept in memory for the engine tests: nodes stored in host order and handed
// out in place (as the in-memory trees do), or stored in disk order and converted through a
// node check on every fetch and write (as trees on a volume are). It counts what the engine
// does with its nodes and can be told to fail, so that the tests see the engine's discipline.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btree/BTreeAbstractClass.h"
#include "btree/BTreeControlBlock.h"
#include "btree/BTreeEngine.h"

namespace bwtest {

class MemoryTree : public BTreeAbstractClass {
 public:
  enum class Order { Host, Disk };

  // maxBytes is the file's physical length: growth beyond it fails with kDiskFullErr.
  explicit MemoryTree(Order order = Order::Host, NodeCheckProc nodeCheck = nullptr,
                      uint64_t maxBytes = 256ull << 20);
  ~MemoryTree() override;

  FileControlBlock* GetFCB() override { return &mFCB; }
  GetBlockProcPtr GetBlockProc() override { return GetBlock; }
  ReleaseBlockProcPtr ReleaseBlockProc() override { return ReleaseBlock; }
  SetBlockSizeProcPtr SetBlockSizeProc() override { return SetBlockSize; }
  SetEndOfForkProcPtr SetEndOfForkProc() override { return SetEndOfFork; }
  GetFCBProcPtr GetFCBProc() override { return GetFCBOf; }
  using BTreeAbstractClass::Create;
  using BTreeAbstractClass::Open;
  BTreeControlBlock* BTCB() { return mFCB.fcbBTCBPtr; }

  // Creates an empty tree in a file of one node and extends it to initialNodes.
  StatusCode Create(uint32_t nodeSize, uint16_t maxKeyLength, uint32_t attributes,
                    uint32_t initialNodes, KeyCompareProc compare, uint8_t btreeType = 0,
                    uint8_t keyCompareType = 0, uint32_t clumpSize = 0);
  // Takes a node file as it is (in the storage order) and opens its tree.
  StatusCode Load(const std::string& bytes, KeyCompareProc compare);
  StatusCode Open(KeyCompareProc compare);
  StatusCode Flush() override { return BTreeFlushFile(&mFCB); }
  StatusCode Close() override { return BTreeCloseFile(&mFCB); }

  // The node file in its storage order.
  std::string Bytes() const { return std::string(mStorage.begin(), mStorage.end()); }
  std::vector<uint8_t>& Storage() { return mStorage; }
  Order StorageOrder() const { return mOrder; }
  NodeCheckProc Check() const { return mNodeCheck; }
  // A copy of node n in host order (converted with the node check for disk-order storage).
  std::vector<uint8_t> HostNode(uint32_t n);

  // What the engine did.
  int Outstanding() const { return int(mHeld.size()); }
  bool sawDoubleFetch = false;       // a node fetched again while still held
  bool sawGrowthWhileHeld = false;   // the file grew while nodes were handed out in place
  std::multiset<uint32_t> changedReleases;  // node numbers released as changed
  int discards = 0;
  int fetches = 0;
  uint32_t lastBlockSize = 0;
  uint32_t lastBufferCount = 0;

  // The storage procedures, for calls that bypass Create and Open.
  struct Procedures {
    GetFCBProcPtr getFCB;
    GetBlockProcPtr getBlock;
    ReleaseBlockProcPtr releaseBlock;
    SetEndOfForkProcPtr setEndOfFork;
    SetBlockSizeProcPtr setBlockSize;
  };
  static Procedures Procs();

  // Failure injection.
  StatusCode failSetEndOfFork = 0;
  StatusCode failChangedRelease = 0;

 private:
  static StatusCode GetBlock(BTreeAbstractClass* tree, uint64_t blockNumber, uint32_t options,
                             BlockDescriptor* block);
  static StatusCode ReleaseBlock(BTreeAbstractClass* tree, BlockDescriptor* block, uint32_t options);
  static StatusCode SetEndOfFork(BTreeAbstractClass* tree, uint64_t newLength);
  static StatusCode SetBlockSize(BTreeAbstractClass* tree, uint32_t blockSize, uint32_t count);
  static FileControlBlock* GetFCBOf(BTreeAbstractClass* tree);

  Order mOrder;
  NodeCheckProc mNodeCheck;
  FileControlBlock mFCB;
  std::vector<uint8_t> mStorage;
  std::map<uint32_t, std::vector<uint8_t>*> mHeld;  // node number -> private copy (or null)
};

// Keys of the randomised tests: the length field, a 4-byte big-endian ID, then filler bytes.
// Keys order by ID alone, so zero-filled index keys compare like their leaf keys.
int32_t CompareIDKeysBig(const void* searchKey, const void* trialKey);    // 2-byte length field
int32_t CompareIDKeysSmall(const void* searchKey, const void* trialKey);  // 1-byte length field
// Builds such a key into an iterator.
void MakeIDKey(BTreeIterator* iterator, bool bigKeys, uint32_t id, uint32_t fillerLength);
uint32_t KeyID(const uint8_t* key, bool bigKeys);

// Record operations by ID on an open tree (the key layout follows the tree's big-keys bit).
StatusCode InsertID(MemoryTree& tree, uint32_t id, const std::string& data, uint32_t filler = 0);
StatusCode DeleteID(MemoryTree& tree, uint32_t id, uint32_t filler = 0);
StatusCode ReplaceID(MemoryTree& tree, uint32_t id, const std::string& data, uint32_t filler = 0);
// Search: the data (truncated to capacity) and the full size; fills result when given.
StatusCode SearchID(MemoryTree& tree, uint32_t id, std::string* data = nullptr,
                    BTreeIterator* result = nullptr, uint32_t hint = 0, uint32_t capacity = 65536);

// A node check that converts descriptor, offsets and header record but no record contents.
StatusCode NodeCheckWithoutRecords(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction);

}  // namespace bwtest
