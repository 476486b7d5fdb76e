// The hard-link and inode checks on small catalogs made in memory: a chain rebuilt from the
// links in catalog order, a link whose inode was lost turned into a plain file, an inode without
// links taken out of its private folder, duplicate inode names, link counts of plain files, an
// inode moved out of Rescued Items that leaves the folder in place, and a directory link known
// only by the alias in its resource fork, read from an image through a loop device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/BuilderReportItems.h"
#include "BuilderTestSupport.h"
#include "ForkCheckSupport.h"
#include "LoopDevice.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

using namespace buildertest;
using namespace forkchecktest;

namespace {

constexpr uint32_t kRootDate = 0xB0000001;
constexpr uint32_t kRescued = 11;
constexpr uint32_t kFileLinks = 12;
constexpr uint32_t kDirLinks = 13;

struct Item {
  uint32_t parent = 0;
  std::u16string name;
  std::vector<uint8_t> record;
};

class HardLinkStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vol.AttachWithTrees(b);
    b.StateForTests().mRootCreateDate = kRootDate;
    InsertItem(b, true, 1, 2, u"Root");
    InsertItem(b, true, 2, kRescued, u"Rescued Items");
    InsertItem(b, true, 2, kFileLinks, std::u16string(4, u'\0') + u"HFS+ Private Data");
    b.StateForTests().mRescuedItemsID = kRescued;
    b.StateForTests().mFileLinkFolderID = kFileLinks;
    ASSERT_EQ(b.MakeFileInodeTree(), kNoErr);
  }
  void AddFileInode(uint32_t number, uint32_t cnid, uint32_t parent, uint32_t storedCount = 1) {
    InsertItem(b, false, parent, cnid, u"iNode" + ToU16(number), FileInodeRecord(cnid, storedCount));
    InodeData data;
    data.inodeCNID = cnid;
    ASSERT_EQ(b.AddInode(true, number, data), kNoErr);
  }
  static std::u16string ToU16(uint32_t n) {
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
  }
  Item Get(uint32_t cnid) {
    Item item;
    std::vector<uint8_t> key(kCatalogKeyRoom), record(kCatalogRecordBufferSize);
    uint16_t size = 0;
    StatusCode status = GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, cnid, key.data(), record.data(), 0, &size);
    if (status != kNoErr) return item;
    item.parent = LoadU32(key.data() + 2);
    item.name = KeyName(key.data());
    record.resize(size);
    item.record = record;
    return item;
  }
  static uint32_t U32(const Item& item, size_t offset) { return LoadU32(item.record.data() + offset); }
  static uint16_t Flags(const Item& item) { return LoadU16(item.record.data() + hfspluscat::kFlags); }
  bool Reported(const std::string& item, const std::string& target) {
    for (size_t i = 0; i + 1 < sink.lines.size(); ++i)
      if (sink.lines[i] == "start " + item && sink.lines[i + 1] == target) return true;
    return false;
  }
  StatusCode RunBothStages() {
    if (StatusCode status = b.CheckLinkRecords(); status != kNoErr) return status;
    return b.CheckInodes(true);
  }

  TestVolume vol{true, 4096, 4096};
  DirectoryBuilderClass b;
  RecordingSink sink;
  QuietProgress progress;
};

