// The checks that look inside files, reading forks written into an mkfs.hfsplus image through
// a loop device as the builder's working trees describe them: custom-icon files (resource fork
// or data fork, damaged maps, forks that cannot be opened), directory-link aliases compared with
// the template, and a read error that switches every later check off without reading.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BuilderTestSupport.h"
#include "FaultyDisk.h"
#include "ForkCheckSupport.h"
#include "LoopDevice.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeFileReader.h"

using namespace buildertest;
using namespace forkchecktest;

namespace {

// The builder is told that this is the folder of directory links, and the matching aliases below
// carry the same number; an alias with another folder would not fit the template.
constexpr uint32_t kDirLinks = 13;

// The two halves of a file live apart here: its catalog record goes into the builder's working
// tree, its fork into the image on disk. Tests add their files first, then open the image as a
// device, then run the checks. The reader and the opened flag are handed to each check in turn, so
// later checks go on with what the first one opened.
class ResourceForkChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DescribeImage(vol);
    vol.AttachWithTrees(b);
    b.StateForTests().mDirLinkFolderID = kDirLinks;
  }
  // A file in the root whose forks are written into the image (empty: no fork).
  std::vector<uint8_t> AddFile(uint32_t cnid, const std::u16string& name, const std::string& data,
                               const std::string& resource, uint64_t resourceLogical = ~uint64_t{0}) {
    std::vector<uint8_t> r = FileRecord(true, cnid);
    if (!data.empty()) image.PlaceFork(data, r.data() + hfspluscat::kDataFork);
    if (!resource.empty()) image.PlaceFork(resource, r.data() + hfspluscat::kResourceFork, resourceLogical);
    InsertItem(b, false, 2, cnid, name, r);
    return r;
  }
  std::vector<uint8_t> AddAlias(uint32_t cnid, const std::u16string& name, const std::string& fork) {
    std::vector<uint8_t> r = DirLinkRecord(cnid, 0, 0, false);
    image.PlaceFork(fork, r.data() + hfspluscat::kResourceFork);
    InsertItem(b, false, 2, cnid, name, r);
    return r;
  }
  // Has the builder make the alias, so the expected bytes come from the same template the check
  // compares with. Its size is 464 bytes: the 468-byte case below adds 4 to it.
  static std::string Alias(uint32_t createDate, uint16_t volumeType, uint32_t folder, uint32_t target) {
    std::string bytes(DirectoryBuilderClass::kDirLinkAliasSize, '\0');
    DirectoryBuilderClass::MakeDirLinkAlias(createDate, volumeType, folder, target,
                                            reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
  }
  void UseDevice(const std::string& name) {
    // A failed ASSERT leaves this helper only; the builder would then have no volume, and the test
    // would run on.
    ASSERT_EQ(volume.OpenDevice(name.c_str()), kNoErr);
    b.UseVolume(volume);
  }

  TestVolume vol{true, kBlockSize, kTotalBlocks};
  VolumeHandle volume;
  DirectoryBuilderClass b;
  RecordingSink sink;
  QuietProgress progress;
  ForkImage image;
  std::unique_ptr<VolumeFileReader> reader;
  bool opened = false;
};

