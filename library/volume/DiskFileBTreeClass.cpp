// The on-disk tree: its storage procedures over the block cache, with the byte-order
// conversion of every node read from the disk and write-through of every changed node.
#include "volume/DiskFileBTreeClass.h"

#include "btree/BTreeControlBlock.h"
#include "btree/BTreeEngine.h"

namespace {

DiskFileBTreeClass* AsDiskTree(BTreeAbstractClass* tree) { return static_cast<DiskFileBTreeClass*>(tree); }

// Node buffers of an open tree, as the engine asks for them.
constexpr int64_t kDefaultNodeBuffers = 32;
// Nodes read in one transfer when a node is not cached: walks over the leaves and the
// descents of a fresh tree mostly move forward through the node file. Every write empties
// the window.
constexpr uint32_t kNodeReadAheadBytes = 128 * 1024;
// The most nodes a node file may have for its cache to index them by number (8 MiB of index).
constexpr uint64_t kMaxIndexedNodes = uint64_t(1) << 20;

}  // namespace

DiskFileBTreeClass::~DiskFileBTreeClass() { Close(); }

GetBlockProcPtr DiskFileBTreeClass::GetBlockProc() { return GetBlockOf; }
ReleaseBlockProcPtr DiskFileBTreeClass::ReleaseBlockProc() { return ReleaseBlockOf; }
SetBlockSizeProcPtr DiskFileBTreeClass::SetBlockSizeProc() { return SetBlockSizeOf; }
SetEndOfForkProcPtr DiskFileBTreeClass::SetEndOfForkProc() { return SetEndOfForkOf; }
GetFCBProcPtr DiskFileBTreeClass::GetFCBProc() { return FCBOf; }

StatusCode DiskFileBTreeClass::GetBlockOf(BTreeAbstractClass* tree, uint64_t blockNumber, uint32_t options,
                                          BlockDescriptor* block) {
  return AsDiskTree(tree)->GetNodeBlock(blockNumber, options, block);
}

StatusCode DiskFileBTreeClass::ReleaseBlockOf(BTreeAbstractClass* tree, BlockDescriptor* block, uint32_t options) {
  return AsDiskTree(tree)->ReleaseNodeBlock(block, options);
}

StatusCode DiskFileBTreeClass::SetBlockSizeOf(BTreeAbstractClass* tree, uint32_t blockSize, uint32_t count) {
  DiskFileBTreeClass* self = AsDiskTree(tree);
  // Nodes are written back, so the cache never salvages a block sector by sector: a node with
  // zero-filled sectors must never reach the disk (nor the engine).
  int64_t buffers = count > 0 ? count : kDefaultNodeBuffers;
  // Only a tree opened for its nodes (more than the one buffer of the header read) takes the minimum.
  const bool many = count > 1 && buffers < int64_t(self->mMinimumNodeBuffers);
  if (many) buffers = self->mMinimumNodeBuffers;
  // Many buffers are found through an index by node number rather than one by one, for a node
  // file small enough that the index (a pointer per node) stays small.
  const uint64_t sectorsPerNode = blockSize / kDiskSectorSize;
  const uint64_t nodes = sectorsPerNode > 0 ? self->mBlockIO.GetSectorCount() / sectorsPerNode : 0;
  const bool directIndex = many && nodes > 0 && nodes <= kMaxIndexedNodes;
  return self->mCache.Setup(&self->mBlockIO, blockSize, buffers, false, false,
                            kNodeReadAheadBytes,
                            directIndex, false);
}

StatusCode DiskFileBTreeClass::SetEndOfForkOf(BTreeAbstractClass* tree, uint64_t newLength) {
  return AsDiskTree(tree)->SetEndOfFile(newLength);
}

FileControlBlock* DiskFileBTreeClass::FCBOf(BTreeAbstractClass* tree) { return &AsDiskTree(tree)->mFCB; }

void DiskFileBTreeClass::TakeFileLength() {
  mFCB.fcbEOF = mBlockIO.GetSectorCount() * kDiskSectorSize;
  mFCB.fcbPLen = mFCB.fcbEOF;
}

StatusCode DiskFileBTreeClass::OpenOnDevice(const DiskDevice& device, const DiskExtent& firstExtent) {
  StatusCode err = mBlockIO.Open(device, firstExtent);
  if (err != kNoErr) return err;
  TakeFileLength();
  return kNoErr;
}

StatusCode DiskFileBTreeClass::AttachFileIO(DiskFileIOClass* file) {
  if (file == nullptr) return kParamErr;
  StatusCode err = mBlockIO.UseFileIO(file);
  if (err != kNoErr) return err;
  TakeFileLength();
  return kNoErr;
}

