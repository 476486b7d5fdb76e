// Faulty disks: the bwfaultydisk FUSE tool under a loop device.
#include "FaultyDisk.h"

#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Subprocess.h"

namespace bwtest {

namespace {

// True once a file system is mounted at mountPoint (its device differs from its parent's).
bool IsMountedAt(const std::string& mountPoint) {
  struct stat here {}, parent {};
  if (stat(mountPoint.c_str(), &here) != 0 || stat((mountPoint + "/..").c_str(), &parent) != 0) return false;
  return here.st_dev != parent.st_dev;
}

}  // namespace

FaultyDisk::FaultyDisk(const std::string& imagePath, LoopOptions options) {
  mMountPoint = mDir / "mnt";
  if (mkdir(mMountPoint.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + mMountPoint);
  // The tool runs in the foreground as this process's child until its file system goes.
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    execl(BW_FAULTYDISK_TOOL, BW_FAULTYDISK_TOOL, imagePath.c_str(), mMountPoint.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  mToolPid = pid;
  for (int i = 0; i < 200 && !IsMountedAt(mMountPoint); ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      mToolPid = -1;
      throw std::runtime_error("bwfaultydisk ended before its file system was ready");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  try {
    if (!IsMountedAt(mMountPoint)) throw std::runtime_error("bwfaultydisk did not mount " + mMountPoint);
    mLoop = std::make_unique<LoopDevice>(mMountPoint + "/disk", options);
    ResetTransfers();
  } catch (...) {
    mLoop.reset();
    umount2(mMountPoint.c_str(), MNT_DETACH);
    if (mToolPid > 0) waitpid(mToolPid, nullptr, 0);
    throw;
  }
}

FaultyDisk::~FaultyDisk() {
  mLoop.reset();
  // The tool ends when its file system goes; retry while the loop device lets go of it.
  for (int attempt = 0; attempt < 50 && IsMountedAt(mMountPoint); ++attempt) {
    if (umount2(mMountPoint.c_str(), 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (IsMountedAt(mMountPoint)) umount2(mMountPoint.c_str(), MNT_DETACH);
  if (mToolPid > 0) {
    int status = 0;
    while (waitpid(mToolPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void FaultyDisk::Command(const std::string& text) const {
  std::ofstream control(mMountPoint + "/control", std::ios::binary);
  control << text;
  control.flush();
  if (!control) throw std::runtime_error("bwfaultydisk refused: " + text);
}

void FaultyDisk::FailReads(uint64_t offset, uint64_t length, int count) {
  Command("read-error " + std::to_string(offset) + " " + std::to_string(length) + " " + std::to_string(count));
}
void FaultyDisk::FailWrites(uint64_t offset, uint64_t length, int count) {
  Command("write-error " + std::to_string(offset) + " " + std::to_string(length) + " " + std::to_string(count));
}
void FaultyDisk::DelayReads(uint64_t offset, uint64_t length, int milliseconds) {
  Command("read-delay " + std::to_string(offset) + " " + std::to_string(length) + " " +
          std::to_string(milliseconds));
}
void FaultyDisk::DelayWrites(uint64_t offset, uint64_t length, int milliseconds) {
  Command("write-delay " + std::to_string(offset) + " " + std::to_string(length) + " " +
          std::to_string(milliseconds));
}
void FaultyDisk::GarbleReads(uint64_t offset, uint64_t length, int count) {
  Command("read-flip " + std::to_string(offset) + " " + std::to_string(length) + " " + std::to_string(count));
}
void FaultyDisk::FailWritesAfter(uint64_t count) { Command("write-error-after " + std::to_string(count)); }
void FaultyDisk::ClearFaults() { Command("clear"); }

void FaultyDisk::ResetTransfers() {
  // Settle first so that udev's probing of the new device is not counted.
  RunCommand({"udevadm", "settle", "--timeout=5"});
  Command("reset");
}

std::vector<DiskTransfer> FaultyDisk::Transfers() const {
  std::ifstream control(mMountPoint + "/control", std::ios::binary);
  std::vector<DiskTransfer> transfers;
  std::string line;
  while (std::getline(control, line)) {
    DiskTransfer t;
    unsigned long long offset = 0, length = 0;
    if (sscanf(line.c_str(), "%c %llu %llu", &t.kind, &offset, &length) != 3) continue;
    t.offset = offset;
    t.length = length;
    transfers.push_back(t);
  }
  return transfers;
}

int FaultyDisk::CountTransfers(char kind, uint64_t offset, uint64_t length) const {
  int n = 0;
  for (const auto& t : Transfers())
    if (t.kind == kind && t.offset < offset + length && offset < t.offset + t.length) ++n;
  return n;
}

bool FaultyDisk::Available(std::string* why) {
  if (!LoopDevice::Available(why)) return false;
  struct stat st {};
  if (stat("/dev/fuse", &st) != 0) {
    if (why) *why = "/dev/fuse is missing";
    return false;
  }
  return true;
}

}  // namespace bwtest
