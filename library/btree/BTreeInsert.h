// Inserting and replacing leaf records, and the engine's insert at one level of the tree that
// carries parent updates and splits up the path (tree maintenance builds on it).
#pragma once
#include <cstdint>

#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"

// Inserts a record with the iterator's key: kBTDuplicateRecordErr when the key exists,
// kBTRecordTooLargeErr when the record is larger than half a node, kBTAppendOrderErr in append
// mode when the key is not after the last record. hintNode (0: none) names a leaf tried before
// the search from the root: the record goes there only where that search would put it without
// changing any index record (strictly between two of its records, or after the last record of
// the last leaf) and it fits.
StatusCode BTreeInsertRecord(FileControlBlock* fcb, BTreeIterator* iterator, const void* data,
                             uint16_t dataSize, uint32_t hintNode = 0);
// Replaces the data of the record with the iterator's key (kBTRecordNotFoundErr when there is
// none).
StatusCode BTreeReplaceRecord(FileControlBlock* fcb, BTreeIterator* iterator, const void* data,
                              uint16_t dataSize);
// The open tree that a change of a record works on: kParamErr without fcb or iterator,
// kBTNoTreeOpenErr when no tree is open.
StatusCode TreeOfChange(FileControlBlock* fcb, const BTreeIterator* iterator, BTreeControlBlock** btcb);
// Ends a change: on failure the iterator no longer names a position.
StatusCode EndChange(BTreeIterator* iterator, StatusCode status);

// One record to place at one level of the tree.
struct BTreeInsertKey {
  const uint8_t* key = nullptr;   // with its length field
  uint16_t keyLength = 0;         // value to write in the length field
  const uint8_t* data = nullptr;
  uint16_t dataSize = 0;
  bool replacing = false;         // replaces an index record that was just removed
  bool skipRotate = false;        // split without trying the sibling first
};

// Bytes the record takes in a node (without its offset entry).
uint32_t InsertKeyRecordSize(const BTreeControlBlock* btcb, const BTreeInsertKey& record);

// Places records in order at the end of the last leaf of a tree in append mode, each as
// BTreeInsertRecord would (a record it would refuse, or put anywhere else, is not placed), while
// each one's key is above the one before and it fits; *taken counts the records placed, the first
// one left over takes BTreeInsertRecord. Only key, data and dataSize of each record are read.
StatusCode BTreeAppendRecords(FileControlBlock* fcb, const BTreeInsertKey* records, uint32_t count,
                              uint32_t* taken);

// Inserts a record at one level and carries the resulting parent updates, parent inserts and
// root splits up the path. With removeFirst the record at index is removed first; at an index
// level it must point at expectedChild. At the leaf level insertNode and insertIndex (may be
// null) receive where the record went.
StatusCode LevelInsert(BTreeControlBlock* btcb, BTreePath* path, uint32_t level,
                       uint32_t targetNumber, uint16_t index, const BTreeInsertKey& record,
                       bool removeFirst, uint32_t expectedChild, uint32_t* insertNode,
                       uint16_t* insertIndex);
