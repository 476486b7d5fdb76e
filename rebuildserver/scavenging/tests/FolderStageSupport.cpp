// The folder-stage tests' volume, entries and catalog lookups.
#include "FolderStageSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "SalvagedRecords.h"
#include "SpecialNameTable.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

using namespace buildertest;

namespace foldertest {

FolderVolume::FolderVolume(bool hfsPlus, bool caseSensitive, bool withTrees)
    : vol(hfsPlus, 4096, 4096, caseSensitive) {
  vol.results.mCatalogFolderRecords = NewRecordList(1);
  vol.results.mSalvagedCatalogFolderRecords = NewRecordList(1);
  vol.results.mCatalogFileRecords = NewRecordList(1);
  vol.results.mSalvagedCatalogFileRecords = NewRecordList(1);
  if (withTrees) {
    vol.AttachWithTrees(b);
  } else {
    vol.Attach(b);
  }
  // The keys and dates a build sets before its pipeline.
  b.MakeCatalogKey(hfsid::kRootFolderID, specialname::kFileLinkFolder, b.mFileLinkFolderKey);
  b.MakeCatalogKey(hfsid::kRootFolderID, specialname::kDirLinkFolder, b.mDirLinkFolderKey);
  b.MakeCatalogKey(hfsid::kRootFolderID, specialname::kTrashes, b.mTrashesKey);
  b.MakeCatalogKey(hfsid::kRootFolderID, specialname::kVolumeSettings, b.mVolumeSettingsFolderKey);
  b.mBuildDate = 0xC0000000;
  b.mMissingFolderNumber = 1;
}

FolderVolume::~FolderVolume() = default;

StatusCode FolderVolume::RunPipeline() {
  ManualClockScope clock;
  return b.RunBuildPipeline(&vol.results);
}

void FolderVolume::Fill(QFList* list, const std::vector<Entry>& entries) {
  const bool plus = vol.hfsPlus;
  // Entries go to the head of a list: made last to first, they are met first to last.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::vector<uint8_t> key, data;
    if (it->thread) {
      key.assign(kCatalogKeyRoom, 0);
      MakeThreadKey(it->cnid, plus, key.data());
      key.resize(plus ? 8 : 7);
      data = ThreadRecord(plus, true, it->parent, it->name, std::string(it->name.begin(), it->name.end()));
    } else {
      key = CatalogKey(plus, it->parent, it->name);
      key.resize(plus ? 2 + LoadU16(key.data()) : 1 + size_t(key[0]));
      data = it->record.empty() ? FolderRecord(plus, it->cnid) : it->record;
    }
    ASSERT_EQ(MakeScavengedEntry(list, key.data(), uint32_t(key.size()), data.data(), uint32_t(data.size()),
                                 it->confidence, 0),
              kNoErr);
  }
}

void FolderVolume::AddFile(QFList* list, uint32_t parent, uint32_t cnid, const std::u16string& name) {
  std::vector<uint8_t> key = CatalogKey(vol.hfsPlus, parent, name);
  key.resize(vol.hfsPlus ? 2 + LoadU16(key.data()) : 1 + size_t(key[0]));
  std::vector<uint8_t> data = FileRecord(vol.hfsPlus, cnid);
  // As an intact volume has it: an HFS Plus file says that its thread exists.
  if (vol.hfsPlus) StoreU16(data.data() + hfspluscat::kFlags, 0x02);
  ASSERT_EQ(MakeScavengedEntry(list, key.data(), uint32_t(key.size()), data.data(), uint32_t(data.size()), 6, 0),
            kNoErr);
}

void FolderVolume::MakeRoot() {
  ASSERT_EQ(b.CreateMissingFolder(hfsid::kRootFolderID, hfsid::kRootParentID, specialname::kUntitled, 0), kNoErr);
}

bool FolderVolume::Has(uint32_t cnid) {
  uint8_t key[kCatalogKeyRoom] = {};
  return GetCatalogRecordByID(&b.mCatalogTree, vol.hfsPlus, cnid, key, nullptr, 0) == kNoErr;
}

uint32_t FolderVolume::ParentOf(uint32_t cnid) {
  uint8_t key[kCatalogKeyRoom] = {};
  EXPECT_EQ(GetCatalogRecordByID(&b.mCatalogTree, vol.hfsPlus, cnid, key, nullptr, 0), kNoErr) << cnid;
  return LoadU32(key + 2);
}

std::u16string FolderVolume::NameOf(uint32_t cnid) {
  uint8_t key[kCatalogKeyRoom] = {};
  EXPECT_EQ(GetCatalogRecordByID(&b.mCatalogTree, true, cnid, key, nullptr, 0), kNoErr) << cnid;
  return KeyName(key);
}

std::string FolderVolume::HFSNameOf(uint32_t cnid) {
  uint8_t key[kCatalogKeyRoom] = {};
  EXPECT_EQ(GetCatalogRecordByID(&b.mCatalogTree, false, cnid, key, nullptr, 0), kNoErr) << cnid;
  return std::string(reinterpret_cast<const char*>(key + 7), key[6]);
}

std::vector<uint8_t> FolderVolume::RecordOf(uint32_t cnid) {
  uint8_t key[kCatalogKeyRoom] = {};
  std::vector<uint8_t> record(kCatalogRecordBufferSize, 0);
  uint16_t size = 0;
  EXPECT_EQ(GetCatalogRecordByID(&b.mCatalogTree, vol.hfsPlus, cnid, key, record.data(), 0, &size), kNoErr) << cnid;
  record.resize(std::min<size_t>(size, record.size()));
  return record;
}

std::vector<uint32_t> FolderVolume::FoldersIn(uint32_t parent) {
  std::vector<uint32_t> out;
  const uint16_t folderType = vol.hfsPlus ? uint16_t(hfspluscat::kFolderRecord) : hfscat::kFolderRecord;
  for (const Leaf& leaf : Leaves(b.mCatalogTree)) {
    if (LoadU32(leaf.key.data() + 2) != parent || LoadU16(leaf.data.data()) != folderType) continue;
    out.push_back(LoadU32(leaf.data.data() + (vol.hfsPlus ? hfspluscat::kFolderID : hfscat::kFolderID)));
  }
  return out;
}

size_t FolderVolume::CountStarts(uint32_t item) const {
  return size_t(std::count(sink.lines.begin(), sink.lines.end(), "start " + std::to_string(item)));
}

}  // namespace foldertest
