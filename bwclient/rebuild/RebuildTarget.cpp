// The rebuild command's target: a block device, or an image file on a loop device.
#include "RebuildTarget.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "LoopBacking.h"
#include "LoopDevices.h"
#include "RebuildVolumeName.h"

namespace {

// The kernel's name of a block device node, from the device number (so that links such as
// /dev/disk/by-id/... give the name the server takes).
std::string KernelName(const struct stat& st) {
  std::ifstream uevent("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev)) + "/uevent");
  std::string line;
  while (std::getline(uevent, line))
    if (line.rfind("DEVNAME=", 0) == 0) return line.substr(8);
  return {};
}

std::string ImageInUse(const std::string& argument, const std::string& holder) {
  return argument + ": the image already backs /dev/" + holder +
         "; refused (detach it there, or rebuild /dev/" + holder + " itself once nothing has it mounted or open)";
}

}  // namespace

RebuildTarget::RebuildTarget() = default;
RebuildTarget::~RebuildTarget() { Close(); }

void RebuildTarget::Close() { mLoop.Detach(); }

std::u16string RebuildTarget::VolumeName(const uint8_t* checkedHeader) const {
  return ReadVolumeName(mDeviceName, checkedHeader);
}

VolumeShape RebuildTarget::Shape(std::string* detail) const { return ProbeVolumeShape(mDeviceName, detail); }

bool RebuildTarget::Open(const std::string& argument, std::string* why) {
  if (argument.empty()) {
    *why = "no target given";
    return false;
  }
  std::string path = argument;
  struct stat st {};
  // A bare kernel name ("sdb2") means the device node of that name.
  if (stat(path.c_str(), &st) != 0 && argument.find('/') == std::string::npos) {
    path = "/dev/" + argument;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      *why = argument + ": no such file or block device";
      return false;
    }
  } else if (stat(path.c_str(), &st) != 0) {
    *why = argument + ": " + strerror(errno);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    if (st.st_size < 4096) {
      *why = argument + ": the file is too small to hold a volume";
      return false;
    }
    // An image attached elsewhere may be mounted or held there: it is not written under it.
    if (const std::string holder = LoopDeviceBacking(st); !holder.empty()) {
      *why = ImageInUse(argument, holder);
      return false;
    }
    const struct stat image = st;
    const int status = mLoop.Attach(path, false);
    if (status != 0) {
      *why = argument + ": cannot attach a loop device: " + strerror(status);
      return false;
    }
    mIsImage = true;
    path = mLoop.Path();
    if (const std::string holder = LoopDeviceBacking(image, mLoop.Name()); !holder.empty()) {
      *why = ImageInUse(argument, holder);
      Close();
      return false;
    }
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      *why = path + ": the loop device did not appear";
      Close();
      return false;
    }
  } else if (!S_ISBLK(st.st_mode)) {
    *why = argument + ": neither a block device nor a regular file (an image); refused";
    return false;
  }
  mDeviceName = KernelName(st);
  if (mDeviceName.empty() || mDeviceName.find('/') != std::string::npos) {
    *why = argument + ": cannot find the kernel's name of the device";
    Close();
    return false;
  }
  if (!ReadDeviceFacts("/dev/" + mDeviceName, why)) {
    Close();
    return false;
  }
  return true;
}

bool RebuildTarget::ReadDeviceFacts(const std::string& devicePath, std::string* why) {
  int fd = open(devicePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = devicePath + ": " + strerror(errno);
    return false;
  }
  uint64_t bytes = 0;
  int readOnly = 0;
  const bool sized = ioctl(fd, BLKGETSIZE64, &bytes) == 0;
  if (ioctl(fd, BLKROGET, &readOnly) != 0) readOnly = 1;
  close(fd);
  if (!sized || bytes < 4096) {
    *why = devicePath + ": cannot read the device's size, or it is too small to hold a volume";
    return false;
  }
  mSectors = bytes / 512;
  mWritable = readOnly == 0;
  // A partition has no queue of its own: its disk's limits apply.
  for (const std::string& folder : {"/sys/class/block/" + mDeviceName + "/queue/",
                                    "/sys/class/block/" + mDeviceName + "/../queue/"}) {
    std::ifstream limit(folder + "max_sectors_kb");
    uint64_t kib = 0;
    if (limit >> kib && kib >= 4) {
      mMaxTransfer = kib * 1024;
      break;
    }
  }
  return true;
}
