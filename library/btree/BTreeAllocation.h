// The allocation map of a B-tree (one bit per node in the header node's map record and the map
// nodes chained behind it): the walk over its records, node allocation and release, tree
// extension, the reservation of free nodes and the highest node in use.
#pragma once
#include <cstdint>

#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"

// Position in the walk over the map records (node 0's map record, then each map node's).
struct BTreeMapWalk {
  BTreeNode node;            // the node holding the current map record
  uint8_t* record = nullptr;
  uint32_t recordBytes = 0;
  uint64_t firstBit = 0;     // node number of the record's first bit
  uint32_t steps = 0;        // map records yielded so far (bounded by the node count)
};

// Allocation map. GetMapRecord yields the next map record (kBTNoMoreMapNodesErr past the last one);
// the walk holds one node, which ReleaseMapWalk gives back.
StatusCode GetMapRecord(BTreeControlBlock* btcb, BTreeMapWalk* walk);
StatusCode ReleaseMapWalk(BTreeControlBlock* btcb, BTreeMapWalk* walk, uint32_t options);
StatusCode AllocateNode(BTreeControlBlock* btcb, uint32_t* nodeNumber);
StatusCode FreeNode(BTreeControlBlock* btcb, uint32_t nodeNumber);
StatusCode ExtendTree(BTreeControlBlock* btcb, uint32_t newTotalNodes);
// Nodes the map describes (header map record and map nodes).
StatusCode MapCoverage(BTreeControlBlock* btcb, uint64_t* covered);
// Map nodes to add so that a map describing covered nodes describes newTotalNodes (0 when it
// already does).
uint32_t MapNodesNeeded(const BTreeControlBlock* btcb, uint64_t covered, uint32_t newTotalNodes);
// Writes count map nodes at firstNode onwards, chains them behind the last map node and marks
// them in use. The node count must already include them and the node file must hold them.
StatusCode AddMapNodes(BTreeControlBlock* btcb, uint32_t firstNode, uint32_t count);
// The highest node below limit whose map bit is set (0 when none).
StatusCode HighestMarkedNode(BTreeControlBlock* btcb, uint64_t limit, uint32_t* highest);
// Leaves at least treeDepth + 1 free nodes, extending the tree when needed.
StatusCode ReserveFreeNodes(BTreeControlBlock* btcb);

// The public form: stores the highest node marked in use in the control block's lastUsedNode.
StatusCode BTreeFindLastUsedNode(FileControlBlock* fcb);
