// The engine's state of one open B-tree: its control block, the path of a descent and a node
// the engine holds. The operations on them are in BTreeNodeAccess.h (nodes, keys and records),
// BTreeAllocation.h (the allocation map), BTreeFile.h, BTreeSearch.h, BTreeInsert.h and
// BTreeDelete.h; BTreeEngine.h gathers the public ones.
#pragma once
#include <cstdint>

#include "btree/BTreeTypes.h"

// Flags of the control block.
constexpr uint32_t kBTHeaderDirty = 0x1;        // the header node must be rewritten
constexpr uint32_t kBTLastUsedUnknown = 0x2;    // lastUsedNode is no longer the highest used node
// Set by the tree's owner for the length of one change when every node of the tree holds only
// what the engine wrote since the control block was made: leaves keep their keys in order and
// the map bits below firstPossiblyFree are all set.
constexpr uint32_t kBTOwnNodesOnly = 0x4;

// One level of the path from the root to a leaf: the node and the record index taken in it.
struct BTreePathEntry {
  uint32_t node = 0;
  uint16_t index = 0;
};
// Indexed by level: 1 is the leaf level, treeDepth the root; one spare level above the root.
struct BTreePath {
  BTreePathEntry level[kBTreeMaxDepth + 2];
};

struct BTreeControlBlock {
  uint8_t keyCompareType = 0;
  uint8_t btreeType = 0;
  KeyCompareProc keyCompareProc = nullptr;
  GetFCBProcPtr getFCBProc = nullptr;
  BTreeAbstractClass* tree = nullptr;
  uint16_t treeDepth = 0;
  uint32_t rootNode = 0;
  uint32_t leafRecords = 0;
  uint32_t firstLeafNode = 0;
  uint32_t lastLeafNode = 0;
  uint16_t nodeSize = 0;          // 512 .. 32768
  uint16_t maxKeyLength = 0;
  uint32_t totalNodes = 0;
  uint32_t freeNodes = 0;
  uint32_t clumpSize = 0;
  uint32_t flags = 0;
  uint32_t attributes = 0;
  GetBlockProcPtr getBlockProc = nullptr;
  ReleaseBlockProcPtr releaseBlockProc = nullptr;
  SetEndOfForkProcPtr setEndOfForkProc = nullptr;
  BTreeIterator iterator;         // the tree's current position, kept for the tree object
  NodeCheckProc nodeCheckProc = nullptr;
  uint32_t lastUsedNode = 0;      // highest node marked in the map (see kBTLastUsedUnknown)
  // Every map bit below this node is set as far as the engine's own writes go (see
  // kBTOwnNodesOnly): allocation starts looking there. Only ever lowered by a release.
  uint32_t firstPossiblyFree = 0;
  // The leaves and record indices of the last two leaf inserts (most recent first; node 0:
  // none): a hinted insert into one of them tries the place just after first.
  uint32_t recentInsertNode[2] = {0, 0};
  uint16_t recentInsertIndex[2] = {0, 0};
  // The paths of the last inserts that needed one, for records arriving in two interleaved runs
  // (each run's own path kept apart): the next such insert follows one of them from the root as
  // far as it still leads where a search would go.
  BTreePath insertPaths[2];
};

// A node fetched by the engine.
struct BTreeNode {
  BlockDescriptor block;
  uint32_t number = 0;
  bool held = false;
  uint8_t* Bytes() const { return static_cast<uint8_t*>(block.buffer); }
};
