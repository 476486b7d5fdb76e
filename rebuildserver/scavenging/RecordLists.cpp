// Part of DirectoryBuilderClass: record lists, CNIDs and chains (reading the lists).
// Reading the scavenged record lists: decoding and copying entries, catalog record and key
// sizes, finding folder entries (extent entries: ExtentEntryFinders.h), the parent-chain gap,
// the highest file CNID, and the small record tests the stages share.
#include <algorithm>
#include <cstring>
#include <set>

#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

constexpr uint32_t kAncestorWalkLimit = 250;
// Replaces mCNIDLimit in HighestFileCNID once a file record carries a number above the limit in
// force.
constexpr uint32_t kLoweredCNIDLimit = 0x74FFFFFF;
constexpr uint16_t kAliasFlag = 0x8000;
constexpr uint16_t kIsInvisible = 0x4000;
constexpr uint16_t kHasBeenInited = 0x0100;

}  // namespace

// An entry is a 2-byte total, the key, the data and an 8-byte trailer holding key length, data
// length, confidence and flags, so the total must equal key + data + 10. A 10-byte key with 70
// bytes of data gives a total of 90: key at 2, data at 12, trailer at 82. The pointers in *out
// lead into the entry itself; nothing is copied, so they last only as long as the entry stays
// where it is.
StatusCode DirectoryBuilderClass::DecodeEntry(const void* entry, DecodedEntry* out) {
  const uint8_t* p = static_cast<const uint8_t*>(entry);
  if (!p) return kBuilderMalformedEntry;
  uint32_t total = LoadU16(p);
  // Keeps total - 8 from wrapping below zero in the trailer reads that follow.
  if (total < 8) return kBuilderMalformedEntry;
  uint32_t keyLength = LoadU16(p + total - 8);
  uint32_t dataLength = LoadU16(p + total - 6);
  // This has to come before the next test, whose unsigned subtraction would wrap if the data were
  // longer than the space before the trailer.
  if (dataLength > total - 8) return kBuilderMalformedEntry;
  if (total - dataLength - 8 < keyLength || total - dataLength - 8 - keyLength != 2) return kBuilderMalformedEntry;
  out->key = p + 2;
  out->data = p + 2 + keyLength;
  out->keyLength = uint16_t(keyLength);
  out->dataLength = uint16_t(dataLength);
  out->confidence = LoadU16(p + total - 4);
  out->flags = LoadU16(p + total - 2);
  return kNoErr;
}

// The pointers in *out still lead to the list entry afterwards, not to the two buffers. A null or
// malformed entry and one too long for a buffer give the same status.
StatusCode DirectoryBuilderClass::CopyEntry(const void* entry, void* keyBuffer, void* dataBuffer, size_t keyCapacity,
                                            size_t dataCapacity, DecodedEntry* out) {
  if (StatusCode status = DecodeEntry(entry, out); status != kNoErr) return status;
  // Both lengths are tested before either copy, so a failure leaves both buffers untouched, though
  // *out is already filled in.
  if (out->keyLength > keyCapacity || out->dataLength > dataCapacity) return kBuilderMalformedEntry;
  std::memcpy(keyBuffer, out->key, out->keyLength);
  std::memcpy(dataBuffer, out->data, out->dataLength);
  return kNoErr;
}

uint16_t DirectoryBuilderClass::RecordType(const uint8_t* record) const { return LoadU16(record); }

// Gives 0 for an unknown type and for a type that belongs to the other volume format, so a caller
// can read 0 as "not a record of this volume". Only the HFS Plus thread varies in size: with a
// 5-character name it is kThreadName + 10 bytes.
size_t DirectoryBuilderClass::CatalogRecordSize(const uint8_t* record) const {
  switch (RecordType(record)) {
    case hfspluscat::kFolderRecord: return mIsHFSPlus ? hfspluscat::kFolderRecordSize : 0;
    case hfspluscat::kFileRecord: return mIsHFSPlus ? hfspluscat::kFileRecordSize : 0;
    case hfspluscat::kFolderThreadRecord:
    case hfspluscat::kFileThreadRecord:
      if (!mIsHFSPlus) return 0;
      // Capping the name at 255 characters bounds the result even when the stored length is
      // damaged.
      return hfspluscat::kThreadName +
             2 * size_t(std::min<uint16_t>(LoadU16(record + hfspluscat::kThreadNameLength), 255));
    case hfscat::kFolderRecord: return mIsHFSPlus ? 0 : hfscat::kFolderRecordSize;
    case hfscat::kFileRecord: return mIsHFSPlus ? 0 : hfscat::kFileRecordSize;
    case hfscat::kFolderThreadRecord:
    case hfscat::kFileThreadRecord: return mIsHFSPlus ? 0 : hfscat::kThreadRecordSize;
    default: return 0;
  }
}

