// The builder's own folders and the calls the file and hard-link stages make of the folder
// stage: Rescued Items, Damaged Items and the private hard-link folders made once (and made
// again when they vanished), a lost parent replaced by a numbered "Missing Folder", records
// sent to Rescued Items, over-long threads noted once, and two inodes of one number.
#include <gtest/gtest.h>

#include "protocol/BuilderReportItems.h"
#include "FolderStageSupport.h"
#include "SpecialNameTable.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

using namespace buildertest;
using namespace foldertest;

namespace {

const std::u16string kFileLinkFolderName(u"\0\0\0\0HFS+ Private Data", 21);

TEST(BuilderFoldersTest, EachFolderIsMadeOnceWithItsFixedCNIDAndName) {
  FolderVolume v;
  v.MakeRoot();
  ASSERT_EQ(v.b.EnsureRescuedItems(), kNoErr);
  ASSERT_EQ(v.b.EnsureDamagedItems(), kNoErr);
  ASSERT_EQ(v.b.EnsureFileLinkFolder(), kNoErr);
  ASSERT_EQ(v.b.EnsureDirLinkFolder(13), kNoErr);
  // A second round changes nothing.
  const size_t records = Leaves(v.b.StateForTests().mCatalogTree).size();
  ASSERT_EQ(v.b.EnsureRescuedItems(), kNoErr);
  ASSERT_EQ(v.b.EnsureDamagedItems(), kNoErr);
  ASSERT_EQ(v.b.EnsureFileLinkFolder(), kNoErr);
  ASSERT_EQ(v.b.EnsureDirLinkFolder(30), kNoErr);
  EXPECT_EQ(Leaves(v.b.StateForTests().mCatalogTree).size(), records);

  EXPECT_EQ(v.b.StateForTests().mRescuedItemsID, 11u);
  EXPECT_EQ(v.b.StateForTests().mDamagedItemsID, 10u);
  EXPECT_EQ(v.b.StateForTests().mFileLinkFolderID, 12u);
  EXPECT_EQ(v.b.StateForTests().mDirLinkFolderID, 13u);
  EXPECT_STREQ(v.b.StateForTests().mRescuedItemsName, "Rescued Items");
  EXPECT_STREQ(v.b.StateForTests().mDamagedItemsName, "Damaged Items");
  struct Case {
    uint32_t cnid;
    std::u16string name;
    uint16_t mode;
    bool hidden;
  };
  for (const Case& c : {Case{11, u"Rescued Items", 0, false}, Case{10, u"Damaged Items", 0, false},
                        Case{12, kFileLinkFolderName, 0x4000, true},
                        Case{13, u".HFS+ Private Directory Data\r", 0x4200, true}}) {
    SCOPED_TRACE(c.cnid);
    EXPECT_EQ(v.ParentOf(c.cnid), 2u);
    EXPECT_EQ(v.NameOf(c.cnid), c.name);
    const std::vector<uint8_t> r = v.RecordOf(c.cnid);
    EXPECT_EQ(LoadU16(r.data() + hfspluscat::kFileMode), c.mode);
    const uint16_t finder = LoadU16(r.data() + hfspluscat::kUserInfo + finderinfo::kFlags);
    EXPECT_EQ(finder & 0x5000, c.hidden ? 0x5000 : 0);
    EXPECT_EQ(r[hfspluscat::kOwnerFlags] & 0x02, c.hidden ? 0x02 : 0);
    if (c.hidden) {
      EXPECT_EQ(LoadU32(r.data() + hfspluscat::kCreateDate), v.b.StateForTests().mRootCreateDate);
    }
  }
  // The builder's folders are not reported as made from threads.
  EXPECT_EQ(v.CountStarts(12000), 1u);  // only the root
}

TEST(BuilderFoldersTest, RescuedItemsIsMadeAgainWhenItVanished) {
  FolderVolume v;
  v.MakeRoot();
  ASSERT_EQ(v.b.EnsureRescuedItems(), kNoErr);
  // A later stage removed the empty folder but left the ID behind.
  uint8_t key[kCatalogKeyRoom] = {};
  ASSERT_EQ(GetCatalogRecordByID(&v.b.StateForTests().mCatalogTree, true, 11, key, nullptr, 0), kNoErr);
  ASSERT_EQ(v.b.StateForTests().mCatalogTree.DeleteRecord(key), kNoErr);
  MakeThreadKey(11, true, key);
  ASSERT_EQ(v.b.StateForTests().mCatalogTree.DeleteRecord(key), kNoErr);
  ASSERT_EQ(v.b.EnsureRescuedItems(), kNoErr);
  EXPECT_EQ(v.b.StateForTests().mRescuedItemsID, 11u);
  EXPECT_TRUE(v.Has(11));
  // A record re-parented afterwards lands in a folder that exists.
  auto child = CatalogKey(true, 11, u"x");
  bool moved = false;
  ASSERT_EQ(v.b.EnsureParent(child.data(), false, false, 6, &moved), kNoErr);
  EXPECT_TRUE(moved);
  EXPECT_TRUE(v.Has(LoadU32(child.data() + 2)));
}

TEST(BuilderFoldersTest, WithoutARootRescuedItemsCannotBeMade) {
  FolderVolume v;
  EXPECT_NE(v.b.EnsureRescuedItems(), kNoErr);
  EXPECT_EQ(v.b.StateForTests().mRescuedItemsID, 0u);
}

TEST(BuilderFoldersTest, ClassicHFSGetsRescueFoldersButNoPrivateFolders) {
  FolderVolume v(false);
  v.MakeRoot();
  ASSERT_EQ(v.b.EnsureRescuedItems(), kNoErr);
  ASSERT_EQ(v.b.EnsureDamagedItems(), kNoErr);
  ASSERT_EQ(v.b.EnsureFileLinkFolder(), kNoErr);
  EXPECT_EQ(v.HFSNameOf(11), "Rescued Items");
  EXPECT_EQ(v.HFSNameOf(10), "Damaged Items");
  EXPECT_EQ(v.ParentOf(11), 2u);
  EXPECT_STREQ(v.b.StateForTests().mRescuedItemsName, "Rescued Items");
  EXPECT_EQ(v.b.StateForTests().mFileLinkFolderID, 0u);
  EXPECT_FALSE(v.Has(12));
}

TEST(BuilderFoldersTest, AClashingNameIsNumberedAndRemembered) {
  FolderVolume v;
  v.MakeRoot();
  InsertItem(v.b, true, 2, 40, u"Rescued Items");
  ASSERT_EQ(v.b.EnsureRescuedItems(), kNoErr);
  EXPECT_EQ(v.NameOf(11), u"Rescued Items 2");
  EXPECT_STREQ(v.b.StateForTests().mRescuedItemsName, "Rescued Items 2");
}

TEST(EnsureParentTest, ALostParentBecomesANumberedMissingFolder) {
  struct Case {
    const char* what;
    uint32_t parent;
    uint16_t confidence;
    bool dirInode;
    uint32_t expectedParent;  // 0: Rescued Items
    std::u16string madeName;  // the folder made with the lost parent's CNID
    bool moved = true;
  };
  const Case cases[] = {
      {"parent there", 40, 6, false, 40, u"", false},
      {"first lost parent", 50, 6, false, 50, u"Missing Folder"},
      {"second lost parent", 51, 6, false, 51, u"Missing Folder 2"},
      {"same lost parent again", 50, 6, false, 50, u"", false},
      {"untrusted record", 52, 0, false, 0, u""},
      {"parent is a file", 41, 6, false, 0, u""},
      {"parent is a builder folder", 11, 6, false, 0, u""},
      {"reserved parent", 7, 6, false, 0, u""},
      {"directory inode", 53, 6, true, 53, u".HFS+ Private Directory Data\r"},
  };
  FolderVolume v;
  v.MakeRoot();
  InsertItem(v.b, true, 2, 40, u"Folder");
  InsertItem(v.b, false, 2, 41, u"File");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = CatalogKey(true, c.parent, u"child");
    bool moved = true;
    ASSERT_EQ(v.b.EnsureParent(key.data(), false, c.dirInode, c.confidence, &moved), kNoErr);
    const uint32_t expected = c.expectedParent ? c.expectedParent : v.b.StateForTests().mRescuedItemsID;
    EXPECT_EQ(LoadU32(key.data() + 2), expected);
    EXPECT_EQ(moved, c.moved);
    if (!c.madeName.empty()) {
      EXPECT_EQ(v.NameOf(c.parent), c.madeName);
      EXPECT_EQ(v.ParentOf(c.parent), c.dirInode ? 2u : 11u);
    }
  }
  EXPECT_EQ(v.b.StateForTests().mDirLinkFolderID, 53u);
  EXPECT_EQ(v.b.StateForTests().mMissingFolderNumber, 3u);
  EXPECT_TRUE(v.b.StateForTests().mMissingFolderMade);
  // The root needs nothing.
  auto root = CatalogKey(true, 1, u"Untitled");
  bool moved = true;
  ASSERT_EQ(v.b.EnsureParent(root.data(), true, false, 6, &moved), kNoErr);
  EXPECT_FALSE(moved);
}

