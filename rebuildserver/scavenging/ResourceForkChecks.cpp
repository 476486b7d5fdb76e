// Checks that look inside files: whether a custom-icon file holds an icon, and whether a
// directory link's alias resource is the one the system writes.
// Not built yet: both answer "valid" without reading, which changes nothing in the directory.
#include "DirectoryBuilderClass.h"
#include "volume/VolumeFileReader.h"

bool DirectoryBuilderClass::CheckCustomIconFile(const uint8_t*, const uint8_t*, std::unique_ptr<VolumeFileReader>*,
                                                bool*, bool*) {
  return true;
}
bool DirectoryBuilderClass::CheckDirLinkAlias(const uint8_t*, const uint8_t*, uint32_t*,
                                              std::unique_ptr<VolumeFileReader>*, bool*) {
  return true;
}
