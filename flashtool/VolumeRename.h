// Giving a destination volume its new name: the root folder's name in the catalog of the
// unmounted HFS Plus or HFSX volume.
#pragma once
#include <cstdint>

// Names the volume on bsdName name (ASCII, 1 to 255 characters, no ':'), unmounting it first
// when it is mounted (the caller mounts it again). The root folder's record moves to its new
// key and its thread record takes the new name; nothing changes when the name is already
// that. 0; 22 for a refused device name or volume name; 8888 for a volume of another kind; the
// unmount's, the open's or the tree's status (logged).
int32_t RenameDisk(const char* bsdName, const char* name);
