// Part of CatNodeScavengerClass: key and record checks.
// The catalog's key and record checks, on host-order keys and records after the node swap.
#include "CatNodeScavengerClass.h"
#include "CatalogPlausibility.h"
#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"

namespace {
constexpr uint16_t kColon = 0x003A;
}  // namespace

// Measures the key from its own length fields and returns in keySize the even number of bytes it
// takes in the record, which is where the data begins. A failure after the size is worked out
// leaves keySize set, so callers must go by the status.
StatusCode CatNodeScavengerClass::CheckCatalogKey(const uint8_t* key, uint32_t room, uint32_t* keySize) const {
  *keySize = 0;
  if (mHFSPlus) {
    // The fixed part must fit before its length fields can be read.
    if (room < hfskey::kPlusCatName) return kScavRecordOffsets;
    const uint32_t keyLength = LoadU16(key + hfskey::kPlusCatKeyLength);
    const uint32_t nameLength = LoadU16(key + hfskey::kPlusCatNameLength);
    // The two lengths must agree: a name of 5 units needs key length 16 and gives a key size of
    // 18. The longest name, 255 units, gives 516.
    if (keyLength >= 517 || nameLength >= 256 || keyLength != 6 + 2 * nameLength) return kScavBadKeyLength;
    *keySize = (keyLength + 2 + 1) & ~1u;
    if (*keySize > room) return kScavRecordOffsets;
    if (IsBadCatalogID(LoadU32(key + hfskey::kPlusCatParentID), false)) return kScavBadKeyField;
    for (uint32_t i = 0; i < nameLength; ++i)
      if (LoadU16(key + hfskey::kPlusCatName + 2 * i) == kColon) return kScavBadKeyField;
    return kNoErr;
  }
  if (room < hfskey::kHFSCatName + 1) return kScavRecordOffsets;
  const uint32_t keyLength = key[hfskey::kHFSCatKeyLength];
  const uint32_t nameLength = key[hfskey::kHFSCatName];
  const uint32_t parent = LoadU32(key + hfskey::kHFSCatParentID);
  // A key whose parent is the root's parent holds the volume name, which HFS limits to 27
  // characters.
  const uint32_t maxName = parent == hfsid::kRootParentID ? 27 : 31;
  // An odd key length may also count the pad byte: a name of 4 can state 10 or 11, and both round
  // to a key size of 12.
  if (keyLength >= 38 || nameLength > maxName ||
      !(keyLength == nameLength + 6 || ((keyLength & 1) && keyLength == nameLength + 7)))
    return kScavBadKeyLength;
  *keySize = (keyLength + 1 + 1) & ~1u;
  if (*keySize > room) return kScavRecordOffsets;
  if (key[hfskey::kHFSCatReserved] != 0 || IsBadCatalogID(parent, false)) return kScavBadKeyField;
  for (uint32_t i = 0; i < nameLength; ++i)
    if (key[hfskey::kHFSCatName + 1 + i] == ':') return kScavBadKeyField;
  return kNoErr;
}

// HFS Plus index keys vary in length like leaf keys and get the same check. HFS index keys have a
// fixed size of 38 bytes whatever the name's length, so only the two lengths are tested.
StatusCode CatNodeScavengerClass::CheckCatalogIndexKey(const uint8_t* key, uint32_t room, uint32_t* keySize) const {
  if (mHFSPlus) return CheckCatalogKey(key, room, keySize);
  *keySize = 0;
  if (room < 38) return kScavRecordOffsets;
  const uint32_t keyLength = key[hfskey::kHFSCatKeyLength];
  const uint32_t nameLength = key[hfskey::kHFSCatName];
  const uint32_t maxName = LoadU32(key + hfskey::kHFSCatParentID) == hfsid::kRootParentID ? 27 : 31;
  if (keyLength != 37 || nameLength > maxName) return kScavBadKeyLength;
  *keySize = 38;
  return kNoErr;
}

