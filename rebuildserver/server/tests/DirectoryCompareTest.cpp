// The compare of two volumes read with the folder reader: pairs of images that differ in one
// way each, the findings the compare must report (and those it must not), and its verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CompareImages.h"
#include "DirectoryCompare.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "hfs/HFSFormat.h"
#include "volume/FolderReader.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

using comparetest::FixedFile;
using comparetest::FixedFolder;

// Packs two consecutive message numbers into one code, the first in the high half: Item(21020) is
// 21020 in the upper 16 bits and 21021 in the lower. Expectations can then name the first number
// alone, and Describe gets it back by shifting right by 16.
constexpr uint32_t Item(uint32_t first) { return (first << 16) | (first + 1); }

// Keeps the findings in the order they were reported, which the tests rely on when they compare by
// index. It also plays the user who cancels.
class RecordingSink : public CompareReportSink {
 public:
  void Report(const CompareReportEntry& entry) override { entries.push_back(entry); }
  void Progress(uint64_t tests) override { lastProgress = tests; }
  // Counts the poll before comparing it, so cancelAfter is the number of polls answered with no:
  // with 2, the first two return false and the third returns true. The default of 1 << 30 is far
  // more than these small trees poll.
  bool CancelRequested() override { return ++polls > cancelAfter; }

  std::vector<CompareReportEntry> entries;
  uint64_t lastProgress = 0;
  int polls = 0;
  int cancelAfter = 1 << 30;
};

// root: Docs/{ASub/, note-a.txt, note-b.txt}, top.txt
void BaseTree(const std::string& root) {
  // Parents come before their contents. ASub sorts ahead of the two notes, so a walk in name order
  // meets a subfolder before the files beside it.
  FixedFolder(root + "/Docs");
  FixedFolder(root + "/Docs/ASub");
  FixedFile(root + "/Docs/note-a.txt", "first note");
  FixedFile(root + "/Docs/note-b.txt", "second note");
  FixedFile(root + "/top.txt", "top");
}

// Returns a value, so its checks are EXPECT and a failure still hands back a header. The block
// starts zeroed, and the signature check stands in for the read's status: a header that was not
// filled in fails there.
VolumeInfoBlock HeaderOf(const std::string& image) {
  VolumeHandle volume;
  EXPECT_EQ(volume.OpenImage(image.c_str()), kNoErr);
  VolumeInfoBlock header{};
  ReadPrimaryVolumeHeader(volume.Device(), &header, nullptr);
  EXPECT_EQ(VolumeInfoSignature(header), vhdr::kHFSPlusSignature) << image;
  return header;
}

