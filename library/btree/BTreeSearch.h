// Finding records by key (with position hints), stepping through the leaf records, and the
// engine's descent from the root to a leaf.
#pragma once
#include <cstdint>

#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"

// Finds the record with the iterator's key, trying the iterator's node and hintNode (all ones:
// none) before a descent. Copies up to the buffer's capacity of its data, reports the full size,
// and fills resultIterator with the position (the insertion position when not found:
// kBTRecordNotFoundErr).
StatusCode BTreeSearchRecord(FileControlBlock* fcb, BTreeIterator* iterator, uint32_t hintNode,
                             BTreeRecordBuffer* record, uint16_t* recordSize,
                             BTreeIterator* resultIterator);
// Steps through the leaf records: first, next, previous, last or current (BTreeTypes.h).
// positionKnown promises that the iterator's node and index hold its key exactly where a
// search for it would find it (a tree whose nodes only the engine wrote, unchanged since the
// iterator was set there): the step then starts there without searching the node.
StatusCode BTreeIterateRecord(FileControlBlock* fcb, uint32_t operation, BTreeIterator* iterator,
                              BTreeRecordBuffer* record, uint16_t* recordSize, bool positionKnown = false);

// The bytes of node nodeNumber of the open tree when the tree would hand it out without
// validating it again (it passed validation, or the engine wrote it, and nothing else wrote it
// since); null otherwise.
using BTreeKnownNodeProc = const uint8_t* (*)(const void* tree, uint32_t nodeNumber);
// A step of BTreeIterateRecord (next or previous) from a position that positionKnown may be
// promised for, taken without fetching or releasing a node: the position's leaf and, when the
// step leads out of it, the sibling come from knownNode, and the bytes of the iterator's key
// buffer past its key are zero (as every search and step leaves them). When both nodes are
// known and the step passes every check BTreeIterateRecord makes (and reaches a key the
// position can hold and hand out), the iterator moves and the record is delivered as
// BTreeIterateRecord would: true. Otherwise nothing is changed (false), and BTreeIterateRecord
// takes the step. leavesInOrder promises that the records of every leaf are in key order (a tree
// of the engine's own nodes) and the position is on its record's key: a step inside the leaf then
// moves away from the key without a comparison.
bool BTreeStepKnownNodes(const BTreeControlBlock* btcb, BTreeKnownNodeProc knownNode, const void* tree,
                         uint32_t operation, BTreeIterator* iterator, BTreeRecordBuffer* record,
                         uint16_t* recordSize, bool leavesInOrder = false);

// Descends from the root to the leaf where the key is or would go. Returns 0 (found),
// kBTRecordNotFoundErr (not found: index is the insertion position), kBTEmptyTreeErr or an
// error; on 0 and kBTRecordNotFoundErr the leaf is held in leaf and the path is filled from the
// leaf level up to the root.
StatusCode SearchTree(BTreeControlBlock* btcb, const uint8_t* key, BTreePath* path,
                      BTreeNode* leaf, uint16_t* index);
