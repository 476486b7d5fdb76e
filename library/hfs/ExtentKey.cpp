/*
 * Builds an extents-overflow key field by field in the caller's buffer, in the layout of the
 * chosen format; the buffer must have room for that format's whole key, as no size is passed.
 */
#include "ExtentKey.h"

#include "HFSKeys.h"
#include "core/ByteOrder.h"

namespace hfskey {

size_t MakeExtentKey(bool hfsPlus, uint8_t forkType, uint32_t fileID, uint32_t startBlock, uint8_t* key) {
  if (hfsPlus) {
    StoreU16(key + kPlusExtKeyLength, kPlusExtKeyLengthValue);
    key[kPlusExtForkType] = forkType;
    key[kPlusExtPad] = 0;
    StoreU32(key + kPlusExtFileID, fileID);
    StoreU32(key + kPlusExtStartBlock, startBlock);
    return kPlusExtKeySize;
  }
  key[kHFSExtKeyLength] = kHFSExtKeyLengthValue;
  key[kHFSExtForkType] = forkType;
  StoreU32(key + kHFSExtFileID, fileID);
  // A start of 0x12345 is stored as 0x2345.
  StoreU16(key + kHFSExtStartBlock, uint16_t(startBlock));
  return kHFSExtKeySize;
}

}  // namespace hfskey
