// The application's small queries about disks, volumes and the machine: registry properties of
// media (encryption, writability, UUIDs, Core Storage and APFS content, interconnect), the
// whole disk of a volume and the volumes of a whole disk, the machine's model and serial
// number, device geometry, two direct looks at a device's first sectors (HFS without a
// partition map, DOS boot sector), mount-table look-ups, a path walk, system facts, the HFS
// time conversion and the CRC-32 of GUID partition tables.
//
// Statuses: 0; 2 not found; 6 property missing; 12 no memory; 22 bad argument or wrong
// property type; -50 missing argument; errno values from the system. Outputs are cleared
// first. Raw sector reads go through the rebuild server (the global link), never to the device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FolderDescriptors.h"
#include "IORegistry.h"
#include "core/StatusCodes.h"

constexpr size_t kMediaUUIDSize = 37;

// Partition scheme codes of CopyDeviceVolumeNames.
constexpr uint32_t kVolumeNamesSchemeUnknown = 0;
constexpr uint32_t kVolumeNamesSchemeGUID = 1;
constexpr uint32_t kVolumeNamesSchemeApple = 2;
constexpr uint32_t kVolumeNamesSchemeFDisk = 3;

// CopyDiskArbName's status when the device has no name (or is unknown).
constexpr StatusCode kDiskArbNoNameErr = 4907;

// ---- Registry media queries

// The entry itself or its nearest ancestor whose property matches value (strings without
// case, data byte for byte, booleans); 0 with a null result when none does. 22 without entry
// or output.
StatusCode FindAncestorWithProperty(RegistryEntryRef entry, const char* key, RegistryType type,
                                    const RegistryValue* value, RegistryEntryRef* found);
StatusCode GetMediaCoreStorageEncrypted(const RegistryEntryRef& entry, bool* encrypted);
// "Encrypted"; when that cannot be read, the negation of "Open" (whose status is answered).
StatusCode GetMediaEncrypted(const RegistryEntryRef& entry, bool* encrypted);
StatusCode GetMediaWritable(const RegistryEntryRef& entry, bool* writable);
// The "UUID" of the medium of that name into a 37-byte buffer; a medium without one gives 0
// and an empty text; 2 when there is no such medium.
StatusCode CopyMediaUUIDForBSDName(const char* bsdName, char* uuid);
StatusCode FindMediaForLVGUUID(const char* uuidText, RegistryEntryRef* entry);
// The whole disk holding the medium of that name; null when either is not found.
RegistryEntryRef FindWholeDiskEntry(const char* bsdName);
// Whether entry is the whole disk of the volume mounted at "/".
bool IsStartupWholeDisk(const RegistryEntryRef& entry);
// The Core Storage physical volume UUID published on the medium, its partitions or its disk;
// 2 when none is.
StatusCode FindCoreStoragePhysicalVolumeUUID(const char* bsdName, char* uuid);
// Whether the medium's content is the APFS container type GUID.
StatusCode IsAPFSVolumeMedia(const RegistryEntryRef& entry, bool* isAPFS);
// The disk's interconnect ("SATA", "USB", "FireWire", "NVMe", "Virtual Interface") and location
// ("Internal", "External", a loop device's backing file); a disk on another bus answers its
// model as interconnect and its vendor as location (6 when it names no vendor or model).
// 22 with a null entry or both outputs null.
StatusCode GetProtocolCharacteristics(const RegistryEntryRef& entry, uint32_t searchOptions,
                                      std::string* interconnect, std::string* location);
// Removable media, and media outside the machine unless they hold the startup volume.
bool IsEjectableOrExternal(RegistryEntryRef entry, const char* bsdName);
// The leaf media of the whole disk that can hold HFS or another file system, in order.
// 22 without entry or output; 2 when there is none.
StatusCode CopyPartitionBSDNames(const RegistryEntryRef& wholeDisk, std::vector<std::string>* names);
// The display names of those media joined by the separator, their count, and the disk's scheme
// code (optional). With no name the placeholder is the result; 2 when there is none either.
StatusCode CopyDeviceVolumeNames(const RegistryEntryRef& wholeDisk, const char* separator, const char* placeholder,
                                 std::string* names, uint16_t* count, uint32_t* scheme);
// The scheme code of a whole disk's content name.
uint32_t PartitionSchemeForContent(const char* content);
// The firmware's product name (NULs removed) and serial number (readable by root only); each
// output optional. 22 when both are null, 2 when the firmware names no product.
StatusCode CopyMacModelAndSerialNumber(std::string* model, std::string* serialNumber);

// The device's display name: its volume label, else its partition name, else "Unknown Name"
// with kDiskArbNoNameErr. Each cut on a character boundary to 255 bytes.
StatusCode CopyDiskArbName(const char* bsdName, std::string* name);

// ---- Geometry and direct looks at a device

// Block size and count from the registry, else (with a name) from the rebuild server.
// 2 without entry and name.
StatusCode GetDeviceBlockSizeAndCount(const char* bsdName, const RegistryEntryRef& entry, uint32_t* blockSize,
                                      uint64_t* blockCount);
// Whether the device holds an HFS, HFS Plus or HFSX volume without a partition map.
bool IsUnpartitionedHFSDevice(const RegistryEntryRef& entry, const char* bsdName);
// How many of a device's final 512-byte sectors the search for a smaller volume's alternate
// header reads (at most the device's sectors).
uint64_t FinalSectorSearchCount(uint64_t sectorCount, uint32_t blockSize);
// Whether the device's first block is a DOS boot sector; then the name "DOS" (optional).
StatusCode IsDOSBootSector(const char* bsdName, bool* isDOS, std::string* name);

// ---- Mount table, volumes and paths

StatusCode GetMountPointForBSDName(const char* bsdName, char* buffer, size_t bufferSize);
// 2 without output.
StatusCode CopyMountPointString(const char* bsdName, std::string* mountPoint);
// The label of the volume holding path, cut on a character boundary to size − 1 bytes.
// -50 null path or buffer; 22 when the volume has no name; the errno value of the look-up.
StatusCode GetVolumeNameAtPath(const char* path, char* buffer, size_t bufferSize);
// Facts of the path, walked a component at a time from an open folder (no change of the
// working folder; paths past the system's path limit reach). -50 null arguments; errno.
StatusCode StatPathByComponents(const char* path, ItemFacts* facts);

// ---- System facts, time and checksums

// There is no safe boot here: false.
bool IsSafeBoot();
// Five log lines of the host's memory use; 0 or the status of reading it.
StatusCode LogMemoryStatistics();
uint32_t UnixToHFSTime(uint32_t unixSeconds);
// CRC-32 (zlib's): start with 0 and chain; a length above 8192 gives 0 without reading.
uint32_t UpdateCRC32(uint32_t crc, const uint8_t* bytes, size_t length);
// The header's CRC with its CRC field counted as 0; 0 for a null header or a HeaderSize
// outside 92 .. bufferSize.
uint32_t ComputeGPTHeaderCRC(const uint8_t* header, size_t bufferSize);
