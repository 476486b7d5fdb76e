// The node check procedures of HFS and HFS Plus trees, given to a tree when it is opened:
// each converts a node between disk and host order with the geometry of the open tree and
// validates it on the way.
#pragma once
#include <cstdint>

#include "btree/BTreeTypes.h"

// Node checks (NodeCheckProc) of the trees of HFS and HFS Plus volumes: direction 0 converts a
// node just read to host order and validates it, 1 converts it to disk order, 3 converts only
// the header record of node 0. They set the block's nodeCheckState.
StatusCode CheckBTreeNode(BTreeAbstractClass* tree, BlockDescriptor* block, bool isHFSPlus,
                          uint32_t fileID, int32_t direction);
StatusCode HFSNodeCheckAttributes(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction);
StatusCode HFSNodeCheckExtents(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction);
StatusCode HFSNodeCheckCatalog(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction);
StatusCode HFSNodeCheckExtentsHFS(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction);
StatusCode HFSNodeCheckCatalogHFS(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction);
