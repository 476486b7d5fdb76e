// The space figures a mounted file system gives of itself (statvfs), asked of the file system
// alone: the device under it is not opened.
#pragma once
#include <cstdint>

struct VolumeSpace {
  uint64_t blockSize = 0;    // the fundamental block size
  uint64_t totalBlocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t fileNodes = 0;    // the file nodes the file system has in all
};

// 0, or the errno value when the file system holding path cannot be asked.
int GetVolumeSpace(const char* path, VolumeSpace* space);
