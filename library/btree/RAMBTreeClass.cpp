// The in-memory tree: its storage (one buffer or separate blocks found through the block
// index), the storage procedures the engine calls, the reservation of storage ahead of each
// change, the nodes known good, and the conversion of the stored nodes between disk and host
// byte order.
#include "btree/RAMBTreeClass.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "btree/BTreeControlBlock.h"
#include "btree/BTreeEngine.h"
#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ProgressUpdater.h"
#include "VirtualMemory.h"

namespace {

RAMBTreeClass* AsRAMTree(BTreeAbstractClass* tree) { return static_cast<RAMBTreeClass*>(tree); }

uint64_t RoundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

// Pages for separate blocks are mapped at least this many bytes at a time, in whole large
// pages where the host has them.
constexpr uint64_t kVMRunBytes = uint64_t(2) << 20;

}  // namespace

RAMBTreeClass::RAMBTreeClass() = default;

RAMBTreeClass::~RAMBTreeClass() { Close(); }

GetBlockProcPtr RAMBTreeClass::GetBlockProc() { return GetBlockOf; }
ReleaseBlockProcPtr RAMBTreeClass::ReleaseBlockProc() { return ReleaseBlockOf; }
SetBlockSizeProcPtr RAMBTreeClass::SetBlockSizeProc() { return SetBlockSizeOf; }
SetEndOfForkProcPtr RAMBTreeClass::SetEndOfForkProc() { return SetEndOfForkOf; }
GetFCBProcPtr RAMBTreeClass::GetFCBProc() { return FCBOf; }

StatusCode RAMBTreeClass::GetBlockOf(BTreeAbstractClass* tree, uint64_t blockNumber, uint32_t options,
                                     BlockDescriptor* block) {
  return AsRAMTree(tree)->GetNodeBlock(blockNumber, options, block);
}

StatusCode RAMBTreeClass::ReleaseBlockOf(BTreeAbstractClass* tree, BlockDescriptor* block, uint32_t options) {
  return AsRAMTree(tree)->ReleaseNodeBlock(block, options);
}

StatusCode RAMBTreeClass::SetBlockSizeOf(BTreeAbstractClass* tree, uint32_t blockSize, uint32_t count) {
  RAMBTreeClass* self = AsRAMTree(tree);
  if (count >= 1 && self->mBTreeFCB.fcbEOF < blockSize) return self->SetEndOfFile(blockSize);
  return kNoErr;
}

StatusCode RAMBTreeClass::SetEndOfForkOf(BTreeAbstractClass* tree, uint64_t newLength) {
  return AsRAMTree(tree)->SetEndOfFile(newLength);
}

FileControlBlock* RAMBTreeClass::FCBOf(BTreeAbstractClass* tree) { return &AsRAMTree(tree)->mBTreeFCB; }

// ---- Storage ----

uint8_t* RAMBTreeClass::StorageAt(uint64_t offset, uint64_t* contiguousBytes) const {
  *contiguousBytes = 0;
  if (offset >= mBTreeStorageSize) return nullptr;
  if (!mSeparateRAMBlocks) {
    if (mBTreeStoragePtr == nullptr) return nullptr;
    *contiguousBytes = mBTreeStorageSize - offset;
    return mBTreeStoragePtr + offset;
  }
  const uint64_t blockBytes = SeparateBlockBytes();
  // Blocks are mostly a power of two in size: a shift and a mask in place of two divisions.
  const bool powerOfTwo = blockBytes != 0 && (blockBytes & (blockBytes - 1)) == 0;
  const uint64_t block = powerOfTwo ? offset >> std::countr_zero(blockBytes) : offset / blockBytes;
  if (block >= mSeparateBlockCount) return nullptr;
  uint8_t* start = BlockAddress(block);
  const uint64_t inside = powerOfTwo ? offset & (blockBytes - 1) : offset % blockBytes;
  *contiguousBytes = blockBytes - inside;
  return start + inside;
}

uint8_t* RAMBTreeClass::GetStoragePtr() const {
  ForgetKnownGoodNodes();
  mOwnNodesOnly = false;
  return mBTreeStoragePtr;
}

