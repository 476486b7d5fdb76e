// The readable-view judge: which differences between what the readers read on a damaged volume
// and on its rebuilt copy it calls a loss, and where it puts 7-Zip's paths.
#include "ReadableView.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "DamageTool.h"
#include "Fixtures.h"
#include "Judges.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// Feeds hand-made views and listings to the judge and checks its answers; the last test alone
// works on a real image. CompareReadable gets the view from before the rebuild, the one from after
// and, in some cases, that of the undamaged volume, and returns its problems as text. For 7-Zip,
// DetectSevenZipLayout takes a whole listing first, and SevenZipRootPath then uses that layout to
// place single paths. The last test damages a copy of an image and checks that the paths
// ReadVolumeView gives still start at the volume's root.
ReadableItem File(const std::string& path, const std::string& bytes, const std::string& reader = "tsk") {
  return MakeReadableItem(reader, "file", path, bytes);
}
ReadableItem Folder(const std::string& path, const std::string& reader = "tsk") {
  return MakeReadableItem(reader, "folder", path);
}
// An item as The Sleuth Kit reads it, with its catalog node ID.
ReadableItem WithID(ReadableItem item, uint64_t id) {
  // The item is taken by value, so a case can wrap File or Folder in place. The ID is what ties an
  // item to the attributeRepairs of a case.
  item.id = id;
  return item;
}

// One comparison and the problems it must give; an empty problems list means that nothing counts
// as lost. The last member has a default, so suites that have nothing to do with attribute repairs
// leave it out.
struct CompareCase {
  const char* what;
  std::vector<ReadableItem> before, after;
  std::optional<std::vector<ReadableItem>> original;  // the undamaged volume's view, when known
  std::vector<std::string> problems;                  // each problem's start, in order
  std::set<uint64_t> attributeRepairs = {};           // IDs the rebuild reported an attribute repair for
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CompareCase. A failing case is then shown by its description, which matters because the test
// names are just "Case" and a number.
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.what; }

class CompareReadableCases : public ::testing::TestWithParam<CompareCase> {};

// Runs one case through CompareReadable. The same two folder names, "Rescued Items" and "Damaged
// Items", go into each call, which is why a case can expect d/f to be found again as "Rescued
// Items/f". A null original tells the judge that the undamaged volume is not known.
TEST_P(CompareReadableCases, CallsALossOnlyWhatWasLost) {
  const CompareCase& c = GetParam();
  ReadableView before{c.before, {}}, after{c.after, {}};
  // Declared outside the if because the call below takes its address; the view has to live until
  // CompareReadable returns.
  std::optional<ReadableView> original;
  if (c.original) original = ReadableView{*c.original, {}};
  const std::vector<std::string> problems =
      CompareReadable(before, after, {"Rescued Items"}, {"Damaged Items"}, original ? &*original : nullptr,
                      &c.attributeRepairs);
  // Must be an ASSERT: the loop below indexes c.problems with i, so a differing count has to end
  // the test first. The printed list then shows what was reported.
  ASSERT_EQ(problems.size(), c.problems.size()) << ::testing::PrintToString(problems);
  // rfind at position 0 tests for a prefix, so a case can leave off the end of a message: "tsk:
  // other bytes in f (4 bytes, were 8" fixes both sizes and leaves the rest open.
  for (size_t i = 0; i < problems.size(); ++i) EXPECT_EQ(problems[i].rfind(c.problems[i], 0), 0u) << problems[i];
}

// Composed forms (U+00D9, the Hangul syllable U+D55C) against the decomposed ones HFS Plus keeps.
const std::string kUGraveComposed = "\xC3\x99", kUGraveDecomposed = "U\xCC\x80";
// One Hangul syllable of three bytes against its three jamo (U+1112, U+1161, U+11AB) of three
// bytes each, so neither the bytes nor the lengths of the two forms agree.
const std::string kHanComposed = "\xED\x95\x9C", kHanDecomposed = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";

