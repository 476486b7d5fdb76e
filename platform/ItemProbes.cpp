// Item flags through FS_IOC_GETFLAGS/SETFLAGS, access through faccessat(AT_EACCESS), volume
// space through statvfs and stat, device facts through sysfs.
#include "ItemProbes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <vector>

#include "DiskArbitration.h"
#include "LoopDevices.h"

namespace {

// One inode flag sets both BSD bits: immutable reads as 0x20002, append-only as 0x40004. Writing
// back either bit or both gives the same inode flag again.
uint32_t MacFlagsOf(long inodeFlags) {
  uint32_t flags = 0;
  if (inodeFlags & FS_IMMUTABLE_FL) flags |= kBSDFlagUserImmutable | kBSDFlagSystemImmutable;
  if (inodeFlags & FS_APPEND_FL) flags |= kBSDFlagUserAppend | kBSDFlagSystemAppend;
  if (inodeFlags & FS_NODUMP_FL) flags |= kBSDFlagNoDump;
  return flags;
}

// The three mapped flags are cleared first, so one missing from flags is taken off the item, while
// other inode flags pass through. Bits without a counterpart here, such as kBSDFlagHidden, are
// dropped without an error.
long InodeFlagsWith(long inodeFlags, uint32_t flags) {
  inodeFlags &= ~static_cast<long>(FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL);
  if (flags & (kBSDFlagUserImmutable | kBSDFlagSystemImmutable)) inodeFlags |= FS_IMMUTABLE_FL;
  if (flags & (kBSDFlagUserAppend | kBSDFlagSystemAppend)) inodeFlags |= FS_APPEND_FL;
  if (flags & kBSDFlagNoDump) inodeFlags |= FS_NODUMP_FL;
  return inodeFlags;
}

// File systems without inode flags answer as if the item had none.
bool NoFlagsHere(int e) { return e == ENOTTY || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL; }

// The name gets joined to "/sys/class/block/", so a slash, "." or ".." would lead to some other
// path.
bool IsKernelName(const char* name) {
  if (!name || !*name) return false;
  std::string n(name);
  return n.find('/') == std::string::npos && n != "." && n != ".." && n.size() < 128;
}

constexpr uint64_t kFlagAttributes = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_NODUMP;
#ifndef STATX_MNT_ID_UNIQUE
// Lets the code build with headers that lack the constant. A kernel that does not know the bit
// leaves it out of stx_mask, and FlaglessMounts then remembers nothing.
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif
constexpr unsigned kFlagsStatxMask = STATX_TYPE | STATX_MODE | STATX_MNT_ID_UNIQUE;

// The flags statx reports, when the file system reports all the ones kept (ext4, XFS, Btrfs,
// tmpfs do; a FUSE mount does not): the same as the inode flags, without opening the item.
bool FlagsFromStatx(const struct statx& sx, uint32_t* flags) {
  // An attribute bit of 0 means "not set" only when the mask includes it. If one of the three is
  // not covered, the caller has to ask for the inode flags instead.
  if ((sx.stx_attributes_mask & kFlagAttributes) != kFlagAttributes) return false;
  long inodeFlags = 0;
  if (sx.stx_attributes & STATX_ATTR_IMMUTABLE) inodeFlags |= FS_IMMUTABLE_FL;
  if (sx.stx_attributes & STATX_ATTR_APPEND) inodeFlags |= FS_APPEND_FL;
  if (sx.stx_attributes & STATX_ATTR_NODUMP) inodeFlags |= FS_NODUMP_FL;
  *flags = MacFlagsOf(inodeFlags);
  return true;
}

// The mounts (by their never-reused mount ID) whose file system answered that it keeps no
// inode flags: asking again would only repeat the open and the request (on a FUSE mount, round
// trips to its server for every item). A few are kept; the oldest goes first.
class FlaglessMounts {
 public:
  bool Holds(const struct statx& sx) {
    // Without the unique id the field may hold a mount ID the kernel can hand out again, and a
    // later mount would then wrongly pass as flagless.
    if (!(sx.stx_mask & STATX_MNT_ID_UNIQUE)) return false;
    std::lock_guard<std::mutex> hold(mMutex);
    return std::find(mMounts.begin(), mMounts.end(), sx.stx_mnt_id) != mMounts.end();
  }
  void Add(const struct statx& sx) {
    if (!(sx.stx_mask & STATX_MNT_ID_UNIQUE)) return;
    std::lock_guard<std::mutex> hold(mMutex);
    // Two threads may both have found the mount unknown; this second look under the lock keeps it
    // from taking two places.
    if (std::find(mMounts.begin(), mMounts.end(), sx.stx_mnt_id) != mMounts.end()) return;
    if (mMounts.size() >= kKept) mMounts.erase(mMounts.begin());
    mMounts.push_back(sx.stx_mnt_id);
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex mMutex;
  std::vector<uint64_t> mMounts;
};

// One list for the whole process, made on first use and shared by the path and descriptor
// functions.
FlaglessMounts& Flagless() {
  static FlaglessMounts mounts;
  return mounts;
}

// Opens an item for its flags without following a link and without blocking on a FIFO or a
// device. -1 with errno; ELOOP for a link.
int OpenForFlags(const char* path) {
  return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

int ReadDescriptorFlags(int fd, uint32_t* flags) {
  if (!flags) return EINVAL;
  *flags = 0;
  struct statx sx {};
  const bool known = statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kFlagsStatxMask, &sx) == 0;
  // A remembered mount returns 0 with *flags still 0. A failed statx is not an error here: the
  // ioctl below decides.
  if (known && (FlagsFromStatx(sx, flags) || Flagless().Holds(sx))) return 0;
  long inodeFlags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &inodeFlags) != 0) {
    if (!NoFlagsHere(errno)) return errno;
    if (known) Flagless().Add(sx);
    return 0;
  }
  *flags = MacFlagsOf(inodeFlags);
  return 0;
}

