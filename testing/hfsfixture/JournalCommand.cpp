// hfsfixture's journal command.
#include <cstdio>

#include "HfsFixtureCommands.h"

int JournalCommand(int, char**) {
  std::fprintf(stderr, "hfsfixture: journal is not available yet\n");
  return 1;
}
