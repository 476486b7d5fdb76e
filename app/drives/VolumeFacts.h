// The facts of the volume a drive record's medium holds: for a mounted volume from the mount
// table, its name and its header; for an unmounted HFS or HFS Plus volume from its headers and
// its catalog; for another system's volume from its partition type. Every sector is read
// through the rebuild server (the global link); nothing read from the disk is trusted: counts,
// extents and node links are checked before use and every walk is bounded.
#pragma once
#include <cstdint>

#include "DriveInfoClass.h"
#include "IORegistry.h"
#include "core/StatusCodes.h"
#include "volume/VolumeHeaderLocation.h"

// A drive examined again finds no medium of its name.
constexpr StatusCode kNoMediumErr = -56;
// The status of a directory larger than half its device.
constexpr StatusCode kDirectoryTooLargeErr = 34;

// Records an examination error once: when the record has none yet (low 16 bits of
// mErrorCode), flag bit 1, the status's low 16 bits sign-extended, and the location when the
// record has none.
void RecordExamineError(DriveInfoClass* record, StatusCode status, uint16_t line);

// A mounted volume of the medium: mount point, names, file-system flags, counts, directory
// size and system version. *mounted false (and 0) when the device has no mount.
StatusCode ReadMountedVolumeFacts(const RegistryEntryRef& medium, const char* bsdName, DriveInfoClass* record,
                                  bool* mounted);
// An unmounted volume of a medium that can hold HFS, from its headers through the server.
StatusCode ReadUnmountedVolumeFacts(DriveInfoClass* record, uint64_t blockCount, uint32_t blockSize);
// A medium that holds another system's volume: its mount and its name by partition type.
StatusCode ReadForeignVolumeFacts(const RegistryEntryRef& medium, const char* bsdName, DriveInfoClass* record,
                                  bool* mounted);
// The HFS signatures of the device's headers, or of its final sectors.
StatusCode ProbeVolumeSignature(const RegistryEntryRef& medium, DriveInfoClass* record, const char* bsdName);
// The root folder's name from the catalog of the volume starting at volumeStart (sectors).
// 0 with the display name set; 2 without a name; -60 without an HFS Plus header; the read's
// or a malformed tree's status.
StatusCode ReadCatalogVolumeName(DriveInfoClass* record, const VolumeInfoBlock* mainHeader,
                                 const VolumeInfoBlock* altHeader, bool mainFailed, bool altFailed,
                                 uint64_t volumeStart);
// The partition's name in its whole disk's GUID partition map (main, else backup).
StatusCode ReadWholeDiskGPTName(DriveInfoClass* record);
StatusCode ReadGPTPartitionName(DriveInfoClass* record, const char* wholeDiskName);
// The bytes of the volume's special files (total) and of their used nodes (used).
// kDirectoryTooLargeErr (results 0) when they add up to more than half the device.
StatusCode ComputeDirectorySize(DriveInfoClass* record, const VolumeInfoBlock* header, uint64_t headerSector,
                                uint64_t blockCount, uint32_t blockSize, int64_t* total, int64_t* used);
// Whether a medium's content names an HFS volume: "hfs" in any case, or the HFS Plus type GUID.
bool ContentSaysHFS(const char* content);

// The name (UTF-8, at most size - 1 bytes, cut on a character boundary) of the file or folder
// with catalog node ID id on the mounted HFS Plus volume holding volumePath, from the ID's
// thread record. 0; 2 when the volume has no such ID (or the path is on no HFS Plus volume of
// a device); 22 for a missing argument; the read's or a malformed tree's status.
StatusCode FindNameByCatalogID(const char* volumePath, uint32_t id, char* buffer, size_t size);
