// Writing a small file's whole contents in place: opened without following a link and
// without blocking, refused unless it is a regular file, cut to the new contents.
#pragma once
#include <cstddef>
#include <cstdint>

// Creates the file with exactly that mode (the umask not applied) when it is missing, or
// keeps the mode of the regular file already there, and leaves it holding the bytes and
// nothing after them. 0; ELOOP when path names a link; EEXIST when it names something other
// than a regular file; else the errno value of the failing step.
int ReplaceFileContents(const char* path, const void* data, size_t length, uint32_t newFileMode);
