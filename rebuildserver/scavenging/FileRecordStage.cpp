// Part of DirectoryBuilderClass: file records and overlapped files (the file stage).
// The file stage: every file record of the scavenged file lists gets a valid CNID, a sound
// name, flags and mode, its forks claimed in the new bitmap (now, or after all other files when
// it shares blocks with another file or is very large), a parent, and is inserted with its
// thread. Files with damaged forks keep what is sound of them and go to Damaged Items.
#include <algorithm>
#include <cstring>

#include "protocol/BuilderReportItems.h"
#include "DirectoryBuilderClass.h"
#include "ProgressPacing.h"
#include "ScavengeResults.h"
#include "SalvagedRecords.h"
#include "SpecialNameTable.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "names/KeyOrder.h"
#include "volume/CatalogLookup.h"

namespace {

constexpr uint32_t kFirstUserCNID = 16;
constexpr uint32_t kNextCNIDAboveLimit = 0x75000000;
// A file's CNID is replaced at most this many times while the next CNIDs are taken.
constexpr uint32_t kCNIDTries = 1u << 20;
constexpr uint32_t kHFSNameLimit = 31;
constexpr size_t kDeferredProgressThreshold = 50;
constexpr uint32_t kNoLimit = 0xFFFFFFFF;
// The bytes of a list entry fetched ahead: its length, a key of a short name and a file record.
constexpr size_t kPrefetchedEntryBytes = 320;

constexpr uint32_t kMarkerType = FourCC("Temp");
constexpr uint32_t kMarkerCreator = FourCC("DupR");

// HFS Plus record flags a file may keep.
constexpr uint16_t kSalvagedFlagsKept = 0x2F;
constexpr uint16_t kThreadExistsFlag = 0x02;
constexpr uint16_t kHasAttributesFlag = 0x04;
constexpr uint16_t kHasSecurityFlag = 0x08;
constexpr uint16_t kHasFolderCountFlag = 0x10;
constexpr uint16_t kLinkChainFlag = 0x20;
constexpr uint16_t kHasChildLinkFlag = 0x40;
// HFS filFlags: thread exists, and the bits that are cleared.
constexpr uint8_t kHFSThreadFlag = 0x02;
constexpr uint8_t kHFSClearedFlags = 0x7C;

// Repair-flag bits of a file.
enum FileRepairBit : uint32_t {
  kNameRepaired = 1u << 0,
  kRecordTypeRepaired = 1u << 1,
  kMovedToRescue = 1u << 2,
  kCNIDTaken = 1u << 3,
  kCNIDReserved = 1u << 4,
  kEncodingChanged = 1u << 5,
  kBadExtent = 1u << 6,
  kBeyondExtent = 1u << 7,
  kSalvagedRecord = 1u << 8,
  kBlockCountChanged = 1u << 9,
  kLogicalSizeCut = 1u << 10,
  kForksDamaged = 1u << 12,
  kHFSReservedCleared = 1u << 13,
  kFlagsCleared = 1u << 14,
  kThreadFlagSet = 1u << 15,
  kRenamedWithNumber = 1u << 19,
  kModeCleared = 1u << 20,
};

bool ModeTypeAllowed(uint16_t mode) {
  switch (mode & 0xF000) {
    case 0x1000:  // FIFO
    case 0x2000:  // character device
    case 0x6000:  // block device
    case 0x8000:  // regular file
    case 0xA000:  // symbolic link
    case 0xC000:  // socket
      return true;
    default:
      return false;
  }
}

uint32_t SizeRepairBits(const ForkWalkResult& r) {
  return (r.sizeChanged ? kBlockCountChanged : 0u) | (r.logicalCut ? kLogicalSizeCut : 0u);
}

int64_t ForkLimit(uint32_t stored) { return stored == kNoLimit ? -1 : int64_t(stored); }

// Clears the extent entries of an HFS Plus file record that own nothing: every entry of a fork
// that holds no bytes and no blocks, and the start of an entry of no blocks. Stray bytes there
// are damage; the entries that hold blocks are left as they are. Whether any were cleared.
bool ClearStrayExtentEntries(uint8_t* record) {
  bool cleared = false;
  for (const size_t forkAt : {hfspluscat::kDataFork, hfspluscat::kResourceFork}) {
    uint8_t* fork = record + forkAt;
    const bool empty = LoadU64(fork + hfsplusfork::kLogicalSize) == 0 && LoadU32(fork + hfsplusfork::kTotalBlocks) == 0;
    for (int e = 0; e < 8; ++e) {
      uint8_t* entry = fork + hfsplusfork::kExtents + 8 * e;
      const bool stray = empty ? (LoadU32(entry) != 0 || LoadU32(entry + 4) != 0)
                               : (LoadU32(entry + 4) == 0 && LoadU32(entry) != 0);
      if (!stray) continue;
      std::memset(entry, 0, 8);
      cleared = true;
    }
  }
  return cleared;
}

}  // namespace