TEST(NoteLongThreadTest, EachCNIDIsNotedOnce) {
  FolderVolume v;
  for (uint32_t cnid : {30u, 31u, 30u, 31u, 32u}) ASSERT_EQ(v.b.NoteLongThread(cnid), kNoErr);
  const GrowableBuffer* list = v.vol.results.mThreadCNIDList;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Size(), 12u);
  EXPECT_EQ(LoadU32(list->Data()), 30u);
  EXPECT_EQ(LoadU32(list->Data() + 4), 31u);
  EXPECT_EQ(LoadU32(list->Data() + 8), 32u);
}

// Two directory inodes named "dir_77" in the private folder: the one whose CNID is 77 keeps
// the number, whichever comes first; the other becomes a plain folder in Rescued Items.
TEST(RegisterInodeTest, TwoDirectoryInodesOfOneNumber) {
  for (bool ownFirst : {true, false}) {
    SCOPED_TRACE(ownFirst ? "CNID 77 first" : "CNID 77 second");
    FolderVolume v;
    v.MakeRoot();
    // The volume's own directory-link folder, CNID 18.
    auto privateKey = CatalogKey(true, 2, u".HFS+ Private Directory Data\r");
    auto privateFolder = FolderRecord(true, 18);
    ASSERT_EQ(v.b.AddFolderRecord(privateKey.data(), privateFolder.data(), 88, 6, 0, false, false), kNoErr);
    ASSERT_EQ(v.b.StateForTests().mDirLinkFolderID, 18u);
    auto add = [&](uint32_t cnid) {
      auto key = CatalogKey(true, 18, u"dir_77");
      auto record = FolderRecord(true, cnid);
      StoreU16(record.data() + hfspluscat::kFlags, 0x20);
      StoreU32(record.data() + hfspluscat::kSpecial, 2);
      StoreU16(record.data() + hfspluscat::kFileMode, 0x41ED);
      ASSERT_EQ(v.b.AddFolderRecord(key.data(), record.data(), uint16_t(record.size()), 6, 0, false, false), kNoErr);
    };
    add(ownFirst ? 77 : 90);
    add(ownFirst ? 90 : 77);
    EXPECT_EQ(v.ParentOf(77), 18u);
    EXPECT_EQ(v.NameOf(77), u"dir_77");
    EXPECT_EQ(v.ParentOf(90), v.b.StateForTests().mRescuedItemsID);
    EXPECT_NE(v.b.StateForTests().mRescuedItemsID, 0u);
    // The one sent away is no inode any more.
    const std::vector<uint8_t> other = v.RecordOf(90);
    EXPECT_EQ(LoadU16(other.data() + hfspluscat::kFlags) & 0x20, 0);
    EXPECT_EQ(LoadU32(other.data() + hfspluscat::kSpecial), 0u);
    uint32_t number = 0;
    InodeData data;
    ASSERT_EQ(v.b.FindInode(v.b.StateForTests().mDirInodeTree.get(), 77, &number, &data), kNoErr);
    EXPECT_EQ(number, 77u);
    EXPECT_NE(v.b.FindInode(v.b.StateForTests().mDirInodeTree.get(), 90, &number, &data), kNoErr);
    // Moved to Rescued Items is reported for it.
    EXPECT_EQ(v.CountStarts(12260), 1u);
  }
}

