// Terminal streams through isatty.
#include "TerminalStream.h"

#include <unistd.h>

bool IsTerminalStream(std::FILE* stream) { return stream && isatty(fileno(stream)) != 0; }
