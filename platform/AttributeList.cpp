// File, folder and volume attributes through statx, getxattr and statvfs.
#include "AttributeList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AppleAttributeNames.h"
#include "DiskArbitration.h"
#include "MediaProbe.h"
#include "RawDevice.h"

namespace {

constexpr char kFinderInfoAttribute[] = "osx.com.apple.FinderInfo";
constexpr char kResourceForkSuffix[] = "/rsrc";
constexpr uint32_t kRootParentID = 1;

timespec ToTimespec(const statx_timestamp& t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = static_cast<long>(t.tv_nsec);
  return ts;
}

uint32_t ObjectTypeOf(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return kObjectTypeRegular;
    case S_IFDIR: return kObjectTypeDirectory;
    case S_IFBLK: return kObjectTypeBlock;
    case S_IFCHR: return kObjectTypeCharacter;
    case S_IFLNK: return kObjectTypeLink;
    case S_IFSOCK: return kObjectTypeSocket;
    case S_IFIFO: return kObjectTypeFifo;
    default: return kObjectTypeNone;
  }
}

int StatxPath(const char* path, bool followLinks, unsigned mask, struct statx* st) {
  int flags = AT_STATX_SYNC_AS_STAT | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
  if (statx(AT_FDCWD, path, flags, mask, st) != 0) return errno;
  return 0;
}

// One listing of an item's attribute names, read when first asked and shared by the look-ups
// of one ReadObjectAttributes.
struct AttributeListing {
  const char* path = nullptr;
  bool followLinks = false;
  bool read = false;
  int status = 0;
  std::vector<std::string> names;
};

// The host names worth trying for a Mac attribute: the one the listing holds (ENODATA when it
// holds none), or under each name a file system may hold it (the FUSE mount's bare name first)
// when the list cannot be read.
int CandidatesFor(AttributeListing& listing, const char* macName, std::vector<std::string>* names) {
  if (!listing.read) {
    listing.status = ListHostAttributeNames(-1, listing.path, listing.followLinks, &listing.names);
    listing.read = true;
  }
  names->clear();
  if (listing.status != 0) {
    *names = HostAttributeCandidates(macName);
    return 0;
  }
  std::string host;
  const int found = HostAttributeNameIn(listing.names, macName, &host);
  if (found == 0) names->push_back(host);
  return found;
}

// The 32 bytes of Finder information; an object without any reads as zeros.
int ReadFinderInfoBytes(AttributeListing& listing, uint8_t out[32]) {
  const char* path = listing.path;
  const bool followLinks = listing.followLinks;
  uint8_t buffer[32] = {};
  ssize_t n = -1;
  std::vector<std::string> names;
  if (CandidatesFor(listing, kMacFinderInfoAttribute, &names) == ENODATA) {
    memset(out, 0, 32);
    return 0;
  }
  for (const auto& name : names) {
    n = followLinks ? getxattr(path, name.c_str(), buffer, sizeof buffer)
                    : lgetxattr(path, name.c_str(), buffer, sizeof buffer);
    if (n >= 0 || (errno != ENODATA && errno != ENOTSUP && errno != EINVAL)) break;
  }
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP || errno == ERANGE || errno == EINVAL) {
      memset(out, 0, 32);
      return 0;
    }
    return errno;
  }
  memset(out, 0, 32);
  memcpy(out, buffer, static_cast<size_t>(n));
  return 0;
}

// The resource fork attribute's length: 0 when it is absent, not kept or not readable here.
int ReadResourceForkAttributeLength(AttributeListing& listing, uint64_t* length) {
  *length = 0;
  std::vector<std::string> names;
  if (CandidatesFor(listing, kMacResourceForkAttribute, &names) == ENODATA) return 0;
  for (const auto& name : names) {
    const ssize_t size = listing.followLinks ? getxattr(listing.path, name.c_str(), nullptr, 0)
                                             : lgetxattr(listing.path, name.c_str(), nullptr, 0);
    if (size >= 0) {
      *length = static_cast<uint64_t>(size);
      return 0;
    }
    // A name space this file system does not have, or a name it refuses: the next name.
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL) continue;
    return errno == EACCES ? 0 : errno;
  }
  return 0;
}

