// Part of DirectoryBuilderClass: the final catalog passes.
// The final catalog passes: removing the builder's folders that stayed empty, giving folders
// with reserved or too-high CNIDs ordinary ones, and the reports BuildDirectory makes after the
// pipeline (over-long thread records, header fields that changed). The final walk over the
// hierarchy lives in FinalCatalogWalk.cpp.
#include <algorithm>
#include <cstring>

#include "protocol/BuilderReportItems.h"
#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "btree/BTreeControlBlock.h"
#include "btree/IDKeys.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

namespace {

// CNIDs below 16 are reserved in HFS and HFS Plus catalogs. The builder's four folders can hold 10
// to 13 from that range; RemoveEmptySpecialFolders looks for exactly these numbers, and
// RenumberReservedFolders gives the folders still using them ordinary ones.
constexpr uint32_t kDamagedItemsCNID = 10;
constexpr uint32_t kRescuedItemsCNID = 11;
constexpr uint32_t kFileLinkFolderCNID = 12;
constexpr uint32_t kDirLinkFolderCNID = 13;
constexpr uint32_t kLastReservedCNID = 15;
constexpr uint32_t kFirstUserCNID = 16;

}  // namespace

// ---- Stage 16 ----

StatusCode DirectoryBuilderClass::RemoveEmptySpecialFolders() {
  struct BuilderFolder {
    uint32_t cnid;
    uint32_t* member;
    char* name;
    size_t nameSize;
  };
  // The two link folders have no name buffer to clear, so they carry a null name and size 0.
  const BuilderFolder folders[] = {
      {kRescuedItemsCNID, &mRescuedItemsID, mRescuedItemsName, sizeof mRescuedItemsName},
      {kDamagedItemsCNID, &mDamagedItemsID, mDamagedItemsName, sizeof mDamagedItemsName},
      {kFileLinkFolderCNID, &mFileLinkFolderID, nullptr, 0},
      {kDirLinkFolderCNID, &mDirLinkFolderID, nullptr, 0},
  };
  for (const BuilderFolder& folder : folders) {
    // Passes over a folder that was not made (member 0) and one that already has another number:
    // only a folder still at its reserved CNID is a candidate here.
    if (*folder.member != folder.cnid) continue;
    bool removed = false;
    // Source and target are the same CNID, so the contents get no new parent; the call is made for
    // what it reports in removed.
    StatusCode status = MoveFolderContents(folder.cnid, folder.cnid, true, &removed);
    // A member never names a folder that is not in the catalog.
    if (status == kBTRecordNotFoundErr) {
      // Counting a missing folder as removed clears the member below, so later steps do not look
      // for the folder again.
      removed = true;
      status = kNoErr;
    }
    if (status != kNoErr) return status;
    if (removed) {
      *folder.member = 0;
      if (folder.name) std::memset(folder.name, 0, folder.nameSize);
    }
  }
  return kNoErr;
}

// ---- Stage 17 ----

StatusCode DirectoryBuilderClass::RenumberFolders() { return RenumberReservedFolders(); }

