// File nodes in use on a mounted file system.
#include "VolumeFileNodes.h"

#include <sys/statvfs.h>

#include <cerrno>

int GetUsedFileNodes(const char* path, uint64_t* used) {
  if (!path || !used) return EINVAL;
  *used = 0;
  struct statvfs facts {};
  if (statvfs(path, &facts) != 0) return errno;
  *used = facts.f_files >= facts.f_ffree ? facts.f_files - facts.f_ffree : 0;
  return 0;
}
