// Part of DirectoryBuilderClass: the final catalog passes (the final walk).
// The final walk over the working catalog's hierarchy: folder valences and folder counts, the
// volume's file and folder counts and text-encoding bitmap, the has-child-link, has-folder-count
// and custom-icon flags; directory hard-link loops are cut, directory-link aliases checked and
// System-file candidates collected on the way. Directory inodes are walked once, through their
// first link or their private folder, whichever comes first.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "protocol/BuilderReportItems.h"
#include "DirectoryBuilderClass.h"
#include "ProgressPacing.h"
#include "btree/BTreeControlBlock.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeFileReader.h"

namespace {

constexpr uint32_t kIconFileName = 4;
constexpr uint32_t kVolumeIconName = 12;
constexpr uint32_t kBootXName = 10;
constexpr uint32_t kBootEFIName = 11;

// The first three are bits of a catalog record's own flags field; kHasCustomIcon and kIsAlias are
// bits of the Finder flags in its user info, a different field.
constexpr uint16_t kHasFolderCount = 0x10;
constexpr uint16_t kHasLinkChain = 0x20;
constexpr uint16_t kHasChildLink = 0x40;
constexpr uint16_t kHasCustomIcon = 0x0400;
constexpr uint16_t kIsAlias = 0x8000;
constexpr uint32_t kNoEncodingBit = 126;

// One frame of the walk's stack: the counters of the folder that was being walked when the
// descent started. The first field is the folder to return to (the descent path's test reads it).
constexpr size_t kFrameReturnFolder = 0;
// 0 when the folder was entered through its own record, otherwise the CNID of the directory link
// the walk came through.
constexpr size_t kFrameReturnLink = 4;
constexpr size_t kFrameSubfolders = 8;
constexpr size_t kFrameChildLink = 12;
constexpr size_t kFrameIconFile = 13;
constexpr size_t kFrameFiles = 16;
constexpr size_t kFrameFolders = 24;
// Offsets 14 and 15 are unused so that the two 64-bit counters start at 16; the last one ends at
// 32.
constexpr uint32_t kFrameSize = 32;
constexpr int32_t kFramePoolPages = 1;

// A special name that file names are compared with, looked up on its first use in the walk:
// a lookup gives the same name every time, so the walk keeps it (count first).
struct SpecialName {
  uint32_t index = 0;
  bool loaded = false;
  uint16_t units[kUnicodeNameUnits] = {};  // HFS Plus
  uint8_t pascal[256] = {};                // HFS
};

// What the walk has found so far in the folder it is in. Files and folders together give the
// valence; subfolders also counts directory links, which are file records. Two plain files, one
// folder and one link give a valence of 4 and 2 subfolders.
struct FolderCounters {
  uint64_t files = 0;
  uint64_t folders = 0;
  uint32_t subfolders = 0;
  bool childLink = false;
  bool iconFile = false;
};

}  // namespace

StatusCode DirectoryBuilderClass::FinalCatalogWalk() {
  StatusCode status = WalkFinalCatalog();
  // The walk was the last user of the directory-inode tree.
  FreeDirInodeTree();
  return status;
}

