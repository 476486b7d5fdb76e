// An output file made for a given user: the safe creation, the complete write and the close.
#include "OwnedOutputFile.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

OwnedOutputFile::~OwnedOutputFile() {
  if (mFD >= 0) close(mFD);
}

int OwnedOutputFile::Create(const char* path, uint32_t owner, uint32_t group) {
  if (mFD >= 0) return EBUSY;
  // Only a regular file is replaced; a link, device, FIFO or folder at the path is left alone.
  struct stat st {};
  if (lstat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return EEXIST;
    if (unlink(path) != 0) return errno != 0 ? errno : 1;
  }
  mFD = open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (mFD < 0) return errno != 0 ? errno : 1;
  if (fchown(mFD, static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
    const int error = errno;
    close(mFD);
    mFD = -1;
    unlink(path);
    return error != 0 ? error : 1;
  }
  return 0;
}

int OwnedOutputFile::CreateAs(const char* path, uint32_t owner, uint32_t group, const std::vector<uint32_t>& groups) {
  if (mFD >= 0) return EBUSY;
  const int count = getgroups(0, nullptr);
  if (count < 0) return errno != 0 ? errno : 1;
  std::vector<gid_t> saved(static_cast<size_t>(count));
  if (count > 0 && getgroups(count, saved.data()) < 0) return errno != 0 ? errno : 1;
  const std::vector<gid_t> wanted(groups.begin(), groups.end());
  // The system call itself, not the library's wrapper, which would change every thread's.
  if (syscall(SYS_setgroups, wanted.size(), wanted.data()) != 0) return errno != 0 ? errno : 1;
  const int previousGroup = setfsgid(static_cast<gid_t>(group));
  const int previousOwner = setfsuid(static_cast<uid_t>(owner));
  int result = 0;
  if (setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(owner) ||
      setfsgid(static_cast<gid_t>(-1)) != static_cast<int>(group)) {
    result = EPERM;
  } else {
    struct stat st {};
    if (lstat(path, &st) == 0) {
      if (!S_ISREG(st.st_mode))
        result = EEXIST;
      else if (unlink(path) != 0)
        result = errno != 0 ? errno : 1;
    }
    if (result == 0) {
      mFD = open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (mFD < 0) result = errno != 0 ? errno : 1;
    }
  }
  setfsuid(static_cast<uid_t>(previousOwner));
  setfsgid(static_cast<gid_t>(previousGroup));
  syscall(SYS_setgroups, saved.size(), saved.data());
  return result;
}

int OwnedOutputFile::Write(const void* data, uint64_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = write(mFD, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EIO;
    p += n;
    length -= uint64_t(n);
  }
  return 0;
}

int OwnedOutputFile::Close() {
  if (mFD < 0) return 0;
  const int closed = close(mFD);
  const int error = errno;
  mFD = -1;
  return closed != 0 ? (error != 0 ? error : 1) : 0;
}
