// Whether a medium is a RAM disk the application itself runs from: when it was started from
// its boot disc or a Recovery system, such a disk is its own system and is not listed.
#pragma once
#include <string>

#include "core/StatusCodes.h"

// *isRamDisk: whether the disk holding the device keeps its data in memory (zram*, ram*). A
// device sysfs does not know is no RAM disk. 0; 22 without a name or an answer pointer.
StatusCode IsRamDiskMedium(const char* bsdName, bool* isRamDisk, const std::string& sysRoot = "/sys");

// *skip: IsRamDiskMedium's answer when the application was started from its boot disc or a
// Recovery system, else false. 0; 22 without a name or an answer pointer.
StatusCode IsBootRamDisk(const char* bsdName, bool bootedFromDiscOrRHD, bool* skip,
                         const std::string& sysRoot = "/sys");
