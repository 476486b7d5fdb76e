// The record operations shared by every tree class: key checks, search and stepping with the
// tree's current position, and inserts, deletes and replaces through the engine.
#include "btree/BTreeAbstractClass.h"

#include <cstring>

#include "btree/BTreeControlBlock.h"
#include "btree/BTreeEngine.h"
#include "btree/BTreeNodeAccess.h"

namespace {

// The engine reports the ends of a walk and an empty tree in three ways; callers see kBTRecordNotFoundErr.
StatusCode AsNotFound(StatusCode status) {
  if (status == kBTEmptyTreeErr || status == kBTBeforeFirstRecordErr || status == kBTEndOfIterationErr)
    return kBTRecordNotFoundErr;
  return status;
}

// Bytes of a key with its length field.
uint32_t KeyBytes(const BTreeControlBlock* btcb, const void* key) {
  return KeyFieldSize(btcb) + KeyLength(btcb, static_cast<const uint8_t*>(key));
}

// An iterator holding a copy of a checked key.
void LoadIterator(const BTreeControlBlock* btcb, const void* key, uint32_t hintNode, BTreeIterator* iterator) {
  *iterator = BTreeIterator{};
  iterator->node = hintNode;
  std::memcpy(iterator->key, key, KeyBytes(btcb, key));
}

// The iterator an insert hands the engine, kept per thread between inserts: a copy of the key
// with zeros behind it, as LoadIterator leaves it (a key order reads a name by its own length
// field, which may reach past the key's length). Only the bytes the previous key took past the
// new one are cleared again; the engine reads the key of an insert but never writes it.
struct InsertIterator {
  BTreeIterator iterator;
  uint32_t keyBytes = 0;  // bytes of the key held, behind which all are zero
};

BTreeIterator* LoadInsertIterator(const BTreeControlBlock* btcb, const void* key) {
  thread_local InsertIterator scratch;
  const uint32_t bytes = KeyBytes(btcb, key);
  BTreeIterator* iterator = &scratch.iterator;
  if (scratch.keyBytes > bytes) std::memset(iterator->key + bytes, 0, scratch.keyBytes - bytes);
  std::memcpy(iterator->key, key, bytes);
  scratch.keyBytes = bytes;
  iterator->node = 0;
  iterator->index = 0;
  iterator->reserved1 = 0;
  iterator->reserved2 = 0;
  return iterator;
}

}  // namespace

BTreeControlBlock* BTreeAbstractClass::OpenTree() {
  FileControlBlock* fcb = GetFCB();
  return fcb != nullptr ? fcb->fcbBTCBPtr : nullptr;
}

StatusCode BTreeAbstractClass::Create(uint32_t nodeSize, uint16_t maxKeyLength, uint32_t attributes,
                                      uint32_t clumpSize, uint32_t initialNodes, uint8_t btreeType,
                                      uint8_t keyCompareType, KeyCompareProc keyCompare,
                                      NodeCheckProc nodeCheck) {
  StatusCode err = CloseTree();
  if (err != kNoErr && err != kBTNoTreeOpenErr) return err;
  if (nodeSize == 0) nodeSize = kBTreeMinNodeSize;
  if (nodeSize < kBTreeMinNodeSize || nodeSize > kBTreeMaxNodeSize) return kParamErr;
  err = SetEndOfFork(nodeSize);
  if (err != kNoErr) return err;
  return BTreeCreateFile(GetFCB(), nodeSize, maxKeyLength, attributes, clumpSize, initialNodes,
                         btreeType, keyCompareType, keyCompare, nodeCheck, GetFCBProc(),
                         GetBlockProc(), ReleaseBlockProc(), SetEndOfForkProc(), SetBlockSizeProc(),
                         this);
}

StatusCode BTreeAbstractClass::Open(KeyCompareProc keyCompare, NodeCheckProc nodeCheck) {
  StatusCode err = BTreeOpenFile(GetFCB(), keyCompare, nodeCheck, GetFCBProc(), GetBlockProc(),
                                 ReleaseBlockProc(), SetEndOfForkProc(), SetBlockSizeProc(), this);
  if (err != kNoErr) return err;
  OpenTree()->iterator = BTreeIterator{};
  return kNoErr;
}

