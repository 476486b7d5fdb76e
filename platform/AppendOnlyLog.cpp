// The append-only log over open(O_APPEND|O_CREAT|O_NOFOLLOW|O_NONBLOCK), fstat and write.
#include "AppendOnlyLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Opens the log, checks the opened descriptor rather than the name, then writes until all bytes
// are out or a call fails.
int AppendToLogFile(const char* path, const std::string& bytes) {
  if (!path || !*path) return EINVAL;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return errno;
  struct stat st {};
  int status = 0;
  if (fstat(fd, &st) != 0)
    status = errno;
  else if (!S_ISREG(st.st_mode))
    status = EINVAL;
  size_t done = 0;
  while (status == 0 && done < bytes.size()) {
    // A short write resumes at done: if 60 of 100 bytes went out, the next call offers the last
    // 40.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so EIO stands in.
      status = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && status == 0) status = errno;
  return status;
}
