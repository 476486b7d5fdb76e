#include "TreeItems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int MakeFolder(const char* path, uint32_t mode) {
  if (!path || !*path) return EINVAL;
  return mkdir(path, static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
}

int MakeHardLink(const char* existingPath, const char* newPath) {
  if (!existingPath || !newPath || !*existingPath || !*newPath) return EINVAL;
  return linkat(AT_FDCWD, existingPath, AT_FDCWD, newPath, 0) == 0 ? 0 : errno;
}
