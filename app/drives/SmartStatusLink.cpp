// Asking the daemon for the health of each listed whole disk.
#include "SmartStatusLink.h"

#include "DaemonLink.h"
#include "DiskQueries.h"
#include "IORegistry.h"

namespace {

// Walks the drive list, maps a record to its whole disk, finds that disk's health record and asks
// the daemon for its status. The device list comes from whichever holder is registered, or from
// gStatusList after registering it here.
std::string RegistryWholeDisk(const std::string& bsdName) {
  RegistryEntryRef whole = FindWholeDiskEntry(bsdName.c_str());
  return whole ? whole->KernelName() : std::string();
}

// The list registered by the first build that needed one.
std::unique_ptr<SmartDeviceList> gStatusList;

}  // namespace

StatusCode LinkSmartStatus(const DriveList& list, PlixDaemonComm* link, const SmartStatusSources& sources) {
  const auto& wholeDiskOf = sources.wholeDiskOf ? sources.wholeDiskOf : RegistryWholeDisk;
  std::string previousDisk;
  uint32_t previousStatus = kSmartNoStatus;
  for (const auto& record : list) {
    record->mSmartStatus = kSmartNoStatus;
    if (record->BSDName().empty()) continue;
    const std::string wholeDisk = wholeDiskOf(record->BSDName());
    if (wholeDisk.empty()) continue;
    // The comparison reaches back to the last disk asked about, so sda1, sda2, sdb1, sda3 asks
    // about sda twice.
    if (wholeDisk == previousDisk) {
      record->mSmartStatus = previousStatus;
      continue;
    }
    previousDisk = wholeDisk;
    // Reset before the steps that can fail, so the next partition of this disk inherits the
    // failure instead of repeating the request.
    previousStatus = kSmartNoStatus;
    std::unique_ptr<SmartDeviceList>* holder = RegisteredSmartDeviceList();
    if (!holder) {
      InitSmartDeviceList(&gStatusList);
      holder = &gStatusList;
    }
    if (!*holder && BuildSmartDeviceList(holder, sources.devices) != 0) {
      ClearSmartDeviceList(holder);
      continue;
    }
    const SmartDeviceRecord* device = FindSmartDevice(wholeDisk.c_str());
    if (!device || !link) continue;
    int32_t status = 0;
    // A status of 0 counts as no answer and leaves kSmartNoStatus in place.
    if (link->TestDevice(*device, true, nullptr, &status) == 0 && status != 0) {
      record->mSmartStatus = uint32_t(status);
      previousStatus = record->mSmartStatus;
    }
  }
  return 0;
}