StatusCode DirectoryBuilderClass::AddFileRecords() {
  // The special files, the bad-block file and the reserved areas are placed by now: the index
  // of claimed extents starts with them, and every file claimed below is added to it.
  if (!mClaimedExtentIndex) {
    if (StatusCode status = IndexSpecialFiles(); status != kNoErr) return status;
  }
  uint32_t highest = 0;
  if (StatusCode status = HighestFileCNID(&highest); status != kNoErr) return status;
  if (highest >= NextCatalogID()) {
    uint32_t next = highest + 1;
    if (mIsHFSPlus && next < kFirstUserCNID) next = kFirstUserCNID;
    SetNextCatalogID(next);
  }
  if (mCNIDLimit < NextCatalogID()) SetNextCatalogID(kNextCNIDAboveLimit);
  bool deferredDone = false;
  if (StatusCode status = AddFileList(mScavengeResultsPtr->mCatalogFileRecords, &deferredDone); status != kNoErr)
    return status;
  if (StatusCode status = AddFileList(mScavengeResultsPtr->mSalvagedCatalogFileRecords, &deferredDone);
      status != kNoErr)
    return status;
  if (!deferredDone) return MarkDeferredForks();
  return kNoErr;
}

StatusCode DirectoryBuilderClass::AddFileList(QFList* list, bool* deferredDone) {
  if (!list) return kNoErr;
  const uint16_t fileType = mIsHFSPlus ? uint16_t(hfspluscat::kFileRecord) : hfscat::kFileRecord;
  const size_t recordSize = mIsHFSPlus ? hfspluscat::kFileRecordSize : hfscat::kFileRecordSize;
  const size_t minKey = mIsHFSPlus ? 8 : 7;
  ProgressPacer pacer;
  // Every pass takes the head entry out of the list, so the loop ends with the list.
  while (QFListNode* head = list->Head()) {
    void* entry = head->mItemPtr;
    // The entries lie scattered in the list's pool: the next one is fetched into the cache
    // while this one is worked on (a hint only; nothing is read from it here).
    if (const QFListNode* next = head->mNextPtr) {
      const auto* ahead = static_cast<const uint8_t*>(next->mItemPtr);
      for (size_t line = 0; line < kPrefetchedEntryBytes; line += 64) __builtin_prefetch(ahead + line);
      __builtin_prefetch(next->mNextPtr);
    }
    // The entry fills the key and the record as far as they are read below: the key up to the
    // name it holds, the record up to its size.
    uint8_t key[kCatalogKeyRoom];
    uint8_t record[kCatalogRecordBufferSize];
    DecodedEntry decoded;
    StatusCode status = TakeEntry(list, entry, key, record, sizeof key, sizeof record, &decoded);
    if (status == kBuilderMalformedEntry) {
      // An entry that cannot be read is dropped.
      if (list->RemoveItem(entry) != 0) list->PoolFree(entry);
      continue;
    }
    if (status != kNoErr) return status;
    if (pacer.Due()) {
      ProgressIdle();
      if (ProgressIsCancelRequested()) return kUserCanceledErr;
    }
    if (decoded.confidence == 0 && !*deferredDone) {
      *deferredDone = true;
      if (status = MarkDeferredForks(); status != kNoErr) return status;
    }
    if (decoded.dataLength < recordSize || decoded.keyLength < minKey || RecordType(record) != fileType) continue;
    // A name longer than its key holds is cut to what the key holds.
    if (mIsHFSPlus) {
      const uint16_t held = uint16_t(std::min<size_t>((decoded.keyLength - 8) / 2, 255));
      if (LoadU16(key + 6) > held) StoreU16(key + 6, held);
      StoreU16(key, uint16_t(6 + 2 * LoadU16(key + 6)));
    } else {
      const uint8_t held = uint8_t(std::min<size_t>(decoded.keyLength - 7, kHFSNameLimit));
      if (key[6] > held) key[6] = held;
      key[0] = uint8_t(6 + key[6]);
    }
    status = AddFileRecord(key, record, uint16_t(recordSize), decoded.confidence, decoded.flags, false);
    if (status != kNoErr) return status;
  }
  UpdateOverlapProgress(true);
  return kNoErr;
}

