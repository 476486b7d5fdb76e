// The extents overflow file's key and record rules, applied to records found on a damaged disk.
#include "ExtentRecordRules.h"

#include <algorithm>
#include <cstring>

#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSSwap.h"

namespace {

// File IDs an extents key may name: every file but the reserved 0-3 and 9-15 (the extents
// file itself never has overflow records).
bool AcceptableExtentFileID(uint32_t fileID) { return !(fileID <= 3 || (fileID >= 9 && fileID <= 15)); }

// The whole of each extent lies inside the volume.
bool ExtentsInsideVolume(const HFSPlusExtentRecord& extents, uint32_t volumeBlockCount) {
  for (const HFSPlusExtentDescriptor& e : extents)
    if (e.blockCount != 0 && uint64_t(e.startBlock) + e.blockCount > volumeBlockCount) return false;
  return true;
}

// A key read field by field from disk-order bytes into host order, whatever its key length.
void KeyToHostOrder(bool hfsPlus, const uint8_t* raw, uint8_t* key) {
  if (hfsPlus) {
    StoreU16(key + hfskey::kPlusExtKeyLength, LoadBE16(raw + hfskey::kPlusExtKeyLength));
    key[hfskey::kPlusExtForkType] = raw[hfskey::kPlusExtForkType];
    key[hfskey::kPlusExtPad] = raw[hfskey::kPlusExtPad];
    StoreU32(key + hfskey::kPlusExtFileID, LoadBE32(raw + hfskey::kPlusExtFileID));
    StoreU32(key + hfskey::kPlusExtStartBlock, LoadBE32(raw + hfskey::kPlusExtStartBlock));
  } else {
    key[hfskey::kHFSExtKeyLength] = raw[hfskey::kHFSExtKeyLength];
    key[hfskey::kHFSExtForkType] = raw[hfskey::kHFSExtForkType];
    StoreU32(key + hfskey::kHFSExtFileID, LoadBE32(raw + hfskey::kHFSExtFileID));
    StoreU16(key + hfskey::kHFSExtStartBlock, LoadBE16(raw + hfskey::kHFSExtStartBlock));
  }
}

}  // namespace

uint16_t ExtentKeySize(bool hfsPlus) { return hfsPlus ? hfskey::kPlusExtKeySize : hfskey::kHFSExtKeySize; }
uint16_t ExtentDataSize(bool hfsPlus) { return hfsPlus ? hfsplusext::kRecordSize : hfsext::kRecordSize; }

StatusCode CheckExtentKey(const ExtentRuleVolume& volume, const uint8_t* key, uint32_t available,
                          uint16_t* keySize) {
  *keySize = 0;
  if (available < ExtentKeySize(volume.hfsPlus)) return kScavRecordOffsets;
  uint32_t keyLength, forkType, fileID, startBlock, standardLength;
  if (volume.hfsPlus) {
    keyLength = LoadU16(key + hfskey::kPlusExtKeyLength);
    forkType = key[hfskey::kPlusExtForkType];
    fileID = LoadU32(key + hfskey::kPlusExtFileID);
    startBlock = LoadU32(key + hfskey::kPlusExtStartBlock);
    standardLength = hfskey::kPlusExtKeyLengthValue;
    *keySize = uint16_t(((keyLength + 1) & ~1u) + 2);
  } else {
    keyLength = key[hfskey::kHFSExtKeyLength];
    forkType = key[hfskey::kHFSExtForkType];
    fileID = LoadU32(key + hfskey::kHFSExtFileID);
    startBlock = LoadU16(key + hfskey::kHFSExtStartBlock);
    standardLength = hfskey::kHFSExtKeyLengthValue;
    *keySize = uint16_t((keyLength + 1 + 1) & ~1u);
  }
  if ((forkType != hfskey::kDataForkType && forkType != hfskey::kResourceForkType) ||
      !AcceptableExtentFileID(fileID) || startBlock >= volume.volumeBlockCount)
    return kScavBadKeyField;
  if (keyLength != standardLength) return kScavBadKeyLength;
  return kNoErr;
}

int32_t ScoreExtentData(const ExtentRuleVolume& volume, const uint8_t* data) {
  HFSPlusExtentRecord extents;
  bool valid;
  if (volume.hfsPlus) {
    extents = LoadHFSPlusExtentRecord(data);
    valid = IsValidExtentRecord(extents, hfsplusext::kExtentsPerRecord, volume.volumeBlockCount, volume.blockSize,
                                kExtentRecordNoSizeLimit, 0);
  } else {
    const HFSExtentRecord hfsExtents = LoadHFSExtentRecord(data);
    extents = HFSToHFSPlusExtentRecord(hfsExtents);
    valid = IsValidHFSExtentRecord(hfsExtents, hfsext::kExtentsPerRecord, volume.volumeBlockCount,
                                   volume.blockSize, 0x7FFFFFFF, 0);
  }
  if (IsExtentRecordEmpty(extents) || !valid) return 0;
  return ExtentsInsideVolume(extents, volume.volumeBlockCount) ? 5 : 0;
}

