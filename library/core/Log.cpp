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
  if (length < 0 || static_cast<size_t>(length) > kLineBufferSize - 1) return;

  size_t size = static_cast<size_t>(length);
  if (size >= 2 && message[size - 2] == '\\') message[size - 2] = ' ';
  if (size == 0 || message[size - 1] != '\n') {
    if (size < kLineBufferSize - 1) {
      message[size++] = '\n';
    } else {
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
  gLogToSharedFile = env != nullptr && strcmp(env, "1") == 0;
  if (!gLogToSharedFile) OpenSystemLog(gLogTag);
}

void WriteLogMessageV(const char* format, va_list args) {
  if (!format) return;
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