// The length field does not count itself, hence the added 2 bytes on HFS Plus and 1 on HFS. The
// caps limit the result to 518 and 38 bytes whatever the key claims.
size_t DirectoryBuilderClass::CatalogKeySize(const uint8_t* key) const {
  return mIsHFSPlus ? size_t(std::min<uint16_t>(LoadU16(key), 516)) + 2 : size_t(std::min<uint8_t>(key[0], 37)) + 1;
}

// One offset serves both formats: HFS Plus has a 2-byte key length before the parent ID, HFS a
// length byte and a reserved byte.
uint32_t DirectoryBuilderClass::KeyParent(const uint8_t* key) const { return LoadU32(key + 2); }
void DirectoryBuilderClass::SetKeyParent(uint8_t* key, uint32_t parent) const { StoreU32(key + 2, parent); }

// Thread records give 0 here, because their own CNID is in the key and is read with KeyParent.
uint32_t DirectoryBuilderClass::RecordCNID(const uint8_t* record) const {
  switch (RecordType(record)) {
    case hfspluscat::kFolderRecord: return mIsHFSPlus ? LoadU32(record + hfspluscat::kFolderID) : 0;
    case hfspluscat::kFileRecord: return mIsHFSPlus ? LoadU32(record + hfspluscat::kFileID) : 0;
    case hfscat::kFolderRecord: return mIsHFSPlus ? 0 : LoadU32(record + hfscat::kFolderID);
    case hfscat::kFileRecord: return mIsHFSPlus ? 0 : LoadU32(record + hfscat::kFileNumber);
    default: return 0;
  }
}

// The size comes from the source record, so the destination needs room for that type. A record for
// which CatalogRecordSize gives 0 copies nothing, and memmove allows the two to overlap.
void DirectoryBuilderClass::CopyCatalogRecord(const void* source, void* destination) const {
  std::memmove(destination, source, CatalogRecordSize(static_cast<const uint8_t*>(source)));
}

void DirectoryBuilderClass::CopyCatalogKey(const void* source, void* destination) const {
  std::memmove(destination, source, CatalogKeySize(static_cast<const uint8_t*>(source)));
}

// Looks for a folder by its folder record or its thread. With children set, an entry matches when
// its parent is cnid; otherwise its own CNID must be cnid; with any set, the first usable folder
// entry matches and cnid is ignored. When nothing matches, *entryOut is null and *whichList is
// None.
StatusCode DirectoryBuilderClass::FindFolderEntry(QFList* list, QFList* salvagedList, uint32_t cnid, bool children,
                                                  bool any, const void** entryOut, FoundInList* whichList) {
  *entryOut = nullptr;
  *whichList = FoundInList::None;
  const uint16_t folderType = mIsHFSPlus ? uint16_t(hfspluscat::kFolderRecord) : hfscat::kFolderRecord;
  const uint16_t threadType = mIsHFSPlus ? uint16_t(hfspluscat::kFolderThreadRecord) : hfscat::kFolderThreadRecord;
  const size_t threadParent = mIsHFSPlus ? hfspluscat::kThreadParentID : hfscat::kThreadParentID;
  FoundInList kinds[2] = {FoundInList::First, FoundInList::Second};
  QFList* lists[2] = {list, salvagedList};
  // The order sets the preference: folder records of the first list, then its threads, then the
  // records and threads of the salvaged list. A thread in the first list therefore wins over a
  // folder record in the salvaged one.
  for (int l = 0; l < 2; ++l) {
    if (!lists[l]) continue;
    for (int pass = 0; pass < 2; ++pass) {
      QFListIterator it(lists[l]);
      for (void* entry = it.First(); entry; entry = it.Next()) {
        DecodedEntry d;
        // Six key bytes cover the parent ID at offset 2, and two data bytes cover the record type.
        if (DecodeEntry(entry, &d) != kNoErr || d.keyLength < 6 || d.dataLength < 2) continue;
        uint16_t type = RecordType(d.data);
        bool match = false;
        if (pass == 0 && type == folderType && d.dataLength >= CatalogRecordSize(d.data)) {
          // A folder record has its parent in the key and its own CNID in the data.
          match = any || (children ? KeyParent(d.key) == cnid : RecordCNID(d.data) == cnid);
        } else if (pass == 1 && type == threadType && d.dataLength >= threadParent + 4) {
          // A thread is the other way round: its key holds the folder's own CNID and its data the
          // parent.
          match = any || (children ? LoadU32(d.data + threadParent) == cnid : KeyParent(d.key) == cnid);
        }
        if (match) {
          *entryOut = entry;
          *whichList = kinds[l];
          return kNoErr;
        }
      }
    }
  }
  return kBTRecordNotFoundErr;
}

