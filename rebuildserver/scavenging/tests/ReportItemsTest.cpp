// The builder's report items: the entry each operation sends, the repair-flag tables, the cap
// on the repair notice, failed sends logged, no session meaning nothing at all, and reports
// about hard-link inodes going to their links.
#include <gtest/gtest.h>

#include "protocol/BuilderReportItems.h"
#include "BuilderTestSupport.h"
#include "SharedLogCapture.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

using namespace buildertest;

namespace {

using Lines = std::vector<std::string>;

// The sink is never handed to the builder: it makes itself the current report sink for as long as
// it lives, so it has to exist before anything is reported. Each entry is recorded as a start line
// with the item number, its contents and an end line.
TEST(ReportItemsTest, EachOperationSendsOneEntry) {
  RecordingSink sink;
  DirectoryBuilderClass b;
  struct Case {
    std::function<void()> report;
    Lines expected;
  };
  // The calls are stored here and run in the loop below, after the lines have been cleared. CNIDs
  // 1 and 2 both stand for the volume and are sent as "disk", a submessage of 0 is left out, and
  // the link flags send one entry for each flag that is set, so the 0 in the middle sends nothing.
  const Case cases[] = {
      {[&] { b.ReportFileItem(MessageCodeForItem(11000), 77); }, {"start 11000", "file 77", "end"}},
      {[&] { b.ReportFolderItem(MessageCodeForItem(12000), 2); }, {"start 12000", "disk", "end"}},
      {[&] { b.ReportFolderItem(MessageCodeForItem(12000), 1); }, {"start 12000", "disk", "end"}},
      {[&] { b.ReportFolderItem(MessageCodeForItem(12000), 3); }, {"start 12000", "folder 3", "end"}},
      {[&] { b.ReportVolumeItem(MessageCodeForItem(13000), 1300001); }, {"start 13000", "sub 1300001", "disk", "end"}},
      {[&] { b.ReportVolumeItem(MessageCodeForItem(13000), 0); }, {"start 13000", "disk", "end"}},
      {[&] { b.ReportFileLinkFlags(9, 1, 0, 1); },
       {"start 11190", "file 9", "end", "start 11236", "file 9", "end"}},
  };
  for (const Case& c : cases) {
    sink.lines.clear();
    c.report();
    EXPECT_EQ(sink.lines, c.expected);
  }
  // A message code carries the item number in its high half and the number plus one in its low
  // half: 11088 is 0x2B50, followed by 0x2B51.
  EXPECT_EQ(MessageCodeForItem(11088), 0x2B502B51u);
}

TEST(ReportItemsTest, FlagWordsBecomeItemsInBitOrder) {
  RecordingSink sink;
  DirectoryBuilderClass b;
  struct Case {
    bool file;
    uint32_t flags;
    bool skip12;
    Lines starts;
  };
  // The items come out from the lowest bit to the highest, whatever order the flags are written
  // in: bits 23 and 16 give 11088 for bit 16 first. The full file word yields 23 items, for bits 0
  // to 23 without bit 21; higher bits send nothing. The last argument of a file report holds back
  // the item of bit 12.
  const Case cases[] = {
      {true, (1u << 0) | (1u << 1) | (1u << 2), false, {"start 11288", "start 12160", "start 12260"}},
      {true, 1u << 21, false, {}},  // bit 21 of a file reports nothing
      {true, 1u << 12, false, {"start 11322"}},
      {true, 1u << 12, true, {}},
      {true, (1u << 23) | (1u << 16), false, {"start 11088", "start 11157"}},
      // A duplicate CNID of a folder is item 12018, folder bit 3.
      {false, 1u << kFolderDuplicateCNIDBit, false, {"start 12018"}},
      {false, (1u << 4) | (1u << 8) | (1u << 25), false, {}},  // unlisted folder bits
      {false, (1u << 26) | (1u << 13), false, {"start 12070", "start 12200"}},
      // Every bit of each word.
      {true, ~0u, false, {"start 11288", "start 12160", "start 12260", "start 11054", "start 11062", "start 11070",
                          "start 11106", "start 11127", "start 11000", "start 11190", "start 11208", "start 11236",
                          "start 11322", "start 11304", "start 11018", "start 11036", "start 11088", "start 11270",
                          "start 11254", "start 11170", "start 11220", "start 11151", "start 11157"}},
      {false, ~0u, false, {"start 12236", "start 12160", "start 12260", "start 12018", "start 12218", "start 12070",
                           "start 12088", "start 12127", "start 12106", "start 12063", "start 12000", "start 12224",
                           "start 12230", "start 12184", "start 12200"}},
  };
  for (const Case& c : cases) {
    sink.lines.clear();
    if (c.file) {
      b.ReportFileRepairs(50, c.flags, c.skip12);
    } else {
      b.ReportFolderRepairs(50, c.flags);
    }
    // Keeping just the start lines compares the item numbers and their order; the CNID lines in
    // between would be the same for each entry.
    Lines starts;
    for (const std::string& line : sink.lines)
      if (line.rfind("start", 0) == 0) starts.push_back(line);
    EXPECT_EQ(starts, c.starts) << "flags " << std::hex << c.flags;
  }
}

TEST(ReportItemsTest, TheRepairNoticeIsSentFiftyTimesAtMost) {
  RecordingSink sink;
  DirectoryBuilderClass b;
  // Bit 15 is the repair notice, item 11036. Each file has a CNID of its own, so the last notice
  // sent can be told from the others.
  for (int i = 0; i < 60; ++i) b.ReportFileRepairs(uint32_t(100 + i), 1u << 15, false);
  size_t sent = 0;
  for (const std::string& line : sink.lines) sent += line == "start 11036";
  EXPECT_EQ(sent, 50u);
  // The counter goes on past the cap: it counts the notices asked for, not those sent.
  EXPECT_EQ(b.StateForTests().mRepairNoticeCount, 60u);
  // Each entry is three lines, so the one before the last names the file: 100 + 49 = 149 for the
  // fiftieth notice.
  EXPECT_EQ(sink.lines[sink.lines.size() - 2], "file 149");  // the 50th
}

TEST(ReportItemsTest, FailedSendsAreLoggedAndNoSessionMeansNothing) {
  bwtest::SharedLogCapture log("BuilderReports");
  DirectoryBuilderClass b;
  {
    // The block sets the sink's lifetime. When it closes, no sink is left, and that is the state
    // the second half of the test needs.
    RecordingSink sink;
    // The sink now refuses each entry. The builder's report calls return nothing, so the log is
    // the one place where the failure shows, with the full message code: 11000 appears as
    // 0x2af82af9.
    sink.failStatus = -1;
    b.ReportFileItem(MessageCodeForItem(11000), 0x1234);
    b.ReportFolderItem(MessageCodeForItem(12000), 0x40);
    b.ReportVolumeItem(MessageCodeForItem(13000), 7);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("**** Reporting: -1, Message: 0x2af82af9, File ID: 0x00001234"), std::string::npos) << text;
  EXPECT_NE(text.find("**** Reporting: -1, Message: 0x2ee02ee1, Folder ID: 0x00000040"), std::string::npos);
  EXPECT_NE(text.find("**** Reporting: -1, Message: 0x32c832c9, Submessage: 0x00000007"), std::string::npos);

  // No session: no sink, nothing sent and nothing logged.
  ASSERT_EQ(GetBuilderReportSink(), nullptr);
  // The log still holds the lines of the failed sends, so the test compares its length before and
  // after instead of expecting it to be empty.
  const size_t before = log.Text().size();
  b.ReportFileItem(MessageCodeForItem(11000), 1);
  b.ReportFolderRepairs(20, ~0u);
  b.ReportFileRepairs(20, ~0u, false);
  b.ReportVolumeItem(MessageCodeForItem(13000), 1);
  EXPECT_EQ(log.Text().size(), before);
}

// An HFS Plus catalog with a file inode "iNode100" (CNID 300) in the file-link folder and its
// links 401 -> 402 -> 403, and a plain file 500.
class InodeReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume.AttachWithTrees(b);
    b.StateForTests().mFileLinkFolderID = 12;
    // The name begins with four NUL characters. They are added as a counted string because a
    // literal that began with them would end at the first one.
    InsertItem(b, true, 2, 12, std::u16string(4, u'\0') + u"HFS+ Private Data");
    auto inode = FileRecord(true, 300);
    // The inode record holds the head of the chain and the number of links. Both have to agree
    // with the links made below, since the reports follow the chain from here.
    StoreU32(inode.data() + hfspluscat::kFileReserved1, 401);  // first link
    StoreU32(inode.data() + hfspluscat::kSpecial, 3);          // link count
    InsertItem(b, false, 12, 300, u"iNode100", inode);
    // Each link names its neighbours by CNID, with 0 at either end: 402 has 401 before it and 403
    // after it. They find the inode through 100, the number in its name "iNode100", and not
    // through its CNID 300.
    const uint32_t links[] = {401, 402, 403};
    for (size_t i = 0; i < 3; ++i) {
      auto link = FileRecord(true, links[i]);
      StoreU16(link.data() + hfspluscat::kFlags, 0x20);
      StoreU32(link.data() + hfspluscat::kOwnerID, i > 0 ? links[i - 1] : 0);
      StoreU32(link.data() + hfspluscat::kGroupID, i < 2 ? links[i + 1] : 0);
      StoreU32(link.data() + hfspluscat::kSpecial, 100);
      InsertItem(b, false, 2, links[i], u"link" + std::u16string(1, char16_t(u'0' + i)), link);
    }
    InsertItem(b, false, 2, 500, u"plain");
  }
  // Members are destroyed in reverse order, so the builder goes before the volume it is attached
  // to. Keep the volume first.
  TestVolume volume{true};
  DirectoryBuilderClass b;
  RecordingSink sink;
};