TEST_F(HardLinkStagesTest, LinksMetInCatalogOrderFormTheChainBackwardsFromTheLast) {
  AddFileInode(40, 40, kFileLinks, 7);
  InsertItem(b, false, 2, 20, u"a", FileLinkRecord(20, 40, kRootDate));
  InsertItem(b, false, 2, 21, u"b", FileLinkRecord(21, 40, kRootDate));
  // A disabled link on a wrong date still points at a known inode: it is made good again.
  std::vector<uint8_t> c = FileLinkRecord(22, 40, 5);
  StoreU32(c.data() + hfspluscat::kUserInfo, FourCC("HLNK"));
  InsertItem(b, false, 2, 22, u"c", c);
  ASSERT_EQ(RunBothStages(), kNoErr);

  const Item a = Get(20), bb = Get(21), cc = Get(22), inode = Get(40);
  EXPECT_EQ(U32(cc, hfspluscat::kOwnerID), 0u);   // C: first link, no previous
  EXPECT_EQ(U32(cc, hfspluscat::kGroupID), 21u);  // C.next = B
  EXPECT_EQ(U32(bb, hfspluscat::kOwnerID), 22u);  // B.previous = C
  EXPECT_EQ(U32(bb, hfspluscat::kGroupID), 20u);  // B.next = A
  EXPECT_EQ(U32(a, hfspluscat::kOwnerID), 21u);   // A.previous = B
  EXPECT_EQ(U32(a, hfspluscat::kGroupID), 0u);    // A.next = 0
  for (const Item* link : {&a, &bb, &cc}) {
    EXPECT_EQ(U32(*link, hfspluscat::kSpecial), 40u);
    EXPECT_TRUE(Flags(*link) & 0x20);
    EXPECT_TRUE(link->record[hfspluscat::kOwnerFlags] & 0x02);
    EXPECT_EQ(U32(*link, hfspluscat::kCreateDate), kRootDate);
    EXPECT_EQ(U32(*link, hfspluscat::kUserInfo), FourCC("hlnk"));
  }
  EXPECT_TRUE(Reported("11012", "file 22"));
  EXPECT_FALSE(Reported("11012", "file 20"));
  EXPECT_EQ(U32(inode, hfspluscat::kSpecial), 3u);
  EXPECT_EQ(U32(inode, hfspluscat::kFileReserved1), 22u);  // the first link
  EXPECT_EQ(inode.parent, kFileLinks);
  EXPECT_TRUE(Reported("11009", "file 40"));
  EXPECT_EQ(b.StateForTests().mFileHardLinkCount, 3u);
  EXPECT_EQ(b.StateForTests().mFileInodeCount, 1u);
}

TEST_F(HardLinkStagesTest, ALinkWhoseInodeWasLostBecomesAPlainDisabledFile) {
  struct Case {
    const char* name;
    uint32_t inodeNumber;
  };
  const Case cases[] = {{"inode unknown", 99}, {"inode number 0", 0}};
  uint32_t cnid = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.lines.clear();
    InsertItem(b, false, 2, cnid, u"lost" + ToU16(cnid), FileLinkRecord(cnid, c.inodeNumber, kRootDate));
    ASSERT_EQ(RunBothStages(), kNoErr);
    const Item link = Get(cnid);
    EXPECT_EQ(U32(link, hfspluscat::kUserInfo), FourCC("HLNK"));
    EXPECT_FALSE(Flags(link) & 0x20);
    EXPECT_LE(U32(link, hfspluscat::kSpecial), 1u);
    EXPECT_EQ(link.parent, 2u);  // kept where it was
    EXPECT_TRUE(Reported("11015", "file " + std::to_string(cnid)));
    EXPECT_EQ(b.StateForTests().mFileHardLinkCount, 0u);
    ++cnid;
  }
  // A second rebuild finds the disabled links plain files and has nothing left to report.
  sink.lines.clear();
  ASSERT_EQ(RunBothStages(), kNoErr);
  for (uint32_t done = 30; done < cnid; ++done) {
    EXPECT_FALSE(Reported("11015", "file " + std::to_string(done))) << done;
    EXPECT_EQ(U32(Get(done), hfspluscat::kUserInfo), FourCC("HLNK"));
  }
}

TEST_F(HardLinkStagesTest, AnInodeWithoutLinksGoesToRescuedItems) {
  AddFileInode(41, 41, kFileLinks, 2);
  ASSERT_EQ(RunBothStages(), kNoErr);
  const Item inode = Get(41);
  EXPECT_EQ(inode.parent, kRescued);
  EXPECT_EQ(inode.name, u"iNode41");
  EXPECT_FALSE(Flags(inode) & 0x20);
  EXPECT_EQ(U32(inode, hfspluscat::kSpecial), 0u);
  // Moved to Rescued Items: item 12260.
  EXPECT_TRUE(Reported("12260", "file 41"));
  EXPECT_EQ(b.StateForTests().mFileInodeCount, 0u);
}

