// Which block device holds a walked volume: the mount table's source is believed only when it
// is a block device node whose number is the volume's own, so a mount that merely names a
// device (any source string a file system takes) never leads a catalog reader to that device.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>

#include "FileTestsHarness.h"
#include "FolderDescriptors.h"
#include "LoopDevice.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"

using namespace fttest;

namespace {

TEST(FileTestsVolumeDevice, OnlyAMountOfTheDeviceItselfNamesIt) {
  std::string why;
  if (!bwtest::LoopDevice::Available(&why)) GTEST_SKIP() << bwtest::kSkipNeedsLoopDevices << ": " << why;
  bwtest::TempDir work;
  const std::string image = work / "ext4.img";
  bwtest::CreateSparseFile(image, 8ull << 20);
  ASSERT_EQ(bwtest::RunCommand({"mkfs.ext4", "-q", "-F", image}).exitCode, 0);
  bwtest::LoopDevice loop(image);
  struct Case {
    const char* what;
    std::string source;
    const char* type;
    int expected;
  } cases[] = {
      {"the device's own volume", loop.Path(), "ext4", 0},
      {"tmpfs naming the device as its source", loop.Path(), "tmpfs", ENODEV},
      {"tmpfs", "tmpfs", "tmpfs", ENODEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string point = work / "mnt";
    MakeFolders(point);
    ASSERT_EQ(mount(c.source.c_str(), point.c_str(), c.type, 0, nullptr), 0) << errno;
    MountGuard guard(point);
    Descriptor root;
    ASSERT_EQ(OpenFolderFollowing(point.c_str(), &root), 0);
    std::string type, name;
    uint64_t device = 0;
    EXPECT_EQ(BlockDeviceOfDescriptor(root.Get(), &type, &name, &device), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(type, "ext4");
      EXPECT_EQ(name, loop.Name());
      ItemFacts facts;
      ASSERT_EQ(DescriptorFacts(root.Get(), &facts), 0);
      EXPECT_EQ(device, facts.device);
    }
  }
}

}  // namespace
