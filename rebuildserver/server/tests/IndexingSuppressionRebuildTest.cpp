// Indexing suppression over the whole rebuild: the 'BtrR' step of a session in this process
// scavenges and builds real volumes on loop devices, and the final catalog is looked at. An
// intact volume with the indexing service's folder in its root comes out as it went in; with
// two files sharing blocks the folder is renamed out of the way and the marker files are
// made, while read errors that leave nothing to repair after the replacement change nothing;
// a volume that still holds the markers and the renamed folder of an earlier rebuild whose
// repairs never ran loses the markers and gets the folder's name back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <string>
#include <vector>

#include "DamageTool.h"
#include "RebuiltDirectory.h"
#include "FaultyDisk.h"
#include "JournalBuilder.h"
#include "LoopDevice.h"
#include "RebuildRunSupport.h"
#include "ServerTestSupport.h"
#include "SkipReasons.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

constexpr uint32_t kMarkerType = 0x54656D70;     // 'Temp'
constexpr uint32_t kMarkerCreator = 0x44757052;  // 'DupR'
const char* const kIndexFolder = ".Spotlight-V100";
const char* const kDisabledIndexFolder = ".Spotlight-V100.BK-Disabled";
const char* const kMarkerNames[] = {".metadata_never_index", ".DocumentRevisionsDisabled", ".Spotlight-V100"};

// The Finder information of a file of the given type and creator, as populate takes it.
std::string FinderInfo(const char (&type)[5], const char (&creator)[5]) {
  std::string info(32, '\0');
  info.replace(0, 4, type, 4);
  info.replace(4, 4, creator, 4);
  return info;
}

class IndexingSuppressionRebuildTest : public rebuildrun::InProcessRebuild {
 protected:
  // A volume of folders of one-size files whose root also holds the named folder (with a
  // file in it), and whatever more adds.
  std::string VolumeWithRootFolder(const std::string& folder,
                                   const std::function<void(const std::string& root)>& more = {}) {
    return rebuildrun::PopulatedImage(env.dir, bwtest::VolumeKind::Plain, 0, [&](const std::string& root) {
      rebuildrun::FoldersOfFiles(root, true);
      ASSERT_EQ(mkdir((root + "/" + folder).c_str(), 0755), 0);
      rebuildrun::DatedFile(root + "/" + folder + "/store", 700, 90);
      if (more) more(root);
    });
  }
};

TEST_F(IndexingSuppressionRebuildTest, AnIntactVolumeKeepsTheIndexFolderAndGetsNoMarkers) {
  const std::string image = VolumeWithRootFolder(kIndexFolder);
  ASSERT_FALSE(HasFailure());
  const bwtest::CatalogListing original = rebuildrun::OriginalListing(image);
  ASSERT_FALSE(original.lines.empty());
  const RebuildBTreesResponse response = Rebuild(image, [&](RebuiltDirectory& rebuilt) {
    EXPECT_EQ(rebuilt.Counts().overlappedFiles, 0u);
    const bwtest::CatalogListing final = rebuildrun::FinalListing(rebuilt);
    EXPECT_EQ(final.lines, original.lines);
    rebuildrun::RootItem item;
    ASSERT_TRUE(rebuildrun::FindRootItem(rebuilt, kIndexFolder, &item));
    EXPECT_EQ(item.item.kind, bwtest::ItemKind::Folder);
  });
  EXPECT_EQ(response.mHasOverlappedFiles, 0);
  EXPECT_EQ(env.Find("overlapped files detected"), std::string::npos);
}

