// The disks of this machine that can report their health: whole SCSI-class disks ("sda") and
// NVMe namespaces ("nvme0n1") as sysfs lists them, with their serial numbers and models. The
// scan reads only sysfs: it needs no privileges and wakes no sleeping disk.
#pragma once
#include <string>
#include <vector>

struct SmartDisk {
  std::string name;    // kernel name of the whole disk
  std::string serial;  // cleaned: no leading or trailing blanks, inner runs of blanks as one
  std::string model;
  bool nvme = false;
};

// True for a kernel name of a whole disk the scan lists: "sd" and one to three letters, or
// "nvme<n>n<n>". Partitions, other devices and anything with a path in it are refused.
bool IsSmartDiskName(const std::string& name);

// The listed disks under sysRoot ("/sys", or a fixture) that have both a serial number and a
// model, in name order. A disk whose files cannot be read is left out.
std::vector<SmartDisk> ScanSmartDisks(const std::string& sysRoot = "/sys");

// Cleans a device text: trailing white space removed, leading white space dropped and every
// inner run of white space kept as its first character; control characters become blanks.
std::string CleanDeviceText(const std::string& text);