// Starts at whichever folder entry is found first and climbs from parent to parent until a parent
// has no entry. With folder 40 in 30, 30 in 22 and no entry for 22, *topCNID ends as 22 and
// *lastFound as 30. The status is kNoErr even when the lists hold no folder at all; *found tells
// the two cases apart.
StatusCode DirectoryBuilderClass::FindAncestorGap(QFList* folderList, QFList* salvagedFolderList, uint32_t* topCNID,
                                                  uint32_t* lastFound, bool* found) {
  *topCNID = 0;
  *lastFound = 0;
  *found = false;
  const size_t threadParent = mIsHFSPlus ? hfspluscat::kThreadParentID : hfscat::kThreadParentID;
  const uint16_t folderType = mIsHFSPlus ? uint16_t(hfspluscat::kFolderRecord) : hfscat::kFolderRecord;
  // {own CNID, parent} of a folder entry: a record from its data and key, a thread from its
  // key and data.
  auto linksOf = [&](const void* entry, uint32_t* own, uint32_t* parent) {
    DecodedEntry d;
    // The status needs no test, since FindFolderEntry has already decoded every entry it returns.
    // For the same reason an entry that is not a folder record must be a folder thread.
    DecodeEntry(entry, &d);
    if (RecordType(d.data) == folderType) {
      *own = RecordCNID(d.data);
      *parent = KeyParent(d.key);
    } else {
      *own = KeyParent(d.key);
      *parent = LoadU32(d.data + threadParent);
    }
  };
  const void* entry = nullptr;
  FoundInList which;
  if (FindFolderEntry(folderList, salvagedFolderList, 0, false, true, &entry, &which) != kNoErr) return kNoErr;
  uint32_t own = 0, parent = 0;
  linksOf(entry, &own, &parent);
  *found = true;
  *lastFound = own;
  std::set<uint32_t> visited{own};
  // Every step may scan both lists twice, so the limit bounds the work as well as the depth.
  for (uint32_t steps = 0; steps < kAncestorWalkLimit; ++steps) {
    *topCNID = parent;
    // Ends the climb when damaged parents form a loop. With 40 in 30 and 30 in 40, the second step
    // meets 40 again and stops with *topCNID 40 and *lastFound 30.
    if (!visited.insert(parent).second) break;
    if (FindFolderEntry(folderList, salvagedFolderList, parent, false, false, &entry, &which) != kNoErr) break;
    linksOf(entry, &own, &parent);
    *lastFound = own;
  }
  return kNoErr;
}

// Finds the largest CNID among the file records of both lists. It also has a lasting effect: a
// number above mCNIDLimit is not counted, but changes that limit for later users of the member.
StatusCode DirectoryBuilderClass::HighestFileCNID(uint32_t* highest) {
  *highest = 0;
  if (!mScavengeResultsPtr) return kParamErr;
  const uint16_t fileType = mIsHFSPlus ? uint16_t(hfspluscat::kFileRecord) : hfscat::kFileRecord;
  for (QFList* list : {mScavengeResultsPtr->mCatalogFileRecords, mScavengeResultsPtr->mSalvagedCatalogFileRecords}) {
    if (!list) continue;
    QFListIterator it(list);
    for (void* entry = it.First(); entry; entry = it.Next()) {
      DecodedEntry d;
      // Level-0 records come from salvage, so their numbers are left out of the maximum.
      if (DecodeEntry(entry, &d) != kNoErr || d.confidence == 0 || d.dataLength < 2) continue;
      if (RecordType(d.data) != fileType || d.dataLength < CatalogRecordSize(d.data)) continue;
      uint32_t cnid = RecordCNID(d.data);
      if (cnid > mCNIDLimit) {
        mCNIDLimit = kLoweredCNIDLimit;
        continue;
      }
      *highest = std::max(*highest, cnid);
    }
  }
  *highest = std::min(*highest, mCNIDLimit);
  return kNoErr;
}

