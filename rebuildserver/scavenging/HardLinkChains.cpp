// Part of DirectoryBuilderClass: hard links, inodes and the directory-link alias (chains).
// Hard-link chains of HFS Plus: walking an inode's links, taking one link out of its chain,
// pointing every link at a new inode number, and reporting once per link.
#include <cstring>
#include <unordered_set>

#include "protocol/BuilderReportItems.h"
#include "DirectoryBuilderClass.h"
#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

namespace {

// Edits chains of link records kept as a doubly linked list inside the catalog, where a link names
// its neighbours by ID and 0 marks an end. The head of a chain is kept with the inode: in the
// inode record for a file, behind GetFirstLink and SetFirstLink for a directory. WalkLinkChain
// follows the next fields and hands each link's ID to a callback, through which SetChainInode and
// ReportChain do their work. Those two finish by searching for the caller's key, since the walk's
// lookups can move the catalog tree's position.
constexpr uint16_t kHasLinkChain = 0x20;
// A link record: previous link in the owner field, next link in the group field, the inode
// number in the special field. An inode keeps its link count in the special field too.
constexpr size_t kPrevLink = hfspluscat::kOwnerID;
constexpr size_t kNextLink = hfspluscat::kGroupID;
constexpr size_t kLinkInode = hfspluscat::kSpecial;
constexpr size_t kFileFirstLink = hfspluscat::kFileReserved1;

}  // namespace

// A broken chain ends the walk without an error: a missing record, one that is not a file record,
// a cleared chain flag or a link seen before gives kNoErr, with the earlier links already visited.
// If 30 leads to 20 and 20 back to 30, visit gets 30 and 20 once each. Other lookup failures are
// returned.
StatusCode DirectoryBuilderClass::WalkLinkChain(bool isFile, uint32_t firstLink,
                                                const std::function<void(uint32_t)>& visit) {
  (void)isFile;
  const BTreeControlBlock* control = nullptr;
  if (StatusCode status = GetTreeControlBlock(mCatalogTree, &control); status != kNoErr) return status;
  // No chain can hold more links than the catalog holds records.
  uint64_t limit = uint64_t(control->leafRecords) + 1;
  uint32_t link = firstLink;
  std::unordered_set<uint32_t> seen;
  for (uint64_t steps = 0; link != 0 && steps < limit && seen.insert(link).second; ++steps) {
    uint8_t record[kCatalogRecordBufferSize] = {};
    StatusCode status = GetCatalogRecordByID(&mCatalogTree, true, link, nullptr, record, 0);
    if (status == kBTRecordNotFoundErr || status == kParamErr) return kNoErr;
    if (status != kNoErr) return status;
    if (RecordType(record) != hfspluscat::kFileRecord || !(LoadU16(record + hfspluscat::kFlags) & kHasLinkChain))
      return kNoErr;
    visit(link);
    // The next link comes from the copy read before visit ran, so a callback may replace the
    // link's record without diverting the walk.
    link = LoadU32(record + kNextLink);
  }
  return kNoErr;
}

