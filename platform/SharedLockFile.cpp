#include "SharedLockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <thread>

namespace {

// How long an open waits for another program's exclusive lock before it gives up.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockPoll = std::chrono::milliseconds(20);

int TakeSharedLock(int fd) {
  const auto end = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (std::chrono::steady_clock::now() >= end) return EAGAIN;
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace

SharedLockFile::~SharedLockFile() { Close(); }

int SharedLockFile::OpenChecked(const char* path, int flags) {
  Close();
  if (!path || !path[0]) return EINVAL;
  // Look before opening: opening a device or a FIFO can itself have effects or wait.
  struct stat before {};
  if (lstat(path, &before) == 0) {
    if (S_ISLNK(before.st_mode)) return ELOOP;
    if (!S_ISREG(before.st_mode)) return EINVAL;
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    return errno;
  }
  int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return errno;
  struct stat facts {};
  if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    int error = fstat(fd, &facts) != 0 ? errno : EINVAL;
    close(fd);
    return error;
  }
  int error = TakeSharedLock(fd);
  if (error == 0 && (flags & O_ACCMODE) != O_RDONLY) {
    if ((facts.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) error = errno;
    if (error == 0 && (flags & O_CREAT) && ftruncate(fd, 0) != 0) error = errno;
  }
  if (error == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
  if (error != 0) {
    close(fd);
    return error;
  }
  mFD = fd;
  return 0;
}

int SharedLockFile::Open(const char* path, bool writable) { return OpenChecked(path, writable ? O_RDWR : O_RDONLY); }

int SharedLockFile::Create(const char* path) { return OpenChecked(path, O_RDWR | O_CREAT); }

int SharedLockFile::Size(uint64_t* size) const {
  *size = 0;
  if (mFD < 0) return EBADF;
  struct stat facts {};
  if (fstat(mFD, &facts) != 0) return errno;
  *size = uint64_t(facts.st_size);
  return 0;
}

int SharedLockFile::ReadFromStart(void* buffer, size_t length, size_t* got) const {
  *got = 0;
  if (mFD < 0) return EBADF;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (*got < length) {
    ssize_t n = pread(mFD, bytes + *got, length - *got, off_t(*got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    *got += size_t(n);
  }
  return 0;
}

int SharedLockFile::WriteFromStart(const void* data, size_t length) {
  if (mFD < 0) return EBADF;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(mFD, bytes + done, length - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += size_t(n);
  }
  if (ftruncate(mFD, off_t(length)) != 0) return errno;
  return 0;
}

int SharedLockFile::Sync() {
  if (mFD < 0) return EBADF;
  return fsync(mFD) == 0 ? 0 : errno;
}

int SharedLockFile::Close() {
  if (mFD < 0) return 0;
  int fd = mFD;
  mFD = -1;
  return close(fd) == 0 ? 0 : errno;
}

int ItemExistsNoFollow(const char* path, bool* exists) {
  *exists = false;
  struct stat facts {};
  if (lstat(path, &facts) == 0) {
    *exists = true;
    return 0;
  }
  return errno == ENOENT ? 0 : errno;
}

int RenameItem(const char* from, const char* to) { return rename(from, to) == 0 ? 0 : errno; }

int RemoveFileItem(const char* path) { return unlink(path) == 0 ? 0 : errno; }

int MakeOwnerOnlyFolder(const char* path) {
  if (mkdir(path, 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat facts {};
  if (lstat(path, &facts) != 0) return errno;
  return S_ISDIR(facts.st_mode) ? 0 : ENOTDIR;
}
