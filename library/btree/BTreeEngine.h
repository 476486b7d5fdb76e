// The B-tree engine: one kind of B+ tree for every ordered index, on disk and in memory, with
// the node format of HFS and HFS Plus special files. Tree objects (BTreeAbstractClass) own a
// FileControlBlock and supply the storage procedures; the engine holds no node between calls.
// Every operation returns a status (BTreeStatus.h) and never throws.
#pragma once
#include <cstdint>

#include "hfs/BTreeStatus.h"
#include "btree/BTreeTypes.h"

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
// Stores the highest node marked in use in the control block's lastUsedNode.
StatusCode BTreeFindLastUsedNode(FileControlBlock* fcb);

// Finds the record with the iterator's key, trying the iterator's node and hintNode (all ones:
// none) before a descent. Copies up to the buffer's capacity of its data, reports the full size,
// and fills resultIterator with the position (the insertion position when not found: 32).
StatusCode BTreeSearchRecord(FileControlBlock* fcb, BTreeIterator* iterator, uint32_t hintNode,
                             BTreeRecordBuffer* record, uint16_t* recordSize,
                             BTreeIterator* resultIterator);
// Steps through the leaf records: first, next, previous, last or current (BTreeTypes.h).
StatusCode BTreeIterateRecord(FileControlBlock* fcb, uint32_t operation, BTreeIterator* iterator,
                              BTreeRecordBuffer* record, uint16_t* recordSize);

// Inserts a record with the iterator's key: 33 when the key exists, 35 when the record is
// larger than half a node, 854 in append mode when the key is not after the last record.
StatusCode BTreeInsertRecord(FileControlBlock* fcb, BTreeIterator* iterator, const void* data,
                             uint16_t dataSize);
// Replaces the data of the record with the iterator's key (32 when there is none).
StatusCode BTreeReplaceRecord(FileControlBlock* fcb, BTreeIterator* iterator, const void* data,
                              uint16_t dataSize);
// Deletes the record with the iterator's key (32 when there is none).
StatusCode BTreeDeleteRecord(FileControlBlock* fcb, BTreeIterator* iterator);
