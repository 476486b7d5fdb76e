// What a block device holds, as libblkid reads it: the file system, the partition table of a
// whole disk, and a partition's entry in its disk's table.
#pragma once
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