// Takes the link out of the chain, joins its neighbours, then updates the inode's count and first
// link. linkRecord is the caller's buffer and is changed in place. A failed replacement returns at
// once, and those already written stay.
StatusCode DirectoryBuilderClass::UnlinkHardLink(bool isFile, const uint8_t* recordKey, uint8_t* linkRecord,
                                                 uint16_t recordSize) {
  StoreU16(linkRecord + hfspluscat::kFlags, uint16_t(LoadU16(linkRecord + hfspluscat::kFlags) & ~kHasLinkChain));
  // The inode number and both neighbours are read before their fields are reset, because the later
  // steps need the old values.
  uint32_t inodeNumber = LoadU32(linkRecord + kLinkInode);
  StoreU32(linkRecord + kLinkInode, 1);
  uint32_t previous = LoadU32(linkRecord + kPrevLink);
  uint32_t next = LoadU32(linkRecord + kNextLink);
  StoreU32(linkRecord + kPrevLink, 0);
  StoreU32(linkRecord + kNextLink, 0);
  uint32_t linkCNID = RecordCNID(linkRecord);
  if (StatusCode status = mCatalogTree.ReplaceRecord(recordKey, 0, linkRecord, recordSize, nullptr); status != kNoErr)
    return status;
  uint64_t& counter = isFile ? mFileHardLinkCount : mDirHardLinkCount;
  if (counter > 0) --counter;

  // Join the neighbours.
  auto relink = [&](uint32_t cnid, size_t field, uint32_t value, bool needChainFlag) -> StatusCode {
    if (cnid == 0) return kNoErr;
    uint8_t key[kCatalogKeyRoom] = {};
    uint8_t record[kCatalogRecordBufferSize] = {};
    uint16_t size = 0;
    StatusCode status = GetCatalogRecordByID(&mCatalogTree, true, cnid, key, record, 0, &size);
    if (status == kBTRecordNotFoundErr || status == kParamErr) return kNoErr;
    if (status != kNoErr) return status;
    if (RecordType(record) != hfspluscat::kFileRecord) return kNoErr;
    if (needChainFlag && !(LoadU16(record + hfspluscat::kFlags) & kHasLinkChain)) return kNoErr;
    StoreU32(record + field, value);
    return mCatalogTree.ReplaceRecord(key, 0, record, size, nullptr);
  };
  // In a chain 50, 40, 30 with 40 taken out, 30 gets 50 as its previous link and 50 gets 30 as its
  // next.
  if (StatusCode status = relink(next, kPrevLink, previous, true); status != kNoErr) return status;
  if (StatusCode status = relink(previous, kNextLink, next, false); status != kNoErr) return status;

  // The inode loses one link.
  uint8_t inodeKey[kCatalogKeyRoom] = {};
  uint32_t folder = isFile ? mFileLinkFolderID : mDirLinkFolderID;
  SetKeyParent(inodeKey, folder);
  if (StatusCode status = MakeInodeName(isFile, inodeNumber, false, inodeKey); status != kNoErr) return status;
  uint8_t inode[kCatalogRecordBufferSize] = {};
  uint16_t inodeSize = 0;
  StatusCode status =
      mCatalogTree.SearchRecord(inodeKey, 0, nullptr, inode, sizeof inode, &inodeSize, nullptr, nullptr);
  if (status != kNoErr) return status;
  uint32_t links = LoadU32(inode + kLinkInode);
  // A count already at 0 stays there, as the unsigned subtraction would wrap.
  StoreU32(inode + kLinkInode, links > 0 ? links - 1 : 0);
  uint32_t inodeCNID = RecordCNID(inode);
  if (isFile) {
    ReportFileItem(MessageCodeFor(reportitem::kInodeLinkCount), inodeCNID);
    // If the removed link headed the chain, its successor becomes the head, or 0 when there is
    // none. The change reaches the catalog together with the count, in the final ReplaceRecord.
    if (LoadU32(inode + kFileFirstLink) == linkCNID) StoreU32(inode + kFileFirstLink, next);
  } else {
    ReportFolderItem(MessageCodeFor(reportitem::kInodeLinkCount), inodeCNID);
    uint32_t first = 0;
    if (GetFirstLink(inodeCNID, &first) == kNoErr && first == linkCNID) {
      if (status = SetFirstLink(inodeCNID, next); status != kNoErr) return status;
    }
  }
  return mCatalogTree.ReplaceRecord(inodeKey, 0, inode, inodeSize, nullptr);
}

namespace {

bool IsFileInode(const uint8_t* inodeRecord) { return LoadU16(inodeRecord) == hfspluscat::kFileRecord; }

}  // namespace

// Without a known first link no record is changed and inodeRecord is not read; only the search for
// returnKey runs.
StatusCode DirectoryBuilderClass::SetChainInode(bool firstLinkKnown, const uint8_t* returnKey,
                                                const uint8_t* inodeRecord, uint32_t newInodeNumber) {
  if (firstLinkKnown) {
    bool isFile = IsFileInode(inodeRecord);
    // Stays 0 when no first link is found for a directory inode, and the walk then visits nothing.
    uint32_t first = 0;
    if (isFile) {
      first = LoadU32(inodeRecord + kFileFirstLink);
    } else if (StatusCode status = GetFirstLink(RecordCNID(inodeRecord), &first); status != kNoErr &&
                                                                                  status != kBTRecordNotFoundErr) {
      return status;
    }
    // The callback cannot stop the walk, so the first failure is kept here and makes it skip the
    // remaining links; it is returned unless the walk itself failed.
    StatusCode failure = kNoErr;
    StatusCode status = WalkLinkChain(isFile, first, [&](uint32_t link) {
      if (failure != kNoErr) return;
      uint8_t key[kCatalogKeyRoom] = {};
      uint8_t record[kCatalogRecordBufferSize] = {};
      uint16_t size = 0;
      failure = GetCatalogRecordByID(&mCatalogTree, true, link, key, record, 0, &size);
      if (failure != kNoErr) return;
      StoreU32(record + kLinkInode, newInodeNumber);
      failure = mCatalogTree.ReplaceRecord(key, 0, record, size, nullptr);
    });
    if (status == kNoErr) status = failure;
    if (status != kNoErr) return status;
  }
  return mCatalogTree.SearchRecord(returnKey, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
}

StatusCode DirectoryBuilderClass::ReportChain(bool firstLinkKnown, const uint8_t* returnKey,
                                              const uint8_t* inodeRecord, uint32_t message) {
  if (firstLinkKnown) {
    bool isFile = IsFileInode(inodeRecord);
    uint32_t first = 0;
    if (isFile) {
      first = LoadU32(inodeRecord + kFileFirstLink);
    } else if (StatusCode status = GetFirstLink(RecordCNID(inodeRecord), &first); status != kNoErr &&
                                                                                  status != kBTRecordNotFoundErr) {
      return status;
    }
    StatusCode status = WalkLinkChain(isFile, first, [&](uint32_t link) {
      // Links to a directory are file records too, so the kind of report follows the inode's
      // record type, not the link's.
      if (isFile) {
        ReportFileItem(message, link);
      } else {
        ReportFolderItem(message, link);
      }
    });
    if (status != kNoErr) return status;
  }
  return mCatalogTree.SearchRecord(returnKey, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
}
