/*
 * Formats messages for standard error through one fixed line buffer, and turns outside text and
 * times into a form fit for such messages.
 */
#include "DaemonLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

void DaemonLog(const char* format, ...) {
  char line[4096];
  va_list arguments;
  va_start(arguments, format);
  // A message longer than 4095 bytes is cut here; no newline is added, so callers put it in the
  // format.
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  fputs("BrindlewickDaemon: ", stderr);
  fputs(line, stderr);
  fflush(stderr);
}

std::string LogSafe(const std::string& text, size_t limit) {
  std::string out;
  for (unsigned char c : text) {
    // Tested before each byte, so a text that ends exactly at the limit gets no dots.
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

std::string LocalTimeText(long long secondsSince1970) {
  time_t when = time_t(secondsSince1970);
  struct tm local {};
  if (!localtime_r(&when, &local)) return "?";
  char text[128];
  // "%+" is not known everywhere; this is the same form.
  if (strftime(text, sizeof text, "%a %b %e %H:%M:%S %Z %Y", &local) == 0) return "?";
  return text;
}