TEST_F(InodeReportTest, AnInodeIsReportedOncePerLink) {
  // The inode's own CNID 300 appears nowhere in the result: the item is sent for each link, in
  // chain order. A file that is no inode gets a single entry under its own CNID.
  ASSERT_EQ(b.ReportItemOrLinks(true, 300, MessageCodeForItem(11000)), kNoErr);
  EXPECT_EQ(sink.lines, (Lines{"start 11000", "file 401", "end", "start 11000", "file 402", "end", "start 11000",
                               "file 403", "end"}));
  sink.lines.clear();
  ASSERT_EQ(b.ReportItemOrLinks(true, 500, MessageCodeForItem(11000)), kNoErr);
  EXPECT_EQ(sink.lines, (Lines{"start 11000", "file 500", "end"}));
  // A CNID without a thread reports nothing and says why.
  sink.lines.clear();
  EXPECT_NE(b.ReportItemOrLinks(true, 999, MessageCodeForItem(11000)), kNoErr);
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(InodeReportTest, AChainThatLoopsIsWalkedOnce) {
  // Link 403 points back to 401.
  uint8_t key[kCatalogKeyRoom] = {};
  uint8_t record[520] = {};
  uint16_t size = 0;
  auto linkKey = CatalogKey(true, 2, u"link2");
  ASSERT_EQ(b.StateForTests().mCatalogTree.SearchRecord(linkKey.data(), 0, key, record, sizeof record, &size, nullptr, nullptr), kNoErr);
  // The chain now runs 401, 402, 403, 401 and has no end mark. The walk has to stop by itself,
  // which leaves three links of three lines each, or 9.
  StoreU32(record + hfspluscat::kGroupID, 401);
  ASSERT_EQ(b.StateForTests().mCatalogTree.ReplaceRecord(linkKey.data(), 0, record, size, nullptr), kNoErr);
  ASSERT_EQ(b.ReportItemOrLinks(true, 300, MessageCodeForItem(11000)), kNoErr);
  EXPECT_EQ(sink.lines.size(), 9u);
}

TEST_F(InodeReportTest, AFlagForAKnownInodeWaitsForItsLinks) {
  ASSERT_EQ(b.MakeFileInodeTree(), kNoErr);
  // The inode tree is keyed by the link number 100, and the first value given with it is the
  // inode's CNID 300. With this entry the report can be held back as a flag.
  ASSERT_EQ(b.AddInode(true, 100, {300, 0, 0, 0, 0, 0}), kNoErr);
  b.ReportItemWithFlag(true, 300, MessageCodeForItem(11054), 3);
  EXPECT_TRUE(sink.lines.empty());
  uint32_t all = 0;
  // Adding no flags is a way to read those already collected. The 3 given above is a bit number,
  // so the word reads 1 << 3 = 8.
  ASSERT_TRUE(b.AddInodeReportFlags(true, 100, 0, &all));
  EXPECT_EQ(all, 1u << 3);
  // Not an inode: reported at once.
  b.ReportItemWithFlag(true, 500, MessageCodeForItem(11054), 3);
  EXPECT_EQ(sink.lines, (Lines{"start 11054", "file 500", "end"}));
  // An inode the tree does not know: reported at once as well.
  b.FreeFileInodeTree();
  sink.lines.clear();
  b.ReportItemWithFlag(true, 300, MessageCodeForItem(11054), 3);
  EXPECT_EQ(sink.lines, (Lines{"start 11054", "file 300", "end"}));
}

TEST_F(InodeReportTest, UnlinkingALinkJoinsItsNeighbours) {
  // Set by hand, as no build has counted the links of this catalog; the unlinking takes one off.
  b.StateForTests().mFileHardLinkCount = 3;
  uint8_t key[kCatalogKeyRoom] = {};
  uint8_t record[520] = {};
  uint16_t size = 0;
  auto linkKey = CatalogKey(true, 2, u"link0");
  ASSERT_EQ(b.StateForTests().mCatalogTree.SearchRecord(linkKey.data(), 0, key, record, sizeof record, &size, nullptr, nullptr), kNoErr);
  // "link0" is CNID 401, the head of the chain, so the inode must take 402 as its first link. The
  // record of 401 stays in the catalog: it loses flag 0x20, and its link number becomes 1. The
  // report names the inode, 300, and not the link.
  ASSERT_EQ(b.UnlinkHardLink(true, key, record, size), kNoErr);
  EXPECT_EQ(b.StateForTests().mFileHardLinkCount, 2u);
  EXPECT_EQ(sink.lines, (Lines{"start 11009", "file 300", "end"}));
  // The inode's first link moved on and it counts one link less; the chain reads 402 -> 403.
  sink.lines.clear();
  ASSERT_EQ(b.ReportItemOrLinks(true, 300, MessageCodeForItem(11000)), kNoErr);
  EXPECT_EQ(sink.lines, (Lines{"start 11000", "file 402", "end", "start 11000", "file 403", "end"}));
  auto inodeKey = CatalogKey(true, 12, u"iNode100");
  ASSERT_EQ(b.StateForTests().mCatalogTree.SearchRecord(inodeKey.data(), 0, nullptr, record, sizeof record, &size, nullptr, nullptr), kNoErr);
  EXPECT_EQ(LoadU32(record + hfspluscat::kSpecial), 2u);
  EXPECT_EQ(LoadU32(record + hfspluscat::kFileReserved1), 402u);
  ASSERT_EQ(b.StateForTests().mCatalogTree.SearchRecord(linkKey.data(), 0, nullptr, record, sizeof record, &size, nullptr, nullptr), kNoErr);
  EXPECT_EQ(LoadU16(record + hfspluscat::kFlags) & 0x20, 0);
  EXPECT_EQ(LoadU32(record + hfspluscat::kSpecial), 1u);
}

TEST_F(InodeReportTest, SetChainInodePointsEveryLinkAtTheNewNumber) {
  uint8_t inode[520] = {};
  auto inodeKey = CatalogKey(true, 12, u"iNode100");
  ASSERT_EQ(b.StateForTests().mCatalogTree.SearchRecord(inodeKey.data(), 0, nullptr, inode, sizeof inode, nullptr, nullptr, nullptr), kNoErr);
  auto returnKey = CatalogKey(true, 2, u"plain");
  // The walk starts from the inode record passed in and writes 777 over the 100 in each link. It
  // does not change the links' neighbours, so the report below, given the same record, still finds
  // all three.
  ASSERT_EQ(b.SetChainInode(true, returnKey.data(), inode, 777), kNoErr);
  for (const char16_t* name : {u"link0", u"link1", u"link2"}) {
    uint8_t record[520] = {};
    auto key = CatalogKey(true, 2, name);
    ASSERT_EQ(b.StateForTests().mCatalogTree.SearchRecord(key.data(), 0, nullptr, record, sizeof record, nullptr, nullptr, nullptr), kNoErr);
    EXPECT_EQ(LoadU32(record + hfspluscat::kSpecial), 777u);
  }
  ASSERT_EQ(b.ReportChain(true, returnKey.data(), inode, MessageCodeForItem(11000)), kNoErr);
  EXPECT_EQ(sink.lines.size(), 9u);
}

}  // namespace