TEST_F(HardLinkStagesTest, OfTwoInodesNamedAlikeTheOneWithTheNumberAsCNIDKeepsTheLinks) {
  // Inode 77 met twice: first with CNID 90, then with CNID 77 under another spelling of its name.
  InsertItem(b, false, kFileLinks, 90, u"iNode77", FileInodeRecord(90, 1));
  InsertItem(b, false, kFileLinks, 77, u"iNode077", FileInodeRecord(77, 1));
  bool duplicate = false;
  ASSERT_EQ(b.RegisterInode(true, 77, kFileLinks, 90, 0, false, &duplicate), kNoErr);
  ASSERT_EQ(b.RegisterInode(true, 77, kFileLinks, 77, 0, false, &duplicate), kNoErr);
  EXPECT_FALSE(duplicate);
  InsertItem(b, false, 2, 24, u"link", FileLinkRecord(24, 77, kRootDate));
  ASSERT_EQ(RunBothStages(), kNoErr);
  EXPECT_EQ(Get(77).parent, kFileLinks);
  EXPECT_EQ(U32(Get(77), hfspluscat::kFileReserved1), 24u);
  EXPECT_EQ(U32(Get(77), hfspluscat::kSpecial), 1u);
  EXPECT_EQ(Get(90).parent, kRescued);
  EXPECT_FALSE(Flags(Get(90)) & 0x20);
  EXPECT_EQ(U32(Get(24), hfspluscat::kSpecial), 77u);
}

TEST_F(HardLinkStagesTest, ADirectoryInodeThatLostItsNameIsNamedAgainFromItsLink) {
  // The volume's own directory hard-link folder (not the builder's 13) holds folder 65 under a
  // name that is no inode name; a link points at number 65.
  constexpr uint32_t kOwnDirLinks = 200;
  InsertItem(b, true, 2, kOwnDirLinks, u".HFS+ Private Directory Data\r");
  b.StateForTests().mDirLinkFolderID = kOwnDirLinks;
  ASSERT_EQ(b.MakeDirInodeTree(), kNoErr);
  InsertItem(b, true, kOwnDirLinks, 65, u"lost name");
  InsertItem(b, false, 2, 66, u"folder link", DirLinkRecord(66, 65, kRootDate));
  ASSERT_EQ(b.CheckLinkRecords(), kNoErr);
  ASSERT_EQ(b.CheckInodes(false), kNoErr);
  const Item inode = Get(65);
  EXPECT_EQ(inode.parent, kOwnDirLinks);
  EXPECT_EQ(inode.name, u"dir_65");
  EXPECT_EQ(U32(inode, hfspluscat::kSpecial), 1u);
  uint32_t first = 0;
  ASSERT_EQ(b.GetFirstLink(65, &first), kNoErr);
  EXPECT_EQ(first, 66u);
  EXPECT_EQ(b.StateForTests().mDirHardLinkCount, 1u);
  // The renaming is reported for the link: item 12236, a folder's name repaired.
  EXPECT_TRUE(Reported("12236", "folder 66"));
}

