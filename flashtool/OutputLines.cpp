/*
 * Writes the tool's lines to standard output, flushing each so that a reader on a pipe gets it at
 * once.
 */
#include "OutputLines.h"

#include <cstdio>

#include "RunLoop.h"

namespace {

constexpr double kLinePause = 0.3;

}  // namespace

void WriteOutputLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteProgressLine(const std::string& text) {
  WriteOutputLine(text);
  RunLoop::Current().RunInMode(kRunLoopDefaultMode, kLinePause, true);
}

// The prefix "CJRCR EXIT" with 19 gives "CJRCR EXIT 19" and a newline.
std::string NumberedLine(const char* prefix, long long number) {
  return std::string(prefix) + " " + std::to_string(number) + "\n";
}
