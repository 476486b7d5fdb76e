// Whole-disk details of the drive list's records.
#include "WholeDiskDetails.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "AttributeList.h"
#include "DiskInterconnect.h"
#include "DiskQueries.h"
#include "DriveList.h"
#include "FileVaultInfoClass.h"
#include "MessagePort.h"
#include "common/TextUtils.h"
#include "core/Log.h"
#include "host/MediaRegistry.h"
#include "host/PreviewMediaNames.h"
#include "host/RegistryProperties.h"

namespace {

// Fills in the device side of the records already in the drive list. For a record whose medium is
// found, the main loop works out the partition scheme, transfer limits and interconnect, then
// wraps vendor, model and interconnect in a one-element list. That list goes through
// SetDeviceFacts, which sets the marks and ends by having the display text and interface kind
// derived from it. Mount path, block size, file-system name, flags and any known scheme are read
// from the record, so they must be set beforehand.
constexpr size_t kDeviceInfoTextSize = 64;

// The casts to unsigned char matter: tolower is undefined for negative values, which bytes of
// non-ASCII text can be where char is signed.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t length = strlen(prefix);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i)
    if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

bool ContainsNoCase(const std::string& text, const char* part) {
  std::string lower = text, wanted = part;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (char& c : wanted) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower.find(wanted) != std::string::npos;
}

// A text cut to its 64-byte field on a character boundary, then cleaned up in place.
std::string CleanText(const std::string& text, bool collapse) {
  char buffer[kDeviceInfoTextSize] = {};
  // One byte of the field is kept back for the terminator, so at most 63 bytes of text survive.
  const size_t keep = CutOnCharacterBoundary(text, kDeviceInfoTextSize - 1);
  memcpy(buffer, text.data(), keep);
  // The text ends at its first zero byte, so anything after an embedded zero is dropped.
  buffer[strnlen(buffer, keep)] = '\0';
  TrimTrailingSpaces(buffer);
  if (collapse) CollapseSpaces(buffer);
  return buffer;
}

// The result is a count of blocks from 256 to 512. With 512-byte blocks a 1280 KB limit is 2560
// blocks and becomes 512; with 4096-byte blocks it is 320 and stays.
uint64_t ClampTransfer(uint64_t blocks) { return std::clamp<uint64_t>(blocks, 256, 512); }

// The scheme of a whole disk's content; 0 for none known.
uint32_t SchemeOfContent(const std::string& content) {
  if (StartsWithNoCase(content, "Apple_partition_map") || StartsWithNoCase(content, "Apple_partition_scheme"))
    return kSchemeApple;
  if (StartsWithNoCase(content, "GUID_partition_scheme")) return kSchemeGUID;
  if (StartsWithNoCase(content, "FDisk_partition_scheme")) return kSchemeMBR;
  if (StartsWithNoCase(content, "CD_partition_scheme")) return kSchemeCD;
  return kSchemeNone;
}

}  // namespace

void AddDeviceInfo(std::vector<DeviceInfo>* list, const std::string& vendor, const std::string& model,
                   const std::string& interconnect) {
  if (!list) return;
  DeviceInfo info;
  info.vendor = CleanText(vendor, true);
  info.model = CleanText(model, true);
  info.interconnect = CleanText(interconnect, false);
  // Tests the cleaned model, so this must follow the CleanText calls. An interconnect of nothing
  // but white space counts as empty here too.
  if (info.interconnect.empty() && (StartsWithNoCase(info.model, "Disk Image") || StartsWithNoCase(info.model, "PGP")))
    info.interconnect = "Disk Image";
  list->push_back(std::move(info));
}

