// The folder hierarchy from scavenged folder lists made by hand: lost parents replaced by
// numbered "Missing Folder" folders, a loop cut, an empty orphan dropped, the root from its
// record, its thread or made anew, the repairs of folder records (root flags and date, the
// ".BK-Disabled" suffix, private folders, the file mode), case-only name clashes, and walks
// that end on chains deeper than the descent limit and on a folder that is its own parent.
#include <gtest/gtest.h>

#include <algorithm>

#include "FolderStageSupport.h"
#include "SalvagedRecords.h"
#include "core/ByteOrder.h"
#include "hfs/HFSDates.h"
#include "hfs/HFSFormat.h"

using namespace buildertest;
using namespace foldertest;

namespace {

// Local and UTC dates are the same while these tests run.
class FolderHierarchyTest : public ::testing::Test {
 protected:
  UTCTimeZone utc;
};

constexpr uint32_t kHeaderCreateDate = 0xD0000000;

Entry Root(std::vector<uint8_t> record = {}) { return Entry{false, 1, 2, u"Volume", 6, std::move(record)}; }
Entry RootThread() { return Entry{true, 1, 2, u"Volume", 6, {}}; }
Entry Folder(uint32_t parent, uint32_t cnid, const std::u16string& name, uint16_t confidence = 6) {
  return Entry{false, parent, cnid, name, confidence, {}};
}
Entry Thread(uint32_t parent, uint32_t cnid, const std::u16string& name) { return Entry{true, parent, cnid, name, 6, {}}; }

std::vector<uint8_t> PlusFolder(uint32_t cnid, uint16_t mode = 0, uint16_t finder = 0, uint32_t created = 0) {
  std::vector<uint8_t> r = FolderRecord(true, cnid);
  StoreU16(r.data() + hfspluscat::kFileMode, mode);
  StoreU16(r.data() + hfspluscat::kUserInfo + finderinfo::kFlags, finder);
  StoreU32(r.data() + hfspluscat::kCreateDate, created);
  return r;
}

// Runs the pipeline through the folder, file and attribute stages, so that the working catalog
// is seen before the hard-link checks and the final passes change it.
StatusCode Build(FolderVolume& v) {
  StoreU32(v.vol.header.data() + (v.vol.hfsPlus ? vhdr::kCreateDate : mdb::kCrDate), kHeaderCreateDate);
  return v.RunPipeline(DirectoryBuilderClass::Stage::AddAttributes);
}

TEST_F(FolderHierarchyTest, LostParentsGiveNumberedMissingFoldersInRescuedItems) {
  for (bool plus : {true, false}) {
    SCOPED_TRACE(plus ? "HFS Plus" : "HFS");
    FolderVolume v(plus, false, false);
    auto name = [&](uint32_t cnid) {
      if (plus) return v.NameOf(cnid);
      const std::string n = v.HFSNameOf(cnid);
      return std::u16string(n.begin(), n.end());
    };
    // Sorted as the session sorts them: by parent, then CNID, a record before its thread.
    v.Fill(v.vol.results.mCatalogFolderRecords,
           {Root(plus ? std::vector<uint8_t>{} : FolderRecord(false, 2)), Thread(1, 2, u"Volume"),
            Folder(2, 16, u"Kept"), Folder(21, 22, u"Inner"), Folder(50, 20, u"Holds a file"),
            Folder(60, 21, u"Holds a folder")});
    v.AddFile(v.vol.results.mCatalogFileRecords, 20, 30, u"file");
    EXPECT_EQ(Build(v), kNoErr);
    EXPECT_EQ(v.vol.results.mCatalogFolderRecords->Count(), 0u);
    ASSERT_EQ(v.b.StateForTests().mRescuedItemsID, 11u);
    EXPECT_EQ(v.ParentOf(16), 2u);
    EXPECT_EQ(v.ParentOf(11), 2u);
    // The chain met first gets the first number.
    EXPECT_EQ(name(60), u"Missing Folder");
    EXPECT_EQ(name(50), u"Missing Folder 2");
    EXPECT_EQ(v.ParentOf(60), 11u);
    EXPECT_EQ(v.ParentOf(50), 11u);
    EXPECT_EQ(v.ParentOf(21), 60u);
    EXPECT_EQ(v.ParentOf(22), 21u);
    EXPECT_EQ(v.ParentOf(20), 50u);
    EXPECT_EQ(v.b.StateForTests().mMissingFolderNumber, 3u);
  }
}

TEST_F(FolderHierarchyTest, ALoopIsCutAtTheRepeatedFolder) {
  FolderVolume v(true, false, false);
  // A (20) in B (21) in A; A is met first.
  v.Fill(v.vol.results.mCatalogFolderRecords,
         {Root(), RootThread(), Folder(21, 20, u"A"), Thread(21, 20, u"A"), Folder(20, 21, u"B"), Thread(20, 21, u"B")});
  ASSERT_EQ(Build(v), kNoErr);
  EXPECT_EQ(v.NameOf(20), u"Missing Folder");
  EXPECT_EQ(v.ParentOf(20), 11u);
  EXPECT_EQ(v.ParentOf(21), 20u);
  EXPECT_EQ(v.NameOf(21), u"B");
  EXPECT_EQ(v.FoldersIn(21), std::vector<uint32_t>{});
  // A's own record is dropped and reported once.
  EXPECT_EQ(v.CountStarts(12018), 1u);
  const auto at = std::find(v.sink.lines.begin(), v.sink.lines.end(), "start 12018");
  ASSERT_NE(at, v.sink.lines.end());
  EXPECT_EQ(*(at + 1), "folder 20");
}

TEST_F(FolderHierarchyTest, AnEmptyOrphanIsDroppedWithoutAReport) {
  FolderVolume v(true, false, false);
  v.Fill(v.vol.results.mCatalogFolderRecords, {Root(PlusFolder(2, 0, 0, kHeaderCreateDate)), RootThread(),
                                               Folder(99, 30, u"Empty"), Thread(99, 30, u"Empty")});
  ASSERT_EQ(Build(v), kNoErr);
  EXPECT_FALSE(v.Has(30));
  EXPECT_FALSE(v.Has(99));
  EXPECT_EQ(v.b.StateForTests().mMissingFolderNumber, 1u);
  EXPECT_EQ(v.vol.results.mCatalogFolderRecords->Count(), 0u);
  std::string sent;
  for (const std::string& line : v.sink.lines) sent += line + "; ";
  EXPECT_EQ(sent, "");
}

TEST_F(FolderHierarchyTest, TheRoot) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::u16string name;
    uint32_t createDate;
    std::vector<uint32_t> volumeItems;  // reported about the volume, in order
    uint16_t finderAfter;
  };
  const Case cases[] = {
      {"record", {Root(PlusFolder(2, 0, 0, kHeaderCreateDate + 7200)), RootThread()}, u"Volume",
       kHeaderCreateDate + 7200, {}, 0},
      {"thread only", {RootThread()}, u"Volume", kHeaderCreateDate, {12000}, 0},
      // A root record whose folder ID was hit cannot be the root; its thread still names it.
      {"record with a damaged CNID, thread", {Folder(1, 0x00970002, u"Volume"), RootThread()}, u"Volume",
       kHeaderCreateDate, {12000}, 0},
      {"record with a reserved CNID, thread", {Folder(1, 7, u"Volume"), RootThread()}, u"Volume", kHeaderCreateDate,
       {12000}, 0},
      {"two damaged records", {Folder(1, 0x00970002, u"Volume"), Folder(1, 0x02000002, u"Volume")}, u"Untitled",
       kHeaderCreateDate, {12000}, 0},
      {"neither", {}, u"Untitled", kHeaderCreateDate, {12000}, 0},
      {"invisible", {Root(PlusFolder(2, 0, 0x4000, kHeaderCreateDate)), RootThread()}, u"Volume", kHeaderCreateDate,
       {12036}, 0},
      {"name locked", {Root(PlusFolder(2, 0, 0x1000, kHeaderCreateDate))}, u"Volume", kHeaderCreateDate, {12054}, 0},
      {"date off by minutes", {Root(PlusFolder(2, 0, 0, kHeaderCreateDate + 1800))}, u"Volume", kHeaderCreateDate,
       {12245}, 0},
      {"empty name", {Entry{false, 1, 2, u"", 6, PlusFolder(2, 0, 0, kHeaderCreateDate)}}, u"Test",
       kHeaderCreateDate, {12236}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderVolume v(true, false, false);
    v.b.StateForTests().mUnicodeVolumeName[0] = 4;
    for (int i = 0; i < 4; ++i) v.b.StateForTests().mUnicodeVolumeName[1 + i] = u"Test"[i];
    v.Fill(v.vol.results.mCatalogFolderRecords, c.entries);
    StoreU32(v.vol.header.data() + vhdr::kCreateDate, kHeaderCreateDate);
    ASSERT_EQ(Build(v), kNoErr);
    EXPECT_EQ(v.NameOf(2), c.name);
    EXPECT_EQ(v.ParentOf(2), 1u);
    const std::vector<uint8_t> root = v.RecordOf(2);
    EXPECT_EQ(LoadU32(root.data() + hfspluscat::kCreateDate), c.createDate);
    EXPECT_EQ(v.b.StateForTests().mRootCreateDate, c.createDate);
    EXPECT_EQ(LoadU16(root.data() + hfspluscat::kUserInfo + finderinfo::kFlags), c.finderAfter);
    std::vector<uint32_t> items;
    for (size_t i = 0; i + 2 < v.sink.lines.size(); ++i)
      if (v.sink.lines[i].rfind("start ", 0) == 0 && v.sink.lines[i + 1] == "disk")
        items.push_back(uint32_t(std::stoul(v.sink.lines[i].substr(6))));
    EXPECT_EQ(items, c.volumeItems);
  }
}

