// The preview browser's file-system probes: attribute records of files and folders (host byte
// order, Finder information turned to host order), lock flags, access, sizes, the volume a
// path lies on and which mounted volumes the browser lists. Results are 0, an errno value or
// the status named at each function.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

inline constexpr int kProbeParamErr = -50;
inline constexpr uint32_t kObjectTypeDirectoryValue = 2;   // VDIR
inline constexpr uint16_t kFinderInvisibleBit = 0x4000;
inline constexpr uint32_t kHiddenFlag = 0x8000;             // UF_HIDDEN
inline constexpr uint32_t kLockFlags = 0x20002;             // UF_IMMUTABLE | SF_IMMUTABLE
inline constexpr uint64_t kSmallRAMDiskBytes = 6291456;     // RAM disks this small stay hidden
inline constexpr char kHideMarker[] = "/private/.DVDHideMe";

// Record sizes the records stand for; a record whose length is below its minimum is refused.
inline constexpr uint32_t kFullFileAttrsSize = 1824;
inline constexpr uint32_t kFullFileAttrsMinimum = 224;
inline constexpr uint32_t kFullDirectoryAttrsSize = 1168;
inline constexpr uint32_t kFullDirectoryAttrsMinimum = 144;
inline constexpr uint32_t kFileSizeAttrsSize = 52;
inline constexpr uint32_t kItemIdentityAttrsSize = 1092;
inline constexpr uint32_t kItemIdentityAttrsMinimum = 69;

// Finder flags (host order) of 32 bytes of Finder information in host order.
uint16_t FinderFlagsOf(const uint8_t finderInfo[32]);

struct FullFileAttrs {
  uint32_t length = 0;
  std::string name;            // the name the file system reports (bytes)
  uint32_t deviceID = 0;
  uint32_t objectType = 0;
  uint32_t objectID[2] = {};
  uint32_t parentID[2] = {};
  uint32_t textEncoding = 0;
  timespec creationTime{}, modificationTime{}, changeTime{}, accessTime{}, backupTime{};
  uint8_t finderInfo[32] = {};  // host order, file layout
  uint32_t owner = 0, group = 0, accessMask = 0, flags = 0, userAccess = 0, linkCount = 0;
  int64_t totalSize = 0, totalAllocatedSize = 0, dataLength = 0, dataAllocatedSize = 0;
  int64_t resourceLength = 0, resourceAllocatedSize = 0;
};

struct FullDirectoryAttrs {
  uint32_t length = 0;
  std::string name;
  uint32_t deviceID = 0;
  uint32_t objectType = 0;
  uint32_t objectID[2] = {};
  uint32_t permanentID[2] = {};
  uint32_t parentID[2] = {};
  uint32_t textEncoding = 0;
  timespec creationTime{}, modificationTime{}, changeTime{}, accessTime{};
  uint8_t finderInfo[32] = {};  // host order, folder layout
  uint32_t owner = 0, group = 0, accessMask = 0, flags = 0, userAccess = 0, linkCount = 0;
  uint32_t entryCount = 0, mountStatus = 0;
};

// What the directory iterator hands its delegates: one of the two by the folder flag.
struct FullFSItemAttrs {
  FullFileAttrs file;
  FullDirectoryAttrs directory;
};

struct FileSizeAttrs {
  uint32_t length = 0;
  int64_t totalSize = 0, totalAllocatedSize = 0, dataLength = 0, dataAllocatedSize = 0;
  int64_t resourceLength = 0, resourceAllocatedSize = 0;
};

struct ItemIdentityAttrs {
  uint32_t length = 0;
  std::string name;
  uint32_t deviceID = 0;
  uint32_t objectType = 0;
  uint32_t objectID[2] = {};
  uint32_t parentID[2] = {};
  uint8_t finderInfo[32] = {};  // host order, file layout
};

int getFileFlags(const char* path, uint32_t* flags);           // 22 without arguments
int setFileFlags(const char* path, uint32_t flags);            // 22 without a path
int getUserAccess(const char* path, uint32_t* bits, bool followLinks);
bool hasWriteAccess(const char* path, bool followLinks);
bool hasReadAccess(const char* path, bool followLinks);
int getFileSizes(const char* path, FileSizeAttrs* sizes);      // -50 without arguments
int getFullFileAttrs(const char* path, FullFileAttrs* attrs);  // 22 without arguments
int getFullDirectoryAttrs(const char* path, FullDirectoryAttrs* attrs);
// Links followed only when followLinks. Every output optional; -50 without a path.
int getItemNameAndType(const char* path, char* name, size_t nameSize, bool* isFolder,
                       ItemIdentityAttrs* attrs, bool followLinks);
// The label of the volume mounted at mountPoint, at most size bytes with the terminator.
int getVolumeName(const char* mountPoint, char* buffer, size_t size);
// Directory hard links do not exist on Linux: always false.
bool isDirectoryHardLink(const char* path, const FullDirectoryAttrs* attrs);
// A name (relative to the current folder) starting with '.', or flagged hidden, or carrying
// the Finder's invisible bit. status: the last call's status.
bool isHiddenItem(const char* name, bool isFile, int* status);
int mountSourceBasename(const char* mountSource, char* buffer);  // 128-byte buffer
int bsdNameForPath(const char* path, char* buffer);              // 128-byte buffer
// The running system counts as the newest the code knows.
int getSystemVersion(uint16_t* major, uint16_t* minor, uint16_t* bugFix);
// flag defaults to writable; -1 when no device has that name.
int mediaIsWritable(const char* bsdName, bool* writable);
// 2 when the size cannot be read, 34 when it does not fit.
int ramDiskInfo(const char* bsdName, bool* isRAM, uint64_t* size);

// Whether the volume holding path numbers its own special files below 16 (the HFS family):
// there, entries with such file numbers are never shown. Linux file systems give ordinary
// files those numbers (ext4's first files are 12 to 15).
bool HidesLowFileNumbers(const char* path);

// Which mounted volumes the browser lists.
enum class VolumeFamily : uint8_t { kNone, kHFS, kAPFS, kRoot };
// The family of a mount-table type; rootType is the type of the file system mounted at "/"
// (ext2/3/4, xfs and btrfs stand in for the boot volume's family).
VolumeFamily VolumeFamilyOf(const std::string& type, const std::string& rootType);

struct VolumeRuleFacts {
  bool ramProbeSucceeded = false;
  bool isRAM = false;
  uint64_t ramSize = 0;
  bool hasMountEntry = false;
  VolumeFamily family = VolumeFamily::kNone;
  bool markerExists = false;
  bool systemOlderThan10_13_4 = false;
};
bool VolumeHiddenByRule(const VolumeRuleFacts& facts);
// 22 without arguments; 0 otherwise.
int volumeHiddenFromBrowser(const char* bsdName, bool* hidden);