TEST_F(ResourceForkChecksTest, CustomIconFilesAreJudgedByTheirResourceMaps) {
  BW_REQUIRE_LOOP_DEVICES();
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    bool valid;
    bool damaged;
  };
  // To count as an icon, a resource needs both an icon type and the ID -16455. The "icns" resource
  // with ID 128 further down has the right type and still fails.
  const std::string iconMap = ResourceFork({{FourCC("icns"), -16455, std::string(600, 'i')}});
  std::string damagedMap = ResourceFork({{FourCC("icns"), -16455, std::string(600, 'i')}});
  // Bytes 4 to 7 of a resource fork hold the offset of its map, in big-endian order. This offset
  // lies far beyond the fork, while the rest of the file stays as in the good case.
  StoreBE32(reinterpret_cast<uint8_t*>(&damagedMap[4]), 0x7FFFFFF0);  // the map lies past the fork
  // Building this list also writes the forks and inserts the records, since AddFile runs for each
  // row. It has to stay ahead of the loop device.
  std::vector<Case> cases = {
      {"icon resource kept in the data fork", AddFile(20, u"Icon\r", iconMap, ""), true, false},
      {"icon resource in the resource fork", AddFile(21, u"Icon1", "", iconMap), true, false},
      {"small icon type in the resource fork",
       AddFile(22, u"Icon2", "", ResourceFork({{FourCC("ics#"), -16455, std::string(64, 's')}})), true, false},
      {"icon type with another ID", AddFile(23, u"Icon3", "", ResourceFork({{FourCC("icns"), 128, "x"}})), false,
       false},
      {"damaged map", AddFile(24, u"Icon4", "", damagedMap), false, true},
      {"no fork at all", AddFile(25, u"Icon5", "", ""), false, false},
  };
  // Forks that cannot be opened (extents past the volume's end): a large one is presumed an icon.
  for (auto [cnid, size, valid] : {std::tuple{26u, 2000u, true}, std::tuple{27u, 1000u, false}}) {
    std::vector<uint8_t> r = FileRecord(true, cnid);
    // The fork is described by hand and nothing is written: one block that starts 10 blocks past
    // the end of the volume. The two files differ in size alone, and the size decides: 2000 bytes
    // passes as an icon, 1000 does not, and neither is called damaged.
    uint8_t* fork = r.data() + hfspluscat::kResourceFork;
    StoreU64(fork + hfsplusfork::kLogicalSize, size);
    StoreU32(fork + hfsplusfork::kTotalBlocks, 1);
    StoreU32(fork + hfsplusfork::kExtents, kTotalBlocks + 10);
    StoreU32(fork + hfsplusfork::kExtents + 4, 1);
    InsertItem(b, false, 2, cnid, u"Unreadable" + std::u16string(1, char16_t(u'0' + cnid % 10)), r);
    cases.push_back({size > 1300 ? "2000 bytes, cannot be opened" : "1000 bytes, cannot be opened", r, valid, false});
  }
  bwtest::LoopDevice loop(image.Path(), {true});
  UseDevice(loop.Name());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key names the file as the catalog holds it.
    std::vector<uint8_t> key(kCatalogKeyRoom), record(kCatalogRecordBufferSize);
    // Fetches the key by CNID from the working catalog. The record read along with it is not used;
    // the check gets the one kept in the case.
    ASSERT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, LoadU32(c.record.data() + hfspluscat::kFileID), key.data(),
                                   record.data(), 0),
              kNoErr);
    bool damaged = false;
    EXPECT_EQ(b.CheckCustomIconFile(key.data(), c.record.data(), &reader, &opened, &damaged), c.valid);
    EXPECT_EQ(damaged, c.damaged);
  }
  EXPECT_TRUE(opened);
  // This also guards the results above. Once an I/O error is noted, each later check answers
  // "valid", so a damaged map or a fork that cannot be opened must not count as one.
  EXPECT_FALSE(b.StateForTests().mScavengeIOErrors);
  EXPECT_FALSE(b.StateForTests().mBuildIOErrors);
}