TEST(RegisterInodeTest, FileInodes) {
  FolderVolume v;
  v.MakeRoot();
  ASSERT_EQ(v.b.EnsureFileLinkFolder(), kNoErr);
  // The file stage inserted two inodes numbered 77: CNID 90 first, then CNID 77.
  InsertItem(v.b, false, 12, 90, u"iNode77");
  bool duplicate = true;
  ASSERT_EQ(v.b.RegisterInode(true, 77, 12, 90, 0x1, false, &duplicate), kNoErr);
  EXPECT_FALSE(duplicate);
  InsertItem(v.b, false, 12, 77, u"iNode77 2");
  ASSERT_EQ(v.b.RegisterInode(true, 77, 12, 77, 0, false, &duplicate), kNoErr);
  EXPECT_FALSE(duplicate);
  EXPECT_EQ(v.ParentOf(90), v.b.StateForTests().mRescuedItemsID);
  uint32_t number = 0;
  InodeData data;
  ASSERT_EQ(v.b.FindInode(v.b.StateForTests().mFileInodeTree.get(), 77, &number, &data), kNoErr);
  EXPECT_EQ(data.linkCount, 0u);
  // A third of the number is the duplicate now; one outside the private folder too.
  ASSERT_EQ(v.b.RegisterInode(true, 77, 12, 95, 0, false, &duplicate), kNoErr);
  EXPECT_TRUE(duplicate);
  ASSERT_EQ(v.b.RegisterInode(true, 78, 12, 96, 0, true, &duplicate), kNoErr);
  EXPECT_FALSE(duplicate);
  ASSERT_EQ(v.b.FindInode(v.b.StateForTests().mFileInodeTree.get(), 96, &number, &data), kNoErr);
  EXPECT_EQ(data.minusMark, 1);
  // The moved inode's flags are reported with the move: 11288 (bit 0) and 12260 (bit 2).
  EXPECT_EQ(v.CountStarts(11288), 1u);
  EXPECT_EQ(v.CountStarts(12260), 1u);
}

}  // namespace
