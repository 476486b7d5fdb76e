// Operations on whole in-memory trees beyond record access: fitting a tree's node count to the
// file it will replace, and compacting a tree into a fresh, densely packed copy of the same
// geometry while the source shrinks leaf by leaf.
#pragma once
#include <cstdint>

#include "btree/RAMBTreeClass.h"

// Fits the tree to a file of sizeInSectors 512-byte sectors: the map is made to cover the file,
// then the node count is cut back to the highest node in use + 1, never below one allocation
// block, and the node file is shortened to the node count.
StatusCode ResizeRAMBTreeFile(RAMBTreeClass* tree, uint64_t sizeInSectors, uint32_t allocationBlockSize);

// Copies source into a new tree in destination (same geometry, key order and node check, the
// given storage options, at least minimumNodes nodes), every node but the last of each level
// full, and converts it to byteOrder (kNodeByteOrderDisk or kNodeByteOrderHost). The source is
// consumed: its nodes are released as they are copied, and it is closed at the end. After a
// failure the source is left in an intermediate state and must be discarded.
StatusCode CompactBTreeInto(RAMBTreeClass* source, RAMBTreeClass* destination, uint32_t minimumNodes,
                            uint64_t initialSize, uint64_t growSize, bool separateBlocks, bool vmPages,
                            int32_t byteOrder);

// Steps of the compaction.
// Moves the leaves to nodes 1 .. N in reverse key order (the last leaf at node 1, the first at
// node N), repairing the leaf chain but neither index records nor map bits; N goes to
// lastPosition. A chain that is not a chain of leaves within the tree ends with kBTInvalidNodeErr.
StatusCode RenumberLeavesInOrder(RAMBTreeClass* source, uint32_t* lastPosition);
// Inserts the records of the renumbered source's leaves, first leaf first, into destination in
// append mode, cutting each leaf from the source once copied.
StatusCode CopyLeafRecords(RAMBTreeClass* source, RAMBTreeClass* destination);