void SetDeviceTextAndInterface(DriveInfoClass* record, const std::vector<DeviceInfo>& list) {
  if (!record) return;
  if (list.empty()) {
    record->SetDeviceText("[unknown]");
    return;
  }
  const DeviceInfo& info = list.front();
  std::string text = info.model;
  if (!info.vendor.empty()) {
    if (info.model.empty()) {
      // The two are joined only when their lengths add up to less than 45 bytes and the model
      // doesn't already carry the vendor. The first six bytes are compared for long vendor names,
      // the whole vendor for short ones: "ACME" with "ACME Disk 1" differs within six bytes, but
      // the model begins with the vendor, so the model stands alone.
      text = info.vendor;
    } else if (info.vendor.size() + info.model.size() < 45 && info.vendor.compare(0, 6, info.model, 0, 6) != 0 &&
               info.model.compare(0, info.vendor.size(), info.vendor) != 0) {
      text = info.vendor + " " + info.model;
    }
  }
  record->SetDeviceText(text.substr(0, CutOnCharacterBoundary(text, 127)));
  // Without an interconnect the record keeps the interface kind it had.
  if (info.interconnect.empty()) return;
  const struct {
    const char* prefix;
    // Matched by prefix in this order, so "ATAPI" must stand before "ATA", which would otherwise
    // claim it.
    uint8_t kind;
  } kinds[] = {{"SATA", kInterfaceSATA},         {"FIREWIRE", kInterfaceFireWire}, {"USB", kInterfaceUSB},
               {"FUSION", kInterfaceFusion},     {"RAID", kInterfaceRAID},         {"Disk Image", kInterfaceDiskImage},
               {"File Vault", kInterfaceFileVaultImage}, {"ATAPI", kInterfaceATAPI}, {"ATA", kInterfaceATA},
               {"SCSI", kInterfaceSCSI}};
  record->mInterface = kInterfaceUnknown;
  for (const auto& k : kinds) {
    if (StartsWithNoCase(info.interconnect, k.prefix)) {
      record->mInterface = k.kind;
      break;
    }
  }
}

StatusCode SetDeviceFacts(DriveInfoClass* record, const RegistryEntryRef& medium, const std::vector<DeviceInfo>& list) {
  if (!record || !medium) return kParamErr;
  bool writable = true;
  // A failed query leaves the medium unmarked; only a definite answer of not writable sets the two
  // marks.
  if (GetMediaWritable(medium, &writable) == 0 && !writable) {
    record->mAttributes |= kDriveAttributeNotWritable;
    record->mFlags |= kDriveNotWritable;
  }
  VolumeAttributes volume;
  // The mount point reported for the path must be the path itself. If the path now lies inside
  // another volume, the record is treated as unmounted and doesn't take that volume's read-only
  // state.
  const bool mounted = !record->MountPath().empty() && ReadVolumeAttributes(record->MountPath().c_str(), &volume) == 0 &&
                       volume.mountPoint == record->MountPath();
  if (!mounted) {
    if (IsEjectableOrExternal(medium, nullptr)) record->mAttributes |= kDriveAttributeEjectable;
  } else {
    if (volume.readOnly) {
      WriteLogMessage("%s is BSD locked.\n", EscapeLogText(volume.mountedDevice.c_str()).c_str());
      record->mFlags |= kDriveReadOnlyMount;
    }
    // The volume mounted at "/" and the one flagged as holding the app are never marked ejectable
    // here, even on an external device.
    if (record->MountPath() != "/" && (record->mFlags & kDriveHoldsApp) == 0 && IsEjectableOrExternal(medium, nullptr))
      record->mAttributes |= kDriveAttributeEjectable;
  }
  SetDeviceTextAndInterface(record, list);
  return 0;
}

