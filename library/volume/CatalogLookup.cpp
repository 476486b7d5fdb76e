// Catalog records by CNID, ancestry, folder paths and the first-link attribute.
#include "volume/CatalogLookup.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "btree/BTreeFacts.h"
#include "btree/LeafRecordWalk.h"
#include "names/PascalStrings.h"
#include "names/TextEncodings.h"
#include "names/UTFConversion.h"

// Resolves a catalog node ID in two steps: a search by the ID alone finds its thread record, and
// the parent and name stored there form the key of the folder or file record itself. ReadThread
// checks a thread before its fields are used, and the record lookup, the ancestry test and the
// path walk all rest on it. Both walks climb from a CNID to its parent until the root's parent ID.
// Paths are gathered from the folder upward and joined in reverse, with the first-link attribute
// consulted for hard-linked directories.
void MakeThreadKey(uint32_t cnid, bool isHFSPlus, void* key) {
  auto* k = static_cast<uint8_t*>(key);
  if (isHFSPlus) {
    // The length field does not count itself: 6 is the parent ID's four bytes plus the two of the
    // name length.
    StoreU16(k + hfskey::kPlusCatKeyLength, hfskey::kPlusCatKeyMinLength);
    StoreU32(k + hfskey::kPlusCatParentID, cnid);
    StoreU16(k + hfskey::kPlusCatNameLength, 0);
  } else {
    // Counts the reserved byte, the four parent ID bytes and the name length byte, but not this
    // length byte.
    k[hfskey::kHFSCatKeyLength] = 6;
    k[hfskey::kHFSCatReserved] = 0;
    StoreU32(k + hfskey::kHFSCatParentID, cnid);
    k[hfskey::kHFSCatName] = 0;
  }
}

namespace {

// A thread record as read from the catalog (host order).
struct Thread {
  bool isFolder = false;
  uint32_t parentID = 0;
  // Points into the buffer given to ReadThread, so it holds the thread only until that buffer is
  // read into again.
  const uint8_t* record = nullptr;
  uint16_t size = 0;
};

bool IsThreadType(uint16_t type, bool isHFSPlus) {
  if (isHFSPlus) return int16_t(type) == hfspluscat::kFolderThreadRecord || int16_t(type) == hfspluscat::kFileThreadRecord;
  return type == hfscat::kFolderThreadRecord || type == hfscat::kFileThreadRecord;
}

// Reads the thread record of cnid into record (kCatalogRecordBufferSize bytes): kParamErr when the
// record found is no thread or too short for what it says it holds.
StatusCode ReadThread(BTreeAbstractClass* catalog, bool isHFSPlus, uint32_t cnid, uint8_t* record, Thread* thread) {
  // Eight bytes hold either form of an empty-name key; the HFS form uses seven of them.
  alignas(4) uint8_t key[hfskey::kPlusCatName] = {};
  MakeThreadKey(cnid, isHFSPlus, key);
  uint16_t size = 0;
  StatusCode err = catalog->SearchRecord(key, 0, nullptr, record, kCatalogRecordBufferSize, &size, nullptr, nullptr);
  if (err != kNoErr) return err;
  // The reported size is the record's full size, so one above the buffer's room means the bytes
  // here are not the whole record. At least two bytes must be present before the type is loaded.
  if (size > kCatalogRecordBufferSize || size < 2) return kParamErr;
  const uint16_t type = LoadU16(record);
  if (!IsThreadType(type, isHFSPlus)) return kParamErr;
  if (isHFSPlus) {
    if (size < hfspluscat::kThreadMinSize) return kParamErr;
    const uint16_t length = LoadU16(record + hfspluscat::kThreadNameLength);
    // The stored length is bounded before KeyFromThread copies that many units into a key: a name
    // of 5 units needs 10 bytes after the fixed part.
    if (length > hfspluscat::kMaxThreadNameLength || size < hfspluscat::kThreadName + 2u * length) return kParamErr;
    thread->isFolder = int16_t(type) == hfspluscat::kFolderThreadRecord;
    thread->parentID = LoadU32(record + hfspluscat::kThreadParentID);
  } else {
    // The first test makes sure the length byte itself is inside the record before the second one
    // reads it.
    if (size < hfscat::kThreadName + 1u || size < hfscat::kThreadName + 1u + record[hfscat::kThreadName]) return kParamErr;
    thread->isFolder = type == hfscat::kFolderThreadRecord;
    thread->parentID = LoadU32(record + hfscat::kThreadParentID);
  }
  thread->record = record;
  thread->size = size;
  return kNoErr;
}

// The key of the record a thread names: HFS Plus {6 + 2 x name length, parent, name}; HFS
// {6 + name length, 0, parent, the name cut to 31 bytes}.
void KeyFromThread(const Thread& thread, bool isHFSPlus, uint8_t* key) {
  if (isHFSPlus) {
    const uint16_t length = LoadU16(thread.record + hfspluscat::kThreadNameLength);
    // Two bytes per UTF-16 unit: a name of 5 units gives key length 6 + 10 = 16.
    StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * length));
    StoreU32(key + hfskey::kPlusCatParentID, thread.parentID);
    StoreU16(key + hfskey::kPlusCatNameLength, length);
    std::memcpy(key + hfskey::kPlusCatName, thread.record + hfspluscat::kThreadName, 2u * length);
  } else {
    const uint8_t* name = thread.record + hfscat::kThreadName;
    // The cut keeps the key within the longest HFS catalog name; a length byte of 40 becomes 31,
    // and the key length 37.
    const uint8_t length = name[0] < hfskey::kMaxHFSNameLength ? name[0] : hfskey::kMaxHFSNameLength;
    key[hfskey::kHFSCatKeyLength] = uint8_t(6 + length);
    key[hfskey::kHFSCatReserved] = 0;
    StoreU32(key + hfskey::kHFSCatParentID, thread.parentID);
    key[hfskey::kHFSCatName] = length;
    std::memcpy(key + hfskey::kHFSCatName + 1, name + 1, length);
  }
}

