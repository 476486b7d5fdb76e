// Folders and files reached by descriptor, for walks that must stay on the tree they were
// given: folders are opened relative to an open folder without following a link
// (O_DIRECTORY|O_NOFOLLOW), their entries read with the kind the folder records, files
// opened without following a link and without blocking (a FIFO never stalls an open) and
// read only when fstat says they are regular. Results are 0 or errno values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a folder entry says of its item, with no status call.
enum class EntryKind : uint8_t { kRegular, kFolder, kLink, kOther, kUnknown };

struct ItemFacts {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t linkCount = 0;
  bool isRegular = false;
  bool isFolder = false;
  bool isLink = false;
};

// A descriptor that closes itself.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : mFd(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : mFd(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return mFd; }
  bool IsOpen() const { return mFd >= 0; }
  int Release() {
    int fd = mFd;
    mFd = -1;
    return fd;
  }
  // 0 or the errno value of close.
  int Close();

 private:
  int mFd = -1;
};

// Opens a folder: an absolute path when parent is -1, else a single name inside the open
// folder parent. The last component is never followed when it is a link (ELOOP/ENOTDIR).
int OpenFolder(int parent, const char* nameOrPath, Descriptor* folder);
// A short path naming the item inside the open folder (through the process's descriptor
// folder), for calls that take only a path: it works however long the folder's own path is.
// The final name is not resolved here; the caller's call decides whether a link is followed.
std::string ItemInFolderPath(int folder, const std::string& name);
// Opens a folder path following links (a volume path given as a link to it).
int OpenFolderFollowing(const char* path, Descriptor* folder);

// The entries of an open folder (not "." or ".."), read in one pass into a compact list.
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::kUnknown;
  uint64_t inode = 0;  // the entry's inode number as the folder lists it
};
int ReadFolderEntries(int folder, std::vector<FolderEntry>* entries);

// Facts of an open descriptor, or of a name inside an open folder (follow: links followed).
// Wherever a folder descriptor is asked for, -1 stands for the current folder (and lets an
// absolute path through).
int DescriptorFacts(int fd, ItemFacts* facts);
int ItemFactsAt(int folder, const char* name, bool follow, ItemFacts* facts);

// Opens a name inside a folder for reading: O_NOFOLLOW|O_NONBLOCK, then fstat. A link gives
// ELOOP; an item that is not a regular file is closed again and gives EINVAL (never read).
int OpenRegularFileAt(int folder, const char* name, Descriptor* file, ItemFacts* facts);
// Reads up to size bytes at offset; *got is what came (a short count only at end of file).
int ReadFileAt(int file, uint64_t offset, void* buffer, size_t size, size_t* got);

// An extended attribute of an open descriptor: its length (ENODATA when absent), or its
// value when it is at most maxSize bytes (E2BIG otherwise).
int AttributeLength(int fd, const char* name, uint64_t* length);
// The length of an extended attribute of a name inside an open folder, the name itself when
// it is a link (never followed), with no open of the item. ENOSYS where the system cannot ask
// without an open (the caller opens the item and asks its descriptor).
int AttributeLengthAt(int folder, const char* name, const char* attribute, uint64_t* length);
int ReadAttribute(int fd, const char* name, size_t maxSize, std::vector<uint8_t>* value);

// A symbolic link inside a folder: where it points (at most maxSize bytes, else ENAMETOOLONG).
int ReadLinkAt(int folder, const char* name, size_t maxSize, std::string* target);
// Makes a symbolic link name inside folder pointing at target.
int MakeLinkAt(int folder, const char* name, const char* target);
// Whether a relative path names an existing item from the folder (links followed).
bool ItemExistsAt(int folder, const char* relativePath);

// The file system of an open descriptor: its type name as the mount table gives it is not
// known here; used inodes (files minus free files) and its magic number.
int FileSystemUsage(int fd, uint64_t* usedInodes, uint64_t* magic);

// The mount points of the running system (unescaped).
int ReadMountPoints(std::vector<std::string>* mountPoints);
// The mount of the file system that holds the open descriptor: its type ("ext4", "hfsplus",
// "fuseblk.hfsplus"...) and source. ENOENT when the table has no entry of its device.
int MountOfDescriptor(int fd, std::string* fileSystemType, std::string* source, std::string* target);
// The block device whose file system holds the open descriptor: its type as the mount table
// gives it, the kernel name of the device ("loop3", "sdb2") and the device number (the
// descriptor's own). ENOENT when the table has no entry of its device; ENODEV when the
// table's source is no block device node of that very number (a mount of no device, or a
// source that names another device).
int BlockDeviceOfDescriptor(int fd, std::string* fileSystemType, std::string* deviceName, uint64_t* device);
