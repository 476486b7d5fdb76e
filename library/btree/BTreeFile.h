// Creating, opening, flushing and closing the B-tree of a node file, and the header update.
#pragma once
#include <cstdint>

#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"

// Creates an empty tree in a node file that is already at least one node long, opens it and
// extends it to initialNodes. nodeSize 0 means 512.
StatusCode BTreeCreateFile(FileControlBlock* fcb, uint32_t nodeSize, uint16_t maxKeyLength,
                           uint32_t attributes, uint32_t clumpSize, uint32_t initialNodes,
                           uint8_t btreeType, uint8_t keyCompareType, KeyCompareProc keyCompare,
                           NodeCheckProc nodeCheck, GetFCBProcPtr getFCB, GetBlockProcPtr getBlock,
                           ReleaseBlockProcPtr releaseBlock, SetEndOfForkProcPtr setEndOfFork,
                           SetBlockSizeProcPtr setBlockSize, BTreeAbstractClass* tree);

// Opens the tree of a node file. On a tree that is already open, a given key compare function
// replaces the current one together with the node check function.
StatusCode BTreeOpenFile(FileControlBlock* fcb, KeyCompareProc keyCompare, NodeCheckProc nodeCheck,
                         GetFCBProcPtr getFCB, GetBlockProcPtr getBlock,
                         ReleaseBlockProcPtr releaseBlock, SetEndOfForkProcPtr setEndOfFork,
                         SetBlockSizeProcPtr setBlockSize, BTreeAbstractClass* tree);

// Writes the header when it changed and forgets the tree (kBTNoTreeOpenErr when none is open).
StatusCode BTreeCloseFile(FileControlBlock* fcb);
// Writes the header when it changed.
StatusCode BTreeFlushFile(FileControlBlock* fcb);
// Rewrites the header record when the header-dirty flag is set.
StatusCode UpdateHeader(BTreeControlBlock* btcb);
