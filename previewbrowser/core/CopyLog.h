// One entry of the copy log (shown in the log window, appended to the log file at the root of
// the volume that receives a copy) and the log file's lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "FilePath.h"

inline constexpr int32_t kLogMessageNote = 1;
inline constexpr int32_t kLogMessageWarning = 2;
inline constexpr int32_t kLogMessageError = 3;
inline constexpr char kCopyLogFileName[] = "BKPreview.log";

struct LogMessage {
  using Clock = std::chrono::system_clock;
  int32_t messageType = 0;
  std::optional<Clock::time_point> dateTime;
  std::optional<FilePath> filePath;
  std::optional<std::string> message;
  int64_t code = 0;

  static LogMessage WithType(int32_t type, std::optional<FilePath> filePath, std::optional<Clock::time_point> date,
                             std::optional<std::string> message, int64_t code);
  // Dated now.
  static LogMessage WithType(int32_t type, std::optional<FilePath> filePath, std::optional<std::string> message,
                             int64_t code);
  // No file, dated now, code 0.
  static LogMessage WithType(int32_t type, std::optional<std::string> message);
};

// A moment as the log file writes it: "Dec 17, 2026 at 5:47:44 AM" (local time).
std::string LogFileDateText(LogMessage::Clock::time_point when);
// "<date> <text or -> <path>(<code>)\n"; the entry's date, or now. Text and path go through
// the log escaping, so a name from a damaged volume cannot break the line.
std::string LogFileLine(const LogMessage& message);
// "<now> <text>\n".
std::string LogFileStringLine(const std::string& text);
// Appends the line to the log file (created 0644 when missing; never through a link, never
// anything but a regular file). 0 or the errno value.
int AppendLogFileLine(const FilePath& logFile, const std::string& line);