StatusCode DirectoryBuilderClass::AddFileRecord(uint8_t* catalogKey, uint8_t* fileRecord, uint16_t recordLength,
                                                uint16_t confidence, uint32_t repairFlags, bool madeHere) {
  const bool plus = mIsHFSPlus;
  const uint16_t fileType = plus ? uint16_t(hfspluscat::kFileRecord) : hfscat::kFileRecord;
  const uint16_t length = uint16_t(plus ? hfspluscat::kFileRecordSize : hfscat::kFileRecordSize);
  if (recordLength < length || RecordType(fileRecord) != fileType) return kBuilderWrongRecordKind;
  // The copies are not cleared as a whole. The key's name is read by its own count, which
  // may reach past the key's length: those bytes read as zeros. Past the name every reader
  // of the key goes by its length. The record is read within an HFS Plus file record: an HFS
  // one reads as zeros beyond its own size.
  uint8_t key[kCatalogKeyRoom];
  uint8_t record[kCatalogRecordBufferSize];
  const size_t keyCopied = CatalogKeySize(catalogKey);
  std::memcpy(key, catalogKey, keyCopied);
  const size_t countEnd = plus ? 8 : 7;
  if (keyCopied < countEnd) std::memset(key + keyCopied, 0, countEnd - keyCopied);
  const size_t nameEnd = plus ? 8 + 2 * size_t(std::min<uint16_t>(LoadU16(key + 6), 255)) : 7 + size_t(key[6]);
  if (keyCopied < nameEnd) std::memset(key + std::max(keyCopied, countEnd), 0, nameEnd - std::max(keyCopied, countEnd));
  std::memcpy(record, fileRecord, length);
  if (length < hfspluscat::kFileRecordSize) std::memset(record + length, 0, hfspluscat::kFileRecordSize - length);
  const bool salvaged = confidence == 0;
  const uint8_t* finderInfo = record + (plus ? hfspluscat::kUserInfo : hfscat::kFileUserInfo);

  // 1. Records that are not carried over.
  if (salvaged && (repairFlags & kRepairedKeyName) && FileHasNoBlocks(record)) return kNoErr;
  if (plus && !madeHere && LoadU32(finderInfo + finderinfo::kFileType) == kMarkerType &&
      LoadU32(finderInfo + finderinfo::kFileCreator) == kMarkerCreator)
    return kNoErr;

  // 2. The name.
  uint32_t flags = 0;
  if (repairFlags & kRepairedKeyName) flags |= kNameRepaired;
  if (repairFlags & kRepairedRecordType) flags |= kRecordTypeRepaired;
  if (salvaged) flags |= kSalvagedRecord;
  if (plus) {
    const uint32_t hintBefore = LoadU32(record + hfspluscat::kTextEncoding);
    if (CheckUnicodeName(key)) flags |= kNameRepaired;
    if (RenameDotNames(key)) flags |= kNameRepaired;
    bool renamed = false;
    if (ChooseNameEncoding(true, key, record, &renamed) != hintBefore) flags |= kEncodingChanged;
    if (renamed) flags |= kNameRepaired;
  } else {
    key[1] = 0;
    if (key[6] == 0) {
      GetSpecialPascalName(specialname::kUntitled, key + 6);
      key[0] = uint8_t(6 + key[6]);
      flags |= kNameRepaired;
    }
    if (RenameDotNames(key)) flags |= kNameRepaired;
  }

  // 3. The CNID.
  const uint32_t rememberedNext = NextCatalogID();
  const uint32_t oldCNID = RecordCNID(record);
  uint32_t cnid = oldCNID;
  bool metDuplicate = false, replacedReserved = false;
  StatusCode claim = kNoErr;
  if (cnid < rememberedNext) {
    claim = ClaimCNID(cnid);
    if (claim != kNoErr && claim != kBuilderDuplicateCNID) return claim;
  }
  for (uint32_t tries = 0; claim == kBuilderDuplicateCNID || cnid < kFirstUserCNID || cnid >= NextCatalogID();
       ++tries) {
    if (tries == kCNIDTries) return kBuilderDuplicateCNID;
    if (claim == kBuilderDuplicateCNID) {
      metDuplicate = true;
    } else {
      replacedReserved = true;
    }
    cnid = NextCatalogID();
    uint32_t next = cnid + 1;
    if (plus && next < kFirstUserCNID) next = kFirstUserCNID;
    SetNextCatalogID(next);
    claim = ClaimCNID(cnid);
    if (claim != kNoErr && claim != kBuilderDuplicateCNID) return claim;
  }
  if (metDuplicate) flags |= kCNIDTaken;
  if (replacedReserved) flags |= kCNIDReserved;

  // 4. The parent; the record takes its CNID.
  bool moved = false;
  if (StatusCode status = EnsureParent(key, false, false, confidence, &moved); status != kNoErr) return status;
  if (moved) flags |= kMovedToRescue;
  StoreU32(record + (plus ? hfspluscat::kFileID : hfscat::kFileNumber), cnid);

  // 5-8. The forks. A fork with a bad extent, or one cut at the volume's end, keeps the valid
  // prefix of its extents; the file's other fork is claimed as it stands. A file that shares
  // blocks with another file or holds a very large fork is claimed after all other files.
  // A salvaged record that shares blocks with another file is dropped below; one with a damaged
  // fork keeps what can be placed of it, as any file does. Extent entries that own nothing (in
  // an empty file, a hard link, past a fork's last extent) are no reason to lose it: stray bytes
  // there are cleared first. A fork whose damaged count or record start the walk could tell
  // from the fork's other records comes back whole, and its bad extent is reported.
  if (salvaged && plus && ClearStrayExtentEntries(record)) flags |= kBadExtent;
  FileForkTest test;
  if (StatusCode status = TestFileForks(record, oldCNID, cnid, &test); status != kNoErr) return status;
  const bool damaged = test.damaged[0] || test.damaged[1];
  for (int i = 0; i < 2; ++i) {
    if (test.fork[i].repaired) flags |= kBadExtent;
    if (!test.damaged[i]) continue;
    flags |= test.fork[i].bad || test.fork[i].missing || test.fork[i].inFreeSpace ? kBadExtent : kBeyondExtent;
  }
  bool selfOverlap = false;
  if (!salvaged) {
    if (test.overlap || test.large) {
      if (StatusCode status = DeferForks(oldCNID, cnid, kNoLimit, kNoLimit); status != kNoErr) return status;
    } else {
      ForkWalkResult data, resource;
      if (StatusCode status = ClaimFileForks(record, oldCNID, cnid, -1, -1, &data, &resource); status != kNoErr)
        return status;
      flags |= SizeRepairBits(data) | SizeRepairBits(resource);
      selfOverlap = data.overlap || resource.overlap;
    }
  } else {
    // A damaged salvaged file comes back with what can be placed of it; one of which nothing
    // can be placed is no file any more.
    const bool placesNothing = damaged && test.fork[0].blocks == 0 && test.fork[1].blocks == 0;
    const bool problem =
        test.overlap || placesNothing || (!damaged && (test.fork[0].beyond || test.fork[1].beyond));
    bool kept = false;
    if (!problem) {
      uint8_t* h = static_cast<uint8_t*>(mVolumeHeaderPtr);
      const uint32_t nextAllocation = NextAllocation();
      ForkWalkResult data, resource;
      if (StatusCode status = CheckFileForks(record, oldCNID, cnid, -1, -1, false, &data, &resource);
          status != kNoErr)
        return status;
      if (data.overlap || resource.overlap) {
        // The file overlaps itself: its blocks go back.
        if (StatusCode status = FreeFileBlocks(record); status != kNoErr) return status;
        if (plus) {
          StoreU32(h + vhdr::kNextAllocation, nextAllocation);
        } else {
          StoreU16(h + mdb::kAllocPtr, uint16_t(nextAllocation));
        }
      } else {
        if (StatusCode status = IndexClaimedFile(record); status != kNoErr) return status;
        flags |= SizeRepairBits(data) | SizeRepairBits(resource);
        kept = true;
      }
    }
    if (!kept) {
      // A salvaged file that shares blocks, or holds none it can place, is dropped and gives
      // its CNID back.
      SetNextCatalogID(plus ? std::max(rememberedNext, kFirstUserCNID) : rememberedNext);
      return kNoErr;
    }
  }

  // 9. Inodes of file hard links.
  uint32_t inodeNumber = 0;
  bool inodeMinus = false;
  bool isInode = false;
  uint16_t name[kUnicodeNameUnits];  // read up to its count
  if (plus) {
    name[0] = std::min<uint16_t>(LoadU16(key + 6), 255);
    std::memcpy(name + 1, key + 8, 2 * size_t(name[0]));
    isInode = ParseInodeName(name, false, false, &inodeNumber, &inodeMinus);
    uint32_t tempNumber = 0;
    bool tempMinus = false;
    if (mFileLinkFolderID != 0 && KeyParent(key) == mFileLinkFolderID &&
        ParseInodeName(name, true, false, &tempNumber, &tempMinus)) {
      if (mRescuedItemsID == 0) {
        if (StatusCode status = EnsureRescuedItems(); status != kNoErr) return status;
      }
      SetKeyParent(key, mRescuedItemsID);
      flags |= kMovedToRescue;
    }
  }

  // 10. Salvaged files go to Rescued Items.
  if (salvaged) {
    if (mRescuedItemsID == 0) {
      if (StatusCode status = EnsureRescuedItems(); status != kNoErr) return status;
    }
    const bool inodeInPrivateFolder = isInode && mFileLinkFolderID != 0 && KeyParent(key) == mFileLinkFolderID;
    if (!inodeInPrivateFolder && !IsInsideFolder(mRescuedItemsID, KeyParent(key), false))
      SetKeyParent(key, mRescuedItemsID);
  }

  // 11. Desktop database files.
  if (mSetAsideDesktopFiles && IsDesktopDatabaseFile(record) &&
      (KeyParent(key) == hfsid::kRootFolderID ||
       (mVolumeSettingsFolderID != 0 && KeyParent(key) == mVolumeSettingsFolderID))) {
    if (mDamagedItemsID == 0) {
      if (StatusCode status = EnsureDamagedItems(); status != kNoErr) return status;
    }
    SetKeyParent(key, mDamagedItemsID);
    flags = (flags & ~kMovedToRescue) | kForksDamaged;
  }

  // 12. The list of over-long threads follows the CNID.
  if (cnid != oldCNID) {
    if (StatusCode status = RenumberLongThread(oldCNID, cnid); status != kNoErr) return status;
  }

  // 13. A damaged fork sends the file to Damaged Items.
  if (damaged) {
    flags |= kForksDamaged;
    if (!plus || !isInode) {
      if (mDamagedItemsID == 0) {
        if (StatusCode status = EnsureDamagedItems(); status != kNoErr) return status;
      }
      SetKeyParent(key, mDamagedItemsID);
      flags &= ~kMovedToRescue;
    }
  }

  // 14. Record flags and mode.
  if (plus) {
    uint16_t recordFlags = LoadU16(record + hfspluscat::kFlags);
    if (salvaged && (recordFlags & ~kSalvagedFlagsKept)) {
      recordFlags &= kSalvagedFlagsKept;
      flags |= kFlagsCleared;
    }
    if (!(recordFlags & kThreadExistsFlag)) {
      recordFlags |= kThreadExistsFlag;
      flags |= kThreadFlagSet;
    }
    if (recordFlags & (kHasFolderCountFlag | kHasChildLinkFlag)) {
      recordFlags &= uint16_t(~(kHasFolderCountFlag | kHasChildLinkFlag));
      flags |= kFlagsCleared;
    }
    recordFlags &= uint16_t(~(kHasAttributesFlag | kHasSecurityFlag));
    StoreU16(record + hfspluscat::kFlags, recordFlags);
    const uint16_t mode = LoadU16(record + hfspluscat::kFileMode);
    if (mode != 0 && !ModeTypeAllowed(mode)) {
      StoreU16(record + hfspluscat::kFileMode, 0);
      flags |= kModeCleared;
    }
  } else {
    if (LoadU32(record + hfscat::kFileReserved) != 0) {
      StoreU32(record + hfscat::kFileReserved, 0);
      flags |= kHFSReservedCleared;
    }
    if (record[hfscat::kFileFlags] & kHFSClearedFlags) {
      record[hfscat::kFileFlags] = uint8_t(record[hfscat::kFileFlags] & ~kHFSClearedFlags);
      flags |= kFlagsCleared;
    }
  }

  // 15. Finder info in the rescue folders; the partners of a file that overlaps itself.
  ResetRescuedItemFinderInfo(KeyParent(key), record);
  if (selfOverlap) {
    if (StatusCode status = FindOverlapPartners(record); status != kNoErr) return status;
  }

  // 16. An inode is named after its CNID.
  if (isInode && (inodeNumber != cnid || inodeMinus)) {
    if (StatusCode status = MakeInodeName(true, cnid, false, key); status != kNoErr) return status;
  }

  // 17. Insert, numbering the name on a clash.
  const uint32_t encoding = plus ? LoadU32(record + hfspluscat::kTextEncoding) : 0;
  uint32_t insertedAt = 0;
  StatusCode status = mCatalogTree.InsertRecordNear(key, mFileInsertHintNode, record, length, &insertedAt);
  if (status == kNoErr) mFileInsertHintNode = insertedAt;
  if (status == kBTDuplicateRecordErr) {
    flags |= kRenamedWithNumber;
    const uint32_t parent = KeyParent(key);
    if (plus && !mCaseSensitive && !mConvertingCase && !isInode && !salvaged && !mScavengeIOErrors &&
        (mRescuedItemsID == 0 || parent != mRescuedItemsID) && (mDamagedItemsID == 0 || parent != mDamagedItemsID)) {
      uint8_t existing[kCatalogKeyRoom] = {};
      status = mCatalogTree.SearchRecord(key, 0, existing, nullptr, 0, nullptr, nullptr, nullptr);
      if (status != kNoErr) return status;
      if (CompareBinaryCatalogKeys(key, existing) != 0) return kBuilderFileRecordsStopped;
    }
    if (plus && isInode && mFileLinkFolderID != 0 && parent == mFileLinkFolderID) {
      // A second inode of the same name: it becomes a plain file in Rescued Items.
      if (mRescuedItemsID == 0) {
        if (status = EnsureRescuedItems(); status != kNoErr) return status;
      }
      StoreU16(record + hfspluscat::kFlags, uint16_t(LoadU16(record + hfspluscat::kFlags) & ~kLinkChainFlag));
      StoreU32(record + hfspluscat::kSpecial, 0);
      SetKeyParent(key, mRescuedItemsID);
      ResetRescuedItemFinderInfo(mRescuedItemsID, record);
      isInode = false;
      flags |= kMovedToRescue;
    }
    bool renamed = false;
    status = InsertWithNumberedName(key, record, length, kHFSNameLimit, encoding, &renamed);
  }
  if (status != kNoErr) return status;

  // 18. Inodes are registered; every other file reports its repairs.
  bool duplicateInode = false;
  if (isInode) {
    status = RegisterInode(true, inodeNumber != 0 ? inodeNumber : cnid, KeyParent(key), cnid, flags, inodeMinus,
                           &duplicateInode);
    if (status != kNoErr) return status;
  } else {
    ReportFileRepairs(cnid, flags, false);
  }

  // 19. Attributes follow a CNID that was replaced for being reserved or too high.
  if (plus && cnid != oldCNID && !metDuplicate && replacedReserved && oldCNID >= kFirstUserCNID) {
    ScavengeResults* r = mScavengeResultsPtr;
    for (QFList* list : {r->mAttributeDataRecords, r->mSalvagedAttributeDataRecords, r->mAttributeExtentRecords,
                         r->mSalvagedAttributeExtentRecords}) {
      if (status = RenumberAttributeEntries(list, oldCNID, cnid); status != kNoErr) return status;
    }
  }

  // 20. The thread.
  uint8_t threadKey[kCatalogKeyRoom];  // MakeThreadKey writes all of its length
  MakeThreadKey(cnid, plus, threadKey);
  if (plus) {
    // The fields before the name are cleared, the name copied: the record is whole.
    uint8_t thread[hfspluscat::kThreadName + 2 * 255];
    std::memset(thread, 0, hfspluscat::kThreadName);
    const uint16_t count = std::min<uint16_t>(LoadU16(key + 6), 255);
    StoreU16(thread, uint16_t(hfspluscat::kFileThreadRecord));
    StoreU32(thread + hfspluscat::kThreadParentID, KeyParent(key));
    StoreU16(thread + hfspluscat::kThreadNameLength, count);
    std::memcpy(thread + hfspluscat::kThreadName, key + 8, 2 * size_t(count));
    status = mCatalogTree.InsertRecordNear(threadKey, mThreadInsertHintNode, thread,
                                           uint16_t(hfspluscat::kThreadName + 2 * count), &insertedAt);
    if (status != kNoErr) return status;
    mThreadInsertHintNode = insertedAt;
  } else if (record[hfscat::kFileFlags] & kHFSThreadFlag) {
    uint8_t thread[hfscat::kThreadRecordSize] = {};
    StoreU16(thread, hfscat::kFileThreadRecord);
    StoreU32(thread + hfscat::kThreadParentID, KeyParent(key));
    const uint8_t count = std::min<uint8_t>(key[6], kHFSNameLimit);
    thread[hfscat::kThreadName] = count;
    std::memcpy(thread + hfscat::kThreadName + 1, key + 7, count);
    status = mCatalogTree.InsertRecordNear(threadKey, mThreadInsertHintNode, thread, hfscat::kThreadRecordSize,
                                           &insertedAt);
    if (status != kNoErr) return status;
    mThreadInsertHintNode = insertedAt;
  }

  // 21. A duplicate inode becomes a plain file in Rescued Items.
  if (duplicateInode) {
    if (mRescuedItemsID == 0) {
      if (status = EnsureRescuedItems(); status != kNoErr) return status;
    }
    StoreU16(record + hfspluscat::kFlags, uint16_t(LoadU16(record + hfspluscat::kFlags) & ~kLinkChainFlag));
    StoreU32(record + hfspluscat::kSpecial, 0);
    return MoveCatalogRecord(key, record, length, mRescuedItemsID, nullptr, cnid);
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::MarkDeferredForks() {
  QFList* list = mDeferredForkList.get();
  if (list && list->Count() > kDeferredProgressThreshold) ProgressSetDeterminate(0);
  // Every pass takes the head entry off the list, so the loop ends with the list.
  while (list && list->Head()) {
    auto* entry = static_cast<uint8_t*>(list->RemoveFirst());
    const uint32_t originalID = LoadU32(entry);
    const uint32_t newID = LoadU32(entry + 4);
    const int64_t dataLimit = ForkLimit(LoadU32(entry + 8));
    const int64_t resourceLimit = ForkLimit(LoadU32(entry + 12));
    list->PoolFree(entry);
    ProgressIdle();
    if (ProgressIsCancelRequested()) return kUserCanceledErr;

    uint8_t key[kCatalogKeyRoom] = {};
    uint8_t record[kCatalogRecordBufferSize] = {};
    uint16_t recordSize = 0;
    StatusCode status = GetCatalogRecordByID(&mCatalogTree, mIsHFSPlus, newID, key, record, 0, &recordSize);
    if (status != kNoErr) return status;
    RemoveDeferredID(newID);
    const uint16_t fileType = mIsHFSPlus ? uint16_t(hfspluscat::kFileRecord) : hfscat::kFileRecord;
    if (RecordType(record) != fileType) return kBuilderWrongRecordKind;
    ForkWalkResult data, resource;
    if (status = ClaimFileForks(record, originalID, newID, dataLimit, resourceLimit, &data, &resource);
        status != kNoErr)
      return status;
    const uint32_t sizeBits = SizeRepairBits(data) | SizeRepairBits(resource);
    if (sizeBits != 0) {
      if (status = mCatalogTree.ReplaceRecord(key, 0, record, recordSize, nullptr); status != kNoErr) return status;
      ReportFileRepairs(newID, sizeBits, false);
    }
    if (data.overlap || resource.overlap) {
      if (status = FindOverlapPartners(record); status != kNoErr) return status;
    }
  }
  mDeferredForkList.reset();
  FreeDeferredIDTree();
  UpdateOverlapProgress(true);
  ProgressSetDeterminate(1);
  return kNoErr;
}

StatusCode DirectoryBuilderClass::RenumberLongThread(uint32_t oldCNID, uint32_t newCNID) {
  GrowableBuffer* threads = mScavengeResultsPtr ? mScavengeResultsPtr->mThreadCNIDList : nullptr;
  if (!threads) return kNoErr;
  uint8_t* ids = threads->Data();
  for (size_t at = 0; at + 4 <= threads->Size(); at += 4) {
    if (LoadU32(ids + at) != oldCNID) continue;
    StoreU32(ids + at, newCNID);
    break;
  }
  return kNoErr;
}