uint32_t TrimExtentData(const ExtentRuleVolume& volume, uint8_t* data) {
  const size_t perRecord = volume.hfsPlus ? hfsplusext::kExtentsPerRecord : hfsext::kExtentsPerRecord;
  const size_t descriptorSize = volume.hfsPlus ? hfsplusext::kDescriptorSize : hfsext::kDescriptorSize;
  const HFSPlusExtentRecord extents =
      volume.hfsPlus ? LoadHFSPlusExtentRecord(data) : HFSToHFSPlusExtentRecord(LoadHFSExtentRecord(data));
  size_t kept = 0;
  uint64_t sum = 0;
  bool sawBlockZero = false;
  for (; kept < perRecord; ++kept) {
    const HFSPlusExtentDescriptor& e = extents[kept];
    if (e.blockCount == 0 || e.startBlock >= volume.volumeBlockCount ||
        uint64_t(e.startBlock) + e.blockCount > volume.volumeBlockCount)
      break;
    if (e.startBlock == 0) {
      if (sawBlockZero) break;
      sawBlockZero = true;
    }
    sum += e.blockCount;
    if (sum > volume.volumeBlockCount) break;
  }
  // An extent whose start lies inside the volume but whose count does not fit keeps its start
  // with no count when nothing sound would be lost otherwise: it is the record's last, or every
  // extent after it is sound. The fork walk may know the count from the fork's size or from the
  // start of the fork's next record; the extents after it then still have their places.
  bool startOnly = false;
  size_t keepTo = kept;
  if (kept < perRecord) {
    const HFSPlusExtentDescriptor& e = extents[kept];
    startOnly = e.startBlock != 0 && e.startBlock < volume.volumeBlockCount &&
                (e.blockCount == 0 || uint64_t(e.startBlock) + e.blockCount > volume.volumeBlockCount);
    size_t next = kept + 1;
    uint64_t laterSum = sum;
    for (; startOnly && next < perRecord && extents[next].blockCount != 0; ++next) {
      const HFSPlusExtentDescriptor& later = extents[next];
      laterSum += later.blockCount;
      if (later.startBlock == 0 || later.startBlock >= volume.volumeBlockCount ||
          uint64_t(later.startBlock) + later.blockCount > volume.volumeBlockCount ||
          laterSum >= volume.volumeBlockCount)
        startOnly = false;
    }
    for (size_t i = next; startOnly && i < perRecord; ++i)
      startOnly = extents[i].startBlock == 0 && extents[i].blockCount == 0;
    if (startOnly) keepTo = next;
  }
  const size_t zeroFrom = startOnly ? keepTo : kept;
  std::memset(data + zeroFrom * descriptorSize, 0, (perRecord - zeroFrom) * descriptorSize);
  if (startOnly) std::memset(data + kept * descriptorSize + descriptorSize / 2, 0, descriptorSize / 2);
  return uint32_t(zeroFrom);
}

StatusCode CheckExtentRecord(const ExtentRuleVolume& volume, const uint8_t* record, uint32_t length,
                             const uint8_t** data) {
  uint16_t keySize = 0;
  StatusCode err = CheckExtentKey(volume, record, length, &keySize);
  if (err != kNoErr) return err;
  if (length < keySize || length - keySize != ExtentDataSize(volume.hfsPlus)) return kScavRecordOffsets;
  if (data) *data = record + keySize;
  if (ScoreExtentData(volume, record + keySize) != 5) return kScavBadExtents;
  return kNoErr;
}

void RepairExtentKey(const ExtentRuleVolume& volume, uint8_t* key) {
  const uint16_t size = ExtentKeySize(volume.hfsPlus);
  uint8_t swapped[hfskey::kPlusExtKeySize];
  std::memcpy(swapped, key, size);
  uint16_t keySize = 0;
  const StatusCode swapErr = volume.hfsPlus ? SwapHFSPlusExtentKey(swapped, size, &keySize, kSwapDiskToHost)
                                            : SwapHFSExtentKey(swapped, size, &keySize);
  if (swapErr == kNoErr && CheckExtentKey(volume, swapped, size, &keySize) == kNoErr) {
    std::memcpy(key, swapped, size);
    return;
  }
  uint8_t host[hfskey::kPlusExtKeySize] = {};
  KeyToHostOrder(volume.hfsPlus, key, host);
  if (volume.hfsPlus) {
    StoreU16(host + hfskey::kPlusExtKeyLength, hfskey::kPlusExtKeyLengthValue);
    if (host[hfskey::kPlusExtForkType] != hfskey::kResourceForkType) host[hfskey::kPlusExtForkType] = 0;
    host[hfskey::kPlusExtPad] = 0;
  } else {
    host[hfskey::kHFSExtKeyLength] = hfskey::kHFSExtKeyLengthValue;
    if (host[hfskey::kHFSExtForkType] != hfskey::kResourceForkType) host[hfskey::kHFSExtForkType] = 0;
  }
  std::memcpy(key, host, size);
}

