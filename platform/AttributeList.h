// Attributes of files, folders and volumes by path: statx for the inode's facts, getxattr for
// the Finder information, statvfs and the mount table for the volume. Finder information is
// the 32 bytes of the Mac's "com.apple.FinderInfo" attribute, read under every name a file system
// may hold it (AppleAttributeNames.h; written as "osx.com.apple.FinderInfo", as mounted HFS Plus volumes
// publish it) in disk order; a resource fork is the "<path>/rsrc" file those volumes show.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Object types as the disk code numbers them.
constexpr uint32_t kObjectTypeNone = 0;
constexpr uint32_t kObjectTypeRegular = 1;
constexpr uint32_t kObjectTypeDirectory = 2;
constexpr uint32_t kObjectTypeBlock = 3;
constexpr uint32_t kObjectTypeCharacter = 4;
constexpr uint32_t kObjectTypeLink = 5;
constexpr uint32_t kObjectTypeSocket = 6;
constexpr uint32_t kObjectTypeFifo = 7;

// Object flags as the disk code numbers them (no-dump, immutable, append-only).
constexpr uint32_t kObjectFlagNoDump = 0x1;
constexpr uint32_t kObjectFlagImmutable = 0x2;
constexpr uint32_t kObjectFlagAppend = 0x4;

struct ObjectAttributes {
  std::string name;              // the last component of the path
  uint32_t objectType = kObjectTypeNone;
  uint64_t objectID = 0;         // inode number
  uint64_t device = 0;           // the device number of the file system that holds it
  uint64_t parentID = 0;         // the containing folder's inode; 1 for a volume's root
  timespec creationTime{};       // zero when the file system keeps none
  timespec modificationTime{};
  timespec changeTime{};
  timespec accessTime{};
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t accessMask = 0;       // permission bits
  uint32_t flags = 0;            // kObjectFlag...
  uint32_t userAccess = 0;       // R_OK | W_OK | X_OK as this process may use it
  uint32_t linkCount = 0;
  uint64_t dataLength = 0;
  uint64_t dataAllocatedSize = 0;
  uint64_t resourceLength = 0;
  uint64_t resourceAllocatedSize = 0;
  uint32_t entryCount = 0;       // folders: entries other than "." and ".."
  uint64_t resourceAttributeLength = 0;  // kReadResourceForkAttribute
  bool isMountRoot = false;
  uint8_t finderInfo[32] = {};   // disk order; zeros when the object has none
};

// What ReadObjectAttributes fills besides the statx facts.
constexpr unsigned kReadFinderInfo = 0x1;
constexpr unsigned kReadResourceFork = 0x2;
constexpr unsigned kReadEntryCount = 0x4;
constexpr unsigned kReadParent = 0x8;
// The length of the resource fork as the "com.apple.ResourceFork" attribute holds it (links not
// followed), found in the same listing of the item's attributes as the Finder information. An
// attribute that is absent, not kept by the file system or not readable by this process reads
// as 0. Followed like the rest when followLinks is given.
constexpr unsigned kReadResourceForkAttribute = 0x10;

// 0 or the errno value of the first call that failed. Without followLinks a symbolic link
// is examined itself.
int ReadObjectAttributes(const char* path, bool followLinks, unsigned what, ObjectAttributes* attributes);

// Writes the Finder information (disk order). 0 or errno.
int WriteFinderInfo(const char* path, bool followLinks, const uint8_t finderInfo[32]);

// Sets the modification and access times (either may be null to keep it). 0 or errno.
int WriteObjectTimes(const char* path, bool followLinks, const timespec* modificationTime,
                     const timespec* accessTime);

struct VolumeAttributes {
  timespec creationTime{};
  timespec modificationTime{};
  uint64_t spaceFree = 0;
  uint64_t spaceAvailable = 0;
  uint64_t minimumAllocation = 0;
  uint64_t allocationClump = 0;
  uint32_t fileCount = 0;
  uint32_t folderCount = 0;
  std::string mountPoint;
  std::string name;              // the volume's label
  std::string mountedDevice;     // "/dev/<name>" for a block device
  std::vector<uint8_t> volumeHeader;  // the 512 bytes at byte 1024 of the device; empty when unread
  std::string deviceName;        // its kernel name; empty when it is no block device
  bool readOnly = false;
  bool noSuid = false;
  bool noDev = false;
  bool noExec = false;
};

// The attributes of the volume that holds path (the path is followed). 0, or errno (ENOENT when
// the volume is not in the mount table).
int ReadVolumeAttributes(const char* path, VolumeAttributes* attributes);
