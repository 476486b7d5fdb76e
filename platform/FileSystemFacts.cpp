// File-system facts of a path through statvfs, stat and the mount table.
#include "FileSystemFacts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <vector>

#include "DiskArbitration.h"

int GetFileSystemFacts(const char* path, FileSystemFacts* facts) {
  if (!path || !facts) return EINVAL;
  *facts = FileSystemFacts{};
  struct statvfs vfs {};
  if (statvfs(path, &vfs) != 0) return errno;
  facts->readOnly = (vfs.f_flag & ST_RDONLY) != 0;
  struct stat st {};
  if (stat(path, &st) != 0) return 0;
  std::vector<MountTableEntry> mounts;
  if (ReadMountTable(&mounts) != 0) return 0;
  // The last mount of that device wins: it is the one on top.
  for (const auto& mount : mounts) {
    if (mount.device == st.st_dev) facts->mountSource = mount.source;
  }
  return 0;
}
