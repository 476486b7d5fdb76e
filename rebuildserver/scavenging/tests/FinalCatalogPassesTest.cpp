// The final catalog passes on catalogs put together by hand: the builder's folders removed
// when empty (and their members cleared), reserved CNIDs renumbered, the final walk's
// valences, counts, flags, loops and inodes, and the reports made after the pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BuilderTestSupport.h"
#include "ForkCheckSupport.h"
#include "LoopDevice.h"
#include "SpecialNameTable.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

using namespace buildertest;

namespace {

// Mask in a catalog record's flags: DirLink sets it, and the loop test expects the walk to clear
// it on a link it turns into a plain file.
constexpr uint16_t kLinkChain = 0x20;

// A directory link is a file record that names its target by number in the kSpecial field, not by
// path. The tests therefore read kSpecial to see which inode a link points to after a pass has
// run.
std::vector<uint8_t> DirLink(uint32_t cnid, uint32_t inodeNumber) {
  std::vector<uint8_t> r = FileRecord(true, cnid);
  StoreU16(r.data() + hfspluscat::kFlags, kLinkChain);
  StoreU32(r.data() + hfspluscat::kSpecial, inodeNumber);
  StoreU32(r.data() + hfspluscat::kUserInfo, FourCC("fdrp"));
  StoreU32(r.data() + hfspluscat::kUserInfo + 4, FourCC("MACS"));
  return r;
}

// The valence is whatever the caller passes, right or wrong, so a test can plant a bad count for
// the walk to correct. The Finder flags are the 16 bits at offset 8 of the user info.
std::vector<uint8_t> Folder(uint32_t cnid, uint32_t valence, uint16_t finderFlags = 0) {
  std::vector<uint8_t> r = FolderRecord(true, cnid);
  StoreU32(r.data() + hfspluscat::kFolderValence, valence);
  StoreU16(r.data() + hfspluscat::kUserInfo + 8, finderFlags);
  return r;
}

// A folder gets two records: its own under {parent, name}, and a thread keyed by its CNID that
// leads back to that parent and name. A file returns early without a thread, so an HFS file made
// here can be found by its key but not by its CNID.
void InsertHFSItem(DirectoryBuilderClass& b, bool folder, uint32_t parent, uint32_t cnid, const std::string& name) {
  auto record = folder ? FolderRecord(false, cnid) : FileRecord(false, cnid);
  auto key = HFSCatalogKey(parent, name);
  ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(key.data(), record.data(), uint16_t(record.size()), nullptr), kNoErr);
  if (!folder) return;
  auto thread = ThreadRecord(false, true, parent, u"", name);
  std::vector<uint8_t> threadKey(kCatalogKeyRoom, 0);
  MakeThreadKey(cnid, false, threadKey.data());
  ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(threadKey.data(), thread.data(), uint16_t(thread.size()), nullptr), kNoErr);
}

