// Helpers of the disk-layer tests.
#include "DiskTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/ByteOrder.h"
#include "io/DiskDevice.h"

namespace bwtest {

std::string PatternSector(uint64_t sector) {
  std::string bytes(512, '\0');
  for (uint32_t word = 0; word < 128; ++word)
    StoreBE32(&bytes[word * 4], static_cast<uint32_t>(sector * 0x9E3779B1u + word * 0x85EBCA77u + 1));
  return bytes;
}

void MakePatternImage(const std::string& path, uint64_t bytes) {
  std::string image;
  image.reserve(bytes);
  for (uint64_t s = 0; s < bytes / 512; ++s) image += PatternSector(s);
  WriteFileBytes(path, image);
}

std::string ReadRange(const std::string& path, uint64_t offset, uint64_t length) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string bytes(length, '\0');
  ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  close(fd);
  if (n < 0) throw std::runtime_error("cannot read " + path);
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

void WriteRange(const std::string& path, uint64_t offset, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot write " + path);
}

namespace {
void ResetDiskState() {
  gAlwaysVerify = false;
  gWatchIOSpeed = false;
  gReadErrorCount = 0;
  gWriteErrorCount = 0;
  ClearSlowDisks();
  SetDiskDeviceClock(nullptr);
}
}  // namespace

DiskStateReset::DiskStateReset() { ResetDiskState(); }
DiskStateReset::~DiskStateReset() { ResetDiskState(); }

RuntimeDirScope::RuntimeDirScope() { setenv("BRINDLEWICK_RUNTIME_DIR", mDir.Path().c_str(), 1); }
RuntimeDirScope::~RuntimeDirScope() { unsetenv("BRINDLEWICK_RUNTIME_DIR"); }

int64_t FastDiskClock() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 10;
}

}  // namespace bwtest
