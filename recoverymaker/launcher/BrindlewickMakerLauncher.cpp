// BrindlewickMakerLauncher: the program polkit runs as root for the recovery maker; it starts
// only Flashwright from its own folder (see ToolLauncher.h).
#include <string>
#include <vector>

#include "ToolLauncher.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  return RunToolLauncher(arguments, "Flashwright", "BrindlewickMakerLauncher");
}
