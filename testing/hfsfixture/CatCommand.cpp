// hfsfixture's cat command.
#include <cstdio>

#include "HfsFixtureCommands.h"

int CatCommand(int, char**) {
  std::fprintf(stderr, "hfsfixture: cat is not available yet\n");
  return 1;
}
