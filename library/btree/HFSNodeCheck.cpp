// The node check procedures of HFS and HFS Plus trees.
#include "btree/HFSNodeCheck.h"

#include "btree/BTreeAbstractClass.h"
#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"

// Converts a B-tree node in its buffer between disk and host byte order and validates it, using
// the node size, node count and depth from the tree's open control block. The NodeCheckProc
// wrappers below only fix the volume format and file ID, then pass the tree, block and direction
// through. The outcome is left in both the status and nodeCheckState.
StatusCode CheckBTreeNode(BTreeAbstractClass* tree, BlockDescriptor* block, bool isHFSPlus,
                          uint32_t fileID, int32_t direction) {
  if (block == nullptr) return kParamErr;
  // Set before the remaining checks, so an early return or a failed swap cannot leave a stale byte
  // order in the block.
  block->nodeCheckState = kNodeCheckFailed;
  FileControlBlock* fcb = tree != nullptr ? tree->GetFCB() : nullptr;
  const BTreeControlBlock* btcb = fcb != nullptr ? fcb->fcbBTCBPtr : nullptr;
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (direction != kNodeCheckToHost && direction != kNodeCheckToDisk &&
      direction != kNodeCheckHeaderOnly)
    return kInvalidArgumentErr;
  if (block->buffer == nullptr) return kParamErr;
  // With a nodeSize of 4096, a 512-byte block passes header-only but gets kBTInvalidNodeErr in the
  // other directions; a nodeSize of 0 is accepted header-only.
  const bool headerOnly = direction == kNodeCheckHeaderOnly;
  // The buffer must hold what is swapped: the whole node, or the header record of node 0.
  if (headerOnly ? block->blockSize < kBTreeMinNodeSize
                 : (btcb->nodeSize == 0 || block->blockSize < btcb->nodeSize))
    return kBTInvalidNodeErr;
  StatusCode err = SwapBTreeNode(block->buffer, isHFSPlus, fileID, btcb->totalNodes, btcb->treeDepth,
                                 btcb->nodeSize, true, headerOnly, false, false, false,
                                 direction == kNodeCheckToDisk);
  // Header-only also ends as host order, although just the header record was converted.
  if (err == kNoErr)
    block->nodeCheckState = direction == kNodeCheckToDisk ? kNodeInDiskOrder : kNodeInHostOrder;
  return err;
}

StatusCode HFSNodeCheckAttributes(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction) {
  return CheckBTreeNode(tree, block, true, hfsid::kAttributesFileID, direction);
}

StatusCode HFSNodeCheckExtents(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction) {
  return CheckBTreeNode(tree, block, true, hfsid::kExtentsFileID, direction);
}

StatusCode HFSNodeCheckCatalog(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction) {
  return CheckBTreeNode(tree, block, true, hfsid::kCatalogFileID, direction);
}

// Shares its file ID with the HFS Plus check; only the format flag differs.
StatusCode HFSNodeCheckExtentsHFS(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction) {
  return CheckBTreeNode(tree, block, false, hfsid::kExtentsFileID, direction);
}

StatusCode HFSNodeCheckCatalogHFS(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction) {
  return CheckBTreeNode(tree, block, false, hfsid::kCatalogFileID, direction);
}
