// bwtestflashwright: Flashwright for tests. It is the delivered program's code with its
// program table replaced by the file that BW_TEST_FLASHTOOL_PROGRAMS names (which must load),
// and three entries of that file read as settings: "maker-executable" (the executable path the
// maker's bundle is found from), "temporary-root" (the image method's scratch folder) and
// "standin-destination" ("/dev/<name>": the device whose ext4
// volume stands in for the HFS Plus destination). The delivered Flashwright reads neither.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BuildSequence.h"
#include "FlashToolPrograms.h"

int main(int argc, char** argv) {
  const char* table = getenv("BW_TEST_FLASHTOOL_PROGRAMS");
  if (!table || LoadFlashToolProgramTable(table) != 0) {
    fprintf(stderr, "bwtestflashwright: BW_TEST_FLASHTOOL_PROGRAMS must name a program table\n");
    return 64;
  }
  BuildSettings settings;
  settings.executablePath = FlashToolProgram("maker-executable");
  if (const std::string root = FlashToolProgram("temporary-root"); !root.empty()) settings.imageCopy.temporaryRoot = root;
  const std::string standIn = FlashToolProgram("standin-destination");
  if (standIn.rfind("/dev/", 0) == 0) settings.standInDestination = standIn.substr(5);
  return FlashwrightMain(argc, argv, settings) & 0xFF;
}
