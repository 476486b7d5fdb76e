// Part of DirectoryBuilderClass: hard links, inodes and the directory-link alias (stages).
// The hard-link checks over the working catalog and the inode checks. Every link record is
// checked against the inodes the folder and file stages registered, and the chains are rebuilt
// so that each inode's first link is the last link met in catalog order; then every inode gets
// its link count, first link, flags, place and name from the links found. Links and inodes that
// do not match become plain items and are kept.
#include <cstring>
#include <memory>

#include "protocol/BuilderReportItems.h"
#include "DirectoryBuilderClass.h"
#include "btree/BTreeControlBlock.h"
#include "btree/IDKeys.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeFileReader.h"

namespace {

constexpr uint16_t kHasLinkChain = 0x20;
constexpr uint16_t kHasAttributes = 0x04;
constexpr uint8_t kOwnerImmutable = 0x02;
constexpr uint16_t kFinderIsAlias = 0x8000;
constexpr size_t kFinderFlags = hfspluscat::kUserInfo + 8;
constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeRegular = 0x8000;
constexpr uint16_t kModeDirectory = 0x4000;
// A link record: previous link in the owner field, next link in the group field, the inode
// number in the special field; an inode keeps its link count in the special field.
constexpr size_t kPrevLink = hfspluscat::kOwnerID;
constexpr size_t kNextLink = hfspluscat::kGroupID;
constexpr size_t kLinkInode = hfspluscat::kSpecial;
constexpr size_t kFileFirstLink = hfspluscat::kFileReserved1;
constexpr size_t kFileType = hfspluscat::kUserInfo;
constexpr size_t kFileCreator = hfspluscat::kUserInfo + 4;

constexpr uint32_t kTypeHardLink = FourCC("hlnk");
constexpr uint32_t kTypeDisabledLink = FourCC("HLNK");
constexpr uint32_t kCreatorHFSPlus = FourCC("hfs+");
constexpr uint32_t kTypeFolderAlias = FourCC("fdrp");
constexpr uint32_t kCreatorMACS = FourCC("MACS");
// The builder's own directory hard-link private folder.
constexpr uint32_t kBuilderDirLinkFolderID = 13;
constexpr uint32_t kMovedToRescuedBit = 1u << 2;
constexpr uint32_t kNameRepairedBit = 1u << 0;

// The name of an HFS Plus key, count first.
void KeyName(const uint8_t* key, uint16_t* name) {
  name[0] = LoadU16(key + 6) > 255 ? 255 : LoadU16(key + 6);
  std::memcpy(name + 1, key + 8, 2 * size_t(name[0]));
}

template <typename T>
bool SetField(uint8_t* record, size_t offset, T value) {
  T old;
  std::memcpy(&old, record + offset, sizeof old);
  if (old == value) return false;
  std::memcpy(record + offset, &value, sizeof value);
  return true;
}

}  // namespace

StatusCode DirectoryBuilderClass::CheckHardLinks() { return CheckLinkRecords(); }

StatusCode DirectoryBuilderClass::CheckInodes() {
  StatusCode status = CheckInodes(true);
  FreeFileInodeTree();
  if (status != kNoErr) return status;
  return CheckInodes(false);
}