StatusCode BTreeAbstractClass::CloseTree() { return BTreeCloseFile(GetFCB()); }

StatusCode BTreeAbstractClass::Flush() { return BTreeFlushFile(GetFCB()); }

StatusCode BTreeAbstractClass::CheckKey(const void* key) {
  const BTreeControlBlock* btcb = OpenTree();
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (key == nullptr) return kParamErr;
  const uint32_t length = KeyLength(btcb, static_cast<const uint8_t*>(key));
  if (length < 1 || length > btcb->maxKeyLength) return kBTBadKeyLengthErr;
  return kNoErr;
}

StatusCode BTreeAbstractClass::SearchRecord(const void* key, uint32_t hintNode, void* foundKeyOut,
                                            void* dataBuffer, uint16_t bufferSize, uint16_t* dataSizeOut,
                                            uint32_t* nodeOut, const void** dataPointerOut) {
  if (dataSizeOut) *dataSizeOut = 0;
  BTreeControlBlock* btcb = OpenTree();
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  StatusCode err = CheckKey(key);
  if (err != kNoErr) return err;
  BTreeIterator iterator;
  LoadIterator(btcb, key, hintNode, &iterator);
  BTreeRecordBuffer record;
  record.bufferAddress = dataBuffer;
  record.itemSize = dataBuffer != nullptr ? bufferSize : 0;
  record.itemCount = 1;
  uint16_t size = 0;
  err = AsNotFound(BTreeSearchRecord(GetFCB(), &iterator, 0, &record, &size, &btcb->iterator));
  if (err != kNoErr) return err;
  if (foundKeyOut != nullptr) {
    err = CheckKey(btcb->iterator.key);
    if (err != kNoErr) return err;
    std::memcpy(foundKeyOut, btcb->iterator.key, KeyBytes(btcb, btcb->iterator.key));
  }
  if (dataSizeOut) *dataSizeOut = size;
  if (nodeOut) *nodeOut = btcb->iterator.node;
  if (dataPointerOut) *dataPointerOut = record.dataPtr;
  return kNoErr;
}

StatusCode BTreeAbstractClass::GetRecord(int16_t move, void* keyOut, void* dataBuffer, uint16_t bufferSize,
                                         uint16_t* dataSizeOut, uint32_t* nodeOut,
                                         const void** dataPointerOut) {
  return GetRecordFrom(false, move, keyOut, dataBuffer, bufferSize, dataSizeOut, nodeOut, dataPointerOut);
}

StatusCode BTreeAbstractClass::GetRecordFrom(bool positionKnown, int16_t move, void* keyOut, void* dataBuffer,
                                             uint16_t bufferSize, uint16_t* dataSizeOut, uint32_t* nodeOut,
                                             const void** dataPointerOut) {
  if (dataSizeOut) *dataSizeOut = 0;
  BTreeControlBlock* btcb = OpenTree();
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  uint32_t operation = kBTreeCurrentRecord;
  uint32_t steps = 1;
  if (move == 0x7FFF) {
    operation = kBTreeLastRecord;
  } else if (move == -0x7FFF) {
    operation = kBTreeFirstRecord;
  } else if (move > 0) {
    operation = kBTreeNextRecord;
    steps = uint32_t(move);
  } else if (move < 0) {
    operation = kBTreePrevRecord;
    steps = uint32_t(-int32_t(move));
  }
  // Single steps: only the last one delivers the record.
  for (uint32_t i = 1; i < steps; ++i) {
    StatusCode err =
        AsNotFound(BTreeIterateRecord(GetFCB(), operation, &btcb->iterator, nullptr, nullptr, positionKnown));
    if (err != kNoErr) return err;
    positionKnown = false;
  }
  BTreeRecordBuffer record;
  record.bufferAddress = dataBuffer;
  record.itemSize = dataBuffer != nullptr ? bufferSize : 0;
  record.itemCount = 1;
  uint16_t size = 0;
  StatusCode err = AsNotFound(BTreeIterateRecord(GetFCB(), operation, &btcb->iterator, &record, &size, positionKnown));
  if (err != kNoErr) return err;
  if (keyOut != nullptr) {
    err = CheckKey(btcb->iterator.key);
    if (err != kNoErr) return err;
    std::memcpy(keyOut, btcb->iterator.key, KeyBytes(btcb, btcb->iterator.key));
  }
  if (dataSizeOut) *dataSizeOut = size;
  if (nodeOut) *nodeOut = btcb->iterator.node;
  if (dataPointerOut) *dataPointerOut = record.dataPtr;
  return kNoErr;
}