int CountEntries(const char* path, uint32_t* count) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int e = errno;
    close(fd);
    return e;
  }
  uint32_t n = 0;
  errno = 0;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    ++n;
  }
  int status = errno;
  closedir(dir);
  if (status != 0) return status;
  *count = n;
  return 0;
}

// The folder that holds the object at path, as a path: "a/b" for "a/b/c" and "a/b/c/",
// "x/.." for "x/." and "x/..", "." for a bare name.
std::string ParentFolderOf(const char* path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last == "." || last == "..") return p + "/..";
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string LastComponent(const char* path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The 512 bytes at byte 1024 of the device, where an HFS volume keeps its header; empty when
// the device cannot be read.
std::vector<uint8_t> ReadVolumeHeaderSector(const char* deviceName) {
  RawDeviceFile file;
  if (file.Open(deviceName, false) != 0) return {};
  constexpr size_t kHeadBytes = 4096;
  constexpr size_t kHeaderOffset = 1024;
  constexpr size_t kHeaderBytes = 512;
  uint8_t* head = static_cast<uint8_t*>(AllocateTransferBuffer(kHeadBytes));
  if (!head) return {};
  std::vector<uint8_t> header;
  if (file.Read(head, kHeadBytes) == static_cast<ssize_t>(kHeadBytes))
    header.assign(head + kHeaderOffset, head + kHeaderOffset + kHeaderBytes);
  FreeTransferBuffer(head);
  return header;
}

}  // namespace

int ReadObjectAttributes(const char* path, bool followLinks, unsigned what, ObjectAttributes* a) {
  if (!path || !a) return EINVAL;
  *a = {};
  struct statx st {};
  int status = StatxPath(path, followLinks, STATX_BASIC_STATS | STATX_BTIME, &st);
  if (status != 0) return status;
  a->name = LastComponent(path);
  a->objectType = ObjectTypeOf(st.stx_mode);
  a->objectID = st.stx_ino;
  a->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  if (st.stx_mask & STATX_BTIME) a->creationTime = ToTimespec(st.stx_btime);
  a->modificationTime = ToTimespec(st.stx_mtime);
  a->changeTime = ToTimespec(st.stx_ctime);
  a->accessTime = ToTimespec(st.stx_atime);
  a->owner = st.stx_uid;
  a->group = st.stx_gid;
  a->accessMask = st.stx_mode & 07777;
  if (st.stx_attributes & STATX_ATTR_NODUMP) a->flags |= kObjectFlagNoDump;
  if (st.stx_attributes & STATX_ATTR_IMMUTABLE) a->flags |= kObjectFlagImmutable;
  if (st.stx_attributes & STATX_ATTR_APPEND) a->flags |= kObjectFlagAppend;
  a->isMountRoot = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  int accessFlags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
  for (int bit : {R_OK, W_OK, X_OK})
    if (faccessat(AT_FDCWD, path, bit, accessFlags | AT_EACCESS) == 0) a->userAccess |= static_cast<uint32_t>(bit);
  a->linkCount = st.stx_nlink;
  a->dataLength = st.stx_size;
  a->dataAllocatedSize = st.stx_blocks * 512;

  if (what & kReadParent) {
    if (a->isMountRoot) {
      a->parentID = kRootParentID;
    } else {
      std::string parent = ParentFolderOf(path);
      struct statx pst {};
      if ((status = StatxPath(parent.c_str(), true, STATX_INO, &pst)) != 0) return status;
      a->parentID = pst.stx_ino;
    }
  }
  AttributeListing listing;
  listing.path = path;
  listing.followLinks = followLinks;
  if ((what & kReadFinderInfo) && (status = ReadFinderInfoBytes(listing, a->finderInfo)) != 0) return status;
  if ((what & kReadResourceForkAttribute) &&
      (status = ReadResourceForkAttributeLength(listing, &a->resourceAttributeLength)) != 0)
    return status;
  if ((what & kReadResourceFork) && a->objectType == kObjectTypeRegular) {
    struct statx rst {};
    std::string fork = std::string(path) + kResourceForkSuffix;
    if (StatxPath(fork.c_str(), false, STATX_SIZE | STATX_BLOCKS, &rst) == 0 && S_ISREG(rst.stx_mode)) {
      a->resourceLength = rst.stx_size;
      a->resourceAllocatedSize = rst.stx_blocks * 512;
    }
  }
  if ((what & kReadEntryCount) && a->objectType == kObjectTypeDirectory &&
      (status = CountEntries(path, &a->entryCount)) != 0)
    return status;
  return 0;
}

