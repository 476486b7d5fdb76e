// Folders and files reached by descriptor: opens that never follow a link, entry lists,
// non-blocking file opens, attributes, links and the mount of a descriptor.
#include "FolderDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "DiskArbitration.h"

// getxattrat has one number on every architecture but alpha; older system headers lack it.
#if !defined(SYS_getxattrat) && !defined(__alpha__)
#define SYS_getxattrat 464
#endif

namespace {

// Walks folder trees by descriptor: OpenFolder gives an open folder, ReadFolderEntries lists it,
// and the entry names go with that folder to the calls ending in At. Descriptor owns what was
// opened. The mount lookups search the list from ReadMountTable for the device number fstat
// reports. Failed system calls become status values through Errno, which turns 0 into EIO so that
// a failure cannot pass for success; it must run before another call changes errno.
int Errno() { return errno != 0 ? errno : EIO; }

// isLink comes out true only when the status call did not follow the link. A FIFO, socket or
// device leaves all three kind flags false.
void FillFacts(const struct stat& st, ItemFacts* facts) {
  facts->device = static_cast<uint64_t>(st.st_dev);
  facts->inode = static_cast<uint64_t>(st.st_ino);
  facts->size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  facts->linkCount = static_cast<uint64_t>(st.st_nlink);
  facts->isRegular = S_ISREG(st.st_mode);
  facts->isFolder = S_ISDIR(st.st_mode);
  facts->isLink = S_ISLNK(st.st_mode);
}

}  // namespace

Descriptor::~Descriptor() { Close(); }

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    Close();
    mFd = other.Release();
  }
  return *this;
}

int Descriptor::Close() {
  if (mFd < 0) return 0;
  int fd = mFd;
  // Cleared before the close, so a second Close or the destructor cannot close a number the system
  // has since given to another file.
  mFd = -1;
  return ::close(fd) == 0 ? 0 : Errno();
}

// On success the assignment closes whatever folder held before; on failure folder keeps it. The
// open comes first, so parent may be folder's own descriptor.
int OpenFolder(int parent, const char* nameOrPath, Descriptor* folder) {
  if (nameOrPath == nullptr || folder == nullptr || *nameOrPath == '\0') return EINVAL;
  int fd = ::openat(parent < 0 ? AT_FDCWD : parent, nameOrPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno();
  *folder = Descriptor(fd);
  return 0;
}

std::string ItemInFolderPath(int folder, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

int OpenFolderFollowing(const char* path, Descriptor* folder) {
  if (path == nullptr || folder == nullptr || *path == '\0') return EINVAL;
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno();
  *folder = Descriptor(fd);
  return 0;
}

// Opening "." anew gives the listing a read position of its own: it starts at the first entry and
// leaves that of folder alone, where a dup would share it.
int ReadFolderEntries(int folder, std::vector<FolderEntry>* entries) {
  entries->clear();
  // The listing gets a descriptor of its own: fdopendir takes over what it is given.
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = Errno();
    ::close(fd);
    return error;
  }
  int status = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. After
    // a failure the entries read so far stay listed.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      status = errno;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    FolderEntry item;
    item.name = name;
    item.inode = static_cast<uint64_t>(entry->d_ino);
    switch (entry->d_type) {
      case DT_REG: item.kind = EntryKind::kRegular; break;
      case DT_DIR: item.kind = EntryKind::kFolder; break;
      case DT_LNK: item.kind = EntryKind::kLink; break;
      case DT_UNKNOWN: item.kind = EntryKind::kUnknown; break;
      default: item.kind = EntryKind::kOther; break;
    }
    entries->push_back(std::move(item));
  }
  ::closedir(dir);
  return status;
}

int DescriptorFacts(int fd, ItemFacts* facts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno();
  FillFacts(st, facts);
  return 0;
}