class FinalPassesTest : public ::testing::Test {
 protected:
  // Each test starts with a root folder, CNID 2 under parent 1, so items can be inserted under 2
  // at once.
  void SetUp() override {
    vol.AttachWithTrees(b);
    InsertItem(b, true, 1, 2, u"Vol");
  }
  // Finds an item by CNID alone and returns its record, with the name and parent taken from the
  // key it is filed under. This shows where an item sits after a pass has moved or renamed it. A
  // failed lookup is noted with the CNID but does not stop the test.
  std::vector<uint8_t> Record(uint32_t cnid, std::u16string* name = nullptr, uint32_t* parent = nullptr) {
    uint8_t key[kCatalogKeyRoom] = {};
    std::vector<uint8_t> record(kCatalogRecordBufferSize);
    EXPECT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, cnid, key, record.data(), 0), kNoErr) << cnid;
    if (name) *name = KeyName(key);
    // The parent ID follows the key's two-byte length.
    if (parent) *parent = LoadU32(key + 2);
    return record;
  }
  // A search for the thread key with no outputs asked for; just the status matters. It tells
  // whether a CNID is still in use, whatever name or parent the item has.
  bool HasThread(uint32_t cnid) {
    std::vector<uint8_t> key(kCatalogKeyRoom, 0);
    MakeThreadKey(cnid, true, key.data());
    return b.StateForTests().mCatalogTree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr) == kNoErr;
  }
  uint32_t Valence(uint32_t cnid) { return LoadU32(Record(cnid).data() + hfspluscat::kFolderValence); }
  uint16_t Flags(uint32_t cnid) { return LoadU16(Record(cnid).data() + hfspluscat::kFlags); }
  // Counts "start" lines whose very next line is the given ID. A report with a "sub" line in
  // between does not match. Writing the bound as i + 1 < size keeps an empty sink from wrapping
  // below zero.
  size_t Reports(const std::string& start, const std::string& id) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < sink.lines.size(); ++i)
      if (sink.lines[i] == "start " + start && sink.lines[i + 1] == id) ++n;
    return n;
  }
  // A directory-link private folder (18) holding inodes, each registered in the inode tree.
  void MakeDirLinkFolder(const std::vector<uint32_t>& inodes) {
    // The carriage return is part of the private folder's name.
    InsertItem(b, true, 2, 18, u".HFS+ Private Directory Data\r");
    b.StateForTests().mDirLinkFolderID = 18;
    // The inode tree has to exist before AddInode can enter anything in it.
    ASSERT_EQ(b.MakeDirInodeTree(), kNoErr);
    for (uint32_t inode : inodes) {
      const std::string number = std::to_string(inode);
      // The folder's name carries the inode number, widened digit by digit to UTF-16: inode 7
      // becomes "dir_7".
      InsertItem(b, true, 18, inode, u"dir_" + std::u16string(number.begin(), number.end()));
      InodeData data;
      data.inodeCNID = inode;
      ASSERT_EQ(b.AddInode(false, inode, data), kNoErr);
    }
  }

  TestVolume vol{true, 4096, 4096};
  DirectoryBuilderClass b;
  RecordingSink sink;
  QuietProgress progress;
};

// Four builder folders are registered in the state: 11 and 12 are empty, 10 holds a file and 13
// does not exist. The pass must tell these apart, and must leave alone folder 20, which is just as
// empty but is named by no member.
TEST_F(FinalPassesTest, EmptyBuilderFoldersAreRemovedAndTheirMembersCleared) {
  InsertItem(b, true, 2, 11, u"Rescued Items");
  InsertItem(b, true, 2, 10, u"Damaged Items");
  InsertItem(b, false, 10, 40, u"broken");
  InsertItem(b, true, 2, 12, u"private");
  b.StateForTests().mRescuedItemsID = 11;
  std::strcpy(b.StateForTests().mRescuedItemsName, "Rescued Items");
  b.StateForTests().mDamagedItemsID = 10;
  b.StateForTests().mFileLinkFolderID = 12;
  b.StateForTests().mDirLinkFolderID = 13;  // names a folder that is not there
  InsertItem(b, true, 2, 20, u"empty of the volume");
  ASSERT_EQ(b.RemoveEmptySpecialFolders(), kNoErr);
  EXPECT_EQ(b.StateForTests().mRescuedItemsID, 0u);
  EXPECT_EQ(b.StateForTests().mRescuedItemsName[0], '\0');
  EXPECT_FALSE(HasThread(11));
  // The folder's own record must be gone as well as its thread, so it is looked up by its old key.
  auto key = CatalogKey(true, 2, u"Rescued Items");
  EXPECT_EQ(b.StateForTests().mCatalogTree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
            kBTRecordNotFoundErr);
  EXPECT_EQ(b.StateForTests().mDamagedItemsID, 10u);  // not empty: stays and keeps its member
  EXPECT_TRUE(HasThread(10));
  EXPECT_EQ(b.StateForTests().mFileLinkFolderID, 0u);
  // A member naming a missing folder is cleared like that of a removed one, and is no error.
  EXPECT_EQ(b.StateForTests().mDirLinkFolderID, 0u);
  EXPECT_TRUE(HasThread(20));  // the volume's own folders are never removed
}

