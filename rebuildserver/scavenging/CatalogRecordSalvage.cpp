// Part of CatNodeScavengerClass: the per-record salvage.
// The catalog's per-record salvage: a clean record is taken as it is; otherwise the record's
// type is guessed from its bytes, its key is recovered from its thread or repaired, and its
// data is given the guessed type.
#include <cstring>

#include "CatNodeScavengerClass.h"
#include "SalvagedRecords.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSSwap.h"

namespace {
constexpr uint32_t kMaxCleanRecordBytes = 1040;  // the largest HFS Plus catalog leaf record, rounded
}  // namespace

// Turns a disk-order key into a valid host-order one in place, without changing its size. True
// means the key had to be altered. False means it was clean and merely swapped, or that keySize
// was outside 8 to 520 and the key was left as it lay.
bool CatNodeScavengerClass::RepairCatalogKey(uint8_t* key, int16_t type, uint32_t keySize) const {
  uint8_t copy[520] = {};
  if (keySize > sizeof copy || keySize < 8) return false;
  std::memcpy(copy, key, keySize);
  uint16_t swappedSize = 0;
  // The swap is tried on a copy, because the repair below still needs the disk-order bytes if the
  // swap or the check fails.
  const StatusCode swapped = mHFSPlus ? SwapHFSPlusCatalogKey(copy, keySize, &swappedSize, kSwapDiskToHost)
                                      : SwapHFSCatalogKey(copy, keySize, false, &swappedSize);
  uint32_t checkedSize = 0;
  if (swapped == kNoErr && swappedSize == keySize && CheckCatalogKey(copy, keySize, &checkedSize) == kNoErr &&
      checkedSize == keySize) {
    std::memcpy(key, copy, keySize);
    return false;
  }
  if (mHFSPlus) {
    const bool thread = type == hfspluscat::kFolderThreadRecord || type == hfspluscat::kFileThreadRecord;
    uint32_t nameLength = LoadBE16(key + hfskey::kPlusCatNameLength);
    // The name length has to suit the type: none for a thread, at least one unit for a folder or
    // file.
    if (thread) {
      nameLength = 0;
    } else if (nameLength == 0) {
      nameLength = 1;
    }
    uint32_t keyLength = 0;
    // The key size decides when the stated name does not fill it. With 20 key bytes and a stated
    // name of 9 units, 8 + 18 is 26, so the key length becomes 18 and the name length 6.
    if (8 + 2 * nameLength != keySize || nameLength >= 256) {
      keyLength = keySize - 2;
      nameLength = (keySize - 8) / 2;
    } else {
      keyLength = 6 + 2 * nameLength;
    }
    StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(keyLength));
    // The parent ID is only brought to host order; a bad one is kept, as nothing here could tell
    // the right one.
    StoreU32(key + hfskey::kPlusCatParentID, LoadBE32(key + hfskey::kPlusCatParentID));
    StoreU16(key + hfskey::kPlusCatNameLength, uint16_t(nameLength));
    for (uint32_t i = 0; i < nameLength; ++i) {
      uint8_t* unit = key + hfskey::kPlusCatName + 2 * i;
      uint16_t value = LoadBE16(unit);
      // CheckCatalogKey refuses a colon in a name, so a question mark takes its place.
      if (value == 0x003A) value = 0x003F;
      StoreU16(unit, value);
    }
    return true;
  }
  const bool thread = uint16_t(type) == hfscat::kFolderThreadRecord || uint16_t(type) == hfscat::kFileThreadRecord;
  uint32_t nameLength = key[hfskey::kHFSCatName];
  if (thread) {
    nameLength = 0;
  } else if (nameLength == 0) {
    nameLength = 1;
  }
  uint32_t keyLength = 0;
  // Rounding lets a 12-byte key hold a name of 4 or 5 characters. Any other stated length is
  // replaced by the larger fit: key length 11 and name length 5.
  if (((nameLength + 7 + 1) & ~1u) != keySize || nameLength >= 32) {
    keyLength = keySize - 1;
    nameLength = keySize - 7;
  } else {
    keyLength = nameLength + 6;
  }
  key[hfskey::kHFSCatKeyLength] = uint8_t(keyLength);
  // CheckCatalogKey refuses a key whose reserved byte is not zero.
  key[hfskey::kHFSCatReserved] = 0;
  StoreU32(key + hfskey::kHFSCatParentID, LoadBE32(key + hfskey::kHFSCatParentID));
  key[hfskey::kHFSCatName] = uint8_t(nameLength);
  for (uint32_t i = 0; i < nameLength; ++i)
    if (key[hfskey::kHFSCatName + 1 + i] == ':') key[hfskey::kHFSCatName + 1 + i] = '?';
  return true;
}

