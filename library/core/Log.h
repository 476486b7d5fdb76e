// The program's log: the system log normally, or a shared text file that every program of
// the product appends to when it runs inside a recovery or installer environment.
#pragma once
#include <cstdarg>
#include <string>

// Shared file of the rebuild server, the application, the preview browser and the file tests.
inline constexpr const char kSharedLogPath[] = "/var/tmp/brindlewick.log";
// Shared file of the recovery flash-drive tool and its maker.
inline constexpr const char kRecoveryLogPath[] = "/var/tmp/brindlewickrecoverymaker.log";

// True when lines go to the shared file instead of the system log.
extern bool gLogToSharedFile;
// The program's tag in shared-file lines (its own name); set once by InitLog.
extern char gLogTag[256];

// Set-up done once at the start of a program, before its first line: chooses the destination
// from the environment variable "__OSINSTALL_ENVIRONMENT" ("1": shared file) and opens the
// system log with the program's name otherwise. sharedLogPath is the program's shared file.
void InitLog(const char* programName, const char* sharedLogPath = kSharedLogPath);

// Writes one line. Never fails towards its caller: a line that cannot be written is dropped.
// The format is always a literal of the program's own: text read from a disk or from another
// process goes in as an argument ("%s"), never as the format.
void WriteLogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteLogMessageV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Text from a disk or another process made fit for one log line: control characters and
// the backslash become escapes ("\n", "\t", "\r", "\\", "\x1b"); everything else stays.
// Such text goes into a line only through this, so that it cannot end the line or start
// one of its own.
std::string EscapeLogText(const char* text);