StatusCode ReadWholeDiskDetails() {
  StatusCode result = 0;
  // A whole disk's content, read once for all its partitions' records (reading it probes the disk).
  std::map<std::string, std::pair<StatusCode, std::string>> wholeDiskContents;
  for (const auto& recordPtr : GetDriveList()) {
    DriveInfoClass* record = recordPtr.get();
    if (record->BSDName().empty()) continue;
    RegistryEntryRef medium = FindMediaForBSDName(record->BSDName().c_str());
    if (!medium) continue;

    // A preview disk or locked original: its kind is all there is to tell.
    std::string backing, kind;
    // The image path is searched for among the ancestors too, so a partition can be recognised by
    // its disk's backing file. The record then skips everything below, including the transfer
    // limits.
    if (GetRegistryDataString(medium, kRegistrySearchAncestors, "image-path", &backing) == 0 &&
        PreviewMediumOfBackingFile(MessagePortRuntimeFolder(), backing, &kind, nullptr)) {
      record->mInterface = kInterfacePreviewDisk;
      record->SetDeviceText(kind);
      continue;
    }

    const RegistryValue whole = RegistryValue::Boolean(true);
    RegistryEntryRef wholeDisk;
    FindAncestorWithProperty(medium, "Whole", RegistryType::Boolean, &whole, &wholeDisk);
    std::string content;
    if (wholeDisk) {
      auto known = wholeDiskContents.find(wholeDisk->KernelName());
      // A failed read is stored like a good one, so the disk is not probed again for its other
      // partitions.
      if (known == wholeDiskContents.end()) {
        char buffer[1024] = {};
        const StatusCode status = GetMediaContent(wholeDisk, buffer, sizeof buffer);
        known = wholeDiskContents.emplace(wholeDisk->KernelName(), std::make_pair(status, std::string(buffer))).first;
      }
      // Set on stored answers as well, so a later disk's success replaces an earlier failure.
      result = known->second.first;
      content = known->second.second;
    }
    // A scheme found earlier is kept. The HFS Plus flags are added only on a GUID disk whose
    // file-system name contains "hfs", and only while none of the three tested flags is set.
    if (record->mPartitionScheme == kSchemeNone) {
      record->mPartitionScheme = SchemeOfContent(content);
      char fileSystem[64] = {};
      record->CopyFileSystemName(fileSystem);
      if (record->mPartitionScheme == kSchemeGUID && ContainsNoCase(fileSystem, "hfs") &&
          (record->mFlags & (kDriveHFSPlus | kDriveDamagedMap | kDriveGPTBackupValid)) == 0)
        record->mFlags |= kDriveHFSPlus | kDriveHFSPlusStandalone;
    }

    DiskHardwareFacts facts;
    const bool haveFacts = ReadDiskHardwareFacts(record->BSDName().c_str(), &facts) == 0;
    if (haveFacts && facts.maxSectorsKB != 0) {
      // A record without a block size is reckoned in 512-byte blocks, which also avoids dividing
      // by zero.
      const uint64_t blockSize = record->mBlockSize != 0 ? record->mBlockSize : 512;
      const uint64_t blocks = uint64_t{facts.maxSectorsKB} * 1024 / blockSize;
      record->mMaxReadBlockCount = ClampTransfer(blocks);
      record->mMaxWriteBlockCount = ClampTransfer(blocks);
    }
    std::string vendor = haveFacts ? facts.vendor : "", model = haveFacts ? facts.model : "";
    std::string interconnect = haveFacts ? facts.interconnect : "";
    if (interconnect == "Virtual Interface") {
      // ".sparsebundle" is 13 characters long, so searching just the last 13 tests whether the
      // location ends with it.
      const bool bundle = facts.location.size() >= 13 &&
                          ContainsNoCase(facts.location.substr(facts.location.size() - 13), ".sparsebundle");
      record->mFlags |= bundle ? kDriveSparseBundle : kDriveDiskImage;
      // The "File Vault" prefix is what later selects the File Vault interface kind instead of the
      // plain disk image one.
      interconnect = IsAttachedFileVaultDevice(record->BSDName().c_str()) ? "File Vault Disk Image" : "Disk Image";
      if (model.empty()) model = "Disk Image";
    } else if (interconnect.empty() && StartsWithNoCase(vendor, "SoftRaid")) {
      interconnect = "RAID";
    }
    // "Disk" matches no entry in the interface table, so such a device ends as kInterfaceUnknown
    // and doesn't keep an older kind.
    if (interconnect.empty()) interconnect = "Disk";
    // Comes after SchemeOfContent, so RAID is chosen only when no known partition map was
    // recognised. Unlike the scheme prefixes, this match is case-sensitive.
    if (content.find("RAID") != std::string::npos && record->mPartitionScheme == kSchemeNone)
      record->mPartitionScheme = kSchemeRAID;

    std::vector<DeviceInfo> list;
    AddDeviceInfo(&list, vendor, model, interconnect);
    SetDeviceFacts(record, medium, list);
  }
  return result;
}