// Walks the hierarchy depth first without recursion. In the catalog a folder's entries follow its
// thread record, so descend saves the counters in a frame and restarts after that thread;
// endFolder corrects the folder's record, restores the frame and sets the place to go on from. The
// main loop reads one record at a time, starting from resumeKey.
StatusCode DirectoryBuilderClass::WalkFinalCatalog() {
  uint8_t* header = static_cast<uint8_t*>(mVolumeHeaderPtr);
  const bool hfsPlus = mIsHFSPlus;
  // Only an HFSX volume gets folder counts and their flag below.
  const bool hfsx = hfsPlus && LoadU16(header + vhdr::kSignature) == vhdr::kHFSXSignature;
  const uint16_t folderType = hfsPlus ? uint16_t(hfspluscat::kFolderRecord) : hfscat::kFolderRecord;
  const uint16_t fileType = hfsPlus ? uint16_t(hfspluscat::kFileRecord) : hfscat::kFileRecord;

  // The walk counts the volume's files and folders itself.
  if (hfsPlus) {
    StoreU32(header + vhdr::kFileCount, 0);
    StoreU32(header + vhdr::kFolderCount, 0);
  } else {
    StoreU32(header + mdb::kFilCnt, 0);
    StoreU32(header + mdb::kDirCnt, 0);
  }
  auto raise = [&](size_t at) { StoreU32(header + at, LoadU32(header + at) + 1); };
  auto noteEncoding = [&](const uint8_t* record) {
    if (!hfsPlus) return;
    const uint32_t hint = LoadU32(record + hfspluscat::kTextEncoding);
    if (hint == kNoEncodingBit) return;
    // The bit is the hint modulo 64, so a hint of 65 sets bit 1. The bitmap is only added to here;
    // the walk does not clear it first.
    StoreU64(header + vhdr::kEncodingsBitmap, LoadU64(header + vhdr::kEncodingsBitmap) | (uint64_t(1) << (hint % 64)));
  };

  // The newest frame is at the head and belongs to the folder that the current one returns to.
  // Frames come from the list's own pool and go back with PoolFree.
  QFList stack;
  stack.EnablePool(false, false, kFramePoolPages);
  // CNIDs the walk has entered or has been told to enter. A second record with the same CNID, or a
  // second link to the same inode, is counted but not walked again.
  std::unordered_set<uint32_t> descended;
  // One reader serves both the icon file check and the alias check; they receive it by address
  // together with its opened state.
  std::unique_ptr<VolumeFileReader> reader;
  bool readerOpened = false;

  const BTreeControlBlock* control = nullptr;
  if (StatusCode status = GetTreeControlBlock(mCatalogTree, &control); status != kNoErr) return status;
  // Every folder is descended at most once and every record is met once per visit of its
  // folder, with a place found again after each folder: the bound is never reached on a
  // well-formed walk, and ends any other.
  const uint64_t stepLimit = 4 * uint64_t(control->leafRecords) + 64;

  // Whether a catalog key's name is that special name.
  SpecialName iconFileName{kIconFileName}, volumeIconName{kVolumeIconName}, bootXName{kBootXName},
      bootEFIName{kBootEFIName};
  // An exact comparison, without case folding. HFS Plus keys hold a 16-bit count at offset 6 and
  // units from 8; HFS keys hold a length byte at 6 and characters from 7.
  auto nameIs = [&](const uint8_t* catalogKey, SpecialName& name) -> bool {
    if (!name.loaded) {
      if (hfsPlus) {
        GetSpecialName(name.index, name.units, nullptr);
      } else {
        GetSpecialPascalName(name.index, name.pascal);
      }
      name.loaded = true;
    }
    if (hfsPlus) {
      if (LoadU16(catalogKey + 6) != name.units[0]) return false;
      for (size_t i = 0; i < name.units[0]; ++i)
        if (LoadU16(catalogKey + 8 + 2 * i) != name.units[1 + i]) return false;
      return true;
    }
    return catalogKey[6] == name.pascal[0] && std::memcmp(catalogKey + 7, name.pascal + 1, name.pascal[0]) == 0;
  };

  FolderCounters counters;
  // The walk starts in the parent of the root folder, which has no record of its own, so the root
  // folder is met as an ordinary child.
  uint32_t current = hfsid::kRootParentID;
  uint8_t key[kCatalogKeyRoom] = {};
  uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  uint8_t resumeKey[kCatalogKeyRoom] = {};
  bool haveResumeKey = false;

  auto pushFrame = [&](uint32_t returnLink) -> StatusCode {
    auto* frame = static_cast<uint8_t*>(stack.PoolAlloc(kFrameSize, true));
    if (!frame) return kMemFullErr;
    // Must run before current changes: the frame names the folder being left, not the one being
    // entered.
    StoreU32(frame + kFrameReturnFolder, current);
    StoreU32(frame + kFrameReturnLink, returnLink);
    StoreU32(frame + kFrameSubfolders, counters.subfolders);
    frame[kFrameChildLink] = counters.childLink ? 1 : 0;
    frame[kFrameIconFile] = counters.iconFile ? 1 : 0;
    StoreU64(frame + kFrameFiles, counters.files);
    StoreU64(frame + kFrameFolders, counters.folders);
    if (StatusCode status = stack.InsertFirst(frame); status != kNoErr) {
      // A frame that did not get into the list has no other owner, so it is given back here.
      stack.PoolFree(frame);
      return status;
    }
    // The entered folder starts from zero; the values of the outer one are now only in the frame.
    counters = FolderCounters{};
    return kNoErr;
  };
  // Descends into folder: the walk goes on after its thread record.
  auto descend = [&](uint32_t folder, uint32_t returnLink) -> StatusCode {
    if (StatusCode status = pushFrame(returnLink); status != kNoErr) return status;
    current = folder;
    MakeThreadKey(folder, hfsPlus, resumeKey);
    haveResumeKey = true;
    return kNoErr;
  };

  // A folder's report goes to the links of a directory inode; an inode whose links cannot be
  // found is reported itself.
  auto reportFolder = [&](uint32_t folderCNID, const ReportItem& item) -> StatusCode {
    StatusCode status = ReportItemOrLinks(false, folderCNID, MessageCodeFor(item));
    if (status == kBTRecordNotFoundErr) {
      ReportFolderItem(MessageCodeFor(item), folderCNID);
      status = kNoErr;
    }
    return status;
  };

  // Ends the current folder: its record gets what the walk found, and the walk returns to the
  // folder (or directory link) it came from.
  auto endFolder = [&]() -> StatusCode {
    uint8_t folderKey[kCatalogKeyRoom] = {};
    uint8_t folder[kCatalogRecordBufferSize] = {};
    uint16_t folderSize = 0;
    StatusCode status = GetCatalogRecordByID(&mCatalogTree, hfsPlus, current, folderKey, folder, 0, &folderSize);
    // The walk entered this folder earlier, so a missing record now means the catalog changed
    // underneath it, and that ends the walk.
    if (status != kNoErr) return status == kBTRecordNotFoundErr ? kBuilderRecordVanished : status;
    QFListNode* top = stack.Head();
    if (!top) return kBuilderWalkStackEmpty;
    auto* frame = static_cast<uint8_t*>(top->mItemPtr);
    // This takes the frame off the list only; its bytes are read further down, so PoolFree has to
    // stay after the last read.
    stack.RemoveFirst();

    const uint32_t cnid = current;
    // A changed valence in the rescue folders is stored without a report.
    const bool rescueFolder = cnid == mRescuedItemsID || cnid == mDamagedItemsID;
    const bool privateFolder = cnid == mFileLinkFolderID || cnid == mDirLinkFolderID;
    const uint64_t valence = counters.files + counters.folders;
    bool changed = false;
    // Makes the custom icon bit agree with whether an icon file was found, in both directions, and
    // reports the folder only when the bit changes.
    auto checkIcon = [&](size_t flagsAt) -> StatusCode {
      const uint16_t flags = LoadU16(folder + flagsAt);
      const bool has = (flags & kHasCustomIcon) != 0;
      if (has == counters.iconFile) return kNoErr;
      StoreU16(folder + flagsAt, uint16_t(counters.iconFile ? flags | kHasCustomIcon : flags & ~kHasCustomIcon));
      changed = true;
      return reportFolder(cnid, reportitem::kFolderCustomIcon);
    };
    if (hfsPlus) {
      const uint32_t stored = LoadU32(folder + hfspluscat::kFolderValence);
      // The counters are 64-bit; a larger sum is stored as the field's highest value instead of
      // wrapping to a small one.
      const uint32_t wanted = uint32_t(std::min<uint64_t>(valence, 0xFFFFFFFFu));
      if (stored != wanted) {
        if (!rescueFolder) {
          if (status = reportFolder(cnid, reportitem::kFolderValence); status != kNoErr) return status;
        }
        StoreU32(folder + hfspluscat::kFolderValence, wanted);
        changed = true;
      }
      if (status = checkIcon(hfspluscat::kUserInfo + finderinfo::kFlags); status != kNoErr) return status;
      uint16_t flags = LoadU16(folder + hfspluscat::kFlags);
      // The root and the private directory-link folder do not carry this flag, even when links
      // were found below them; for them a set flag is cleared.
      const bool childLink = counters.childLink && cnid != hfsid::kRootFolderID && cnid != mDirLinkFolderID;
      // Worked out before flags is altered in the next step, as afterwards the two would always
      // agree.
      const bool childLinkChanged = ((flags & kHasChildLink) != 0) != childLink;
      flags = uint16_t(childLink ? flags | kHasChildLink : flags & ~kHasChildLink);
      bool folderCountSet = false;
      if (hfsx && !(flags & kHasFolderCount)) {
        flags |= kHasFolderCount;
        folderCountSet = true;
      }
      if (flags != LoadU16(folder + hfspluscat::kFlags)) {
        StoreU16(folder + hfspluscat::kFlags, flags);
        changed = true;
      }
      // While mConvertingCase is set, the added folder-count flag is still stored but not
      // reported. A changed child-link flag is reported either way, except on the private folders.
      if ((childLinkChanged || (folderCountSet && !mConvertingCase)) && !privateFolder) {
        if (status = reportFolder(cnid, reportitem::kFolderFlagsRepaired); status != kNoErr) return status;
      }
      // Comes after the flag is set, so a folder that has just received the flag gets its count in
      // the same write.
      if (hfsx && (flags & kHasFolderCount) && LoadU32(folder + hfspluscat::kFolderCount) != counters.subfolders) {
        StoreU32(folder + hfspluscat::kFolderCount, counters.subfolders);
        changed = true;
        if (!mConvertingCase) {
          if (status = reportFolder(cnid, reportitem::kFolderCount); status != kNoErr)
            return status;
        }
      }
    } else {
      // The HFS master directory block also keeps the root folder's own file and folder counts,
      // which are known only once the root ends. They are 16-bit: 70000 files are stored as 65535.
      if (cnid == hfsid::kRootFolderID) {
        StoreU16(header + mdb::kNmFls, uint16_t(std::min<uint64_t>(counters.files, 0xFFFF)));
        StoreU16(header + mdb::kNmRtDirs, uint16_t(std::min<uint64_t>(counters.folders, 0xFFFF)));
      }
      const uint16_t wanted = uint16_t(std::min<uint64_t>(valence, 0xFFFF));
      if (LoadU16(folder + hfscat::kFolderValence) != wanted) {
        if (!rescueFolder) ReportFolderItem(MessageCodeFor(reportitem::kFolderValence), cnid);
        StoreU16(folder + hfscat::kFolderValence, wanted);
        changed = true;
      }
      if (status = checkIcon(hfscat::kFolderUserInfo + finderinfo::kFlags); status != kNoErr) return status;
    }
    if (changed) {
      // One write for all corrections, and none for a folder that was already right.
      if (status = mCatalogTree.ReplaceRecord(folderKey, 0, folder, folderSize, nullptr); status != kNoErr)
        return status;
    }

    // Back to the folder the descent started from.
    const bool childLinkBelow = counters.childLink;
    current = LoadU32(frame + kFrameReturnFolder);
    const uint32_t returnLink = LoadU32(frame + kFrameReturnLink);
    counters.subfolders = LoadU32(frame + kFrameSubfolders);
    counters.childLink = frame[kFrameChildLink] != 0 || childLinkBelow;
    counters.iconFile = frame[kFrameIconFile] != 0;
    counters.files = LoadU64(frame + kFrameFiles);
    counters.folders = LoadU64(frame + kFrameFolders);
    stack.PoolFree(frame);
    if (returnLink != 0) {
      // A folder entered through a link goes on after that link, not after its own record. If A
      // holds link L to inode D, the walk resumes behind L in A rather than behind D in the
      // private folder.
      status = GetCatalogRecordByID(&mCatalogTree, hfsPlus, returnLink, resumeKey, nullptr, 0);
      if (status != kNoErr) return status == kBTRecordNotFoundErr ? kBuilderRecordVanished : status;
    } else {
      CopyCatalogKey(folderKey, resumeKey);
    }
    haveResumeKey = true;
    return kNoErr;
  };

  StatusCode status = mCatalogTree.GetRecord(-0x7FFF, key, record, sizeof record, &size, nullptr, nullptr);
  ProgressPacer pacer;
  uint64_t step = 0;
  for (;; ++step) {
    if (step > stepLimit) return kBuilderWalkStackLeftOver;
    if (haveResumeKey) {
      haveResumeKey = false;
      // Nothing since the last record moved the walk's place: it steps on from there.
      if (!mCatalogTree.IsPositionAt(resumeKey)) {
        status = mCatalogTree.SearchRecord(resumeKey, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
        // Not found is accepted because the record may have gone since its key was saved, for
        // instance a link that was cut, or because a folder has no thread record. The step below
        // then goes on from where the search ended.
        if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
      }
      status = mCatalogTree.GetRecord(1, key, record, sizeof record, &size, nullptr, nullptr);
    }
    if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
    const uint16_t type = status == kNoErr ? RecordType(record) : 0;
    // A thread record, a record of another folder or the end of the tree ends the folder.
    if (status == kBTRecordNotFoundErr || KeyParent(key) != current || (type != folderType && type != fileType)) {
      const bool atEnd = status == kBTRecordNotFoundErr;
      if (current == hfsid::kRootParentID) {
        if (atEnd) break;
        // Records before the root's (none in a well-formed tree) are passed over.
        status = mCatalogTree.GetRecord(1, key, record, sizeof record, &size, nullptr, nullptr);
        continue;
      }
      if (status = endFolder(); status != kNoErr) return status;
      // The root folder has just ended, so the whole hierarchy is done; records of folders that
      // were not reached from it are not visited.
      if (current == hfsid::kRootParentID) break;
      continue;
    }
    // Saved for every record, because the work below may search the tree and move its place.
    // descend replaces it when a folder is entered.
    CopyCatalogKey(key, resumeKey);
    haveResumeKey = true;
    const uint32_t cnid = RecordCNID(record);

    if (type == folderType) {
      ++counters.folders;
      // The root folder does not count in the volume's folder total. Likewise it is nobody's
      // subfolder in the count below.
      if (cnid != hfsid::kRootFolderID) raise(hfsPlus ? vhdr::kFolderCount : mdb::kDirCnt);
      noteEncoding(record);
      if (KeyParent(key) != hfsid::kRootParentID) ++counters.subfolders;
      bool walkInside = descended.insert(cnid).second;
      if (hfsPlus && mDirLinkFolderID != 0 && current == mDirLinkFolderID) {
        uint16_t name[kUnicodeNameUnits] = {};
        name[0] = std::min<uint16_t>(LoadU16(key + 6), 255);
        std::memcpy(name + 1, key + 8, 2 * size_t(name[0]));
        uint32_t number = 0;
        bool minus = false;
        // Only a folder whose name carries its own CNID is taken for an inode. Its mark shows
        // whether a link has already led the walk inside, in which case it is not entered a second
        // time.
        if (ParseInodeName(name, false, true, &number, &minus) && number == cnid && mDirInodeTree &&
            mDirInodeTree->created) {
          bool wasVisited = false;
          status = MarkDirInodeVisited(cnid, &wasVisited);
          // An inode without a matching entry in the tree is no error here; wasVisited stays as
          // the call left it and the folder can still be walked.
          if (status != kNoErr && status != kBTRecordNotFoundErr && status != kBuilderOtherInodeRecord) return status;
          if (wasVisited) walkInside = false;
        }
      }
      if (walkInside) {
        if (status = descend(cnid, 0); status != kNoErr) return status;
      }
    } else {
      ++counters.files;
      raise(hfsPlus ? vhdr::kFileCount : mdb::kFilCnt);
      noteEncoding(record);
      const uint8_t* info = record + (hfsPlus ? hfspluscat::kUserInfo : hfscat::kFileUserInfo);
      // The root's custom icon may come from the volume icon file, but only when its data fork is
      // not empty.
      if (current == hfsid::kRootFolderID && nameIs(key, volumeIconName)) {
        const uint64_t dataSize = hfsPlus ? LoadU64(record + hfspluscat::kDataFork + hfsplusfork::kLogicalSize)
                                          : LoadU32(record + hfscat::kDataLogicalLength);
        if (dataSize != 0) counters.iconFile = true;
      }
      // The name is compared first, so the IsInsideFolder tests run only for files with the icon
      // name. In the root the file is not checked once the volume icon has settled the flag; in
      // the trashes folder and inside the rescue folders it is not checked at all.
      if (nameIs(key, iconFileName) && (!counters.iconFile || current != hfsid::kRootFolderID) &&
          current != mTrashesID && !IsInsideFolder(mRescuedItemsID, current, false) &&
          !IsInsideFolder(mDamagedItemsID, current, false)) {
        bool damaged = false;
        if (CheckCustomIconFile(key, record, &reader, &readerOpened, &damaged)) counters.iconFile = true;
        // Damage is told apart from the result, so a damaged file is reported whether or not it
        // counts as the folder's icon.
        if (damaged) {
          if (status = reportFolder(current, reportitem::kIconFileDamaged); status != kNoErr)
            return status;
        }
      }
      if (mSystemFileCandidatesPtr) {
        bool candidate = IsSystemOrFinderFile(record);
        // Files that IsSystemOrFinderFile does not accept can still qualify by a boot file name on
        // HFS Plus, unless they are aliases. The BootX name also needs type tbxi and creator chrp;
        // the boot.efi name alone is enough.
        if (!candidate && hfsPlus && !(LoadU16(info + finderinfo::kFlags) & kIsAlias)) {
          if (nameIs(key, bootXName)) {
            candidate = LoadU32(info + finderinfo::kFileType) == FourCC("tbxi") &&
                        LoadU32(info + finderinfo::kFileCreator) == FourCC("chrp");
          } else {
            candidate = nameIs(key, bootEFIName);
          }
        }
        if (candidate) {
          if (status = mSystemFileCandidatesPtr->AddRecord(key, record); status != kNoErr) return status;
        }
      }
      // A directory hard link is stored as an alias file with type fdrp, creator MACS and the
      // link-chain flag. All of these must match, and files inside the private file-link folder
      // are left out.
      const bool dirLink = hfsPlus && LoadU32(info + finderinfo::kFileType) == FourCC("fdrp") &&
                           LoadU32(info + finderinfo::kFileCreator) == FourCC("MACS") &&
                           (LoadU16(record + hfspluscat::kFlags) & kHasLinkChain) &&
                           (mFileLinkFolderID == 0 || current != mFileLinkFolderID);
      if (dirLink) {
        // The link's target: the inode named after the number in the link's special field.
        uint32_t target = 0;
        if (mDirLinkFolderID != 0) {
          uint8_t inodeKey[kCatalogKeyRoom] = {};
          SetKeyParent(inodeKey, mDirLinkFolderID);
          if (MakeInodeName(false, LoadU32(record + hfspluscat::kSpecial), false, inodeKey) == kNoErr) {
            uint8_t inode[kCatalogRecordBufferSize] = {};
            status = mCatalogTree.SearchRecord(inodeKey, 0, nullptr, inode, sizeof inode, nullptr, nullptr, nullptr);
            if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
            // The target stays 0 when there is no private folder, no inode of that name, or the
            // record is not a folder. Such a link is still checked and counted below but not
            // entered.
            if (status == kNoErr && RecordType(inode) == folderType) target = RecordCNID(inode);
          }
        }
        // A target that is the current folder or one the walk is still inside would make a loop.
        // If inode 20 holds folder 30 and 30 holds a link to 20, that link is cut. The test comes
        // before any descent through the link.
        if (target != 0 && IsOnDescentPath(&stack, current, target)) {
          if (status = UnlinkHardLink(false, key, record, size); status != kNoErr) return status;
          ReportFileItem(MessageCodeFor(reportitem::kDirLinkLoop), cnid);
        } else {
          // The link was already counted as a file for the valence; for the folder count it also
          // stands for a directory.
          ++counters.subfolders;
          uint32_t aliasTarget = 0;
          if (!CheckDirLinkAlias(key, record, &aliasTarget, &reader, &readerOpened)) {
            // The CNIDs of links whose alias did not pass the check are collected when there is a
            // list for them. The list's pool owns the entry, so it goes back there if it cannot be
            // appended.
            if (mDirHardLinkList) {
              auto* entry = static_cast<uint8_t*>(mDirHardLinkList->PoolAlloc(4, true));
              if (!entry) return kMemFullErr;
              StoreU32(entry, cnid);
              if (status = mDirHardLinkList->Append(entry); status != kNoErr) {
                mDirHardLinkList->PoolFree(entry);
                return status;
              }
            }
            ReportFolderItem(MessageCodeFor(reportitem::kDirLinkAlias), cnid);
          }
          // Set before the descent, so that pushFrame saves it with this folder's counters.
          counters.childLink = true;
          if (target != 0) {
            bool wasVisited = false;
            if (mDirInodeTree && mDirInodeTree->created) {
              // Marks the inode as walked, so that meeting it later in the private folder does not
              // lead inside again.
              status = MarkDirInodeVisited(target, &wasVisited);
              if (status != kNoErr && status != kBTRecordNotFoundErr && status != kBuilderOtherInodeRecord)
                return status;
            }
            if (descended.insert(target).second && !wasVisited) {
              // The link's own CNID goes into the frame, which makes endFolder return to the link.
              if (status = descend(target, cnid); status != kNoErr) return status;
            }
          }
        }
      }
    }
    if (pacer.Due()) {
      ProgressIdle();
      // Cancelling ends the walk between two records; corrections already written to the catalog
      // stay.
      if (ProgressIsCancelRequested()) return kUserCanceledErr;
    }
  }
  // Each descent must have been matched by an endFolder; a frame still here means some folder was
  // entered but not completed.
  if (stack.Count() != 0) return kBuilderWalkStackLeftOver;
  return kNoErr;
}
