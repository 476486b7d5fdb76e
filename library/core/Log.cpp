// The log: system log or the shared file, one line per call.
#include "core/Log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SharedLogFile.h"
#include "SystemLog.h"

bool gLogToSharedFile = false;
char gLogTag[256] = "";

namespace {

char gSharedLogFilePath[1024] = "/var/tmp/brindlewick.log";

constexpr size_t kLineBufferSize = 2048;

__attribute__((format(printf, 1, 0))) void WriteSharedFileLine(const char* format, va_list args) {
  char message[kLineBufferSize] = {};
  int length = vsnprintf(message, sizeof message, format, args);
  // vsnprintf returns the length the whole text needs, so 2048 or more means it was cut; such a
  // message is dropped whole, while 2047 characters still fit before the terminator.
  if (length < 0 || static_cast<size_t>(length) > kLineBufferSize - 1) return;

  size_t size = static_cast<size_t>(length);
  // The byte before the last is tested, so a text ending in a backslash and a newline reaches the
  // file with a space before the newline.
  if (size >= 2 && message[size - 2] == '\\') message[size - 2] = ' ';
  if (size == 0 || message[size - 1] != '\n') {
    if (size < kLineBufferSize - 1) {
      message[size++] = '\n';
    } else {
      // A full buffer of 2047 characters has no room to grow, so its last character gives way to
      // the newline and size stays 2047.
      message[size - 1] = '\n';
    }
  }
  AppendSharedLogLine(gSharedLogFilePath, gLogTag, message, size);
}

}  // namespace

void InitLog(const char* programName, const char* sharedLogPath) {
  snprintf(gLogTag, sizeof gLogTag, "%s", programName ? programName : "");
  snprintf(gSharedLogFilePath, sizeof gSharedLogFilePath, "%s", sharedLogPath ? sharedLogPath : kSharedLogPath);
  const char* env = getenv("__OSINSTALL_ENVIRONMENT");
  // Only the exact value "1" selects the shared file; an unset variable or any other text leaves
  // the system log.
  gLogToSharedFile = env != nullptr && strcmp(env, "1") == 0;
  if (!gLogToSharedFile) OpenSystemLog(gLogTag);
}

void WriteLogMessageV(const char* format, va_list args) {
  if (!format) return;
  // Just one branch may consume args, since a va_list cannot be walked twice without va_copy.
  if (gLogToSharedFile) {
    WriteSharedFileLine(format, args);
  } else {
    WriteSystemLogV(format, args);
  }
}

void WriteLogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogMessageV(format, args);
  va_end(args);
}

std::string EscapeLogText(const char* text) {
  std::string escaped;
  if (!text) return escaped;
  for (const char* p = text; *p != '\0'; ++p) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would pass
    // the test below 0x20; as unsigned they are kept, which leaves UTF-8 text intact.
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      // Doubling the backslash keeps a backslash and "n" already in the text distinct from an
      // escaped newline.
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
