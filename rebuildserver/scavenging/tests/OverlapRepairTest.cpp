// The repair of overlapped files after the write-back, on populated volumes on loop devices where
// two files were made to share blocks: the file to duplicate gets blocks of its own with its
// bytes, the other keeps its own, the progress advances by the copied sectors, and fsck and The
// Sleuth Kit agree; special-file pairs are dropped without a copy, a full volume is refused before
// anything is written, a symbolic link keeps its target, and the indexing markers and disabled
// folders of the rebuilt root are lifted while a user's own file of a marker's name stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileDuplication.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "OfflineVolume.h"
#include "OverlapRepairSupport.h"
#include "TempDir.h"
#include "VerifiedCopyIO.h"
#include "VolumeImages.h"

using namespace overlaptest;

namespace {

// Steps a linear congruential generator once per byte and keeps bits 16 to 23 of its state. A size
// and seed give the same bytes on each run, and different seeds keep one file's blocks from
// passing for another's when contents are compared.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

// Needs the exact path and type, and passes over entries marked deleted, so a removed file whose
// old record can still be read does not count as present.
bool ListsName(const std::vector<bwtest::FlsEntry>& entries, const std::string& path, const std::string& type) {
  for (const bwtest::FlsEntry& e : entries)
    if (e.path == path && e.type == type && !e.deleted) return true;
  return false;
}

// The repair on a handle opened on the volume's loop device, as a session holds it.
StatusCode Duplicate(RepairsOn& on, uint64_t largestTransfer) {
  return on.repairs->DuplicateOverlappedFiles(largestTransfer);
}

class OverlapRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
  }
  bwtest::TempDir dir;
  RecordingProgress progress;
};

// A fills 256 blocks and B three. After ShareBlocks, B's record points at blocks 10 to 12 of A, so
// the bytes to preserve are A's from offset 40960 and no longer the pattern B was written with.
TEST_F(OverlapRepairTest, TheSmallerFileGetsItsOwnBlocksWithItsBytesAndTheOtherKeepsItsOwn) {
  const std::string a = Pattern(1 << 20, 1), b = Pattern(12 << 10, 2);
  Volume v(dir, {{"A", HostItem::File, a}, {"B", HostItem::File, b}});
  ShareBlocks(v.Device(), "B", "A", 10);
  const RootItem before = FindRootItem(v.Device(), "B");
  const RootItem itemA = FindRootItem(v.Device(), "A");
  const std::string shared = a.substr(10 * 4096, 12 << 10);
  ASSERT_EQ(bwtest::Icat("/dev/" + v.Device(), before.cnid), shared);
  // Read after ShareBlocks gave B's old blocks back to the bitmap, so a copy of three blocks must
  // leave exactly three fewer than this.
  const uint32_t freeBefore = HeaderFreeBlocks(v.Device());
  // fsck has to find the overlap first; otherwise its good verdict at the end would prove nothing
  // about the repair.
  EXPECT_NE(bwtest::Fsck("/dev/" + v.Device()).output.find("Overlapped"), std::string::npos);

  // The fields are the size of the file to duplicate, the CNID to keep, the CNID to duplicate and
  // the size of the kept file.
  RepairsOn on(v.Device(), {{12 << 10, itemA.cnid, before.cnid, 1 << 20}});
  uint64_t largest = 0;
  ASSERT_EQ(on.repairs->CountOverlappedFileBlocks(&largest), kNoErr);
  // 12288 bytes to copy make 24 sectors of 512 bytes; A's size does not enter the total. With a
  // single pair, the largest copy equals the total.
  EXPECT_EQ(progress.resetTotal, 24);
  EXPECT_EQ(largest, 24u);
  ASSERT_EQ(Duplicate(on, 65536), kNoErr);
  EXPECT_EQ(progress.added, 24u);
  EXPECT_EQ(progress.phasesCompleted, 1);
  EXPECT_EQ(on.PairsLeft(), 0u);

  const RootItem after = FindRootItem(v.Device(), "B");
  // The file keeps its CNID and only its extent moves. A's extent is compared too, since moving
  // either file would end the overlap.
  EXPECT_EQ(after.cnid, before.cnid);
  EXPECT_NE(after.first.startBlock, before.first.startBlock);
  EXPECT_EQ(after.dataBlocks, 3u);
  EXPECT_EQ(FindRootItem(v.Device(), "A").first, itemA.first);
  EXPECT_EQ(HeaderFreeBlocks(v.Device()), freeBefore - 3);
  // Of the mask's three bits, 0x0100 must be set and 0x4000 and 0x0800 clear once the repair is
  // done.
  EXPECT_EQ(HeaderAttributes(v.Device()) & 0x4900u, 0x0100u);
  const std::string device = "/dev/" + v.Device();
  EXPECT_EQ(bwtest::Icat(device, after.cnid), shared);
  EXPECT_EQ(bwtest::Icat(device, itemA.cnid), a);
  const bwtest::FsckVerdict fsck = bwtest::Fsck(device);
  EXPECT_TRUE(fsck.ok) << fsck.output;
}