// Folders 11, 5 and 3 lie below 16, the first CNID HFS leaves to user items. Folders 11 and 3 have
// contents and must come back under new numbers with their children re-filed beneath them, while
// the empty 5 is dropped.
TEST_F(FinalPassesTest, ReservedFolderCNIDsAreRenumbered) {
  InsertItem(b, true, 2, 11, u"Rescued Items");
  InsertItem(b, false, 11, 40, u"found");
  InsertItem(b, true, 11, 5, u"odd empty");  // an empty folder with a reserved CNID goes
  InsertItem(b, true, 2, 3, u"odd full");
  InsertItem(b, false, 3, 41, u"inside");
  b.StateForTests().mRescuedItemsID = 11;
  // The files' CNIDs are claimed so that the next free one is 42; otherwise a renumbered folder
  // could be handed 40 or 41.
  for (uint32_t cnid : {40u, 41u}) ASSERT_EQ(b.ClaimCNID(cnid), kNoErr);
  ASSERT_EQ(b.NextCatalogID(), 42u);
  ASSERT_EQ(b.RenumberReservedFolders(), kNoErr);
  EXPECT_GE(b.StateForTests().mRescuedItemsID, 16u);
  std::u16string name;
  uint32_t parent = 0;
  Record(b.StateForTests().mRescuedItemsID, &name, &parent);
  EXPECT_EQ(name, u"Rescued Items");
  // Children are keyed by their parent's CNID, so renumbering a folder means re-keying what it
  // holds. File 40 keeps its own number.
  Record(40, &name, &parent);
  EXPECT_EQ(parent, b.StateForTests().mRescuedItemsID);
  for (uint32_t gone : {11u, 5u, 3u}) EXPECT_FALSE(HasThread(gone)) << gone;
  Record(41, &name, &parent);
  EXPECT_GE(parent, 16u);
  // The new numbers start at 42 and two are used up, so the next one is 44.
  EXPECT_NE(parent, b.StateForTests().mRescuedItemsID);
  // Two folders kept their place with new CNIDs; the empty one gave its CNID back.
  EXPECT_EQ(b.NextCatalogID(), 44u);
  // The empty folder is sought under its parent's new CNID, where it would be had it been carried
  // along.
  auto key = CatalogKey(true, b.StateForTests().mRescuedItemsID, u"odd empty");
  EXPECT_EQ(b.StateForTests().mCatalogTree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
            kBTRecordNotFoundErr);
}

// Renumbering a directory inode touches more than its folder: the name "dir_7", the number stored
// in the link, the first-link entry and the inode tree entry all hold the old 7, and each is
// checked for the new number.
TEST_F(FinalPassesTest, AReservedDirectoryInodeKeepsItsLinksUnderItsNewNumber) {
  MakeDirLinkFolder({7});
  InsertItem(b, false, 2, 30, u"link", DirLink(30, 7));
  ASSERT_EQ(b.SetFirstLink(7, 30), kNoErr);
  // With 30 claimed, the next CNID is 31, which is why the test can expect that exact number.
  ASSERT_EQ(b.ClaimCNID(30), kNoErr);
  ASSERT_EQ(b.RenumberReservedFolders(), kNoErr);
  const uint32_t inode = 31;
  std::u16string name;
  uint32_t parent = 0;
  Record(inode, &name, &parent);
  EXPECT_EQ(name, u"dir_31");
  // The private folder is 18, outside the reserved range, so it keeps its CNID and remains the
  // parent.
  EXPECT_EQ(parent, 18u);
  EXPECT_EQ(LoadU32(Record(30).data() + hfspluscat::kSpecial), inode);
  uint32_t first = 0;
  EXPECT_EQ(b.GetFirstLink(inode, &first), kNoErr);
  EXPECT_EQ(first, 30u);
  uint32_t number = 0;
  // The tree must find the entry by its new number, and the entry's data must name the new CNID
  // too.
  InodeData data;
  ASSERT_EQ(b.FindInode(b.StateForTests().mDirInodeTree.get(), inode, &number, &data), kNoErr);
  EXPECT_EQ(data.inodeCNID, inode);
}