TEST_F(HardLinkStagesTest, PlainFilesLoseLinkMarksOutsideThePrivateFoldersOnly) {
  struct Case {
    const char* name;
    uint32_t parent;
    uint16_t mode;
    uint32_t special;
    uint32_t expectedSpecial;
    bool chainAfter;
  };
  const Case cases[] = {
      {"regular file, link count 5", 2, 0x8000 | 0644, 5, 1, false},
      {"file without a mode", 2, 0, 3, 1, false},
      {"character device keeps its device number", 2, 0x2000 | 0600, 0x0801, 0x0801, false},
      {"inside the file hard-link folder", kFileLinks, 0x8000 | 0644, 5, 5, true},
  };
  uint32_t cnid = 50;
  for (const Case& c : cases) {
    std::vector<uint8_t> r = FileRecord(true, cnid);
    StoreU16(r.data() + hfspluscat::kFlags, 0x20);
    StoreU16(r.data() + hfspluscat::kFileMode, c.mode);
    StoreU32(r.data() + hfspluscat::kSpecial, c.special);
    InsertItem(b, false, c.parent, cnid, u"plain" + ToU16(cnid), r);
    ++cnid;
  }
  ASSERT_EQ(b.CheckLinkRecords(), kNoErr);
  cnid = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Item item = Get(cnid++);
    EXPECT_EQ(U32(item, hfspluscat::kSpecial), c.expectedSpecial);
    EXPECT_EQ((Flags(item) & 0x20) != 0, c.chainAfter);
  }
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(HardLinkStagesTest, AnInodeLeavingRescuedItemsLeavesTheFolderForTheInodesAfterIt) {
  // Inode 41 lay in a folder made in Rescued Items for a lost private folder, inode 42 in Rescued
  // Items itself; both have links. Inode 43 has none and goes to Rescued Items after the others
  // left it empty.
  InsertItem(b, true, kRescued, 30, u"Missing Folder");
  AddFileInode(41, 41, 30);
  AddFileInode(42, 42, kRescued);
  AddFileInode(43, 43, kFileLinks);
  InsertItem(b, false, 2, 20, u"a", FileLinkRecord(20, 41, kRootDate));
  InsertItem(b, false, 2, 21, u"b", FileLinkRecord(21, 42, kRootDate));
  ASSERT_EQ(RunBothStages(), kNoErr);

  EXPECT_EQ(Get(41).parent, kFileLinks);
  EXPECT_EQ(Get(42).parent, kFileLinks);
  EXPECT_TRUE(Get(30).record.empty());  // the emptied "Missing Folder" is gone
  // Rescued Items is still there and holds the inode without links.
  EXPECT_EQ(b.StateForTests().mRescuedItemsID, kRescued);
  const Item rescued = Get(kRescued);
  ASSERT_FALSE(rescued.record.empty());
  EXPECT_EQ(LoadU16(rescued.record.data()), uint16_t(hfspluscat::kFolderRecord));
  EXPECT_EQ(Get(43).parent, kRescued);
}

TEST_F(HardLinkStagesTest, ADirectoryLinkKnownOnlyByItsAliasIsRepaired) {
  BW_REQUIRE_LOOP_DEVICES();
  ForkImage image;
  DescribeImage(vol);
  InsertItem(b, true, 2, kDirLinks, u".HFS+ Private Directory Data\r");
  b.StateForTests().mDirLinkFolderID = kDirLinks;
  InsertItem(b, true, kDirLinks, 60, u"dir_60");
  ASSERT_EQ(b.MakeDirInodeTree(), kNoErr);
  InodeData data;
  data.inodeCNID = 60;
  ASSERT_EQ(b.AddInode(false, 60, data), kNoErr);

  // The link lost its chain flag and inode number; its alias still names inode 60.
  std::vector<uint8_t> link = DirLinkRecord(70, 0, kRootDate, false);
  uint8_t alias[DirectoryBuilderClass::kDirLinkAliasSize];
  DirectoryBuilderClass::MakeDirLinkAlias(kVolumeCreateDate, 0, kDirLinks, 60, alias);
  image.PlaceFork(std::string(reinterpret_cast<char*>(alias), sizeof alias), link.data() + hfspluscat::kResourceFork);
  InsertItem(b, false, 2, 70, u"folder link", link);
  // A look-alike whose fork is not the alias stays a plain file.
  std::vector<uint8_t> other = DirLinkRecord(71, 0, kRootDate, false);
  image.PlaceFork(std::string(DirectoryBuilderClass::kDirLinkAliasSize, 'x'), other.data() + hfspluscat::kResourceFork);
  InsertItem(b, false, 2, 71, u"plain alias", other);

  bwtest::LoopDevice loop(image.Path(), {true});
  VolumeHandle volume;
  ASSERT_EQ(volume.OpenDevice(loop.Name().c_str()), kNoErr);
  b.UseVolume(volume);
  ASSERT_EQ(b.CheckLinkRecords(), kNoErr);
  ASSERT_EQ(b.CheckInodes(false), kNoErr);

  const Item repaired = Get(70);
  EXPECT_EQ(U32(repaired, hfspluscat::kSpecial), 60u);
  EXPECT_TRUE(Flags(repaired) & 0x20);
  EXPECT_TRUE(repaired.record[hfspluscat::kOwnerFlags] & 0x02);
  EXPECT_TRUE(LoadU16(repaired.record.data() + hfspluscat::kUserInfo + 8) & 0x8000);
  EXPECT_EQ(b.StateForTests().mDirHardLinkCount, 1u);
  EXPECT_EQ(U32(Get(71), hfspluscat::kSpecial), 0u);
  EXPECT_FALSE(Flags(Get(71)) & 0x20);

  const Item inode = Get(60);
  EXPECT_EQ(U32(inode, hfspluscat::kSpecial), 1u);
  EXPECT_TRUE(Flags(inode) & 0x20);
  EXPECT_TRUE(Flags(inode) & 0x04);  // it has the first-link attribute now
  EXPECT_EQ(LoadU16(inode.record.data() + hfspluscat::kFileMode), 0x4000);
  uint32_t first = 0;
  ASSERT_EQ(b.GetFirstLink(60, &first), kNoErr);
  EXPECT_EQ(first, 70u);
  EXPECT_EQ(b.StateForTests().mDirInodeCount, 1u);
  EXPECT_FALSE(b.StateForTests().mScavengeIOErrors);
}

