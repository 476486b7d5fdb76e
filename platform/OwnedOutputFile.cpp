// An output file made for a given user: the safe creation, the complete write and the close.
#include "OwnedOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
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