// CNIDs 4 and 5 are the catalog and bad block files of HFS Plus, below the range given to user
// files. The second pair also has zero sizes and no file to keep.
TEST_F(OverlapRepairTest, APairWhoseFileToDuplicateIsASpecialFileIsDroppedWithoutACopy) {
  Volume v(dir, {{"A", HostItem::File, Pattern(40000, 3)}});
  const uint32_t a = FindRootItem(v.Device(), "A").cnid;
  RepairsOn on(v.Device(), {{8192, a, 4, 40960}, {0, 0, 5, 0}});
  const std::string imageBefore = bwtest::ReadFileBytes(v.image);
  on.repairs->CountOverlappedFileBlocks(nullptr);
  // The recorder starts at -1, so 0 shows that a total was really set.
  EXPECT_EQ(progress.resetTotal, 0);
  ASSERT_EQ(Duplicate(on, 65536), kNoErr);
  EXPECT_EQ(on.PairsLeft(), 0u);
  EXPECT_EQ(progress.added, 0u);
  EXPECT_EQ(bwtest::ReadFileBytes(v.image), imageBefore);
}

TEST_F(OverlapRepairTest, AFullVolumeIsRefusedWithNoSpaceBeforeAnythingIsWritten) {
  const std::string a = Pattern(200000, 4);
  Volume v(dir, {{"A", HostItem::File, a}, {"B", HostItem::File, Pattern(8192, 5)}});
  ShareBlocks(v.Device(), "B", "A", 0);
  // This has to follow ShareBlocks, which frees B's two old blocks. In the other order those two
  // would stay free and be just enough for the copy.
  UseAllFreeSpace(v.Device());
  const RootItem b = FindRootItem(v.Device(), "B");
  RepairsOn on(v.Device(), {{8192, FindRootItem(v.Device(), "A").cnid, b.cnid, 200704}});
  const std::string imageBefore = bwtest::ReadFileBytes(v.image);
  EXPECT_EQ(Duplicate(on, 65536), kNoSpaceErrno);
  EXPECT_EQ(progress.added, 0u);
  EXPECT_EQ(bwtest::ReadFileBytes(v.image), imageBefore);
}

TEST_F(OverlapRepairTest, AFileThatFreeSpaceHoldsOnlyInPiecesGetsOverflowRecords) {
  const std::string a = Pattern(200000, 7), b = Pattern(40000, 8);
  Volume v(dir, {{"A", HostItem::File, a}, {"B", HostItem::File, b}});
  ShareBlocks(v.Device(), "B", "A", 20);
  const RootItem itemA = FindRootItem(v.Device(), "A"), before = FindRootItem(v.Device(), "B");
  // First everything is marked in use, then every other block of the former free extents is
  // released. No two free blocks adjoin, so B's ten blocks (40000 bytes rounded up to 40960)
  // cannot be placed in one run.
  FreeEveryOtherBlock(v.Device(), UseAllFreeSpace(v.Device()));
  RepairsOn on(v.Device(), {{40960, itemA.cnid, before.cnid, 200704}});
  ASSERT_EQ(Duplicate(on, 1 << 20), kNoErr);
  // Ten one-block pieces: eight in the record, two in an overflow record.
  const std::vector<BuilderExtent> extents = DataExtents(v.Device(), "B");
  ASSERT_EQ(extents.size(), 10u);
  for (const BuilderExtent& e : extents) {
    EXPECT_EQ(e.blockCount, 1u);
    EXPECT_FALSE(e.startBlock >= itemA.first.startBlock && e.startBlock < itemA.first.startBlock + itemA.first.blockCount);
  }
  const std::string device = "/dev/" + v.Device();
  // Only the logical 40000 bytes are compared, from offset 81920 in A; the rest of the tenth block
  // is not part of the file.
  EXPECT_EQ(bwtest::Icat(device, before.cnid), a.substr(20 * 4096, 40000));
  EXPECT_EQ(bwtest::Icat(device, itemA.cnid), a);
  // The blocks set aside here belong to no file; fsck sees no other problem.
  EXPECT_EQ(bwtest::Fsck(device).output.find("Overlapped"), std::string::npos);
}

