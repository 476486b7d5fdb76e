// Loop devices through /dev/loop-control and the LOOP_CONFIGURE ioctl.
#include "LoopDevices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Other processes attaching at the same time are handed the same free device and one of them
// loses the bind: each lost race waits a little longer (1, 2, 4 ... 64 ms, then 64 ms), so
// racers fall out of step; about 2.5 s in all before the attach gives up with EBUSY.
constexpr int kAttachAttempts = 45;
// The wait for the kernel to let an image go: this many looks, this far apart.
constexpr int kReleaseLooks = 100;
constexpr auto kReleaseLookInterval = std::chrono::milliseconds(50);
// The wait for a new device's backing file to show in sysfs: this many looks, this far apart.
constexpr int kBackingFileLooks = 20;
constexpr auto kBackingFileLookInterval = std::chrono::milliseconds(25);

int OpenRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The backing file the kernel reports for the device, or empty when it is bound to none.
std::string BackingFile(const std::string& name) {
  std::ifstream in("/sys/block/" + name + "/loop/backing_file");
  std::string path;
  if (!std::getline(in, path)) return {};
  return path;
}

// Binds the image to the device by LOOP_CONFIGURE, or by LOOP_SET_FD and LOOP_SET_STATUS64
// on a kernel that does not know it. 0 or an errno value.
int Bind(int loopFD, int imageFD, const std::string& imagePath, bool readOnly, bool directIO, bool scanPartitions) {
  struct loop_config config {};
  config.fd = static_cast<uint32_t>(imageFD);
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0) | (directIO ? LO_FLAGS_DIRECT_IO : 0) |
                         (scanPartitions ? LO_FLAGS_PARTSCAN : 0);
  strncpy(reinterpret_cast<char*>(config.info.lo_file_name), imagePath.c_str(), LO_NAME_SIZE - 1);
  if (ioctl(loopFD, LOOP_CONFIGURE, &config) == 0) return 0;
  if (errno != EINVAL && errno != ENOTTY) return errno;
  if (ioctl(loopFD, LOOP_SET_FD, imageFD) != 0) return errno;
  if (ioctl(loopFD, LOOP_SET_STATUS64, &config.info) != 0) {
    const int status = errno;
    ioctl(loopFD, LOOP_CLR_FD, 0);
    return status;
  }
  // The older kernel takes the mode by its own call; one that cannot serve it stays buffered.
  if (directIO) ioctl(loopFD, LOOP_SET_DIRECT_IO, 1UL);
  return 0;
}

// The path the kernel reports for the image the device was bound to: the path of the bound
// descriptor itself, the same the device's sysfs entry shows. That entry is read only when the
// descriptor's path cannot be, and then waited for a little: another process clearing and
// reusing devices may still be at work on the device's sysfs folder. "" when neither is had.
std::string BoundBackingFile(int imageFD, const std::string& name) {
  char link[PATH_MAX];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(imageFD)).c_str(), link, sizeof link - 1);
  if (n > 0) return std::string(link, static_cast<size_t>(n));
  for (int look = 0; look < kBackingFileLooks; ++look) {
    std::string path = BackingFile(name);
    if (!path.empty()) return path;
    std::this_thread::sleep_for(kBackingFileLookInterval);
  }
  return {};
}

}  // namespace

int LoopAttachment::Attach(const std::string& imagePath, bool readOnly, bool directIO, bool scanPartitions) {
  if (imagePath.empty() || mFD >= 0) return EINVAL;
  mName.clear();
  mBackingFile.clear();
  const int imageFD = OpenRetrying(imagePath.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (imageFD < 0) return errno;
  struct stat st {};
  if (fstat(imageFD, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(imageFD);
    return EINVAL;
  }
  const int control = OpenRetrying("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    const int status = errno;
    close(imageFD);
    return status;
  }
  int status = EBUSY;
  for (int attempt = 0; attempt < kAttachAttempts && status == EBUSY; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      status = errno;
      break;
    }
    const std::string name = "loop" + std::to_string(number);
    const int loopFD = OpenRetrying(("/dev/" + name).c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (loopFD < 0) {
      // Removed again by another process between finding and opening it: look for another.
      status = errno == ENOENT || errno == ENXIO ? EBUSY : errno;
      continue;
    }
    status = Bind(loopFD, imageFD, imagePath, readOnly, directIO, scanPartitions);
    if (status != 0) {
      close(loopFD);
      if (status == EBUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt, 6)));
      continue;
    }
    mFD = loopFD;
    mName = name;
    mBackingFile = BoundBackingFile(imageFD, name);
  }
  close(control);
  close(imageFD);  // the device holds the image itself
  return status;
}

