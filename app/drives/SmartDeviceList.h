// The process-wide list of the disks that can report their health: one SmartDeviceRecord per
// disk the daemon's own disk scan finds (so that the serial numbers match the daemon's), with
// its model, serial number, type text, medium, size, writability, volumes and interconnect,
// linked to its whole disk by kernel name. The Hardware view shows it, the drive list and the
// icon cache look records up by name, and a record goes to the daemon for a manual test.
// Main thread only; a rebuild invalidates every record pointer.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/StatusCodes.h"

// Device classes and kinds a record can carry.
inline constexpr uint8_t kSmartClassATA = 1;        // a disk reached through the ATA/SCSI layer or NVMe
inline constexpr uint8_t kSmartClassThunderbolt = 2;
inline constexpr uint16_t kSmartKindATAMaster = 0;
inline constexpr uint16_t kSmartKindATASlave = 1;
inline constexpr uint16_t kSmartKindSATA = 2;
inline constexpr uint16_t kSmartKindTargetDiskMode = 3;
// The kind of an NVMe namespace (the daemon checks those too).
inline constexpr uint16_t kSmartKindNVMe = 4;

// The volume names of a disk with no volume.
inline constexpr char kSmartNoVolumesText[] = "[Not Available]";

struct SmartDeviceRecord {
  uint8_t deviceClass = kSmartClassATA;
  uint8_t smartSupported = 1;
  bool writable = false;
  uint16_t kind = kSmartKindSATA;
  uint64_t size = 0;               // bytes
  std::string serialNumber;        // blanks collapsed, at most 127 bytes
  std::string modelName;           // trimmed and collapsed, then one blank appended
  std::string typeText;            // SmartDeviceTypeText of class, kind and support
  std::string locationText;        // "Internal", "External", ...
  std::string interconnectText;    // "SATA", "USB", "NVMe", ...
  std::string wholeDiskBSDName;    // kernel name of the whole disk
  std::string mediumType;          // "Rotational" or "Solid State"
  std::string volumeNames;         // the disk's volume names joined by ", ", or kSmartNoVolumesText
  int32_t volumeCount = 0;
};

using SmartDeviceList = std::vector<std::unique_ptr<SmartDeviceRecord>>;

// Where a build reads from: the sysfs root of the disk scan and of the disks' own files, and the
// volume names of a whole disk (by default the drive list's query on the media registry).
struct SmartDeviceSources {
  std::string sysRoot = "/sys";
  // names and count of the volumes on the whole disk of that kernel name; 0 or a status.
  std::function<StatusCode(const std::string& wholeDisk, std::string* names, uint16_t* count)> volumeNames;
};

// The type text of a class, kind and support, or empty when the table has none.
std::string SmartDeviceTypeText(uint8_t deviceClass, uint16_t kind, bool supported);

// Empties the holder and registers it as the process-wide list.
void InitSmartDeviceList(std::unique_ptr<SmartDeviceList>* holder);
// Makes the holder's list when it has none and fills it again from the sources. 0, or the
// status of the last step that failed (the records made stay listed).
StatusCode BuildSmartDeviceList(std::unique_ptr<SmartDeviceList>* holder,
                                const SmartDeviceSources& sources = SmartDeviceSources());
// Deletes every record of the holder's list.
void ClearSmartDeviceList(std::unique_ptr<SmartDeviceList>* holder);
// Clears the list, destroys it and unregisters the holder when it is the registered one.
void DisposeSmartDeviceList(std::unique_ptr<SmartDeviceList>* holder);
// The registered holder; null when none is registered.
std::unique_ptr<SmartDeviceList>* RegisteredSmartDeviceList();
// The first record of the registered list whose whole disk has exactly that name; null when
// there is none or no list exists.
const SmartDeviceRecord* FindSmartDevice(const char* bsdName);
