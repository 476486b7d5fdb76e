// Making the items of a copied tree by path: a folder, and a second name for a file.
// Results are 0 or errno values.
#pragma once
#include <cstdint>

// mkdir with the mode given (the umask applies; the copy sets the mode afterwards).
int MakeFolder(const char* path, uint32_t mode);
// A hard link at newPath to the file at existingPath (a final link there is not followed).
int MakeHardLink(const char* existingPath, const char* newPath);