TEST_F(ResourceForkChecksTest, DirectoryLinkAliasesAreComparedWithTheTemplate) {
  BW_REQUIRE_LOOP_DEVICES();
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    uint32_t target;          // given to the check
    bool matches;
    uint32_t targetAfter;
  };
  const std::string exact = Alias(kVolumeCreateDate, 0, kDirLinks, 60);
  // A target other than 0 is compared with the alias and left alone. With 0 the target is read
  // from the alias, and the creation date and folder are not compared: date 7 and folder 99 still
  // match and give 77. The target is written even when the answer is no, as with the fork of "z"
  // bytes, where it becomes 0x7A7A7A7A; take it only after a match.
  const std::vector<Case> cases = {
      {"the alias the system writes", AddAlias(30, u"l0", exact), 60, true, 60},
      {"another volume-type word", AddAlias(31, u"l1", Alias(kVolumeCreateDate, 5, kDirLinks, 60)), 60, true, 60},
      {"a 468-byte fork", AddAlias(32, u"l2", exact + std::string(4, '\0')), 60, false, 60},
      {"another target", AddAlias(33, u"l3", Alias(kVolumeCreateDate, 0, kDirLinks, 61)), 60, false, 60},
      {"another volume's date", AddAlias(34, u"l4", Alias(kVolumeCreateDate + 1, 0, kDirLinks, 60)), 60, false, 60},
      {"target unknown: taken from the alias, date and folder ignored",
       AddAlias(35, u"l5", Alias(7, 0, 99, 77)), 0, true, 77},
      {"target unknown, but not an alias", AddAlias(36, u"l6", std::string(464, 'z')), 0, false, 0x7A7A7A7A},
      {"no resource fork blocks: nothing to check", [&] {
         // Run on the spot to make one record without PlaceFork, so that its resource fork has no
         // blocks. There is nothing to compare, and the link passes.
         std::vector<uint8_t> r = DirLinkRecord(37, 0, 0, false);
         InsertItem(b, false, 2, 37, u"l7", r);
         return r;
       }(),
       60, true, 60},
  };
  bwtest::LoopDevice loop(image.Path(), {true});
  UseDevice(loop.Name());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> key(kCatalogKeyRoom), record(kCatalogRecordBufferSize);
    ASSERT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, LoadU32(c.record.data() + hfspluscat::kFileID), key.data(),
                                   record.data(), 0),
              kNoErr);
    // The check may write the target, so it works on a copy; the case keeps the value that was
    // given.
    uint32_t target = c.target;
    EXPECT_EQ(b.CheckDirLinkAlias(key.data(), c.record.data(), &target, &reader, &opened), c.matches);
    EXPECT_EQ(target, c.targetAfter);
  }
  EXPECT_FALSE(b.StateForTests().mScavengeIOErrors);
}

TEST_F(ResourceForkChecksTest, AfterAReadErrorEveryLaterCheckAnswersValidWithoutReading) {
  BW_REQUIRE_FAULTY_DISK();
  const std::vector<uint8_t> icon =
      AddFile(20, u"Icon\r", "", ResourceFork({{FourCC("icns"), -16455, std::string(600, 'i')}}));
  // This file and the alias after it are chosen to fail on a readable disk: one has no icon
  // resource, the other is no alias for target 60. An answer of "valid" can then only come from
  // the earlier error.
  const std::vector<uint8_t> plain = AddFile(21, u"Not an icon", "", ResourceFork({{FourCC("STR "), 128, "x"}}));
  const std::vector<uint8_t> alias = AddAlias(22, u"link", std::string(464, 'z'));
  bwtest::FaultyDisk disk(image.Path());
  UseDevice(disk.Name());
  // The fault covers one block, where the icon's resource fork begins, so the volume itself can
  // still be opened. The place is worked out from the fork stored in the record.
  disk.FailReads(image.ForkOffset(icon.data() + hfspluscat::kResourceFork), kBlockSize, -1);

  // The lambda returns a value, so it uses EXPECT; ASSERT works only in functions that return
  // nothing. The key lives until the end of the call it is passed to.
  auto keyOf = [&](uint32_t cnid) {
    std::vector<uint8_t> key(kCatalogKeyRoom), record(kCatalogRecordBufferSize);
    EXPECT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, cnid, key.data(), record.data(), 0), kNoErr);
    return key;
  };
  bool damaged = false;
  // A failed read is no evidence against the file: it counts as a valid icon and its map is not
  // called damaged. Both error flags are set, and they decide the answers from here on.
  EXPECT_TRUE(b.CheckCustomIconFile(keyOf(20).data(), icon.data(), &reader, &opened, &damaged));
  EXPECT_FALSE(damaged);
  EXPECT_TRUE(b.StateForTests().mScavengeIOErrors);
  EXPECT_TRUE(b.StateForTests().mBuildIOErrors);

  // Checks that would answer "not valid" on a readable disk now answer "valid", reading nothing.
  disk.ClearFaults();
  // Emptied after the first check, so that any transfer found at the end belongs to the later
  // ones. Looking up the keys does not touch the disk either, as the catalog is the working tree.
  disk.ResetTransfers();
  EXPECT_TRUE(b.CheckCustomIconFile(keyOf(21).data(), plain.data(), &reader, &opened, &damaged));
  uint32_t target = 60;
  EXPECT_TRUE(b.CheckDirLinkAlias(keyOf(22).data(), alias.data(), &target, &reader, &opened));
  EXPECT_EQ(target, 60u);
  EXPECT_FALSE(damaged);
  EXPECT_TRUE(disk.Transfers().empty());
}

