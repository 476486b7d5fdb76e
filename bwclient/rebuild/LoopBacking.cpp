// The loop devices an image file backs, from sysfs and the loop devices' own status.
#include "LoopBacking.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the attached loop device of that name is backed by the image: by the backing file
// sysfs names, or (a file renamed, or out of this process's view) by the device and inode
// the loop device itself reports.
bool Backs(const std::string& name, const struct stat& image) {
  std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
  std::string path;
  if (!std::getline(backing, path)) return false;  // not attached
  struct stat st {};
  if (!path.empty() && stat(path.c_str(), &st) == 0 && SameFile(st, image)) return true;
  const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  loop_info64 info {};
  const bool known = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  close(fd);
  return known && info.lo_device == image.st_dev && info.lo_inode == image.st_ino;
}

}  // namespace

std::string LoopDeviceBacking(const struct stat& image, const std::string& except) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir("/sys/block"), closedir);
  if (!folder) return {};
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name.rfind("loop", 0) != 0 || name == except) continue;
    if (Backs(name, image)) return name;
  }
  return {};
}
