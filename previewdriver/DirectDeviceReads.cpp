// Direct reads of a block device.
#include "DirectDeviceReads.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "RawDevice.h"

namespace {

// The largest logical block size taken (larger ones are read buffered).
constexpr int kMaxBlockSize = 64 << 10;

}  // namespace

int DirectDeviceReads::Open(const char* name, uint64_t sizeBytes) {
  Close();
  dev_t device = 0;
  if (CheckKernelDeviceName(name, &device) != 0) return ENODEV;
  char path[8 + kDeviceNameSize];
  snprintf(path, sizeof path, "/dev/%s", name);
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECT);
  if (fd < 0) return errno != 0 ? errno : ENODEV;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
    close(fd);
    return ENODEV;
  }
  uint64_t size = 0;
  int blockSize = 0;
  if (ioctl(fd, BLKGETSIZE64, &size) != 0 || ioctl(fd, BLKSSZGET, &blockSize) != 0) {
    const int error = errno != 0 ? errno : ENODEV;
    close(fd);
    return error;
  }
  // A power of two from 512 on.
  if (size != sizeBytes || blockSize < 512 || blockSize > kMaxBlockSize || (blockSize & (blockSize - 1)) != 0) {
    close(fd);
    return EINVAL;
  }
  mFD = fd;
  mSize = size;
  mBlockSize = static_cast<uint32_t>(blockSize);
  return 0;
}

void DirectDeviceReads::Close() {
  if (mFD >= 0) close(mFD);
  mFD = -1;
  mSize = 0;
  mBlockSize = 0;
}

bool DirectDeviceReads::Fits(const void* buffer, size_t length, uint64_t offset) const {
  if (mFD < 0 || length == 0) return false;
  const uint64_t mask = mBlockSize - 1;
  return (reinterpret_cast<uintptr_t>(buffer) & mask) == 0 && (length & mask) == 0 && (offset & mask) == 0;
}

int DirectDeviceReads::ReadAt(void* buffer, size_t length, uint64_t offset) const {
  if (mFD < 0) return EBADF;
  if (!Fits(buffer, length, offset)) return EINVAL;
  if (offset > mSize || length > mSize - offset) return EIO;
  size_t done = 0;
  // Each turn reads at least one byte or ends the read.
  while (done < length) {
    size_t chunk = length - done;
    if (chunk > (size_t(1) << 30)) chunk = size_t(1) << 30;
    const ssize_t n = pread(mFD, static_cast<char*>(buffer) + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != 0 ? errno : EIO;
    if (n == 0) return EIO;  // the device ended before the range did
    done += static_cast<size_t>(n);
    // A short read leaves the rest unaligned only on a device that shrank under the read.
    if (done < length && !Fits(static_cast<char*>(buffer) + done, length - done, offset + done)) return EIO;
  }
  return 0;
}
