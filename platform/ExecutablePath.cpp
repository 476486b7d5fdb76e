// The executable path from /proc/self/exe.
#include "ExecutablePath.h"

#include <limits.h>
#include <unistd.h>

// Both functions read an exe link under /proc; readlink adds no terminator, so the returned length
// bounds the string, and a failed read gives an empty one.
std::string GetExecutablePath() {
  char path[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

std::string GetProcessExecutablePath(int pid) {
  if (pid <= 0) return {};
  char path[PATH_MAX + 1];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), path, PATH_MAX);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}