TEST_F(IndexingSuppressionRebuildTest, OverlappedFilesDisableTheIndexFolderAndMakeTheMarkers) {
  const std::string image = VolumeWithRootFolder(kIndexFolder);
  ASSERT_FALSE(HasFailure());
  bwtest::DamageOptions options;
  options.seed = 1;
  ASSERT_EQ(bwtest::DamageImage(image, "cross-linked-files", options).exitCode, 0);
  const bwtest::CatalogListing original = rebuildrun::OriginalListing(image);
  const RebuildBTreesResponse response = Rebuild(image, [&](RebuiltDirectory& rebuilt) {
    EXPECT_EQ(rebuilt.Counts().overlappedFiles, 2u);
    rebuildrun::RootItem folder;
    ASSERT_TRUE(rebuildrun::FindRootItem(rebuilt, kDisabledIndexFolder, &folder));
    EXPECT_EQ(folder.item.kind, bwtest::ItemKind::Folder);
    std::vector<uint32_t> markerIDs;
    for (const char* name : kMarkerNames) {
      SCOPED_TRACE(name);
      rebuildrun::RootItem marker;
      ASSERT_TRUE(rebuildrun::FindRootItem(rebuilt, name, &marker));
      EXPECT_EQ(marker.item.kind, bwtest::ItemKind::File);
      EXPECT_EQ(marker.fileType, kMarkerType);
      EXPECT_EQ(marker.creator, kMarkerCreator);
      EXPECT_EQ(marker.item.dataSize + marker.item.rsrcSize, 0u);
      EXPECT_GE(marker.item.cnid, 16u);
      markerIDs.push_back(marker.item.cnid);
    }
    std::sort(markerIDs.begin(), markerIDs.end());
    EXPECT_EQ(std::adjacent_find(markerIDs.begin(), markerIDs.end()), markerIDs.end()) << "one CNID each";
    // Besides the renamed folder and the three markers, every item is there as before.
    const bwtest::CatalogListing final = rebuildrun::FinalListing(rebuilt);
    EXPECT_EQ(final.lines.size(), original.lines.size() + 3);
    for (const std::string& line : original.lines) {
      if (line.find("/" + std::string(kIndexFolder)) != std::string::npos) continue;
      EXPECT_NE(std::find(final.lines.begin(), final.lines.end(), line), final.lines.end()) << line;
    }
    const std::string movedStore = "/" + std::string(kDisabledIndexFolder) + "/store";
    EXPECT_NE(std::find_if(final.lines.begin(), final.lines.end(),
                           [&](const std::string& line) { return line.find(movedStore) != std::string::npos; }),
              final.lines.end());
  });
  EXPECT_EQ(response.mHasOverlappedFiles, 1);
}

// The bytes of the catalog file's last node in its first extent (a free node on these volumes).
std::pair<uint64_t, uint64_t> LastCatalogNode(const std::string& image) {
  const std::string header = bwtest::ReadImageBytes(image, 1024, 512);
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  const uint64_t blockSize = LoadBE32(h + vhdr::kBlockSize);
  const uint8_t* extent = h + vhdr::kCatalogFile + hfsplusfork::kExtents;
  const uint64_t catalogStart = LoadBE32(extent + hfsplusext::kStartBlock) * blockSize;
  const uint64_t catalogBytes = LoadBE32(extent + hfsplusext::kBlockCount) * blockSize;
  const std::string catalogHeader = bwtest::ReadImageBytes(image, catalogStart, 512);
  const uint64_t nodeSize = LoadBE16(reinterpret_cast<const uint8_t*>(catalogHeader.data()) + 32);
  EXPECT_GE(catalogBytes, 4 * nodeSize);
  return {catalogStart + catalogBytes - nodeSize, nodeSize};
}

