// Host trees and catalog listings of the server's whole-volume rebuild tests.
#include "RebuildRunSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <fstream>

#include "HfsFixtureTool.h"
#include "JournalBuilder.h"
#include "LoopDevice.h"
#include "btree/LeafRecordWalk.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeTrees.h"

namespace rebuildrun {

void DatedFile(const std::string& path, size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  std::ofstream(path, std::ios::binary) << bytes;
  const timespec when{1577836800 + seed * 60, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void SetAttribute(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name;
}

void FoldersOfFiles(const std::string& root, bool uniform) {
  for (int f = 0; f < 4; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    for (int i = 0; i < 12; ++i)
      DatedFile(folder + "/file " + std::to_string(i), uniform ? 1500 : size_t(i) * 1531 + size_t(f) * 97 + 1,
                f * 12 + i);
  }
}

std::string PopulatedImage(const bwtest::TempDir& dir, bwtest::VolumeKind kind, unsigned fragment,
                           const std::function<void(const std::string& root)>& fill) {
  const std::string root = dir / "tree";
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  fill(root);
  const std::string image = dir / "populated.img";
  bwtest::MakeVolume(image, {.kind = kind, .sizeBytes = 24ull << 20, .blockSize = 512, .name = "Populated"});
  std::vector<std::string> args = {"populate", image, root};
  if (fragment) args.insert(args.end(), {"--fragment", std::to_string(fragment)});
  const bwtest::CommandResult populate = bwtest::RunHfsFixture(args);
  EXPECT_EQ(populate.exitCode, 0) << populate.err;
  return image;
}

bwtest::CatalogListing OriginalListing(const std::string& image) {
  bwtest::CatalogListing listing;
  bwtest::LoopDevice loop(image, {.readOnly = true});
  VolumeTrees trees;
  const StatusCode opened = trees.Open(loop.Name().c_str(), VolumeKindWanted::Any);
  EXPECT_EQ(opened, kNoErr) << image;
  if (opened != kNoErr) return listing;
  EXPECT_EQ(bwtest::ListCatalog(trees.Catalog(), trees.IsHFSPlus(), &listing), kNoErr) << image;
  trees.Close();
  return listing;
}

std::string VolumeNameOf(const std::string& image) {
  bwtest::LoopDevice loop(image, {.readOnly = true});
  VolumeTrees trees;
  EXPECT_EQ(trees.Open(loop.Name().c_str(), VolumeKindWanted::Any), kNoErr) << image;
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize];
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  uint16_t size = 0;
  bwtest::CatalogItem root;
  const bool found =
      trees.IsOpen() &&
      GetCatalogRecordByID(trees.Catalog(), trees.IsHFSPlus(), hfsid::kRootFolderID, key, record, 0, &size) == kNoErr &&
      bwtest::ItemFromRecord(key, record, std::min<uint16_t>(size, sizeof record), trees.IsHFSPlus(), &root);
  EXPECT_TRUE(found) << image;
  trees.Close();
  return root.name;
}

bwtest::CatalogListing FinalListing(DirectoryBuilderClass& builder) {
  bwtest::CatalogListing listing;
  EXPECT_EQ(bwtest::ListCatalog(&builder.mFinalCatalogTree, builder.mIsHFSPlus, &listing), kNoErr);
  return listing;
}

RebuildBTreesRequest RequestForImage(const std::string& device, const std::string& image) {
  RebuildBTreesRequest request{};
  SetRecordText(request.mDeviceName, device.c_str());
  struct stat st {};
  EXPECT_EQ(stat(image.c_str(), &st), 0);
  request.mVolumeSectors = uint64_t(st.st_size) / 512;
  request.mCacheBudget = 1 << 20;
  const std::string raw = bwtest::ReadImageBytes(image, 1024, 512);
  memcpy(request.mVolumeHeader, raw.data(), 512);
  EXPECT_EQ(SwapVolumeHeader(request.mVolumeHeader, kSwapDiskToHost), 0);
  return request;
}

bool FindRootItem(DirectoryBuilderClass& builder, const std::string& name, RootItem* found) {
  LeafRecordWalk walk(&builder.mFinalCatalogTree);
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize];
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  uint16_t size = 0;
  for (StatusCode err = walk.First(key, record, sizeof record, &size); err == kNoErr;
       err = walk.Next(key, record, sizeof record, &size)) {
    bwtest::CatalogItem item;
    const uint16_t held = std::min<uint16_t>(size, sizeof record);
    if (!bwtest::ItemFromRecord(key, record, held, true, &item)) continue;
    if (item.parentID != hfsid::kRootFolderID || item.name != name) continue;
    found->item = item;
    if (item.kind != bwtest::ItemKind::Folder) {
      found->fileType = LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileType);
      found->creator = LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileCreator);
    }
    return true;
  }
  return false;
}

}  // namespace rebuildrun
