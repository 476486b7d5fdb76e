// Raw block devices: name check, transfer descriptors, aligned buffers and geometry ioctls.
#include "RawDevice.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Direct I/O wants buffers aligned to the logical block size; a page covers every size a
// block device may have here (512 to 4096 bytes).
constexpr size_t kTransferAlignment = 4096;
// One read(2) or write(2) moves at most this much; longer transfers take several calls.
constexpr size_t kLargestSingleTransfer = size_t(1) << 30;

std::atomic<uint64_t> gOpenCount{0};

// The backing file of a loop device and whether a detach waits for the last close; false when
// the device is not bound to a file (or is no loop device).
bool LoopBacking(int fd, uint64_t* device, uint64_t* inode, bool* detachPending) {
  struct loop_info64 info {};
  if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return false;
  *device = info.lo_device;
  *inode = info.lo_inode;
  *detachPending = (info.lo_flags & LO_FLAGS_AUTOCLEAR) != 0;
  return true;
}

bool ReadSysfsDeviceNumber(const char* name, dev_t* device) {
  char path[64 + kDeviceNameSize];
  snprintf(path, sizeof path, "/sys/class/block/%s/dev", name);
  FILE* f = fopen(path, "re");
  if (!f) return false;
  unsigned int major = 0, minor = 0;
  bool ok = fscanf(f, "%u:%u", &major, &minor) == 2;
  fclose(f);
  if (ok) *device = makedev(major, minor);
  return ok;
}

// Calls read(2) or write(2) until the whole length moved, the device ended (0) or it failed:
// the bytes moved, or -1 (errno set) when the first call failed.
template <class Byte, class Call>
ssize_t MoveAll(int fd, Byte* bytes, size_t length, Call call) {
  size_t done = 0;
  while (done < length) {
    size_t chunk = length - done < kLargestSingleTransfer ? length - done : kLargestSingleTransfer;
    ssize_t n = call(fd, bytes + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done == 0 ? -1 : static_cast<ssize_t>(done);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

int CheckKernelDeviceName(const char* name, dev_t* device) {
  if (!name) return EINVAL;
  size_t length = strnlen(name, kDeviceNameSize);
  if (length == 0 || length >= kDeviceNameSize) return EINVAL;
  if (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return EINVAL;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= ' ' || c >= 0x7F) return EINVAL;  // kernel names are plain printable ASCII
  }
  dev_t listed = 0;
  if (!ReadSysfsDeviceNumber(name, &listed)) return EINVAL;
  char path[8 + kDeviceNameSize];
  snprintf(path, sizeof path, "/dev/%s", name);
  struct stat st {};
  if (lstat(path, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != listed) return EINVAL;
  if (device) *device = listed;
  return 0;
}

int KernelNameForFile(const char* path, std::string* name) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return path ? errno : EINVAL;
  return KernelNameForDevice(st.st_dev, name);
}

int KernelNameForDevice(dev_t device, std::string* name) {
  if (!name) return EINVAL;
  if (major(device) == 0) return ENODEV;  // anonymous devices of virtual file systems
  char path[64];
  snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(device), minor(device));
  char target[PATH_MAX] = {};
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) return ENODEV;
  target[n] = '\0';
  const char* slash = strrchr(target, '/');
  std::string candidate = slash ? slash + 1 : target;
  dev_t checked = 0;
  if (CheckKernelDeviceName(candidate.c_str(), &checked) != 0 || checked != device) return ENODEV;
  *name = candidate;
  return 0;
}

int CheckImageFilePath(const char* path, dev_t* device, ino_t* inode) {
  if (!path || path[0] == '\0') return EINVAL;
  struct stat st {};
  if (lstat(path, &st) != 0) return errno != 0 ? errno : EINVAL;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (device) *device = st.st_dev;
  if (inode) *inode = st.st_ino;
  return 0;
}

int QueryImageFileGeometry(const char* path, uint64_t* sizeBytes, uint32_t* logicalBlockSize) {
  if (!sizeBytes || !logicalBlockSize) return EINVAL;
  int status = CheckImageFilePath(path, nullptr, nullptr);
  if (status != 0) return status;
  struct stat st {};
  if (stat(path, &st) != 0) return errno != 0 ? errno : EINVAL;
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return EINVAL;
  *sizeBytes = static_cast<uint64_t>(st.st_size);
  *logicalBlockSize = 512;
  return 0;
}