int LoopAttachment::Detach() {
  if (mFD < 0) return 0;
  // With others still holding the device this only confirms the clear on their last close;
  // otherwise it clears at once.
  ioctl(mFD, LOOP_CLR_FD, 0);
  close(mFD);
  mFD = -1;
  const std::string name = mName;
  const std::string backing = mBackingFile;
  mName.clear();
  mBackingFile.clear();
  for (int look = 0; look < kReleaseLooks; ++look) {
    const std::string now = BackingFile(name);
    // Gone, or the device already serves another image (an image removed meanwhile is
    // reported with " (deleted)" behind its path).
    if (now.empty() || now.rfind(backing, 0) != 0) return 0;
    std::this_thread::sleep_for(kReleaseLookInterval);
  }
  return EBUSY;
}

void LoopAttachment::Release() {
  if (mFD < 0) return;
  ioctl(mFD, LOOP_CLR_FD, 0);
  close(mFD);
  mFD = -1;
}

bool LoopAttachment::IsReleased() const {
  if (mFD >= 0) return false;
  if (mName.empty()) return true;
  const std::string now = BackingFile(mName);
  return now.empty() || now.rfind(mBackingFile, 0) != 0;
}

int LoopAttachment::DropCachedData() const {
  if (mFD < 0) return EBADF;
  return ioctl(mFD, BLKFLSBUF, 0) == 0 ? 0 : errno;
}

std::string LoopDeviceBackingFile(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  return BackingFile(name);
}

namespace {

// Whether the attached loop device of that name is backed by the file.
bool BacksFile(const std::string& name, uint64_t fileDevice, uint64_t fileInode) {
  std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
  std::string path;
  if (!std::getline(backing, path)) return false;  // not attached
  struct stat st {};
  if (!path.empty() && stat(path.c_str(), &st) == 0 && st.st_dev == fileDevice && st.st_ino == fileInode) return true;
  const int fd = OpenRetrying(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  loop_info64 info{};
  const bool known = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  close(fd);
  return known && info.lo_device == fileDevice && info.lo_inode == fileInode;
}

}  // namespace

std::string LoopDeviceBackedBy(uint64_t fileDevice, uint64_t fileInode, const std::string& except) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir("/sys/block"), closedir);
  if (!folder) return {};
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name.rfind("loop", 0) != 0 || name == except) continue;
    if (BacksFile(name, fileDevice, fileInode)) return name;
  }
  return {};
}

namespace {

// Devices looked at at most in one walk (stacks of devices are shallow).
constexpr size_t kMaxStackedDevices = 64;

bool PlainDeviceName(const std::string& name) {
  return !name.empty() && name.size() < 128 && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

bool BlockDeviceReadsFileSystem(const std::string& name, uint64_t fileSystemDevice) {
  std::vector<std::string> pending{name};
  std::vector<std::string> seen;
  while (!pending.empty() && seen.size() < kMaxStackedDevices) {
    const std::string device = pending.back();
    pending.pop_back();
    if (!PlainDeviceName(device) || std::find(seen.begin(), seen.end(), device) != seen.end()) continue;
    seen.push_back(device);
    const std::string node = "/sys/class/block/" + device;
    char resolved[PATH_MAX];
    if (!realpath(node.c_str(), resolved)) continue;
    const std::string real = resolved;
    // A partition's folder lies inside its disk's.
    if (access((real + "/partition").c_str(), F_OK) == 0) {
      const size_t slash = real.rfind('/');
      if (slash != std::string::npos) {
        const std::string parent = real.substr(0, slash);
        pending.push_back(parent.substr(parent.rfind('/') + 1));
      }
    }
    if (device.rfind("loop", 0) == 0) {
      const int fd = OpenRetrying(("/dev/" + device).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) {
        loop_info64 info{};
        const bool known = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        close(fd);
        if (known && info.lo_device == fileSystemDevice) return true;
        // A loop device over another block device rests on that one.
        if (known && info.lo_rdevice != info.lo_device) {
          const std::string numbers = "/sys/dev/block/" + std::to_string(major(info.lo_rdevice)) + ":" +
                                      std::to_string(minor(info.lo_rdevice));
          char under[PATH_MAX];
          if (realpath(numbers.c_str(), under)) {
            const std::string path = under;
            pending.push_back(path.substr(path.rfind('/') + 1));
          }
        }
      }
    }
    std::unique_ptr<DIR, int (*)(DIR*)> slaves(opendir((real + "/slaves").c_str()), closedir);
    if (!slaves) continue;
    while (const dirent* entry = readdir(slaves.get())) {
      const std::string under = entry->d_name;
      if (under != "." && under != ".." && pending.size() < kMaxStackedDevices) pending.push_back(under);
    }
  }
  return false;
}