// Folder A holds three files and two folders, so its valence must become 5 and, on HFSX, its
// folder count 2. The other records are right from the start, so the exact comparison of report
// lines also proves that nothing else was touched.
TEST_F(FinalPassesTest, TheWalkCorrectsValencesAndCountsTheVolume) {
  struct Case {
    bool hfsx;
    std::vector<std::string> reports;
  };
  // The same fault in the valence gives one report on HFS Plus; HFSX adds a second for the folder
  // count, after the first.
  for (const Case& c : {Case{false, {"start 12184", "folder 20", "end"}},
                        Case{true, {"start 12184", "folder 20", "end", "start 12187", "folder 20", "end"}}}) {
    SCOPED_TRACE(c.hfsx ? "HFSX" : "HFS Plus");
    DirectoryBuilderClass w;
    TestVolume v{true, 4096, 4096, c.hfsx};
    v.AttachWithTrees(w);
    // Every record right but A's valence (7 for 5) and, on HFSX, A's folder count (0 for 2).
    auto folder = [&](uint32_t cnid, uint32_t valence, uint32_t folderCount) {
      std::vector<uint8_t> r = Folder(cnid, valence);
      // The folder count is filled in on HFSX alone, together with flag 0x10, which must survive
      // the correction.
      if (c.hfsx) {
        StoreU16(r.data() + hfspluscat::kFlags, 0x10);
        StoreU32(r.data() + hfspluscat::kFolderCount, folderCount);
      }
      return r;
    };
    InsertItem(w, true, 1, 2, u"Vol", folder(2, 1, 1));
    InsertItem(w, true, 2, 20, u"A", folder(20, 7, 0));
    for (uint32_t i = 0; i < 3; ++i) InsertItem(w, false, 20, 30 + i, u"f" + std::u16string(1, char16_t(u'0' + i)));
    InsertItem(w, true, 20, 21, u"sub1", folder(21, 1, 0));
    InsertItem(w, true, 20, 22, u"sub2", folder(22, 0, 0));
    std::vector<uint8_t> hinted = FileRecord(true, 33);
    // 140 - 2 * 64 = 12, so an encoding above 63 still gets a bit in the 64-bit map. The expected
    // map is 4096 + 1, bit 0 coming from the other items.
    StoreU32(hinted.data() + hfspluscat::kTextEncoding, 0x8C);  // bit 12 (140 mod 64)
    InsertItem(w, false, 21, 33, u"hinted", hinted);
    RecordingSink reports;
    ASSERT_EQ(w.WalkFinalCatalog(), kNoErr);
    uint8_t record[kCatalogRecordBufferSize] = {};
    ASSERT_EQ(GetCatalogRecordByID(&w.StateForTests().mCatalogTree, true, 20, nullptr, record, 0), kNoErr);
    EXPECT_EQ(LoadU32(record + hfspluscat::kFolderValence), 5u);
    if (c.hfsx) {
      EXPECT_EQ(LoadU32(record + hfspluscat::kFolderCount), 2u);
      EXPECT_TRUE(LoadU16(record + hfspluscat::kFlags) & 0x10);
    }
    EXPECT_EQ(reports.lines, c.reports);
    // Files are f0, f1, f2 and hinted; folders are A, sub1 and sub2. The root is left out of the
    // folder count.
    EXPECT_EQ(LoadU32(v.header.data() + vhdr::kFileCount), 4u);
    EXPECT_EQ(LoadU32(v.header.data() + vhdr::kFolderCount), 3u);
    EXPECT_EQ(LoadU64(v.header.data() + vhdr::kEncodingsBitmap), (uint64_t(1) << 12) | 1u);
  }
}

