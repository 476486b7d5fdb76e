// Fuzz target of the engine on damaged node files. The first byte picks the node check (none,
// or the HFS Plus catalog, extents or attributes check, which then sees every node read and
// written), the next eight drive the operations; the rest is the node file as read from a disk
// (stored in disk order when a node check is used). Opening, walking, searching, inserting,
// replacing and deleting must end with a status: never a crash, an overrun or an endless walk.
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "btree/BTreeAbstractClass.h"
#include "btree/BTreeControlBlock.h"
#include "btree/BTreeEngine.h"
#include "core/ByteOrder.h"
#include "FuzzKeyOrder.h"
#include "hfs/HFSSwap.h"
#include "btree/HFSNodeCheck.h"

namespace {

// A node file in memory: nodes in host order handed out in place, or in disk order handed out as
// converted private copies, as the two kinds of trees do.
class FuzzTree : public BTreeAbstractClass {
 public:
  FuzzTree(std::vector<uint8_t> file, NodeCheckProc check) : mFile(std::move(file)), mCheck(check) {
    mFCB.fcbEOF = mFile.size();
    mFCB.fcbPLen = mFile.size() * 2 + 65536;
  }
  ~FuzzTree() override {
    if (mFCB.fcbBTCBPtr) BTreeCloseFile(&mFCB);
    delete mFCB.fcbBTCBPtr;
    mFCB.fcbBTCBPtr = nullptr;
    for (auto& [n, copy] : mCopies) delete copy;
  }
  FileControlBlock* GetFCB() override { return &mFCB; }
  StatusCode Close() override { return BTreeCloseFile(&mFCB); }
  GetBlockProcPtr GetBlockProc() override { return GetBlock; }
  ReleaseBlockProcPtr ReleaseBlockProc() override { return ReleaseBlock; }
  SetBlockSizeProcPtr SetBlockSizeProc() override { return SetBlockSize; }
  SetEndOfForkProcPtr SetEndOfForkProc() override { return SetEndOfFork; }
  GetFCBProcPtr GetFCBProc() override { return FCBOf; }
  using BTreeAbstractClass::Open;

  StatusCode Open() {
    return BTreeOpenFile(&mFCB, CompareKeyBytes, mCheck, FCBOf, GetBlock, ReleaseBlock, SetEndOfFork,
                         SetBlockSize, this);
  }

 private:
  static FileControlBlock* FCBOf(BTreeAbstractClass* tree) { return tree->GetFCB(); }

  static StatusCode GetBlock(BTreeAbstractClass* tree, uint64_t n, uint32_t options, BlockDescriptor* block) {
    auto* self = static_cast<FuzzTree*>(tree);
    const uint32_t size = block->blockSize;
    block->buffer = nullptr;
    block->blockNumber = n;
    if (size == 0 || (n + 1) * size > self->mFCB.fcbEOF) return kEOFErr;
    if (self->mCopies.count(n)) __builtin_trap();  // the engine fetched a node it still holds
    uint8_t* stored = self->mFile.data() + n * size;
    block->readFromStorage = 1;
    if (self->mCheck == nullptr) {
      block->buffer = stored;
      self->mCopies[n] = nullptr;
      return kNoErr;
    }
    auto* copy = new std::vector<uint8_t>(stored, stored + size);
    block->buffer = copy->data();
    block->copyMarker = kBlockIsPrivateCopy;
    if (!(options & kGetBlockNewNode)) {
      const BTreeControlBlock* btcb = self->mFCB.fcbBTCBPtr;
      const bool headerOnly = n == 0 && (btcb == nullptr || btcb->nodeSize != size);
      StatusCode err = self->mCheck(tree, block, headerOnly ? kNodeCheckHeaderOnly : kNodeCheckToHost);
      if (err != kNoErr) {
        delete copy;
        *block = BlockDescriptor{};
        return err;
      }
    }
    self->mCopies[n] = copy;
    return kNoErr;
  }

  static StatusCode ReleaseBlock(BTreeAbstractClass* tree, BlockDescriptor* block, uint32_t options) {
    auto* self = static_cast<FuzzTree*>(tree);
    auto it = self->mCopies.find(block->blockNumber);
    if (it == self->mCopies.end()) __builtin_trap();  // released a node it never fetched
    std::vector<uint8_t>* copy = it->second;
    self->mCopies.erase(it);
    StatusCode err = kNoErr;
    if (copy != nullptr && (options & (kReleaseBlockChanged | kReleaseBlockForceWrite))) {
      err = self->mCheck(tree, block, kNodeCheckToDisk);
      if (err == kNoErr) memcpy(self->mFile.data() + block->blockNumber * block->blockSize, copy->data(), copy->size());
    }
    delete copy;
    *block = BlockDescriptor{};
    return err;
  }

