// A B-tree whose node file is a file on a volume: nodes are read and written through a block
// cache over the file's extents, converted between disk and host byte order by the tree's node
// check, and every changed node is written through to the disk at once.
#pragma once
#include <cstdint>

#include "btree/BTreeAbstractClass.h"
#include "io/BlockCache.h"
#include "volume/DiskFileBlockIOClass.h"

class DiskFileBTreeClass : public BTreeAbstractClass {
 public:
  DiskFileBTreeClass() = default;
  ~DiskFileBTreeClass() override;
  DiskFileBTreeClass(const DiskFileBTreeClass&) = delete;
  DiskFileBTreeClass& operator=(const DiskFileBTreeClass&) = delete;

  // The node file is the first extent on the device; its length is the extent's.
  StatusCode OpenOnDevice(const DiskDevice& device, const DiskExtent& firstExtent);
  // The node file is a caller's file with its extents already mapped (the caller keeps it
  // open for the tree's life); its length is the sum of the extents.
  StatusCode AttachFileIO(DiskFileIOClass* file);
  // The fewest node buffers the tree's cache keeps once opened (before the open; the engine may
  // ask for more). A reader that walks the leaves while it searches keeps the index nodes it
  // passes through cached this way instead of reading them again after each few leaves. A
  // cache enlarged this way finds its nodes through an index by node number when the node file
  // is small enough (up to 2^20 nodes: 8 MiB of index).
  void SetMinimumNodeBuffers(uint32_t count) { mMinimumNodeBuffers = count; }

  StatusCode Close() override;
  // Engine close, then every changed block written and the cache emptied; the first failure.
  StatusCode CloseTree() override;
  // Engine flush, then every changed block of the cache written; the first failure.
  StatusCode Flush() override;
  GetBlockProcPtr GetBlockProc() override;
  ReleaseBlockProcPtr ReleaseBlockProc() override;
  SetBlockSizeProcPtr SetBlockSizeProc() override;
  SetEndOfForkProcPtr SetEndOfForkProc() override;
  GetFCBProcPtr GetFCBProc() override;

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
  void TakeFileLength();

  FileControlBlock mFCB;
  BlockCache mCache;
  DiskFileBlockIOClass mBlockIO;
  uint32_t mMinimumNodeBuffers = 0;
};
