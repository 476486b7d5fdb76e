/*
 * Replaces the contents of a file in place through one descriptor: open or create, check its type,
 * set the mode if new, truncate, write, close.
 */
#include "PlainFileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int ReplaceFileContents(const char* path, const void* data, size_t length, uint32_t newFileMode) {
  if (!path || !*path || (!data && length != 0)) return EINVAL;
  // O_EXCL first tells a file made now (which gets the exact mode) from one already there.
  bool created = true;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, newFileMode & 07777);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  struct stat st {};
  int error = fstat(fd, &st) == 0 ? 0 : errno;
  // Checked before the mode or length is touched, so a device or FIFO is left unchanged.
  if (error == 0 && !S_ISREG(st.st_mode)) error = EEXIST;
  // open applies the umask, so 0666 under umask 022 would end as 0644; fchmod restores the asked
  // mode.
  if (error == 0 && created && fchmod(fd, newFileMode & 07777) != 0) error = errno;
  if (error == 0 && ftruncate(fd, 0) != 0) error = errno;
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (error == 0 && done < length) {
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A close error counts only when no earlier step failed.
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}
