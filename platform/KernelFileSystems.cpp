#include "KernelFileSystems.h"

#include <fstream>
#include <string>

namespace {

// Lines of /proc/filesystems are "nodev\t<type>" or "\t<type>"; the list is short.
constexpr int kMaxLines = 4096;

}  // namespace

bool KernelHasFileSystem(const char* type, const std::string& procFileSystems) {
  if (!type || !type[0]) return false;
  std::ifstream list(procFileSystems);
  std::string line;
  for (int n = 0; n < kMaxLines && std::getline(list, line); ++n) {
    const size_t tab = line.rfind('\t');
    if (line.substr(tab == std::string::npos ? 0 : tab + 1) == type) return true;
  }
  return false;
}