StatusCode DirectoryBuilderClass::CheckLinkRecords() {
  mFileHardLinkCount = 0;
  mDirHardLinkCount = 0;
  const BTreeControlBlock* control = nullptr;
  if (StatusCode status = GetTreeControlBlock(mCatalogTree, &control); status != kNoErr) return status;
  // The walk moves no record of its own; twice the records it started with bounds it on any tree.
  const uint64_t limit = 2 * uint64_t(control->leafRecords) + 16;
  std::unique_ptr<VolumeFileReader> reader;
  bool readerOpened = false;
  uint8_t key[kCatalogKeyRoom] = {};
  uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  uint32_t node = 0;
  StatusCode status = mCatalogTree.GetRecord(-0x7FFF, key, record, sizeof record, &size, &node, nullptr);
  for (uint64_t seen = 0; status == kNoErr; ++seen) {
    if (seen >= limit) return kBuilderRecordVanished;
    if (RecordType(record) == hfspluscat::kFileRecord) {
      uint8_t linkKey[kCatalogKeyRoom];
      std::memcpy(linkKey, key, sizeof linkKey);
      bool isDirLink = false;
      status = CheckLinkRecord(key, record, size, node, &isDirLink, &reader, &readerOpened);
      if (status != kNoErr) return status;
      // The checks may read and replace other records: find the walk's place again unless it
      // is still where the walk left it.
      if (!mCatalogTree.IsPositionAt(linkKey)) {
        status = mCatalogTree.SearchRecord(linkKey, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
        if (status == kBTRecordNotFoundErr) return kBuilderRecordVanished;
        if (status != kNoErr) return status;
      }
    }
    ProgressIdle();
    if (ProgressIsCancelRequested()) return kUserCanceledErr;
    status = mCatalogTree.GetRecord(1, key, record, sizeof record, &size, &node, nullptr);
  }
  return status == kBTRecordNotFoundErr ? kNoErr : status;
}

StatusCode DirectoryBuilderClass::CheckLinkRecord(uint8_t* catalogKey, uint8_t* record, uint16_t recordLength,
                                                  uint32_t hint, bool* isDirLink,
                                                  std::unique_ptr<VolumeFileReader>* reader, bool* readerOpened) {
  *isDirLink = false;
  if (!mIsHFSPlus || recordLength < hfspluscat::kFileRecordSize || RecordType(record) != hfspluscat::kFileRecord)
    return kNoErr;
  std::unique_ptr<VolumeFileReader> ownReader;
  bool ownOpened = false;
  if (!reader) {
    reader = &ownReader;
    readerOpened = &ownOpened;
  }

  const uint32_t cnid = RecordCNID(record);
  const uint32_t parent = KeyParent(catalogKey);
  const uint32_t type = LoadU32(record + kFileType);
  const uint32_t creator = LoadU32(record + kFileCreator);
  const uint16_t flags = LoadU16(record + hfspluscat::kFlags);
  uint32_t number = LoadU32(record + kLinkInode);

  // 1. What kind of link, if any.
  const bool fileLink = (type == kTypeHardLink || type == kTypeDisabledLink) && creator == kCreatorHFSPlus;
  bool dirLink = false;
  if (!fileLink && type == kTypeFolderAlias && creator == kCreatorMACS &&
      !(mFileLinkFolderID != 0 && parent == mFileLinkFolderID)) {
    if ((flags & kHasLinkChain) || number != 0) {
      dirLink = true;
    } else if (LoadU64(record + hfspluscat::kResourceFork + hfsplusfork::kLogicalSize) == kDirLinkAliasSize) {
      uint32_t target = 0;
      if (CheckDirLinkAlias(catalogKey, record, &target, reader, readerOpened) && target != 0) {
        dirLink = true;
        number = target;
      }
    }
  }

  // 2. Not a link (and, from step 6, a link that lost its inode): a plain file outside the
  // private folders loses the link marks.
  auto plainFile = [&]() -> StatusCode {
    if ((mFileLinkFolderID != 0 && parent == mFileLinkFolderID) ||
        (mDirLinkFolderID != 0 && parent == mDirLinkFolderID))
      return kNoErr;
    bool changed = false;
    if (LoadU16(record + hfspluscat::kFlags) & kHasLinkChain)
      changed |= SetField<uint16_t>(record, hfspluscat::kFlags, LoadU16(record + hfspluscat::kFlags) & ~kHasLinkChain);
    const uint16_t modeType = LoadU16(record + hfspluscat::kFileMode) & kModeTypeMask;
    if ((modeType == kModeRegular || modeType == 0) && LoadU32(record + kLinkInode) >= 2)
      changed |= SetField<uint32_t>(record, kLinkInode, 1);
    return changed ? mCatalogTree.ReplaceRecord(catalogKey, hint, record, recordLength, nullptr) : kNoErr;
  };
  if (!fileLink && !dirLink) return plainFile();

  // 3, 4. The inode the link points at.
  uint32_t previous = 0, inodeFlags = 0, inodeCNID = 0;
  bool known = number != 0 && NoteInodeLink(fileLink, number, cnid, &previous, &inodeFlags, &inodeCNID);
  if (!known && number != 0 && dirLink && mDirLinkFolderID != 0 && mDirLinkFolderID != kBuilderDirLinkFolderID) {
    IDKey idKey = MakeIDKey(number);
    const bool inTree = mDirInodeTree && mDirInodeTree->created &&
                        mDirInodeTree->tree.SearchRecord(idKey.data(), 0, nullptr, nullptr, 0, nullptr, nullptr,
                                                         nullptr) == kNoErr;
    if (!inTree) {
      // A folder of the private folder that lost its inode name.
      uint8_t folderKey[kCatalogKeyRoom] = {};
      uint8_t folder[kCatalogRecordBufferSize] = {};
      uint16_t folderSize = 0;
      StatusCode status = GetCatalogRecordByID(&mCatalogTree, true, number, folderKey, folder, 0, &folderSize);
      if (status != kNoErr && status != kBTRecordNotFoundErr && status != kParamErr) return status;
      uint16_t name[kUnicodeNameUnits] = {};
      uint32_t parsed = 0;
      bool minus = false;
      bool misnamed = false;
      if (status == kNoErr && RecordType(folder) == hfspluscat::kFolderRecord &&
          KeyParent(folderKey) == mDirLinkFolderID) {
        KeyName(folderKey, name);
        misnamed = !ParseInodeName(name, false, true, &parsed, &minus);
      }
      if (misnamed) {
        uint8_t nameKey[kCatalogKeyRoom] = {};
        if (status = MakeInodeName(false, number, false, nameKey); status != kNoErr) return status;
        KeyName(nameKey, name);
        if (status = MoveCatalogRecord(folderKey, folder, folderSize, mDirLinkFolderID, name, number);
            status != kNoErr)
          return status;
        hint = 0;  // the tree changed under the link's node
        bool duplicate = false;
        if (status = RegisterInode(false, number, mDirLinkFolderID, number, kNameRepairedBit, false, &duplicate);
            status != kNoErr)
          return status;
        known = NoteInodeLink(false, number, cnid, &previous, &inodeFlags, &inodeCNID);
      }
    }
  }

  if (!known) {
    // 6. A bad link becomes a plain file. One made plain by an earlier rebuild (disabled, out of
    // any chain) is reported no more: the rebuild leaves nothing new to repair on it.
    const bool disabledBefore = type == kTypeDisabledLink && !(flags & kHasLinkChain);
    if ((fileLink && !disabledBefore) || (flags & kHasLinkChain))
      ReportFileItem(MessageCodeFor(reportitem::kBadLink), cnid);
    if (fileLink && type == kTypeHardLink) {
      StoreU32(record + kFileType, kTypeDisabledLink);
      if (StatusCode status = mCatalogTree.ReplaceRecord(catalogKey, hint, record, recordLength, nullptr);
          status != kNoErr)
        return status;
    }
    return plainFile();
  }

  // 5. A good link: it points at the inode and heads the chain built so far.
  bool changed = SetField<uint32_t>(record, kLinkInode, inodeCNID);
  if (LoadU32(record + kPrevLink) != 0 || LoadU32(record + kNextLink) != previous) {
    StoreU32(record + kPrevLink, 0);
    StoreU32(record + kNextLink, previous);
    changed = true;
  }
  changed |= SetField<uint16_t>(record, hfspluscat::kFlags, LoadU16(record + hfspluscat::kFlags) | kHasLinkChain);
  changed |= SetField<uint8_t>(record, hfspluscat::kOwnerFlags,
                               uint8_t(record[hfspluscat::kOwnerFlags] | kOwnerImmutable));
  if (dirLink) changed |= SetField<uint16_t>(record, kFinderFlags, LoadU16(record + kFinderFlags) | kFinderIsAlias);
  if (SetField<uint32_t>(record, hfspluscat::kCreateDate, mRootCreateDate)) {
    changed = true;
    if (dirLink) {
      ReportFolderItem(MessageCodeFor(reportitem::kLinkCreateDate), cnid);
    } else {
      ReportFileItem(MessageCodeFor(reportitem::kLinkCreateDate), cnid);
    }
  }
  if (fileLink && type == kTypeDisabledLink) changed |= SetField<uint32_t>(record, kFileType, kTypeHardLink);
  if (changed) {
    if (StatusCode status = mCatalogTree.ReplaceRecord(catalogKey, hint, record, recordLength, nullptr);
        status != kNoErr)
      return status;
  }
  if (previous != 0) {
    uint8_t previousKey[kCatalogKeyRoom] = {};
    uint8_t previousRecord[kCatalogRecordBufferSize] = {};
    uint16_t previousSize = 0;
    StatusCode status =
        GetCatalogRecordByID(&mCatalogTree, true, previous, previousKey, previousRecord, 0, &previousSize);
    if (status == kNoErr && RecordType(previousRecord) == hfspluscat::kFileRecord &&
        previousSize >= hfspluscat::kFileRecordSize) {
      StoreU32(previousRecord + kPrevLink, cnid);
      status = mCatalogTree.ReplaceRecord(previousKey, 0, previousRecord, previousSize, nullptr);
    } else if (status == kBTRecordNotFoundErr || status == kParamErr) {
      status = kNoErr;
    }
    if (status != kNoErr) return status;
  }
  if (dirLink) {
    ReportFolderRepairs(cnid, inodeFlags);
    ++mDirHardLinkCount;
  } else {
    ReportFileRepairs(cnid, inodeFlags, true);
    ++mFileHardLinkCount;
  }
  *isDirLink = dirLink;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::CheckInodes(bool isFile) {
  uint64_t& inodeCount = isFile ? mFileInodeCount : mDirInodeCount;
  inodeCount = 0;
  InodeTree* tree = InodeTreeFor(isFile);
  if (!mIsHFSPlus || !tree || !tree->created) return kNoErr;
  const BTreeControlBlock* control = nullptr;
  if (StatusCode status = GetTreeControlBlock(tree->tree, &control); status != kNoErr) return status;
  const uint64_t limit = uint64_t(control->leafRecords) + 1;
  const uint16_t recordType = isFile ? hfspluscat::kFileRecord : hfspluscat::kFolderRecord;

  uint32_t number = 0;
  InodeData inode;
  StatusCode status = GetInodeAt(tree, -0x7FFF, &number, &inode);
  for (uint64_t seen = 0; status == kNoErr && seen < limit; ++seen) {
    uint8_t key[kCatalogKeyRoom] = {};
    uint8_t record[kCatalogRecordBufferSize] = {};
    uint16_t size = 0;
    status = GetCatalogRecordByID(&mCatalogTree, true, inode.inodeCNID, key, record, 0, &size);
    if (status == kNoErr) {
      if (RecordType(record) != recordType) return kBuilderWrongRecordKind;
      status = CheckOneInode(isFile, number, inode, key, record, size);
      if (status != kNoErr) return status;
    } else if (status != kBTRecordNotFoundErr && status != kParamErr) {
      return status;
    }
    ProgressIdle();
    if (ProgressIsCancelRequested()) return kUserCanceledErr;
    // The inode's place in its tree, then the next inode.
    IDKey idKey = MakeIDKey(number);
    status = tree->tree.SearchRecord(idKey.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    if (status == kNoErr) status = GetInodeAt(tree, 1, &number, &inode);
  }
  return status == kBTRecordNotFoundErr || status == kNoErr ? kNoErr : status;
}

StatusCode DirectoryBuilderClass::CheckOneInode(bool isFile, uint32_t number, const InodeData& inode, uint8_t* key,
                                                uint8_t* record, uint16_t size) {
  const uint32_t cnid = inode.inodeCNID;
  const uint32_t privateFolder = isFile ? mFileLinkFolderID : mDirLinkFolderID;
  uint32_t repairFlags = inode.pendingFlags;
  uint32_t firstLink = 0;
  if (isFile) {
    firstLink = LoadU32(record + kFileFirstLink);
  } else if (StatusCode status = GetFirstLink(cnid, &firstLink); status != kNoErr && status != kBTRecordNotFoundErr) {
    return status;
  }
  bool changed = false;
  const uint32_t links = inode.linkCount;

  if (links > 0) {
    ++(isFile ? mFileInodeCount : mDirInodeCount);
    if (SetField<uint32_t>(record, hfspluscat::kSpecial, links)) {
      changed = true;
      if (isFile) {
        ReportFileItem(MessageCodeFor(reportitem::kInodeLinkCount), cnid);
      } else {
        ReportFolderItem(MessageCodeFor(reportitem::kInodeLinkCount), cnid);
      }
    }
    if (firstLink != inode.lastLink) {
      if (isFile) {
        StoreU32(record + kFileFirstLink, inode.lastLink);
      } else {
        if (StatusCode status = SetFirstLink(cnid, inode.lastLink); status != kNoErr) return status;
        StoreU16(record + hfspluscat::kFlags, uint16_t(LoadU16(record + hfspluscat::kFlags) | kHasAttributes));
      }
      changed = true;
    }
    changed |= SetField<uint16_t>(record, hfspluscat::kFlags, LoadU16(record + hfspluscat::kFlags) | kHasLinkChain);
    if (LoadU16(record + hfspluscat::kFileMode) == 0) {
      StoreU16(record + hfspluscat::kFileMode, isFile ? kModeRegular : kModeDirectory);
      changed = true;
    }
    if (changed) {
      if (StatusCode status = mCatalogTree.ReplaceRecord(key, 0, record, size, nullptr); status != kNoErr)
        return status;
    }
    const uint32_t oldParent = KeyParent(key);
    if (privateFolder != 0 && oldParent != privateFolder) {
      if (StatusCode status = MoveCatalogRecord(key, record, size, privateFolder, nullptr, 0); status != kNoErr)
        return status;
      // A folder made inside Rescued Items for a lost private folder goes once it is empty.
      // Rescued Items itself stays, even empty: later inodes may be moved into it, and the pass
      // that removes the builder's empty folders takes it away.
      if (oldParent != mRescuedItemsID && oldParent != mDamagedItemsID && oldParent != mFileLinkFolderID &&
          oldParent != mDirLinkFolderID && IsInsideFolder(mRescuedItemsID, oldParent, false)) {
        bool removed = false;
        if (StatusCode status = MoveFolderContents(oldParent, oldParent, true, &removed); status != kNoErr)
          return status;
      }
    }
    return kNoErr;
  }

  // No link points at the inode.
  const bool linkTyped = isFile && LoadU32(record + kFileType) == kTypeHardLink &&
                         LoadU32(record + kFileCreator) == kCreatorHFSPlus;
  if (!linkTyped) {
    changed |= SetField<uint16_t>(record, hfspluscat::kFlags, LoadU16(record + hfspluscat::kFlags) & ~kHasLinkChain);
    changed |= SetField<uint32_t>(record, hfspluscat::kSpecial, 0);
  }
  if (changed) {
    if (StatusCode status = mCatalogTree.ReplaceRecord(key, 0, record, size, nullptr); status != kNoErr)
      return status;
  }
  if (privateFolder != 0 && KeyParent(key) == privateFolder) {
    if (mRescuedItemsID == 0) {
      if (StatusCode status = EnsureRescuedItems(); status != kNoErr) return status;
    }
    if (StatusCode status = MoveCatalogRecord(key, record, size, mRescuedItemsID, nullptr, 0); status != kNoErr)
      return status;
    repairFlags |= kMovedToRescuedBit;
  } else if (number != cnid) {
    uint8_t nameKey[kCatalogKeyRoom] = {};
    if (StatusCode status = MakeInodeName(isFile, number, inode.minusMark != 0, nameKey); status != kNoErr)
      return status;
    uint16_t name[kUnicodeNameUnits] = {};
    KeyName(nameKey, name);
    if (StatusCode status = MoveCatalogRecord(key, record, size, KeyParent(key), name, 0); status != kNoErr)
      return status;
    if (!isFile) repairFlags &= ~kNameRepairedBit;
  }
  if (isFile) {
    ReportFileRepairs(cnid, repairFlags, true);
  } else {
    ReportFolderRepairs(cnid, repairFlags);
  }
  return kNoErr;
}
