// The path of an overlapped file for the repair's log lines: its folder's path from the catalog
// (the volume's name first) followed by its name in UTF-8, ':' standing for a '/' inside a name.
#pragma once
#include <cstdint>
#include <string>

#include "btree/BTreeAbstractClass.h"
#include "core/StatusCodes.h"

// A file inode of the file hard-link folder (with its link chain) is shown by its first link.
// The statuses of the look-ups and conversions.
StatusCode GetOverlappedFilePath(BTreeAbstractClass* catalog, BTreeAbstractClass* attributes, bool isHFSPlus,
                                 uint32_t cnid, uint32_t fileLinkFolderID, uint32_t dirLinkFolderID,
                                 std::string* path);
