// Copy log entries and the log file's lines.
#include "CopyLog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "AppendOnlyLog.h"
#include "core/Log.h"

// The other two overloads end here. The date is stored as given, so an entry passed no date stays
// undated and LogFileLine stamps it with the time of writing.
LogMessage LogMessage::WithType(int32_t type, std::optional<FilePath> filePath, std::optional<Clock::time_point> date,
                                std::optional<std::string> message, int64_t code) {
  LogMessage m;
  m.messageType = type;
  m.filePath = std::move(filePath);
  m.dateTime = date;
  m.message = std::move(message);
  m.code = code;
  return m;
}

LogMessage LogMessage::WithType(int32_t type, std::optional<FilePath> filePath, std::optional<std::string> message,
                                int64_t code) {
  return WithType(type, std::move(filePath), Clock::now(), std::move(message), code);
}

LogMessage LogMessage::WithType(int32_t type, std::optional<std::string> message) {
  return WithType(type, std::nullopt, Clock::now(), std::move(message), 0);
}

std::string LogFileDateText(LogMessage::Clock::time_point when) {
  // Fixed English names keep the log's dates independent of the process locale.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t seconds = LogMessage::Clock::to_time_t(when);
  tm local{};
  // Fails when the year does not fit the tm field; a dash then stands in for the date.
  if (!localtime_r(&seconds, &local)) return "-";
  // Hours 0 and 12 both leave remainder 0 and must read 12: 0 gives 12 AM, 17 gives 5 PM.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%s %d, %d at %d:%02d:%02d %s", kMonths[local.tm_mon % 12], local.tm_mday,
           local.tm_year + 1900, hour12, local.tm_min, local.tm_sec, local.tm_hour < 12 ? "AM" : "PM");
  return buffer;
}

std::string LogFileLine(const LogMessage& message) {
  std::string line = LogFileDateText(message.dateTime.value_or(LogMessage::Clock::now()));
  line += ' ';
  // Passing c_str() ends the text at its first NUL byte.
  line += message.message ? EscapeLogText(message.message->c_str()) : std::string("-");
  line += ' ';
  if (message.filePath) line += EscapeLogText(message.filePath->string().value_or("").c_str());
  // Only the low 32 bits of the code are written, as a signed number: 4294967295 appears as -1.
  line += '(' + std::to_string(static_cast<int32_t>(message.code)) + ")\n";
  return line;
}

std::string LogFileStringLine(const std::string& text) {
  return LogFileDateText(LogMessage::Clock::now()) + ' ' + EscapeLogText(text.c_str()) + '\n';
}

// The line goes out unchanged, so callers pass it already escaped and ending in a newline.
int AppendLogFileLine(const FilePath& logFile, const std::string& line) {
  auto path = logFile.string();
  if (!path) return EINVAL;
  return AppendToLogFile(path->c_str(), line);
}
