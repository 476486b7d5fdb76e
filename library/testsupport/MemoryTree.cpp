// In-memory node file of the engine tests.
#include "MemoryTree.h"

#include <cstring>

#include "core/ByteOrder.h"
#include "hfs/HFSSwap.h"
#include "btree/HFSNodeCheck.h"

namespace bwtest {

// Acts as the storage under the B-tree engine: the engine gets the static procedures below and
// calls them back with the tree object, whose node file is one byte vector. GetBlock enters each
// node it hands out in mHeld and ReleaseBlock takes it out again. In host order the engine edits
// the vector directly; in disk order it works on a private converted copy, which reaches the
// vector only through a successful changed release. The ID helpers at the end build keys and call
// the engine on such a tree, which must be open because they read its control block.
MemoryTree::MemoryTree(Order order, NodeCheckProc nodeCheck, uint64_t maxBytes)
    : mOrder(order), mNodeCheck(nodeCheck) {
  mFCB.fcbPLen = maxBytes;
}

// A control block still attached after the close is deleted here. Copies the engine did not
// release are freed last; host-order entries are null, and deleting null does nothing.
MemoryTree::~MemoryTree() {
  if (mFCB.fcbBTCBPtr) BTreeCloseFile(&mFCB);
  if (mFCB.fcbBTCBPtr) {
    delete mFCB.fcbBTCBPtr;
    mFCB.fcbBTCBPtr = nullptr;
  }
  for (auto& [n, copy] : mHeld) delete copy;
}

StatusCode MemoryTree::Create(uint32_t nodeSize, uint16_t maxKeyLength, uint32_t attributes,
                              uint32_t initialNodes, KeyCompareProc compare, uint8_t btreeType,
                              uint8_t keyCompareType, uint32_t clumpSize) {
  // Only the storage takes 512 for a zero node size; the engine still gets the zero. One node must
  // exist beforehand because GetBlock refuses blocks past fcbEOF; further growth comes through
  // SetEndOfFork.
  const uint32_t size = nodeSize == 0 ? 512 : nodeSize;
  mStorage.assign(size, 0);
  mFCB.fcbEOF = size;
  return BTreeCreateFile(&mFCB, nodeSize, maxKeyLength, attributes, clumpSize, initialNodes,
                         btreeType, keyCompareType, compare, mNodeCheck, GetFCBOf, GetBlock,
                         ReleaseBlock, SetEndOfFork, SetBlockSize, this);
}

StatusCode MemoryTree::Load(const std::string& bytes, KeyCompareProc compare) {
  mStorage.assign(bytes.begin(), bytes.end());
  mFCB.fcbEOF = mStorage.size();
  // A loaded file may be larger than the constructor's limit, so the limit is raised to its size.
  // Growth beyond that then fails as disk full.
  if (mFCB.fcbPLen < mFCB.fcbEOF) mFCB.fcbPLen = mFCB.fcbEOF;
  return Open(compare);
}

StatusCode MemoryTree::Open(KeyCompareProc compare) {
  return BTreeOpenFile(&mFCB, compare, mNodeCheck, GetFCBOf, GetBlock, ReleaseBlock, SetEndOfFork,
                       SetBlockSize, this);
}

// The tree must be open, since the node size comes from its control block, and node n must lie
// within the storage. Changes in a private copy not yet released are not seen. A node that fails
// its check comes back empty.
std::vector<uint8_t> MemoryTree::HostNode(uint32_t n) {
  const uint32_t nodeSize = mFCB.fcbBTCBPtr->nodeSize;
  std::vector<uint8_t> node(mStorage.begin() + uint64_t(n) * nodeSize,
                            mStorage.begin() + uint64_t(n + 1) * nodeSize);
  if (mOrder == Order::Disk && mNodeCheck) {
    BlockDescriptor block;
    block.buffer = node.data();
    block.blockSize = nodeSize;
    block.blockNumber = n;
    if (mNodeCheck(this, &block, kNodeCheckToHost) != kNoErr) node.clear();
  }
  return node;
}

MemoryTree::Procedures MemoryTree::Procs() {
  return {GetFCBOf, GetBlock, ReleaseBlock, SetEndOfFork, SetBlockSize};
}

FileControlBlock* MemoryTree::GetFCBOf(BTreeAbstractClass* tree) { return tree->GetFCB(); }

StatusCode MemoryTree::GetBlock(BTreeAbstractClass* tree, uint64_t blockNumber, uint32_t options,
                                BlockDescriptor* block) {
  auto* self = static_cast<MemoryTree*>(tree);
  const uint32_t size = block->blockSize;
  block->buffer = nullptr;
  block->copyMarker = 0;
  block->blockNumber = blockNumber;
  // The whole block must lie below the end: with 512-byte blocks and fcbEOF 1024, block 1 is given
  // and block 2 fails. The buffer was set to null before this, so a failed fetch leaves no stale
  // pointer.
  if ((blockNumber + 1) * size > self->mFCB.fcbEOF) return kEOFErr;
  if (self->mHeld.count(uint32_t(blockNumber))) self->sawDoubleFetch = true;
  ++self->fetches;
  uint8_t* stored = self->mStorage.data() + blockNumber * size;
  if (self->mOrder == Order::Host) {
    block->buffer = stored;
    block->readFromStorage = 1;
    block->nodeCheckState = kNodeInHostOrder;
    // The null entry only marks the node as held. The buffer points into mStorage itself, so there
    // is no copy to write back or free.
    self->mHeld[uint32_t(blockNumber)] = nullptr;
    return kNoErr;
  }
  auto* copy = new std::vector<uint8_t>(stored, stored + size);
  block->buffer = copy->data();
  block->copyMarker = kBlockIsPrivateCopy;
  // A new node has no stored contents worth converting, so it skips the check and counts as host
  // order already.
  if (options & kGetBlockNewNode) {
    block->readFromStorage = 0;
    block->nodeCheckState = kNodeInHostOrder;
  } else {
    block->readFromStorage = 1;
    block->nodeCheckState = kNodeInDiskOrder;
    if (self->mNodeCheck) {
      const BTreeControlBlock* btcb = self->mFCB.fcbBTCBPtr;
      // Block 0 may be fetched before the node size is known, or at another size than the control
      // block gives, such as 512 bytes of a 4096-byte node. The buffer need not then be a whole
      // node, so only its header is checked.
      const bool headerOnly = blockNumber == 0 && (btcb == nullptr || btcb->nodeSize != size);
      StatusCode err = self->mNodeCheck(tree, block, headerOnly ? kNodeCheckHeaderOnly : kNodeCheckToHost);
      if (err != kNoErr) {
        // The failed node was not yet entered in mHeld, so the copy is freed here and the caller
        // has nothing to release.
        delete copy;
        *block = BlockDescriptor{};
        return err;
      }
    }
  }
  self->mHeld[uint32_t(blockNumber)] = copy;
  return kNoErr;
}

StatusCode MemoryTree::ReleaseBlock(BTreeAbstractClass* tree, BlockDescriptor* block, uint32_t options) {
  auto* self = static_cast<MemoryTree*>(tree);
  const uint32_t n = uint32_t(block->blockNumber);
  auto it = self->mHeld.find(n);
  std::vector<uint8_t>* copy = it != self->mHeld.end() ? it->second : nullptr;
  // The entry goes whatever the outcome below, so Outstanding counts only nodes that were not
  // released, not failed writes.
  if (it != self->mHeld.end()) self->mHeld.erase(it);
  StatusCode result = kNoErr;
  if (options & kReleaseBlockDiscard) ++self->discards;
  if (options & (kReleaseBlockChanged | kReleaseBlockForceWrite)) {
    self->changedReleases.insert(n);
    // An injected failure skips the write, so disk-order storage keeps the old node. In host order
    // the edits are already in the storage and only the status changes.
    if (self->failChangedRelease != kNoErr) result = self->failChangedRelease;
    if (copy != nullptr && result == kNoErr) {
      // The check converts the copy in place to disk order before it is stored. If it fails, the
      // stored node stays as it was.
      StatusCode err = self->mNodeCheck ? self->mNodeCheck(tree, block, kNodeCheckToDisk) : kNoErr;
      if (err == kNoErr) std::memcpy(self->mStorage.data() + uint64_t(n) * block->blockSize, copy->data(), block->blockSize);
      else result = err;
    }
  }
  // Freed on failure too, so a caller cannot retry the release with the same descriptor.
  delete copy;
  *block = BlockDescriptor{};
  return result;
}

StatusCode MemoryTree::SetEndOfFork(BTreeAbstractClass* tree, uint64_t newLength) {
  auto* self = static_cast<MemoryTree*>(tree);
  if (self->failSetEndOfFork != kNoErr) return self->failSetEndOfFork;
  if (newLength > self->mFCB.fcbPLen) return kDiskFullErr;
  // Resizing the vector may move it, which would leave in-place host-order buffers dangling.
  // Private copies are not affected, so disk order is not flagged.
  if (self->mOrder == Order::Host && !self->mHeld.empty()) self->sawGrowthWhileHeld = true;
  // A shorter length moves only fcbEOF; the vector keeps its size.
  if (newLength > self->mStorage.size()) self->mStorage.resize(newLength, 0);
  self->mFCB.fcbEOF = newLength;
  return kNoErr;
}

StatusCode MemoryTree::SetBlockSize(BTreeAbstractClass* tree, uint32_t blockSize, uint32_t count) {
  auto* self = static_cast<MemoryTree*>(tree);
  self->lastBlockSize = blockSize;
  self->lastBufferCount = count;
  return kNoErr;
}

namespace {
int32_t CompareIDs(const uint8_t* a, const uint8_t* b, uint32_t field) {
  const uint32_t x = LoadBE32(a + field);
  const uint32_t y = LoadBE32(b + field);
  // Compared rather than subtracted, because the difference of two unsigned IDs, such as
  // 0xFFFFFFFF and 1, may not fit the signed result.
  return x < y ? -1 : x > y ? 1 : 0;
}
}  // namespace

int32_t CompareIDKeysBig(const void* searchKey, const void* trialKey) {
  return CompareIDs(static_cast<const uint8_t*>(searchKey), static_cast<const uint8_t*>(trialKey), 2);
}

int32_t CompareIDKeysSmall(const void* searchKey, const void* trialKey) {
  return CompareIDs(static_cast<const uint8_t*>(searchKey), static_cast<const uint8_t*>(trialKey), 1);
}

void MakeIDKey(BTreeIterator* iterator, bool bigKeys, uint32_t id, uint32_t fillerLength) {
  std::memset(iterator->key, 0, sizeof(iterator->key));
  const uint32_t field = bigKeys ? 2 : 1;
  // The length excludes its own field: ID 5 with 2 filler bytes gives length 6, then 00 00 00 05
  // 06 07. A big length is stored in host order, while the ID is big-endian in both layouts.
  const uint32_t length = 4 + fillerLength;
  if (bigKeys) StoreU16(iterator->key, uint16_t(length));
  else iterator->key[0] = uint8_t(length);
  StoreBE32(iterator->key + field, id);
  for (uint32_t i = 0; i < fillerLength; ++i) iterator->key[field + 4 + i] = uint8_t(id + i + 1);
}

uint32_t KeyID(const uint8_t* key, bool bigKeys) { return LoadBE32(key + (bigKeys ? 2 : 1)); }

namespace {
bool BigKeys(MemoryTree& tree) { return tree.BTCB()->attributes & kBTBigKeysMask; }
}  // namespace

StatusCode InsertID(MemoryTree& tree, uint32_t id, const std::string& data, uint32_t filler) {
  BTreeIterator it;
  MakeIDKey(&it, BigKeys(tree), id, filler);
  return BTreeInsertRecord(tree.GetFCB(), &it, data.data(), uint16_t(data.size()));
}

StatusCode DeleteID(MemoryTree& tree, uint32_t id, uint32_t filler) {
  BTreeIterator it;
  MakeIDKey(&it, BigKeys(tree), id, filler);
  return BTreeDeleteRecord(tree.GetFCB(), &it);
}

StatusCode ReplaceID(MemoryTree& tree, uint32_t id, const std::string& data, uint32_t filler) {
  BTreeIterator it;
  MakeIDKey(&it, BigKeys(tree), id, filler);
  return BTreeReplaceRecord(tree.GetFCB(), &it, data.data(), uint16_t(data.size()));
}

StatusCode SearchID(MemoryTree& tree, uint32_t id, std::string* data, BTreeIterator* result,
                    uint32_t hint, uint32_t capacity) {
  BTreeIterator it;
  // No filler is needed to find a record that has some, because the comparison looks at the ID
  // alone.
  MakeIDKey(&it, BigKeys(tree), id, 0);
  it.node = hint;
  std::string buffer(capacity, '\0');
  BTreeRecordBuffer record;
  record.bufferAddress = buffer.data();
  record.itemSize = capacity;
  record.itemCount = 1;
  uint16_t size = 0;
  StatusCode err = BTreeSearchRecord(tree.GetFCB(), &it, 0xFFFFFFFFu, &record, &size, result);
  // The engine may report a size larger than the buffer, so the copy is cut to capacity.
  if (data) data->assign(buffer.data(), std::min<uint32_t>(size, capacity));
  return err;
}

StatusCode NodeCheckWithoutRecords(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction) {
  return CheckBTreeNode(tree, block, true, 0, direction);
}

}  // namespace bwtest