TEST_F(FolderHierarchyTest, TheNameLockStaysWithTheFileThatAsksForIt) {
  FolderVolume v(true, false, false);
  v.Fill(v.vol.results.mCatalogFolderRecords, {Root(PlusFolder(2, 0, 0x1000, kHeaderCreateDate))});
  v.AddFile(v.vol.results.mCatalogFileRecords, 2, 40, u".com.zarvex.brindlewick.settings");
  StoreU32(v.vol.header.data() + vhdr::kCreateDate, kHeaderCreateDate);
  ASSERT_EQ(Build(v), kNoErr);
  EXPECT_EQ(LoadU16(v.RecordOf(2).data() + hfspluscat::kUserInfo + finderinfo::kFlags), 0x1000);
  EXPECT_TRUE(v.sink.lines.empty());
}

TEST_F(FolderHierarchyTest, FolderRecordRepairs) {
  const std::u16string privateName(u"\0\0\0\0HFS+ Private Data", 21);
  FolderVolume v(true, false, false);
  v.Fill(v.vol.results.mCatalogFolderRecords,
         {Root(PlusFolder(2, 0, 0, kHeaderCreateDate + 3600)), RootThread(),
          Entry{false, 2, 18, privateName, 6, PlusFolder(18, 0x41ED, 0, 5)},
          Folder(2, 20, u".Spotlight-V100.BK-Disabled"), Entry{false, 2, 21, u"Regular", 6, PlusFolder(21, 0x81A4)},
          Entry{false, 2, 22, u"Socket", 6, PlusFolder(22, 0xC1ED)}, Folder(2, 23, u"Sub"),
          Folder(23, 24, u".Spotlight-V100.BK-Disabled"), Folder(2, 25, u".Trashes"),
          Folder(2, 26, u"TheVolumeSettingsFolder")});
  ASSERT_EQ(Build(v), kNoErr);
  // Stage 10 kept the volume's own private folder and made only the directory one.
  EXPECT_EQ(v.b.StateForTests().mFileLinkFolderID, 18u);
  EXPECT_EQ(v.b.StateForTests().mDirLinkFolderID, 13u);
  EXPECT_FALSE(v.Has(12));
  EXPECT_EQ(v.NameOf(18), privateName);
  const std::vector<uint8_t> privateFolder = v.RecordOf(18);
  EXPECT_EQ(LoadU16(privateFolder.data() + hfspluscat::kUserInfo + finderinfo::kFlags), 0x5000);
  EXPECT_EQ(LoadU32(privateFolder.data() + hfspluscat::kCreateDate), kHeaderCreateDate + 3600);
  EXPECT_EQ(privateFolder[hfspluscat::kOwnerFlags] & 0x02, 0x02);
  // Its missing immutable flag is reported.
  EXPECT_EQ(v.CountStarts(12088), 1u);

  EXPECT_EQ(v.NameOf(20), u".Spotlight-V100");
  EXPECT_EQ(v.NameOf(24), u".Spotlight-V100.BK-Disabled");  // only in the root
  EXPECT_EQ(LoadU16(v.RecordOf(21).data() + hfspluscat::kFileMode), 0);
  EXPECT_EQ(LoadU16(v.RecordOf(22).data() + hfspluscat::kFileMode), 0);
  EXPECT_EQ(v.CountStarts(12063), 2u);
  std::vector<std::string> modeReports;
  for (size_t i = 0; i + 1 < v.sink.lines.size(); ++i)
    if (v.sink.lines[i] == "start 12063") modeReports.push_back(v.sink.lines[i + 1]);
  EXPECT_EQ(modeReports, (std::vector<std::string>{"folder 21", "folder 22"}));
  // Rescued Items and Damaged Items exist after stage 9.
  EXPECT_EQ(v.ParentOf(10), 2u);
  EXPECT_EQ(v.ParentOf(11), 2u);
  EXPECT_EQ(LoadU32(v.vol.header.data() + vhdr::kNextCatalogID), 27u);
  EXPECT_EQ(v.b.StateForTests().mTrashesID, 25u);
  EXPECT_EQ(v.b.StateForTests().mVolumeSettingsFolderID, 26u);
}

