// BrindlewickAuthLauncher: the program polkit runs as root for the application (see
// AuthLauncher.h).
#include <string>
#include <vector>

#include "AuthLauncher.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  return RunAuthLauncher(arguments);
}