// Changes the file ID inside the list's own entries, which keep their places and lengths. A null
// list, or a volume without an attributes tree, counts as success.
StatusCode DirectoryBuilderClass::RenumberAttributeEntries(QFList* list, uint32_t oldFileID, uint32_t newFileID) {
  if (!mHasAttributesTree || !list) return kNoErr;
  QFListIterator it(list);
  for (void* entry = it.First(); entry; entry = it.Next()) {
    DecodedEntry d;
    // The file ID takes key bytes 4 to 7, so a shorter key has none to change.
    if (DecodeEntry(entry, &d) != kNoErr || d.keyLength < 8) continue;
    uint8_t* key = const_cast<uint8_t*>(d.key);
    if (LoadU32(key + 4) == oldFileID) StoreU32(key + 4, newFileID);
  }
  return kNoErr;
}

namespace {

// Finder info {type, creator, flags, location} of a file record in either layout.
const uint8_t* FileFinderInfo(bool isHFSPlus, const uint8_t* record) {
  return record + (isHFSPlus ? hfspluscat::kUserInfo : hfscat::kFileUserInfo);
}

}  // namespace

// The record must be a file record of this volume's format, because the Finder info offset is
// applied without testing the type. A file with the alias flag is refused whatever its type and
// creator.
bool DirectoryBuilderClass::IsSystemOrFinderFile(const uint8_t* fileRecord) const {
  const uint8_t* info = FileFinderInfo(mIsHFSPlus, fileRecord);
  if (LoadU16(info + finderinfo::kFlags) & kAliasFlag) return false;
  uint32_t type = LoadU32(info + finderinfo::kFileType);
  return LoadU32(info + finderinfo::kFileCreator) == FourCC("MACS") && (type == FourCC("FNDR") || type == FourCC("zsys"));
}

bool DirectoryBuilderClass::IsDesktopDatabaseFile(const uint8_t* fileRecord) const {
  const uint8_t* info = FileFinderInfo(mIsHFSPlus, fileRecord);
  uint32_t type = LoadU32(info + finderinfo::kFileType);
  uint32_t creator = LoadU32(info + finderinfo::kFileCreator);
  // Each pair is creator first, then type, the order in which the loop below compares them.
  static constexpr uint32_t kPairs[][2] = {{FourCC("DMGR"), FourCC("DTFL")}, {FourCC("DMGR"), FourCC("BTFL")},
                                           {FourCC("FNDR"), FourCC("ERIK")}, {FourCC("MACS"), FourCC("FOLD")},
                                           {FourCC("dcdc"), FourCC("dtpl")}};
  for (const auto& pair : kPairs)
    if (creator == pair[0] && type == pair[1]) return true;
  return false;
}

// Makes an item placed in either of the two folders visible again and clears its stored position.
// Finder flags of 0x4500, for example, become 0x0400.
void DirectoryBuilderClass::ResetRescuedItemFinderInfo(uint32_t parentCNID, uint8_t* record) const {
  // Zero is refused first, so that a folder ID member still at 0 cannot match a parent of 0.
  if (parentCNID == 0 || (parentCNID != mRescuedItemsID && parentCNID != mDamagedItemsID)) return;
  uint8_t* info = nullptr;
  switch (RecordType(record)) {
    case hfspluscat::kFolderRecord:
    case hfspluscat::kFileRecord:
      if (mIsHFSPlus) info = record + hfspluscat::kUserInfo;
      break;
    case hfscat::kFolderRecord:
      if (!mIsHFSPlus) info = record + hfscat::kFolderUserInfo;
      break;
    case hfscat::kFileRecord:
      if (!mIsHFSPlus) info = record + hfscat::kFileUserInfo;
      break;
    default: break;
  }
  if (!info) return;
  StoreU16(info + finderinfo::kFlags, uint16_t(LoadU16(info + finderinfo::kFlags) & ~(kIsInvisible | kHasBeenInited)));
  StoreU32(info + finderinfo::kLocation, 0);
}

// Entries of this list begin directly with a 4-byte CNID and do not have the layout DecodeEntry
// reads. A hit also sets mDirLinkLoopFound, which stays set when later calls find nothing.
bool DirectoryBuilderClass::IsOnDescentPath(QFList* pathList, uint32_t linkCNID, uint32_t targetCNID) {
  bool onPath = targetCNID == linkCNID;
  if (!onPath && pathList) {
    QFListIterator it(pathList);
    for (void* entry = it.First(); entry && !onPath; entry = it.Next()) onPath = LoadU32(entry) == targetCNID;
  }
  if (onPath) mDirLinkLoopFound = true;
  return onPath;
}
