// Ejecting the medium of a whole disk: an optical drive opens its tray, a removable disk is
// told to stop and release its medium, a loop device lets its image go.
#pragma once
#include <string>

enum class EjectKind { kNone, kLoop, kOptical, kRemovable };

// What ejecting the whole disk of that kernel name does (kNone for a fixed disk, a partition
// or a refused name). sysRoot is the sysfs root ("/sys").
EjectKind EjectKindOfDisk(const char* wholeDiskName, const std::string& sysRoot = "/sys");

// Ejects the medium of the whole disk. The device is opened exclusively first, so a disk
// that is mounted or held by someone else refuses with EBUSY and is left as it is. 0; EINVAL
// for a refused name or a partition; ENOTSUP for a disk that cannot be ejected; EBUSY; or the
// errno value of the failing call.
int EjectWholeDisk(const char* wholeDiskName);