// Checks the key first, since its size locates the data, then holds the data's length against its
// type. The outputs are written only on success, point into the caller's record, and may be null
// when not wanted.
StatusCode CatNodeScavengerClass::CheckCatalogRecord(const uint8_t* record, uint32_t length, const uint8_t** data,
                                                     uint32_t* dataLength) const {
  uint32_t keySize = 0;
  const StatusCode keyStatus = CheckCatalogKey(record, length, &keySize);
  if (keyStatus != kNoErr) return keyStatus;
  // Two bytes must follow the key, or reading the type would run past the record.
  if (length < keySize + 2) return kScavRecordOffsets;
  const uint8_t* d = record + keySize;
  const uint32_t n = length - keySize;
  const uint16_t type = LoadU16(d);
  if (mHFSPlus) {
    const bool emptyName = keySize == 8;
    switch (int16_t(type)) {
      case hfspluscat::kFolderRecord:
        if (n != hfspluscat::kFolderRecordSize) return kScavRecordOffsets;
        if (emptyName) return kScavBadRecordType;
        break;
      case hfspluscat::kFileRecord:
        if (n != hfspluscat::kFileRecordSize) return kScavRecordOffsets;
        if (emptyName) return kScavBadRecordType;
        break;
      case hfspluscat::kFolderThreadRecord:
      case hfspluscat::kFileThreadRecord: {
        if (n < hfspluscat::kThreadMinSize || n > 520) return kScavRecordOffsets;
        const uint32_t nameLength = LoadU16(d + hfspluscat::kThreadNameLength);
        // This keeps the whole name inside the record; SalvageCatalogRecord relies on it when it
        // copies a thread's name.
        if (n < hfspluscat::kThreadMinSize + 2 * nameLength) return kScavRecordOffsets;
        // A thread is keyed by an item's own ID with an empty name.
        if (!emptyName) return kScavBadRecordType;
        break;
      }
      default:
        return kScavBadRecordType;
    }
  } else {
    // The key size cannot tell here as it does for HFS Plus: names of 0 and 1 characters both
    // round to 8 bytes.
    const bool emptyName = record[hfskey::kHFSCatName] == 0;
    switch (type) {
      case hfscat::kFolderRecord:
        if (n != hfscat::kFolderRecordSize) return kScavRecordOffsets;
        break;
      case hfscat::kFileRecord:
        if (n != hfscat::kFileRecordSize) return kScavRecordOffsets;
        break;
      case hfscat::kFolderThreadRecord:
      case hfscat::kFileThreadRecord:
        if (n != hfscat::kThreadRecordSize) return kScavRecordOffsets;
        if (!emptyName) return kScavBadRecordType;
        break;
      default:
        return kScavBadRecordType;
    }
  }
  if (data != nullptr) *data = d;
  if (dataLength != nullptr) *dataLength = n;
  return kNoErr;
}

// The bounds are settled before any byte of the record is read. The data pointer leads into the
// node, so it lasts only as long as the node's buffer.
StatusCode CatNodeScavengerClass::CheckLeafRecord(const uint8_t* node, uint32_t index, const uint8_t** data,
                                                  uint32_t* dataLength) {
  uint32_t start = 0, end = 0;
  const StatusCode status = GetRecordBounds(node, index, MinLeafRecordSize(), &start, &end);
  if (status != kNoErr) return status;
  return CheckCatalogRecord(node + start, end - start, data, dataLength);
}

StatusCode CatNodeScavengerClass::CheckIndexRecord(const uint8_t* node, uint32_t index, uint32_t* child) {
  *child = 0;
  uint32_t start = 0, end = 0;
  StatusCode status = GetRecordBounds(node, index, IndexRecordSize(), &start, &end);
  if (status != kNoErr) return status;
  uint32_t keySize = 0;
  status = CheckCatalogIndexKey(node + start, end - start, &keySize);
  if (status != kNoErr) return status;
  // An index record is exactly a key and a 4-byte child node number; for HFS that makes 38 + 4 =
  // 42 bytes.
  if (end - start != keySize + 4) return kScavRecordOffsets;
  *child = LoadU32(node + start + keySize);
  // Node 0 is the tree's header node and can never be a child. The refused number stays in child,
  // so only the status tells whether it is usable.
  if (*child == 0 || *child >= mTotalNodeCount) return kScavBadChildPointer;
  return kNoErr;
}