int RawDeviceFile::OpenImage(const char* path, bool forWriting) {
  Close();
  dev_t device = 0;
  ino_t inode = 0;
  int status = CheckImageFilePath(path, &device, &inode);
  if (status != 0) return status;
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  flags |= forWriting ? (O_RDWR | O_SYNC) : O_RDONLY;
  errno = 0;
  int fd = open(path, flags);
  if (fd < 0) return errno != 0 ? errno : ENODEV;
  // The file opened must be the one checked (nothing renamed another over it in between).
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode) {
    close(fd);
    return EINVAL;
  }
  mFD = fd;
  mDirect = false;
  mWriting = forWriting;
  mIsImage = true;
  mDevice = device;
  mInode = inode;
  ++gOpenCount;
  return 0;
}

bool RawDeviceFile::StillLeadsToImage(const char* path) const {
  if (mFD < 0 || !mIsImage || !path) return false;
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == mDevice && st.st_ino == mInode;
}

int RawDeviceFile::Open(const char* name, bool forWriting) { return OpenDevice(name, forWriting, false); }

int RawDeviceFile::OpenCachedForReading(const char* name) { return OpenDevice(name, false, true); }

int RawDeviceFile::OpenDevice(const char* name, bool forWriting, bool cached) {
  Close();
  dev_t device = 0;
  int status = CheckKernelDeviceName(name, &device);
  if (status != 0) return status;
  char path[8 + kDeviceNameSize];
  snprintf(path, sizeof path, "/dev/%s", name);

  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  flags |= forWriting ? (O_RDWR | O_SYNC | O_EXCL) : O_RDONLY;
  errno = 0;
  int fd = open(path, cached ? flags : flags | O_DIRECT);
  bool direct = fd >= 0 && !cached;
  if (fd < 0 && errno == EINVAL && !cached) {
    errno = 0;
    fd = open(path, flags);
  }
  if (fd < 0) return errno != 0 ? errno : ENODEV;

  // The node must still be the device that was checked (nothing swapped it in between).
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
    close(fd);
    return EINVAL;
  }
  if (cached) {
    // Advice only: a kernel that does not take it still reads correctly.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  mFD = fd;
  mDirect = direct;
  mCached = cached;
  mWriting = forWriting;
  mDevice = device;
  mIsLoop = major(device) == LOOP_MAJOR;
  mLoopBackingDevice = mLoopBackingInode = 0;
  mLoopDetachPending = false;
  if (mIsLoop) LoopBacking(fd, &mLoopBackingDevice, &mLoopBackingInode, &mLoopDetachPending);
  ++gOpenCount;
  return 0;
}

