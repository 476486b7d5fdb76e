// Terminal streams through isatty; waiting for input lines through poll.
#include "TerminalStream.h"

#include <poll.h>
#include <unistd.h>

bool IsTerminalStream(std::FILE* stream) { return stream && isatty(fileno(stream)) != 0; }

bool ReadLineWhileIdle(std::FILE* stream, const std::function<void()>& idle, const std::function<bool()>& stop,
                       std::string* line) {
  if (!stream || !line) return false;
  line->clear();
  const int fd = fileno(stream);
  for (;;) {
    if (stop && stop()) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready > 0) {
      char buffer[512];
      if (!fgets(buffer, sizeof buffer, stream)) return false;
      *line += buffer;
      if (!line->empty() && line->back() == '\n') {
        line->pop_back();
        return true;
      }
      continue;
    }
    if (idle) idle();
  }
}
