// `bwclient rebuild` with the test server program and the real preview driver, the whole road
// of one rebuild: a volume mounted with bwhfsmount before the rebuild is unmounted, rebuilt,
// verified on a preview disk, compared with the old directory on a locked original, written
// and mounted again (read-only: only bwhfsmount mounts it here); an image file's volume is
// verified and written without a comparison, mounted again and unmounted before its loop
// device is detached; a volume mounted before goes back to its own mount folder. What is printed
// before the write (counts, fit answers, the comparison's verdict) is what the volume holds,
// and the written volume passes fsck.hfsplus -fn with the same items as before.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "Judges.h"
#include "MountSupport.h"
#include "RebuildRunSupport.h"
#include "ServerTestSupport.h"

namespace {

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Four files (one at the root, three in a folder) and one folder: five items a user sees.
void FillFew(const std::string& root) {
  WriteText(root + "/top.txt", "top");
  ASSERT_EQ(mkdir((root + "/Docs").c_str(), 0755), 0);
  for (const char* name : {"a", "b", "c"}) WriteText(root + "/Docs/" + name, std::string(5000, name[0]));
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The folder after "  mounted at " in the output, up to " (read-only)" or the line's end.
std::string MountedAt(const std::string& out) {
  const std::string mark = "\n  mounted at ";
  const size_t at = out.find(mark);
  if (at == std::string::npos) return "";
  const size_t from = at + mark.size(), end = out.find('\n', from);
  std::string folder = out.substr(from, end - from);
  const size_t ro = folder.rfind(" (read-only)");
  return ro == std::string::npos ? folder : folder.substr(0, ro);
}

class RebuildCommandEndToEndTest : public bwtest::ServerProgramTest {
 protected:
  void SetUp() override {
    BW_REQUIRE_HFS_MOUNT();
    ServerProgramTest::SetUp();
  }
};

TEST_F(RebuildCommandEndToEndTest, OneRebuildVerifiesComparesWritesAndMountsAgain) {
  struct RoadCase {
    const char* what;
    bool mountedBefore;  // the target is a loop device whose volume bwhfsmount mounted
  } cases[] = {{"a volume mounted before the rebuild", true}, {"an image file", false}};
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir here;
    const std::string image = rebuildrun::PopulatedImage(here, bwtest::VolumeKind::Plain, 0, FillFew);
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> before = Sorted(bwtest::FlsLines(image));
    std::unique_ptr<bwtest::HFSMount> mount;
    std::string target = image;
    if (c.mountedBefore) {
      mount = std::make_unique<bwtest::HFSMount>(image, here, false);
      ASSERT_TRUE(mount->Mounted()) << mount->Result().err;
      target = mount->Loop().Path();
    }
    std::vector<std::string> client = bwtest::HurriedClient(bwtest::ClientMode::Rebuild);
    client.push_back(target);
    const bwtest::CommandResult run = bwtest::RunCommand(client, {}, 300);
    const std::string& out = run.out;
    EXPECT_EQ(run.exitCode, 0) << out << run.err;
    EXPECT_NE(out.find("  verified on the preview disk: 4 files, 1 folders, 5 items a user sees"), std::string::npos)
        << out;
    EXPECT_NE(out.find("; it can replace the old one: yes"), std::string::npos) << out;
    EXPECT_EQ(out.find("the rebuild went on"), std::string::npos) << "a preview failed\n" << out;
    for (const char* step : {"    DrVy: 0", "    CpyD: 0", "    RebC: 0"})
      EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
    // The comparison runs for a volume that was mounted, and finds nothing to tell.
    EXPECT_EQ(out.find("    DrCm: 0") != std::string::npos, c.mountedBefore) << out;
    EXPECT_EQ(out.find("  comparison with the old directory: the same (0 findings,") != std::string::npos,
              c.mountedBefore)
        << out;
    // Mounted again after the write; an image's volume is unmounted before its loop device goes.
    const std::string folder = MountedAt(out);
    EXPECT_FALSE(folder.empty()) << out;
    // A volume mounted before the rebuild is mounted again where it was.
    if (c.mountedBefore) {
      EXPECT_EQ(folder, mount->Point()) << out;
    }
    EXPECT_NE(out.find(" (read-only)"), std::string::npos) << out;
    struct stat st {};
    const bool reads = !folder.empty() && stat((folder + "/Docs/b").c_str(), &st) == 0 && st.st_size == 5000;
    EXPECT_EQ(reads, c.mountedBefore) << folder;
    if (c.mountedBefore && !folder.empty()) {
      EXPECT_EQ(umount2(folder.c_str(), 0), 0) << folder;
    }
    if (!c.mountedBefore) {
      EXPECT_EQ(bwtest::RunCommand({"losetup", "-j", image}).out, "");
    }
    mount.reset();
    const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    EXPECT_EQ(Sorted(bwtest::FlsLines(image)), before);
  }
}

}  // namespace
