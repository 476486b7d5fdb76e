// What the file system holding a path says of itself: whether it is mounted read-only and what
// was mounted there.
#pragma once
#include <string>

struct FileSystemFacts {
  bool readOnly = false;    // the mount flags say read-only
  std::string mountSource;  // the mount table's source of the mount holding the path ("/dev/sda2")
};

// 0, or the errno value when the path's file system cannot be asked. A mount source that
// cannot be found leaves mountSource empty (the status stays 0).
int GetFileSystemFacts(const char* path, FileSystemFacts* facts);
