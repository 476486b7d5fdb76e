// Ejecting a disk by the name of one of its media: every volume of the whole disk unmounted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "DiskTestSupport.h"
#include "LoopDevice.h"
#include "LoopDevices.h"
#include "SharedLogCapture.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "host/DiskArbClass.h"
#include "host/DiskEject.h"
#include "host/MountTable.h"
#include "DiskArbitration.h"

namespace bwtest {
namespace {

// A loop disk of two ext2 volumes, both mounted, and the disk session; whatever is still
// mounted at the end is unmounted.
class DiskEject : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    if (!HaveProgram("mkfs.ext2") || !HaveProgram("sfdisk")) GTEST_SKIP() << "needs mkfs.ext2 and sfdisk";
    const std::string image = mDir / "disk.img";
    CreateSparseFile(image, 16ull << 20);
    ASSERT_EQ(RunCommand({"sfdisk", "--quiet", image},
                         "label: gpt\nsize=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
                         "size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n")
                  .exitCode,
              0);
    LoopOptions options;
    options.partitions = true;
    mLoop = std::make_unique<LoopDevice>(image, options);
    disk = mLoop->Name();
    first = mLoop->PartitionName(1);
    second = mLoop->PartitionName(2);
    for (const std::string& part : {first, second})
      ASSERT_EQ(RunCommand({"mkfs.ext2", "-q", "-F", "/dev/" + part}).exitCode, 0);
    static DiskArbClass session;
    if (!gDiskArb) {
      ASSERT_EQ(session.Init(), 0);
    }
    ASSERT_EQ(MountDisk(first.c_str(), 10), 0);
    ASSERT_EQ(MountDisk(second.c_str(), 10), 0);
  }
  void TearDown() override {
    for (const std::string& name : {first, second})
      if (!name.empty() && IsDeviceMounted(name.c_str())) UnmountDisk(name.c_str(), 10, true, false);
  }

  RuntimeDirScope mRuntime;
  TempDir mDir;
  std::unique_ptr<LoopDevice> mLoop;
  std::string disk, first, second;
};

TEST_F(DiskEject, UnmountsEveryVolumeOfTheWholeDisk) {
  EXPECT_EQ(EjectDiskByName(first.c_str()), 0);
  EXPECT_FALSE(IsDeviceMounted(first.c_str()));
  EXPECT_FALSE(IsDeviceMounted(second.c_str())) << "the other volume of the disk goes too";
  EXPECT_EQ(EjectDiskByName(nullptr), kParamErr);
}

// Ejecting: every volume of the disk unmounted and the loop device let go; a disk someone
// is using is refused with 4904 and logged; no session, no eject.
TEST_F(DiskEject, EjectUnmountsTheDiskAndLetsItGoUnlessItIsBusy) {
  {
    // A file open on a volume keeps the disk busy.
    SharedLogCapture log;
    std::vector<MountTableEntry> mounts;
    ASSERT_EQ(FindDeviceMounts(first.c_str(), &mounts), 0);
    ASSERT_FALSE(mounts.empty());
    const int busy = open(mounts.front().target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    EXPECT_EQ(EjectDisk(second.c_str(), 5), kDiskArbEjectFailed);
    close(busy);
    EXPECT_TRUE(IsDeviceMounted(first.c_str()));
    EXPECT_NE(log.Text().find("Eject was prevented. ("), std::string::npos) << log.Text();
    EXPECT_FALSE(LoopDeviceBackingFile(disk).empty()) << "a refused eject leaves the disk";
  }

  ASSERT_EQ(MountDisk(second.c_str(), 10), 0);
  EXPECT_EQ(EjectDisk(second.c_str(), 5), 0);
  EXPECT_EQ(gDiskArb->mEjectPending, 0);
  EXPECT_FALSE(IsDeviceMounted(first.c_str()));
  EXPECT_FALSE(IsDeviceMounted(second.c_str()));
  bool released = false;
  for (int look = 0; look < 500 && !released; ++look) {
    released = LoopDeviceBackingFile(disk).empty();
    if (!released) usleep(10000);
  }
  EXPECT_TRUE(released) << "the loop device still serves " << LoopDeviceBackingFile(disk);

  DiskArbClass closed;
  EXPECT_EQ(closed.Eject(first.c_str(), 1), kParamErr);
  EXPECT_EQ(EjectDisk(nullptr, 1), kDiskArbNoDisk);
  DiskArbEjectCallback(disk.c_str(), nullptr, nullptr);  // no context: nothing happens
}

}  // namespace
}  // namespace bwtest