// Following "back" from A would lead to inode 22, then A, then "back" again without end. The walk
// breaks the cycle at that link by making it a plain file. The link "front" points to the same
// inode from outside it, forms no cycle and stays a link.
TEST_F(FinalPassesTest, ADirectoryLinkToItsOwnAncestorBecomesAPlainFile) {
  // Inode 22 holds folder A (23), which holds a link back to inode 22.
  MakeDirLinkFolder({22});
  InsertItem(b, true, 22, 23, u"A");
  InsertItem(b, false, 23, 30, u"back", DirLink(30, 22));
  InsertItem(b, false, 2, 31, u"front", DirLink(31, 22));
  ASSERT_EQ(b.WalkFinalCatalog(), kNoErr);
  EXPECT_EQ(Flags(30) & kLinkChain, 0);
  EXPECT_EQ(LoadU32(Record(30).data() + hfspluscat::kSpecial), 1u);
  // One report, though inode 22 can be reached both through "front" and through the private
  // folder.
  EXPECT_EQ(Reports("11003", "file 30"), 1u);
  EXPECT_EQ(Flags(31) & kLinkChain, kLinkChain);
  EXPECT_EQ(Valence(23), 1u);  // still counted as a file
  // Flag 0x40 marks a folder that directly holds a directory link; A's only link is now a plain
  // file.
  EXPECT_EQ(Flags(23) & 0x40, 0);
  EXPECT_TRUE(b.StateForTests().mDirLinkLoopFound);
}

// Inode 25 can be reached through L1, L2 and the private folder. Were it walked each time, "one"
// and "two" would be counted again and the file count would exceed 4. Both catalog orders are
// tried, since the first way in differs: with "!first" it is a link, with "X" the private folder.
TEST_F(FinalPassesTest, AnInodeReachedTwiceIsWalkedOnce) {
  // The link is met before the private folder ("!" sorts before "."), or after it.
  for (const std::u16string& first : {std::u16string(u"!first"), std::u16string(u"X")}) {
    SCOPED_TRACE(std::string(first.begin(), first.end()));
    // Each round needs its own builder and volume, as the catalog and its counts carry over from
    // one walk to the next.
    DirectoryBuilderClass w;
    TestVolume v{true, 4096, 4096};
    v.AttachWithTrees(w);
    InsertItem(w, true, 1, 2, u"Vol");
    InsertItem(w, true, 2, 18, u".HFS+ Private Directory Data\r");
    w.StateForTests().mDirLinkFolderID = 18;
    ASSERT_EQ(w.MakeDirInodeTree(), kNoErr);
    InsertItem(w, true, 18, 25, u"dir_25");
    InodeData data;
    data.inodeCNID = 25;
    ASSERT_EQ(w.AddInode(false, 25, data), kNoErr);
    InsertItem(w, false, 25, 40, u"one");
    InsertItem(w, false, 25, 41, u"two");
    InsertItem(w, true, 2, 20, first);
    InsertItem(w, true, 2, 21, u"Y");
    InsertItem(w, false, 20, 30, u"L1", DirLink(30, 25));
    InsertItem(w, false, 21, 31, u"L2", DirLink(31, 25));
    RecordingSink reports;
    ASSERT_EQ(w.WalkFinalCatalog(), kNoErr);
    EXPECT_EQ(LoadU32(v.header.data() + vhdr::kFileCount), 4u);    // L1, L2, one, two
    EXPECT_EQ(LoadU32(v.header.data() + vhdr::kFolderCount), 4u);  // 18, 25, 20, 21
    for (uint32_t holder : {20u, 21u}) {
      uint8_t record[kCatalogRecordBufferSize] = {};
      ASSERT_EQ(GetCatalogRecordByID(&w.StateForTests().mCatalogTree, true, holder, nullptr, record, 0), kNoErr);
      EXPECT_EQ(LoadU16(record + hfspluscat::kFlags) & 0x40, 0x40) << holder;
    }
    // The flag does not spread upwards to the root, nor to the private folder or the inode that
    // the links point to.
    for (uint32_t other : {2u, 18u, 25u}) {
      uint8_t record[kCatalogRecordBufferSize] = {};
      ASSERT_EQ(GetCatalogRecordByID(&w.StateForTests().mCatalogTree, true, other, nullptr, record, 0), kNoErr);
      EXPECT_EQ(LoadU16(record + hfspluscat::kFlags) & 0x40, 0) << other;
    }
  }
}

