// The folder walk through the real server and link, judged against what find and stat say
// about the same tree on tmpfs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "FileTestsHarness.h"
#include "ResourceForks.h"
#include "Subprocess.h"
#include "Sanitizers.h"

using namespace filetests;
using namespace fttest;

namespace {

constexpr uint32_t kAllWalk = kTestWalkMask | kTestHardLinksOnce;

std::string GoodFork() {
  return bwtest::BuildResourceFork({{0x53545220, 128, "hello", "greeting"}, {0x49434E23, 1, "icon", ""}}).bytes;
}
std::string DamagedFork() {  // the second reference points at the first one's data
  bwtest::ResourceForkParts f = bwtest::BuildResourceFork({{0x53545220, 128, "hello", ""}, {0x53545220, 129, "x", ""}});
  f.At(f.RefEntry(1) + 4)[3] = 0;
  f.At(f.RefEntry(1) + 4)[2] = 0;
  f.At(f.RefEntry(1) + 4)[1] = 0;
  return f.bytes;
}

// find's view of the tree: every item with its depth, path length and folder counts.
struct Oracle {
  int maxDepth = 0;
  std::map<std::string, int> itemsPerFolder;  // relative folder -> files + folders directly in it
  std::vector<std::string> folders;
};

Oracle FindOracle(const std::string& root) {
  Oracle o;
  auto r = bwtest::RunCommand({"find", root, "-mindepth", "1", "-printf", "%y %d %h\\n"});
  std::istringstream in(r.out);
  std::string kind, depth, parent;
  while (in >> kind >> depth) {
    std::getline(in >> std::ws, parent);
    if (kind == "d") o.maxDepth = std::max(o.maxDepth, std::stoi(depth));
    if (kind == "d" || kind == "f") o.itemsPerFolder[parent] += 1;
  }
  return o;
}

TEST(FileTestsServerWalk, FindingsEqualWhatFindAndStatCompute) {
  TmpfsDir tree;
  const std::string v = tree.Path();
  // Depth: a chain 7 deep with a sibling branch 6 deep; thresholds are lowered below.
  MakeFolders(v + "/d1/d2/d3/d4/d5/d6/d7");
  MakeFolders(v + "/d1/e2/e3/e4/e5/e6");
  // A crowded folder (12 items) and a quiet one (3).
  for (int i = 0; i < 12; ++i) WriteFile(v + "/crowd/f" + std::to_string(i), "x");
  for (int i = 0; i < 3; ++i) WriteFile(v + "/quiet/f" + std::to_string(i), "x");
  // Long paths: one branch with two long names, and a hidden long name that never counts.
  const std::string longName(200, 'L');
  std::string deep = v + "/long";
  for (int i = 0; i < 6; ++i) deep += "/" + longName + std::to_string(i);
  MakeFolders(deep);
  WriteFile(deep + "/file-a", "a");
  WriteFile(deep + "/file-b", "b");
  // Property lists: good, damaged, empty, TemplateInfo, inside a package, not regular.
  WriteFile(v + "/plists/good.plist", "{ a = b; }");
  WriteFile(v + "/plists/bad.plist", "{ a = b ");
  WriteFile(v + "/plists/empty.plist", "");
  WriteFile(v + "/plists/TemplateInfo.plist", "{ broken");
  WriteFile(v + "/plists/Info.scriptSuite", "( 1, 2 )");
  WriteFile(v + "/Thing.app/Contents/Info.plist", "{ not valid");
  ASSERT_EQ(mkfifo((v + "/plists/fifo.plist").c_str(), 0644), 0);
  ASSERT_EQ(symlink("bad.plist", (v + "/plists/link.plist").c_str()), 0);
  // Names that are not UTF-8 are checked under their own bytes like any other.
  const std::string oddList = std::string("bad\xfe.plist");
  WriteFile(v + "/plists/" + oddList, "{ a = b ");
  WriteFile(v + "/plists/good\xc3(.plist", "{ a = b; }");
  // Forks in attributes and resource files.
  WriteFile(v + "/forks/intact", "data");
  SetAttribute(v + "/forks/intact", "user.com.apple.ResourceFork", GoodFork());
  WriteFile(v + "/forks/damaged", "data");
  SetAttribute(v + "/forks/damaged", "user.com.apple.ResourceFork", DamagedFork());
  WriteFile(v + "/forks/short", "data");
  SetAttribute(v + "/forks/short", "user.com.apple.ResourceFork", std::string(16, '\0'));
  WriteFile(v + "/forks/good.rsrc", GoodFork());
  WriteFile(v + "/forks/bad.rsrc", DamagedFork());
  ASSERT_EQ(mkfifo((v + "/forks/pipe.rsrc").c_str(), 0644), 0);
  const std::string oddRsrc = std::string("bad\xff.rsrc");
  WriteFile(v + "/forks/" + oddRsrc, DamagedFork());
  // A name with a newline and invalid UTF-8 travels as bytes.
  const std::string oddName = std::string("odd\nname\xff", 9);
  WriteFile(v + "/forks/" + oddName, "data");
  SetAttribute(v + "/forks/" + oddName, "user.com.apple.ResourceFork", DamagedFork());

  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  ASSERT_EQ(s.Send(kMsgSfct, 10, 0, ""), 0);
  ASSERT_EQ(s.Send(kMsgSfdt, 5, 0, ""), 0);
  ASSERT_TRUE(s.Run(v + "///", kAllWalk));
  EXPECT_EQ(s.recorder.doneStatus, 0);

  const Oracle oracle = FindOracle(v);
  auto maxDepth = s.Reports(kRptMaxDepth);
  ASSERT_EQ(maxDepth.size(), 1u);
  EXPECT_EQ(maxDepth[0].path, v);
  EXPECT_EQ(maxDepth[0].value, uint64_t(oracle.maxDepth));

  // 4503: the first folder past depth 5 on each branch (d6 and e6), not their subfolders.
  std::set<std::string> tooDeep;
  for (const auto& r : s.Reports(kRptTooDeep)) {
    tooDeep.insert(r.parent + "|" + r.name);
    EXPECT_EQ(r.value, 5u);
    struct stat st {};
    ASSERT_EQ(stat((v + "/" + r.parent + "/" + r.name).c_str(), &st), 0);
    EXPECT_EQ(r.nodeID, uint32_t(st.st_ino));
  }
  std::string longParent = "long";
  for (int i = 0; i < 4; ++i) longParent += "/" + longName + std::to_string(i);
  EXPECT_EQ(tooDeep, (std::set<std::string>{"d1/d2/d3/d4/d5|d6", "d1/e2/e3/e4/e5|e6", longParent + "|" + longName + "4"}));

  // 4505: folders with more than 10 items, as find counts them.
  std::set<std::string> crowded, expectedCrowded;
  for (const auto& r : s.Reports(kRptTooManyItems)) crowded.insert(r.parent + "|" + r.name);
  for (const auto& [folder, count] : oracle.itemsPerFolder)
    if (count > 10) {
      std::string rel = folder.substr(v.size() + 1);
      expectedCrowded.insert("/|" + rel);
    }
  EXPECT_EQ(crowded, expectedCrowded);

  // 4504: only the first over-long item of the branch.
  auto tooLong = s.Reports(kRptPathTooLong);
  ASSERT_EQ(tooLong.size(), 1u);
  EXPECT_GT(v.size() + 1 + tooLong[0].parent.size() + 1 + tooLong[0].name.size(), 1024u);

  // Property lists: counted are those examined (good, bad, Info.scriptSuite and the two whose
  // names are not UTF-8), the damaged ones reported by their bytes; the package's list, the
  // empty list, TemplateInfo, the FIFO and the link are never read.
  std::map<std::string, const ReadReport*> plists;
  const auto plistReports = s.Reports(kRptDamagedPlist);
  for (const auto& r : plistReports) plists[r.name] = &r;
  ASSERT_EQ(plists.size(), 2u);
  for (const std::string& name : {std::string("bad.plist"), oddList}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(plists.count(name), 1u);
    EXPECT_EQ(plists[name]->parent, "plists");
    EXPECT_EQ(plists[name]->status, 9400u);
    EXPECT_NE(plists[name]->text.find("Old-style plist parser error"), std::string::npos);
  }
  ASSERT_EQ(s.Reports(kRptPlistCount).size(), 1u);
  EXPECT_EQ(s.Reports(kRptPlistCount)[0].value, 5u);

  // Forks: damaged ones by their codes, never an intact one; counts as examined.
  std::map<std::string, uint32_t> forks;
  for (const auto& r : s.Reports(kRptDamagedFork)) forks[r.name] = r.status;
  EXPECT_EQ(forks, (std::map<std::string, uint32_t>{{"damaged", 13155}, {"short", 13150}, {oddName, 13155}}));
  EXPECT_EQ(s.Reports(kRptForkCount).at(0).value, 4u);
  std::map<std::string, uint32_t> rsrc;
  for (const auto& r : s.Reports(kRptDamagedRsrcFile)) rsrc[r.name] = r.status;
  EXPECT_EQ(rsrc, (std::map<std::string, uint32_t>{{"bad.rsrc", 13155}, {oddRsrc, 13155}}));
  EXPECT_EQ(s.Reports(kRptRsrcFileCount).at(0).value, 3u);

  // The phase order of a walk-only run.
  std::vector<uint32_t> seq = s.Sequence();
  std::vector<uint32_t> phases;
  for (size_t i = 0; i < s.recorder.messages.size(); ++i) {
    const auto& m = s.recorder.messages[i];
    if (m.code == kMsgStat || (m.code == kMsgProg && m.param2 != kProgPercent)) phases.push_back(m.code == kMsgStat ? 100 + m.param2 : m.param2);
  }
  EXPECT_EQ(phases, (std::vector<uint32_t>{kProgDeterminate, 100 + kPhaseWalk, kProgWalkStarted, kProgWalkEnded}));
  EXPECT_EQ(seq.back(), kMsgDone);
  const size_t n = seq.size();
  EXPECT_EQ(std::vector<uint32_t>(seq.end() - 5, seq.end()),
            (std::vector<uint32_t>{kRptMaxDepth, kRptRsrcFileCount, kRptForkCount, kRptPlistCount, kMsgDone}));
  (void)n;

  // An item threshold of all 32 bits set reads as -1, which the unsigned comparison makes
  // no limit at all.
  s.Clear();
  ASSERT_EQ(s.Send(kMsgSfct, 0xFFFFFFFFu, 0, ""), 0);
  ASSERT_TRUE(s.Run(v, kTestItemCount));
  EXPECT_TRUE(s.Reports(kRptTooManyItems).empty());
}

TEST(FileTestsServerWalk, PackageListsAreParsedOnlyWhenAsked) {
  TmpfsDir tree;
  WriteFile(tree / "Thing.app/Contents/Info.plist", "{ not valid");
  WriteFile(tree / "Bundled/Info.plist", "{ not valid");
  // A folder with the bundle bit in its Finder information is a package too.
  std::string finderInfo(32, '\0');
  finderInfo[8] = 0x20;
  SetAttribute(tree / "Bundled", "user.com.apple.FinderInfo", finderInfo);
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  ASSERT_TRUE(s.Run(tree.Path(), kTestPropertyLists));
  EXPECT_TRUE(s.Reports(kRptDamagedPlist).empty());
  EXPECT_EQ(s.Reports(kRptPlistCount).at(0).value, 0u);
  s.Clear();
  ASSERT_TRUE(s.Run(tree.Path(), kTestPropertyLists | kTestPackageContents));
  EXPECT_EQ(s.Reports(kRptDamagedPlist).size(), 2u);
}

TEST(FileTestsServerWalk, DeepTreeIsWalkedToTheBottomWithBoundedDescriptors) {
  // 10,000 levels: paths far past PATH_MAX, built relative to open folders.
  TmpfsDir tree;
  constexpr int kLevels = 10000;
  int fd = open(tree.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(mkdirat(fd, "level-folder", 0755), 0);
    int next = openat(fd, "level-folder", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    if (i == kLevels / 2) {
      ASSERT_EQ(mkdirat(fd, "side", 0755), 0);
    }
  }
  int file = openat(fd, "bottom.plist", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "{ x", 3), 3);
  close(file);
  close(fd);

  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  ASSERT_TRUE(s.Run(tree.Path(), kTestFolderDepth | kTestPathLength | kTestPropertyLists, 120));
  EXPECT_EQ(s.recorder.doneStatus, 0);
  EXPECT_EQ(s.Reports(kRptMaxDepth).at(0).value, uint64_t(kLevels));
  // Once per branch: the chain, and the side branch that leaves it past both limits
  // inherits the chain's flags, so it reports nothing of its own.
  EXPECT_EQ(s.Reports(kRptTooDeep).size(), 1u);
  EXPECT_EQ(s.Reports(kRptPathTooLong).size(), 1u);
  auto plists = s.Reports(kRptDamagedPlist);
  ASSERT_EQ(plists.size(), 1u);
  EXPECT_EQ(plists[0].name, "bottom.plist");
  EXPECT_GT(plists[0].parent.size(), 4096u);
}

#if !defined(BW_ADDRESS_SANITIZER)
long PeakKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
#endif

// A list whose shared references expand 16^12 times, in 300-odd bytes.
std::string BinaryBomb() {
  std::string out = "bplist00";
  std::string table;
  for (int i = 0; i < 12; ++i) {
    table += char(0);
    table += char(out.size());
    out += "\xAF\x10\x10";
    out += std::string(16, char(i + 1));
  }
  table += char(out.size() >> 8);
  table += char(out.size() & 0xFF);
  out += "\x54" "boom";
  const size_t tableOffset = out.size();
  out += table;
  std::string trailer(32, '\0');
  trailer[6] = 2;
  trailer[7] = 1;
  trailer[15] = 13;
  trailer[30] = char(tableOffset >> 8);
  trailer[31] = char(tableOffset & 0xFF);
  return out + trailer;
}

TEST(FileTestsServerWalk, ListsBeyondTheLimitsAreReportedWithinThem) {
  TmpfsDir tree;
  WriteFile(tree / "bomb.plist", BinaryBomb());
  // 200,000 nested arrays in XML (3 MB): a parser that recursed through them would crash.
  std::string deep = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  for (int i = 0; i < 200000; ++i) deep += "<array>";
  for (int i = 0; i < 200000; ++i) deep += "</array>";
  WriteFile(tree / "deep.plist", deep + "</plist>\n");
  WriteFile(tree / "huge.plist", "");
  ASSERT_EQ(truncate((tree / "huge.plist").c_str(), off_t(1) << 30), 0);
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  ASSERT_TRUE(s.Run(tree.Path(), kTestPropertyLists, 30));
  EXPECT_EQ(s.recorder.doneStatus, 0);
  auto lists = s.Reports(kRptDamagedPlist);
  ASSERT_EQ(lists.size(), 3u);
  for (const auto& r : lists) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.status, 9400u);
    EXPECT_NE(r.text.find("limit"), std::string::npos) << r.text;
  }
#if !defined(BW_ADDRESS_SANITIZER)
  // The sanitizer's shadow memory would count; without it the server stays small.
  const long peak = PeakKiB(s.link.serverPid);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024);
#endif
}

TEST(FileTestsServerWalk, BadVolumePathsEndTheRunWithoutAWalk) {
  TmpfsDir tree;
  WriteFile(tree / "file", "x");
  ASSERT_EQ(symlink("loop-b", (tree / "loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (tree / "loop-b").c_str()), 0);
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  struct Row {
    const char* what;
    std::string path;
    int32_t status;
  } rows[] = {
      {"relative", "relative/path", 22},
      {"holds a NUL", tree.Path() + std::string("\0x", 2), 22},
      {"empty", "", 22},
      {"no folder", tree / "file", ENOTDIR},
      {"missing", tree / "missing", ENOENT},
      {"loops through links", tree / "loop-a", ELOOP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    s.Clear();
    ASSERT_TRUE(s.Run(row.path, kAllWalk));
    EXPECT_EQ(s.recorder.doneStatus, row.status);
    EXPECT_EQ(s.Sequence(), std::vector<uint32_t>{kMsgDone});
  }
}

}  // namespace