StatusCode DiskFileBTreeClass::Flush() {
  StatusCode err = BTreeAbstractClass::Flush();
  StatusCode written = mCache.Flush(false);
  return err != kNoErr ? err : written;
}

StatusCode DiskFileBTreeClass::CloseTree() {
  StatusCode err = BTreeAbstractClass::CloseTree();
  StatusCode written = mCache.Flush(true);
  return err != kNoErr ? err : written;
}

StatusCode DiskFileBTreeClass::Close() {
  StatusCode err = CloseTree();
  if (err == kBTNoTreeOpenErr) err = kNoErr;
  // A tree whose header could not be written is forgotten all the same.
  delete mFCB.fcbBTCBPtr;
  mFCB.fcbBTCBPtr = nullptr;
  StatusCode disposed = mCache.Dispose();
  mBlockIO.Close();
  mBlockIO.UseFileIO(nullptr);
  mFCB = FileControlBlock{};
  return err != kNoErr ? err : disposed;
}

StatusCode DiskFileBTreeClass::GetNodeBlock(uint64_t blockNumber, uint32_t options, BlockDescriptor* block) {
  const uint32_t blockSize = block->blockSize;
  block->buffer = nullptr;
  block->copyMarker = 0;
  block->blockNumber = blockNumber;
  const BTreeControlBlock* btcb = mFCB.fcbBTCBPtr;
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (blockSize == 0 || blockNumber >= mFCB.fcbEOF / blockSize) return kEOFErr;

  uint32_t flags = 0;
  if (options & kGetBlockReadFromStorage) flags |= kGetBlockReread;
  if (options & kGetBlockNewNode) flags |= kGetBlockNoRead;
  void* data = nullptr;
  bool fromDisk = false;
  bool partial = false;
  StatusCode err = mCache.GetBlock(int64_t(blockNumber), blockSize, flags, &data, &fromDisk, &partial);
  if (err != kNoErr) return err;
  block->buffer = data;
  block->readFromStorage = 1;
  block->nodeCheckState = kNodeInHostOrder;
  if (!fromDisk || (options & kGetBlockNewNode)) return kNoErr;

  // Just read: convert to host order (only the header record while the node size is unknown).
  block->nodeCheckState = kNodeInDiskOrder;
  const bool headerOnly = blockNumber == 0 && btcb->nodeSize == 0;
  err = CallNodeCheck(block, headerOnly ? kNodeCheckHeaderOnly : kNodeCheckToHost);
  if (err != kNoErr) {
    // Partly converted bytes must never be found in the cache again.
    mCache.ReleaseBlock(data, kReleaseBlockInvalidate);
    *block = BlockDescriptor{};
    return err;
  }
  return kNoErr;
}

StatusCode DiskFileBTreeClass::ReleaseNodeBlock(BlockDescriptor* block, uint32_t options) {
  void* data = block->buffer;
  StatusCode err = kNoErr;
  if (data == nullptr) {
    // Nothing handed out.
  } else if (options & kReleaseBlockDiscard) {
    err = mCache.ReleaseBlock(data, kReleaseBlockInvalidate);
  } else if (options & (kReleaseBlockForceWrite | kReleaseBlockChanged)) {
    // Written through: to disk order, every dirty block of the cache to the disk, and the cached
    // copy back to host order. A node that cannot be converted or written is dropped from the
    // cache: its bytes may be half converted, and a dirty copy left behind would be written
    // later in the wrong order or handed out again as if it were in host order.
    err = CallNodeCheck(block, kNodeCheckToDisk);
    if (err == kNoErr) {
      err = mCache.ReleaseBlock(data, kReleaseBlockWriteNow);
      if (err == kNoErr) err = CallNodeCheck(block, kNodeCheckToHost);
    }
    if (err != kNoErr) mCache.ReleaseBlock(data, kReleaseBlockInvalidate);
  } else {
    err = mCache.ReleaseBlock(data, 0);
  }
  *block = BlockDescriptor{};
  return err;
}

StatusCode DiskFileBTreeClass::SetEndOfFile(uint64_t newLength) {
  if (newLength > mFCB.fcbPLen) return kDiskFullErr;
  if (newLength == mFCB.fcbEOF) return kNoErr;
  // New sectors are zeroed on the disk first, one per write; the file grows only when all
  // of them were written.
  if (newLength >= mFCB.fcbEOF + kDiskSectorSize) {
    static const uint8_t kZeroSector[kDiskSectorSize] = {};
    for (uint64_t sector = mFCB.fcbEOF / kDiskSectorSize; sector < newLength / kDiskSectorSize; ++sector) {
      StatusCode err = mBlockIO.WriteBlocks(kZeroSector, nullptr, sector, 1, kDiskSectorSize, false);
      if (err != kNoErr) return err;
    }
  }
  mFCB.fcbEOF = newLength;
  return kNoErr;
}
