// Part of DirectoryBuilderClass: hard links, inodes and the directory-link alias (inode registry).
// The registry of hard-link inodes met while folders and files go into the working catalog:
// one entry per inode number in the inode tree of its kind, and the choice between two inodes
// that carry the same number.
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "btree/IDKeys.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

namespace {

constexpr uint16_t kFlagLinkChain = 0x20;
constexpr uint32_t kRepairMoved = 1u << 2;
// Where the inode's CNID and its repair-flag word lie in an inode tree record.
constexpr size_t kInodeCNIDAt = 0;
constexpr size_t kInodeFlagsAt = 12;

}  // namespace

StatusCode DirectoryBuilderClass::RegisterInode(bool isFile, uint32_t inodeNumber, uint32_t parentCNID,
                                                uint32_t inodeCNID, uint32_t repairFlags, bool hadMinus,
                                                bool* duplicate) {
  *duplicate = false;
  InodeTree* tree = InodeTreeFor(isFile);
  if (!tree || !tree->created) {
    if (StatusCode status = isFile ? MakeFileInodeTree() : MakeDirInodeTree(); status != kNoErr) return status;
    tree = InodeTreeFor(isFile);
  }

  InodeData fresh;
  fresh.inodeCNID = inodeCNID;
  fresh.pendingFlags = repairFlags;
  fresh.minusMark = hadMinus ? 1 : 0;

  const IDKey key = MakeIDKey(inodeNumber);
  uint8_t stored[kInodeDataSize] = {};
  StatusCode status = tree->tree.SearchRecord(key.data(), 0, nullptr, stored, sizeof stored, nullptr, nullptr, nullptr);
  if (status == kBTRecordNotFoundErr) return AddInode(isFile, inodeNumber, fresh);
  if (status != kNoErr) return status;

  const uint32_t privateFolder = isFile ? mFileLinkFolderID : mDirLinkFolderID;
  const uint32_t storedCNID = LoadU32(stored + kInodeCNIDAt);
  const uint32_t storedFlags = LoadU32(stored + kInodeFlagsAt);
  // The inode whose CNID is its number keeps it; otherwise the later one in the private folder.
  if (privateFolder == 0 || parentCNID != privateFolder || storedCNID == inodeNumber || storedCNID == inodeCNID) {
    *duplicate = true;
    return kNoErr;
  }

  uint8_t oldKey[kCatalogKeyRoom] = {};
  uint8_t oldRecord[kCatalogRecordBufferSize] = {};
  uint16_t oldSize = 0;
  status = GetCatalogRecordByID(&mCatalogTree, mIsHFSPlus, storedCNID, oldKey, oldRecord, 0, &oldSize);
  if (status != kNoErr && status != kBTRecordNotFoundErr && status != kParamErr) return status;
  const uint16_t wantedType = isFile ? uint16_t(hfspluscat::kFileRecord) : uint16_t(hfspluscat::kFolderRecord);
  if (status == kNoErr && RecordType(oldRecord) == wantedType && oldSize <= sizeof oldRecord &&
      KeyParent(oldKey) == privateFolder) {
    StoreU16(oldRecord + hfspluscat::kFlags, uint16_t(LoadU16(oldRecord + hfspluscat::kFlags) & ~kFlagLinkChain));
    StoreU32(oldRecord + hfspluscat::kSpecial, 0);
    if (status = EnsureRescuedItems(); status != kNoErr) return status;
    status = MoveCatalogRecord(oldKey, oldRecord, oldSize, mRescuedItemsID, nullptr, storedCNID);
    if (status != kNoErr) return status;
  }

  if (status = tree->tree.DeleteRecord(key.data()); status != kNoErr) return status;
  if (status = AddInode(isFile, inodeNumber, fresh); status != kNoErr) return status;
  if (isFile) {
    ReportFileRepairs(storedCNID, storedFlags | kRepairMoved, true);
  } else {
    ReportFolderRepairs(storedCNID, storedFlags | kRepairMoved);
  }
  return kNoErr;
}