bool RawDeviceFile::StillNames(const char* name) const {
  if (mFD < 0 || !name || mIsImage) return false;
  char path[8 + kDeviceNameSize];
  if (snprintf(path, sizeof path, "/dev/%s", name) >= static_cast<int>(sizeof path)) return false;
  struct stat st {};
  if (lstat(path, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != mDevice) return false;
  if (!mIsLoop) return true;
  // A loop device keeps its number when it is detached and bound to another file; a detach
  // asked for while the descriptor is open waits for it to close.
  uint64_t backingDevice = 0, backingInode = 0;
  bool detachPending = false;
  if (!LoopBacking(mFD, &backingDevice, &backingInode, &detachPending)) return false;  // no longer bound
  return backingDevice == mLoopBackingDevice && backingInode == mLoopBackingInode &&
         detachPending == mLoopDetachPending;
}

uint64_t RawDeviceOpenCount() { return gOpenCount.load(); }

void RawDeviceFile::Close() {
  if (mFD >= 0) close(mFD);
  mFD = -1;
  mDirect = false;
  mCached = false;
  mWriting = false;
  mIsImage = false;
  mDevice = 0;
  mInode = 0;
  mIsLoop = false;
}

bool RawDeviceFile::Seek(uint64_t offset, int64_t* reached) {
  if (reached) *reached = -1;
  if (mFD < 0) {
    errno = EBADF;
    return false;
  }
  if (offset > uint64_t(INT64_MAX)) {
    errno = EINVAL;
    return false;
  }
  off_t result = lseek(mFD, static_cast<off_t>(offset), SEEK_SET);
  if (reached) *reached = result;
  return result >= 0;
}

ssize_t RawDeviceFile::Read(void* buffer, size_t length) {
  if (mFD < 0) {
    errno = EBADF;
    return -1;
  }
  if (!mDirect && !mIsImage && !mCached) {
    // Drop what the page cache holds for the range so that the read reaches the medium.
    off_t position = lseek(mFD, 0, SEEK_CUR);
    if (position >= 0) posix_fadvise(mFD, position, static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  }
  return MoveAll(mFD, static_cast<unsigned char*>(buffer), length, read);
}

ssize_t RawDeviceFile::ReadAt(void* buffer, size_t length, uint64_t offset) {
  if (mFD < 0) {
    errno = EBADF;
    return -1;
  }
  if (offset > uint64_t(INT64_MAX) - length) {
    errno = EINVAL;
    return -1;
  }
  // Drop what the page cache holds for the range so that the read reaches the medium.
  if (!mDirect && !mIsImage && !mCached)
    posix_fadvise(mFD, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < length) {
    size_t chunk = length - done < kLargestSingleTransfer ? length - done : kLargestSingleTransfer;
    ssize_t n = pread(mFD, bytes + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done == 0 ? -1 : static_cast<ssize_t>(done);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t RawDeviceFile::Write(const void* buffer, size_t length) {
  if (mFD < 0 || !mWriting) {
    errno = EBADF;
    return -1;
  }
  off_t start = lseek(mFD, 0, SEEK_CUR);
  ssize_t moved = MoveAll(mFD, static_cast<const unsigned char*>(buffer), length, write);
  if (moved < 0) return -1;
  const size_t done = static_cast<size_t>(moved);
  if (!mDirect && done > 0) {
    if (fdatasync(mFD) != 0) return -1;
    if (start >= 0 && !mIsImage) posix_fadvise(mFD, start, static_cast<off_t>(done), POSIX_FADV_DONTNEED);
  }
  return static_cast<ssize_t>(done);
}

void* AllocateTransferBuffer(size_t bytes) {
  size_t rounded = bytes == 0 ? kTransferAlignment
                              : (bytes + kTransferAlignment - 1) / kTransferAlignment * kTransferAlignment;
  if (rounded < bytes) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = nullptr;
  int status = posix_memalign(&p, kTransferAlignment, rounded);
  if (status != 0) {
    errno = status;
    return nullptr;
  }
  memset(p, 0, rounded);
  return p;
}

void FreeTransferBuffer(void* buffer) { free(buffer); }

bool IsTransferAligned(const void* buffer) { return reinterpret_cast<uintptr_t>(buffer) % kTransferAlignment == 0; }

int QueryRawDeviceGeometry(const char* name, uint64_t* sizeBytes, uint32_t* logicalBlockSize) {
  if (!sizeBytes || !logicalBlockSize) return EINVAL;
  dev_t device = 0;
  int status = CheckKernelDeviceName(name, &device);
  if (status != 0) return status;
  char path[8 + kDeviceNameSize];
  snprintf(path, sizeof path, "/dev/%s", name);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno != 0 ? errno : ENODEV;
  struct stat st {};
  uint64_t size = 0;
  int blockSize = 0;
  status = 0;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
    status = EINVAL;
  } else if (ioctl(fd, BLKGETSIZE64, &size) != 0 || ioctl(fd, BLKSSZGET, &blockSize) != 0) {
    status = errno;
  }
  close(fd);
  if (status != 0) return status;
  *sizeBytes = size;
  *logicalBlockSize = blockSize > 0 ? static_cast<uint32_t>(blockSize) : 0;
  return 0;
}

int QueryRawDeviceAccess(const char* name, uint64_t* sizeBytes, bool* readOnly, uint64_t* maxTransferBytes) {
  if (!sizeBytes || !readOnly || !maxTransferBytes) return EINVAL;
  *sizeBytes = 0;
  *readOnly = true;
  *maxTransferBytes = 0;
  int status = CheckKernelDeviceName(name, nullptr);
  if (status != 0) return status;
  const std::string node = std::string("/dev/") + name;
  const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != 0 ? errno : ENODEV;
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) *sizeBytes = bytes;
  int flag = 0;
  *readOnly = ioctl(fd, BLKROGET, &flag) != 0 || flag != 0;
  close(fd);
  // A partition has no queue of its own: its disk's limits apply.
  for (const std::string& folder : {std::string("/sys/class/block/") + name + "/queue/",
                                   std::string("/sys/class/block/") + name + "/../queue/"}) {
    std::ifstream limit(folder + "max_sectors_kb");
    uint64_t kib = 0;
    if (limit >> kib && kib >= 4 && kib <= (UINT64_MAX >> 10)) {
      *maxTransferBytes = kib * 1024;
      break;
    }
  }
  return 0;
}

int64_t ReadRawDeviceBytes(const char* name, uint64_t offset, void* buffer, size_t length) {
  if (!buffer || CheckKernelDeviceName(name, nullptr) != 0 || offset > uint64_t(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  const std::string node = std::string("/dev/") + name;
  const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, static_cast<uint8_t*>(buffer) + done, length - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  return int64_t(done);
}
