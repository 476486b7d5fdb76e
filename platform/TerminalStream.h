// Whether an output stream of the C library goes to a terminal (a person watching it), so
// that a program may redraw a line in place there and write whole lines elsewhere; and
// waiting for a line typed on an input stream while other work goes on.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

bool IsTerminalStream(std::FILE* stream);

// Waits until a line can be read from the input stream, calling idle() at least every tenth
// of a second meanwhile; the line, without its newline, goes to *line. False at the end of the
// input, on a read error, or once stop() answers true.
bool ReadLineWhileIdle(std::FILE* stream, const std::function<void()>& idle, const std::function<bool()>& stop,
                       std::string* line);