// Walks the catalog from its last record to its first and gives each qualifying folder a new CNID,
// together with what refers to the old one: contents, members, attributes, candidates and, for a
// directory inode, its links, name and tree entry. Passes repeat until one renumbers nothing or
// passLimit is reached.
StatusCode DirectoryBuilderClass::RenumberReservedFolders() {
  const uint16_t folderType = mIsHFSPlus ? uint16_t(hfspluscat::kFolderRecord) : hfscat::kFolderRecord;
  const BTreeControlBlock* control = nullptr;
  if (StatusCode status = GetTreeControlBlock(mCatalogTree, &control); status != kNoErr) return status;
  // Each pass that renumbers gives at least one folder an ordinary CNID for good.
  const uint64_t passLimit = uint64_t(control->leafRecords) + 2;
  bool renumbered = true;
  for (uint64_t pass = 0; renumbered && pass < passLimit; ++pass) {
    // Set again only when a folder is renumbered, so a pass that finds nothing to do is the last
    // one.
    renumbered = false;
    uint8_t key[kCatalogKeyRoom] = {};
    uint8_t record[kCatalogRecordBufferSize] = {};
    uint16_t size = 0;
    if (GetTreeControlBlock(mCatalogTree, &control) != kNoErr) break;
    // Records move only to keys after the walk's place, or keep their place; the bound still
    // ends a pass on any tree.
    const uint64_t stepLimit = 2 * uint64_t(control->leafRecords) + 16;
    // 0x7FFF selects the last record and -1 the one before the current place, which makes this a
    // backward walk.
    StatusCode status = mCatalogTree.GetRecord(0x7FFF, key, record, sizeof record, &size, nullptr, nullptr);
    for (uint64_t step = 0; status == kNoErr && step < stepLimit; ++step) {
      const uint32_t e = RecordCNID(record);
      const uint32_t next = NextCatalogID();
      // Two kinds of folder qualify: reserved numbers other than the root folder's, and numbers
      // that are both at or past the next free CNID and above mCNIDLimit. With next = 100 and a
      // limit of 90, folder 95 stays and folder 120 is renumbered; with a limit of 150, folder 120
      // stays too.
      bool qualifies = RecordType(record) == folderType &&
                       ((e <= kLastReservedCNID && e != hfsid::kRootFolderID) || (e >= next && e > mCNIDLimit));
      // The rescue folders wait while this pass has already renumbered another folder. Since
      // renumbered is then true, a further pass follows and can take them. The test for 0 keeps an
      // unset member from matching.
      if (qualifies && renumbered && e != 0 && (e == mRescuedItemsID || e == mDamagedItemsID)) qualifies = false;
      if (!qualifies) {
        status = mCatalogTree.GetRecord(-1, key, record, sizeof record, &size, nullptr, nullptr);
        continue;
      }

      // A new CNID: the next one, while the claim finds it taken.
      uint32_t b = 0;
      StatusCode claim = kBuilderDuplicateCNID;
      // The counter is advanced before the claim, so a number found taken is not offered again on
      // the next try. If the tries run out, the duplicate status is returned as the error.
      for (uint64_t tries = 0; claim == kBuilderDuplicateCNID && tries < passLimit; ++tries) {
        b = NextCatalogID();
        uint32_t after = b + 1;
        // On HFS Plus the counter is kept at 16 or more: after b = 0xFFFFFFFF the sum wraps to 0
        // and the counter becomes 16.
        if (mIsHFSPlus) after = std::max(after, kFirstUserCNID);
        SetNextCatalogID(after);
        claim = ClaimCNID(b);
      }
      if (claim != kNoErr) return claim;

      // The walk reuses key for its next record, while the old key is still needed to read the
      // inode record and to find the walk's place again.
      uint8_t oldKey[kCatalogKeyRoom] = {};
      CopyCatalogKey(key, oldKey);
      uint16_t name[kUnicodeNameUnits] = {};
      uint32_t inodeNumber = 0;
      bool minus = false;
      bool isInode = false;
      if (mIsHFSPlus && mDirLinkFolderID != 0 && KeyParent(key) == mDirLinkFolderID) {
        // The name's length is at offset 6 of an HFS Plus key and its units start at 8. The cap of
        // 255 bounds the copy when the stored length is larger.
        name[0] = std::min<uint16_t>(LoadU16(key + 6), 255);
        std::memcpy(name + 1, key + 8, 2 * size_t(name[0]));
        isInode = ParseInodeName(name, false, true, &inodeNumber, &minus);
      }
      bool removed = false;
      // The third argument is true for ordinary folders, as in RemoveEmptySpecialFolders, and
      // false for directory inodes.
      if (status = MoveFolderContents(e, b, !isInode, &removed); status != kNoErr) return status;
      renumbered = true;
      uint32_t* members[] = {&mRescuedItemsID, &mDamagedItemsID, &mFileLinkFolderID, &mDirLinkFolderID};
      if (removed) {
        // The folder is gone and b is not used, so the counter returns to its value before the
        // claim: with next = 100 and b = 100 it goes from 101 back to 100.
        SetNextCatalogID(next);
        for (uint32_t* member : members)
          if (*member == e) *member = 0;
      } else {
        // The members must follow at once: the inode test above and the rescue folder test compare
        // against them for the records still to come.
        for (uint32_t* member : members)
          if (*member == e) *member = b;
        if (mIsHFSPlus) {
          // Attribute records are keyed by CNID, so they would be left without an owner if they
          // kept the old number.
          if (status = RenumberAttributes(e, b); status != kNoErr) return status;
        }
        if (mSystemFileCandidatesPtr) mSystemFileCandidatesPtr->ReplaceParent(e, b);
        if (isInode) {
          // The inode's links, its name and its entry in the inode tree follow the new CNID.
          uint8_t inodeKey[kCatalogKeyRoom] = {};
          uint8_t inode[kCatalogRecordBufferSize] = {};
          uint16_t inodeSize = 0;
          CopyCatalogKey(oldKey, inodeKey);
          // The inode still has its old parent and name here, so the old key finds it. It is read
          // again because record was filled before MoveFolderContents ran.
          if (status = mCatalogTree.SearchRecord(inodeKey, 0, nullptr, inode, sizeof inode, &inodeSize, nullptr,
                                                 nullptr);
              status != kNoErr)
            return status;
          if (status = SetChainInode(true, inodeKey, inode, b); status != kNoErr) return status;
          uint8_t renamedKey[kCatalogKeyRoom] = {};
          CopyCatalogKey(oldKey, renamedKey);
          // The name carries the inode's CNID. The final walk finds a link's target by this name
          // and takes a private folder's entry for an inode only if the number in the name equals
          // its CNID.
          if (status = MakeInodeName(false, b, false, renamedKey); status != kNoErr) return status;
          uint16_t newName[kUnicodeNameUnits] = {};
          newName[0] = std::min<uint16_t>(LoadU16(renamedKey + 6), 255);
          std::memcpy(newName + 1, renamedKey + 8, 2 * size_t(newName[0]));
          if (status = MoveCatalogRecord(inodeKey, inode, inodeSize, KeyParent(oldKey), newName, b);
              status != kNoErr)
            return status;
          uint32_t number = 0;
          InodeData data;
          // The tree entry still holds the old CNID at this point, so it is looked up by e; number
          // is the key it is stored under.
          if (FindInode(mDirInodeTree.get(), e, &number, &data) != kNoErr || data.inodeCNID != e)
            return kBuilderRecordVanished;
          IDKey idKey = MakeIDKey(number);
          uint8_t bytes[kInodeDataSize] = {};
          if (status = mDirInodeTree->tree.SearchRecord(idKey.data(), 0, nullptr, bytes, sizeof bytes, nullptr,
                                                        nullptr, nullptr);
              status != kNoErr)
            return status;
          // Only the first four bytes, the inode's CNID, change; the entry is read in full first
          // so that the rest is written back as it was.
          StoreU32(bytes, b);
          if (status = mDirInodeTree->tree.ReplaceRecord(idKey.data(), 0, bytes, kInodeDataSize, nullptr);
              status != kNoErr)
            return status;
        }
      }
      // On from the folder's old place, backwards.
      status = mCatalogTree.SearchRecord(oldKey, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
      // Not found is expected here: the folder may have been removed, or its inode renamed. The
      // step to the previous record goes on from where the search ended.
      if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
      status = mCatalogTree.GetRecord(-1, key, record, sizeof record, &size, nullptr, nullptr);
    }
    // Record not found means the walk stepped past the first record, the normal end of a pass.
    if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
  }
  return kNoErr;
}

// ---- After the pipeline ----

StatusCode DirectoryBuilderClass::ReportThreadRecords() { return ReportLongThreads(); }
StatusCode DirectoryBuilderClass::ReportHeaderChanges() { return CompareHeaders(); }

// Takes the CNIDs gathered in mThreadCNIDList, four bytes each, and reads each one's thread record
// to learn whether it belongs to a file or a folder, since the two have different messages.
// Without HFS Plus, scavenge results or a list there is nothing to report.
StatusCode DirectoryBuilderClass::ReportLongThreads() {
  if (!mIsHFSPlus || !mScavengeResultsPtr || !mScavengeResultsPtr->mThreadCNIDList) return kNoErr;
  const GrowableBuffer* list = mScavengeResultsPtr->mThreadCNIDList;
  const size_t count = list->Data() ? list->Size() / 4 : 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t cnid = LoadU32(list->Data() + 4 * i);
    if (cnid == 0) continue;
    uint8_t threadKey[kCatalogKeyRoom] = {};
    MakeThreadKey(cnid, true, threadKey);
    uint8_t thread[kCatalogRecordBufferSize] = {};
    StatusCode status =
        mCatalogTree.SearchRecord(threadKey, 0, nullptr, thread, sizeof thread, nullptr, nullptr, nullptr);
    // A CNID without a thread record in the catalog is passed over, and the rest of the list is
    // still reported.
    if (status == kBTRecordNotFoundErr) continue;
    if (status != kNoErr) return status;
    const uint16_t type = RecordType(thread);
    if (type == hfspluscat::kFolderThreadRecord) {
      status = ReportItemOrLinks(false, cnid, MessageCodeFor(reportitem::kFolderThreadTooLong));
    } else if (type == hfspluscat::kFileThreadRecord) {
      status = ReportItemOrLinks(true, cnid, MessageCodeFor(reportitem::kFileThreadTooLong));
    }
    // An item that the report cannot find does not stop the list. A record of neither thread type
    // arrives here with kNoErr and is passed over.
    if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
  }
  return kNoErr;
}

