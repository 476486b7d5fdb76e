// What a block device holds, as libblkid reads it: the file system, the partition table of a
// whole disk, and a partition's entry in its disk's table.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>

struct MediaProbeResult {
  std::string fileSystemType;    // "hfsplus", "hfs", "ext2", ...; empty when none was found
  std::string label;             // the file system's volume name
  std::string partitionScheme;   // the table on a whole disk: "gpt", "dos", "mac"; else empty
  std::string partitionEntryScheme;  // the table a partition's entry is in: "gpt", "dos", "mac"
  std::string partitionType;     // a partition's type: GPT type GUID, "0x83", "Apple_HFS"
  std::string partitionUUID;     // a partition's unique GUID (GPT)
  std::string partitionName;     // a partition's name in its table (GPT, Apple partition map)
};

// Probes the kernel block device "/dev/<name>" (the name is checked first: EINVAL when refused).
// 0, or the errno value of opening the device; a device that holds nothing known answers 0
// with empty fields.
int ProbeMedia(const char* name, MediaProbeResult* result);

// What the device manager's database says of a device it has probed, as udev names its
// properties (ID_FS_TYPE, ID_FS_LABEL, ID_PART_TABLE_TYPE, ID_PART_ENTRY_SCHEME,
// ID_PART_ENTRY_TYPE, ID_PART_ENTRY_UUID, ID_PART_ENTRY_NAME). False when none of them is there
// (the device was not probed). Texts are kept as udev gives them, its "\x20" escapes of the
// label and the name undone; a GPT type and UUID in lower case, as libblkid gives them.
bool MediaProbeFromDeviceProperties(const std::map<std::string, std::string>& properties, MediaProbeResult* result);

// The device manager's answer when udevd has probed the device (no rights needed), else
// ProbeMedia's (which opens the device). 0 or ProbeMedia's status.
int ProbeMediaPreferringDatabase(const char* name, MediaProbeResult* result);

// While one lives on a thread, each device is probed once there: a later ProbeMedia or
// ProbeMediaPreferringDatabase of the same name on that thread, while the name still leads to
// the same device number, answers what the first one found. Work that looks at every device
// several times (a drive list's build) reads each one once. Scopes nest; the outermost one's
// answers are kept until it ends.
class MediaProbeMemo {
 public:
  MediaProbeMemo();
  ~MediaProbeMemo();
  MediaProbeMemo(const MediaProbeMemo&) = delete;
  MediaProbeMemo& operator=(const MediaProbeMemo&) = delete;

  struct Answer {
    dev_t device = 0;
    int status = 0;
    MediaProbeResult result;
  };
  // Answers by device name: the low-level probe's and the database-first probe's.
  std::map<std::string, Answer> probed;
  std::map<std::string, Answer> preferringDatabase;

 private:
  MediaProbeMemo* mOuter;
};