// No case here knows the original, so names and bytes alone decide. Other bytes are reported under
// the name from after the rebuild, a missing item under the one from before. The look-alikes that
// must stay apart are the fi ligature and "fi", the micro sign and Greek mu, "Case" and "case",
// and U with grave and with acute. In the last case the byte E9 is "é" in Latin-1 but not valid
// UTF-8, so it does not match C3 A9, while the equally invalid "bad" name matches itself.
INSTANTIATE_TEST_SUITE_P(
    Names, CompareReadableCases,
    ::testing::Values(
        CompareCase{"a composed name read decomposed after the rebuild is the same name",
                    {File("files/" + kUGraveComposed + ".txt", "abc"), Folder(kHanComposed),
                     File(kHanComposed + "/" + kHanComposed, "xyz", "7z")},
                    {File("files/" + kUGraveDecomposed + ".txt", "abc"), Folder(kHanDecomposed),
                     File(kHanDecomposed + "/" + kHanDecomposed, "xyz", "7z")},
                    std::nullopt,
                    {}},
        CompareCase{"a composed name still holds its bytes: other bytes are a loss",
                    {File(kUGraveComposed, "abc")},
                    {File(kUGraveDecomposed, "abd")},
                    std::nullopt,
                    {"tsk: other bytes in " + kUGraveDecomposed}},
        // Only canonical equivalence makes names one: not compatibility forms, not case, not
        // another accent.
        CompareCase{"names equal only under compatibility or case folding still differ",
                    {Folder("\xEF\xAC\x81le"), Folder("\xC2\xB5"), Folder("Case"), Folder(kUGraveComposed)},
                    {Folder("file"), Folder("\xCE\xBC"), Folder("case"), Folder("U\xCC\x81")},
                    std::nullopt,
                    {"tsk: missing folder \xEF\xAC\x81le", "tsk: missing folder \xC2\xB5", "tsk: missing folder Case",
                     "tsk: missing folder " + kUGraveComposed}},
        // Two names HFS Plus keeps apart though canonically equivalent (U+2126 is left alone by
        // its decomposition, U+03A9 is the character it stands for): each finds its own.
        CompareCase{"names kept apart on the volume are matched as read first",
                    {File("\xE2\x84\xA6", "ohm"), File("\xCE\xA9", "omega")},
                    {File("\xCE\xA9", "omega"), File("\xE2\x84\xA6", "ohm")},
                    std::nullopt,
                    {}},
        // A lone surrogate (read as the bytes ED A5 B4) the rebuild replaced in place.
        CompareCase{"an empty file whose invalid name was repaired in its folder",
                    {File("d/s\xED\xA5\xB4" "f", "", "7z"), File("d/kept", "", "7z")},
                    {File("d/s?f", "", "7z"), File("d/kept", "", "7z")},
                    std::nullopt,
                    {}},
        CompareCase{"two empty newcomers in the folder: which one is the repaired name is not known",
                    {File("d/s\xED\xA5\xB4" "f", "", "7z")},
                    {File("d/s?f", "", "7z"), File("d/other", "", "7z")},
                    std::nullopt,
                    {"7z: missing file d/s\xED\xA5\xB4" "f"}},
        CompareCase{"names that are not UTF-8 compare byte for byte",
                    {Folder("caf\xE9"), Folder("bad\xFF")},
                    {Folder("caf\xC3\xA9"), Folder("bad\xFF")},
                    std::nullopt,
                    {"tsk: missing folder caf\xE9"}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The file the rebuild cut short at a damaged extent, against the undamaged original
// "ABCDEFGHIJ". The damaged volume read "ABCD" (stopped early) or "ABCDxxxxxx" (wrong bytes
// after the right ones).
INSTANTIATE_TEST_SUITE_P(
    CutShort, CompareReadableCases,
    ::testing::Values(
        CompareCase{"longer than the damaged read, the original's first bytes",
                    {File("f", "ABCD")}, {File("f", "ABCDEF")}, std::vector{File("f", "ABCDEFGHIJ")}, {}},
        CompareCase{"cut where the damaged read went wrong",
                    {File("f", "ABCDxxxxxx")}, {File("f", "ABCD")}, std::vector{File("f", "ABCDEFGHIJ")}, {}},
        CompareCase{"cut at its first extent, all the damaged read was wrong",
                    {File("f", "xxxxxxxxxx", "7z")}, {File("f", "", "7z")}, std::vector{File("f", "ABCDEFGHIJ", "7z")}, {}},
        CompareCase{"shorter than what the damaged read correctly",
                    {File("f", "ABCDEFxx")}, {File("f", "ABCD")}, std::vector{File("f", "ABCDEFGHIJ")},
                    {"tsk: other bytes in f (4 bytes, were 8"}},
        CompareCase{"not the original's first bytes",
                    {File("f", "ABCD")}, {File("f", "ABCDEX")}, std::vector{File("f", "ABCDEFGHIJ")},
                    {"tsk: other bytes in f (6 bytes, were 4"}},
        CompareCase{"longer than the original",
                    {File("f", "ABCD")}, {File("f", "ABCDEFGHIJK")}, std::vector{File("f", "ABCDEFGHIJ")},
                    {"tsk: other bytes in f (11 bytes, were 4"}},
        CompareCase{"the original's first bytes, but of another reader's view",
                    {File("f", "ABCD", "7z")}, {File("f", "ABCDEF", "7z")}, std::vector{File("f", "ABCDEFGHIJ")},
                    {"7z: other bytes in f (6 bytes, were 4"}},
        CompareCase{"without the original nothing says the bytes are right",
                    {File("f", "ABCD")}, {File("f", "ABCDEF")}, std::nullopt,
                    {"tsk: other bytes in f (6 bytes, were 4"}},
        CompareCase{"cut short and moved to the rescue folder by name",
                    {File("d/f", "ABCD")}, {File("Rescued Items/f", "ABCDEF")}, std::vector{File("d/f", "ABCDEFGHIJ")},
                    {}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// An attribute (or fork) the damaged volume read empty, its name damaged as well, given back
// with bytes: a loss only when the bytes are not those of an item of the same file (or, for a
// plain file, folder) on the undamaged volume.
INSTANTIATE_TEST_SUITE_P(
    ReadEmptyBefore, CompareReadableCases,
    ::testing::Values(
        CompareCase{"the value of an attribute of the same file",
                    {File("d/f:na\xE4me", "", "7z")}, {File("d/f:na\xE4me", "value", "7z")},
                    std::vector{File("d/f:name", "value", "7z")}, {}},
        CompareCase{"bytes of an attribute of another file",
                    {File("d/f:na\xE4me", "", "7z")}, {File("d/f:na\xE4me", "value", "7z")},
                    std::vector{File("d/g:name", "value", "7z")}, {"7z: other bytes in d/f:na\xE4me"}},
        CompareCase{"bytes the undamaged volume never held",
                    {File("d/f:na\xE4me", "", "7z")}, {File("d/f:na\xE4me", "garbage", "7z")},
                    std::vector{File("d/f:name", "value", "7z")}, {"7z: other bytes in d/f:na\xE4me"}},
        CompareCase{"a file that read with bytes before keeps the stricter rule",
                    {File("d/f:na\xE4me", "valuX", "7z")}, {File("d/f:na\xE4me", "value", "7z")},
                    std::vector{File("d/f:name", "value", "7z")}, {"7z: other bytes in d/f:na\xE4me"}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// An attribute read empty on the damaged volume whose value comes back as the disk held it, a
// few bytes damaged: no loss only when the rebuild reported an attribute repair for its file or
// folder and the undamaged value of that file or folder has the size and at most 8 other bytes.
const std::string kValue = "My 1st extended attribute";
// Flips one bit in every second byte from the start, so exactly that many bytes differ and the
// size stays the same: Damaged(kValue, 1) turns 'M' (4D) into 0D. The last index touched is 2 *
// (bytes - 1), which must lie inside the value; the 25 bytes of kValue allow up to 13.
std::string Damaged(std::string value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) value[2 * i] ^= 0x40;
  return value;
}
// The cases around the first one each change one condition. Eight damaged bytes pass and nine do
// not, which holds the limit from both sides. The 7z items carry no ID, so the after view also
// holds the owner as The Sleuth Kit reads it, with ID 34 or 35, and the repair set names that ID;
// 36 belongs to d/g and so does not excuse d/f. kValue with "!" is 26 bytes against 25. The last
// two show that a value not read empty, and a data fork, stay under the stricter rule.
INSTANTIATE_TEST_SUITE_P(
    DamagedValueBack, CompareReadableCases,
    ::testing::Values(
        CompareCase{"a damaged byte in a value reported repaired",
                    {File("d/f:name", "", "7z")},
                    {File("d/f:name", Damaged(kValue, 1), "7z"), WithID(File("d/f", "data"), 34)},
                    std::vector{File("d/f:name", kValue, "7z")}, {}, {34}},
        CompareCase{"a folder's value, its name damaged too",
                    {File("d:na\xE4me", "", "7z")},
                    {File("d:na\xE4me", Damaged(kValue, 1), "7z"), WithID(Folder("d"), 35)},
                    std::vector{File("d:name", kValue, "7z")}, {}, {35}},
        CompareCase{"as many damaged bytes as a damage changes",
                    {File("d/f:name", "", "7z")},
                    {File("d/f:name", Damaged(kValue, 8), "7z"), WithID(File("d/f", "data"), 34)},
                    std::vector{File("d/f:name", kValue, "7z")}, {}, {34}},
        CompareCase{"more damaged bytes than a damage changes",
                    {File("d/f:name", "", "7z")},
                    {File("d/f:name", Damaged(kValue, 9), "7z"), WithID(File("d/f", "data"), 34)},
                    std::vector{File("d/f:name", kValue, "7z")}, {"7z: other bytes in d/f:name"}, {34}},
        CompareCase{"no repair reported",
                    {File("d/f:name", "", "7z")},
                    {File("d/f:name", Damaged(kValue, 1), "7z"), WithID(File("d/f", "data"), 34)},
                    std::vector{File("d/f:name", kValue, "7z")}, {"7z: other bytes in d/f:name"}, {}},
        CompareCase{"a repair reported for another file",
                    {File("d/f:name", "", "7z")},
                    {File("d/f:name", Damaged(kValue, 1), "7z"), WithID(File("d/f", "data"), 34),
                     WithID(File("d/g", "data"), 36)},
                    std::vector{File("d/f:name", kValue, "7z")}, {"7z: other bytes in d/f:name"}, {36}},
        CompareCase{"a value of another size",
                    {File("d/f:name", "", "7z")},
                    {File("d/f:name", kValue + "!", "7z"), WithID(File("d/f", "data"), 34)},
                    std::vector{File("d/f:name", kValue, "7z")}, {"7z: other bytes in d/f:name"}, {34}},
        CompareCase{"another file's value",
                    {File("d/f:name", "", "7z")},
                    {File("d/f:name", Damaged(kValue, 1), "7z"), WithID(File("d/f", "data"), 34)},
                    std::vector{File("d/g:name", kValue, "7z")}, {"7z: other bytes in d/f:name"}, {34}},
        CompareCase{"a value read with bytes before keeps them",
                    {File("d/f:name", Damaged(kValue, 2), "7z")},
                    {File("d/f:name", Damaged(kValue, 1), "7z"), WithID(File("d/f", "data"), 34)},
                    std::vector{File("d/f:name", kValue, "7z")}, {"7z: other bytes in d/f:name"}, {34}},
        CompareCase{"a data fork read empty is no attribute",
                    {File("d/f", "")},
                    {WithID(File("d/f", Damaged(kValue, 1)), 34)},
                    std::vector{File("d/f", kValue)}, {"tsk: other bytes in d/f"}, {34}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A 7-Zip listing, each entry a path and whether it is a folder, with the paths to look up in it.
// No value as the root path means that the path has no place under the volume's root: it is the
// volume's own folder or something lying beside it. The listing's order is part of the case, since
// some cases differ from others mainly in that.
struct LayoutCase {
  const char* what;
  std::vector<SevenZipEntry> listing;
  std::vector<std::pair<std::string, std::optional<std::string>>> paths;  // extracted path → root path
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.what; }

class SevenZipLayoutCases : public ::testing::TestWithParam<LayoutCase> {};

// The layout is worked out once from the full listing and then used for all of the case's paths,
// as one path alone can't tell a volume's folder from an ordinary one.
TEST_P(SevenZipLayoutCases, PathsComeFromTheVolumesRoot) {
  const LayoutCase& c = GetParam();
  const SevenZipLayout layout = DetectSevenZipLayout(c.listing);
  // Compares optionals, so "no root path" is not the same as an empty path. EXPECT lets the
  // remaining paths run after a mismatch.
  for (const auto& [path, expected] : c.paths) EXPECT_EQ(SevenZipRootPath(layout, path), expected) << path;
}

// The volume's folder may be there, empty, listed late or gone. Where "Small" holds the items it
// is cut off: "Small/files/first" becomes "files/first". Where "Small" is empty and the items
// stand beside it, they keep their paths and just "Small" has none. The hard pair is a first
// folder with items of its own: with "Small/files" right behind it, it is the volume and
// "forward_slash" lies outside, but ".fseventsd", whose item comes after other top-level entries,
// is an ordinary folder and keeps its name.
INSTANTIATE_TEST_SUITE_P(
    Listings, SevenZipLayoutCases,
    ::testing::Values(
        LayoutCase{"everything in the volume's folder",
                   {{"Small", true}, {"Small/files", true}, {"Small/hello.txt", false}, {"Small/files/first", false}},
                   {{"Small", std::nullopt}, {"Small/hello.txt", "hello.txt"}, {"Small/files/first", "files/first"}}},
        LayoutCase{"a damaged volume name is still the volume's folder",
                   {{"Sm\xEF\xB1\xACl", true}, {"Sm\xEF\xB1\xACl/files", true}},
                   {{"Sm\xEF\xB1\xACl/files", "files"}}},
        LayoutCase{"items whose folder is gone lie beside the volume's folder",
                   {{"Small", true}, {"Small/files", true}, {"forward_slash", false}, {"orphans", true},
                    {"orphans/x", false}},
                   {{"Small/files", "files"}, {"forward_slash", std::nullopt}, {"orphans/x", std::nullopt}}},
        LayoutCase{"the root's record damaged: an empty folder for the volume, its items at the top",
                   {{"Small", true}, {".fseventsd", true}, {"files", true}, {"hello.txt", false}, {"files/first", false}},
                   {{"Small", std::nullopt}, {"files", "files"}, {"hello.txt", "hello.txt"}, {"files/first", "files/first"}}},
        LayoutCase{"the root's record and name gone: its items at the top, the first one a folder with items",
                   {{".fseventsd", true}, {"files", true}, {"hello.txt", false}, {".fseventsd/0001", false},
                    {"files/first", false}},
                   {{".fseventsd", ".fseventsd"}, {".fseventsd/0001", ".fseventsd/0001"}, {"files/first", "files/first"}}},
        LayoutCase{"the root's record and name gone, a file first",
                   {{"a.txt", false}, {"b", true}, {"b/c", false}},
                   {{"a.txt", "a.txt"}, {"b/c", "b/c"}}},
        LayoutCase{"an empty volume", {{"Blank", true}}, {{"Blank", std::nullopt}}},
        LayoutCase{"records out of order: the volume's folder listed after its items",
                   {{"Small/.fseventsd", true}, {"Small/hello.txt", false}, {"Small", true},
                    {"Small/files", true}, {"Small/files/first", false}},
                   {{"Small", std::nullopt}, {"Small/hello.txt", "hello.txt"}, {"Small/files/first", "files/first"}}},
        LayoutCase{"an item listed before its folder, with items beside that folder",
                   {{"files/first", false}, {"files", true}, {"hello.txt", false}},
                   {{"files/first", "files/first"}, {"hello.txt", "hello.txt"}}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A real volume whose root folder record the damage broke: 7-Zip lists the root's items at the
// top level, and every path the view gives is one the undamaged volume has.
TEST(ReadVolumeView, SevenZipPathsStayRootRelativeWhenTheRootRecordIsDamaged) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  // Asked separately from the volume tools: without 7z the view would have no 7-Zip paths to
  // check.
  if (!Have7Zip()) GTEST_SKIP() << kSkipNeedsProgram << ": 7z (p7zip-full) is not installed";
  TempDir dir;
  const std::string original = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  const std::string damaged = dir / "damaged.img";
  // The damage goes into a copy, because the untouched image is read below as the yardstick.
  WriteFileBytes(damaged, ReadFileBytes(original));
  // Seed 6 flips bytes inside the root folder's record (and a few others) of this volume.
  DamageOptions options;
  options.seed = 6;
  const DamageReport damage = DamageImage(damaged, "flip-leaf-bytes", options);
  ASSERT_EQ(damage.exitCode, 0) << damage.err;
  // Catalog node ID 2 is the root folder on HFS Plus. Should the damage one day fall elsewhere,
  // the checks below could pass on a healthy root record and prove nothing, so the test stops
  // here.
  ASSERT_TRUE(damage.DestroyedItems().count(2)) << "the damage no longer reaches the root folder's record";

  const ReadableView was = ReadVolumeView(original, dir.Path());
  const ReadableView now = ReadVolumeView(damaged, dir.Path());
  // Just the 7-Zip items are gathered, since the layout detection concerns that reader's paths.
  // Sets are enough, as the question is which paths occur, not how often.
  std::set<std::string> wasPaths, nowPaths;
  for (const ReadableItem& item : was.items)
    if (item.reader == "7z") wasPaths.insert(item.path);
  for (const ReadableItem& item : now.items)
    if (item.reader == "7z") nowPaths.insert(item.path);
  ASSERT_TRUE(wasPaths.count("files/first"));
  // Keeps the loop below from passing on an empty set, and shows that an item inside a folder is
  // still found at its root-relative path.
  ASSERT_TRUE(nowPaths.count("files/first")) << ::testing::PrintToString(nowPaths);
  // Checked in one direction: the damage may cost paths, but it must not bring new ones. A path
  // left as "Small/files/first" would fail here.
  for (const std::string& path : nowPaths) EXPECT_TRUE(wasPaths.count(path)) << path;
  // The volume's own folder has no path under the root. The loop above would miss it if both views
  // wrongly listed it, so it is asked for by name.
  EXPECT_FALSE(nowPaths.count("Small"));
}

}  // namespace
}  // namespace bwtest
