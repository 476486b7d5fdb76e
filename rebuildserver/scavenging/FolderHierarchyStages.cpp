// Part of DirectoryBuilderClass: folder hierarchy and the builder's own folders (stages).
// The folder-hierarchy stages and the builder's own folders: stage 8 places every scavenged
// folder, stages 9 and 10 make sure of "Rescued Items", "Damaged Items" and the two private
// hard-link folders; the folders made for lost parents, the re-parenting of a record whose
// parent is gone, and the list of over-long threads.
#include <algorithm>
#include <cstring>
#include <new>

#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "SpecialNameTable.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "names/UTFConversion.h"
#include "volume/CatalogLookup.h"

namespace {

constexpr uint32_t kDamagedItemsCNID = 10;
constexpr uint32_t kRescuedItemsCNID = 11;
constexpr uint32_t kFileLinkFolderCNID = 12;
constexpr uint32_t kDirLinkFolderCNID = 13;
constexpr uint32_t kFirstUserCNID = 16;
constexpr uint32_t kHFSSpecialNameLimit = 31;

bool IsBuilderFolderCNID(uint32_t cnid) { return cnid >= kDamagedItemsCNID && cnid <= kDirLinkFolderCNID; }

}  // namespace

// ---- Stages 8 to 10 ----

StatusCode DirectoryBuilderClass::BuildFolderHierarchy() {
  if (!mScavengeResultsPtr) return kParamErr;
  QFList* folders = mScavengeResultsPtr->mCatalogFolderRecords;
  QFList* salvagedFolders = mScavengeResultsPtr->mSalvagedCatalogFolderRecords;
  QFList* files = mScavengeResultsPtr->mCatalogFileRecords;
  QFList* salvagedFiles = mScavengeResultsPtr->mSalvagedCatalogFileRecords;

  if (StatusCode status = PlaceWaitingFolders(folders, salvagedFolders); status != kNoErr) return status;

  bool rootThere = false;
  if (StatusCode status = HasThread(hfsid::kRootFolderID, false, &rootThere); status != kNoErr) return status;
  if (!rootThere) {
    uint8_t key[kCatalogKeyRoom] = {};
    uint8_t record[kCatalogRecordBufferSize] = {};
    uint32_t depth = 0;
    if (StatusCode status = AddChildren(folders, salvagedFolders, hfsid::kRootParentID, key, record, 1, &depth);
        status != kNoErr)
      return status;
    if (StatusCode status = CreateMissingFolder(hfsid::kRootFolderID, hfsid::kRootParentID, specialname::kUntitled, 0);
        status != kNoErr)
      return status;
  }

  if (StatusCode status = PlaceWaitingFolders(folders, salvagedFolders); status != kNoErr) return status;

  // Each call that attaches something takes at least one entry out of the lists.
  const uint64_t limit = uint64_t(folders ? folders->Count() : 0) + (salvagedFolders ? salvagedFolders->Count() : 0) + 1;
  for (uint64_t round = 0; round < limit; ++round) {
    bool attached = false;
    if (StatusCode status = AttachOrphans(folders, salvagedFolders, files, salvagedFiles, &attached); status != kNoErr)
      return status;
    if (!attached) break;
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::EnsureRescueFolders() {
  if (StatusCode status = EnsureRescuedItems(); status != kNoErr) return status;
  return EnsureDamagedItems();
}

StatusCode DirectoryBuilderClass::EnsurePrivateFolders() {
  if (StatusCode status = EnsureFileLinkFolder(); status != kNoErr) return status;
  return EnsureDirLinkFolder(kDirLinkFolderCNID);
}

// ---- The builder's own folders ----

StatusCode DirectoryBuilderClass::HasThread(uint32_t cnid, bool folderThreadOnly, bool* found) {
  *found = false;
  uint8_t threadKey[kCatalogKeyRoom] = {};
  uint8_t thread[kCatalogRecordBufferSize] = {};
  MakeThreadKey(cnid, mIsHFSPlus, threadKey);
  uint32_t node = 0;
  StatusCode status =
      mCatalogTree.SearchRecord(threadKey, mThreadHintNode, nullptr, thread, sizeof thread, nullptr, &node, nullptr);
  if (status == kBTRecordNotFoundErr) return kNoErr;
  if (status != kNoErr) return status;
  mThreadHintNode = node;
  const uint16_t folderThread = mIsHFSPlus ? uint16_t(hfspluscat::kFolderThreadRecord) : hfscat::kFolderThreadRecord;
  *found = !folderThreadOnly || RecordType(thread) == folderThread;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::EnsureRescuedItems() {
  // A set ID must name a folder that is still there: a later stage may have removed or
  // emptied Rescued Items, and whatever is moved there afterwards must land in a real folder.
  if (mRescuedItemsID != 0) {
    bool there = false;
    if (StatusCode status = HasThread(mRescuedItemsID, true, &there); status != kNoErr) return status;
    if (there) return kNoErr;
    mRescuedItemsID = 0;
  }
  // Making it needs the root; without one the folder cannot be made at all.
  if (mMakingRescuedItems) return kParamErr;
  mMakingRescuedItems = true;
  StatusCode status = CreateMissingFolder(kRescuedItemsCNID, hfsid::kRootFolderID, specialname::kRescuedItems, 0);
  mMakingRescuedItems = false;
  if (status != kNoErr) return status;
  bool there = false;
  if (status = HasThread(kRescuedItemsCNID, true, &there); status != kNoErr) return status;
  if (!there) return kBuilderRecordVanished;
  mRescuedItemsID = kRescuedItemsCNID;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::EnsureDamagedItems() {
  if (mDamagedItemsID != 0) {
    bool there = false;
    if (StatusCode status = HasThread(mDamagedItemsID, true, &there); status != kNoErr) return status;
    if (there) return kNoErr;
    mDamagedItemsID = 0;
  }
  if (StatusCode status = CreateMissingFolder(kDamagedItemsCNID, hfsid::kRootFolderID, specialname::kDamagedItems, 0);
      status != kNoErr)
    return status;
  bool there = false;
  if (StatusCode status = HasThread(kDamagedItemsCNID, true, &there); status != kNoErr) return status;
  if (!there) return kBuilderRecordVanished;
  mDamagedItemsID = kDamagedItemsCNID;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::EnsureFileLinkFolder() {
  if (!mIsHFSPlus || mFileLinkFolderID != 0) return kNoErr;
  if (StatusCode status =
          CreateMissingFolder(kFileLinkFolderCNID, hfsid::kRootFolderID, specialname::kFileLinkFolder, 0);
      status != kNoErr)
    return status;
  mFileLinkFolderID = kFileLinkFolderCNID;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::EnsureDirLinkFolder(uint32_t cnid) {
  if (!mIsHFSPlus || mDirLinkFolderID != 0) return kNoErr;
  if (cnid == 0) return kParamErr;
  if (StatusCode status = CreateMissingFolder(cnid, hfsid::kRootFolderID, specialname::kDirLinkFolder, 0);
      status != kNoErr)
    return status;
  mDirLinkFolderID = cnid;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::CreateMissingFolder(uint32_t cnid, uint32_t parentCNID, uint32_t specialNameIndex,
                                                      uint32_t number) {
  bool there = false;
  if (StatusCode status = HasThread(cnid, false, &there); status != kNoErr || there) return status;

  uint8_t threadKey[kCatalogKeyRoom] = {};
  uint8_t thread[kCatalogRecordBufferSize] = {};
  MakeThreadKey(cnid, mIsHFSPlus, threadKey);
  uint32_t encoding = 0;
  if (mIsHFSPlus) {
    uint16_t name[kUnicodeNameUnits] = {};
    encoding = GetSpecialName(specialNameIndex, name, nullptr);
    if (number > 1) AppendNumberToName(name, number, encoding);
    const uint16_t count = std::min<uint16_t>(name[0], hfspluscat::kMaxThreadNameLength);
    StoreU16(thread, uint16_t(hfspluscat::kFolderThreadRecord));
    StoreU32(thread + hfspluscat::kThreadParentID, parentCNID);
    StoreU16(thread + hfspluscat::kThreadNameLength, count);
    std::memcpy(thread + hfspluscat::kThreadName, name + 1, 2 * size_t(count));
  } else {
    uint8_t name[256] = {};
    GetSpecialPascalName(specialNameIndex, name);
    if (number > 1) AppendNumberToPName(name, number, kHFSSpecialNameLimit);
    StoreU16(thread, hfscat::kFolderThreadRecord);
    StoreU32(thread + hfscat::kThreadParentID, parentCNID);
    std::memcpy(thread + hfscat::kThreadName, name, size_t(std::min<uint8_t>(name[0], 31)) + 1);
  }
  if (StatusCode status = AddFolderFromThread(threadKey, thread, encoding, 0); status != kNoErr) return status;

  if (cnid != kDamagedItemsCNID && cnid != kRescuedItemsCNID) return kNoErr;
  // The folder's final name (it may carry a number after a clash), for the session's texts.
  char* out = cnid == kDamagedItemsCNID ? mDamagedItemsName : mRescuedItemsName;
  constexpr size_t kNameRoom = sizeof mRescuedItemsName;
  uint8_t key[kCatalogKeyRoom] = {};
  if (GetCatalogRecordByID(&mCatalogTree, mIsHFSPlus, cnid, key, nullptr, 0) != kNoErr) return kNoErr;
  std::memset(out, 0, kNameRoom);
  if (mIsHFSPlus) {
    uint16_t units[kUnicodeNameUnits] = {};
    const uint16_t count = std::min<uint16_t>(LoadU16(key + 6), 255);
    std::memcpy(units, key + 8, 2 * size_t(count));
    uint8_t utf8[1024] = {};
    size_t written = 0;
    if (UnicodeToUTF8(units, 2 * size_t(count), utf8, &written, sizeof utf8, ':', 0) != kNoErr) return kNoErr;
    // Cut at a character boundary so that the copy stays valid UTF-8.
    size_t length = std::min(written, kNameRoom - 1);
    while (length > 0 && length < written && (utf8[length] & 0xC0) == 0x80) --length;
    std::memcpy(out, utf8, length);
  } else {
    const size_t length = std::min<size_t>(std::min<uint8_t>(key[6], 31), kNameRoom - 1);
    std::memcpy(out, key + 7, length);
  }
  return kNoErr;
}

// ---- Parents ----

StatusCode DirectoryBuilderClass::EnsureParent(uint8_t* catalogKey, bool isRoot, bool isDirInode, uint16_t confidence,
                                               bool* moved) {
  *moved = false;
  if (isRoot) return kNoErr;
  const uint32_t parent = KeyParent(catalogKey);
  if (!IsBuilderFolderCNID(parent)) {
    // The items of one folder come one after another.
    if (parent != 0 && parent == mKnownParentCNID && mKnownParentEdits == mCatalogTree.RecordEditCount())
      return kNoErr;
    bool folderThread = false;
    if (StatusCode status = HasThread(parent, true, &folderThread); status != kNoErr) return status;
    if (folderThread) {
      mKnownParentCNID = parent;
      mKnownParentEdits = mCatalogTree.RecordEditCount();
      return kNoErr;
    }
  }

  if (StatusCode status = EnsureRescuedItems(); status != kNoErr) return status;
  uint32_t newParent = mRescuedItemsID;
  // A parent CNID that some other record's thread holds is no folder of ours to make.
  bool otherThread = false;
  if (StatusCode status = HasThread(parent, false, &otherThread); status != kNoErr) return status;
  if (parent >= kFirstUserCNID && confidence != 0 && !otherThread) {
    // The lost parent keeps its CNID as a folder made in Rescued Items, unless that CNID is
    // in use by something that is not a folder.
    StatusCode status = ClaimCNID(parent);
    if (status == kNoErr) {
      if (isDirInode && mDirLinkFolderID == 0) {
        status = EnsureDirLinkFolder(parent);
      } else {
        status = CreateMissingFolder(parent, mRescuedItemsID, specialname::kMissingFolder, mMissingFolderNumber);
        ++mMissingFolderNumber;
      }
      if (status != kNoErr) return status;
      mMissingFolderMade = true;
      newParent = parent;
    } else if (status != kBuilderDuplicateCNID) {
      return status;
    }
  }
  SetKeyParent(catalogKey, newParent);
  *moved = true;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::NoteLongThread(uint32_t cnid) {
  if (!mScavengeResultsPtr) return kParamErr;
  GrowableBuffer*& list = mScavengeResultsPtr->mThreadCNIDList;
  if (!list) {
    list = new (std::nothrow) GrowableBuffer;
    if (!list) return kMemFullErr;
  }
  const uint8_t* ids = list->Data();
  for (size_t at = 0; ids && at + 4 <= list->Size(); at += 4)
    if (LoadU32(ids + at) == cnid) return kNoErr;
  uint8_t bytes[4];
  StoreU32(bytes, cnid);
  return list->Append(bytes, sizeof bytes);
}