int WriteFinderInfo(const char* path, bool followLinks, const uint8_t finderInfo[32]) {
  if (!path || !finderInfo) return EINVAL;
  int result = followLinks ? setxattr(path, kFinderInfoAttribute, finderInfo, 32, 0)
                           : lsetxattr(path, kFinderInfoAttribute, finderInfo, 32, 0);
  return result == 0 ? 0 : errno;
}

int WriteObjectTimes(const char* path, bool followLinks, const timespec* modificationTime,
                     const timespec* accessTime) {
  if (!path) return EINVAL;
  timespec times[2];
  times[0] = accessTime ? *accessTime : timespec{0, UTIME_OMIT};
  times[1] = modificationTime ? *modificationTime : timespec{0, UTIME_OMIT};
  return utimensat(AT_FDCWD, path, times, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int ReadVolumeAttributes(const char* path, VolumeAttributes* v) {
  if (!path || !v) return EINVAL;
  *v = {};
  struct statx st {};
  int status = StatxPath(path, true, STATX_BASIC_STATS | STATX_MNT_ID, &st);
  if (status != 0) return status;
  std::vector<MountTableEntry> table;
  if ((status = ReadMountTable(&table)) != 0) return status;
  const MountTableEntry* mount = nullptr;
  for (const auto& e : table) {
    bool same = (st.stx_mask & STATX_MNT_ID) ? static_cast<uint64_t>(e.mountID) == st.stx_mnt_id
                                               : e.device == makedev(st.stx_dev_major, st.stx_dev_minor);
    if (same) mount = &e;  // the last one stacked at a place is the one seen there
  }
  if (!mount) return ENOENT;

  struct statvfs vfs {};
  if (statvfs(mount->target.c_str(), &vfs) != 0) return errno;
  struct statx root {};
  if ((status = StatxPath(mount->target.c_str(), true, STATX_BASIC_STATS | STATX_BTIME, &root)) != 0) return status;
  if (root.stx_mask & STATX_BTIME) v->creationTime = ToTimespec(root.stx_btime);
  v->modificationTime = ToTimespec(root.stx_mtime);
  v->spaceFree = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  v->spaceAvailable = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  v->minimumAllocation = vfs.f_frsize;
  v->allocationClump = vfs.f_bsize;
  v->fileCount = vfs.f_files >= vfs.f_ffree ? static_cast<uint32_t>(vfs.f_files - vfs.f_ffree) : 0;
  v->mountPoint = mount->target;
  v->readOnly = mount->readOnly;
  v->noSuid = mount->noSuid;
  v->noDev = mount->noDev;
  v->noExec = mount->noExec;

  // A volume on a kernel block device: its name, label and header signature.
  std::string name;
  if (KernelNameForDevice(mount->device, &name) == 0) {
    v->deviceName = name;
    v->mountedDevice = "/dev/" + name;
    MediaProbeResult probe;
    if (ProbeMedia(name.c_str(), &probe) == 0) v->name = probe.label;
    v->volumeHeader = ReadVolumeHeaderSector(name.c_str());
  }
  return 0;
}
