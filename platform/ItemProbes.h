// Small facts of items and volumes by path for the preview browser: the lock and other BSD
// flags (kept by Linux as inode flags), what this process may do with an item, the space of
// the volume holding a path, and two facts of a block device (whether it is writable, whether
// it is a RAM disk). Results are 0 or errno values.
#pragma once

#include <cstdint>
#include <string>

// BSD flags in the Mac's numbering, as far as Linux has them.
inline constexpr uint32_t kBSDFlagNoDump = 0x1;          // UF_NODUMP
inline constexpr uint32_t kBSDFlagUserImmutable = 0x2;   // UF_IMMUTABLE
inline constexpr uint32_t kBSDFlagUserAppend = 0x4;      // UF_APPEND
inline constexpr uint32_t kBSDFlagHidden = 0x8000;       // UF_HIDDEN: no Linux flag
inline constexpr uint32_t kBSDFlagSystemImmutable = 0x20000;  // SF_IMMUTABLE
inline constexpr uint32_t kBSDFlagSystemAppend = 0x40000;     // SF_APPEND

// The item's flags (a link itself: Linux keeps none on links, so 0). Immutable reads as both
// immutable bits, append-only as both append bits.
int ReadItemFlags(const char* path, uint32_t* flags);
// Sets the flags the item can carry (either immutable bit sets the inode's immutable flag,
// either append bit its append flag), keeping the inode's other flags. A link takes no flags:
// 0 when none are asked for, else EPERM.
int WriteItemFlags(const char* path, uint32_t flags);
// The same on an open file.
int ReadDescriptorFlags(int fd, uint32_t* flags);
int WriteDescriptorFlags(int fd, uint32_t flags);

// R_OK 4 | W_OK 2 | X_OK 1 as this process's effective ids may use the item.
int ReadUserAccess(const char* path, bool followLinks, uint32_t* bits);
bool IsEffectiveRoot();

struct VolumeSpace {
  uint64_t blockSize = 0;      // the file system's fundamental block size
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0; // what an unprivileged user may still fill
  bool readOnly = false;
  uint64_t device = 0;         // st_dev of the items on it
};
// The volume that holds path (followed).
int ReadVolumeSpace(const char* path, VolumeSpace* space);

// Whether the kernel block device name (no '/') is writable: its sysfs "ro" flag. ENOENT when
// there is no such device, EINVAL for a refused name.
int ReadBlockDeviceWritable(const char* name, bool* writable);
// Whether the device keeps its data in memory: /dev/ram*, zram*, or a loop device over a file
// in tmpfs or ramfs. size: the device's bytes (ENOENT when no such device, EIO when the size
// cannot be read).
int ReadRAMDiskFacts(const char* name, bool* isRAM, uint64_t* size);

struct ItemIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;       // type and permission bits as stat gives them
  uint64_t linkCount = 0;
  uint64_t size = 0;
  bool isFolder = false;
  bool isRegular = false;
  bool isLink = false;
};
// stat (followLinks) or lstat of the item.
int ReadItemIdentity(const char* path, bool followLinks, ItemIdentity* identity);
// The device of the mount point of the volume holding path and that mount point (the mount
// table's entry with the path's device; the last one when the folder was mounted over).
int ReadMountPointOfPath(const char* path, std::string* mountPoint, std::string* source,
                         std::string* fileSystemType);

// Gives the item (a link itself, never followed) to uid and gid (either -1 keeps it) and sets
// its permission bits (not for a link, whose bits Linux ignores).
int WriteItemOwnerAndMode(const char* path, uint32_t uid, uint32_t gid, uint32_t mode);