uint8_t* RAMBTreeClass::GetStorageAt(uint64_t offset, uint64_t* contiguousBytes) const {
  // Whatever is written through the address is not the tree's own writing.
  ForgetKnownGoodNodes();
  mOwnNodesOnly = false;
  uint64_t contiguous = 0;
  uint8_t* at = offset < mBTreeFCB.fcbEOF ? StorageAt(offset, &contiguous) : nullptr;
  if (at == nullptr) contiguous = 0;
  else contiguous = std::min(contiguous, mBTreeFCB.fcbEOF - offset);
  if (contiguousBytes) *contiguousBytes = contiguous;
  return at;
}

uint8_t* RAMBTreeClass::BlockAddress(uint64_t block) const {
  return mNodeIndexes[block / kBlocksPerIndexTable][block % kBlocksPerIndexTable];
}

StatusCode RAMBTreeClass::AddSeparateBlock() {
  const uint64_t block = mSeparateBlockCount;
  const uint64_t table = block / kBlocksPerIndexTable;
  const uint64_t slot = block % kBlocksPerIndexTable;
  if (table >= mNodeIndexCapacity) {
    // The list of tables grows; the tables and the blocks themselves never move.
    const uint64_t capacity = std::max<uint64_t>({table + 1, mNodeIndexCapacity * 2, 125});
    void* grown = std::realloc(mNodeIndexes, capacity * sizeof(uint8_t**));
    if (grown == nullptr) return kMemFullErr;
    mNodeIndexes = static_cast<uint8_t***>(grown);
    for (uint64_t t = mNodeIndexCapacity; t < capacity; ++t) mNodeIndexes[t] = nullptr;
    mNodeIndexCapacity = capacity;
  }
  const bool newTable = mNodeIndexes[table] == nullptr;
  if (newTable) {
    mNodeIndexes[table] = new (std::nothrow) uint8_t*[kBlocksPerIndexTable]();
    if (mNodeIndexes[table] == nullptr) return kMemFullErr;
  }
  const uint64_t bytes = SeparateBlockBytes();
  uint8_t* memory = nullptr;
  if (!mVMAllocation) {
    memory = static_cast<uint8_t*>(std::calloc(1, bytes));
  } else if (block % mBlocksPerVMRun == 0) {
    // The first block of a run maps the whole run: fresh pages, all zero.
    memory = static_cast<uint8_t*>(VMAllocate(mVMRunBytes));
    mDirtyBlockEnd = block;
  } else {
    // Inside the run that holds the block before it.
    memory = BlockAddress(block - 1) + bytes;
    if (block < mDirtyBlockEnd) std::memset(memory, 0, bytes);
  }
  if (memory == nullptr) {
    if (newTable) {
      delete[] mNodeIndexes[table];
      mNodeIndexes[table] = nullptr;
    }
    return kMemFullErr;
  }
  mNodeIndexes[table][slot] = memory;
  ++mSeparateBlockCount;
  mBTreeStorageSize += bytes;
  mBTreeFCB.fcbPLen = mBTreeStorageSize;
  return kNoErr;
}

void RAMBTreeClass::RemoveLastSeparateBlock() {
  const uint64_t block = mSeparateBlockCount - 1;
  const uint64_t table = block / kBlocksPerIndexTable;
  const uint64_t slot = block % kBlocksPerIndexTable;
  const uint64_t bytes = SeparateBlockBytes();
  uint8_t*& entry = mNodeIndexes[table][slot];
  if (!mVMAllocation) {
    std::free(entry);
  } else if (block % mBlocksPerVMRun == 0) {
    VMDeallocate(entry, mVMRunBytes);
    mDirtyBlockEnd = block;
  } else {
    mDirtyBlockEnd = std::max(mDirtyBlockEnd, block + 1);
  }
  entry = nullptr;
  if (slot == 0) {
    delete[] mNodeIndexes[table];
    mNodeIndexes[table] = nullptr;
  }
  --mSeparateBlockCount;
  mBTreeStorageSize -= bytes;
  mBTreeFCB.fcbPLen = mBTreeStorageSize;
}

