// A mount that a test leaves on its loop device (a rebuild mounted the volume again, or the test
// failed before its own unmount) ends with the loop device: the mount, its bwhfsmount and the
// device are gone afterwards, also when the image was deleted first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Fixtures.h"
#include "MountSupport.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

bool IsMountedAt(const std::string& point) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);)
    if (line.find(" " + point + " ") != std::string::npos) return true;
  return false;
}

TEST(LeftMount, EndsWithItsLoopDevice) {
  BW_REQUIRE_HFS_MOUNT();
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  const std::string point = dir / "left";
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  int server = 0;
  std::string device;
  {
    LoopDevice loop(image, LoopOptions{.readOnly = true});
    device = loop.Name();
    const CommandResult r =
        RunCommand({HFSMountProgram(), loop.Path(), point, "-o", "ro,blkdev,fsname=" + loop.Path()}, {}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(IsMountedAt(point));
    // Found as HFSMount finds its own: the program's arguments name the mount point.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(std::string(1, '\0') + point + '\0') != std::string::npos) {
        server = std::atoi(entry.path().filename().c_str());
        break;
      }
    }
    EXPECT_NE(server, 0);
    // The image goes first, as a test's folder does before a leftover is noticed.
    ASSERT_EQ(unlink(image.c_str()), 0);
  }
  EXPECT_FALSE(IsMountedAt(point));
  bool ended = server == 0 || kill(server, 0) != 0;
  for (int i = 0; i < 200 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ended = kill(server, 0) != 0;
  }
  EXPECT_TRUE(ended) << "bwhfsmount " << server << " still runs";
  // The kernel lets a detached loop device go once its last holder has closed it, which may come
  // a moment after the holder's exit on a busy machine.
  const std::string backing = "/sys/block/" + device + "/loop/backing_file";
  struct stat st {};
  bool detached = stat(backing.c_str(), &st) != 0;
  for (int i = 0; i < 400 && !detached; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    detached = stat(backing.c_str(), &st) != 0;
  }
  EXPECT_TRUE(detached) << device << " is still attached";
}

}  // namespace
}  // namespace bwtest
