// Space figures of a mounted file system through statvfs.
#include "VolumeSpace.h"

#include <sys/statvfs.h>

#include <cerrno>

int GetVolumeSpace(const char* path, VolumeSpace* space) {
  if (!path || !space) return EINVAL;
  *space = VolumeSpace{};
  struct statvfs vfs {};
  if (statvfs(path, &vfs) != 0) return errno;
  space->blockSize = vfs.f_frsize;
  space->totalBlocks = vfs.f_blocks;
  space->freeBlocks = vfs.f_bfree;
  space->fileNodes = vfs.f_files;
  return 0;
}