StatusCode RAMBTreeClass::ResizeStorage(uint64_t size) {
  if (!mSeparateRAMBlocks) {
    if (mBTreeStoragePtr == nullptr) return kNoErr;
    if (size == 0) {
      std::free(mBTreeStoragePtr);
      mBTreeStoragePtr = nullptr;
    } else {
      void* resized = std::realloc(mBTreeStoragePtr, size);
      if (resized == nullptr) return kMemFullErr;
      mBTreeStoragePtr = static_cast<uint8_t*>(resized);
      if (size > mBTreeStorageSize) std::memset(mBTreeStoragePtr + mBTreeStorageSize, 0, size - mBTreeStorageSize);
    }
    mBTreeStorageSize = size;
    mBTreeFCB.fcbPLen = size;
    return kNoErr;
  }
  const uint64_t blockBytes = SeparateBlockBytes();
  if (blockBytes == 0) return kParamErr;
  const uint64_t blocks = (size + blockBytes - 1) / blockBytes;
  while (mSeparateBlockCount < blocks) {
    StatusCode err = AddSeparateBlock();
    if (err != kNoErr) return err;
  }
  while (mSeparateBlockCount > blocks) RemoveLastSeparateBlock();
  return kNoErr;
}

void RAMBTreeClass::ReleaseStorage() {
  std::free(mBTreeStoragePtr);
  mBTreeStoragePtr = nullptr;
  ForgetKnownGoodNodes();
  mKnownGoodRound = std::vector<uint32_t>();
  mUncheckedFetch = false;
  mOwnNodesOnly = false;
  while (mSeparateBlockCount > 0) RemoveLastSeparateBlock();
  for (uint64_t t = 0; t < mNodeIndexCapacity; ++t) delete[] mNodeIndexes[t];
  std::free(mNodeIndexes);
  mNodeIndexes = nullptr;
  mNodeIndexCapacity = 0;
  mBTreeStorageSize = 0;
}

StatusCode RAMBTreeClass::GrowStorage(uint64_t size) {
  uint64_t target = size;
  if (mGrowSize != 0 && mBTreeStorageSize < size)
    target = mBTreeStorageSize + RoundUp(size - mBTreeStorageSize, mGrowSize);
  if (mBTreeStorageSize > 0) return mBTreeStorageSize < target ? ResizeStorage(target) : kNoErr;

  // The first storage: at least the initial size.
  const uint64_t first = std::max(mInitialSize, target);
  mInitialSize = first;
  if (first == 0) return kNoErr;
  if (mSeparateRAMBlocks) return ResizeStorage(first);
  mBTreeStoragePtr = static_cast<uint8_t*>(std::calloc(1, first));
  if (mBTreeStoragePtr == nullptr) return kMemFullErr;
  mBTreeStorageSize = first;
  mBTreeFCB.fcbPLen = first;
  return kNoErr;
}

StatusCode RAMBTreeClass::SetEndOfFile(uint64_t newLength) {
  ++mChanges;
  StatusCode err = GrowStorage(newLength);
  if (err != kNoErr) return err;
  // Node links are judged against the file's end.
  if (newLength < mBTreeFCB.fcbEOF) ForgetKnownGoodNodes();
  mBTreeFCB.fcbEOF = newLength;
  return kNoErr;
}

StatusCode RAMBTreeClass::ReserveStorage() {
  const BTreeControlBlock* btcb = mBTreeFCB.fcbBTCBPtr;
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  const uint64_t used = btcb->totalNodes > btcb->freeNodes ? btcb->totalNodes - btcb->freeNodes : 0;
  const uint64_t needed = (used + btcb->treeDepth + 2) * btcb->nodeSize;
  if (mBTreeStorageSize >= needed) return kNoErr;
  StatusCode err = GrowStorage(needed);
  if (err == kMemFullErr && mGrowSize != 0) {
    // No room for a whole growth step: from now on grow by exactly what is needed.
    mGrowSize = 0;
    err = GrowStorage(needed);
  }
  return err;
}

// ---- Known-good nodes ----

bool RAMBTreeClass::KnownGoodAllowed(const BTreeControlBlock* btcb) const {
  if (mUncheckedFetch || mNodeByteOrder != kNodeByteOrderHost || btcb == nullptr || btcb->nodeSize != mNodeSize)
    return false;
  if (btcb->treeDepth < mKnownGoodDepth) ForgetKnownGoodNodes();
  mKnownGoodDepth = btcb->treeDepth;
  return true;
}

