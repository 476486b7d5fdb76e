// hfsfixture's populate command.
#include <cstdio>

#include "HfsFixtureCommands.h"

int PopulateCommand(int, char**) {
  std::fprintf(stderr, "hfsfixture: populate is not available yet\n");
  return 1;
}
