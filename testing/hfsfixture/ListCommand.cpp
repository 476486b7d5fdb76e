// hfsfixture's list command.
#include <cstdio>

#include "HfsFixtureCommands.h"

int ListCommand(int, char**) {
  std::fprintf(stderr, "hfsfixture: list is not available yet\n");
  return 1;
}