// Takes raw disk-order bytes and fills the record with a host-order key and data. A lengthGuess of
// 0 means that no length is known. When it returns false the record has not been touched, since
// every early exit comes before the first write to it.
bool CatNodeScavengerClass::SalvageCatalogRecord(const uint8_t* bytes, uint32_t lengthGuess, uint32_t room,
                                                 bool lookUpThreads, SalvagedRecord* record) {
  // 1. A record that swaps and checks cleanly at its guessed length.
  if (lengthGuess != 0 && lengthGuess <= room && lengthGuess <= kMaxCleanRecordBytes) {
    // The swap works in place, so it gets a copy; the guesses below read the disk-order bytes
    // again if this attempt fails.
    uint8_t copy[kMaxCleanRecordBytes] = {};
    std::memcpy(copy, bytes, lengthGuess);
    const StatusCode swapped = mHFSPlus ? SwapHFSPlusCatalogTreeRecord(copy, lengthGuess, false, kSwapDiskToHost)
                                        : SwapHFSCatalogTreeRecord(copy, lengthGuess, false, kSwapDiskToHost);
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    if (swapped == kNoErr && CheckCatalogRecord(copy, lengthGuess, &data, &dataLength) == kNoErr) {
      const uint32_t keySize = uint32_t(data - copy);
      // The stored key leaves out the pad byte that keySize includes: an HFS key of length 10
      // keeps 11 bytes of its 12.
      const uint32_t keyBytes = mHFSPlus ? LoadU16(copy) + 2u : copy[0] + 1u;
      record->key.assign(copy, copy + std::min(keyBytes, keySize));
      record->data.assign(data, data + dataLength);
      record->consumed = lengthGuess;
      record->repairFlags = 0;
      return true;
    }
  }

  // 2. Guesses with the key size the key states, the one its name implies, and none.
  uint32_t statedKeySize = 0;
  // Whenever both sizes are known they are equal, so the implied one matters when the key length
  // is damaged. An HFS Plus key with a bad key length but a name length of 5 still yields 8 + 10 =
  // 18.
  uint32_t impliedKeySize = 0;
  if (mHFSPlus && room >= 8) {
    const uint32_t keyLength = LoadBE16(bytes + hfskey::kPlusCatKeyLength);
    const uint32_t nameLength = LoadBE16(bytes + hfskey::kPlusCatNameLength);
    if (keyLength < 517 && nameLength < 256 && keyLength == 6 + 2 * nameLength) statedKeySize = keyLength + 2;
    if (nameLength < 256) impliedKeySize = 8 + 2 * nameLength;
  } else if (!mHFSPlus && room >= 8) {
    const uint32_t keyLength = bytes[hfskey::kHFSCatKeyLength];
    const uint32_t nameLength = bytes[hfskey::kHFSCatName];
    if (keyLength < 38 && nameLength < 32 &&
        (keyLength == nameLength + 6 || ((keyLength & 1) && keyLength == nameLength + 7)))
      statedKeySize = (keyLength + 2) & ~1u;
    if (nameLength < 32) impliedKeySize = (nameLength + 7 + 1) & ~1u;
  }
  CatalogRecordGuess best;
  auto consider = [&](const CatalogRecordGuess& guess) {
    // On equal scores a later guess wins only if the type stored at its place is the guessed one.
    const bool rawTypeMatches =
        guess.dataPosition + 2 <= room && int16_t(LoadBE16(bytes + guess.dataPosition)) == guess.type;
    if (guess.score > best.score || (guess.score == best.score && guess.score != 0 && rawTypeMatches)) best = guess;
  };
  if (statedKeySize != 0) best = GuessRecordAt(bytes, statedKeySize, room);
  if (impliedKeySize != 0 && impliedKeySize != statedKeySize) consider(GuessRecordAt(bytes, impliedKeySize, room));
  // A key size of 0 makes GuessRecordAt work the size out from the record's end, so it gets the
  // guessed length as its room, cut to the room there really is.
  if (lengthGuess != 0) consider(GuessRecordAt(bytes, 0, std::min(lengthGuess, room)));

  // 3. Too weak a guess recovers nothing.
  if (best.score <= kCatalogSalvageMinScore) return false;
  const uint32_t keySize = best.dataPosition;
  // Neither the key nor the data may reach past the room, as both are copied out of it below.
  if (keySize < 8 || keySize + best.dataSize > room) return false;

  // 4. A folder or file record takes its true key from its thread when it can.
  bool keyFromThread = false;
  const bool isFolder = mHFSPlus ? best.type == hfspluscat::kFolderRecord : uint16_t(best.type) == hfscat::kFolderRecord;
  const bool isFile = mHFSPlus ? best.type == hfspluscat::kFileRecord : uint16_t(best.type) == hfscat::kFileRecord;
  if (lookUpThreads && (isFolder || isFile)) {
    const uint8_t* data = bytes + keySize;
    const uint32_t idOffset = mHFSPlus ? hfspluscat::kFolderID : isFolder ? hfscat::kFolderID : hfscat::kFileNumber;
    // The data has not been swapped yet, so the ID is read in disk order.
    const uint32_t id = LoadBE32(data + idOffset);
    // A thread's key is its item's own ID with an empty name. The zeroed bytes already supply the
    // name length and, for HFS, the reserved and pad bytes.
    uint8_t threadKey[8] = {};
    if (mHFSPlus) {
      StoreU16(threadKey + hfskey::kPlusCatKeyLength, 6);
      StoreU32(threadKey + hfskey::kPlusCatParentID, id);
    } else {
      threadKey[hfskey::kHFSCatKeyLength] = 6;
      StoreU32(threadKey + hfskey::kHFSCatParentID, id);
    }
    std::vector<uint8_t> thread;
    if (FindLeafRecord(threadKey, &thread) == kNoErr) {
      const uint8_t* threadData = nullptr;
      uint32_t threadLength = 0;
      // The check has to come before the thread's name is read, because it proves that an HFS Plus
      // name lies inside the record.
      if (CheckCatalogRecord(thread.data(), uint32_t(thread.size()), &threadData, &threadLength) == kNoErr) {
        std::vector<uint8_t> trueKey;
        const uint16_t threadType = LoadU16(threadData);
        if (mHFSPlus && (threadType == hfspluscat::kFolderThreadRecord || threadType == hfspluscat::kFileThreadRecord)) {
          const uint32_t nameLength = LoadU16(threadData + hfspluscat::kThreadNameLength);
          // The thread's parent ID and name are just what the item's own key holds: a name of 5
          // units gives 18 bytes with a key length of 16.
          trueKey.assign(8 + 2 * nameLength, 0);
          StoreU16(trueKey.data(), uint16_t(6 + 2 * nameLength));
          StoreU32(trueKey.data() + 2, LoadU32(threadData + hfspluscat::kThreadParentID));
          StoreU16(trueKey.data() + 6, uint16_t(nameLength));
          std::memcpy(trueKey.data() + 8, threadData + hfspluscat::kThreadName, 2 * nameLength);
        } else if (!mHFSPlus &&
                   (threadType == hfscat::kFolderThreadRecord || threadType == hfscat::kFileThreadRecord)) {
          const uint32_t nameLength = std::min<uint32_t>(threadData[hfscat::kThreadName], 31);
          trueKey.assign(7 + nameLength, 0);
          trueKey[0] = uint8_t(6 + nameLength);
          StoreU32(trueKey.data() + 2, LoadU32(threadData + hfscat::kThreadParentID));
          trueKey[6] = uint8_t(nameLength);
          std::memcpy(trueKey.data() + 7, threadData + hfscat::kThreadName + 1, nameLength);
        }
        uint32_t trueKeySize = 0;
        std::vector<uint8_t> padded(trueKey);
        // CheckCatalogKey measures keys rounded up to even, so an 11-byte HFS key would be refused
        // for want of its pad byte.
        padded.resize((padded.size() + 1) & ~size_t(1), 0);
        std::vector<uint8_t> existing;
        // The rebuilt key is used only if the tree has no record under it, or the salvage would
        // yield a second record with the same key. An empty key means the record found was not a
        // thread.
        if (!trueKey.empty() && CheckCatalogKey(padded.data(), uint32_t(padded.size()), &trueKeySize) == kNoErr &&
            FindLeafRecord(padded.data(), &existing) != kNoErr) {
          record->key = trueKey;
          keyFromThread = true;
        }
      }
    }
  }

  // 5. Otherwise the key as it lies, repaired.
  uint16_t flags = 0;
  if (!keyFromThread) {
    record->key.assign(bytes, bytes + keySize);
    // The flag marks an altered key only; one that merely needed swapping does not raise it.
    if (RepairCatalogKey(record->key.data(), best.type, keySize)) flags |= kRepairedKeyName;
  }

  // 6. The data, given the guessed type.
  record->data.assign(bytes + keySize, bytes + keySize + best.dataSize);
  if (mHFSPlus) {
    SwapHFSPlusCatalogRecord(best.type, record->data.data(), best.dataSize, kSwapDiskToHost);
  } else {
    SwapHFSCatalogRecord(uint16_t(best.type), record->data.data(), best.dataSize, kSwapDiskToHost);
  }
  // The other fields can carry a guess even when the stored type is damaged, so the guessed type
  // is written over it and the change is flagged.
  if (int16_t(LoadU16(record->data.data())) != best.type) {
    StoreU16(record->data.data(), uint16_t(best.type));
    flags |= kRepairedRecordType;
  }
  // This counts the bytes taken from the source, so it uses the key size found there even when a
  // thread supplied a key of another length.
  record->consumed = keySize + best.dataSize;
  record->repairFlags = flags;
  return true;
}
