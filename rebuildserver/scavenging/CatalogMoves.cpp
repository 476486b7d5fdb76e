// Part of DirectoryBuilderClass: catalog names, CNIDs and record moves (moves).
// Moving catalog records with their threads, emptying, renumbering or removing a folder,
// telling whether a CNID is in use, finding records in the scavenged lists, and ancestry.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "protocol/BuilderReportItems.h"
#include "DirectoryBuilderClass.h"
#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/HFSFormat.h"
#include "names/KeyOrder.h"
#include "volume/CatalogLookup.h"

namespace {

// Room for any catalog record read back from the working tree.
constexpr uint16_t kRecordRoom = kCatalogRecordBufferSize;
// Length in bytes that a numbered plain HFS name may reach, its number included: a 27-byte name is
// cut to 25 bytes before " 2" is added, while a 25-byte name keeps all its characters.
constexpr uint32_t kHFSMovedNameLimit = 27;

}  // namespace

// Moves one record by deleting it under its old key and inserting it under the changed key, then
// rewrites its thread to match. key and record are working buffers: key must hold kCatalogKeyRoom
// bytes and record kRecordRoom. A recordCNID of 0 means that the CNID is taken from the record.
// newName, count first, is used on HFS Plus only.
StatusCode DirectoryBuilderClass::MoveCatalogRecord(uint8_t* key, uint8_t* record, uint16_t recordLength,
                                                    uint32_t newParent, const uint16_t* newName, uint32_t recordCNID) {
  // With a CNID given, the work goes on even for an unchanged parent, so that the thread is
  // rewritten.
  if (!newName && newParent == KeyParent(key) && recordCNID == 0) return kNoErr;
  if (recordCNID == 0) recordCNID = RecordCNID(record);
  // The old key must go before the parent is changed, as key is the one copy of it here. If a
  // later step fails, the record is not put back.
  if (StatusCode status = mCatalogTree.DeleteRecord(key); status != kNoErr) return status;
  SetKeyParent(key, newParent);
  if (mIsHFSPlus && newName) {
    uint16_t count = std::min<uint16_t>(newName[0], 255);
    StoreU16(key + 6, count);
    std::memcpy(key + 8, newName + 1, 2 * size_t(count));
    // The key length leaves out its own two bytes: 4 for the parent, 2 for the count and 2 per
    // unit, so a three-unit name gives 12.
    StoreU16(key, uint16_t(6 + 2 * count));
  }
  ResetRescuedItemFinderInfo(newParent, record);

  StatusCode status = InsertCatalogRecord(key, record, recordLength);
  if (status == kBTDuplicateRecordErr) {
    uint16_t type = RecordType(record);
    if (type == hfspluscat::kFileRecord || type == hfscat::kFileRecord) {
      ReportFileItem(MessageCodeFor(reportitem::kFileDuplicateName), recordCNID);
    } else {
      ReportFolderItem(MessageCodeFor(reportitem::kFolderDuplicateName), recordCNID);
    }
    uint32_t encoding = mIsHFSPlus && type == hfspluscat::kFileRecord ? LoadU32(record + hfspluscat::kTextEncoding) : 0;
    bool renamed = false;
    // Tries the same key once more, then " 2", " 3" and so on until one is free. The name that
    // went in is left in key, and the thread below is built from it.
    status = InsertWithNumberedName(key, record, recordLength, kHFSMovedNameLimit, encoding, &renamed);
  }
  if (status != kNoErr) return status;
  // Without a CNID there is no thread to look for.
  if (recordCNID == 0) return kNoErr;

  // The thread follows the record: the caller's buffers become the thread key and record.
  uint8_t finalKey[kCatalogKeyRoom];
  // The final parent and name are saved here because MakeThreadKey and the search overwrite both
  // buffers.
  std::memcpy(finalKey, key, kCatalogKeyRoom);
  MakeThreadKey(recordCNID, mIsHFSPlus, key);
  uint16_t threadSize = 0;
  status = mCatalogTree.SearchRecord(key, 0, nullptr, record, kRecordRoom, &threadSize, nullptr, nullptr);
  // A missing thread is no error, since plain HFS files may have none; none is created here.
  if (status == kBTRecordNotFoundErr) return kNoErr;
  if (status != kNoErr) return status;
  if (mIsHFSPlus) {
    uint16_t count = std::min<uint16_t>(LoadU16(finalKey + 6), 255);
    StoreU32(record + hfspluscat::kThreadParentID, KeyParent(finalKey));
    StoreU16(record + hfspluscat::kThreadNameLength, count);
    std::memcpy(record + hfspluscat::kThreadName, finalKey + 8, 2 * size_t(count));
    // HFS Plus threads end with the last unit of the name, so the size follows the new name.
    threadSize = uint16_t(hfspluscat::kThreadName + 2 * count);
  } else {
    StoreU32(record + hfscat::kThreadParentID, KeyParent(finalKey));
    // The name field has a fixed size; clearing it keeps the tail of a longer old name from
    // staying behind the new one.
    std::memset(record + hfscat::kThreadName, 0, 32);
    std::memcpy(record + hfscat::kThreadName, finalKey + 6, size_t(std::min<uint8_t>(finalKey[6], 31)) + 1);
    threadSize = hfscat::kThreadRecordSize;
  }
  return mCatalogTree.ReplaceRecord(key, 0, record, threadSize, nullptr);
}