  static StatusCode SetEndOfFork(BTreeAbstractClass* tree, uint64_t length) {
    auto* self = static_cast<FuzzTree*>(tree);
    if (length > self->mFCB.fcbPLen) return kDiskFullErr;
    if (self->mCheck == nullptr && !self->mCopies.empty()) __builtin_trap();  // nodes would move
    if (length > self->mFile.size()) self->mFile.resize(length, 0);
    self->mFCB.fcbEOF = length;
    return kNoErr;
  }

  static StatusCode SetBlockSize(BTreeAbstractClass*, uint32_t, uint32_t) { return kNoErr; }

  std::vector<uint8_t> mFile;
  NodeCheckProc mCheck;
  FileControlBlock mFCB;
  std::map<uint64_t, std::vector<uint8_t>*> mCopies;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9 + 512) return 0;
  static const NodeCheckProc kChecks[] = {nullptr, HFSNodeCheckCatalog, HFSNodeCheckExtents, HFSNodeCheckAttributes};
  const NodeCheckProc check = kChecks[data[0] & 3];
  uint8_t ops[8];
  memcpy(ops, data + 1, 8);
  data += 9;
  size -= 9;
  if (size > (1u << 20)) size = 1u << 20;
  std::vector<uint8_t> file(data, data + (size & ~size_t(511)));

  FuzzTree tree(std::move(file), check);
  if (tree.Open() != kNoErr) return 0;
  BTreeControlBlock* btcb = tree.GetFCB()->fcbBTCBPtr;
  gFuzzKeyFieldSize = (btcb->attributes & kBTBigKeysMask) ? 2 : 1;

  // Walk the leaves both ways (each step is one call; a damaged chain may not end, so the
  // number of steps is bounded here, by the caller, as every caller must).
  BTreeIterator it;
  uint8_t buffer[600];
  BTreeRecordBuffer record;
  record.bufferAddress = buffer;
  record.itemSize = sizeof(buffer);
  record.itemCount = 1;
  uint16_t recordSize = 0;
  std::vector<BTreeIterator> seen;
  StatusCode err = BTreeIterateRecord(tree.GetFCB(), kBTreeFirstRecord, &it, &record, &recordSize);
  for (int steps = 0; err == kNoErr && steps < 2000; ++steps) {
    if (seen.size() < 16) seen.push_back(it);
    err = BTreeIterateRecord(tree.GetFCB(), kBTreeNextRecord, &it, &record, &recordSize);
  }
  err = BTreeIterateRecord(tree.GetFCB(), kBTreeLastRecord, &it, &record, &recordSize);
  for (int steps = 0; err == kNoErr && steps < 2000; ++steps)
    err = BTreeIterateRecord(tree.GetFCB(), kBTreePrevRecord, &it, &record, &recordSize);

  // Search what was seen, then change the tree around it.
  for (BTreeIterator& found : seen) {
    BTreeIterator result;
    BTreeSearchRecord(tree.GetFCB(), &found, ops[0], &record, &recordSize, &result);
    BTreeIterateRecord(tree.GetFCB(), kBTreeCurrentRecord, &found, &record, &recordSize);
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    BTreeIterator key = seen[i];
    const uint8_t op = ops[(i + 1) % 8] >> (i % 4 * 2);
    const uint16_t length = uint16_t(ops[i % 8] * (i + 1) % 300);
    memset(buffer, int(i), sizeof(buffer));
    switch (op & 3) {
      case 0: BTreeDeleteRecord(tree.GetFCB(), &key); break;
      case 1: BTreeReplaceRecord(tree.GetFCB(), &key, buffer, length); break;
      case 2:
        if (gFuzzKeyFieldSize == 2) StoreU16(key.key, uint16_t(LoadU16(key.key) + (op & 1)));
        BTreeInsertRecord(tree.GetFCB(), &key, buffer, length);
        break;
      default: {
        BTreeIterator result;
        BTreeSearchRecord(tree.GetFCB(), &key, 0xFFFFFFFFu, &record, &recordSize, &result);
      }
    }
  }
  BTreeFindLastUsedNode(tree.GetFCB());
  BTreeFlushFile(tree.GetFCB());
  return 0;
}