// Three folders cover the cases: the root has both icon file and flag and stays as it is, 20 has
// the flag without an icon and loses it, and 21 has an icon without the flag and gains it.
TEST_F(FinalPassesTest, CustomIconFlagsFollowTheIconFiles) {
  BW_REQUIRE_LOOP_DEVICES();
  std::vector<uint8_t> root = Folder(2, 3, 0x0400);
  auto rootKey = CatalogKey(true, 1, u"Vol");
  // SetUp has already inserted the root, so its record is replaced, not inserted. The valence of 3
  // covers the icon file and folders 20 and 21, which keeps a valence report out of the sink.
  ASSERT_EQ(b.StateForTests().mCatalogTree.ReplaceRecord(rootKey.data(), 0, root.data(), uint16_t(root.size()), nullptr), kNoErr);
  std::vector<uint8_t> icon = FileRecord(true, 30);
  StoreU64(icon.data() + hfspluscat::kDataFork + hfsplusfork::kLogicalSize, 512);
  InsertItem(b, false, 2, 30, u".VolumeIcon.icns", icon);
  InsertItem(b, true, 2, 20, u"flagged, no icon", Folder(20, 0, 0x0400));
  InsertItem(b, true, 2, 21, u"icon, no flag", Folder(21, 1, 0));
  // The icon file's resource fork, holding a custom icon, is read from the volume.
  forkchecktest::ForkImage image;
  std::vector<uint8_t> iconFile = FileRecord(true, 31);
  // PlaceFork writes to the record's resource fork, so it must run before the record is inserted
  // into the catalog.
  image.PlaceFork(forkchecktest::ResourceFork({{FourCC("icns"), -16455, std::string(600, 'i')}}),
                  iconFile.data() + hfspluscat::kResourceFork);
  InsertItem(b, false, 21, 31, u"Icon\r", iconFile);
  bwtest::LoopDevice loop(image.Path(), {true});
  VolumeHandle volume;
  ASSERT_EQ(volume.OpenDevice(loop.Name().c_str()), kNoErr);
  // The builder needs the opened volume before the walk, because this icon's resource fork lies on
  // the device and not in the catalog.
  b.UseVolume(volume);
  ASSERT_EQ(b.WalkFinalCatalog(), kNoErr);
  EXPECT_FALSE(b.StateForTests().mBuildIOErrors);
  auto finderFlags = [&](uint32_t cnid) { return LoadU16(Record(cnid).data() + hfspluscat::kUserInfo + 8); };
  EXPECT_EQ(finderFlags(2), 0x0400);
  EXPECT_EQ(finderFlags(20), 0);
  EXPECT_EQ(finderFlags(21), 0x0400);
  EXPECT_EQ(Reports("12200", "folder 20"), 1u);
  EXPECT_EQ(Reports("12200", "folder 21"), 1u);
  // Two reports of three lines each (start, folder, end), so the unchanged root was not reported.
  EXPECT_EQ(sink.lines.size(), 6u);
}