bool SalvageExtentRecord(const ExtentRuleVolume& volume, const uint8_t* bytes, uint32_t lengthGuess,
                         uint32_t room, SalvagedExtentRecord* out) {
  const uint16_t keySize = ExtentKeySize(volume.hfsPlus);
  const uint16_t dataSize = ExtentDataSize(volume.hfsPlus);
  const uint32_t recordSize = uint32_t(keySize) + dataSize;
  if (room < recordSize) return false;
  *out = SalvagedExtentRecord{};

  // A record that is whole once swapped comes out as it stands.
  if (lengthGuess == recordSize) {
    uint8_t copy[hfskey::kPlusExtKeySize + hfsplusext::kRecordSize];
    std::memcpy(copy, bytes, recordSize);
    const StatusCode swapErr = volume.hfsPlus ? SwapHFSPlusExtentsRecord(copy, recordSize, false, kSwapDiskToHost)
                                              : SwapHFSExtentsRecord(copy, recordSize, false, kSwapDiskToHost);
    if (swapErr == kNoErr && CheckExtentRecord(volume, copy, recordSize, nullptr) == kNoErr) {
      std::memcpy(out->key, copy, keySize);
      std::memcpy(out->data, copy + keySize, dataSize);
      out->keyLength = keySize;
      out->dataLength = dataSize;
      return true;
    }
  }

  // Otherwise the key and the data that follows a key of the standard size are scored apart.
  uint8_t hostKey[hfskey::kPlusExtKeySize] = {};
  KeyToHostOrder(volume.hfsPlus, bytes, hostKey);
  uint16_t checkedSize = 0;
  int32_t keyScore = 0;
  switch (CheckExtentKey(volume, hostKey, keySize, &checkedSize)) {
    case kNoErr: keyScore = 5; break;
    case kScavBadKeyLength: keyScore = 4; break;
    case kScavBadKeyField: keyScore = 1; break;
    default: keyScore = 0; break;
  }
  uint8_t data[hfsplusext::kRecordSize];
  std::memcpy(data, bytes + keySize, dataSize);
  if (volume.hfsPlus) SwapHFSPlusExtentRecord(data, dataSize, kSwapDiskToHost);
  else SwapHFSExtentRecord(data, dataSize, kSwapDiskToHost);
  int32_t dataScore = ScoreExtentData(volume, data);
  // A key that fails only in its start block still names the fork; over sound extents the
  // record is kept for the fork walk to place by its blocks.
  // The same holds for a key that fails only in its fork type.
  bool startLost = false, forkLost = false;
  if (keyScore == 1 && dataScore == 5) {
    uint8_t mended[hfskey::kPlusExtKeySize];
    std::memcpy(mended, hostKey, keySize);
    if (volume.hfsPlus) StoreU32(mended + hfskey::kPlusExtStartBlock, 0);
    else StoreU16(mended + hfskey::kHFSExtStartBlock, 0);
    startLost = CheckExtentKey(volume, mended, keySize, &checkedSize) == kNoErr;
    std::memcpy(mended, hostKey, keySize);
    mended[volume.hfsPlus ? hfskey::kPlusExtForkType : hfskey::kHFSExtForkType] = hfskey::kDataForkType;
    forkLost = !startLost && CheckExtentKey(volume, mended, keySize, &checkedSize) == kNoErr;
    if (startLost || forkLost) keyScore = 5;
  }
  // A sound key names the fork and the file offset of the record's first extent, so the
  // extents before the first bad one are still the fork's: they are kept, the rest cut off.
  if (dataScore == 0 && keyScore == 5 && TrimExtentData(volume, data) != 0) {
    dataScore = 5;
    out->repairFlags |= kExtentsTrimmedFlag;
  }
  if (keyScore + dataScore <= 6) {
    *out = SalvagedExtentRecord{};
    return false;
  }

  if (startLost) out->repairFlags |= kExtentKeyStartLostFlag;
  if (forkLost) out->repairFlags |= kExtentKeyForkLostFlag;
  std::memcpy(out->key, bytes, keySize);
  RepairExtentKey(volume, out->key);
  std::memcpy(out->data, data, dataSize);
  out->keyLength = keySize;
  out->dataLength = dataSize;
  return true;
}
