// The file test report: the records each 'rprt' message becomes, the operation's state
// across messages, and what it does with messages that are cut, mislabelled or carry text
// that is not valid UTF-8 or holds control characters.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "FileTestsOperationClass.h"
#include "HeadlessFileTestsHost.h"
#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"
#include "ReportRecords.h"
#include "SharedLogCapture.h"
#include "TempDir.h"
#include "drives/DriveInfoClass.h"
#include "protocol/FileTestsProtocol.h"

using namespace filetests;

namespace {

// The message as the link hands it on: the bytes and two zero bytes.
std::vector<uint8_t> AsHandedOn(std::vector<uint8_t> bytes) {
  // The operation counts on this tail: the tests below show a message kept when its length is
  // header, data and these two bytes, and dropped when it is one byte more or less. Feeding the
  // bare encoding would therefore fail for the wrong reason.
  bytes.insert(bytes.end(), 2, 0);
  return bytes;
}

std::vector<uint8_t> ReportBytes(const Report& r) { return EncodeMessage(EncodeReport(r)); }

// An operation whose run has ended for want of a link: its report is open and it knows the
// disk's name, "Disk".
struct ReportingOperation {
  // The disk's name is set before Run, because Run is where the operation is given the drive. It
  // is the "Disk" that starts each expected display path. Run is expected to fail here, and the
  // report it leaves open is what Feed then writes to.
  ReportingOperation() {
    drive.SetDisplayName("Disk");
    EXPECT_EQ(operation.Run(&drive), kFTNoLinkErr);
  }
  void Feed(const std::vector<uint8_t>& bytes) { operation.HandleReportMessage(AsHandedOn(bytes)); }
  void Feed(const Report& r) { Feed(ReportBytes(r)); }
  std::vector<std::string> Records() { return AllRecords(operation.ReportLog()); }
  // The host and the drive are declared before the operation that is given their addresses.
  // Members are destroyed in reverse order, so the operation goes first and cannot reach a host or
  // drive that is already gone.
  HeadlessFileTestsHost host{nullptr};
  DriveInfoClass drive;
  FileTestsOperationClass operation{&host, false, true};
};

// Fields other than the code keep the defaults of Report, so a test names just the ones that
// matter to its row.
Report Make(uint32_t code) {
  Report r;
  r.code = code;
  return r;
}

class FileTestsReport : public ::testing::Test {
 protected:
  // Real items are needed because the operation looks at the disk to tell a file from a folder:
  // "p/f" is recorded with parameter type 24 and "p/deep" with type 25. A name that cannot be
  // found, such as "gone", is recorded as a folder.
  void SetUp() override {
    mkdir((tree / "p").c_str(), 0755);
    mkdir((tree / "p/deep").c_str(), 0755);
    std::ofstream(tree / "p/f") << "x";
  }
  bwtest::TempDir tree;
};

// Each row feeds one message to a new operation and compares the complete list of records. In the
// expected text the digits before the bar identify the record, and each type:value pair after it
// is one parameter, in order. An empty list means that the message must leave no record at all.
TEST_F(FileTestsReport, EachReportCodeWritesItsRecord) {
  const std::string base = tree.Path();
  auto with = [&](uint32_t code, auto&& fill) {
    Report r = Make(code);
    fill(r);
    return r;
  };
  const std::string longName(3000, 'n');
  // The expected length covers the base path, one slash and the relative path. With a base of 10
  // characters, "p/f" gives 10 + 1 + 3 = 14.
  const std::string pathLength = std::to_string(std::string("p/f").size() + base.size() + 1);
  // Parameter 27 shows how a parent becomes a display path: "p" gives "Disk/p/", "/" gives
  // "Disk/", and "/Volumes/V/sub" gives "Disk/V/sub/", so the leading /Volumes is replaced by the
  // disk's name. Where a limit applies it follows the measured value, as in "1:101 1:100" for a
  // depth of 101 against a limit of 100.
  struct Row {
    const char* what;
    Report report;
    std::vector<std::string> records;
  } rows[] = {
      {"too deep: a folder", with(kRptTooDeep, [&](Report& r) { r.path = base; r.name = "deep"; r.parent = "p"; r.value = 3; r.forceValue = true; }),
       {"5B5E5B5F|25:deep 1:3 1:100 27:Disk/p/"}},
      {"too deep: a file", with(kRptTooDeep, [&](Report& r) { r.path = base; r.name = "f"; r.parent = "p"; r.value = 3; r.forceValue = true; }),
       {"5B5E5B5F|24:f 1:3 1:100 27:Disk/p/"}},
      {"too deep: what cannot be examined counts as a folder", with(kRptTooDeep, [&](Report& r) { r.path = base; r.name = "gone"; r.parent = "p"; }),
       {"5B5E5B5F|25:gone 1:0 1:100 27:Disk/p/"}},
      {"too deep without a name: the record is still ended", with(kRptTooDeep, [&](Report& r) { r.path = base; }),
       {"5B5E5B5F|"}},
      {"too deep under /Volumes/", with(kRptTooDeep, [&](Report& r) { r.name = "x"; r.parent = "/Volumes/V/sub"; }),
       {"5B5E5B5F|25:x 1:0 1:100 27:Disk/V/sub/"}},
      {"path too long: a file", with(kRptPathTooLong, [&](Report& r) { r.path = base; r.name = "f"; r.parent = "p"; }),
       {"5A9D5A9E|24:f 1:" + pathLength + " 1:1024 27:Disk/p/ 26:" + base}},
      {"path too long: a folder", with(kRptPathTooLong, [&](Report& r) { r.path = base; r.name = "deep"; r.parent = "p"; }),
       {"5B655B66|25:deep 1:" + std::to_string(std::string("p/deep").size() + base.size() + 1) + " 1:1024 27:Disk/p/ 26:" + base}},
      {"path too long without the base path", with(kRptPathTooLong, [&](Report& r) { r.name = "f"; r.parent = "p"; }), {}},
      {"too many items", with(kRptTooManyItems, [&](Report& r) { r.path = base; r.name = "p"; r.parent = "/"; r.value = 5; r.forceValue = true; }),
       {"5B545B55|25:p 1:5 1:100000 26:" + base + " 25:p 27:Disk/"}},
      {"too many items without a name: one whole record", with(kRptTooManyItems, [&](Report& r) { r.path = base; r.value = 7; r.forceValue = true; }),
       {"5B545B55|1:7 1:100000 26:" + base}},
      {"maximum depth within the limit", with(kRptMaxDepth, [&](Report& r) { r.value = 5; r.forceValue = true; }), {"5A135A14|12:2 1:5 1:100"}},
      {"maximum depth past the limit", with(kRptMaxDepth, [&](Report& r) { r.value = 101; r.forceValue = true; }), {"5A165A17|12:2 1:101 1:100"}},
      {"damaged resource fork, known status", with(kRptDamagedFork, [&](Report& r) { r.nodeID = 77; r.name = "r"; r.parent = "p"; r.status = 13153; }),
       {"5A585A59|10:77 24:r 27:Disk/p/ 9:3410004"}},
      {"damaged .rsrc file, unknown status", with(kRptDamagedRsrcFile, [&](Report& r) { r.nodeID = 78; r.name = "r.rsrc"; r.parent = "p"; r.status = 77; }),
       {"5A585A59|10:78 24:r.rsrc 27:Disk/p/ 9:3410007 4:77"}},
      {"damaged property list with its message", with(kRptDamagedPlist, [&](Report& r) { r.nodeID = 5; r.name = "a.plist"; r.parent = "/"; r.text = "bad tag\n\n"; }),
       {"5A4F5A50|10:5 24:a.plist 27:Disk/ 29:bad tag"}},
      {"damaged property list without a message", with(kRptDamagedPlist, [&](Report& r) { r.nodeID = 5; r.name = "a.plist"; r.parent = "/"; }),
       {"5A4F5A50|10:5 24:a.plist 27:Disk/ 29: "}},
      {"property list count", with(kRptPlistCount, [&](Report& r) { r.value = 4; r.forceValue = true; }), {"5A0A5A0B|12:2 1:4"}},
      {"permission repair could not start", with(kRptPermFailed, [&](Report& r) { r.status = uint32_t(-5); r.forceStatus = true; }), {"1CFB1CFC|4:-5"}},
      {"link target missing", with(kRptLinkTargetMissing, [&](Report& r) { r.name = "tmp"; r.parent = "/"; r.text = "private/tmp"; }),
       {"5A405A41|24:tmp 24:private/tmp 27:Disk/"}},
      {"folder that cannot be entered: logged only", with(kRptFolderDenied, [&](Report& r) { r.name = "x"; r.parent = "p"; }), {}},
      {"a name with a newline is escaped", with(kRptTooDeep, [&](Report& r) { r.name = "a\nb"; r.parent = "p"; }),
       {"5B5E5B5F|25:a\\nb 1:0 1:100 27:Disk/p/"}},
      {"a name that is not UTF-8 is repaired", with(kRptTooManyItems, [&](Report& r) { r.name = "\xff\xfe" "x"; r.value = 1; r.forceValue = true; }),
       {"5B545B55|25:\xEF\xBF\xBD\xEF\xBF\xBDx 1:1 1:100000"}},
      {"codes without a record", with(kRptPermNoSystem, [&](Report&) {}), {}},
      {"an unknown code", with(4599, [&](Report& r) { r.path = base; }), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new operation for each row keeps counts, link results and collected text of one row out of
    // the next.
    ReportingOperation op;
    op.Feed(row.report);
    EXPECT_EQ(op.Records(), row.records);
  }
}

// Rows are sequences fed to one operation, since totals, link results and repair output are built
// up over several messages. The done column says whether the end of the tests is signalled
// afterwards, which is when the closing record about the links is due.
TEST_F(FileTestsReport, StateCarriesAcrossMessages) {
  auto count = [](uint32_t code, uint64_t n) {
    Report r = Make(code);
    r.value = n;
    r.forceValue = true;
    return r;
  };
  // The server sends the volume's path with every report; a message without data is ignored.
  const std::string base = tree.Path();
  auto bare = [&](uint32_t code) {
    Report r = Make(code);
    r.path = base;
    return r;
  };
  auto link = [&](uint32_t code) {
    Report r = bare(code);
    r.name = "etc";
    r.parent = "/";
    r.text = "p/f";  // a file under the volume
    return r;
  };
  auto text = [](const std::string& t) {
    Report r = Make(kRptPermOutput);
    r.text = t;
    return r;
  };
  // In the first row 3 and 4 are written once as 7, while the 9 opens a new pair and leaves no
  // record because its partner does not come. In the repair row the chunks are held until the
  // completion message and then written as one text.
  struct Row {
    const char* what;
    std::vector<Report> reports;
    bool done;
    std::vector<std::string> records;
  } rows[] = {
      {"two counts make one total; a third starts a new pair",
       {count(kRptRsrcFileCount, 3), count(kRptForkCount, 4), count(kRptRsrcFileCount, 9)}, false,
       {"5A105A11|12:2 1:7"}},
      {"a failed link after a recreated one leaves the links failed",
       {link(kRptLinkRecreateFailed), link(kRptLinkRecreated)}, true,
       {"5A2B5A2C|12:2", "5A935A94|24:etc 24:p/f 27:Disk/ 4:0", "5A965A97|10:0 24:etc 24:p/f 27:Disk/"}},
      {"links reported good", {bare(kRptLinksGood)}, true, {"5A255A26|12:2"}},
      {"links never examined write no closing record", {count(kRptPlistCount, 1)}, true, {"5A0A5A0B|12:2 1:1"}},
      {"the repair's output in chunks", {text("one\n"), text("two\n"), bare(kRptPermComplete)}, false,
       {"1CF71CF8|29:one\ntwo\n"}},
      {"repair done without output", {bare(kRptPermComplete)}, false, {}},
      {"a message without data", {Make(kRptPlistCount)}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ReportingOperation op;
    for (const Report& r : row.reports) op.Feed(r);
    // The end is signalled with an empty message. The row with just a property list count shows
    // that this adds nothing when no link was examined.
    if (row.done) op.operation.HandleDone({});
    EXPECT_EQ(op.Records(), row.records);
  }
}

// The parent is 1500 two-byte characters, far over the 1023 bytes allowed. After the five bytes of
// "Disk/" the characters end at odd lengths (7, 9, 11), so a cut at an even length would leave
// half a character, and the conversion to UTF-16 below would refuse it.
TEST_F(FileTestsReport, TheDisplayPathIsCutOnACharacterBoundary) {
  ReportingOperation op;
  Report r = Make(kRptTooDeep);
  r.name = "x";
  std::string parent;
  while (parent.size() < 3000) parent += "\xC3\xA9";  // é
  r.parent = parent;
  op.Feed(r);
  auto records = op.Records();
  ASSERT_EQ(records.size(), 1u);
  // The display path is the last parameter of this record, so everything behind "27:" belongs to
  // it.
  const std::string display = records[0].substr(records[0].find("27:") + 3);
  EXPECT_LE(display.size(), 1023u);
  EXPECT_GT(display.size(), 1000u);
  std::u16string units;
  EXPECT_TRUE(UTF8ToUTF16Units(display, &units));
  EXPECT_EQ(display.compare(0, 5, "Disk/"), 0);
}

TEST_F(FileTestsReport, BadMessagesAreDroppedWithOneLogLine) {
  Report good = Make(kRptTooManyItems);
  good.path = tree.Path();
  good.name = "p";
  good.parent = "/";
  good.value = 2;
  good.forceValue = true;
  const std::vector<uint8_t> bytes = ReportBytes(good);
  // Works on a copy, so each row changes one thing in an otherwise valid message and a drop can be
  // put down to that change.
  auto mutate = [&](auto&& change) {
    std::vector<uint8_t> b = bytes;
    change(b);
    return b;
  };
  // The offsets used below are 2 for the message code, 10 for the field bits, 14 for the data
  // length and 18 for the first field's length. None of them is a multiple of four, hence a byte
  // copy and not a write through an integer pointer.
  auto setU32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  // The length rows aim at arithmetic as well as bounds. The data starts at byte 18, so a data
  // length equal to the whole message claims 18 bytes too many. A field length of 0xFFFFFFF0 added
  // to 18 in 32 bits would wrap round to 2 and look small enough.
  struct Row {
    const char* what;
    std::vector<uint8_t> message;
    bool kept;
  } rows[] = {
      {"as sent", bytes, true},
      {"one byte more than its header says", mutate([](auto& b) { b.push_back(0); }), false},
      {"one byte less", mutate([](auto& b) { b.pop_back(); }), false},
      {"data length past the bytes", mutate([&](auto& b) { setU32(b, 14, uint32_t(b.size())); }), false},
      {"first field's length past the data", mutate([&](auto& b) { setU32(b, 18, 0xFFFFFFF0u); }), false},
      {"a field for a bit no field follows", mutate([&](auto& b) { uint32_t m; std::memcpy(&m, b.data() + 10, 4); setU32(b, 10, m | kFieldText); }), false},
      {"not labelled as a report", mutate([&](auto& b) { setU32(b, 2, kMsgProg); }), false},
      {"shorter than a header", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ReportingOperation op;
    bwtest::SharedLogCapture capture;
    op.Feed(row.message);
    EXPECT_EQ(op.Records().size(), row.kept ? 1u : 0u);
    if (!row.kept) {
      size_t lines = 0;
      // Each match adds one, so the sum is the number of drop lines. Other log lines may appear,
      // but a message reported twice fails as surely as one dropped in silence.
      for (const std::string& m : capture.Messages()) lines += m.find("Dropping") != std::string::npos;
      EXPECT_EQ(lines, 1u);
    }
  }
}

TEST_F(FileTestsReport, AWrongSizedNumberReadsAsZeroAndKeepsTheRecord) {
  Report r = Make(kRptPlistCount);
  r.value = 4;
  r.forceValue = true;
  std::vector<uint8_t> b = ReportBytes(r);
  // The number's field: its length word says 7 and one byte less follows.
  const uint32_t seven = 7, dataLength = 11;
  // The number normally takes 4 + 8 = 12 data bytes; here it takes 4 + 7 = 11. The field length,
  // the bytes and the data length must change together, because a message whose lengths disagree
  // is dropped whole and would not show how a single odd-sized number is read.
  std::memcpy(b.data() + 18, &seven, 4);
  b.pop_back();
  std::memcpy(b.data() + 14, &dataLength, 4);
  ReportingOperation op;
  op.Feed(b);
  EXPECT_EQ(op.Records(), std::vector<std::string>{"5A0A5A0B|12:2 1:0"});
}

// Six messages are fed and five are indexed, since the failed permission repair lies below the
// indexed codes. The five entries fall under three keys: one for the volume, two for file 5 and
// two for the folder "Deep".
TEST_F(FileTestsReport, TheDetailsIndexGroupsRecordsByItem) {
  ReportingOperation op;
  // The parent does not exist, so "Deep" cannot be looked at and counts as a folder, which is the
  // kind the name key below asks for.
  auto make = [](uint32_t code, uint32_t node, const std::string& name, uint32_t status = 0) {
    Report r = Make(code);
    r.nodeID = node;
    r.forceNodeID = true;
    r.name = name;
    r.parent = "/Volumes/nowhere";
    r.status = status;
    r.value = 1;
    r.forceValue = true;
    return r;
  };
  op.Feed(make(kRptDamagedPlist, 5, "a.plist"));
  op.Feed(make(kRptDamagedFork, 5, "a.plist", 13150));
  op.Feed(make(kRptTooDeep, 0, "Deep"));
  op.Feed(make(kRptTooManyItems, 0, "dEEP"));  // the same folder: names compare without case
  op.Feed(make(kRptPlistCount, 0, ""));
  Report failed = Make(kRptPermFailed);  // below the indexed codes
  failed.status = 1;
  failed.forceStatus = true;
  op.Feed(failed);
  // The report is built after the last message, and the index is looked at only then. The host
  // must have been shown the same index object that the operation hands out.
  op.operation.BuildReport();
  ReportDetailIndexClass* index = op.operation.DetailIndex();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(op.host.ShownReport().index, index);
  EXPECT_EQ(op.operation.IndexEntryCount(), 5u);
  EXPECT_EQ(index->GetEntryCount(), 3);
  struct Row {
    ReportIndexKey key;
    size_t items;
  } rows[] = {{MakeIDIndexKey(kItemVolume, 2), 1},
              {MakeIDIndexKey(kItemFile, 5), 2},
              {MakeUnicodeIndexKey(kItemFolder, reinterpret_cast<const uint16_t*>(u"DEEP"), 4), 2}};
  // The name key is spelled "DEEP", unlike either message, so finding both items proves that case
  // is ignored in the lookup and in the grouping. The search and the parse are asserted because
  // the item count means nothing if either of them fails.
  for (const Row& row : rows) {
    uint8_t data[4096];
    uint16_t length = 0;
    ASSERT_EQ(index->SearchEntry(row.key, data, sizeof data, &length), 0);
    std::vector<std::vector<uint8_t>> items;
    ASSERT_TRUE(ReportDetailIndexClass::ReadEntryItems(data, length, &items));
    EXPECT_EQ(items.size(), row.items);
  }
}

}  // namespace
