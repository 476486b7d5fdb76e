// Whether a folder is reached through more than one hard link, and its inode number: the
// file walks remember such folders in a CNIDSet so that each is visited once.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

// For a folder path (a symbolic link is not followed): *isHardLinked when its link count is 2 or
// more, and its inode number. kInvalidArgumentErr for missing arguments or when the path is no
// folder; the system's errno for any other failure.
StatusCode GetDirectoryHardLinkInfo(const char* path, bool* isHardLinked, uint64_t* inode);
