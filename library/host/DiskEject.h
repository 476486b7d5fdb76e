// Ejecting a disk by the kernel name of one of its media: every volume of the whole disk is
// unmounted (Linux leaves the medium itself in place).
#pragma once
#include "core/StatusCodes.h"

// UnmountDisk of the whole disk with a 30 s limit, not forced. kParamErr for a null name.
StatusCode EjectDiskByName(const char* bsdName);