TEST(DirLinkAliasTemplate, IsAResourceForkWithOneAliasAndItsFieldsArePatchedBigEndian) {
  const uint8_t* t = DirectoryBuilderClass::DirLinkAliasTemplate();
  EXPECT_EQ(LoadBE32(t), 256u);
  EXPECT_EQ(LoadBE32(t + 4), 414u);
  EXPECT_EQ(LoadBE32(t + 8), 158u);
  EXPECT_EQ(LoadBE32(t + 12), 50u);
  EXPECT_EQ(std::memcmp(t, t + 416, 16), 0);  // the map's copy of the header
  EXPECT_EQ(LoadBE32(t + 444), FourCC("alis"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 444), 4), "alis");
  EXPECT_EQ(LoadBE16(t + 302), 0x482Bu);
  EXPECT_EQ(t[463], 0);
  uint8_t alias[DirectoryBuilderClass::kDirLinkAliasSize];
  DirectoryBuilderClass::MakeDirLinkAlias(0x01020304, 5, 0x11223344, 0xAABBCCDD, alias);
  EXPECT_EQ(LoadBE32(alias + 298), 0x01020304u);
  EXPECT_EQ(LoadBE16(alias + 304), 5u);
  EXPECT_EQ(LoadBE32(alias + 306), 0x11223344u);
  EXPECT_EQ(LoadBE32(alias + 374), 0xAABBCCDDu);
  // Nothing else moves.
  std::vector<uint8_t> masked(alias, alias + sizeof alias);
  for (size_t at : {298, 299, 300, 301, 304, 305, 306, 307, 308, 309, 374, 375, 376, 377}) masked[at] = t[at];
  EXPECT_EQ(std::memcmp(masked.data(), t, sizeof alias), 0);
}

TEST_F(HardLinkStagesTest, AnInodeWhoseRecordVanishedLeavesTheOthersChecked) {
  // Number 44 names a CNID with no record; the inodes after it are still checked.
  InodeData lost;
  lost.inodeCNID = 300;
  ASSERT_EQ(b.AddInode(true, 44, lost), kNoErr);
  AddFileInode(45, 45, kFileLinks, 9);
  InsertItem(b, false, 2, 20, u"a", FileLinkRecord(20, 45, kRootDate));
  // An inode without links outside its folder whose name lost its number is named again.
  InsertItem(b, false, kRescued, 46, u"renamed", FileInodeRecord(46, 1));
  InodeData stray;
  stray.inodeCNID = 46;
  ASSERT_EQ(b.AddInode(true, 47, stray), kNoErr);
  ASSERT_EQ(RunBothStages(), kNoErr);
  EXPECT_EQ(U32(Get(45), hfspluscat::kSpecial), 1u);
  EXPECT_EQ(U32(Get(45), hfspluscat::kFileReserved1), 20u);
  EXPECT_EQ(Get(46).parent, kRescued);
  EXPECT_EQ(Get(46).name, u"iNode47");
  EXPECT_EQ(b.StateForTests().mFileInodeCount, 1u);
}

TEST_F(HardLinkStagesTest, AnInodeRecordOfTheWrongKindEndsTheStage) {
  InsertItem(b, true, kFileLinks, 48, u"iNode48");
  InodeData data;
  data.inodeCNID = 48;
  ASSERT_EQ(b.AddInode(true, 48, data), kNoErr);
  EXPECT_EQ(b.CheckInodes(true), kBuilderWrongRecordKind);
}

}  // namespace
