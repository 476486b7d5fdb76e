// Giving a destination volume its new name.
#pragma once
#include <cstdint>

// Asks for the volume on bsdName to be named name. No program or code here edits the name of an
// HFS Plus volume yet, so the request is refused with ENOTSUP (logged) and the volume keeps its
// name; 22 for a name that is not a kernel block-device name.
int32_t RenameDisk(const char* bsdName, const char* name);
