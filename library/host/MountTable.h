// The mount table as the disk code asks it: whether a device is mounted, the mount point and
// format of a device's volume, and the ownership mode of a mounted volume.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/StatusCodes.h"

// The part of a mount source after its last '/' (the BSD name of "/dev/disk0s2") into a
// 128-byte output; kInvalidArgumentErr when it is empty or an argument is missing.
StatusCode GetBSDNameFromMountSource(const char* mountSource, char* bsdName);
StatusCode GetMountSourceBasename(const char* mountSource, char* bsdName);

// True when a local volume in the mount table is the device's (matched by device number).
bool IsDeviceMounted(const char* bsdName);
bool IsBSDNameMounted(const char* bsdName);
int IsVolumeMounted(const char* bsdName);

// The mount point of the device's volume. 0; kNoSuchEntryErr when it is not mounted;
// kInvalidArgumentErr for a missing argument or an output too small; the errno value when the mount
// table cannot be read.
StatusCode GetMountPoint(const char* bsdName, char* mountPoint, size_t mountPointSize);
// The folder that holds the mount point, with its trailing '/', into a 1024-byte output;
// kInvalidArgumentErr and an empty output when nothing is left.
StatusCode GetMountPointParent(const char* bsdName, char* parent);

// This host mounts no volume with ownership ignored: always false.
bool IsOwnershipIgnored(const char* bsdName);
// Ownership is always honoured here: 0 when asked to honour it (use-permissions set),
// kNotSupportedErr when asked to ignore it; the errno value when the mount point cannot be
// looked up (logged).
StatusCode RemountWithOwnership(const char* mountPoint, bool usePermissions);

// The signature of the device's mounted volume and what it says. 0, or the status of
// GetMountPoint or GetVolumeInfo.
StatusCode GetMountedVolumeFormat(const char* bsdName, uint32_t* signature, bool* isHFS, bool* isHFSPlus,
                                  bool* isCaseSensitive);