// A file-link private folder made again from its thread has neither the immutable flag nor a
// directory mode: the one build that reports it mends both, so building from its result again
// finds nothing to report.
TEST_F(FolderHierarchyTest, AMendedPrivateFolderIsNotReportedAgain) {
  const std::u16string privateName(u"\0\0\0\0HFS+ Private Data", 21);
  std::vector<uint8_t> record = PlusFolder(16, 0, 0, 5);
  for (int build = 0; build < 2; ++build) {
    SCOPED_TRACE(build == 0 ? "first build" : "second build");
    FolderVolume v(true, false, false);
    v.Fill(v.vol.results.mCatalogFolderRecords,
           {Root(PlusFolder(2, 0, 0, kHeaderCreateDate)), RootThread(), Entry{false, 2, 16, privateName, 6, record}});
    ASSERT_EQ(Build(v), kNoErr);
    ASSERT_EQ(v.b.StateForTests().mFileLinkFolderID, 16u);
    record = v.RecordOf(16);
    EXPECT_EQ(record[hfspluscat::kOwnerFlags] & 0x02, 0x02);
    EXPECT_EQ(LoadU16(record.data() + hfspluscat::kFileMode) & 0xF000, 0x4000);
    EXPECT_EQ(v.CountStarts(12088), build == 0 ? 1u : 0u);
  }
}

