// The counts the verify step gives of a preview: its files, its folders and the items a user
// sees, counted in the preview's own folder order either through its mount or straight from the
// preview device with the folder reader, which is what serves the mount where the kernel has
// no HFS driver: both count the same items the same way.
#pragma once
#include <cstdint>
#include <string>

#include "core/StatusCodes.h"

struct PreviewItemCounts {
  uint32_t files = 0;
  uint32_t folders = 0;
  uint32_t visible = 0;  // items neither hidden (a name beginning with '.', or inside such a folder) nor special
};

// A folder met again (a directory hard link, or a loop) is never entered twice; with
// trackLinks it is not counted again either. *walkStatus: kNoErr, kUserCanceledErr, or the
// errno value that ended the walk (the counts then hold what came before). False when nothing
// could be counted (no mount, or a device that does not open as a volume).
bool CountMountedPreviewItems(const std::string& mountFolder, bool trackLinks, PreviewItemCounts* counts,
                              StatusCode* walkStatus);
bool CountPreviewDeviceItems(const std::string& deviceName, bool trackLinks, PreviewItemCounts* counts,
                             StatusCode* walkStatus);

// Whether the running kernel mounts the volume on the device itself (an "hfs" or "hfsplus"
// driver for its kind is listed in procFileSystems): its mount is then a reader of its own.
bool KernelMountsPreview(const std::string& deviceName, const std::string& procFileSystems = "/proc/filesystems");