// Resolves a path one name at a time from the root folder, each ID found becoming the folder of
// the next lookup. Starting at 1 skips the leading slash: "/Docs/ASub" gives "Docs" (1 to 5), then
// at becomes 6 and "ASub" runs to the end, where the loop breaks.
uint32_t CNIDOf(const std::string& image, const std::string& path) {
  FolderReader reader;
  EXPECT_EQ(reader.OpenImage(image.c_str()), kNoErr);
  uint32_t folder = kFolderReaderRootCNID;
  FolderReaderItem item;
  size_t at = 1;
  while (at <= path.size()) {
    const size_t end = path.find('/', at);
    const std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_EQ(reader.LookUp(folder, name, &item), kNoErr) << path;
    folder = item.cnid;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return item.cnid;
}

struct Outcome {
  StatusCode status = 0;
  bool equal = false;
  uint64_t tests = 0;
  std::vector<CompareReportEntry> entries;
};

// Opens both images anew, so edits made to the files before the call are seen. The sink is
// declared before the compare that reports into it and so outlives it; its entries are copied out
// before both go.
Outcome Compare(const std::string& a, const std::string& b, const RescueFolder& rescued = {},
                int cancelAfter = 1 << 30) {
  FolderReader original, preview;
  EXPECT_EQ(original.OpenImage(a.c_str()), kNoErr);
  EXPECT_EQ(preview.OpenImage(b.c_str()), kNoErr);
  RecordingSink sink;
  sink.cancelAfter = cancelAfter;
  DirectoryCompareClass compare(true, false, original, preview, HeaderOf(a), HeaderOf(b), 0xFFFF, nullptr, 0, {},
                                rescued, true, sink);
  Outcome outcome;
  outcome.status = compare.CompareDirectories();
  outcome.equal = compare.CompletelyEqual();
  outcome.tests = compare.TestsPerformed();
  outcome.entries = sink.entries;
  return outcome;
}

// Text for failure messages, one line per finding. File name and link name are joined without a
// separator.
std::string Describe(const std::vector<CompareReportEntry>& entries) {
  std::string text;
  for (const auto& e : entries)
    text += std::to_string(e.messageCode >> 16) + " id " + std::to_string(e.subjectID) + " sub " +
            std::to_string(e.subCode) + " '" + e.fileName + e.linkName + "' " + e.path + "\n";
  return text;
}

class DirectoryCompareTest : public ::testing::Test {
 protected:
  // Skipping here, in SetUp, keeps the test body from running on a machine without the tools.
  void SetUp() override { BW_SKIP_WITHOUT_VOLUME_TOOLS(); }
  bwtest::TempDir dir;
};

// The only entries a pair yields: message code and subject.
struct Expected {
  // The first number of the message pair; the test passes it through Item before comparing.
  uint32_t item;
  std::string subjectPath;  // "" the volume
  // Compared even when a case leaves it out, so such a finding must carry sub code 0.
  uint32_t subCode = 0;
};

// One pair: the two fill functions make the trees, then editB changes the finished image b in
// place. The field equal matters when entries is empty, since the test expects inequality as soon
// as a finding is listed.
struct PairCase {
  const char* what;
  std::function<void(const std::string&)> fillA, fillB;
  std::function<void(const std::string& b)> editB;
  bool equal;
  std::vector<Expected> entries;
};

TEST_F(DirectoryCompareTest, EachDifferenceGivesItsFindingsAndTheVerdict) {
  const auto none = [](const std::string&) {};
  // Byte offsets inside a catalog record. File and folder records share them, so the same
  // constants serve "Docs" and the text files.
  constexpr size_t kCreateDate = 12, kOwner = 32, kType = 48, kFinderFlags = 56;
  const std::vector<PairCase> cases = {
      {"identical volumes", BaseTree, BaseTree, none, true, {}},
      {"a file renamed on the preview", BaseTree, BaseTree,
       [](const std::string& b) { EXPECT_EQ(comparetest::RenameInCatalog(b, "note-b.txt", "note-c.txt"), 2); },
       false, {{21294, "/Docs/note-b.txt"}}},
      {"an extra item on the preview", BaseTree,
       [](const std::string& root) {
         BaseTree(root);
         // The name sorts last in Docs. The finding expected is about the folder, not about the
         // extra file.
         FixedFile(root + "/Docs/zzz-extra.txt", "extra");
       },
       none, false, {{21048, "/Docs"}}},
      {"a custom icon set on a folder of the preview", BaseTree, BaseTree,
       [](const std::string& b) {
         // The flag is ORed into the value read back, so the other Finder flags stay as they were.
         // This case expects an unequal verdict without a finding.
         comparetest::SetRecordField(b, "Docs", kFinderFlags, 2,
                                     comparetest::RecordField(b, "Docs", kFinderFlags, 2) | 0x0400);
       },
       false, {}},
      {"a hidden folder flag set on the preview", BaseTree, BaseTree,
       [](const std::string& b) { comparetest::SetRecordField(b, "Docs", kFinderFlags, 2, 0x4000); }, false,
       {{21286, "/Docs", 2128204}}},
      {"another creation date", BaseTree, BaseTree,
       [](const std::string& b) {
         // Adds to the date already there, so the two dates differ by 100 seconds whatever the
         // fixed time is.
         comparetest::SetRecordField(b, "note-a.txt", kCreateDate, 4,
                                     comparetest::RecordField(b, "note-a.txt", kCreateDate, 4) + 100);
       },
       true, {{21250, "/Docs/note-a.txt"}}},
      {"another owner", BaseTree, BaseTree,
       [](const std::string& b) { comparetest::SetRecordField(b, "top.txt", kOwner, 4, 501); }, true,
       {{21113, "/top.txt"}}},
      {"another Finder type", BaseTree, BaseTree,
       [](const std::string& b) { comparetest::SetRecordField(b, "top.txt", kType, 4, 0x54455854); }, true,
       {{21234, "/top.txt"}}},
      {"a journal file the preview lacks", [](const std::string& root) {
         BaseTree(root);
         // The original alone has this file. No finding may name it, yet the verdict must be
         // unequal.
         FixedFile(root + "/.journal", "journal");
       },
       BaseTree, none, false, {}},
  };
  // The pairs of the base tree are copies of one pair.
  std::string baseA, baseB;
  // Populating volumes is done once for the cases that start from the base tree on both sides;
  // they work on copies of these two files.
  comparetest::MakePair(dir, BaseTree, BaseTree, &baseA, &baseB);
  for (size_t i = 0; i < cases.size(); ++i) {
    const PairCase& c = cases[i];
    SCOPED_TRACE(c.what);
    bwtest::TempDir pairDir;
    std::string a, b;
    // target gives a pointer when the function object holds a plain function of that type, and
    // null for a lambda. The null tests come first, so the dereferences after them are reached for
    // plain functions alone.
    if (c.fillA.target<void (*)(const std::string&)>() && c.fillB.target<void (*)(const std::string&)>() &&
        *c.fillA.target<void (*)(const std::string&)>() == &BaseTree &&
        *c.fillB.target<void (*)(const std::string&)>() == &BaseTree) {
      a = pairDir / "a.img";
      b = pairDir / "b.img";
      bwtest::WriteFileBytes(a, bwtest::ReadFileBytes(baseA));
      bwtest::WriteFileBytes(b, bwtest::ReadFileBytes(baseB));
    } else {
      comparetest::MakePair(pairDir, c.fillA, c.fillB, &a, &b);
    }
    // The edit must precede Compare, which opens the image files itself.
    c.editB(b);
    const Outcome outcome = Compare(a, b);
    EXPECT_EQ(outcome.status, kNoErr);
    // Every finding makes the volumes unequal; a case without findings says whether they are.
    EXPECT_EQ(outcome.equal, c.equal && c.entries.empty()) << Describe(outcome.entries);
    // A floor on the tests done, so that a walk that ends early cannot pass as one that found
    // nothing.
    EXPECT_GT(outcome.tests, 15u);
    // Fatal, because the loop below indexes both lists by the same k.
    ASSERT_EQ(outcome.entries.size(), c.entries.size()) << Describe(outcome.entries);
    for (size_t k = 0; k < c.entries.size(); ++k) {
      EXPECT_EQ(outcome.entries[k].messageCode, Item(c.entries[k].item)) << Describe(outcome.entries);
      // The subject is looked up in the original: after the rename, note-b.txt no longer exists on
      // the preview.
      EXPECT_EQ(outcome.entries[k].subjectID, CNIDOf(a, c.entries[k].subjectPath));
      EXPECT_EQ(outcome.entries[k].subCode, c.entries[k].subCode);
    }
  }
}

TEST_F(DirectoryCompareTest, AMissingFileAfterASubfolderNamesItsOwnFolder) {
  std::string a, b;
  comparetest::MakePair(
      dir,
      [](const std::string& root) {
        BaseTree(root);
        // Sorts after ASub, so the subfolder has been visited by the time this file is found
        // missing.
        FixedFile(root + "/Docs/zzz-gone.txt", "gone");
      },
      BaseTree, &a, &b);
  const Outcome outcome = Compare(a, b);
  EXPECT_EQ(outcome.status, kNoErr);
  EXPECT_FALSE(outcome.equal);
  ASSERT_EQ(outcome.entries.size(), 2u) << Describe(outcome.entries);
  const CompareReportEntry& missing = outcome.entries[0];
  EXPECT_EQ(missing.messageCode, Item(21020));
  EXPECT_EQ(missing.fileName, "zzz-gone.txt");
  EXPECT_EQ(missing.path, "/Docs");
  EXPECT_TRUE(missing.hasFileIDParam);
  // The folder compared, not its subfolder read before the file.
  EXPECT_EQ(missing.fileIDParam, CNIDOf(a, "/Docs"));
  // Guards the check above: the two folders have different IDs, so a match with Docs cannot also
  // be a match with ASub.
  EXPECT_NE(missing.fileIDParam, CNIDOf(a, "/Docs/ASub"));
  EXPECT_EQ(outcome.entries[1].messageCode, Item(21052));
  // The second finding is about the preview's folder, so its ID comes from b.
  EXPECT_EQ(outcome.entries[1].subjectID, CNIDOf(b, "/Docs"));
}

TEST_F(DirectoryCompareTest, AFileInARescueFolderOfThePreviewIsNotMissing) {
  // The preview holds the original's note-b.txt (same ID, type and creator) inside its
  // rescue folder: the tree of the preview has the folder where the original has the file,
  // and the records are edited so that the file keeps its ID there.
  std::string a, b;
  comparetest::MakePair(
      dir,
      [](const std::string& root) {
        BaseTree(root);
        FixedFile(root + "/Docs/zzz-moved.txt", "moved");
      },
      BaseTree, &a, &b);
  const uint32_t movedID = CNIDOf(a, "/Docs/zzz-moved.txt");
  // The preview's note-b.txt stands for the rescued file: its ID is made the moved file's.
  comparetest::SetRecordField(b, "note-b.txt", 8, 4, movedID);
  const auto aboutMoved = [&](const Outcome& outcome) {
    int count = 0;
    // Counts findings that name the moved file by ID or by name; an entry matching both counts
    // once.
    for (const auto& entry : outcome.entries) count += entry.subjectID == movedID || entry.fileName == "zzz-moved.txt";
    return count;
  };
  const Outcome rescued = Compare(a, b, {CNIDOf(b, "/Docs"), "Docs"});
  EXPECT_EQ(aboutMoved(rescued), 0) << Describe(rescued.entries);
  // Without the rescue folder the same file is a finding.
  const Outcome plain = Compare(a, b);
  // The control for the check above: it shows that the rescue folder argument is what silenced the
  // finding.
  EXPECT_GT(aboutMoved(plain), 0) << Describe(plain.entries);
}

TEST_F(DirectoryCompareTest, ACancelEndsTheWalkWithMinus128) {
  std::string a, b;
  comparetest::MakePair(dir, BaseTree, BaseTree, &a, &b);
  // Two polls pass and the third cancels, so the walk has begun when it is told to stop.
  const Outcome outcome = Compare(a, b, {}, 2);
  EXPECT_EQ(outcome.status, kUserCanceledErr);
}

}  // namespace
