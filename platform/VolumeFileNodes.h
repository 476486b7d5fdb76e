// How many file nodes a mounted file system has in use, as it says of itself (statvfs).
#pragma once
#include <cstdint>

// The file nodes in use on the file system holding path (all it has less the free ones). 0, or
// the errno value when it cannot be asked.
int GetUsedFileNodes(const char* path, uint64_t* used);
