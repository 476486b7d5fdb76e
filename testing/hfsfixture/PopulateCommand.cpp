// hfsfixture's populate command: copies a host folder tree into an empty HFS Plus volume image.
// The library reaches volumes through kernel block devices, so the image is attached to a loop
// device for the copy (the tool runs as root where it is used).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "HfsFixtureCommands.h"
#include "HostTree.h"
#include "LoopDevice.h"
#include "PopulateError.h"
#include "VolumeWriter.h"

namespace {

int PopulateUsage() {
  std::fprintf(stderr, "usage: hfsfixture populate IMAGE DIR [--fragment N]\n");
  return 2;
}

// N of --fragment: a whole number of allocation blocks from 1 up.
bool ParseFragment(const char* text, uint32_t* blocks) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > UINT32_MAX) return false;
  *blocks = uint32_t(value);
  return true;
}

}  // namespace

int PopulateCommand(int argc, char** argv) {
  std::string image, dir;
  uint32_t fragment = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fragment") == 0) {
      if (i + 1 >= argc || !ParseFragment(argv[i + 1], &fragment)) {
        std::fprintf(stderr, "hfsfixture: --fragment takes a number of allocation blocks from 1 up\n");
        return 2;
      }
      ++i;
    } else if (image.empty()) {
      image = argv[i];
    } else if (dir.empty()) {
      dir = argv[i];
    } else {
      return PopulateUsage();
    }
  }
  if (image.empty() || dir.empty()) return PopulateUsage();

  try {
    struct stat st {};
    if (stat(image.c_str(), &st) != 0)
      throw PopulateError("cannot read " + image + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw PopulateError(image + " is not an image file");
    // The whole host tree is read, and refused if it cannot be stored, before the volume is.
    const HostTree tree = ScanHostTree(dir);
    bwtest::LoopDevice loop(image);
    VolumeWriter writer(loop.Name(), fragment);
    writer.Populate(tree);
  } catch (const PopulateError& e) {
    std::fprintf(stderr, "hfsfixture: populate: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hfsfixture: populate: %s\n", e.what());
    return 1;
  }
  return 0;
}