// The CNID a leaf record of an HFS catalog stands for: a folder's dirDirID or a file's
// filFlNum; 0 for threads and records too short.
uint32_t HFSRecordCNID(const uint8_t* record, uint16_t size) {
  if (size < 2) return 0;
  const uint16_t type = LoadU16(record);
  if (type == hfscat::kFolderRecord && size >= hfscat::kFolderRecordSize) return LoadU32(record + hfscat::kFolderID);
  if (type == hfscat::kFileRecord && size >= hfscat::kFileRecordSize) return LoadU32(record + hfscat::kFileNumber);
  // The scan below never searches for 0, so threads, short records and unknown types cannot match.
  return 0;
}

// Every leaf record of an HFS catalog, until one stands for cnid.
StatusCode ScanForHFSRecord(BTreeAbstractClass* catalog, uint32_t cnid, uint8_t* keyOut, uint8_t* recordOut,
                            uint16_t* recordSize) {
  // Reads the leaves in order, so the cost grows with the whole catalog. The record buffer is
  // overwritten at each step and holds the match only when kNoErr is returned.
  LeafRecordWalk walk(catalog);
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize];
  uint16_t size = 0;
  for (StatusCode err = walk.First(key, recordOut, kCatalogRecordBufferSize, &size); ;
       err = walk.Next(key, recordOut, kCatalogRecordBufferSize, &size)) {
    // The loop has no condition of its own: running out of leaf records also arrives here as a
    // status and ends it.
    if (err != kNoErr) return err;
    if (cnid != 0 && HFSRecordCNID(recordOut, size) == cnid) {
      // Copies only the bytes the found key uses, its length field included, not the whole walk
      // buffer.
      if (keyOut) std::memcpy(keyOut, key, GetKeySize(key, false));
      if (recordSize) *recordSize = size;
      return kNoErr;
    }
  }
}

// The CNIDs a walk up the parent chain has visited.
class VisitedCNIDs {
 public:
  // False when cnid was visited before: the chain leads back to itself.
  bool Visit(uint32_t cnid) { return mSeen.insert(cnid).second; }

 private:
  // Inserting may throw std::bad_alloc, so the walks that use this set run inside a try block.
  std::unordered_set<uint32_t> mSeen;
};

}  // namespace

