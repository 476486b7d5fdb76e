// The shared log file: safe opening, locking and appending.
#include "SharedLogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void AppendSharedLogLine(const char* path, const char* tag, const char* line, size_t size) {
  int fd = OpenSharedLogFile(path);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX) != 0) {
    close(fd);
    return;
  }

  char date[1024] = {};
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local)) strftime(date, sizeof date, "%a %x %r", &local);

  lseek(fd, 0, SEEK_END);
  if (date[0] != '\0') {
    WriteAll(fd, date, strlen(date));
    WriteAll(fd, " ", 1);
  }
  if (tag && tag[0] != '\0') {
    WriteAll(fd, tag, strlen(tag));
    WriteAll(fd, ": ", 2);
  }
  WriteAll(fd, line, size);
  flock(fd, LOCK_UN);
  close(fd);
}

int OpenSharedLogFile(const char* path) {
  if (!path) return -1;
  // O_NONBLOCK: a FIFO planted at the path must not hold the program until a reader comes.
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool created = false;
  int fd = open(path, flags);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      fd = open(path, flags);  // another program created it first
    }
  }
  if (fd < 0) return -1;

  struct stat st {};
  const int status = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || status < 0 ||
      fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  // Only a file this call created gets its mode widened, so that every program of the
  // product, whichever user it runs as, can append; the process's umask does not narrow it.
  if (created) fchmod(fd, 0666);
  if (flock(fd, LOCK_SH) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
