// The application's small queries about disks, volumes and the machine.
#include "DiskQueries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "AttributeList.h"
#include "ComponentWalk.h"
#include "DiskInterconnect.h"
#include "MachineIdentity.h"
#include "MediaProbe.h"
#include "MemoryFigures.h"
#include "PlixServerComm.h"
#include "RawDevice.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "host/ByteCountFormat.h"
#include "host/MediaRegistry.h"
#include "host/MountTable.h"
#include "hfs/VolumeSignatures.h"
#include "host/RegistryProperties.h"
#include "io/DiskDevice.h"
#include "volume/PartitionContent.h"

namespace {

// Answers questions about disks, volumes and the machine from the media registry, the mount table,
// media probes and direct sector reads. Registry queries read an entry's own properties or walk up
// its parents, and they clear their outputs first so that a failure leaves no old answer behind.
// Questions about a whole disk list its partitions and keep those whose content can hold a file
// system. Where the registry gives no block size, or the sectors themselves must be examined, the
// requests go through the rebuild server's link. The only state kept here between calls is the CRC
// table.
constexpr char kAPFSContainerGUID[] = "41504653-0000-11AA-AA11-00306543ECAC";
// The deepest chain of parents a walk up the registry follows.
constexpr int kMaxRegistryDepth = 64;
// Ticks per sector of the direct reads (the time-out the server is given).
constexpr uint32_t kDirectReadTicks = 7200;
constexpr size_t kDisplayNameMax = 255;

constexpr uint16_t kSigPartMap = 0x504D;   // 'PM'

bool SameLetter(char a, char b) {
  // A plain char above 0x7F can be negative, which tolower does not accept, hence the casts.
  return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  // The test for the text's end comes first, so a text shorter than the prefix fails there and is
  // not read past its terminator. An empty prefix matches any text.
  for (; *prefix; ++text, ++prefix)
    if (*text == '\0' || !SameLetter(*text, *prefix)) return false;
  return true;
}

bool EqualNoCase(const std::string& a, const char* b) {
  // With equal lengths the prefix test becomes a full comparison; without that test "Externally"
  // would equal "External".
  return a.size() == strlen(b) && StartsWithNoCase(a.c_str(), b);
}

uint32_t LoadLittle32(const uint8_t* p) {
  // Put together byte by byte, so neither the host's byte order nor the pointer's alignment
  // matters: 5C 00 00 00 gives 92.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// One 512-byte sector through the rebuild server.
StatusCode ReadDirectSector(PlixServerComm* link, const char* bsdName, uint64_t sector, uint8_t* buffer) {
  return ServerCommReadBlocks(link, bsdName, sector, 512, buffer, 0, kDirectReadTicks);
}

// Every partition of the whole disk as registry entries, in partition order.
std::vector<RegistryEntryRef> Descendants(const RegistryEntryRef& wholeDisk) {
  std::vector<RegistryEntryRef> result;
  std::string disk;
  std::vector<std::string> partitions;
  // The name comparison turns away an entry that is itself a partition; without it the caller
  // would get that partition's siblings. A partition whose entry cannot be found is left out
  // without an error.
  if (!wholeDisk || WholeDiskAndPartitions(wholeDisk->KernelName().c_str(), &disk, &partitions) != 0 ||
      disk != wholeDisk->KernelName())
    return result;
  for (const std::string& name : partitions)
    if (RegistryEntryRef entry = RegistryEntry::ForKernelName(name.c_str())) result.push_back(entry);
  return result;
}

// A leaf medium with a BSD name whose content can hold HFS or another file system.
bool IsListedVolumeMedium(const RegistryEntryRef& entry, char* bsdName) {
  // Both CopyPartitionBSDNames and CopyDeviceVolumeNames choose their media with this test, so
  // their lists rest on the same rule.
  bool leaf = false;
  int32_t partitionID = -1;
  GetLeafAndPartitionID(entry, &leaf, &partitionID);
  if (!leaf || GetBSDName(entry, bsdName) != 0 || bsdName[0] == '\0') return false;
  bool canHoldHFS = false, other = false;
  if (ClassifyPartition(entry, bsdName, &canHoldHFS, &other, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
    return false;
  return canHoldHFS || other;
}

}  // namespace

// ---- Registry media queries

StatusCode FindAncestorWithProperty(RegistryEntryRef entry, const char* key, RegistryType type,
                                    const RegistryValue* value, RegistryEntryRef* found) {
  if (!found) return kInvalidArgumentErr;
  found->reset();
  if (!entry || !key) return kInvalidArgumentErr;
  // The walk starts at the entry itself, so a whole disk asked for its "Whole" ancestor finds
  // itself. The depth limit ends the walk even if the parents formed a loop.
  for (int depth = 0; entry && depth < kMaxRegistryDepth; ++depth) {
    bool matches = false;
    // A failed comparison counts as no match and the walk goes on to the parent.
    const StatusCode status = RegistryPropertyMatches(entry, 0, key, type, value, &matches);
    if (status == 0 && matches) {
      *found = entry;
      return 0;
    }
    entry = entry->Parent();
  }
  // Finding nothing is also status 0, so a caller has to test *found and not only the status.
  return 0;
}

StatusCode GetMediaCoreStorageEncrypted(const RegistryEntryRef& entry, bool* encrypted) {
  if (!encrypted) return kInvalidArgumentErr;
  *encrypted = false;
  return GetRegistryBoolean(entry, 0, "CoreStorage Encrypted", encrypted);
}

StatusCode GetMediaEncrypted(const RegistryEntryRef& entry, bool* encrypted) {
  if (!encrypted) return kInvalidArgumentErr;
  *encrypted = false;
  if (GetRegistryBoolean(entry, 0, "Encrypted", encrypted) == 0) return 0;
  // Without a readable "Encrypted" property, a medium that is not open counts as encrypted: "Open"
  // false gives true, "Open" true gives false. With neither property the answer is false, and the
  // status is that of the "Open" lookup.
  bool open = false;
  const StatusCode status = GetRegistryBoolean(entry, 0, "Open", &open);
  *encrypted = status == 0 && !open;
  return status;
}

StatusCode GetMediaWritable(const RegistryEntryRef& entry, bool* writable) {
  if (!writable) return kInvalidArgumentErr;
  *writable = false;
  return GetRegistryBoolean(entry, 0, "Writable", writable);
}

StatusCode CopyMediaUUIDForBSDName(const char* bsdName, char* uuid) {
  if (!uuid) return kInvalidArgumentErr;
  uuid[0] = '\0';
  // The size includes the terminator, so a name of exactly kBSDNameSize characters is already too
  // long.
  if (!bsdName || bsdName[0] == '\0' || strlen(bsdName) >= kBSDNameSize) return kInvalidArgumentErr;
  const RegistryValue name = RegistryValue::String(bsdName);
  RegistryEntryRef entry;
  const StatusCode status = FindMediaWithProperty(0, false, false, "BSD Name", RegistryType::String, &name, &entry);
  if (status != 0) return status;
  if (!entry) return kNoSuchEntryErr;
  // A medium without a UUID is not an error: the status is 0 and the text empty, which the caller
  // has to tell apart from a real UUID.
  if (GetRegistryCString(entry, 0, "UUID", uuid, kMediaUUIDSize, RegistryTextEncoding::MacRoman) != 0)
    uuid[0] = '\0';
  return 0;
}

StatusCode FindMediaForLVGUUID(const char* uuidText, RegistryEntryRef* entry) {
  if (!entry) return kInvalidArgumentErr;
  entry->reset();
  if (!uuidText || uuidText[0] == '\0' || strlen(uuidText) >= kMediaUUIDSize) return kInvalidArgumentErr;
  const RegistryValue value = RegistryValue::String(uuidText);
  return FindMedia(0, false, "CoreStorage LVG UUID", RegistryType::String, &value, nullptr, entry);
}

RegistryEntryRef FindWholeDiskEntry(const char* bsdName) {
  RegistryEntryRef medium = FindMediaForBSDName(bsdName);
  if (!medium) return nullptr;
  const RegistryValue whole = RegistryValue::Boolean(true);
  RegistryEntryRef found;
  // The status is not needed, since found stays null unless an ancestor matched. A medium that is
  // itself the whole disk is returned unchanged.
  FindAncestorWithProperty(medium, "Whole", RegistryType::Boolean, &whole, &found);
  return found;
}

bool IsStartupWholeDisk(const RegistryEntryRef& entry) {
  if (!entry) {
    WriteLogMessage("Checking for boot partition on a root device failed - NULL\n");
    return false;
  }
  std::string rootDevice;
  const int status = KernelNameForFile("/", &rootDevice);
  if (status != 0) {
    WriteLogMessage("Checking for boot partition on a root device failed - %d\n", status);
    return false;
  }
  // The root file system usually sits on a partition, so its device is first traced up to the
  // whole disk. The entry passed in must be a whole disk too: a partition of the startup disk
  // gives false. Kernel names are compared, so it does not matter whether two lookups return the
  // same entry object.
  RegistryEntryRef rootWhole = FindWholeDiskEntry(rootDevice.c_str());
  return rootWhole && rootWhole->KernelName() == entry->KernelName();
}

StatusCode FindCoreStoragePhysicalVolumeUUID(const char* bsdName, char* uuid) {
  if (!uuid) return kInvalidArgumentErr;
  uuid[0] = '\0';
  RegistryEntryRef medium = FindMediaForBSDName(bsdName);
  if (!medium) return kNoSuchEntryErr;
  constexpr const char* kKey = "com.apple.corestorage.pv.uuid";
  std::vector<RegistryEntryRef> candidates{medium};
  // Whole here means having no parent; the "Whole" property is not consulted.
  const bool whole = medium->Parent() == nullptr;
  if (whole) {
    // A whole disk is searched in the order disk, then partitions, and the first UUID found wins.
    // A partition is searched only together with its direct parent, so a sibling's UUID is never
    // returned for it.
    for (const RegistryEntryRef& child : Descendants(medium)) candidates.push_back(child);
  } else {
    candidates.push_back(medium->Parent());
  }
  for (const RegistryEntryRef& candidate : candidates) {
    if (candidate && GetRegistryCString(candidate, 0, kKey, uuid, kMediaUUIDSize, RegistryTextEncoding::UTF8) == 0)
      return 0;
  }
  // The failed reads were all given this buffer, so it is emptied again before the failure is
  // reported.
  uuid[0] = '\0';
  return kNoSuchEntryErr;
}

// The content must match the GUID exactly, letter case included, unlike the scheme names in
// PartitionSchemeForContent. Any other readable content gives false with status 0.
StatusCode IsAPFSVolumeMedia(const RegistryEntryRef& entry, bool* isAPFS) {
  if (!isAPFS) return kInvalidArgumentErr;
  *isAPFS = false;
  char content[128] = {};
  const StatusCode status = GetMediaContent(entry, content, sizeof content);
  if (status != 0) return status;
  *isAPFS = strcmp(content, kAPFSContainerGUID) == 0;
  return 0;
}

StatusCode GetProtocolCharacteristics(const RegistryEntryRef& entry, uint32_t searchOptions,
                                      std::string* interconnect, std::string* location) {
  (void)searchOptions;  // the facts always come from the medium's disk
  if (interconnect) interconnect->clear();
  if (location) location->clear();
  if (!entry || (!interconnect && !location)) return kInvalidArgumentErr;
  DiskHardwareFacts facts;
  const int status = ReadDiskHardwareFacts(entry->KernelName().c_str(), &facts);
  // Whatever kept the facts from being read, the caller sees the same status as for a missing
  // property.
  if (status != 0) return kPropertyMissingErr;
  if (!facts.interconnect.empty()) {
    if (interconnect) *interconnect = facts.interconnect;
    if (location) *location = facts.location;
    return 0;
  }
  // A disk on a bus of no known kind: what it says of itself.
  if (facts.vendor.empty()) return kPropertyMissingErr;
  // Both vendor and model are required, whichever output was asked for. With a vendor but no model
  // the call fails after the location has been filled, so the outputs count only when the status
  // is 0.
  if (location) *location = facts.vendor;
  if (facts.model.empty()) return kPropertyMissingErr;
  if (interconnect) *interconnect = facts.model;
  return 0;
}

bool IsEjectableOrExternal(RegistryEntryRef entry, const char* bsdName) {
  if (!entry) {
    if (!bsdName) return false;
    entry = FindMediaForBSDName(bsdName);
    if (!entry) return false;
  }
  bool removable = false;
  // Removable media are accepted before the startup test below, so a removable startup disk still
  // gives true.
  if (GetRegistryBoolean(entry, 0, "Removable", &removable) == 0 && removable) return true;
  std::string location;
  if (GetProtocolCharacteristics(entry, kRegistrySearchAncestors, nullptr, &location) != 0) return false;
  if (!EqualNoCase(location, "External")) return false;
  const RegistryValue whole = RegistryValue::Boolean(true);
  RegistryEntryRef wholeDisk;
  // An external disk that the system was started from is not reported as external. If no whole
  // disk can be found above the entry, the external location alone decides.
  FindAncestorWithProperty(entry, "Whole", RegistryType::Boolean, &whole, &wholeDisk);
  return !(wholeDisk && IsStartupWholeDisk(wholeDisk));
}

StatusCode CopyPartitionBSDNames(const RegistryEntryRef& wholeDisk, std::vector<std::string>* names) {
  if (!names) return kInvalidArgumentErr;
  names->clear();
  if (!wholeDisk) return kInvalidArgumentErr;
  for (const RegistryEntryRef& medium : Descendants(wholeDisk)) {
    char bsdName[kBSDNameSize] = {};
    if (IsListedVolumeMedium(medium, bsdName)) names->push_back(bsdName);
  }
  // An empty list is reported as kNoSuchEntryErr, so status 0 promises at least one name.
  return names->empty() ? kNoSuchEntryErr : 0;
}

// Only the beginning of the content is compared, ignoring letter case, so text after the scheme's
// name does not change the answer.
uint32_t PartitionSchemeForContent(const char* content) {
  if (!content) return kVolumeNamesSchemeUnknown;
  // The disk's content is named both ways: the registry says "Apple_partition_scheme".
  if (StartsWithNoCase(content, "Apple_partition_map") || StartsWithNoCase(content, "Apple_partition_scheme"))
    return kVolumeNamesSchemeApple;
  if (StartsWithNoCase(content, "GUID_partition_scheme")) return kVolumeNamesSchemeGUID;
  if (StartsWithNoCase(content, "FDisk_partition_scheme")) return kVolumeNamesSchemeFDisk;
  return kVolumeNamesSchemeUnknown;
}

StatusCode CopyDeviceVolumeNames(const RegistryEntryRef& wholeDisk, const char* separator, const char* placeholder,
                                 std::string* names, uint16_t* count, uint32_t* scheme) {
  // Cleared before the arguments are checked, so even a refused call leaves no old names, count or
  // scheme.
  if (names) names->clear();
  if (count) *count = 0;
  if (scheme) *scheme = kVolumeNamesSchemeUnknown;
  if (!wholeDisk || !names) return kInvalidArgumentErr;
  uint16_t found = 0;
  for (const RegistryEntryRef& medium : Descendants(wholeDisk)) {
    char bsdName[kBSDNameSize] = {};
    if (!IsListedVolumeMedium(medium, bsdName)) continue;
    std::string name;
    if (CopyDiskArbName(bsdName, &name) != 0) {
      WriteLogMessage("Could not get disk name for device %s\n", EscapeLogText(bsdName).c_str());
      continue;
    }
    // The separator goes before each name but the first, so skipped media leave no stray
    // separators: "A" and "B" with ", " give "A, B".
    if (found > 0 && separator) names->append(separator);
    names->append(name);
    // Stops at 65,535, because wrapping to 0 would make the test below take a full list for an
    // empty one.
    if (found < UINT16_MAX) ++found;
  }
  if (scheme) {
    bool leaf = false, isWhole = false;
    int32_t partitionID = -1;
    GetLeafAndPartitionID(wholeDisk, &leaf, &partitionID);
    // The scheme is looked up only on a whole disk that is not a leaf. A failure here leaves it
    // unknown and does not change the call's status.
    if (!leaf && GetRegistryBoolean(wholeDisk, 0, "Whole", &isWhole) == 0 && isWhole) {
      char content[128] = {};
      if (GetMediaContent(wholeDisk, content, sizeof content) == 0) *scheme = PartitionSchemeForContent(content);
    }
  }
  if (count) *count = found;
  if (found == 0) {
    // With a placeholder the call succeeds but the count stays 0, which is how a caller tells the
    // placeholder from a real name.
    if (!placeholder) return kNoSuchEntryErr;
    *names = placeholder;
  }
  return 0;
}

StatusCode CopyMacModelAndSerialNumber(std::string* model, std::string* serialNumber) {
  if (model) model->clear();
  if (serialNumber) serialNumber->clear();
  if (!model && !serialNumber) {
    WriteLogMessage("Error retrieving Macintosh model and serial number\n");
    return kInvalidArgumentErr;
  }
  std::string product, machineClass;
  // The model is read even when only the serial number is wanted, so a failure here ends both
  // requests.
  if (!GetMachineModel(&product, &machineClass)) {
    WriteLogMessage("Error retrieving Macintosh model and serial number\n");
    return kNoSuchEntryErr;
  }
  // A NUL byte inside the text would cut it short wherever it is used as a C string.
  product.erase(std::remove(product.begin(), product.end(), '\0'), product.end());
  // The model is stored before the serial number is read, so it stays filled in when that read
  // fails.
  if (model) *model = CutUTF8(product, kDiskHardwareTextMax);
  if (serialNumber) {
    std::string serial;
    const int32_t status = GetFirmwareSerialNumber(&serial);
    if (status != 0) {
      WriteLogMessage("Error retrieving Macintosh model and serial number\n");
      return status;
    }
    *serialNumber = CutUTF8(serial, kDiskHardwareTextMax);
  }
  return 0;
}

StatusCode CopyDiskArbName(const char* bsdName, std::string* name) {
  if (!name) return kParamErr;
  *name = "Unknown Name";
  // Each failure from here on leaves "Unknown Name" in *name, so the text is never empty.
  if (!bsdName || CheckKernelDeviceName(bsdName, nullptr) != 0) return kDiskArbNoNameErr;
  MediaProbeResult probe;
  if (ProbeMediaPreferringDatabase(bsdName, &probe) != 0) return kDiskArbNoNameErr;
  const std::string label = CutUTF8(probe.label, kDisplayNameMax);
  const std::string partitionName = CutUTF8(probe.partitionName, kDisplayNameMax);
  // The file system's label comes before the partition's name. Both were cut before this test, so
  // the one chosen is not empty after the cut.
  if (!label.empty()) {
    *name = label;
  } else if (!partitionName.empty()) {
    *name = partitionName;
  } else {
    return kDiskArbNoNameErr;
  }
  return 0;
}

// ---- Geometry and direct looks at a device

StatusCode GetDeviceBlockSizeAndCount(const char* bsdName, const RegistryEntryRef& givenEntry, uint32_t* blockSize,
                                      uint64_t* blockCount) {
  if (blockSize) *blockSize = 0;
  if (blockCount) *blockCount = 0;
  if (!blockSize || !blockCount) return kInvalidArgumentErr;
  RegistryEntryRef entry = givenEntry;
  // A given entry takes precedence; the name is looked up only without one.
  if (!entry && bsdName) entry = FindMediaForBSDName(bsdName);
  bool fromRegistry = false;
  if (entry) {
    uint64_t size = 0, preferred = 0;
    // The zero test protects the division, and the upper limit protects the narrowing to 32 bits.
    // The count is rounded down: 1,000,000 bytes in blocks of 512 give 1,953, and the last 64
    // bytes are not counted.
    if (GetRegistryNumber(entry, 0, "Preferred Block Size", kRegistryNumber64, &preferred) == 0 &&
        GetRegistryNumber(entry, 0, "Size", kRegistryNumber64, &size) == 0 && preferred != 0 &&
        preferred <= UINT32_MAX) {
      *blockSize = static_cast<uint32_t>(preferred);
      *blockCount = size / preferred;
      fromRegistry = true;
    }
  }
  if (fromRegistry) return 0;
  if (bsdName) {
    PlixServerComm* link = GlobalServerComm();
    if (!link) return kSCNotConnected;
    return ServerCommGetDeviceInfo(link, bsdName, blockSize, blockCount);
  }
  // An entry without usable figures and without a name to ask the server about gives status 0 with
  // both outputs 0, so callers have to test the values as well.
  return entry ? 0 : kNoSuchEntryErr;
}

uint64_t FinalSectorSearchCount(uint64_t sectorCount, uint32_t blockSize) {
  const uint64_t size = blockSize == 0 ? 0 : sectorCount;  // sectorCount is in 512-byte sectors
  // Limited to the largest value, since a wrapped product would make a huge device look small and
  // choose the wrong divisor.
  const uint64_t bytes = size > UINT64_MAX / 512 ? UINT64_MAX : size * 512;
  uint64_t divisor = 8192;
  // The limits are exclusive and the count drops where the divisor changes: exactly 2^40 bytes are
  // 2^31 sectors, and divided by 65,536 they give 32,768, while one sector more is divided by
  // 262,144 and gives 8,192.
  if (bytes > (uint64_t{1} << 44)) {
    divisor = 1048576;
  } else if (bytes > (uint64_t{1} << 42)) {
    divisor = 524288;
  } else if (bytes > (uint64_t{1} << 40)) {
    divisor = 262144;
  } else if (bytes > 536870912000ull) {
    divisor = 65536;
  } else if (bytes > 107374182400ull) {
    divisor = 32768;
  }
  uint64_t count = sectorCount / divisor;
  // At least 64 sectors are searched, but never more than the device has: 204,800 sectors give 25,
  // raised to 64, and a device of 10 sectors gives 10.
  if (count < 64) count = 64;
  return count < sectorCount ? count : sectorCount;
}

bool IsUnpartitionedHFSDevice(const RegistryEntryRef& entry, const char* bsdName) {
  PlixServerComm* link = GlobalServerComm();
  if (!link || !bsdName) return false;
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  const StatusCode geometry = GetDeviceBlockSizeAndCount(bsdName, entry, &blockSize, &blockCount);
  if (geometry != 0 || blockSize == 0 || blockCount == 0) {
    WriteLogMessage("Direct disk check failure. %s (%d) (%u) (%llu)\n", EscapeLogText(bsdName).c_str(), geometry,
                    blockSize, static_cast<unsigned long long>(blockCount));
    return false;
  }
  if (blockSize < 512) blockSize = 512;
  // Keeps the product in the next step within 64 bits.
  if (blockCount > UINT64_MAX / blockSize) return false;
  // All reads below count in 512-byte sectors whatever the device's block size: 1,000 blocks of
  // 4,096 bytes are 8,000 sectors.
  const uint64_t sectorCount = blockCount * blockSize / 512;
  // The reads below use sectors 0 to 2 and count back from the end, so a smaller device would have
  // them meet or run below zero.
  if (sectorCount < 4) return false;
  uint8_t sector[512];

  // An HFS volume has its header 1,024 bytes from its start, which is sector 2 when the volume
  // fills the device. A partition map entry there, "EFI PART" in sector 1 or the 55 AA mark at the
  // end of sector 0 shows a partitioned disk instead. A read that fails decides nothing, and the
  // search goes on at the device's end.
  if (ReadDirectSector(link, bsdName, 2, sector) == 0) {
    const uint16_t signature = LoadBE16(sector);
    if (IsHFSFamilySignature(signature)) return true;
    if (signature == kSigPartMap) return false;
    if (ReadDirectSector(link, bsdName, 1, sector) == 0) {
      if (memcmp(sector, "EFI PART", 8) == 0) return false;
      if (ReadDirectSector(link, bsdName, 0, sector) == 0 && sector[510] == 0x55 && sector[511] == 0xAA)
        return false;
    }
  }
  // The alternate header lies 1,024 bytes before the volume's end, so it can identify the volume
  // when sector 2 is damaged.
  if (ReadDirectSector(link, bsdName, sectorCount - 2, sector) == 0 &&
      IsHFSFamilySignature(LoadBE16(sector)))
    return true;

  // A volume smaller than its device leaves its alternate header among the final sectors.
  const uint64_t toSearch = FinalSectorSearchCount(sectorCount, blockSize);
  uint64_t failed = 0;
  for (uint64_t i = 0; i < toSearch; ++i) {
    const uint64_t readNumber = i + 1;
    // Gives up once the first 17 reads have all failed, saving thousands of slow attempts on a
    // dead device. A single good read keeps failed below i from then on, so later bad sectors are
    // only skipped.
    if (readNumber >= 18 && failed >= i) {
      WriteLogMessage(
          "All sectors in the final sectors of device %s are bad. Alternate search cannot be executed.\n",
          EscapeLogText(bsdName).c_str());
      return false;
    }
    if (ReadDirectSector(link, bsdName, sectorCount - 1 - i, sector) != 0) {
      ++failed;
      continue;
    }
    // A GPT disk keeps a backup header in its last sector, which this backward search reads first.
    // Such a disk is partitioned, so an HFS signature further in must not count.
    if (memcmp(sector, "EFI PART", 8) == 0) return false;
    if (IsHFSFamilySignature(LoadBE16(sector))) return true;
  }
  return false;
}

StatusCode IsDOSBootSector(const char* bsdName, bool* isDOS, std::string* name) {
  if (isDOS) *isDOS = false;
  if (name) name->clear();
  if (!bsdName || !isDOS) return kInvalidArgumentErr;
  DiskDevice device(bsdName);
  const StatusCode usable = device.CheckSource();
  if (usable != 0) return usable;
  uint64_t blockSize = device.NativeBlockSize();
  // An odd block size falls back to 512. Any size accepted is at least that, which keeps the reads
  // of bytes 510 and 511 inside the buffer.
  if (blockSize < 512 || blockSize % 512 != 0 || blockSize > 65536) blockSize = 512;
  std::vector<uint8_t> block(blockSize);
  const StatusCode status = device.ReadSectors(block.data(), 0, blockSize / 512, nullptr, false);
  if (status != 0) return status;
  // The 55 AA mark also ends a master boot record, so it is not enough alone. A DOS boot sector
  // also starts with a jump, E9 or EB, and has eight bytes of maker's text at offset 3, such as
  // "MSDOS5.0", which must be printable ASCII.
  const bool jump = block[0] == 0xE9 || block[0] == 0xEB;
  bool printable = true;
  for (int i = 3; i < 11; ++i)
    if (block[i] < 0x20 || block[i] > 0x7E) printable = false;
  *isDOS = block[510] == 0x55 && block[511] == 0xAA && jump && printable;
  if (*isDOS && name) *name = "DOS";
  return 0;
}

// ---- Mount table, volumes and paths

StatusCode GetMountPointForBSDName(const char* bsdName, char* buffer, size_t bufferSize) {
  return GetMountPoint(bsdName, buffer, bufferSize);
}

StatusCode CopyMountPointString(const char* bsdName, std::string* mountPoint) {
  if (!mountPoint) return kNoSuchEntryErr;
  mountPoint->clear();
  char buffer[1024] = {};
  const StatusCode status = GetMountPoint(bsdName, buffer, sizeof buffer);
  if (status == 0) *mountPoint = buffer;
  return status;
}

StatusCode GetVolumeNameAtPath(const char* path, char* buffer, size_t bufferSize) {
  if (!path || !buffer || bufferSize == 0) return kParamErr;
  VolumeAttributes attributes;
  const int status = ReadVolumeAttributes(path, &attributes);
  if (status != 0) return status;
  if (attributes.name.empty()) return kInvalidArgumentErr;
  // One byte is kept back for the terminator that the copy adds: a 16-byte buffer takes 15 bytes
  // of name. On each failure above the buffer is left untouched.
  const std::string name = CutUTF8(attributes.name, bufferSize - 1);
  memcpy(buffer, name.c_str(), name.size() + 1);
  return 0;
}

StatusCode StatPathByComponents(const char* path, ItemFacts* facts) {
  if (!path || !facts) return kParamErr;
  return PathFactsByComponents(path, facts);
}

// ---- System facts, time and checksums

bool IsSafeBoot() { return false; }

StatusCode LogMemoryStatistics() {
  HostMemoryFigures figures;
  const int status = ReadHostMemoryFigures(&figures);
  if (status != 0) {
    WriteLogMessage("The host's memory figures could not be read. (%d)\n", status);
    return status;
  }
  auto text = [](uint64_t bytes) {
    std::string formatted;
    FormatByteCount(bytes, &formatted, false, true, true);
    return formatted;
  };
  // Inactive memory counts as used, and the free figure is logged as it was read, not worked out
  // from a total.
  const uint64_t used = figures.wired + figures.active + figures.inactive;
  WriteLogMessage("Wired PhysicalMemory = %s\n", text(figures.wired).c_str());
  WriteLogMessage("Active PhysicalMemory = %s\n", text(figures.active).c_str());
  WriteLogMessage("Inactive PhysicalMemory = %s\n", text(figures.inactive).c_str());
  WriteLogMessage("PhysicalMemory Used = %s\n", text(used).c_str());
  WriteLogMessage("Free Physical Memory = %s\n\n", text(figures.free).c_str());
  return 0;
}

uint32_t UnixToHFSTime(uint32_t unixSeconds) {
  // Moves the start of counting from 1970 to 1904, so 1 becomes 2,082,844,801. Zero stays zero, so
  // an unset date does not turn into a real one.
  return unixSeconds == 0 ? 0 : unixSeconds + 2082844800u;
}

uint32_t UpdateCRC32(uint32_t crc, const uint8_t* bytes, size_t length) {
  // Longer data must be passed in pieces of at most 8,192 bytes, each call getting the previous
  // result. A refused call returns 0, not the running value.
  if (length > 8192) return 0;
  if (!bytes) return length == 0 ? crc : 0;
  // Built once, on the first call that gets this far. Each entry is the effect of one byte: 128
  // shifts down to 1 in seven steps, and the eighth turns it into 0xEDB88320.
  static const auto kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    return table;
  }();
  // Inverting on entry and again on return lets calls be chained: the second inversion of one call
  // is undone by the first of the next. A new checksum therefore starts from 0.
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t ComputeGPTHeaderCRC(const uint8_t* header, size_t bufferSize) {
  if (!header || bufferSize < 92) return 0;
  const uint32_t headerSize = LoadLittle32(header + 12);
  // The lower limit guarantees that the checksum field at bytes 16 to 19 exists, and the upper one
  // keeps the copy inside the caller's buffer.
  if (headerSize < 92 || headerSize > bufferSize) return 0;
  std::vector<uint8_t> copy(header, header + headerSize);
  // The header's checksum is defined with its own field taken as zero. Clearing it in a copy
  // leaves the caller's header, and the stored value to compare with, unchanged.
  memset(copy.data() + 16, 0, 4);
  // A header size above 8,192 gives 0 here, the same answer as for a header refused above.
  return UpdateCRC32(0, copy.data(), copy.size());
}