StatusCode GetCatalogRecordByID(BTreeAbstractClass* catalog, bool isHFSPlus, uint32_t cnid, void* keyOut,
                                void* recordOut, uint32_t nodeHint, uint16_t* recordSize) {
  if (catalog == nullptr) return kParamErr;
  alignas(4) uint8_t ownRecord[kCatalogRecordBufferSize];
  // One buffer serves both searches, first for the thread and then for the record. After a failure
  // a caller's recordOut may therefore still hold the thread.
  uint8_t* record = recordOut != nullptr ? static_cast<uint8_t*>(recordOut) : ownRecord;
  Thread thread;
  StatusCode err = ReadThread(catalog, isHFSPlus, cnid, record, &thread);
  // HFS files may exist without a thread record, so a missing thread does not yet prove the CNID
  // is absent there. Other errors, such as a malformed thread, do not start the scan.
  if (err == kBTRecordNotFoundErr && !isHFSPlus)
    return ScanForHFSRecord(catalog, cnid, static_cast<uint8_t*>(keyOut), record, recordSize);
  if (err != kNoErr) return err;
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  KeyFromThread(thread, isHFSPlus, key);
  uint16_t size = 0;
  // This overwrites the thread, which is why the key had to be built from it first. The hint is
  // used only here, as it concerns the record's node and not the thread's.
  err = catalog->SearchRecord(key, nodeHint, keyOut, record, kCatalogRecordBufferSize, &size, nullptr, nullptr);
  if (err == kNoErr && recordSize != nullptr) *recordSize = size;
  return err;
}

bool IsAncestorOf(uint32_t folderID, uint32_t cnid, BTreeAbstractClass* catalog, bool isHFSPlus, bool equalityOnly) {
  if (folderID == 0 || catalog == nullptr) return false;
  try {
    VisitedCNIDs visited;
    alignas(4) uint8_t record[kCatalogRecordBufferSize];
    while (true) {
      // Compared before any lookup, so a CNID counts as its own ancestor even without a thread.
      // With folder 20, CNID 30 and 30's parent 25 inside 20, the walk compares 30, 25 and 20,
      // then returns true.
      if (folderID == cnid) return true;
      if (equalityOnly || !visited.Visit(cnid)) return false;
      Thread thread;
      if (ReadThread(catalog, isHFSPlus, cnid, record, &thread) != kNoErr) return false;
      cnid = thread.parentID;
      // The root's parent has no thread to read, so the climb stops before looking for one.
      if (cnid == hfsid::kRootParentID) return false;
    }
  } catch (const std::bad_alloc&) {
    // A bool has no room for a status, so lack of memory gives the same answer as no ancestry.
    return false;
  }
}

