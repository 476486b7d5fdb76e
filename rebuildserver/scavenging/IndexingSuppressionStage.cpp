// Part of DirectoryBuilderClass: indexing suppression.
// Indexing suppression on a volume with overlapped files or I/O errors (HFS Plus): the root
// folders of the indexing and document-revision services are renamed out of the way and
// marker files that keep those services off are put in the root of the new catalog. The
// session lifts both after its repairs on the mounted volume.
#include <algorithm>
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "btree/BTreeControlBlock.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

namespace {

constexpr uint32_t kSpotlightFolder = 24;
constexpr uint32_t kRevisionsFolder = 25;
constexpr uint32_t kNeverIndexMarker = 22;
constexpr uint32_t kRevisionsDisabledMarker = 23;
constexpr uint32_t kDisabledSuffix = 26;

constexpr uint32_t kFirstUserCNID = 16;
constexpr uint32_t kMarkerOwner = 99;
constexpr uint16_t kMarkerMode = 0x81A4;  // regular file, rw-r--r--
constexpr uint16_t kMaxNameUnits = 255;

}  // namespace

StatusCode DirectoryBuilderClass::SuppressIndexing() {
  if (!mIsHFSPlus) return kNoErr;
  StatusCode status = DisableIndexingFolders();
  if (status == kNoErr) status = CreateSuppressionMarkers();
  return status;
}

StatusCode DirectoryBuilderClass::DisableIndexingFolders() {
  StatusCode status = DisableRootItem(kSpotlightFolder);
  if (status == kNoErr) status = DisableRootItem(kRevisionsFolder);
  return status;
}

StatusCode DirectoryBuilderClass::DisableRootItem(uint32_t specialIndex) {
  if (!mIsHFSPlus) return kNoErr;
  uint8_t key[kCatalogKeyRoom] = {};
  MakeCatalogKey(hfsid::kRootFolderID, specialIndex, key);
  uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  StatusCode status = mCatalogTree.SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
  if (status == kBTRecordNotFoundErr) return kNoErr;
  if (status != kNoErr) return status;

  uint16_t name[kUnicodeNameUnits] = {};
  uint16_t suffix[kUnicodeNameUnits] = {};
  GetSpecialName(specialIndex, name, nullptr);
  GetSpecialName(kDisabledSuffix, suffix, nullptr);
  const uint16_t total = uint16_t(std::min<size_t>(size_t(name[0]) + suffix[0], kMaxNameUnits));
  for (size_t i = name[0]; i < total; ++i) name[1 + i] = suffix[1 + i - name[0]];
  name[0] = total;
  return MoveCatalogRecord(key, record, size, hfsid::kRootFolderID, name, 0);
}

StatusCode DirectoryBuilderClass::CreateSuppressionMarkers() {
  StatusCode status = CreateMarkerFile(hfsid::kRootFolderID, kNeverIndexMarker);
  if (status == kNoErr) status = CreateMarkerFile(hfsid::kRootFolderID, kRevisionsDisabledMarker);
  if (status == kNoErr) status = CreateMarkerFile(hfsid::kRootFolderID, kSpotlightFolder);
  return status;
}

StatusCode DirectoryBuilderClass::CreateMarkerFile(uint32_t parentCNID, uint32_t specialIndex) {
  if (!mIsHFSPlus) return kNoErr;
  uint8_t key[kCatalogKeyRoom] = {};
  MakeCatalogKey(parentCNID, specialIndex, key);
  // An item of that name, whatever its kind, stays and no marker is made.
  StatusCode status = mCatalogTree.SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  if (status == kNoErr) return kNoErr;
  if (status != kBTRecordNotFoundErr) return status;

  // A free CNID: no more CNIDs can be taken than the catalog holds records.
  const BTreeControlBlock* control = nullptr;
  if (status = GetTreeControlBlock(mCatalogTree, &control); status != kNoErr) return status;
  const uint64_t tries = uint64_t(control->leafRecords) + 2;
  uint32_t cnid = 0;
  status = kBuilderDuplicateCNID;
  for (uint64_t i = 0; i < tries && status == kBuilderDuplicateCNID; ++i) {
    cnid = NextCatalogID();
    SetNextCatalogID(std::max(cnid + 1, kFirstUserCNID));
    status = ClaimCNID(cnid);
  }
  if (status != kNoErr) return status;

  uint8_t record[hfspluscat::kFileRecordSize] = {};
  StoreU16(record + hfspluscat::kRecordType, uint16_t(hfspluscat::kFileRecord));
  StoreU32(record + hfspluscat::kFileID, cnid);
  for (size_t date = 0; date < 4; ++date) StoreU32(record + hfspluscat::kCreateDate + 4 * date, mBuildDate);
  StoreU32(record + hfspluscat::kOwnerID, kMarkerOwner);
  StoreU32(record + hfspluscat::kGroupID, kMarkerOwner);
  StoreU16(record + hfspluscat::kFileMode, kMarkerMode);
  uint16_t name[kUnicodeNameUnits] = {};
  StoreU32(record + hfspluscat::kTextEncoding, GetSpecialName(specialIndex, name, nullptr));
  StoreU32(record + hfspluscat::kUserInfo + finderinfo::kFileType, FourCC("Temp"));
  StoreU32(record + hfspluscat::kUserInfo + finderinfo::kFileCreator, FourCC("DupR"));
  return AddFileRecord(key, record, hfspluscat::kFileRecordSize, 1, 0, true);
}
