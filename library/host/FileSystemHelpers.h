// Whole-file reading, the current folder relative to its volume, walking folder by folder
// along a path, and pointer offsets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/StatusCodes.h"

// The file's length and, when buffer is given, the whole file in a zero-filled buffer
// rounded up to a multiple of 512 bytes. Any failure empties the buffer, is logged and
// returns its errno value (kIOErrno for a file that came back shorter than it said).
StatusCode LoadWholeFile(const char* path, std::vector<uint8_t>* buffer, uint64_t* length);

// The current folder. Unless keepFull is set, a folder on a volume mounted under the
// volumes folder is given relative to its volume (beginning with "/").
StatusCode GetCurrentDirectoryPath(std::string* path, bool keepFull);

// Changes into each component of path in turn (from "/" when it is absolute; runs of '/'
// count as one), stopping at the first that is not a folder; a symbolic link is never
// followed (it stops the walk like a file). The errno value of the first component that
// does not exist; kNameTooLongErrno for a component longer than 1023 bytes;
// kInvalidArgumentErr for a ".." component, which would lead out of the path.
StatusCode ChangeDirectoryAlongPath(const char* path);

// pointer moved forward (or backward) by byteCount bytes.
void* OffsetPointer(void* pointer, size_t byteCount, bool forward);