namespace {

// One step up: the component of folder cnid and the CNID to continue with.
StatusCode PathComponent(BTreeAbstractClass* catalog, BTreeAbstractClass* attributes, bool isHFSPlus,
                         uint32_t cnid, uint32_t hardLinkDirID, std::u16string* component, uint32_t* parent) {
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  Thread thread;
  StatusCode err = ReadThread(catalog, isHFSPlus, cnid, record, &thread);
  if (err != kNoErr) return err;
  // Only a folder can be a path component; a file's thread ends the walk here, even for the CNID
  // it started from.
  if (!thread.isFolder) return kParamErr;
  if (!isHFSPlus) {
    // Length-prefixed like the Pascal string it comes from: element 0 is the unit count, leaving
    // room for 255 units.
    uint16_t unicode[256] = {};
    uint8_t name[hfskey::kMaxHFSNameLength + 1] = {};
    const uint8_t* stored = thread.record + hfscat::kThreadName;
    name[0] = stored[0] < hfskey::kMaxHFSNameLength ? stored[0] : hfskey::kMaxHFSNameLength;
    std::memcpy(name + 1, stored + 1, name[0]);
    err = ConvertPascalToUnicode(name, unicode);
    if (err != kNoErr) return err;
    component->assign(reinterpret_cast<const char16_t*>(unicode + 1), unicode[0] < 256 ? unicode[0] : 255);
    *parent = thread.parentID;
    return kNoErr;
  }
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  KeyFromThread(thread, isHFSPlus, key);
  alignas(4) uint8_t found[kBTreeMaxKeyBufferSize] = {};
  // The key as stored in the tree is taken into found, since the name and parent are read from it
  // below and a first link may replace it.
  err = catalog->SearchRecord(key, 0, found, record, kCatalogRecordBufferSize, nullptr, nullptr, nullptr);
  if (err != kNoErr) return err;
  // A directory hard-link target is shown where its first link is.
  if (hardLinkDirID != 0 && LoadU32(found + hfskey::kPlusCatParentID) == hardLinkDirID) {
    uint32_t link = 0;
    // A target without a usable attribute keeps its own name and place in the hard-link folder; a
    // failed attribute read does not fail the path.
    if (FirstLinkAttribute(true, attributes, cnid, &link) == kNoErr && link != 0) {
      // Replaces the target's key with the link's, so both name and parent change. For target 50
      // with first link 77 in folder 30, the component is 77's name and the walk goes on at 30.
      err = GetCatalogRecordByID(catalog, true, link, found, record, 0);
      if (err != kNoErr) return err;
    }
  }
  const uint16_t length = LoadU16(found + hfskey::kPlusCatNameLength);
  // The length comes from the disk, so it is checked before the loop reads that many units from
  // the key buffer.
  if (length > hfskey::kMaxHFSPlusNameLength) return kBTInvalidNodeErr;
  component->resize(length);
  for (uint16_t i = 0; i < length; ++i) (*component)[i] = char16_t(LoadU16(found + hfskey::kPlusCatName + 2 * i));
  *parent = LoadU32(found + hfskey::kPlusCatParentID);
  return kNoErr;
}

// The components of a folder's path, from the folder up to the volume.
StatusCode PathComponents(BTreeAbstractClass* catalog, BTreeAbstractClass* attributes, bool isHFSPlus,
                          uint32_t folderID, uint32_t hardLinkDirID, std::vector<std::u16string>* components) {
  if (catalog == nullptr) return kParamErr;
  try {
    VisitedCNIDs visited;
    // Each step stores the parent back into cnid. Starting at the root's parent ID yields no
    // components and success.
    for (uint32_t cnid = folderID; cnid != hfsid::kRootParentID;) {
      // Checked on every step, since first links redirect the climb and could close a loop as well
      // as bad threads could.
      if (!visited.Visit(cnid)) return kBTInvalidNodeErr;
      std::u16string component;
      StatusCode err = PathComponent(catalog, attributes, isHFSPlus, cnid, hardLinkDirID, &component, &cnid);
      if (err != kNoErr) return err;
      components->push_back(std::move(component));
    }
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  return kNoErr;
}

}  // namespace

StatusCode GetUnicodePathOfCNID(BTreeAbstractClass* catalog, BTreeAbstractClass* attributes, bool isHFSPlus,
                                uint32_t folderID, uint32_t hardLinkDirID, std::u16string* path,
                                uint32_t* lengthBytes) {
  std::vector<std::u16string> components;
  StatusCode err = PathComponents(catalog, attributes, isHFSPlus, folderID, hardLinkDirID, &components);
  if (err != kNoErr) return err;
  // Tested only after the walk, so a caller without an output still learns whether the chain is
  // sound; *lengthBytes is then left untouched.
  if (path == nullptr) return kNoErr;
  try {
    std::u16string result;
    // Components were collected from the folder up, so reverse order puts the volume first. A '/'
    // inside a name is kept as it is here, unlike in the UTF-8 form.
    for (auto it = components.rbegin(); it != components.rend(); ++it) result += *it + u"/";
    // The byte length must fit the 32-bit output: "Volume/Sub/" is 11 units, reported as 22 bytes.
    if (result.size() * 2 > UINT32_MAX) return kMemFullErr;
    *path = std::move(result);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  if (lengthBytes) *lengthBytes = uint32_t(path->size() * 2);
  return kNoErr;
}

StatusCode GetUTF8PathOfCNID(BTreeAbstractClass* catalog, BTreeAbstractClass* attributes, bool isHFSPlus,
                             uint32_t folderID, uint32_t hardLinkDirID, std::string* path) {
  if (path == nullptr) return kParamErr;
  std::vector<std::u16string> components;
  StatusCode err = PathComponents(catalog, attributes, isHFSPlus, folderID, hardLinkDirID, &components);
  if (err != kNoErr) return err;
  // A 255-unit name takes at most 765 bytes as plain UTF-8, three per unit, so this leaves room to
  // spare.
  constexpr size_t kComponentBytes = 1024;
  try {
    std::string result;
    std::vector<uint16_t> units;
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
      units.assign(it->begin(), it->end());
      uint8_t utf8[kComponentBytes];
      size_t written = 0;
      // The input length is in bytes, hence twice the unit count. A name that fails to convert
      // ends the call with *path unchanged.
      err = UnicodeToUTF8(units.data(), units.size() * 2, utf8, &written, sizeof utf8, u':', 0);
      if (err != kNoErr) return err;
      result.append(reinterpret_cast<const char*>(utf8), written);
      result += '/';
    }
    *path = std::move(result);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  return kNoErr;
}

namespace {

constexpr char16_t kFirstLinkName[] = u"com.apple.system.hfs.firstlink";
constexpr uint16_t kFirstLinkNameLength = sizeof kFirstLinkName / 2 - 1;  // 30
// The fixed part of an inline attribute record takes 16 bytes, leaving 14 for the text: 13 digits
// and the terminator.
constexpr size_t kFirstLinkRecordBuffer = 30;

void MakeFirstLinkKey(uint32_t fileID, uint8_t* key) {
  // The 30 units of the name add 60 bytes to the length of a key with an empty name.
  StoreU16(key + hfskey::kAttrKeyLength, uint16_t(hfskey::kAttrKeyMinLength + 2 * kFirstLinkNameLength));
  StoreU16(key + hfskey::kAttrPad, 0);
  StoreU32(key + hfskey::kAttrFileID, fileID);
  // Inline data sits in a single record, whose key has start block 0.
  StoreU32(key + hfskey::kAttrStartBlock, 0);
  StoreU16(key + hfskey::kAttrNameLength, kFirstLinkNameLength);
  for (uint16_t i = 0; i < kFirstLinkNameLength; ++i)
    StoreU16(key + hfskey::kAttrName + 2 * i, uint16_t(kFirstLinkName[i]));
}

}  // namespace

StatusCode FirstLinkAttribute(bool read, BTreeAbstractClass* attributes, uint32_t fileID, uint32_t* linkCNID) {
  if (attributes == nullptr || linkCNID == nullptr) return kParamErr;
  alignas(4) uint8_t key[hfskey::kAttrName + 2 * kFirstLinkNameLength] = {};
  MakeFirstLinkKey(fileID, key);
  if (read) {
    *linkCNID = 0;
    alignas(4) uint8_t record[kFirstLinkRecordBuffer] = {};
    uint16_t size = 0;
    StatusCode err = attributes->SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
    if (err != kNoErr) return err;
    // An attribute stored in another form counts as no link: *linkCNID stays 0 with kNoErr, which
    // PathComponent treats like a missing attribute.
    if (size < hfsplusattr::kInlineMinSize || LoadU32(record + hfsplusattr::kRecordType) != hfsplusattr::kInlineDataRecord)
      return kNoErr;
    const uint32_t attrSize = LoadU32(record + hfsplusattr::kInlineSize);
    // The stated size must fit both the record as stored and the part of it this buffer can hold.
    if (attrSize > size - hfsplusattr::kInlineData || attrSize > sizeof record - hfsplusattr::kInlineData) return kNoErr;
    // Built as a Pascal string for PStringToNumber, with the count in element 0: the text "77"
    // becomes 2, '7', '7'.
    uint8_t digits[256] = {};
    for (uint32_t i = 0; i < attrSize && record[hfsplusattr::kInlineData + i] != 0; ++i) {
      const uint8_t c = record[hfsplusattr::kInlineData + i];
      if (c < '0' || c > '9') return kNoErr;
      digits[++digits[0]] = c;
    }
    if (digits[0] == 0) return kNoErr;
    PStringToNumber(digits, linkCNID);
    return kNoErr;
  }
  char text[16];
  // A 32-bit value has at most 10 digits, so the text and its terminator fit.
  const int digits = std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(*linkCNID));
  alignas(4) uint8_t record[hfsplusattr::kInlineData + sizeof text] = {};
  StoreU32(record + hfsplusattr::kRecordType, hfsplusattr::kInlineDataRecord);
  StoreU32(record + hfsplusattr::kInlineSize, uint32_t(digits + 1));
  std::memcpy(record + hfsplusattr::kInlineData, text, size_t(digits) + 1);
  // Rounds the record up to an even size. For "77" the data is 3 bytes, and 16 + 3 = 19 becomes
  // 20; the pad byte is zero because the buffer was cleared.
  const uint16_t size = uint16_t((hfsplusattr::kInlineData + digits + 1 + 1) & ~1u);
  StatusCode err = attributes->ReplaceRecord(key, 0, record, size, nullptr);
  // Only a missing attribute leads to an insert; any other failure of the replacement is returned
  // as it is.
  if (err == kBTRecordNotFoundErr) err = attributes->InsertRecord(key, record, size, nullptr);
  return err;
}