int ItemFactsAt(int folder, const char* name, bool follow, ItemFacts* facts) {
  struct stat st {};
  if (::fstatat(folder < 0 ? AT_FDCWD : folder, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return Errno();
  FillFacts(st, facts);
  return 0;
}

int OpenRegularFileAt(int folder, const char* name, Descriptor* file, ItemFacts* facts) {
  int fd = ::openat(folder < 0 ? AT_FDCWD : folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Errno();
  // Owned from here on, so the early returns below close it; file and facts are written only for a
  // regular file.
  Descriptor owned(fd);
  ItemFacts local;
  if (int error = DescriptorFacts(fd, &local)) return error;
  if (!local.isRegular) return EINVAL;
  if (facts) *facts = local;
  *file = std::move(owned);
  return 0;
}

int ReadFileAt(int file, uint64_t offset, void* buffer, size_t size, size_t* got) {
  size_t done = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (done < size) {
    // pread leaves the descriptor's own position alone. A short read is continued: for 100 bytes
    // at offset 4096, a first read of 60 is followed by one for 40 at 4156.
    ssize_t n = ::pread(file, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return Errno();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return 0;
}

int AttributeLength(int fd, const char* name, uint64_t* length) {
  ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
  if (n < 0) return Errno();
  *length = static_cast<uint64_t>(n);
  return 0;
}

int AttributeLengthAt(int folder, const char* name, const char* attribute, uint64_t* length) {
#ifdef SYS_getxattrat
  // The arguments of getxattrat: where the value goes and how much of it (none: the length).
  struct {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
  } args{0, 0, 0};
  // Shared by all callers for the life of the process: once set, later calls skip the system call
  // and return ENOSYS at once.
  static bool missing = false;
  if (!missing) {
    const long n = ::syscall(SYS_getxattrat, folder < 0 ? AT_FDCWD : folder, name, AT_SYMLINK_NOFOLLOW, attribute,
                             &args, sizeof args);
    if (n >= 0) {
      *length = static_cast<uint64_t>(n);
      return 0;
    }
    // A kernel without the call answers ENOSYS; a filter of system calls may answer EPERM.
    if (errno != ENOSYS && errno != EPERM) return Errno();
    missing = true;
  }
#else
  (void)folder, (void)name, (void)attribute, (void)length;
#endif
  return ENOSYS;
}

int ReadAttribute(int fd, const char* name, size_t maxSize, std::vector<uint8_t>* value) {
  // The attribute may change between the two calls: a value that grew past the buffer is
  // asked again, a bounded number of times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
    if (n < 0) return Errno();
    if (static_cast<size_t>(n) > maxSize) return E2BIG;
    // The extra byte keeps the size above 0 for an empty value, since a size of 0 would only ask
    // for the length again. It also lets a value grow by one: 10 bytes get a buffer of 11, so 11
    // still fit and 12 give ERANGE. Hence the second check against maxSize below.
    value->assign(static_cast<size_t>(n) + 1, 0);
    ssize_t got = ::fgetxattr(fd, name, value->data(), value->size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return Errno();
    }
    if (static_cast<size_t>(got) > maxSize) return E2BIG;
    value->resize(static_cast<size_t>(got));
    return 0;
  }
  return EAGAIN;
}

int ReadLinkAt(int folder, const char* name, size_t maxSize, std::string* target) {
  std::string buffer(maxSize + 1, '\0');
  ssize_t n = ::readlinkat(folder < 0 ? AT_FDCWD : folder, name, buffer.data(), buffer.size());
  if (n < 0) return Errno();
  // readlinkat cuts a long target without an error, so the buffer has one byte to spare. With
  // maxSize 100, a count of 101 means the target is too long.
  if (static_cast<size_t>(n) > maxSize) return ENAMETOOLONG;
  buffer.resize(static_cast<size_t>(n));
  *target = std::move(buffer);
  return 0;
}

int MakeLinkAt(int folder, const char* name, const char* target) {
  return ::symlinkat(target, folder < 0 ? AT_FDCWD : folder, name) == 0 ? 0 : Errno();
}

// Every failure answers false, so a link to nothing or a folder that may not be searched counts as
// no item.
bool ItemExistsAt(int folder, const char* relativePath) {
  struct stat st {};
  return ::fstatat(folder < 0 ? AT_FDCWD : folder, relativePath, &st, 0) == 0;
}

// The unsigned difference is guarded against wrapping: 100 inodes with 30 free give 70, but 10
// with 30 free give 0. usedInodes is already written when fstatfs fails.
int FileSystemUsage(int fd, uint64_t* usedInodes, uint64_t* magic) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return Errno();
  *usedInodes = vfs.f_files >= vfs.f_ffree ? static_cast<uint64_t>(vfs.f_files - vfs.f_ffree) : 0;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return Errno();
  *magic = static_cast<uint64_t>(fs.f_type);
  return 0;
}

int ReadMountPoints(std::vector<std::string>* mountPoints) {
  std::vector<MountTableEntry> table;
  if (int error = ReadMountTable(&table)) return error;
  mountPoints->clear();
  for (auto& entry : table) mountPoints->push_back(std::move(entry.target));
  return 0;
}

int MountOfDescriptor(int fd, std::string* fileSystemType, std::string* source, std::string* target) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno();
  std::vector<MountTableEntry> table;
  if (int error = ReadMountTable(&table)) return error;
  // The first entry with the descriptor's device number answers. Each output may be null when the
  // caller does not need it.
  for (const auto& entry : table) {
    if (entry.device != st.st_dev) continue;
    if (fileSystemType) *fileSystemType = entry.fileSystemType;
    if (source) *source = entry.source;
    if (target) *target = entry.target;
    return 0;
  }
  return ENOENT;
}

int BlockDeviceOfDescriptor(int fd, std::string* fileSystemType, std::string* deviceName, uint64_t* device) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno();
  std::vector<MountTableEntry> table;
  if (int error = ReadMountTable(&table)) return error;
  for (const auto& entry : table) {
    if (entry.device != st.st_dev) continue;
    // The source is believed only when it is a block device node of the file system's own
    // number: a mount of no device may name any source it likes.
    constexpr char kDevFolder[] = "/dev/";
    if (entry.source.compare(0, sizeof kDevFolder - 1, kDevFolder) != 0) return ENODEV;
    struct stat node {};
    // st_rdev is the device the node stands for; the node's own st_dev would be that of the file
    // system holding /dev. A mismatch ends the search, with no later entry tried.
    if (::stat(entry.source.c_str(), &node) != 0 || !S_ISBLK(node.st_mode) || node.st_rdev != st.st_dev) return ENODEV;
    if (fileSystemType) *fileSystemType = entry.fileSystemType;
    if (deviceName) *deviceName = entry.source.substr(sizeof kDevFolder - 1);
    if (device) *device = static_cast<uint64_t>(st.st_dev);
    return 0;
  }
  return ENOENT;
}
