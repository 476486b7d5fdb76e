// The process's working folder and items named relative to it, for code that reaches every
// item by its bare name after entering its folder: entering a folder, keeping the working
// folder to come back to (by descriptor, so a folder deeper than PATH_MAX comes back too), a
// folder read entry by entry, and the removals. Results are 0 or errno values.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

#include "FolderDescriptors.h"

// chdir into a name (or an absolute path).
int EnterFolder(const char* nameOrPath);
// The working folder as an open descriptor, and the way back to it.
int KeepWorkingFolder(Descriptor* folder);
int ReturnToFolder(const Descriptor& folder);
// getcwd into a buffer of at most maxLength bytes.
int WorkingFolderPath(size_t maxLength, std::string* path);

// A folder (a name relative to the working folder) read one entry at a time, open for the
// object's life; reading does not depend on the working folder afterwards.
class FolderStream {
 public:
  FolderStream() = default;
  ~FolderStream();
  FolderStream(const FolderStream&) = delete;
  FolderStream& operator=(const FolderStream&) = delete;
  // The folder is opened without following a final link.
  int Open(const char* name);
  // The next entry ("." and ".." included). 0; ENOENT at the end; else the errno value.
  int Next(FolderEntry* entry);
  void Close();

 private:
  DIR* mDir = nullptr;
};

int RemoveFolderNamed(const char* name);  // rmdir
// mkdir with the permission bits (the umask applies).
int MakeFolderNamed(const char* name, uint32_t mode);
// The permission bits of the item (a link is left alone) and its owner and group (a link
// itself; -1 keeps either).
int SetModeNamed(const char* name, uint32_t mode);
int SetOwnerNamed(const char* name, uint32_t uid, uint32_t gid);
int RemoveFileNamed(const char* name);    // unlink (a link itself)
// The device of the item the name gives (lstat's st_dev): items of one mounted volume share
// it, a volume mounted inside a tree has another.
int VolumeDeviceOf(const char* name, uint64_t* device);
