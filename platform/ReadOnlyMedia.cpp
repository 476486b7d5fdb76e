// Read-only media: a block device or a regular file, read with pread.
#include "ReadOnlyMedia.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>

#include "RawDevice.h"

// Both open methods first drop the medium held before, then check the name or path, open it
// read-only and check the descriptor itself with fstat. Descriptor and size are stored only after
// every step succeeded, so a failed open leaves the object closed with size 0. ReadAt works from
// the descriptor alone and does not compare the range with the stored size.
int ReadOnlyMedia::OpenDevice(const char* name) {
  Close();
  dev_t device = 0;
  if (CheckKernelDeviceName(name, &device) != 0) return ENODEV;
  char path[8 + kDeviceNameSize];
  snprintf(path, sizeof path, "/dev/%s", name);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno != 0 ? errno : ENODEV;
  struct stat st {};
  uint64_t size = 0;
  // The node opened must still be the device the name was checked as.
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
    close(fd);
    return ENODEV;
  }
  if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
    int error = errno != 0 ? errno : ENODEV;
    close(fd);
    return error;
  }
  mFD = fd;
  mSize = size;
  return 0;
}

int ReadOnlyMedia::OpenFile(const char* path) {
  Close();
  int status = CheckImageFilePath(path, nullptr, nullptr);
  if (status != 0) return status;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno != 0 ? errno : EINVAL;
  struct stat st {};
  // Checked again on the descriptor, because the path may have changed between CheckImageFilePath
  // and open.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    close(fd);
    return EINVAL;
  }
  mFD = fd;
  mSize = static_cast<uint64_t>(st.st_size);
  return 0;
}

void ReadOnlyMedia::Close() {
  if (mFD >= 0) close(mFD);
  mFD = -1;
  mSize = 0;
}

int ReadOnlyMedia::ReadAt(void* buffer, size_t length, uint64_t offset) const {
  if (mFD < 0) return EBADF;
  // Offset is bounded first, then length against what remains above it, so the sum is never formed
  // and cannot wrap.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      length > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
    return EIO;
  }
  size_t done = 0;
  while (done < length) {
    size_t chunk = length - done;
    // A 3 GiB read takes at least three calls; short reads continue from done.
    if (chunk > (size_t(1) << 30)) chunk = size_t(1) << 30;
    ssize_t n = pread(mFD, static_cast<char*>(buffer) + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != 0 ? errno : EIO;
    if (n == 0) return EIO;  // the medium ended before the range did
    done += static_cast<size_t>(n);
  }
  return 0;
}
