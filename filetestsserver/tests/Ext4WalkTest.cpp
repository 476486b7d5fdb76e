// One walk on a real ext4 volume on a loop device, with a bind mount of the volume inside
// itself: the walk ends, never enters the bind mount, and its findings equal what find
// computes with the bind mount pruned.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <map>
#include <set>
#include <sstream>

#include "FileTestsHarness.h"
#include "LoopDevice.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"

using namespace filetests;
using namespace fttest;

namespace {

TEST(FileTestsExt4Walk, FindingsEqualFindWithABindMountOfTheVolumeInsideItself) {
  std::string why;
  if (!bwtest::LoopDevice::Available(&why)) GTEST_SKIP() << bwtest::kSkipNeedsLoopDevices << ": " << why;
  bwtest::TempDir work;
  const std::string image = work / "ext4.img";
  bwtest::CreateSparseFile(image, 32ull << 20);
  ASSERT_EQ(bwtest::RunCommand({"mkfs.ext4", "-q", "-F", image}).exitCode, 0);
  bwtest::LoopDevice loop(image);
  const std::string v = work / "mnt";
  MakeFolders(v);
  ASSERT_EQ(mount(loop.Path().c_str(), v.c_str(), "ext4", 0, nullptr), 0);
  MountGuard volumeMount(v);
  // The tree: crowded folders, damaged lists at several depths, a chain deeper than 4.
  for (int i = 0; i < 15; ++i) WriteFile(v + "/crowd/f" + std::to_string(i), "x");
  for (int i = 0; i < 11; ++i) WriteFile(v + "/a/b/crowd2/" + std::to_string(i) + ".plist", "{ broken " + std::to_string(i));
  WriteFile(v + "/a/top.plist", "( unclosed");
  WriteFile(v + "/a/b/c/d/e/f/deep.plist", "<dict>");
  WriteFile(v + "/a/fine.plist", "{ fine = yes; }");
  MakeFolders(v + "/a/b/c/d/e/f/g/h");
  MakeFolders(v + "/loop/inside");
  ASSERT_EQ(mount(v.c_str(), (v + "/loop/inside").c_str(), nullptr, MS_BIND, nullptr), 0);
  MountGuard bindMount(v + "/loop/inside");

  {
    ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
    ASSERT_EQ(s.startStatus, 0);
    ASSERT_EQ(s.Send(kMsgSfct, 10, 0, ""), 0);
    ASSERT_EQ(s.Send(kMsgSfdt, 4, 0, ""), 0);
    ASSERT_TRUE(s.Run(v, kTestWalkMask | kTestHardLinksOnce, 60));
    EXPECT_EQ(s.recorder.doneStatus, 0);

    // find's view, the bind mount pruned.
    auto listing = bwtest::RunCommand({"find", v, "-path", v + "/loop/inside", "-prune", "-o", "-mindepth", "1",
                                       "-printf", "%y %d %s %P\\n"});
    // find reports the loop the bind mount makes (status 1) but lists everything else.
    ASSERT_FALSE(listing.out.empty()) << listing.err;
    std::istringstream in(listing.out);
    std::string kind, rel;
    int depth = 0;
    long size = 0;
    int maxDepth = 0;
    std::map<std::string, int> items;
    std::set<std::string> lists, deep;
    while (in >> kind >> depth >> size) {
      std::getline(in >> std::ws, rel);
      const std::string parent = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
      const std::string name = rel.substr(rel.find('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
      if (kind == "d") {
        maxDepth = std::max(maxDepth, depth);
        if (depth == 5) deep.insert(rel);
      }
      if (kind == "d" || kind == "f") items[parent] += 1;
      if (kind == "f" && name.size() > 6 && name.substr(name.size() - 6) == ".plist" && size > 0 && name != "fine.plist")
        lists.insert(rel);
    }
    EXPECT_EQ(s.Reports(kRptMaxDepth).at(0).value, uint64_t(maxDepth));
    std::set<std::string> reportedLists, reportedDeep, reportedCrowded, expectedCrowded;
    for (const auto& r : s.Reports(kRptDamagedPlist)) reportedLists.insert((r.parent == "/" ? "" : r.parent + "/") + r.name);
    for (const auto& r : s.Reports(kRptTooDeep)) reportedDeep.insert(r.parent + "/" + r.name);
    for (const auto& r : s.Reports(kRptTooManyItems)) reportedCrowded.insert((r.parent == "/" ? "" : r.parent + "/") + r.name);
    for (const auto& [folder, count] : items)
      if (count > 10) expectedCrowded.insert(folder);
    EXPECT_EQ(reportedLists, lists);
    EXPECT_EQ(reportedDeep, deep);
    EXPECT_EQ(reportedCrowded, expectedCrowded);
    EXPECT_EQ(s.Reports(kRptPlistCount).at(0).value, lists.size() + 1);
  }
}

}  // namespace