int WriteDescriptorFlags(int fd, uint32_t flags) {
  long inodeFlags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &inodeFlags) != 0) {
    if (!NoFlagsHere(errno)) return errno;
    // Nothing to keep and nothing that could carry a lock: fine when no flag is asked for.
    return InodeFlagsWith(0, flags) == 0 ? 0 : ENOTSUP;
  }
  // FS_IOC_SETFLAGS replaces the whole set, so the change is made on the flags just read. An
  // unchanged set sends no request, since that could be refused for want of rights although
  // nothing would change.
  long wanted = InodeFlagsWith(inodeFlags, flags);
  if (wanted == inodeFlags) return 0;
  return ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0 ? 0 : errno;
}

int ReadItemFlags(const char* path, uint32_t* flags) {
  if (!path || !flags) return EINVAL;
  *flags = 0;
  struct statx item {};
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kFlagsStatxMask, &item) != 0) return errno;
  if (S_ISLNK(item.stx_mode)) return 0;
  // Only files and folders go on to be opened; opening a device can have effects of its own.
  if (!S_ISREG(item.stx_mode) && !S_ISDIR(item.stx_mode)) return 0;
  if (FlagsFromStatx(item, flags) || Flagless().Holds(item)) return 0;
  int fd = OpenForFlags(path);
  if (fd < 0) {
    // Without the right to open it, statx still tells the lock flags.
    if (errno != EACCES && errno != EPERM) return errno;
    // The attribute mask is not consulted on this path, so a flag the file system does not report
    // counts as unset.
    struct statx sx {};
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return errno;
    long inodeFlags = 0;
    if (sx.stx_attributes & STATX_ATTR_IMMUTABLE) inodeFlags |= FS_IMMUTABLE_FL;
    if (sx.stx_attributes & STATX_ATTR_APPEND) inodeFlags |= FS_APPEND_FL;
    if (sx.stx_attributes & STATX_ATTR_NODUMP) inodeFlags |= FS_NODUMP_FL;
    *flags = MacFlagsOf(inodeFlags);
    return 0;
  }
  long inodeFlags = 0;
  // Holds errno from the ioctl across close, which may overwrite it.
  int status = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &inodeFlags) == 0) {
    *flags = MacFlagsOf(inodeFlags);
  } else if (NoFlagsHere(errno)) {
    Flagless().Add(item);
  } else {
    status = errno;
  }
  close(fd);
  return status;
}

int WriteItemFlags(const char* path, uint32_t flags) {
  if (!path) return EINVAL;
  struct stat st {};
  if (lstat(path, &st) != 0) return errno;
  // Links, FIFOs and devices are not opened. kBSDFlagHidden alone also gives 0 here, because it
  // maps to no inode flag.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return InodeFlagsWith(0, flags) == 0 ? 0 : EPERM;
  int fd = OpenForFlags(path);
  if (fd < 0) return errno;
  int status = WriteDescriptorFlags(fd, flags);
  close(fd);
  return status;
}

int ReadUserAccess(const char* path, bool followLinks, uint32_t* bits) {
  if (!path || !bits) return EINVAL;
  *bits = 0;
  int flags = AT_EACCESS | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
  struct stat st {};
  // The item is looked up first so that a missing one gives ENOENT instead of success with no
  // bits.
  if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) return errno;
  // Each right is asked for on its own, since faccessat with a combined mask succeeds only if all
  // are granted. Read and execute without write gives 4 | 1 = 5.
  for (int bit : {R_OK, W_OK, X_OK}) {
    if (faccessat(AT_FDCWD, path, bit, flags) == 0) *bits |= static_cast<uint32_t>(bit);
  }
  return 0;
}

