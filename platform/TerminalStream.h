// Whether an output stream of the C library goes to a terminal (a person watching it), so
// that a program may redraw a line in place there and write whole lines elsewhere.
#pragma once
#include <cstdio>

bool IsTerminalStream(std::FILE* stream);
