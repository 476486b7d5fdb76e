// Ejecting a disk by the name of one of its media: every volume of the whole disk unmounted.
#include <gtest/gtest.h>

#include <string>

#include "DiskTestSupport.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "host/DiskArbClass.h"
#include "host/DiskEject.h"
#include "host/MountTable.h"

namespace bwtest {
namespace {

TEST(DiskEject, UnmountsEveryVolumeOfTheWholeDisk) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!HaveProgram("mkfs.ext2") || !HaveProgram("sfdisk")) GTEST_SKIP() << "needs mkfs.ext2 and sfdisk";
  RuntimeDirScope runtime;
  TempDir dir;
  const std::string image = dir / "disk.img";
  CreateSparseFile(image, 16ull << 20);
  ASSERT_EQ(RunCommand({"sfdisk", "--quiet", image},
                       "label: gpt\nsize=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
                       "size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n")
                .exitCode,
            0);
  LoopOptions options;
  options.partitions = true;
  LoopDevice loop(image, options);
  const std::string first = loop.PartitionName(1);
  const std::string second = loop.PartitionName(2);
  for (const std::string& part : {first, second})
    ASSERT_EQ(RunCommand({"mkfs.ext2", "-q", "-F", "/dev/" + part}).exitCode, 0);
  static DiskArbClass session;
  if (!gDiskArb) {
    ASSERT_EQ(session.Init(), 0);
  }
  struct UnmountAtEnd {
    std::string a, b;
    ~UnmountAtEnd() {
      for (const std::string& name : {a, b})
        if (IsDeviceMounted(name.c_str())) UnmountDisk(name.c_str(), 10, true, false);
    }
  } atEnd{first, second};
  ASSERT_EQ(MountDisk(first.c_str(), 10), 0);
  ASSERT_EQ(MountDisk(second.c_str(), 10), 0);

  EXPECT_EQ(EjectDiskByName(first.c_str()), 0);
  EXPECT_FALSE(IsDeviceMounted(first.c_str()));
  EXPECT_FALSE(IsDeviceMounted(second.c_str())) << "the other volume of the disk goes too";
  EXPECT_EQ(EjectDiskByName(nullptr), kParamErr);
}

}  // namespace
}  // namespace bwtest
