// The daemon's log: every line goes to standard error as the program's prefix and the message.
#pragma once
#include <string>

// Writes "BrindlewickDaemon: " and the formatted message to standard error, then flushes.
void DaemonLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A text from outside (a device, a file, another process) made safe for one log line: control
// characters and backslashes written as escapes, at most `limit` bytes kept.
std::string LogSafe(const std::string& text, size_t limit = 512);
// The local time as the C library's "%+" date format shows it ("Wed Dec 16 14:00:00 UTC 2026").
std::string LocalTimeText(long long secondsSince1970);
