// The descriptor a disk device keeps for reading, on real loop devices: reads share it, a
// device whose name leads elsewhere (a loop device detached and bound again, its backing file
// changed) is opened afresh, and writes still open the device exclusively for themselves, so a
// mounted device refuses them even while the read descriptor is open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DiskTestSupport.h"
#include "io/DiskDevice.h"
#include "LoopDevice.h"
#include "RawDevice.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {
namespace {

constexpr uint64_t kImageBytes = 1 << 20;

std::string ReadSector(DiskDevice& device, uint64_t sector, StatusCode* status) {
  std::vector<char> buffer(512);
  *status = device.ReadSectors(buffer.data(), sector, 1, nullptr, false);
  return std::string(buffer.data(), buffer.size());
}

// An image whose sectors all hold the byte c.
std::string MakeFilledImage(const TempDir& dir, const std::string& name, char c) {
  const std::string path = dir / name;
  WriteFileBytes(path, std::string(kImageBytes, c));
  return path;
}

TEST(DiskDeviceReadHandle, ReadsOfEveryKindShareOneDescriptor) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  TempDir dir;
  MakePatternImage(dir / "disk.img", kImageBytes);
  LoopDevice loop(dir / "disk.img");
  DiskDevice device(loop.Name().c_str());
  const uint64_t before = RawDeviceOpenCount();
  std::vector<char> buffer(8 * 512), second(8 * 512);
  for (uint64_t sector = 0; sector < 64; sector += 3) {
    ASSERT_EQ(device.ReadSectors(buffer.data(), sector, 1, nullptr, false), 0);
    EXPECT_EQ(std::string(buffer.data(), 512), PatternSector(sector));
    ASSERT_EQ(device.ReadSectors(buffer.data(), sector, 8, second.data(), true), 0);  // verified
    EXPECT_EQ(std::string(buffer.data() + 7 * 512, 512), PatternSector(sector + 7));
  }
  EXPECT_EQ(RawDeviceOpenCount() - before, 1u);
  // A copy opens its own; a write opens the device for itself each time.
  DiskDevice copy = device;
  ASSERT_EQ(copy.ReadSectors(buffer.data(), 5, 1, nullptr, false), 0);
  EXPECT_EQ(RawDeviceOpenCount() - before, 2u);
  const std::string data(512, 'w');
  ASSERT_EQ(device.WriteSectors(data.data(), 9, 1, nullptr, false), 0);
  ASSERT_EQ(device.WriteSectors(data.data(), 10, 1, nullptr, false), 0);
  EXPECT_EQ(RawDeviceOpenCount() - before, 4u);
  StatusCode status = -1;
  EXPECT_EQ(ReadSector(device, 9, &status), data);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(RawDeviceOpenCount() - before, 4u);
}

TEST(DiskDeviceReadHandle, ALoopDeviceDetachedAndBoundAgainUnderItsNameIsReadAfresh) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  TempDir dir;
  const std::string first = MakeFilledImage(dir, "first.img", 'A');
  const std::string second = MakeFilledImage(dir, "second.img", 'B');
  // Another process may take the freed device before it is bound again; then start over.
  bool rebound = false;
  for (int attempt = 0; attempt < 10 && !rebound; ++attempt) {
    const CommandResult attached = RunCommand({"losetup", "--find", "--show", first});
    ASSERT_EQ(attached.exitCode, 0) << attached.err;
    const std::string path = attached.out.substr(0, attached.out.find('\n'));
    const std::string name = path.substr(path.rfind('/') + 1);
    DiskDevice device(name.c_str());
    StatusCode status = -1;
    EXPECT_EQ(ReadSector(device, 3, &status), std::string(512, 'A'));
    ASSERT_EQ(status, 0);
    // Detached while the descriptor is open, the device stays bound until it closes: the next
    // read sees the pending detach, lets go and finds nothing there.
    ASSERT_EQ(RunCommand({"losetup", "--detach", path}).exitCode, 0);
    ReadSector(device, 3, &status);
    // A read that still succeeds means another process bound its image to the freed name, or
    // held the device open (a probe of the system's disks) so the detach waited and the first
    // image was still served. Start over: a handle that kept the first image for itself would
    // do so in every attempt and fail below.
    if (status == 0) continue;
    const CommandResult bound = RunCommand({"losetup", path, second});
    if (bound.exitCode != 0) continue;
    rebound = true;
    EXPECT_EQ(ReadSector(device, 3, &status), std::string(512, 'B'));
    EXPECT_EQ(status, 0);
    RunCommand({"losetup", "--detach", path});
  }
  EXPECT_TRUE(rebound);
}

TEST(DiskDeviceReadHandle, ALoopDeviceWhoseBackingFileChangesIsReadAfresh) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  TempDir dir;
  const std::string first = MakeFilledImage(dir, "first.img", 'A');
  const std::string second = MakeFilledImage(dir, "second.img", 'B');
  LoopOptions options;
  options.readOnly = true;  // the kernel swaps the file only under a read-only loop device
  LoopDevice loop(first, options);
  DiskDevice device(loop.Name().c_str());
  StatusCode status = -1;
  EXPECT_EQ(ReadSector(device, 7, &status), std::string(512, 'A'));
  ASSERT_EQ(status, 0);
  {
    const int control = open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(control, 0);
    const int replacement = open(second.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(replacement, 0);
    EXPECT_EQ(ioctl(control, LOOP_CHANGE_FD, replacement), 0) << errno;
    close(replacement);
    close(control);
    loop.ServesImageNow(second);
  }
  const uint64_t before = RawDeviceOpenCount();
  EXPECT_EQ(ReadSector(device, 7, &status), std::string(512, 'B'));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(RawDeviceOpenCount() - before, 1u);
}

TEST(DiskDeviceReadHandle, WritesStillRefuseAMountedDeviceWhileReadsGoOn) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  TempDir dir;
  const std::string image = dir / "ext2.img";
  WriteFileBytes(image, std::string(4 << 20, '\0'));
  ASSERT_EQ(RunCommand({"mkfs.ext2", "-q", "-F", image}).exitCode, 0);
  LoopDevice loop(image);
  DiskDevice device(loop.Name().c_str());
  StatusCode status = -1;
  const std::string superblock = ReadSector(device, 2, &status);
  ASSERT_EQ(status, 0);
  const std::string mountPoint = dir / "mnt";
  ASSERT_EQ(RunCommand({"mkdir", mountPoint}).exitCode, 0);
  ASSERT_EQ(RunCommand({"mount", "-t", "ext2", loop.Path(), mountPoint}).exitCode, 0);
  const std::string data(512, 'x');
  EXPECT_EQ(device.WriteSectors(data.data(), 100, 1, nullptr, false), kBusyErr);
  EXPECT_EQ(ReadSector(device, 2, &status).substr(56, 2), superblock.substr(56, 2));  // ext2 magic
  EXPECT_EQ(status, 0);
  ASSERT_EQ(RunCommand({"umount", mountPoint}).exitCode, 0);
  EXPECT_EQ(device.WriteSectors(data.data(), 100, 1, nullptr, false), 0);
  EXPECT_EQ(ReadSector(device, 100, &status), data);
}

}  // namespace
}  // namespace bwtest
