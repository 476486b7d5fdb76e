// The one interface through which every B-tree of the system is reached: key-based record
// operations over the engine, a current position for stepping through the records, and the
// storage procedures that a tree class supplies (nodes in memory or in a file on a volume).
#pragma once
#include <cstdint>

#include "btree/BTreeTypes.h"

class BTreeAbstractClass {
 public:
  virtual ~BTreeAbstractClass() = default;

  // Closes the tree and releases all of its storage.
  virtual StatusCode Close() = 0;
  // Creates an empty tree in a node file of one node (any open tree is closed first) and
  // extends it to initialNodes. nodeSize 0 means 512.
  virtual StatusCode Create(uint32_t nodeSize, uint16_t maxKeyLength, uint32_t attributes,
                            uint32_t clumpSize, uint32_t initialNodes, uint8_t btreeType,
                            uint8_t keyCompareType, KeyCompareProc keyCompare, NodeCheckProc nodeCheck);
  // Opens the tree of the node file; on success the current position is cleared. On an open
  // tree a given key order replaces the current one together with the node check.
  virtual StatusCode Open(KeyCompareProc keyCompare, NodeCheckProc nodeCheck);
  // Closes the engine's tree but keeps the storage.
  virtual StatusCode CloseTree();
  // Writes the header when it changed.
  virtual StatusCode Flush();

  // Finds the record with key (which carries its length field). hintNode 0: no hint. On
  // success: nodeOut the node holding it, dataPointerOut its data inside the node (meaningful
  // only for trees that hand out nodes in place), dataSizeOut its full size, dataBuffer filled
  // up to bufferSize bytes, and its key copied to foundKeyOut when given. The result (or the
  // insertion position on kBTRecordNotFoundErr) becomes the current position. Every pointer may be null.
  virtual StatusCode SearchRecord(const void* key, uint32_t hintNode, void* foundKeyOut,
                                  void* dataBuffer, uint16_t bufferSize, uint16_t* dataSizeOut,
                                  uint32_t* nodeOut, const void** dataPointerOut);
  // Steps from the current position: 0 the record at the position, 1 the next, -1 the
  // previous, 0x7FFF the last of the tree, -0x7FFF the first; any other n moves |n| single
  // steps. Outputs as for SearchRecord, the key going to keyOut. kBTRecordNotFoundErr past either end.
  virtual StatusCode GetRecord(int16_t move, void* keyOut, void* dataBuffer, uint16_t bufferSize,
                               uint16_t* dataSizeOut, uint32_t* nodeOut, const void** dataPointerOut);
  // nodeOut: the leaf that received the record.
  virtual StatusCode InsertRecord(const void* key, const void* data, uint16_t dataSize, uint32_t* nodeOut);
  virtual StatusCode DeleteRecord(const void* key);
  // nodeOut: the node that holds the record afterwards.
  virtual StatusCode ReplaceRecord(const void* key, uint32_t hintNode, const void* data,
                                   uint16_t dataSize, uint32_t* nodeOut);
  // kBTBadKeyLengthErr unless the key's length field is 1 .. maxKeyLength; kBTNoTreeOpenErr without an open tree.
  virtual StatusCode CheckKey(const void* key);
  virtual StatusCode SetEndOfFork(uint64_t length);
  // The tree's file state (its control block is null while no tree is open).
  virtual FileControlBlock* GetFCB();
  virtual StatusCode GetKeyCompareType(uint8_t* keyCompareType);
  // Runs the tree's node check on a block (0 when the tree has none).
  virtual StatusCode CallNodeCheck(BlockDescriptor* block, int32_t direction);
  // The highest node marked in use.
  virtual StatusCode FindLastUsedNode(uint32_t* nodeNumber);

  // The storage procedures of the class.
  virtual GetBlockProcPtr GetBlockProc() = 0;
  virtual ReleaseBlockProcPtr ReleaseBlockProc() = 0;
  virtual SetBlockSizeProcPtr SetBlockSizeProc() = 0;
  virtual SetEndOfForkProcPtr SetEndOfForkProc() = 0;
  virtual GetFCBProcPtr GetFCBProc() = 0;

 protected:
  // The open tree's control block, or null.
  BTreeControlBlock* OpenTree();
  // InsertRecord trying the leaf hintNode first (0: none; BTreeInsert.h says where it is used).
  StatusCode InsertRecordNear(const void* key, uint32_t hintNode, const void* data, uint16_t dataSize,
                              uint32_t* nodeOut);
  // GetRecord; positionKnown as for BTreeIterateRecord (BTreeSearch.h), for the first step only.
  StatusCode GetRecordFrom(bool positionKnown, int16_t move, void* keyOut, void* dataBuffer, uint16_t bufferSize,
                           uint16_t* dataSizeOut, uint32_t* nodeOut, const void** dataPointerOut);
};