// Gives folder a the CNID b while it keeps its own parent and name: the children move under b,
// then the thread, then the ID in the folder record. With removeWhenEmpty a childless folder is
// deleted instead and removed is set. When a equals b, nothing is renumbered and only that removal
// can happen. Unless the folder is removed, b must not have a thread yet, or the insert fails as a
// duplicate.
StatusCode DirectoryBuilderClass::MoveFolderContents(uint32_t a, uint32_t b, bool removeWhenEmpty, bool* removed) {
  *removed = false;
  const BTreeControlBlock* control = nullptr;
  if (StatusCode status = GetTreeControlBlock(mCatalogTree, &control); status != kNoErr) return status;
  const uint64_t limit = uint64_t(control->leafRecords) + 1;
  bool hadChildren = false;
  uint8_t threadKey[kCatalogKeyRoom] = {};
  // Each pass moves one child away, so there are at most as many passes as records.
  for (uint64_t pass = 0; pass < limit; ++pass) {
    // The thread key has an empty name and so sorts before the children of a. Searching for it
    // again in each pass resets the position, which moving a child has changed.
    MakeThreadKey(a, mIsHFSPlus, threadKey);
    StatusCode status = mCatalogTree.SearchRecord(threadKey, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
    uint8_t childKey[kCatalogKeyRoom] = {};
    uint8_t child[kRecordRoom] = {};
    uint16_t childSize = 0;
    // Steps to the record after the thread's place, the first child if there is one.
    status = mCatalogTree.GetRecord(1, childKey, child, sizeof child, &childSize, nullptr, nullptr);
    if (status == kBTRecordNotFoundErr) break;
    if (status != kNoErr) return status;
    // Children of one parent lie together, so another parent means none are left.
    if (KeyParent(childKey) != a) break;
    hadChildren = true;
    // Knowing that a child exists is enough here; moving it to the same parent would never empty
    // the folder.
    if (a == b) break;
    if (status = MoveCatalogRecord(childKey, child, childSize, b, nullptr, 0); status != kNoErr) return status;
  }

  MakeThreadKey(a, mIsHFSPlus, threadKey);
  uint8_t thread[kRecordRoom] = {};
  uint16_t threadSize = 0;
  StatusCode status = mCatalogTree.SearchRecord(threadKey, 0, nullptr, thread, sizeof thread, &threadSize, nullptr, nullptr);
  // The thread is required, as it alone tells where the folder record is.
  if (status != kNoErr) return status;
  const bool keepThread = !removeWhenEmpty || hadChildren;
  // The thread stays put only when the CNID is unchanged and the folder is kept. A kept folder
  // with a new CNID gets the same thread data under b; a removed one loses its thread for good.
  if (!(a == b && keepThread)) {
    if (status = mCatalogTree.DeleteRecord(threadKey); status != kNoErr) return status;
    if (a != b && keepThread) {
      uint8_t newThreadKey[kCatalogKeyRoom] = {};
      MakeThreadKey(b, mIsHFSPlus, newThreadKey);
      if (status = InsertCatalogRecord(newThreadKey, thread, threadSize); status != kNoErr) return status;
    }
  }

  // The folder's own key, from its thread.
  uint8_t folderKey[kCatalogKeyRoom] = {};
  if (mIsHFSPlus) {
    uint16_t count = std::min<uint16_t>(LoadU16(thread + hfspluscat::kThreadNameLength), 255);
    SetKeyParent(folderKey, LoadU32(thread + hfspluscat::kThreadParentID));
    StoreU16(folderKey + 6, count);
    std::memcpy(folderKey + 8, thread + hfspluscat::kThreadName, 2 * size_t(count));
    StoreU16(folderKey, uint16_t(6 + 2 * count));
  } else {
    uint8_t count = std::min<uint8_t>(thread[hfscat::kThreadName], 31);
    SetKeyParent(folderKey, LoadU32(thread + hfscat::kThreadParentID));
    folderKey[6] = count;
    std::memcpy(folderKey + 7, thread + hfscat::kThreadName + 1, count);
    // The length byte does not count itself: 1 reserved byte, 4 for the parent, 1 for the name
    // length, then the name. "abc" gives 9.
    folderKey[0] = uint8_t(6 + count);
  }
  if (removeWhenEmpty && !hadChildren) {
    if (status = mCatalogTree.DeleteRecord(folderKey); status != kNoErr) return status;
    *removed = true;
    return kNoErr;
  }
  if (a == b) return kNoErr;
  uint8_t folder[kRecordRoom] = {};
  uint16_t folderSize = 0;
  status = mCatalogTree.SearchRecord(folderKey, 0, nullptr, folder, sizeof folder, &folderSize, nullptr, nullptr);
  if (status != kNoErr) return status;
  uint16_t type = RecordType(folder);
  // The ID offset below is valid for a folder record only, so the kind is checked before anything
  // is stored.
  if (type != (mIsHFSPlus ? uint16_t(hfspluscat::kFolderRecord) : hfscat::kFolderRecord)) return kBuilderWrongRecordKind;
  StoreU32(folder + (mIsHFSPlus ? hfspluscat::kFolderID : hfscat::kFolderID), b);
  return mCatalogTree.ReplaceRecord(folderKey, 0, folder, folderSize, nullptr);
}

// Walks the leaf records in order until a file or folder record carries the CNID. Threads do not
// count as a use here.
StatusCode DirectoryBuilderClass::ScanCatalogForCNID(uint32_t cnid, bool* found) {
  *found = false;
  uint8_t key[kCatalogKeyRoom] = {};
  uint8_t record[kRecordRoom] = {};
  uint16_t size = 0;
  const BTreeControlBlock* control = nullptr;
  if (StatusCode status = GetTreeControlBlock(mCatalogTree, &control); status != kNoErr) return status;
  // Bounds the walk by the record count, so that leaf links running in a circle cannot keep it
  // going.
  uint64_t limit = uint64_t(control->leafRecords) + 1;
  StatusCode status = mCatalogTree.GetRecord(-0x7FFF, key, record, sizeof record, &size, nullptr, nullptr);
  for (uint64_t seen = 0; status == kNoErr && seen < limit; ++seen) {
    if (ProgressIsCancelRequested()) return kUserCanceledErr;
    uint16_t type = RecordType(record);
    if ((type == hfscat::kFolderRecord || type == hfscat::kFileRecord || type == hfspluscat::kFolderRecord ||
         type == hfspluscat::kFileRecord) &&
        RecordCNID(record) == cnid) {
      *found = true;
      return kNoErr;
    }
    status = mCatalogTree.GetRecord(1, key, record, sizeof record, &size, nullptr, nullptr);
  }
  // Running off the last record is the normal end and leaves found false.
  return status == kBTRecordNotFoundErr || status == kNoErr ? kNoErr : status;
}

// Looks for a thread first, which costs one search. HFS Plus files and folders have threads, so
// there a miss settles it; plain HFS files may lack one, so a miss leads to the full scan.
StatusCode DirectoryBuilderClass::IsCNIDUsed(uint32_t cnid, bool* used) {
  *used = false;
  uint8_t threadKey[kCatalogKeyRoom] = {};
  MakeThreadKey(cnid, mIsHFSPlus, threadKey);
  StatusCode status = mCatalogTree.SearchRecord(threadKey, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  if (status == kNoErr) {
    *used = true;
    return kNoErr;
  }
  if (status != kBTRecordNotFoundErr) return status;
  if (mIsHFSPlus) return kNoErr;
  return ScanCatalogForCNID(cnid, used);
}

// Climbs from cnid through the parent IDs in the threads. A folder counts as inside itself: with
// 25 in 20 and 20 in 18, asking for folder 18 is true for 25, 20 and 18. A missing thread or a
// read error gives false.
bool DirectoryBuilderClass::IsInsideFolder(uint32_t folderCNID, uint32_t cnid, bool exactOnly) {
  if (folderCNID == 0) return false;
  if (exactOnly) return cnid == folderCNID;
  std::unordered_set<uint32_t> visited;
  uint32_t current = cnid;
  // A chain of threads that comes back on itself ends the walk.
  while (visited.insert(current).second) {
    if (current == folderCNID) return true;
    uint8_t threadKey[kCatalogKeyRoom] = {};
    uint8_t thread[kRecordRoom] = {};
    MakeThreadKey(current, mIsHFSPlus, threadKey);
    if (mCatalogTree.SearchRecord(threadKey, 0, nullptr, thread, sizeof thread, nullptr, nullptr, nullptr) != kNoErr)
      return false;
    current = LoadU32(thread + (mIsHFSPlus ? hfspluscat::kThreadParentID : hfscat::kThreadParentID));
    // The root folder's parent has no thread, so the climb ends here.
    if (current == hfsid::kRootParentID) return false;
  }
  return false;
}

// Returns the first match, going through first before second; a null list is skipped. decoded is
// written only on a match, and an entry that fails to decode ends the whole search with its error.
StatusCode DirectoryBuilderClass::FindCatalogEntryInLists(QFList* first, QFList* second, const uint8_t* probeKey,
                                                          CatalogMatch mode, const void** entryOut,
                                                          DecodedEntry* decoded, FoundInList* whichList) {
  *entryOut = nullptr;
  *whichList = FoundInList::None;
  if (mode == CatalogMatch::ByNamePrefix && !mIsHFSPlus) return kBTRecordNotFoundErr;
  const uint16_t fileType = mIsHFSPlus ? uint16_t(hfspluscat::kFileRecord) : hfscat::kFileRecord;
  FoundInList kinds[2] = {FoundInList::First, FoundInList::Second};
  QFList* lists[2] = {first, second};
  for (int l = 0; l < 2; ++l) {
    if (!lists[l]) continue;
    QFListIterator it(lists[l]);
    for (void* entry = it.First(); entry; entry = it.Next()) {
      DecodedEntry d;
      if (StatusCode status = DecodeEntry(entry, &d); status != kNoErr) return status;
      // Passes over entries too short for a parent ID or a record type, and keys that claim more
      // bytes than are stored, before the comparisons read them.
      if (d.keyLength < 6 || d.dataLength < 2 || CatalogKeySize(d.key) > d.keyLength) continue;
      bool match = false;
      switch (mode) {
        case CatalogMatch::ByParent:
          // Any file under the probe's parent will do; the probe's name is not looked at.
          match = RecordType(d.data) == fileType && KeyParent(d.key) == KeyParent(probeKey);
          break;
        case CatalogMatch::Exact:
          if (mIsHFSPlus) {
            match = (mCaseSensitive ? CompareBinaryCatalogKeys(probeKey, d.key) : CompareCatalogKeys(probeKey, d.key)) == 0;
          } else {
            match = CompareHFSCatalogKeys(probeKey, d.key) == 0;
          }
          break;
        case CatalogMatch::ByNamePrefix: {
          if (RecordType(d.data) != fileType || KeyParent(d.key) != KeyParent(probeKey)) break;
          uint16_t probeUnits = std::min<uint16_t>(LoadU16(probeKey + 6), 255);
          uint16_t units = std::min<uint16_t>(LoadU16(d.key + 6), 255);
          // The 8 bytes are key length, parent and count. A probe "Rep" can match "Report" only if
          // the stored key has at least 20 bytes.
          if (units < probeUnits || 8 + 2 * size_t(units) > d.keyLength) break;
          // Both sides are compared over the probe's length, so what follows in the longer name
          // does not matter.
          match = CompareFoldedUnicode(d.key + 8, probeUnits, probeKey + 8, probeUnits) == 0;
          break;
        }
      }
      if (match) {
        *entryOut = entry;
        *decoded = d;
        *whichList = kinds[l];
        return kNoErr;
      }
    }
  }
  return kBTRecordNotFoundErr;
}
