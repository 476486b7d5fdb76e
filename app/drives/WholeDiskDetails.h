// The facts of the list's records that come from the device rather than the volume: the whole
// disk's partition scheme, the transfer limits, vendor, model and interface kind, and the
// writable, read-only and ejectable marks. Main thread, at the end of a drive-list build.
#pragma once
#include <string>
#include <vector>

#include "DriveInfoClass.h"
#include "IORegistry.h"
#include "core/StatusCodes.h"

// Vendor, model and interconnect of one device, as the device text is made from them.
struct DeviceInfo {
  std::string model;         // at most 63 bytes each
  std::string vendor;
  std::string interconnect;
};

// Every record of the drive list: 0, or the status of the last whole disk's content read.
StatusCode ReadWholeDiskDetails();

// Appends the texts cleaned up: vendor and model without trailing white space and with inner
// runs collapsed, the interconnect without trailing white space; an empty interconnect is
// "Disk Image" for a model beginning "Disk Image" or "PGP".
void AddDeviceInfo(std::vector<DeviceInfo>* list, const std::string& vendor, const std::string& model,
                   const std::string& interconnect);
// The writable, read-only-mount and ejectable marks, then the device text and interface kind.
StatusCode SetDeviceFacts(DriveInfoClass* record, const RegistryEntryRef& medium, const std::vector<DeviceInfo>& list);
// The device text from the first element (vendor and model joined, or one of them) and the
// interface kind from its interconnect; "[unknown]" for an empty list.
void SetDeviceTextAndInterface(DriveInfoClass* record, const std::vector<DeviceInfo>& list);
