// The types through which the B-tree engine and the tree objects meet: the per-tree file state,
// one fetched node, a position in a tree, a record buffer, the storage procedures a tree object
// supplies, and the engine's limits.
#pragma once
#include <cstdint>

#include "hfs/HFSKeys.h"
#include "core/StatusCodes.h"

class BTreeAbstractClass;
struct BTreeControlBlock;

// Limits of the node file and its keys.
constexpr uint32_t kBTreeMinNodeSize = 512;
constexpr uint32_t kBTreeMaxNodeSize = 32768;
constexpr uint16_t kBTreeMaxKeyLength = 520;
constexpr uint16_t kBTreeMaxDepth = 16;
// A key with its length field: at most the longest key plus a 2-byte length field.
constexpr uint32_t kBTreeMaxKeyBufferSize = kBTreeMaxKeyLength + 2;

// Tree attributes (the header's attributes plus the engine's own append mode, never stored).
constexpr uint32_t kBTBigKeysMask = 0x2;
constexpr uint32_t kBTVariableIndexKeysMask = 0x4;
constexpr uint32_t kBTAppendModeMask = 0x8;

// Per-tree file state, owned by the tree object and handed to the engine through GetFCBProc.
struct FileControlBlock {
  uint64_t fcbEOF = 0;                       // logical length of the node file in bytes
  uint64_t fcbPLen = 0;                      // physical length in bytes
  BTreeControlBlock* fcbBTCBPtr = nullptr;   // the engine's state, null when no tree is open
};

// Marker of a block buffer that is a private copy the release procedure must free.
constexpr uint64_t kBlockIsPrivateCopy = ~uint64_t(0);

// Node byte order of a fetched block.
constexpr int32_t kNodeCheckFailed = 0;
constexpr int32_t kNodeInDiskOrder = 1;
constexpr int32_t kNodeInHostOrder = 2;

// One fetched node.
struct BlockDescriptor {
  void* buffer = nullptr;
  uint64_t copyMarker = 0;       // kBlockIsPrivateCopy or 0
  uint32_t blockSize = 0;        // set by the engine before each fetch
  uint64_t blockNumber = 0;
  // Set by the tree when the node must be validated before use; the engine clears it once the
  // node passed, which tells the release that the bytes were judged good.
  uint8_t readFromStorage = 0;
  int32_t nodeCheckState = kNodeCheckFailed;
};

// Options of GetBlockProc.
constexpr uint32_t kGetBlockNormal = 0;
constexpr uint32_t kGetBlockReadFromStorage = 2;  // read afresh
constexpr uint32_t kGetBlockNewNode = 8;          // an empty node that need not be read
constexpr uint32_t kGetBlockUnchecked = 16;       // the node will be used without being validated
// Options of ReleaseBlockProc.
constexpr uint32_t kReleaseBlockUnchanged = 0;
constexpr uint32_t kReleaseBlockForceWrite = 1;
constexpr uint32_t kReleaseBlockChanged = 2;      // must reach storage
constexpr uint32_t kReleaseBlockDiscard = 4;      // the buffer is invalid and must not be reused

// Directions of the node check procedure.
constexpr int32_t kNodeCheckToHost = 0;        // just read: convert to host order and validate
constexpr int32_t kNodeCheckToDisk = 1;        // about to be written: convert to storage order
constexpr int32_t kNodeCheckHeaderOnly = 3;    // node 0 while the node size is still unknown

// Storage procedures, supplied by the tree object; each takes the owning tree first.
using GetBlockProcPtr = StatusCode (*)(BTreeAbstractClass* tree, uint64_t blockNumber,
                                       uint32_t options, BlockDescriptor* block);
using ReleaseBlockProcPtr = StatusCode (*)(BTreeAbstractClass* tree, BlockDescriptor* block,
                                           uint32_t options);
using SetEndOfForkProcPtr = StatusCode (*)(BTreeAbstractClass* tree, uint64_t newLength);
using SetBlockSizeProcPtr = StatusCode (*)(BTreeAbstractClass* tree, uint32_t blockSize,
                                           uint32_t bufferCount);
using GetFCBProcPtr = FileControlBlock* (*)(BTreeAbstractClass* tree);
// Converts a node between storage and host byte order and validates it (HFSSwap.h).
using NodeCheckProc = StatusCode (*)(BTreeAbstractClass* tree, BlockDescriptor* block,
                                     int32_t direction);

// A position in a tree. node and index are a hint, used only after checking that the node
// still holds the key. The key carries its length field (1 byte, or 2 with big keys).
struct BTreeIterator {
  uint32_t node = 0;       // 0: no hint
  uint16_t index = 0;
  uint16_t reserved1 = 0;  // cleared by the engine
  uint32_t reserved2 = 0;
  alignas(2) uint8_t key[kBTreeMaxKeyBufferSize] = {};
};

// Where a search or an iteration copies a record's data: capacity itemSize x itemCount bytes.
// After a successful call dataPtr points at the data inside the node as the storage procedure
// handed it out (meaningful only for trees whose nodes are handed out in place, and only until
// the tree next changes).
struct BTreeRecordBuffer {
  void* bufferAddress = nullptr;
  uint32_t itemSize = 0;
  uint32_t itemCount = 0;
  const void* dataPtr = nullptr;
};

// Operations of BTreeIterateRecord.
constexpr uint32_t kBTreeFirstRecord = 0;
constexpr uint32_t kBTreeNextRecord = 1;
constexpr uint32_t kBTreePrevRecord = 2;
constexpr uint32_t kBTreeLastRecord = 3;
constexpr uint32_t kBTreeCurrentRecord = 4;
