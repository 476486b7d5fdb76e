// The catalog's plausibility tests and its key and record checks, on host-order keys and
// records after the node swap.
#include <algorithm>

#include "CatNodeScavengerClass.h"
#include "RunLoopClock.h"
#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"

namespace {
constexpr uint32_t kEarliestPlausibleDate = 2524608000u;   // 1 January 1984, seconds since 1904
constexpr uint32_t kKnownFixedCreateDate = 0x4F3AFDB0u;
constexpr int64_t kSecondsFrom1904To1970 = 2082844800;
constexpr int64_t kTwoYears = 2 * 36524 * 864;             // two years of 365.24 days, in seconds
constexpr uint16_t kColon = 0x003A;
}  // namespace

bool IsBadCatalogID(uint32_t id, bool forScore) {
  if (id == hfsid::kRootParentID || id == hfsid::kRootFolderID) return false;
  if (id < 16) return true;
  return forScore && (id & 0x80000000u) != 0;
}

bool IsPlausibleCatalogDate(uint32_t date, bool isCreateDate) {
  if (isCreateDate && date == kKnownFixedCreateDate) return true;
  // The upper bound moves with the clock: now plus two years, as seconds since 1904.
  const int64_t now = CurrentRunLoopClock().WallSeconds() + kSecondsFrom1904To1970;
  const int64_t latest = std::clamp<int64_t>(now + kTwoYears, kEarliestPlausibleDate, UINT32_MAX);
  return date >= kEarliestPlausibleDate && int64_t(date) < latest;
}

bool ExtentsPlausible(const uint32_t* starts, const uint32_t* counts, uint32_t count, uint32_t volumeBlockCount,
                      uint32_t allocationBlockSize, uint64_t physicalSize) {
  if (physicalSize == 0) return true;
  bool sawEmpty = false;
  uint32_t used = 0;
  uint64_t blocks = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (counts[i] == 0) {
      if (starts[i] != 0) return false;
      sawEmpty = true;
      continue;
    }
    if (sawEmpty || starts[i] >= volumeBlockCount || (used > 0 && starts[i] == 0)) return false;
    blocks += counts[i];
    if (blocks > volumeBlockCount) return false;
    ++used;
  }
  const uint64_t bytes = blocks * allocationBlockSize;
  return sawEmpty ? bytes == physicalSize : bytes <= physicalSize;
}

StatusCode CatNodeScavengerClass::CheckCatalogKey(const uint8_t* key, uint32_t room, uint32_t* keySize) const {
  *keySize = 0;
  if (mHFSPlus) {
    if (room < hfskey::kPlusCatName) return kScavRecordOffsets;
    const uint32_t keyLength = LoadU16(key + hfskey::kPlusCatKeyLength);
    const uint32_t nameLength = LoadU16(key + hfskey::kPlusCatNameLength);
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
  const uint32_t maxName = parent == hfsid::kRootParentID ? 27 : 31;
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

StatusCode CatNodeScavengerClass::CheckCatalogRecord(const uint8_t* record, uint32_t length, const uint8_t** data,
                                                     uint32_t* dataLength) const {
  uint32_t keySize = 0;
  const StatusCode keyStatus = CheckCatalogKey(record, length, &keySize);
  if (keyStatus != kNoErr) return keyStatus;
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
        if (n < hfspluscat::kThreadMinSize + 2 * nameLength) return kScavRecordOffsets;
        if (!emptyName) return kScavBadRecordType;
        break;
      }
      default:
        return kScavBadRecordType;
    }
  } else {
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
  if (end - start != keySize + 4) return kScavRecordOffsets;
  *child = LoadU32(node + start + keySize);
  if (*child == 0 || *child >= mTotalNodeCount) return kScavBadChildPointer;
  return kNoErr;
}
