// The log: system log or the shared file, one line per call.
#include "core/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool gLogToSharedFile = false;
char gLogTag[256] = "";

namespace {

char gSharedLogFilePath[1024] = "/var/tmp/brindlewick.log";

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

constexpr size_t kLineBufferSize = 2048;

__attribute__((format(printf, 1, 0))) void WriteSharedFileLine(const char* format, va_list args) {
  char message[kLineBufferSize] = {};
  int length = vsnprintf(message, sizeof message, format, args);
  if (length < 0 || static_cast<size_t>(length) > kLineBufferSize - 1) return;

  int fd = OpenSharedLogFile(gSharedLogFilePath);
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
  if (gLogTag[0] != '\0') {
    WriteAll(fd, gLogTag, strlen(gLogTag));
    WriteAll(fd, ": ", 2);
  }

  size_t size = static_cast<size_t>(length);
  if (size >= 2 && message[size - 2] == '\\') message[size - 2] = ' ';
  if (size == 0 || message[size - 1] != '\n') {
    if (size < kLineBufferSize - 1) {
      message[size++] = '\n';
    } else {
      message[size - 1] = '\n';
    }
  }
  WriteAll(fd, message, size);
  flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace

void InitLog(const char* programName, const char* sharedLogPath) {
  snprintf(gLogTag, sizeof gLogTag, "%s", programName ? programName : "");
  snprintf(gSharedLogFilePath, sizeof gSharedLogFilePath, "%s", sharedLogPath ? sharedLogPath : kSharedLogPath);
  const char* env = getenv("__OSINSTALL_ENVIRONMENT");
  gLogToSharedFile = env != nullptr && strcmp(env, "1") == 0;
  if (!gLogToSharedFile) openlog(gLogTag, LOG_PID | LOG_CONS | LOG_PERROR, LOG_USER);
}

void WriteLogMessageV(const char* format, va_list args) {
  if (!format) return;
  if (gLogToSharedFile) {
    WriteSharedFileLine(format, args);
  } else {
    vsyslog(LOG_NOTICE, format, args);
  }
}

void WriteLogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogMessageV(format, args);
  va_end(args);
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

std::string EscapeLogText(const char* text) {
  std::string escaped;
  if (!text) return escaped;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      case '\\': escaped += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char kHex[] = "0123456789abcdef";
          escaped += "\\x";
          escaped += kHex[c >> 4];
          escaped += kHex[c & 0x0F];
        } else {
          escaped += static_cast<char>(c);
        }
    }
  }
  return escaped;
}