// The files differ in name, type and Finder flags to show what counts. "BootX" is taken with type
// "tbxi" but not as "TEXT", whereas "boot.efi" is taken even as "TEXT", unless it is an alias.
TEST_F(FinalPassesTest, SystemFileCandidatesAreCollected) {
  b.StateForTests().mSystemFileCandidatesPtr = std::make_unique<SystemFileCandidateList>(true);
  auto typed = [](uint32_t cnid, const char (&type)[5], const char (&creator)[5], uint16_t finderFlags = 0) {
    std::vector<uint8_t> r = FileRecord(true, cnid);
    StoreU32(r.data() + hfspluscat::kUserInfo, FourCC(type));
    StoreU32(r.data() + hfspluscat::kUserInfo + 4, FourCC(creator));
    StoreU16(r.data() + hfspluscat::kUserInfo + 8, finderFlags);
    return r;
  };
  InsertItem(b, true, 2, 20, u"System Folder");
  InsertItem(b, false, 20, 30, u"System", typed(30, "zsys", "MACS"));
  InsertItem(b, false, 20, 31, u"BootX", typed(31, "tbxi", "chrp"));
  InsertItem(b, false, 2, 32, u"BootX", typed(32, "TEXT", "ttxt"));          // not a loader
  InsertItem(b, false, 2, 33, u"boot.efi", typed(33, "TEXT", "ttxt"));
  InsertItem(b, false, 20, 34, u"boot.efi", typed(34, "TEXT", "ttxt", 0x8000));  // an alias
  ASSERT_EQ(b.WalkFinalCatalog(), kNoErr);
  std::vector<uint32_t> found;
  SystemFileCandidate entry;
  b.StateForTests().mSystemFileCandidatesPtr->Rewind();
  while (b.StateForTests().mSystemFileCandidatesPtr->Next(&entry)) found.push_back(entry.cnid);
  // Sorted because the test does not depend on the order in which the list returns its entries.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<uint32_t>{30, 31, 33}));
}

// The main check is that the walk returns at all: descending into every folder record met would
// enter CNID 20 without end.
TEST_F(FinalPassesTest, TheWalkEndsOnAFolderThatHoldsItself) {
  // A folder record whose CNID is its own parent's: it is counted but never walked again.
  InsertItem(b, true, 2, 20, u"A");
  std::vector<uint8_t> self = FolderRecord(true, 20);
  auto key = CatalogKey(true, 20, u"again");
  // Just the record is inserted, with no thread, so a lookup of CNID 20 still leads to A, whose
  // single member is this record.
  ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(key.data(), self.data(), uint16_t(self.size()), nullptr), kNoErr);
  ASSERT_EQ(b.WalkFinalCatalog(), kNoErr);
  EXPECT_EQ(Valence(20), 1u);
}

// HFS keeps separate counts for the root's direct members beside those for the whole volume: 4
// files and 2 folders in the root, but 5 files in all because "deep" lies in folder1. The two
// folder counts agree, as the root itself is not counted.
TEST_F(FinalPassesTest, AnHFSRootsFilesAndFoldersAreCountedAndTheChangesReportedInOrder) {
  DirectoryBuilderClass h;
  TestVolume classic{false, 512, 4096};
  classic.AttachWithTrees(h);
  InsertHFSItem(h, true, 1, 2, "Classic");
  for (uint32_t i = 0; i < 4; ++i) InsertHFSItem(h, false, 2, 20 + i, "file" + std::to_string(i));
  InsertHFSItem(h, true, 2, 30, "folder1");
  InsertHFSItem(h, true, 2, 31, "folder2");
  InsertHFSItem(h, false, 30, 40, "deep");
  RecordingSink reports;
  ASSERT_EQ(h.WalkFinalCatalog(), kNoErr);
  const uint8_t* header = classic.header.data();
  EXPECT_EQ(LoadU16(header + mdb::kNmFls), 4u);
  EXPECT_EQ(LoadU16(header + mdb::kNmRtDirs), 2u);
  EXPECT_EQ(LoadU32(header + mdb::kFilCnt), 5u);
  EXPECT_EQ(LoadU32(header + mdb::kDirCnt), 2u);
  // Folder 30 is reported before the root, shown as "disk". The empty folder 31 has a correct
  // valence and gives no report.
  EXPECT_EQ(reports.lines, (std::vector<std::string>{"start 12184", "folder 30", "end", "start 12184", "disk", "end"}));
  reports.lines.clear();
  // The free block counts are made equal so that they add no difference. Clearing the sink first
  // leaves just the comparison's own reports in it.
  StoreU16(h.StateForTests().mOriginalVolumeHeader + mdb::kFreeBks, LoadU16(header + mdb::kFreeBks));
  ASSERT_EQ(h.CompareHeaders(), kNoErr);
  EXPECT_EQ(reports.lines, (std::vector<std::string>{"start 13000", "sub 1300006", "disk", "end",
                                                     "start 13000", "sub 1300007", "disk", "end",
                                                     "start 13000", "sub 1300002", "disk", "end",
                                                     "start 13000", "sub 1300003", "disk", "end"}));
}

