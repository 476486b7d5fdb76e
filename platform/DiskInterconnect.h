// How a block device is attached, from sysfs: the bus its device path runs through
// ("SATA", "USB", "FireWire", "NVMe", "Virtual Interface" for a loop device), whether it sits
// inside the machine, and what the device says of itself (vendor, model, rotation, largest
// transfer, removable medium, a loop device's backing file). A partition answers for its disk.
#pragma once
#include <cstdint>
#include <string>

// The longest vendor or model text kept (in bytes, cut on a UTF-8 character boundary).
constexpr size_t kDiskHardwareTextMax = 99;
// The longest backing-file path kept.
constexpr size_t kDiskBackingFileMax = 1023;

struct DiskHardwareFacts {
  std::string interconnect;  // empty when the bus is not one of those named above
  std::string location;      // "Internal", "External", or a loop device's backing file
  std::string vendor;
  std::string model;
  bool rotational = false;
  bool rotationalKnown = false;
  uint32_t maxSectorsKB = 0;  // 0 when unknown
  bool removable = false;
  bool isLoop = false;
  bool isRAMDisk = false;     // zram*, ram*
};

// Facts of the disk that holds the kernel device name. sysRoot replaces "/sys" (tests build a
// tree of their own with the same links). 0; EINVAL for a refused name; ENOENT when sysfs has
// no such block device.
int ReadDiskHardwareFacts(const char* kernelName, DiskHardwareFacts* facts, const std::string& sysRoot = "/sys");

// The interconnect a sysfs device path runs through, by its components: "SATA" (ata), "USB"
// (usb), "FireWire" (sbp, fw), "NVMe" (nvme), "Virtual Interface" (a loop device); empty when
// none matches.
std::string InterconnectForDevicePath(const std::string& devicePath);

// Cuts text to at most maxBytes bytes without splitting a UTF-8 character; bytes that are not
// UTF-8 end the text there.
std::string CutUTF8(const std::string& text, size_t maxBytes);
