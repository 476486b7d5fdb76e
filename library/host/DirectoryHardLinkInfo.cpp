// A folder's hard-link state from its link count and its inode number.
#include "host/DirectoryHardLinkInfo.h"

#include <sys/stat.h>

#include <cerrno>

#include "host/AttributeLists.h"

StatusCode GetDirectoryHardLinkInfo(const char* path, bool* isHardLinked, uint64_t* inode) {
  if (path == nullptr || isHardLinked == nullptr || inode == nullptr) return EINVAL;
  *isHardLinked = false;
  *inode = 0;
  DirectoryCountsRecord counts;
  const StatusCode err = GetDirectoryCounts(path, &counts);
  if (err != kNoErr) return err;
  // Not followed either, so both answers describe the same folder.
  struct stat st;
  if (lstat(path, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return EINVAL;
  *isHardLinked = counts.linkCount >= 2;
  *inode = st.st_ino;
  return kNoErr;
}