// Read errors that leave nothing to repair after the replacement keep the indexing services
// on: one while scavenging (a free catalog node), one in the build's last walk (the resource
// fork of a custom-icon file). Both are reported as I/O errors.
TEST_F(IndexingSuppressionRebuildTest, ReadErrorsThatLeaveNoRepairsChangeNothingOfIndexing) {
  BW_REQUIRE_FAULTY_DISK();
  const std::string forkText = "icon fork of the rebuild test ";
  std::string fork;
  while (fork.size() < 3000) fork += forkText;
  const std::string image = VolumeWithRootFolder(kIndexFolder, [&](const std::string& root) {
    std::string folderInfo(32, '\0');
    folderInfo[8] = 0x04;  // the custom-icon Finder flag
    rebuildrun::SetAttribute(root + "/folder 1", "com.apple.FinderInfo", folderInfo);
    rebuildrun::DatedFile(root + "/folder 1/Icon\r", 0, 93);
    rebuildrun::SetAttribute(root + "/folder 1/Icon\r", "com.apple.ResourceFork", fork);
  });
  ASSERT_FALSE(HasFailure());
  const size_t iconFork = bwtest::ReadImageBytes(image, 0, 24ull << 20).find(forkText);
  ASSERT_NE(iconFork, std::string::npos);
  const std::pair<uint64_t, uint64_t> node = LastCatalogNode(image);
  for (const bool inTheBuild : {false, true}) {
    SCOPED_TRACE(inTheBuild ? "the icon's fork" : "a free catalog node");
    bwtest::FaultyDisk disk(image);
    if (inTheBuild) {
      disk.FailReads(iconFork, 2048, -1);
    } else {
      disk.FailReads(node.first, node.second, -1);
    }
    const RebuildBTreesResponse response = RebuildOn(disk.Name(), image, [&](RebuiltDirectory& rebuilt) {
      EXPECT_EQ(rebuilt.BuildIOErrors(), inTheBuild);
      rebuildrun::RootItem item;
      EXPECT_TRUE(rebuildrun::FindRootItem(rebuilt, kIndexFolder, &item));
      for (const char* name : {kDisabledIndexFolder, ".metadata_never_index", ".DocumentRevisionsDisabled"})
        EXPECT_FALSE(rebuildrun::FindRootItem(rebuilt, name, &item)) << name;
    });
    EXPECT_EQ(response.mIOErrors, 1);
    EXPECT_EQ(response.mHasOverlappedFiles, 0);
  }
}

TEST_F(IndexingSuppressionRebuildTest, TheMarkersOfAnEarlierRebuildAreDroppedAndTheFolderNamedBack) {
  // What a rebuild leaves when its repairs never ran: the renamed folder and the markers; and
  // a user's own file of a marker's name, which is no marker.
  const std::string image = VolumeWithRootFolder(kDisabledIndexFolder, [](const std::string& root) {
    for (const char* name : {".Spotlight-V100", ".DocumentRevisionsDisabled"}) {
      rebuildrun::DatedFile(root + "/" + name, 0, 91);
      rebuildrun::SetAttribute(root + "/" + name, "com.apple.FinderInfo", FinderInfo("Temp", "DupR"));
    }
    rebuildrun::DatedFile(root + "/.metadata_never_index", 0, 92);
    rebuildrun::SetAttribute(root + "/.metadata_never_index", "com.apple.FinderInfo", FinderInfo("TEXT", "ttxt"));
  });
  ASSERT_FALSE(HasFailure());
  const RebuildBTreesResponse response = Rebuild(image, [&](RebuiltDirectory& rebuilt) {
    EXPECT_EQ(rebuilt.Counts().overlappedFiles, 0u);
    rebuildrun::RootItem item;
    ASSERT_TRUE(rebuildrun::FindRootItem(rebuilt, kIndexFolder, &item));
    EXPECT_EQ(item.item.kind, bwtest::ItemKind::Folder);
    EXPECT_FALSE(rebuildrun::FindRootItem(rebuilt, kDisabledIndexFolder, &item));
    EXPECT_FALSE(rebuildrun::FindRootItem(rebuilt, ".DocumentRevisionsDisabled", &item));
    ASSERT_TRUE(rebuildrun::FindRootItem(rebuilt, ".metadata_never_index", &item));
    EXPECT_EQ(item.fileType, 0x54455854u);  // 'TEXT'
  });
  EXPECT_EQ(response.mHasOverlappedFiles, 0);
}

}  // namespace