// Stands outside the fixture because that one always sets up an HFS Plus volume.
TEST(ResourceForkChecksHFS, TheIconOfAnHFSFileIsLookedForInItsResourceForkOnly) {
  BW_REQUIRE_LOOP_DEVICES();
  TestVolume vol{false, kBlockSize, kTotalBlocks};
  DirectoryBuilderClass b;
  vol.AttachWithTrees(b);
  ForkImage image;
  const std::string icon = ResourceFork({{FourCC("ICN#"), -16455, std::string(256, 'n')}});
  // PlaceFork writes an HFS Plus fork description, which is turned into HFS fields here: the first
  // extent as two 16-bit numbers, start and count, and the lengths in 32 bits. The start block
  // must therefore fit in 16 bits and the icon in a single extent.
  auto add = [&](uint32_t cnid, const std::string& name, bool inResourceFork) {
    std::vector<uint8_t> r = FileRecord(false, cnid);
    uint8_t fork[hfsplusfork::kSize];
    image.PlaceFork(icon, fork);
    const uint32_t blocks = LoadU32(fork + hfsplusfork::kTotalBlocks);
    const size_t extents = inResourceFork ? hfscat::kRsrcExtents : hfscat::kDataExtents;
    StoreU16(r.data() + extents, uint16_t(LoadU32(fork + hfsplusfork::kExtents)));
    StoreU16(r.data() + extents + 2, uint16_t(blocks));
    StoreU32(r.data() + (inResourceFork ? hfscat::kRsrcLogicalLength : hfscat::kDataLogicalLength),
             uint32_t(icon.size()));
    StoreU32(r.data() + (inResourceFork ? hfscat::kRsrcPhysicalLength : hfscat::kDataPhysicalLength),
             blocks * kBlockSize);
    std::vector<uint8_t> key = HFSCatalogKey(2, name);
    EXPECT_EQ(b.StateForTests().mCatalogTree.InsertRecord(key.data(), r.data(), uint16_t(r.size()), nullptr), kNoErr);
    return std::pair{key, r};
  };
  // Both files hold the same icon bytes and differ in the fork that has them. The first is
  // accepted and the second is not, without being called damaged.
  const auto inResource = add(20, "Icon\r", true);
  const auto inData = add(21, "Data Icon", false);
  bwtest::LoopDevice loop(image.Path(), {true});
  VolumeHandle volume;
  ASSERT_EQ(volume.OpenDevice(loop.Name().c_str()), kNoErr);
  b.UseVolume(volume);
  std::unique_ptr<VolumeFileReader> reader;
  bool opened = false, damaged = false;
  EXPECT_TRUE(b.CheckCustomIconFile(inResource.first.data(), inResource.second.data(), &reader, &opened, &damaged));
  EXPECT_FALSE(b.CheckCustomIconFile(inData.first.data(), inData.second.data(), &reader, &opened, &damaged));
  EXPECT_FALSE(damaged);
  EXPECT_FALSE(b.StateForTests().mScavengeIOErrors);
  // HFS has no directory links: the alias check does not apply.
  uint32_t target = 0;
  EXPECT_TRUE(b.CheckDirLinkAlias(inData.first.data(), inData.second.data(), &target, &reader, &opened));
}

}  // namespace