// No pass runs here; the two headers are edited directly and compared. Each differing field tests
// one rule, and the expected list fixes the order of the reports as well as their presence.
TEST_F(FinalPassesTest, HeaderChangesAreReportedInTheirOrder) {
  uint8_t* now = vol.header.data();
  // The catalog file shrinks from 10 blocks to 8, which yields its own report, 8203, ahead of the
  // 13000 items.
  StoreU32(b.StateForTests().mOriginalVolumeHeader + vhdr::kCatalogFile + hfsplusfork::kTotalBlocks, 10);
  StoreU32(now + vhdr::kCatalogFile + hfsplusfork::kTotalBlocks, 8);
  StoreU32(now + vhdr::kExtentsFile + hfsplusfork::kTotalBlocks, 8);  // grew: not reported
  StoreU64(now + vhdr::kAllocationFile + hfsplusfork::kLogicalSize, 4096);
  StoreU32(now + vhdr::kFolderCount, 3);
  StoreU64(now + vhdr::kEncodingsBitmap, 1);
  StoreU32(b.StateForTests().mOriginalVolumeHeader + vhdr::kJournalInfoBlock, 7);
  // Equal free block counts keep that field out of the expected reports.
  StoreU32(b.StateForTests().mOriginalVolumeHeader + vhdr::kFreeBlocks, LoadU32(now + vhdr::kFreeBlocks));
  ASSERT_EQ(b.CompareHeaders(), kNoErr);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"start 8203", "disk", "end",
                                                  "start 13000", "sub 1300009", "disk", "end",
                                                  "start 13000", "sub 1300001", "disk", "end",
                                                  "start 13000", "sub 1300003", "disk", "end",
                                                  "start 13000", "sub 1300005", "disk", "end"}));
}

// The list mixes a folder, a zero entry, a file and a CNID that is not in the catalog. Folders and
// files get different report numbers; 0 and 999 are passed over without a report or an error.
TEST_F(FinalPassesTest, LongThreadsAreReportedForTheirItems) {
  InsertItem(b, true, 2, 20, u"folder");
  InsertItem(b, false, 2, 21, u"file");
  GrowableBuffer list;
  // Room for four CNIDs of four bytes each.
  ASSERT_EQ(list.Allocate(16), kNoErr);
  for (uint32_t i : {0u, 1u, 2u, 3u}) StoreU32(list.Data() + 4 * i, std::vector<uint32_t>{20, 0, 21, 999}[i]);
  vol.results.mThreadCNIDList = &list;
  ASSERT_EQ(b.ReportLongThreads(), kNoErr);
  // The list is local to the test while vol belongs to the fixture and outlives it, so the pointer
  // is taken back before the list is destroyed.
  vol.results.mThreadCNIDList = nullptr;
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"start 12127", "folder 20", "end", "start 11254", "file 21", "end"}));
}

}  // namespace