bool RAMBTreeClass::IsKnownGood(uint64_t node, const BTreeControlBlock* btcb) const {
  // Allowed first: it may start a new round.
  return KnownGoodAllowed(btcb) && node < mKnownGoodRound.size() && mKnownGoodRound[node] == mRound;
}

void RAMBTreeClass::NoteRelease(const BlockDescriptor* block, uint32_t options) {
  if (mNodeByteOrder != kNodeByteOrderHost) return;  // every conversion starts a new round
  const uint64_t node = block->blockNumber;
  const bool discarded = (options & kReleaseBlockDiscard) != 0;
  if (block->readFromStorage || discarded) {
    if (node < mKnownGoodRound.size()) mKnownGoodRound[node] = 0;
    return;
  }
  if (block->blockSize != mNodeSize || !KnownGoodAllowed(mBTreeFCB.fcbBTCBPtr)) return;
  if (node >= mKnownGoodRound.size()) {
    // Without room for the entry the node is simply validated again.
    try {
      mKnownGoodRound.resize(node + 1, 0);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  mKnownGoodRound[node] = mRound;
}

void RAMBTreeClass::ForgetKnownGoodNodes() const {
  ++mChanges;
  ++mRecordEdits;
  mKnownGoodDepth = 0;
  if (++mRound != 0) return;
  std::fill(mKnownGoodRound.begin(), mKnownGoodRound.end(), 0);
  mRound = 1;
}

StatusCode RAMBTreeClass::ForgetKnownGoodOnFailure(StatusCode status) const {
  if (status != kNoErr && status != kBTDuplicateRecordErr && status != kBTRecordNotFoundErr) ForgetKnownGoodNodes();
  return status;
}

// ---- Node access ----

StatusCode RAMBTreeClass::GetNodeBlock(uint64_t blockNumber, uint32_t options, BlockDescriptor* block) {
  const uint32_t blockSize = block->blockSize;
  block->buffer = nullptr;
  block->blockNumber = blockNumber;
  block->copyMarker = 0;
  if (mNodeByteOrder == kNodeByteOrderUnknown) return kBTNodeByteOrderUnknownErr;
  if (blockSize == 0 || mNodeSize == 0) return kWrongNodeSizeErr;
  const bool powerOfTwo = (blockSize & (blockSize - 1)) == 0;
  if (blockNumber >= (powerOfTwo ? mBTreeFCB.fcbEOF >> std::countr_zero(blockSize) : mBTreeFCB.fcbEOF / blockSize))
    return kEOFErr;
  if (mSeparateRAMBlocks && blockSize != mNodeSize && !(blockNumber == 0 && blockSize < mNodeSize))
    return kWrongNodeSizeErr;
  const uint64_t offset = blockNumber * mNodeSize;
  uint64_t contiguous = 0;
  uint8_t* stored = StorageAt(offset, &contiguous);
  if (stored == nullptr || contiguous < blockSize || offset + blockSize > mBTreeFCB.fcbEOF) return kEOFErr;

  // Nodes are validated by the engine on every fetch unless known good; a new node is written
  // by the engine from nothing. In disk order every node is validated.
  block->readFromStorage = 1;
  if (mNodeByteOrder == kNodeByteOrderHost) {
    const bool knownGood = !(options & kGetBlockNewNode) && IsKnownGood(blockNumber, mBTreeFCB.fcbBTCBPtr);
    if (knownGood || (options & kGetBlockNewNode)) block->readFromStorage = 0;
    // Bytes moved by code that does not validate them may end up in any node.
    if ((options & kGetBlockUnchecked) && !knownGood) {
      mUncheckedFetch = true;
      ForgetKnownGoodNodes();
    }
  }
  if (mNodeByteOrder != kNodeByteOrderDisk) {
    block->buffer = stored;
    block->nodeCheckState = mNodeByteOrder == kNodeByteOrderHost ? kNodeInHostOrder : kNodeCheckFailed;
    return kNoErr;
  }

  // Disk order: the engine works on a host-order copy.
  const uint32_t copySize = std::max(mNodeSize, blockSize);
  auto* copy = new (std::nothrow) uint8_t[copySize]();
  if (copy == nullptr) return kMemFullErr;
  std::memcpy(copy, stored, blockSize);
  block->buffer = copy;
  block->copyMarker = kBlockIsPrivateCopy;
  if (options & kGetBlockNewNode) {
    block->nodeCheckState = kNodeInHostOrder;
    return kNoErr;
  }
  block->nodeCheckState = kNodeInDiskOrder;
  // While the tree is being opened its node size is unknown: only the header record converts.
  const BTreeControlBlock* btcb = OpenTree();
  const bool headerOnly = blockNumber == 0 && (btcb == nullptr || btcb->nodeSize == 0);
  StatusCode err = CallNodeCheck(block, headerOnly ? kNodeCheckHeaderOnly : kNodeCheckToHost);
  if (err != kNoErr) {
    delete[] copy;
    *block = BlockDescriptor{};
    return err;
  }
  return kNoErr;
}

StatusCode RAMBTreeClass::ReleaseNodeBlock(BlockDescriptor* block, uint32_t options) {
  // A node handed out in place may have been written whatever the options say; only an
  // unchanged release promises it was not.
  if (options & (kReleaseBlockForceWrite | kReleaseBlockChanged)) ++mChanges;
  NoteRelease(block, options);
  if (block->copyMarker != kBlockIsPrivateCopy) return kNoErr;  // handed out in place
  auto* copy = static_cast<uint8_t*>(block->buffer);
  StatusCode err = kNoErr;
  const bool write = options & (kReleaseBlockForceWrite | kReleaseBlockChanged);
  if (write && mNodeByteOrder == kNodeByteOrderDisk && block->nodeCheckState == kNodeInHostOrder) {
    uint64_t contiguous = 0;
    uint8_t* stored = nullptr;
    if (block->blockSize != mNodeSize) {
      err = kWrongNodeSizeErr;
    } else if (block->blockNumber >= mBTreeFCB.fcbEOF / mNodeSize ||
               (stored = StorageAt(block->blockNumber * mNodeSize, &contiguous)) == nullptr ||
               contiguous < mNodeSize) {
      err = kEOFErr;
    } else {
      err = CallNodeCheck(block, kNodeCheckToDisk);
      if (err == kNoErr) std::memcpy(stored, copy, mNodeSize);
    }
  }
  delete[] copy;
  block->buffer = nullptr;
  block->copyMarker = 0;
  return err;
}

// ---- Tree operations ----

StatusCode RAMBTreeClass::CreateInMemory(uint32_t nodeSize, uint16_t maxKeyLength, uint32_t attributes,
                                         uint32_t clumpSize, uint32_t initialNodes, uint8_t btreeType,
                                         uint8_t keyCompareType, KeyCompareProc keyCompare,
                                         uint64_t initialSize, uint64_t growSize, bool separateBlocks,
                                         bool vmPages, bool truncateWhileDeleting, uint32_t minNodes,
                                         NodeCheckProc nodeCheck) {
  // The previous content is released with the settings it was made with.
  StatusCode err = Close();
  if (err != kNoErr) return err;
  if (nodeSize == 0) nodeSize = kBTreeMinNodeSize;
  if (nodeSize < kBTreeMinNodeSize || nodeSize > kBTreeMaxNodeSize) return kParamErr;
  mNodeSize = nodeSize;
  mInitialSize = initialSize % nodeSize == 0 ? initialSize : 0;
  mGrowSize = growSize % nodeSize == 0 ? growSize : 0;
  mSeparateRAMBlocks = separateBlocks;
  mVMAllocation = false;
  mVMPageSize = 0;
  uint32_t pageSize = 0;
  if (vmPages && separateBlocks && HostPageSize(&pageSize) == 0 && pageSize > 0) {
    mVMPageSize = pageSize;
    if (mGrowSize == 0) mGrowSize = nodeSize;
    while (mGrowSize % mVMPageSize != 0) mGrowSize += nodeSize;
    mVMAllocation = true;
  }
  mMinNodesRequired = minNodes;
  mTruncateTreeWhileDeleting = truncateWhileDeleting;
  mNodesPerSeparateRAMBlock = mGrowSize != 0 ? uint32_t(mGrowSize / nodeSize) : 1;
  mBlocksPerVMRun = mVMAllocation ? std::max<uint64_t>(1, kVMRunBytes / SeparateBlockBytes()) : 1;
  mVMRunBytes = mBlocksPerVMRun * SeparateBlockBytes();
  const uint64_t largePage = VMLargePageSize();
  if (mVMAllocation && largePage != 0 && mVMRunBytes % largePage != 0 && mVMRunBytes <= UINT64_MAX - largePage)
    mVMRunBytes = RoundUp(mVMRunBytes, largePage);
  mDirtyBlockEnd = 0;
  mNodeByteOrder = kNodeByteOrderHost;
  err = Create(nodeSize, maxKeyLength, attributes, clumpSize, initialNodes, btreeType, keyCompareType, keyCompare,
               nodeCheck);
  mOwnNodesOnly = err == kNoErr;
  return err;
}

StatusCode RAMBTreeClass::Open(KeyCompareProc keyCompare, NodeCheckProc nodeCheck) {
  // The nodes may be held in another key order from now on.
  mOwnNodesOnly = false;
  ++mChanges;
  ++mRecordEdits;
  return BTreeAbstractClass::Open(keyCompare, nodeCheck);
}

StatusCode RAMBTreeClass::CloseTree() {
  StatusCode resized = ResizeStorage(mBTreeFCB.fcbEOF);
  StatusCode err = BTreeAbstractClass::CloseTree();
  // The storage may be written and opened again as another tree.
  ForgetKnownGoodNodes();
  return err != kNoErr ? err : resized;
}

StatusCode RAMBTreeClass::Close() {
  StatusCode err = CloseTree();
  if (err == kBTNoTreeOpenErr) err = kNoErr;
  // A tree whose header could not be written is forgotten all the same.
  delete mBTreeFCB.fcbBTCBPtr;
  ReleaseStorage();
  mBTreeFCB = FileControlBlock{};
  return err;
}

StatusCode RAMBTreeClass::InsertRecord(const void* key, const void* data, uint16_t dataSize, uint32_t* nodeOut) {
  return InsertRecordNear(key, 0, data, dataSize, nodeOut);
}

StatusCode RAMBTreeClass::InsertRecordNear(const void* key, uint32_t hintNode, const void* data, uint16_t dataSize,
                                           uint32_t* nodeOut) {
  StatusCode err = ReserveStorage();
  if (err != kNoErr) return err;
  // A hint saves a search only where every leaf holds its records in order; the engine's own
  // nodes also let the allocation pass over the part of the map it knows to be full.
  const bool ownNodes = mOwnNodesOnly && !mUncheckedFetch && mNodeByteOrder == kNodeByteOrderHost;
  if (!ownNodes) hintNode = 0;
  BTreeControlBlock* btcb = mBTreeFCB.fcbBTCBPtr;
  if (btcb != nullptr && ownNodes) btcb->flags |= kBTOwnNodesOnly;
  err = BTreeAbstractClass::InsertRecordNear(key, hintNode, data, dataSize, nodeOut);
  if ((btcb = mBTreeFCB.fcbBTCBPtr) != nullptr) btcb->flags &= ~kBTOwnNodesOnly;
  return ForgetKnownGoodOnFailure(err);
}

StatusCode RAMBTreeClass::ReplaceRecord(const void* key, uint32_t hintNode, const void* data,
                                        uint16_t dataSize, uint32_t* nodeOut) {
  ++mRecordEdits;
  StatusCode err = ReserveStorage();
  if (err != kNoErr) return err;
  return ForgetKnownGoodOnFailure(BTreeAbstractClass::ReplaceRecord(key, hintNode, data, dataSize, nodeOut));
}

StatusCode RAMBTreeClass::SearchRecord(const void* key, uint32_t hintNode, void* foundKeyOut, void* dataBuffer,
                                       uint16_t bufferSize, uint16_t* dataSizeOut, uint32_t* nodeOut,
                                       const void** dataPointerOut) {
  const StatusCode err = BTreeAbstractClass::SearchRecord(key, hintNode, foundKeyOut, dataBuffer, bufferSize,
                                                          dataSizeOut, nodeOut, dataPointerOut);
  mPositionChanges = err == kNoErr ? mChanges : kNoPosition;
  return err;
}

StatusCode RAMBTreeClass::GetRecord(int16_t move, void* keyOut, void* dataBuffer, uint16_t bufferSize,
                                    uint16_t* dataSizeOut, uint32_t* nodeOut, const void** dataPointerOut) {
  // A position set by a search or step in a tree of the engine's own nodes (each leaf's records
  // in key order), unchanged since, is where a search for its key would find it.
  const bool known = mOwnNodesOnly && !mUncheckedFetch && mNodeByteOrder == kNodeByteOrderHost &&
                     mPositionChanges != kNoPosition && mPositionChanges == mChanges;
  if (known && (move == 1 || move == -1)) {
    // A step over nodes known good: they are read where they are stored, as a fetch would hand
    // them out without another validation. Whatever such a step cannot take goes the whole way
    // below.
    auto knownNode = [](const void* tree, uint32_t number) -> const uint8_t* {
      const auto* self = static_cast<const RAMBTreeClass*>(tree);
      const BTreeControlBlock* btcb = self->mBTreeFCB.fcbBTCBPtr;
      const uint32_t nodeSize = self->mNodeSize;
      if (number == 0 || nodeSize == 0 || number >= btcb->totalNodes || btcb->nodeSize != nodeSize ||
          (uint64_t(number) + 1) * nodeSize > self->mBTreeFCB.fcbEOF || !self->IsKnownGood(number, btcb))
        return nullptr;
      uint64_t contiguous = 0;
      const uint8_t* bytes = self->StorageAt(uint64_t(number) * nodeSize, &contiguous);
      return contiguous >= nodeSize ? bytes : nullptr;
    };
    BTreeControlBlock* btcb = mBTreeFCB.fcbBTCBPtr;
    BTreeRecordBuffer record;
    record.bufferAddress = dataBuffer;
    record.itemSize = dataBuffer != nullptr ? bufferSize : 0;
    record.itemCount = 1;
    uint16_t size = 0;
    if (btcb != nullptr && BTreeStepKnownNodes(btcb, knownNode, this, move > 0 ? kBTreeNextRecord : kBTreePrevRecord,
                                               &btcb->iterator, &record, &size, true)) {
      if (keyOut != nullptr)
        std::memcpy(keyOut, btcb->iterator.key, KeyFieldSize(btcb) + KeyLength(btcb, btcb->iterator.key));
      if (dataSizeOut) *dataSizeOut = size;
      if (nodeOut) *nodeOut = btcb->iterator.node;
      if (dataPointerOut) *dataPointerOut = record.dataPtr;
      return kNoErr;  // the tree is as it was: the position stays known
    }
  }
  const StatusCode err = BTreeAbstractClass::GetRecordFrom(known, move, keyOut, dataBuffer, bufferSize, dataSizeOut,
                                                           nodeOut, dataPointerOut);
  mPositionChanges = err == kNoErr ? mChanges : kNoPosition;
  return err;
}

bool RAMBTreeClass::IsPositionAt(const void* key) {
  const BTreeControlBlock* btcb = mBTreeFCB.fcbBTCBPtr;
  if (btcb == nullptr || key == nullptr || mPositionChanges == kNoPosition || mPositionChanges != mChanges ||
      btcb->iterator.node == 0)
    return false;
  const uint32_t fieldSize = KeyFieldSize(btcb);
  const uint32_t length = KeyLength(btcb, static_cast<const uint8_t*>(key));
  if (length < 1 || length > btcb->maxKeyLength || KeyLength(btcb, btcb->iterator.key) != length) return false;
  return std::memcmp(key, btcb->iterator.key, fieldSize + length) == 0;
}

StatusCode RAMBTreeClass::DeleteRecord(const void* key) {
  ++mRecordEdits;
  StatusCode err = ReserveStorage();
  if (err != kNoErr) return err;
  err = ForgetKnownGoodOnFailure(BTreeAbstractClass::DeleteRecord(key));
  if (err == kNoErr && mTruncateTreeWhileDeleting) err = TruncateUnusedNodes(mMinNodesRequired, false);
  return err;
}

StatusCode RAMBTreeClass::TruncateUnusedNodes(uint32_t minimumNodes, bool force) {
  const BTreeControlBlock* btcb = OpenTree();
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (!force && !(btcb->flags & kBTLastUsedUnknown)) return kNoErr;
  StatusCode err = TruncateNodes(minimumNodes);
  if (err != kNoErr) return err;
  err = SetEndOfFile(uint64_t(btcb->totalNodes) * btcb->nodeSize);
  if (err != kNoErr) return err;
  return ResizeStorage(mBTreeFCB.fcbEOF);
}

uint32_t RAMBTreeClass::GetTotalNodes() {
  const BTreeControlBlock* btcb = OpenTree();
  return btcb != nullptr ? btcb->totalNodes : 0;
}

uint32_t RAMBTreeClass::GetNodeSize() {
  const BTreeControlBlock* btcb = OpenTree();
  return btcb != nullptr ? btcb->nodeSize : 0;
}

// ---- Byte order ----

StatusCode RAMBTreeClass::SetNodeByteOrder(int32_t order, bool withProgress) {
  if (order == kNodeByteOrderDisk) return ConvertNodeByteOrder(kNodeCheckToDisk, withProgress);
  if (order == kNodeByteOrderHost) return ConvertNodeByteOrder(kNodeCheckToHost, withProgress);
  return kParamErr;
}

StatusCode RAMBTreeClass::ConvertNodeByteOrder(int32_t target, bool withProgress) {
  if (mNodeByteOrder != kNodeByteOrderDisk && mNodeByteOrder != kNodeByteOrderHost)
    return kBTNodeByteOrderUnknownErr;
  if (target != kNodeCheckToHost && target != kNodeCheckToDisk) return kParamErr;
  // Every node is rewritten in place by the node check.
  ForgetKnownGoodNodes();
  mOwnNodesOnly = false;
  auto fail = [&](StatusCode status) {
    mNodeByteOrder = kNodeByteOrderUnknown;
    return status;
  };
  const BTreeControlBlock* btcb = OpenTree();
  if (btcb == nullptr) return fail(kBTNoTreeOpenErr);
  StatusCode err = Flush();
  if (err != kNoErr) return fail(err);
  if ((target == kNodeCheckToHost && mNodeByteOrder == kNodeByteOrderHost) ||
      (target == kNodeCheckToDisk && mNodeByteOrder == kNodeByteOrderDisk))
    return kNoErr;

  const uint32_t nodeSize = btcb->nodeSize;
  const uint64_t nodes = std::min<uint64_t>(btcb->totalNodes, mBTreeFCB.fcbEOF / nodeSize);
  for (uint64_t n = 0; n < nodes; ++n) {
    mNodeByteOrder = kNodeByteOrderConverting;
    BlockDescriptor block;
    block.blockSize = nodeSize;
    err = GetNodeBlock(n, kGetBlockNormal, &block);
    if (err != kNoErr) return fail(err);
    const auto* bytes = static_cast<const uint8_t*>(block.buffer);
    // The kind and record count are read while the node is in host order.
    bool leaf = btnode::Kind(bytes) == btnode::kLeafNode;
    uint32_t records = btnode::NumRecords(bytes);
    err = CallNodeCheck(&block, target);
    if (target == kNodeCheckToHost) {
      leaf = btnode::Kind(bytes) == btnode::kLeafNode;
      records = btnode::NumRecords(bytes);
    }
    ReleaseNodeBlock(&block, kReleaseBlockUnchanged);
    if (err != kNoErr) return fail(err);
    if (withProgress) {
      if (leaf) ProgressAddSteps(records);
      ProgressIdle();
      if (ProgressIsCancelRequested()) return fail(kUserCanceledErr);
    }
  }
  mNodeByteOrder = target == kNodeCheckToHost ? kNodeByteOrderHost : kNodeByteOrderDisk;
  return kNoErr;
}
