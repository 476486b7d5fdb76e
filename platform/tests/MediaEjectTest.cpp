// Ejecting a whole disk's medium: what kind of eject each disk gets from its sysfs facts, a
// loop device let go, and a disk held exclusively by someone else refused and left in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "LoopDevice.h"
#include "LoopDevices.h"
#include "MediaEject.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

TEST(MediaEject, TheKindOfEjectFollowsTheDisksFacts) {
  bwtest::TempDir sys;
  const struct {
    const char* name;
    const char* file;   // relative to block/<name>; null: only the folder
    const char* value;
    EjectKind kind;
  } cases[] = {
      {"loop7", "loop/backing_file", "/img\n", EjectKind::kLoop},
      {"sr0", "device/type", "5\n", EjectKind::kOptical},
      {"sdb", "removable", "1\n", EjectKind::kRemovable},
      {"sda", "removable", "0\n", EjectKind::kNone},
      {"sdc", "device/type", "0\n", EjectKind::kNone},
      {"nvme0n1", nullptr, nullptr, EjectKind::kNone},
  };
  for (const auto& c : cases) {
    const std::filesystem::path folder = std::filesystem::path(sys.Path()) / "block" / c.name;
    std::filesystem::create_directories(folder);
    if (c.file) {
      std::filesystem::create_directories((folder / c.file).parent_path());
      bwtest::WriteFileBytes((folder / c.file).string(), c.value);
    }
  }
  for (const auto& c : cases) EXPECT_EQ(EjectKindOfDisk(c.name, sys.Path()), c.kind) << c.name;
  // Not whole disks, or not names at all.
  for (const char* name : {"sdb1", "", "..", "block/sdb"}) EXPECT_EQ(EjectKindOfDisk(name, sys.Path()), EjectKind::kNone) << name;
  EXPECT_EQ(EjectKindOfDisk(nullptr, sys.Path()), EjectKind::kNone);
  EXPECT_EQ(EjectWholeDisk(nullptr), EINVAL);
  EXPECT_EQ(EjectWholeDisk("../sda"), EINVAL);
}

TEST(MediaEject, ALoopDeviceLetsItsImageGoUnlessSomeoneHoldsIt) {
  BW_REQUIRE_LOOP_DEVICES();
  bwtest::TempDir dir;
  const std::string image = dir / "eject.img";
  bwtest::WriteFileBytes(image, std::string(1 << 20, '\0'));
  bwtest::LoopDevice loop(image);
  const std::string name = loop.Name();
  ASSERT_EQ(EjectKindOfDisk(name.c_str()), EjectKind::kLoop);

  {
    // Someone else has it exclusively: refused, still attached.
    const int holder = open(loop.Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(EjectWholeDisk(name.c_str()), EBUSY);
    close(holder);
    EXPECT_FALSE(LoopDeviceBackingFile(name).empty());
  }

  EXPECT_EQ(EjectWholeDisk(name.c_str()), 0);
  // The kernel lets the image go once the device's last holder closed it: look a bounded
  // number of times.
  bool released = false;
  for (int look = 0; look < 500 && !released; ++look) {
    released = LoopDeviceBackingFile(name).empty();
    if (!released) usleep(10000);
  }
  EXPECT_TRUE(released) << LoopDeviceBackingFile(name);
}

}  // namespace
