// The report's details index.
#include "ReportDetailIndexClass.h"

#include <algorithm>
#include <cstring>

#include "btree/BTreeTypes.h"
#include "hfs/BTreeStatus.h"
#include "names/KeyOrder.h"

namespace {

// The engine keeps a record within half a node: a full entry under the longest key needs
// 16384-byte nodes.
constexpr uint32_t kIndexNodeSize = 16384;
// The node size, key limit, clump size and storage step are fixed when Create opens the tree.
constexpr uint16_t kIndexMaxKeyLength = 512;
constexpr uint32_t kIndexClumpSize = 32768;
constexpr uint64_t kIndexStorageStep = 32768;

// Items are packed back to back, so a 16-bit field can start at an odd address; memcpy reads it
// there without an alignment fault. Values stay in host byte order.
uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void StoreU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

// The length field doesn't count its own two bytes: an ID key stores 6 and takes 8.
size_t ReportIndexKey::Size() const { return 2 + size_t(LoadU16(bytes)); }

ReportIndexKey MakeIDIndexKey(uint8_t kind, uint32_t id) {
  ReportIndexKey key;
  // Six bytes follow the length: kind, form and the four bytes of the ID.
  StoreU16(key.bytes, 6);
  key.bytes[2] = kind;
  key.bytes[3] = kKeyByID;
  std::memcpy(key.bytes + 4, &id, 4);
  return key;
}

ReportIndexKey MakePascalIndexKey(uint8_t kind, const uint8_t* name) {
  ReportIndexKey key;
  const uint8_t n = name ? name[0] : 0;
  // The length covers kind, form, the name's length byte and its text, so a three-letter name
  // gives 6. Keeping the length byte at offset 4 lets CompareKeys hand that address over as a
  // whole Pascal string.
  StoreU16(key.bytes, static_cast<uint16_t>(n + 3));
  key.bytes[2] = kind;
  key.bytes[3] = kKeyByPascalName;
  key.bytes[4] = n;
  if (n) std::memcpy(key.bytes + 5, name + 1, n);
  return key;
}

ReportIndexKey MakeUnicodeIndexKey(uint8_t kind, const uint16_t* units, size_t count) {
  ReportIndexKey key;
  count = std::min(count, kMaxIndexNameUnits);
  // Kind, form and the 16-bit count take four bytes and each unit two: three units give 10.
  StoreU16(key.bytes, static_cast<uint16_t>(2 * count + 4));
  key.bytes[2] = kind;
  key.bytes[3] = kKeyByUnicodeName;
  StoreU16(key.bytes + 4, static_cast<uint16_t>(count));
  if (count) std::memcpy(key.bytes + 6, units, 2 * count);
  return key;
}

ReportDetailIndexClass::~ReportDetailIndexClass() { DisposeTree(); }

StatusCode ReportDetailIndexClass::Translate(StatusCode status) {
  // The switch comes first, so a status with its own mapping keeps it even when it lies in the
  // range below. A status that matches neither is returned unchanged.
  switch (status) {
    case kBTRecordNotFoundErr: return kIndexNotFoundErr;
    case kBTDuplicateRecordErr: return kIndexExistsErr;
    case 34: return kIndexNoFreeNodeErr;
    case 35: return kIndexFullErr;
    case kBTNoTreeOpenErr: return kIndexNoTreeErr;
    default: break;
  }
  if (status >= 36 && status <= 855) return kIndexTreeErr;
  return status;
}

// Sorts by kind, then by key form, then by ID or name. The same file entered by ID and by name
// therefore has two separate entries, while names that compare equal share one.
int32_t ReportDetailIndexClass::CompareKeys(const void* aKey, const void* bKey) {
  const auto* a = static_cast<const uint8_t*>(aKey);
  const auto* b = static_cast<const uint8_t*>(bKey);
  if (a[2] != b[2]) return a[2] < b[2] ? -1 : 1;
  if (a[3] != b[3]) return a[3] < b[3] ? -1 : 1;
  const uint16_t lengthA = LoadU16(a), lengthB = LoadU16(b);
  switch (a[3]) {
    case kKeyByID: {
      uint32_t ia = 0, ib = 0;
      // A key too short to hold an ID compares as ID 0 instead of being read past its length.
      if (lengthA >= 6) std::memcpy(&ia, a + 4, 4);
      if (lengthB >= 6) std::memcpy(&ib, b + 4, 4);
      return ia < ib ? -1 : (ia > ib ? 1 : 0);
    }
    case kKeyByPascalName: return CompareHFSNames(a + 4, b + 4);
    default: {
      // The count is bounded by the key's own length.
      size_t ca = std::min<size_t>(LoadU16(a + 4), lengthA >= 4 ? (lengthA - 4) / 2 : 0);
      size_t cb = std::min<size_t>(LoadU16(b + 4), lengthB >= 4 ? (lengthB - 4) / 2 : 0);
      return CompareFoldedUnicode(a + 6, ca, b + 6, cb);
    }
  }
}

StatusCode ReportDetailIndexClass::Create() {
  // Calling Create again drops the old entries and starts with an empty index.
  DisposeTree();
  StatusCode err = mTree.CreateInMemory(kIndexNodeSize, kIndexMaxKeyLength, kBTBigKeysMask, kIndexClumpSize, 1, 0, 0,
                                        CompareKeys, kIndexStorageStep, kIndexStorageStep, true, true, false, 0,
                                        nullptr);
  // Set only on success, so DisposeTree never closes a tree that failed to open.
  mOpen = err == kNoErr;
  return Translate(err);
}

void ReportDetailIndexClass::DisposeTree() {
  if (mOpen) mTree.Close();
  mOpen = false;
}

// Starts an entry: a 16-bit item count of 1, then the item as a 16-bit length and its bytes. A
// 16-byte item makes a 20-byte entry. A key already in the tree gives kIndexExistsErr; further
// items go in through AppendTo.
StatusCode ReportDetailIndexClass::Insert(const ReportIndexKey& key, const uint8_t* item, uint16_t length) {
  if (!mOpen) return kIndexNoTreeErr;
  // The 4 is the count plus the item's length field, which leaves 4092 bytes for a single item.
  // This check also keeps the copy within mEntry.
  if (size_t(length) + 4 > kMaxIndexEntrySize) return kIndexFullErr;
  StoreU16(mEntry, 1);
  StoreU16(mEntry + 2, length);
  std::memcpy(mEntry + 4, item, length);
  return Translate(mTree.InsertRecord(key.bytes, mEntry, static_cast<uint16_t>(length + 4), nullptr));
}

// Reads the whole entry into mEntry, raises its count, adds the item at the end and writes it
// back. It doesn't create a missing entry but returns kIndexNotFoundErr. Insert uses the same
// buffer, so its contents don't last between calls.
StatusCode ReportDetailIndexClass::AppendTo(const ReportIndexKey& key, const uint8_t* item, uint16_t length) {
  if (!mOpen) return kIndexNoTreeErr;
  uint16_t size = 0;
  StatusCode err = mTree.SearchRecord(key.bytes, 0, nullptr, mEntry, sizeof mEntry, &size, nullptr, nullptr);
  if (err != kNoErr) return Translate(err);
  if (size < 2 || size > kMaxIndexEntrySize) return kIndexTreeErr;
  // The extra 2 is the new item's length field. With 16-byte items an entry takes 2 + 18n bytes:
  // 227 items fill 4088, and the 228th would need 4106 and gets kIndexFullErr, leaving the stored
  // entry as it was.
  if (size_t(size) + 2 + length > kMaxIndexEntrySize) return kIndexFullErr;
  StoreU16(mEntry, static_cast<uint16_t>(LoadU16(mEntry) + 1));
  StoreU16(mEntry + size, length);
  std::memcpy(mEntry + size + 2, item, length);
  return Translate(mTree.ReplaceRecord(key.bytes, 0, mEntry, static_cast<uint16_t>(size + 2 + length), nullptr));
}

// The insert and append methods build their keys with the same functions, so equal arguments reach
// the same entry.
StatusCode ReportDetailIndexClass::InsertIDKeyEntry(uint8_t kind, uint32_t id, const uint8_t* item, uint16_t length) {
  return Insert(MakeIDIndexKey(kind, id), item, length);
}
StatusCode ReportDetailIndexClass::InsertPascalKeyEntry(uint8_t kind, const uint8_t* name, const uint8_t* item,
                                                        uint16_t length) {
  return Insert(MakePascalIndexKey(kind, name), item, length);
}
StatusCode ReportDetailIndexClass::InsertUnicodeKeyEntry(uint8_t kind, const uint16_t* units, size_t count,
                                                         const uint8_t* item, uint16_t length) {
  return Insert(MakeUnicodeIndexKey(kind, units, count), item, length);
}
StatusCode ReportDetailIndexClass::AppendToIDKeyEntry(uint8_t kind, uint32_t id, const uint8_t* item,
                                                      uint16_t length) {
  return AppendTo(MakeIDIndexKey(kind, id), item, length);
}
StatusCode ReportDetailIndexClass::AppendToPascalKeyEntry(uint8_t kind, const uint8_t* name, const uint8_t* item,
                                                          uint16_t length) {
  return AppendTo(MakePascalIndexKey(kind, name), item, length);
}
StatusCode ReportDetailIndexClass::AppendToUnicodeKeyEntry(uint8_t kind, const uint16_t* units, size_t count,
                                                           const uint8_t* item, uint16_t length) {
  return AppendTo(MakeUnicodeIndexKey(kind, units, count), item, length);
}

int64_t ReportDetailIndexClass::GetEntryCount() {
  // -1 tells a missing tree from an empty one, which gives 0.
  if (!mOpen) return -1;
  int64_t count = 0;
  ReportIndexKey key;
  // Only keys are fetched. The steps move the same tree position as GetEntry, so counting in the
  // middle of a GetEntry walk loses the caller's place.
  StatusCode err = mTree.GetRecord(-0x7FFF, key.bytes, nullptr, 0, nullptr, nullptr, nullptr);
  while (err == kNoErr) {
    ++count;
    err = mTree.GetRecord(1, key.bytes, nullptr, 0, nullptr, nullptr, nullptr);
  }
  return count;
}

StatusCode ReportDetailIndexClass::SearchEntry(const ReportIndexKey& key, uint8_t* data, uint16_t maxLength,
                                               uint16_t* length) {
  if (!mOpen) return kIndexNoTreeErr;
  uint16_t size = 0;
  StatusCode err = mTree.SearchRecord(key.bytes, 0, nullptr, data, maxLength, &size, nullptr, nullptr);
  // The caller's length is written only on success, and may be null.
  if (err == kNoErr && length) *length = size;
  return Translate(err);
}

StatusCode ReportDetailIndexClass::GetEntry(int16_t move, ReportIndexKey* key, uint8_t* data, uint16_t maxLength,
                                            uint16_t* length) {
  if (!mOpen) return kIndexNoTreeErr;
  ReportIndexKey scratch;
  uint16_t size = 0;
  // The scratch key gives the tree somewhere to write when the caller passes no key.
  StatusCode err = mTree.GetRecord(move, key ? key->bytes : scratch.bytes, data, maxLength, &size, nullptr, nullptr);
  if (err == kNoErr && length) *length = size;
  return Translate(err);
}

// Reverses the layout that Insert and AppendTo write. On false, items still holds those read
// before the malformed one; bytes after the last counted item are ignored.
bool ReportDetailIndexClass::ReadEntryItems(const uint8_t* data, size_t length,
                                            std::vector<std::vector<uint8_t>>* items) {
  items->clear();
  if (length < 2) return false;
  const uint16_t count = LoadU16(data);
  size_t at = 2;
  for (uint16_t i = 0; i < count; ++i) {
    // The checks keep at no greater than length, so these unsigned subtractions can't wrap.
    if (length - at < 2) return false;
    const uint16_t n = LoadU16(data + at);
    if (length - at - 2 < n) return false;
    items->emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + size_t(n);
  }
  return true;
}