bool IsEffectiveRoot() { return geteuid() == 0; }

int ReadVolumeSpace(const char* path, VolumeSpace* space) {
  if (!path || !space) return EINVAL;
  *space = {};
  struct statvfs vfs {};
  if (statvfs(path, &vfs) != 0) return errno;
  struct stat st {};
  if (stat(path, &st) != 0) return errno;
  // statvfs counts f_blocks and f_bavail in units of f_frsize; f_bsize stands in only when that is
  // 0. 1000 blocks of 4096 make 4096000 bytes.
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  space->blockSize = unit;
  space->totalBytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
  space->availableBytes = static_cast<uint64_t>(vfs.f_bavail) * unit;
  space->readOnly = (vfs.f_flag & ST_RDONLY) != 0;
  space->device = st.st_dev;
  return 0;
}

int ReadBlockDeviceWritable(const char* name, bool* writable) {
  if (!IsKernelName(name) || !writable) return EINVAL;
  std::ifstream in(std::string("/sys/class/block/") + name + "/ro");
  if (!in) return ENOENT;
  int ro = 0;
  if (!(in >> ro)) return EIO;
  *writable = ro == 0;
  return 0;
}

int ReadRAMDiskFacts(const char* name, bool* isRAM, uint64_t* size) {
  if (!IsKernelName(name) || !isRAM) return EINVAL;
  *isRAM = false;
  std::string n(name);
  std::string dir = "/sys/class/block/" + n;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return ENOENT;
  // Searching from position 0 matches at the start alone, so "ram" does not match inside "zram0",
  // which needs its own test.
  if (n.rfind("ram", 0) == 0 || n.rfind("zram", 0) == 0) {
    *isRAM = true;
  } else if (n.rfind("loop", 0) == 0) {
    std::string backing = LoopDeviceBackingFile(n);
    struct statfs fs {};
    // A loop device whose backing file is unknown or cannot be queried keeps *isRAM false.
    if (!backing.empty() && statfs(backing.c_str(), &fs) == 0 &&
        (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) {
      *isRAM = true;
    }
  }
  if (size) {
    std::ifstream in(dir + "/size");
    uint64_t sectors = 0;
    if (!in || !(in >> sectors)) return EIO;
    // sysfs gives the size in 512-byte units whatever the device's block size: 2048 becomes
    // 1048576 bytes. A count whose product would overflow gives ERANGE; *isRAM is already set by
    // then.
    if (sectors > UINT64_MAX / 512) return ERANGE;
    *size = sectors * 512;
  }
  return 0;
}

int ReadItemIdentity(const char* path, bool followLinks, ItemIdentity* identity) {
  if (!path || !identity) return EINVAL;
  *identity = {};
  struct stat st {};
  if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) return errno;
  identity->device = st.st_dev;
  identity->inode = st.st_ino;
  identity->mode = st.st_mode;
  identity->linkCount = st.st_nlink;
  identity->size = static_cast<uint64_t>(st.st_size);
  identity->isFolder = S_ISDIR(st.st_mode);
  identity->isRegular = S_ISREG(st.st_mode);
  identity->isLink = S_ISLNK(st.st_mode);
  return 0;
}

int ReadMountPointOfPath(const char* path, std::string* mountPoint, std::string* source,
                         std::string* fileSystemType) {
  if (!path) return EINVAL;
  struct stat st {};
  if (stat(path, &st) != 0) return errno;
  std::vector<MountTableEntry> table;
  int status = ReadMountTable(&table);
  if (status != 0) return status;
  const MountTableEntry* found = nullptr;
  for (const auto& e : table) {
    if (e.device == st.st_dev) found = &e;
  }
  if (!found) return ENOENT;
  // Each of the three results may be null, and none is touched when an error is returned.
  if (mountPoint) *mountPoint = found->target;
  if (source) *source = found->source;
  if (fileSystemType) *fileSystemType = found->fileSystemType;
  return 0;
}

int WriteItemOwnerAndMode(const char* path, uint32_t uid, uint32_t gid, uint32_t mode) {
  if (!path) return EINVAL;
  // Owner before mode, since a change of owner clears the set-user-ID and set-group-ID bits of an
  // executable file.
  if (fchownat(AT_FDCWD, path, static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  struct stat st {};
  if (lstat(path, &st) != 0) return errno;
  // fchmodat with flags 0 follows a link and would change its target, so a link ends here.
  if (S_ISLNK(st.st_mode)) return 0;
  // The mask drops the type bits, so a whole st_mode may be passed: 0100644 becomes 0644.
  return fchmodat(AT_FDCWD, path, mode & 07777, 0) == 0 ? 0 : errno;
}
