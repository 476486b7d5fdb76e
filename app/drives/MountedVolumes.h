// The name and the attributes of a mounted local volume, looked up by its device or its mount
// point. The counts, sizes and dates of an HFS or HFS Plus volume come from its header, read
// through the rebuild server (the global link): the application opens no device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/StatusCodes.h"

// The mount table cannot be read.
constexpr StatusCode kNoMountTableErr = -35;
// Room for the C string of GetVolumeNameForBSDName, terminator included.
constexpr size_t kVolumeNameCStringSize = 1024;

// A volume name as UTF-16 units: a count and room for 255 units.
struct VolumeUnicodeName {
  uint16_t length = 0;
  uint16_t unicode[255] = {};
};

// The name of the local volume mounted from the device bsdName: its label, else the last
// component of its mount point. Each output is optional; cName holds kVolumeNameCStringSize
// bytes and the name is cut on a character boundary to fit it, the UTF-16 name to 255 units.
// 0 with empty outputs when the device has no mount; kNoMountTableErr when the mount table
// cannot be read; kInvalidArgumentErr for a missing or refused device name.
StatusCode GetVolumeNameForBSDName(const char* bsdName, char* cName, VolumeUnicodeName* unicodeName,
                                   std::string* name);

struct MountedVolumeAttributes {
  uint32_t creationDate = 0;      // HFS seconds; 0 when the header gives none
  uint32_t modificationDate = 0;  // HFS seconds; 0 when the header gives none
  uint16_t signature = 0;         // 'H+', 'HX' or 'BD'; 0 when the header is none of them or unread
  uint32_t headerAttributes = 0;  // the header's attribute bits (HFS Plus)
  int64_t volumeSize = 0;
  int64_t spaceFree = 0;
  int64_t spaceAvailable = 0;
  int64_t minimumAllocation = 0;  // the allocation block size
  int64_t allocationClump = 0;
  uint32_t fileCount = 0;         // 0 when the header gives none
  uint32_t folderCount = 0;       // 0 when the header gives none
  std::string mountPoint;
  std::string name;
  std::string deviceName;         // the kernel name of the device mounted there
  bool readOnly = false;
};

// The attributes of the volume mounted at mountPoint (links followed): sizes from the file
// system; for an HFS or HFS Plus volume, counts, sizes and dates from its header
// (a header that cannot be read leaves the file system's figures). kParamErr for null
// arguments; kNoSuchEntryErr when nothing is mounted there; the errno value when the file
// system cannot be asked; kInvalidArgumentErr when its figures do not fit the record.
StatusCode GetVolumeAttributes(const char* mountPoint, MountedVolumeAttributes* attributes);
