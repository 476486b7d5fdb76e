// The list of disks that report their health, from the daemon's disk scan and sysfs.
#include "SmartDeviceList.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "DiskInterconnect.h"
#include "DiskQueries.h"
#include "IORegistry.h"
#include "common/TextUtils.h"
#include "host/SmartDiskScan.h"

namespace {

// Turns the disks found by ScanSmartDisks into health records and keeps a process-wide pointer to
// the holder that owns them. The list itself stays with the caller's unique_ptr; gRegistered
// merely points at that holder, so the holder must outlive its registration or be disposed first.
// InitSmartDeviceList registers, BuildSmartDeviceList fills without registering, and
// FindSmartDevice sees a built list once both have happened on the same holder. A fact that cannot
// be read leaves a default in its record instead of failing the build.
std::unique_ptr<SmartDeviceList>* gRegistered = nullptr;

// The first line of a small sysfs file, cleaned as the disk scan cleans texts; empty when it
// cannot be read.
std::string ReadSysfsLine(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  // Room for 63 bytes and a terminator; a longer first line is cut there without notice.
  char buffer[64] = {};
  in.read(buffer, sizeof buffer - 1);
  std::string text(buffer, size_t(in.gcount()));
  size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return CleanDeviceText(text);
}

// A decimal number of at most 19 digits; false for anything else.
bool ParseCount(const std::string& text, uint64_t* value) {
  // The largest 19-digit number, 9999999999999999999, is below 2^64, so the multiplication below
  // cannot wrap. The empty text of an unreadable file is refused here too.
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + uint64_t(c - '0');
  }
  *value = result;
  return true;
}

// Trailing white space cut, inner runs collapsed, one blank appended: the model as the
// daemon receives it.
std::string ModelText(const std::string& model) {
  char buffer[128] = {};
  // At most 126 bytes are copied into the zeroed buffer, so the text stays terminated even when
  // strncpy fills its whole count.
  std::strncpy(buffer, model.c_str(), sizeof buffer - 2);
  TrimTrailingSpaces(buffer);
  CollapseSpaces(buffer);
  return std::string(buffer) + " ";
}

StatusCode RegistryVolumeNames(const std::string& wholeDisk, std::string* names, uint16_t* count) {
  RegistryEntryRef entry = RegistryEntry::ForKernelName(wholeDisk.c_str());
  if (!entry) return 2;
  uint32_t scheme = 0;
  return CopyDeviceVolumeNames(entry, ", ", kSmartNoVolumesText, names, count, &scheme);
}

std::unique_ptr<SmartDeviceRecord> MakeRecord(const SmartDisk& disk, const SmartDeviceSources& sources) {
  namespace fs = std::filesystem;
  auto record = std::make_unique<SmartDeviceRecord>();
  record->deviceClass = kSmartClassATA;
  record->smartSupported = 1;
  record->kind = disk.nvme ? kSmartKindNVMe : kSmartKindSATA;
  record->typeText = SmartDeviceTypeText(record->deviceClass, record->kind, true);
  record->serialNumber = disk.serial;
  record->modelName = ModelText(disk.model);
  record->wholeDiskBSDName = disk.name;
  const fs::path block = fs::path(sources.sysRoot) / "block" / disk.name;
  // Anything but "0", an unreadable file included, makes the disk rotational.
  record->mediumType = ReadSysfsLine(block / "queue" / "rotational") == "0" ? "Solid State" : "Rotational";
  uint64_t sectors = 0;
  // Sysfs counts 512-byte sectors whatever the disk's own block size: 1953525168 gives
  // 1000204886016 bytes. On failure the size stays 0.
  if (ParseCount(ReadSysfsLine(block / "size"), &sectors) && sectors <= UINT64_MAX / 512) record->size = sectors * 512;
  // An unreadable flag leaves the record not writable.
  record->writable = ReadSysfsLine(block / "ro") == "0";
  DiskHardwareFacts facts;
  if (ReadDiskHardwareFacts(disk.name.c_str(), &facts, sources.sysRoot) == 0) {
    record->interconnectText = facts.interconnect;
    record->locationText = facts.location;
  }
  std::string names;
  uint16_t count = 0;
  // The choice yields a temporary std::function, which the const reference keeps alive until the
  // record is done.
  const auto& volumeNames = sources.volumeNames ? sources.volumeNames : RegistryVolumeNames;
  // A status of 0 is not enough: without a count and a text the record takes the placeholder and 0
  // volumes.
  if (volumeNames(disk.name, &names, &count) == 0 && count > 0 && !names.empty()) {
    record->volumeNames = names;
    record->volumeCount = count;
  } else {
    record->volumeNames = kSmartNoVolumesText;
    record->volumeCount = 0;
  }
  return record;
}

}  // namespace

std::string SmartDeviceTypeText(uint8_t deviceClass, uint16_t kind, bool supported) {
  if (deviceClass == kSmartClassThunderbolt) return "Thunderbolt Device";
  if (deviceClass != kSmartClassATA) return std::string();
  switch (kind) {
    case kSmartKindATAMaster: return supported ? "ATA Device (Master)" : "ATA Device (Master, does not support S.M.A.R.T.)";
    case kSmartKindATASlave: return supported ? "ATA Device (Slave)" : "ATA Device (Slave, does not support S.M.A.R.T.)";
    case kSmartKindSATA: return supported ? "SATA Device" : "SATA (Does not support S.M.A.R.T.)";
    case kSmartKindTargetDiskMode: return supported ? "Thunderbolt via Target Disk Mode" : std::string();
    case kSmartKindNVMe: return supported ? "NVMe Device" : std::string();
    default: return std::string();
  }
}

void InitSmartDeviceList(std::unique_ptr<SmartDeviceList>* holder) {
  if (!holder) return;
  // Drops the new holder's old list. A holder registered before keeps its list and merely stops
  // being the one looked up.
  holder->reset();
  gRegistered = holder;
}

StatusCode BuildSmartDeviceList(std::unique_ptr<SmartDeviceList>* holder, const SmartDeviceSources& sources) {
  if (!holder) return -50;
  if (!*holder) *holder = std::make_unique<SmartDeviceList>();
  // Emptying first keeps a second build from listing disks twice, and frees the records that
  // earlier FindSmartDevice results point to.
  ClearSmartDeviceList(holder);
  // A disk without a serial number is never listed: the daemon finds disks by it.
  for (const SmartDisk& disk : ScanSmartDisks(sources.sysRoot)) (*holder)->push_back(MakeRecord(disk, sources));
  return 0;
}

void ClearSmartDeviceList(std::unique_ptr<SmartDeviceList>* holder) {
  if (holder && *holder) (*holder)->clear();
}

void DisposeSmartDeviceList(std::unique_ptr<SmartDeviceList>* holder) {
  if (!holder) return;
  holder->reset();
  // Disposing of some other holder must not unregister the current one.
  if (gRegistered == holder) gRegistered = nullptr;
}

std::unique_ptr<SmartDeviceList>* RegisteredSmartDeviceList() { return gRegistered; }

const SmartDeviceRecord* FindSmartDevice(const char* bsdName) {
  // A registered holder may still have no list, since registering does not build one.
  if (!bsdName || !gRegistered || !*gRegistered) return nullptr;
  for (const auto& record : **gRegistered)
    if (record->wholeDiskBSDName == bsdName) return record.get();
  return nullptr;
}
