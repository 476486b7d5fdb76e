// Reading the start of a file.
#include "FilePrefix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Repeats read, because one call may return less than was asked, until maxBytes bytes or the end
// of the file; on an error the bytes already read stay in the vector.
int ReadFilePrefix(const char* path, size_t maxBytes, std::vector<uint8_t>* bytes) {
  if (!path || !bytes) return EINVAL;
  bytes->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  bytes->resize(maxBytes);
  size_t done = 0;
  int status = 0;
  while (done < maxBytes) {
    ssize_t n = read(fd, bytes->data() + done, maxBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Nothing to read yet is no failure.
      status = errno == EAGAIN ? 0 : errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  bytes->resize(done);
  return status;
}