StatusCode BTreeAbstractClass::InsertRecord(const void* key, const void* data, uint16_t dataSize,
                                            uint32_t* nodeOut) {
  return InsertRecordNear(key, 0, data, dataSize, nodeOut);
}

StatusCode BTreeAbstractClass::InsertRecordNear(const void* key, uint32_t hintNode, const void* data,
                                                uint16_t dataSize, uint32_t* nodeOut) {
  StatusCode err = CheckKey(key);
  if (err != kNoErr) return err;
  // The checked key's tree is open; its file control block is asked for once.
  FileControlBlock* fcb = GetFCB();
  BTreeControlBlock* btcb = fcb != nullptr ? fcb->fcbBTCBPtr : nullptr;
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  BTreeIterator* iterator = LoadInsertIterator(btcb, key);
  err = AsNotFound(BTreeInsertRecord(fcb, iterator, data, dataSize, hintNode));
  if (err == kNoErr && nodeOut) *nodeOut = iterator->node;
  // The tree changed: the current position keeps its key but loses its node.
  if ((btcb = fcb->fcbBTCBPtr) != nullptr) btcb->iterator.node = 0;
  return err;
}

StatusCode BTreeAbstractClass::DeleteRecord(const void* key) {
  StatusCode err = CheckKey(key);
  if (err != kNoErr) return err;
  BTreeControlBlock* btcb = OpenTree();
  BTreeIterator iterator;
  LoadIterator(btcb, key, 0, &iterator);
  err = AsNotFound(BTreeDeleteRecord(GetFCB(), &iterator));
  if ((btcb = OpenTree()) != nullptr) btcb->iterator.node = 0;
  return err;
}

StatusCode BTreeAbstractClass::ReplaceRecord(const void* key, uint32_t hintNode, const void* data,
                                             uint16_t dataSize, uint32_t* nodeOut) {
  StatusCode err = CheckKey(key);
  if (err != kNoErr) return err;
  BTreeIterator iterator;
  LoadIterator(OpenTree(), key, hintNode, &iterator);
  err = AsNotFound(BTreeReplaceRecord(GetFCB(), &iterator, data, dataSize));
  if (err == kNoErr && nodeOut) *nodeOut = iterator.node;
  return err;
}

StatusCode BTreeAbstractClass::SetEndOfFork(uint64_t length) { return SetEndOfForkProc()(this, length); }

FileControlBlock* BTreeAbstractClass::GetFCB() { return GetFCBProc()(this); }

StatusCode BTreeAbstractClass::GetKeyCompareType(uint8_t* keyCompareType) {
  const BTreeControlBlock* btcb = OpenTree();
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (keyCompareType == nullptr) return kParamErr;
  *keyCompareType = btcb->keyCompareType;
  return kNoErr;
}

StatusCode BTreeAbstractClass::CallNodeCheck(BlockDescriptor* block, int32_t direction) {
  const BTreeControlBlock* btcb = OpenTree();
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (btcb->nodeCheckProc == nullptr) return kNoErr;
  return btcb->nodeCheckProc(this, block, direction);
}

StatusCode BTreeAbstractClass::FindLastUsedNode(uint32_t* nodeNumber) {
  BTreeControlBlock* btcb = OpenTree();
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  if (nodeNumber == nullptr) return kParamErr;
  // Not yet known, or no longer the highest since a node at the top was freed.
  if (btcb->lastUsedNode == 0 || (btcb->flags & kBTLastUsedUnknown)) {
    StatusCode err = BTreeFindLastUsedNode(GetFCB());
    if (err != kNoErr) return err;
    btcb->flags &= ~kBTLastUsedUnknown;
  }
  *nodeNumber = btcb->lastUsedNode;
  return kNoErr;
}
