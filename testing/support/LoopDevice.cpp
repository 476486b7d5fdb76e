// Loop devices through losetup, attached for one test and always detached.
#include "LoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "MountInfo.h"
#include "Subprocess.h"

namespace bwtest {

namespace {

// The mount points whose source is the device or one of its partitions ("/dev/loop3",
// "/dev/loop3p1"), the last mounted first.
std::vector<std::string> MountsOf(const std::string& device) {
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    std::istringstream in(line);
    std::string id, parent, numbers, root, point, field;
    in >> id >> parent >> numbers >> root >> point;
    while (in >> field && field != "-") {
    }
    std::string type, source;
    in >> type >> source;
    if (source == device || (source.size() > device.size() + 1 && source.compare(0, device.size(), device) == 0 &&
                             source[device.size()] == 'p'))
      points.insert(points.begin(), UnescapeMountField(point));
  }
  return points;
}

// Ends every mount of the device that the test (or a server or a program it ran) left: a test
// whose volume was mounted again by a rebuild, or that failed before its own unmount, would
// otherwise leave the mount, its bwhfsmount and the device behind.
void UnmountEverythingOn(const std::string& device) {
  for (const std::string& point : MountsOf(device)) {
    if (umount2(point.c_str(), 0) != 0) umount2(point.c_str(), MNT_DETACH);
    // The folder a mount of the runtime folder's volumes/ made for itself goes with it.
    if (point.find("/volumes/") != std::string::npos) rmdir(point.c_str());
  }
}

}  // namespace

LoopDevice::LoopDevice(const std::string& imagePath, LoopOptions options) {
  std::vector<std::string> argv = {"losetup", "--find", "--show"};
  if (options.readOnly) argv.push_back("--read-only");
  if (options.sector4096) argv.insert(argv.end(), {"--sector-size", "4096"});
  if (options.partitions) argv.push_back("--partscan");
  argv.push_back(imagePath);
  // losetup can lose a race for a free device against another process; try again then.
  CommandResult r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    r = RunCommand(argv);
    if (r.exitCode == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (r.exitCode != 0) throw std::runtime_error("losetup failed: " + r.err);
  mPath = r.out.substr(0, r.out.find('\n'));
  ServesImageNow(imagePath);
  RunCommand({"udevadm", "settle", "--timeout=5"});
  // A kernel built without the partition-table parsers makes no partition devices on its
  // own; partx reads the table and adds them (it fails harmlessly when there is none).
  if (options.partitions) {
    struct stat st {};
    if (stat(("/sys/class/block/" + Name() + "/" + Name() + "p1").c_str(), &st) != 0) {
      RunCommand({"partx", "--add", mPath});
      RunCommand({"udevadm", "settle", "--timeout=5"});
    }
  }
}

LoopDevice::~LoopDevice() {
  if (mPath.empty()) return;
  UnmountEverythingOn(mPath);
  // udev probes a device after every close that may have written; let that finish first.
  RunCommand({"udevadm", "settle", "--timeout=5"});
  // Detached by name, so only while the device still serves this image: once let go (by the
  // code under test, say), the same name may already be another test's device.
  bool detached = false;
  for (int attempt = 0; attempt < 20 && !detached; ++attempt) {
    const int result = DetachIfOwn();
    if (result < 0) return;
    detached = result > 0;
    if (!detached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!detached) return;
  // While anyone still holds the device open, the kernel only marks it to be cleared on
  // the last close and losetup returns at once; wait until the image is really let go.
  for (int i = 0; i < 100 && StillServesImage(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void LoopDevice::ServesImageNow(const std::string& imagePath) {
  struct stat image {};
  if (stat(imagePath.c_str(), &image) == 0) {
    mImageDevice = image.st_dev;
    mImageInode = image.st_ino;
  }
}

int LoopDevice::DetachIfOwn() const {
  // The check and the detach go through one open descriptor: while it is open the device
  // cannot be let go and taken by another test between the two. The detach, with this
  // descriptor still open, is carried out by the kernel at the last close.
  const int fd = open(mPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct loop_info64 info {};
  if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0 ||
      (mImageInode != 0 &&
       (info.lo_inode != mImageInode || info.lo_device != static_cast<uint64_t>(mImageDevice)))) {
    close(fd);
    return -1;
  }
  const int cleared = ioctl(fd, LOOP_CLR_FD, 0);
  const int error = errno;
  close(fd);
  if (cleared == 0) return 1;
  return error == ENXIO ? -1 : 0;
}

bool LoopDevice::StillServesImage() const {
  const int fd = open(mPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct loop_info64 info {};
  const bool bound = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  close(fd);
  // Without the image's identity (it could not be looked at) any binding counts as its own.
  if (!bound) return false;
  if (mImageInode == 0) return true;
  return info.lo_inode == mImageInode && info.lo_device == static_cast<uint64_t>(mImageDevice);
}

std::string LoopDevice::Name() const { return mPath.substr(mPath.rfind('/') + 1); }

std::string LoopDevice::PartitionName(int n) const {
  std::string name = Name() + "p" + std::to_string(n);
  struct stat st {};
  for (int i = 0; i < 50 && stat(("/dev/" + name).c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return name;
}

bool LoopDevice::Available(std::string* why) {
  if (geteuid() != 0) {
    if (why) *why = "not running as root";
    return false;
  }
  struct stat st {};
  if (stat("/dev/loop-control", &st) != 0) {
    if (why) *why = "/dev/loop-control is missing";
    return false;
  }
  if (!HaveProgram("losetup")) {
    if (why) *why = "losetup is not installed";
    return false;
  }
  return true;
}

}  // namespace bwtest