// Compares the current volume header with the copy in mOriginalVolumeHeader, field by field, and
// makes one report for each difference. It only reads the two headers. HFS Plus and HFS have
// separate branches because their layouts and field widths differ.
StatusCode DirectoryBuilderClass::CompareHeaders() {
  const uint8_t* now = static_cast<const uint8_t*>(mVolumeHeaderPtr);
  const uint8_t* was = mOriginalVolumeHeader;
  if (!now) return kParamErr;
  // These reports share one message; the sub-code tells which field changed. The HFS branch uses
  // 1300002 to 1300004 for the same counts as the HFS Plus table.
  auto changed = [&](uint32_t subCode) { ReportVolumeItem(MessageCodeFor(reportitem::kVolumeHeaderChanged), subCode); };
  if (mIsHFSPlus) {
    struct Shrunk {
      size_t fork;
      ReportItem item;
    };
    for (const Shrunk& row : {Shrunk{vhdr::kExtentsFile, reportitem::kExtentsFileShrunk},
                              Shrunk{vhdr::kCatalogFile, reportitem::kCatalogFileShrunk},
                              Shrunk{vhdr::kAttributesFile, reportitem::kAttributesFileShrunk}}) {
      const size_t at = row.fork + hfsplusfork::kTotalBlocks;
      // Only a smaller fork is reported: going from 4096 blocks to 3072 is, going to 5120 is not.
      if (LoadU32(now + at) < LoadU32(was + at)) ReportVolumeItem(MessageCodeFor(row.item), 0);
    }
    // The allocation file is compared by its 64-bit logical size, and a change in either direction
    // counts.
    const size_t allocationSize = vhdr::kAllocationFile + hfsplusfork::kLogicalSize;
    if (LoadU64(now + allocationSize) != LoadU64(was + allocationSize)) changed(1300009);
    struct Field {
      size_t at;
      uint32_t subCode;
    };
    for (const Field& row : {Field{vhdr::kJournalInfoBlock, 1300001}, Field{vhdr::kFileCount, 1300002},
                             Field{vhdr::kFolderCount, 1300003}, Field{vhdr::kFreeBlocks, 1300004}}) {
      if (LoadU32(now + row.at) != LoadU32(was + row.at)) changed(row.subCode);
    }
    if (LoadU64(now + vhdr::kEncodingsBitmap) != LoadU64(was + vhdr::kEncodingsBitmap)) changed(1300005);
    return kNoErr;
  }
  if (LoadU32(now + mdb::kXTFlSize) != LoadU32(was + mdb::kXTFlSize))
    ReportVolumeItem(MessageCodeFor(reportitem::kExtentsFileShrunk), 0);
  if (LoadU32(now + mdb::kCTFlSize) != LoadU32(was + mdb::kCTFlSize))
    ReportVolumeItem(MessageCodeFor(reportitem::kCatalogFileShrunk), 0);
  // The file and folder counts of the root and the free block count are 16-bit fields in the HFS
  // master directory block; a 32-bit load would take in the neighbouring field.
  if (LoadU16(now + mdb::kNmFls) != LoadU16(was + mdb::kNmFls)) changed(1300006);
  if (LoadU16(now + mdb::kNmRtDirs) != LoadU16(was + mdb::kNmRtDirs)) changed(1300007);
  if (LoadU32(now + mdb::kFilCnt) != LoadU32(was + mdb::kFilCnt)) changed(1300002);
  if (LoadU32(now + mdb::kDirCnt) != LoadU32(was + mdb::kDirCnt)) changed(1300003);
  if (LoadU16(now + mdb::kFreeBks) != LoadU16(was + mdb::kFreeBks)) changed(1300004);
  // The volume name: a Pascal string of at most 27 characters.
  const size_t nowLength = std::min<uint8_t>(now[mdb::kVN], 27);
  // The cap keeps the comparison inside the name field even when the length byte is damaged: a
  // stored 200 is read as 27.
  const size_t wasLength = std::min<uint8_t>(was[mdb::kVN], 27);
  // The lengths are compared first, so the bytes are looked at only when both names are equally
  // long: lengths 5 and 8 are a change at once.
  if (nowLength != wasLength || std::memcmp(now + mdb::kVN + 1, was + mdb::kVN + 1, nowLength) != 0) changed(1300008);
  return kNoErr;
}
