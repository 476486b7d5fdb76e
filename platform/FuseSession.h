// A read-only file system served through FUSE (libfuse3's low-level interface): the file
// system answers look-ups, attributes, folder listings, reads, link targets, extended
// attributes and volume figures through FuseFileSystem; every request that would change
// something is answered "read-only file system" here, before it reaches the file system.
// The session answers whoever started it only once the mount is in the mount table or has
// failed: it mounts in the foreground, then (when asked) goes into the background.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a file system reports of one item. Inode numbers are the file system's own; the
// session maps the kernel's root (node 1) to RootInode() and back.
struct FuseItemAttributes {
  uint64_t inode = 0;
  uint32_t mode = 0;        // type and permission bits as stat reports them
  uint32_t linkCount = 1;
  uint32_t userID = 0;
  uint32_t groupID = 0;
  uint32_t deviceNumber = 0;  // of a block or character device item
  uint64_t size = 0;
  int64_t accessSeconds = 0;
  int64_t modifySeconds = 0;
  int64_t changeSeconds = 0;
};

struct FuseVolumeFigures {
  uint32_t blockSize = 4096;
  uint64_t totalBlocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t files = 0;
  uint64_t freeFiles = 0;
  uint32_t nameMax = 255;   // bytes
};

// Results are 0 or one of the errno-valued codes of core/StatusCodes.h (kNoSuchEntryErr,
// kIOErrno, ...); any other value goes to the kernel as an I/O error.
class FuseFileSystem {
 public:
  virtual ~FuseFileSystem() = default;

  virtual uint64_t RootInode() const = 0;
  virtual int Lookup(uint64_t parent, const std::string& name, FuseItemAttributes* item) = 0;
  virtual int GetAttributes(uint64_t inode, FuseItemAttributes* item) = 0;
  // The folder's entries from position on (0: the first). add takes one entry (its name and
  // attributes) and the position just after it; it returns false when the answer is full,
  // and the listing stops there (the kernel asks again from that entry's position).
  using FolderEntrySink = std::function<bool(const std::string& name, const FuseItemAttributes& item, uint64_t next)>;
  virtual int ReadFolder(uint64_t inode, uint64_t position, const FolderEntrySink& add) = 0;
  // The inode of a folder's parent (for ".."); the root is its own parent.
  virtual uint64_t ParentOf(uint64_t inode) { return inode; }
  // Opens a file for reading; *handle comes back with each read and with the release.
  virtual int Open(uint64_t inode, uint64_t* handle) = 0;
  // Reads up to size bytes at offset into buffer; *done is what was read (short at the end).
  virtual int Read(uint64_t inode, uint64_t handle, uint64_t offset, size_t size, char* buffer, size_t* done) = 0;
  virtual void Release(uint64_t inode, uint64_t handle) = 0;
  virtual int ReadLink(uint64_t inode, std::string* target) = 0;
  virtual int ListAttributes(uint64_t inode, std::vector<std::string>* names) = 0;
  // The attribute's value; kNoAttributeErrno when the item has none of that name. maxSize is
  // what the caller can take (0: only the size is wanted): a file system may stop copying a
  // value larger than it once it knows the size.
  virtual int GetAttribute(uint64_t inode, const std::string& name, size_t maxSize, std::string* value,
                           uint64_t* fullSize) = 0;
  virtual int GetVolumeFigures(FuseVolumeFigures* figures) = 0;
};

struct FuseMountRequest {
  std::string source;        // the device path shown as the mount's source ("/dev/loop3")
  std::string mountPoint;
  std::string subtype;       // shown after "fuseblk." / "fuse." in the mount table
  bool blockDevice = true;   // mount the device itself (the table then shows its number, and the
                             // kernel holds it exclusively while mounted)
  bool allowOther = true;
  bool defaultPermissions = true;
  bool noSuid = true;
  bool noDev = true;
  bool background = true;    // go into the background once mounted
};

// Mounts the file system read-only and serves it until it is unmounted or the process gets
// SIGTERM, SIGINT or SIGHUP (which unmount it). With background, the calling process returns
// (exits 0) only once the mount is in place, and a child serves it. 0 once the session ends;
// else the errno value of the failure, with *message saying which step failed.
int RunFuseSession(FuseFileSystem* fileSystem, const FuseMountRequest& request, std::string* message);

// Whether /dev/fuse can be opened; *why says why not.
bool FuseAvailable(std::string* why);
