// File, folder and volume attributes by path, in the records the disk code reads them in,
// with Finder information in host byte order (file or folder layout by the object's kind).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/StatusCodes.h"

// Mount flags of a volume, as the disk code numbers them.
constexpr uint32_t kMountReadOnly = 0x1;
constexpr uint32_t kMountNoExec = 0x4;
constexpr uint32_t kMountNoSuid = 0x8;
constexpr uint32_t kMountNoDev = 0x10;
constexpr uint32_t kMountLocal = 0x1000;

// Index of the format word in capabilities[] and capabilitiesValid[].
constexpr int kVolumeCapabilitiesFormat = 0;
constexpr int kVolumeCapabilitiesInterfaces = 1;

struct FinderInfoDatesRecord {
  uint32_t script = 0;
  timespec creationTime{};
  timespec modificationTime{};
  uint8_t finderInfo[32] = {};
};

struct FileAttributesRecord {
  std::string name;
  uint32_t objectType = 0;
  uint32_t objectID[2] = {};      // {object number, generation}
  uint32_t parentID[2] = {};
  uint32_t script = 0;
  timespec creationTime{};
  timespec modificationTime{};
  uint8_t finderInfo[32] = {};    // file layout
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t accessMask = 0;
  uint32_t flags = 0;
  uint32_t userAccess = 0;
  uint32_t linkCount = 0;
  int64_t totalSize = 0;
  int64_t allocatedSize = 0;
  int64_t dataLength = 0;
  int64_t dataAllocatedSize = 0;
  int64_t resourceLength = 0;
  int64_t resourceAllocatedSize = 0;
};

struct DirectoryAttributesRecord {
  std::string name;
  uint32_t objectType = 0;
  uint32_t objectID[2] = {};
  uint32_t permanentID[2] = {};
  uint32_t parentID[2] = {};
  uint32_t script = 0;
  timespec creationTime{};
  timespec modificationTime{};
  uint8_t finderInfo[32] = {};    // folder layout
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t accessMask = 0;
  uint32_t flags = 0;
  uint32_t userAccess = 0;
  uint32_t linkCount = 0;
  uint32_t entryCount = 0;
  uint32_t mountStatus = 0;       // 1 when the folder is a mount point
};

struct DirectoryCountsRecord {
  uint32_t objectType = 0;
  uint32_t objectID[2] = {};
  uint32_t linkCount = 0;
  uint32_t entryCount = 0;
};

struct FileTimesRecord {
  timespec modificationTime{};
  timespec changeTime{};
  timespec accessTime{};
};

struct VolumeAttributesRecord {
  timespec creationTime{};
  timespec modificationTime{};
  uint32_t signature = 0;
  int64_t spaceFree = 0;
  int64_t spaceAvailable = 0;
  int64_t minimumAllocation = 0;
  int64_t allocationClump = 0;
  uint32_t fileCount = 0;
  uint32_t folderCount = 0;
  std::string mountPoint;
  std::string name;
  uint32_t mountFlags = 0;
  std::string mountedDevice;
  uint64_t encodingsUsed = 0;
  uint32_t capabilities[4] = {};
  uint32_t capabilitiesValid[4] = {};
  uint32_t attributesValid[5] = {};
  uint32_t attributesNative[5] = {};
};

struct VolumeInfoRecord {
  timespec creationTime{};
  uint32_t signature = 0;
  std::string name;
  uint32_t mountFlags = 0;
  uint32_t capabilities[4] = {};
  uint32_t capabilitiesValid[4] = {};
  uint32_t attributesValid[5] = {};
  uint32_t attributesNative[5] = {};
};

// Every call turns a system failure into its errno value. Calls that do not follow links
// examine a symbolic link itself.

// The first word of the object ID (links not followed); kInvalidArgumentErr (GetObjectID:
// kParamErr) without output.
StatusCode GetFileID(const char* path, uint32_t* fileID);
StatusCode GetObjectID(const char* path, uint32_t* objectID);

// The name of the volume that holds path; kInvalidArgumentErr when it is empty or had to be cut to
// fit.
StatusCode GetVolumeName(const char* path, char* name, size_t nameSize);
StatusCode FillVolumeAttributes(const char* path, VolumeAttributesRecord* record);
// kParamErr without arguments.
StatusCode GetVolumeInfo(const char* path, VolumeInfoRecord* record);

// Finder information is read into host order as file or folder information.
StatusCode GetFinderInfoAndDates(const char* path, FinderInfoDatesRecord* record);
// Writes the Finder information (in disk order) and the modification time. The creation
// time cannot be set on this host and is left as it is.
StatusCode SetFinderInfoAndDates(const char* path, const FinderInfoDatesRecord* record);

// kInvalidArgumentErr when path is a folder.
StatusCode GetFileAttributes(const char* path, FileAttributesRecord* record);
// What two copies of an item are compared by: the file attributes of any kind of item (a
// final link examined itself, Finder information as file information).
using CompareAttributeBlock = FileAttributesRecord;
// kInvalidArgumentErr for null arguments.
StatusCode GetCompareAttributes(const char* path, CompareAttributeBlock* block);

// kInvalidArgumentErr when path is not a folder.
StatusCode GetDirectoryAttributes(const char* path, DirectoryAttributesRecord* record);
StatusCode GetDirectoryCounts(const char* path, DirectoryCountsRecord* record);

// The 32 bytes of Finder information in host order; kInvalidArgumentErr (GetFinderInfoAttribute:
// kParamErr) without an output.
StatusCode GetFinderInfo(const char* path, uint8_t* finderInfo);
StatusCode GetFinderInfoAttribute(const char* path, uint8_t* finderInfo);

// kParamErr without arguments. Setting writes the modification and access times (a change time
// cannot be set on this host).
StatusCode GetFileTimes(const char* path, FileTimesRecord* record);
StatusCode SetFileTimes(const char* path, const FileTimesRecord* record);
