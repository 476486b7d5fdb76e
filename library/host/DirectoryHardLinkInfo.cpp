// A folder's hard-link state from its link count and its inode number.
#include "host/DirectoryHardLinkInfo.h"

#include "FileAccess.h"
#include "host/AttributeLists.h"

StatusCode GetDirectoryHardLinkInfo(const char* path, bool* isHardLinked, uint64_t* inode) {
  if (path == nullptr || isHardLinked == nullptr || inode == nullptr) return kInvalidArgumentErr;
  *isHardLinked = false;
  *inode = 0;
  DirectoryCountsRecord counts;
  const StatusCode err = GetDirectoryCounts(path, &counts);
  if (err != kNoErr) return err;
  // Not followed either, so both answers describe the same folder.
  uint64_t folderInode = 0;
  const StatusCode status = FolderInodeNoFollow(path, &folderInode);
  if (status != kNoErr) return status;
  *isHardLinked = counts.linkCount >= 2;
  *inode = folderInode;
  return kNoErr;
}