TEST_F(OverlapRepairTest, ASymbolicLinkSharingAFilesBlockGetsItsOwnWithTheSameTarget) {
  // The block the link comes to share starts with its own target.
  const std::string target = "some/where/else";
  std::string a = Pattern(100000, 6);
  // Replaces 15 bytes with 15, so A keeps its 100000 bytes and 25 blocks, and its block 5, at
  // offset 20480, begins with the target.
  a.replace(5 * 4096, target.size(), target);
  Volume v(dir, {{"A", HostItem::File, a}, {"link", HostItem::Symlink, target}});
  ShareBlocks(v.Device(), "link", "A", 5);
  const RootItem link = FindRootItem(v.Device(), "link");
  ASSERT_EQ(bwtest::Icat("/dev/" + v.Device(), link.cnid), target);
  RepairsOn on(v.Device(), {{4096, FindRootItem(v.Device(), "A").cnid, link.cnid, 102400}});
  ASSERT_EQ(Duplicate(on, 4096), kNoErr);
  const RootItem after = FindRootItem(v.Device(), "link");
  EXPECT_NE(after.first.startBlock, link.first.startBlock);
  const std::string device = "/dev/" + v.Device();
  EXPECT_EQ(bwtest::Icat(device, link.cnid), target);
  EXPECT_EQ(bwtest::Icat(device, FindRootItem(v.Device(), "A").cnid), a);
  EXPECT_TRUE(ListsName(bwtest::Fls(device), "link", "l/l"));
  const bwtest::FsckVerdict fsck = bwtest::Fsck(device);
  EXPECT_TRUE(fsck.ok) << fsck.output;
}

TEST_F(OverlapRepairTest, MarkersAreRemovedAndDisabledFoldersRenamedBackButAUsersFileStays) {
  Volume v(dir, {{".metadata_never_index", HostItem::File, "mine"},
                 {".DocumentRevisionsDisabled", HostItem::File, ""},
                 {".Spotlight-V100", HostItem::File, ""},
                 {".Spotlight-V100.BK-Disabled", HostItem::Folder, ""},
                 {".Spotlight-V100.BK-Disabled/store.db", HostItem::File, "index"},
                 {".DocumentRevisions-V100.BK-Disabled", HostItem::Folder, ""},
                 {"Docs", HostItem::Folder, ""}});
  // The two files given this type and creator are expected to go; the user's file has a marker's
  // name but another type and creator.
  SetFinderType(v.Device(), ".DocumentRevisionsDisabled", "Temp", "DupR");
  SetFinderType(v.Device(), ".Spotlight-V100", "Temp", "DupR");
  SetFinderType(v.Device(), ".metadata_never_index", "TEXT", "ttxt");
  const uint32_t spotlight = FindRootItem(v.Device(), ".Spotlight-V100.BK-Disabled").cnid;
  RepairsOn on(v.Device(), {});
  // The marker file named .Spotlight-V100 must go first, because the disabled folder can take that
  // name back only once it is free.
  ASSERT_EQ(on.repairs->RemoveIndexingSuppression(), kNoErr);
  ASSERT_EQ(on.repairs->RestoreIndexingFolders(), kNoErr);

  const std::string device = "/dev/" + v.Device();
  const std::vector<bwtest::FlsEntry> entries = bwtest::Fls(device);
  EXPECT_TRUE(ListsName(entries, ".metadata_never_index", "r/r"));
  EXPECT_FALSE(ListsName(entries, ".DocumentRevisionsDisabled", "r/r"));
  EXPECT_TRUE(ListsName(entries, ".Spotlight-V100", "d/d"));
  EXPECT_TRUE(ListsName(entries, ".Spotlight-V100/store.db", "r/r"));
  EXPECT_TRUE(ListsName(entries, ".DocumentRevisions-V100", "d/d"));
  EXPECT_FALSE(ListsName(entries, ".Spotlight-V100.BK-Disabled", "d/d"));
  // The same CNID shows a rename rather than a new folder. It is also why store.db is still found
  // beneath it: catalog keys name the parent by CNID.
  EXPECT_EQ(FindRootItem(v.Device(), ".Spotlight-V100").cnid, spotlight);
  EXPECT_EQ(HeaderAttributes(v.Device()) & 0x4900u, 0x0100u);
  const bwtest::FsckVerdict fsck = bwtest::Fsck(device);
  EXPECT_TRUE(fsck.ok) << fsck.output;
  // Nothing is left to do a second time.
  const std::string imageAfter = bwtest::ReadFileBytes(v.image);
  ASSERT_EQ(on.repairs->RemoveIndexingSuppression(), kNoErr);
  ASSERT_EQ(on.repairs->RestoreIndexingFolders(), kNoErr);
  EXPECT_EQ(bwtest::ReadFileBytes(v.image), imageAfter);
}

}  // namespace