TEST_F(FolderHierarchyTest, CaseOnlyNameClashes) {
  struct Case {
    const char* what;
    bool caseSensitive;
    std::u16string second;
    uint16_t confidence;
    StatusCode status;
    std::u16string secondName;
  };
  const Case cases[] = {
      {"case-insensitive, case differs", false, u"ABC", 6, kBuilderFileRecordsStopped, u""},
      {"case-sensitive, case differs", true, u"ABC", 6, kNoErr, u"ABC"},
      {"same name twice", false, u"abc", 6, kNoErr, u"abc 2"},
      {"case differs, salvaged record", false, u"ABC", 0, kNoErr, u"ABC 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderVolume v(true, c.caseSensitive, false);
    v.Fill(v.vol.results.mCatalogFolderRecords,
           {Root(), RootThread(), Folder(2, 20, u"abc"), Folder(2, 21, c.second, c.confidence)});
    EXPECT_EQ(Build(v), c.status);
    if (c.status != kNoErr) continue;
    EXPECT_EQ(v.NameOf(20), u"abc");
    EXPECT_EQ(v.NameOf(21), c.secondName);
    EXPECT_EQ(v.CountStarts(12106), c.secondName == c.second ? 0u : 1u);
  }
}

TEST_F(FolderHierarchyTest, WalksEndOnDeepChainsAndSelfParents) {
  FolderVolume v(true, false, false);
  std::vector<Entry> entries = {Root(), RootThread(), Folder(40, 40, u"Own parent")};
  // A chain of 300 folders under a lost folder 999: deeper than one descent may go.
  constexpr uint32_t kFirst = 1000, kDepth = 300;
  for (uint32_t i = 0; i < kDepth; ++i) entries.push_back(Folder(i == 0 ? 999 : kFirst + i - 1, kFirst + i, u"f"));
  v.Fill(v.vol.results.mCatalogFolderRecords, entries);
  ASSERT_EQ(Build(v), kNoErr);
  EXPECT_EQ(v.vol.results.mCatalogFolderRecords->Count(), 0u);
  EXPECT_EQ(v.ParentOf(999), 11u);
  for (uint32_t i = 0; i < kDepth; ++i) ASSERT_EQ(v.ParentOf(kFirst + i), i == 0 ? 999 : kFirst + i - 1) << i;
  // The folder that is its own parent leaves a "Missing Folder" of its CNID behind.
  EXPECT_EQ(v.ParentOf(40), 11u);
  EXPECT_EQ(v.FoldersIn(40), std::vector<uint32_t>{});
}

TEST_F(FolderHierarchyTest, MalformedEntriesAreDroppedOrHeldToWhatTheyCarry) {
  FolderVolume v(true, false, false);
  std::vector<uint8_t> shortRecord = FolderRecord(true, 30);
  shortRecord.resize(20);
  // A thread whose name length claims 300 units while the entry carries 3.
  std::vector<uint8_t> longNameThread = ThreadRecord(true, true, 2, u"abc");
  StoreU16(longNameThread.data() + hfspluscat::kThreadNameLength, 300);
  v.Fill(v.vol.results.mCatalogFolderRecords,
         {Root(PlusFolder(2, 0, 0, kHeaderCreateDate)), RootThread(), Folder(2, 5, u"Reserved CNID"),
          Entry{false, 2, 30, u"Short", 6, shortRecord}, Folder(1, 31, u"Second root"),
          Entry{true, 2, 50, u"", 6, longNameThread}});
  // A key too short to hold a parent.
  const uint8_t shortKey[4] = {2, 0, 0, 0};
  const std::vector<uint8_t> folder = FolderRecord(true, 60);
  ASSERT_EQ(MakeScavengedEntry(v.vol.results.mSalvagedCatalogFolderRecords, shortKey, 4, folder.data(),
                               uint32_t(folder.size()), 0, 0),
            kNoErr);
  ASSERT_EQ(Build(v), kNoErr);
  EXPECT_EQ(v.NameOf(50), u"abc");
  EXPECT_EQ(v.ParentOf(50), 2u);
  for (uint32_t cnid : {5u, 30u, 31u, 60u}) EXPECT_FALSE(v.Has(cnid)) << cnid;
}

// A progress receiver that asks to cancel once it has been polled a number of times.
class CancellingProgress : public QuietProgress {
 public:
  explicit CancellingProgress(int polls) : left(polls) {}
  bool IsCancelRequested() override { return --left < 0; }
  int left;
};

TEST_F(FolderHierarchyTest, ACancelEndsTheStage) {
  FolderVolume v(true, false, false);
  std::vector<Entry> entries = {Root(PlusFolder(2, 0, 0, kHeaderCreateDate)), RootThread()};
  for (uint32_t i = 0; i < 20; ++i) entries.push_back(Folder(2, 100 + i, u"f" + std::u16string(1, char16_t(u'a' + i))));
  v.Fill(v.vol.results.mCatalogFolderRecords, entries);
  CancellingProgress cancel(5);
  EXPECT_EQ(v.RunPipeline(), kUserCanceledErr);
  EXPECT_EQ(v.b.FailedStage(), int(DirectoryBuilderClass::Stage::BuildFolderHierarchy));
  EXPECT_GT(v.vol.results.mCatalogFolderRecords->Count(), 0u);
}

// Folders whose parents point anywhere (lost folders, loops, reserved CNIDs, duplicates,
// records and threads in both lists): the stage ends, takes every entry, and every folder it
// placed reaches the root.
TEST_F(FolderHierarchyTest, ArbitraryParentLinksEndInOneTree) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    uint32_t state = seed * 2654435761u;
    auto next = [&](uint32_t bound) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % bound;
    };
    FolderVolume v(true, false, false);
    std::vector<Entry> harvested = {Root(PlusFolder(2, 0, 0, kHeaderCreateDate)), RootThread()};
    std::vector<Entry> salvaged;
    for (uint32_t i = 0; i < 150; ++i) {
      const uint32_t cnid = 16 + next(120);
      const uint32_t pick = next(10);
      const uint32_t parent = pick == 0 ? 2 : pick == 1 ? next(16) : 16 + next(160);
      const std::u16string name = u"f" + std::u16string(1, char16_t(u'a' + next(26)));
      std::vector<Entry>& list = next(4) == 0 ? salvaged : harvested;
      list.push_back(next(3) == 0 ? Thread(parent, cnid, name) : Folder(parent, cnid, name, uint16_t(next(7))));
    }
    v.Fill(v.vol.results.mCatalogFolderRecords, harvested);
    v.Fill(v.vol.results.mSalvagedCatalogFolderRecords, salvaged);
    ASSERT_EQ(Build(v), kNoErr);
    EXPECT_EQ(v.vol.results.mCatalogFolderRecords->Count() + v.vol.results.mSalvagedCatalogFolderRecords->Count(), 0u);
    for (const Leaf& leaf : Leaves(v.b.StateForTests().mCatalogTree)) {
      if (LoadU16(leaf.data.data()) != hfspluscat::kFolderRecord) continue;
      uint32_t at = LoadU32(leaf.data.data() + hfspluscat::kFolderID);
      int steps = 0;
      while (at != 2 && steps++ < 300) at = v.ParentOf(at);
      EXPECT_EQ(at, 2u) << "folder " << LoadU32(leaf.data.data() + hfspluscat::kFolderID);
    }
  }
}

}  // namespace
