// The raw device behind a kernel block-device name ("sdb2", "loop3p1", "nvme0n1p2"): the
// name check, opening for a transfer (direct I/O, synchronous and exclusive for writes),
// buffers that direct I/O accepts, and the device's geometry from the block-device ioctls.
// A regular image file given by path can stand in for a device, for callers in this process
// only: names that come from another process are kernel names, checked as such.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Room for a device name with its terminator, as every caller keeps it.
constexpr size_t kDeviceNameSize = 128;

// 0 when name is a plain kernel block-device name (not empty, shorter than kDeviceNameSize,
// no '/', not "." or "..") that the kernel lists under /sys/class/block and whose node
// "/dev/<name>" is that block device; the device number goes to *device (optional).
// Anything else is refused with EINVAL.
int CheckKernelDeviceName(const char* name, dev_t* device);

// The kernel name of the block device with that device number (through /sys/dev/block),
// checked as above. 0, or ENODEV when no block device has that number.
int KernelNameForDevice(dev_t device, std::string* name);
// The kernel name of the block device holding the file at path. 0, the errno value of the
// look-up, or ENODEV when its file system has no block device (memory or overlay file systems).
int KernelNameForFile(const char* path, std::string* name);

// 0 when path names a regular file (not empty, not a symbolic link at its last component);
// its device and inode go to *device and *inode (optional). EINVAL for anything else, or the
// errno value of the look-up.
int CheckImageFilePath(const char* path, dev_t* device, ino_t* inode);
// The image file's size in bytes and a logical block size of 512. 0, or as CheckImageFilePath.
int QueryImageFileGeometry(const char* path, uint64_t* sizeBytes, uint32_t* logicalBlockSize);

// One open descriptor on a raw device: for one write, or held for reading across transfers
// for as long as the name still leads to the same device (StillNames).
class RawDeviceFile {
 public:
  RawDeviceFile() = default;
  ~RawDeviceFile() { Close(); }
  RawDeviceFile(const RawDeviceFile&) = delete;
  RawDeviceFile& operator=(const RawDeviceFile&) = delete;

  // Opens "/dev/<name>" after CheckKernelDeviceName (EINVAL when refused). Reading opens it
  // read-only; writing read-write with O_SYNC and O_EXCL (a mounted or otherwise claimed
  // device refuses with EBUSY). Both use O_DIRECT; when the kernel refuses direct I/O the
  // descriptor is buffered instead, and every write is then followed by fdatasync and every
  // read drops the cached pages first, so that a read-back still reads the medium.
  // Result: 0, or the errno value of the failing call (ENODEV when errno was 0).
  int Open(const char* name, bool forWriting);
  // Opens "/dev/<name>" read-only through the page cache, for a reader of a device that does
  // not change while it is read (a read-only mount, which holds the device): the kernel's
  // read-ahead then brings in what comes next while the reader works on what it has. The
  // pages the cache held for the device are dropped at the open, so that nothing read before
  // (a loop device's image may have been changed behind it since) is taken for the medium.
  // Result as Open.
  int OpenCachedForReading(const char* name);
  // Opens the regular image file at path after CheckImageFilePath (EINVAL when refused):
  // read-only for reading, read-write with O_SYNC for writing. The file's bytes are the
  // medium: reads go through the page cache, which the file shares with every other reader.
  int OpenImage(const char* path, bool forWriting);
  void Close();
  bool IsOpen() const { return mFD >= 0; }
  // Whether the open descriptor is still the device the name leads to, checked without sysfs:
  // "/dev/<name>" is still the block device opened; for a loop device also its backing file
  // is the same one and no detach is waiting for the descriptor to close.
  bool StillNames(const char* name) const;
  // Whether path still leads to the image file opened (same device and inode).
  bool StillLeadsToImage(const char* path) const;
  int Descriptor() const { return mFD; }
  bool UsesDirectIO() const { return mDirect; }
  bool ReadsThroughCache() const { return mCached; }

  // Moves the file position; false (errno set by lseek) on failure. *reached (optional)
  // gets what lseek returned.
  bool Seek(uint64_t offset, int64_t* reached);
  // Like read(2) and write(2) for the whole length (large lengths go in several calls):
  // the bytes moved, which are fewer than asked only when the device ended or failed part
  // way, or -1 with errno when the first call failed. With direct I/O the buffer must come
  // from AllocateTransferBuffer and the length must be a multiple of the device's block size.
  ssize_t Read(void* buffer, size_t length);
  ssize_t Write(const void* buffer, size_t length);
  // Read at a byte offset without moving the file position (pread): one system call for
  // a transfer of up to 1 GiB; otherwise as Read.
  ssize_t ReadAt(void* buffer, size_t length, uint64_t offset);

 private:
  int OpenDevice(const char* name, bool forWriting, bool cached);

  int mFD = -1;
  bool mDirect = false;
  bool mWriting = false;
  bool mCached = false;
  bool mIsImage = false;
  dev_t mDevice = 0;
  ino_t mInode = 0;
  // A loop device's backing file (device and inode) and whether a detach was pending, as
  // seen when it was opened.
  bool mIsLoop = false;
  uint64_t mLoopBackingDevice = 0;
  uint64_t mLoopBackingInode = 0;
  bool mLoopDetachPending = false;
};

// Descriptors RawDeviceFile::Open has opened in this process (for tests that check that
// reads share one).
uint64_t RawDeviceOpenCount();

// A zero-filled buffer aligned for direct I/O; null (errno set) when memory is short.
void* AllocateTransferBuffer(size_t bytes);
void FreeTransferBuffer(void* buffer);
// Whether direct I/O takes a buffer at this address as it takes one from AllocateTransferBuffer.
bool IsTransferAligned(const void* buffer);

// The device's size in bytes (BLKGETSIZE64) and logical block size (BLKSSZGET), read from
// the device itself. 0, EINVAL for a refused name, or the errno value of open or ioctl.
int QueryRawDeviceGeometry(const char* name, uint64_t* sizeBytes, uint32_t* logicalBlockSize);

// What a client weighs before it has a device worked on: its size in bytes (0 when the
// device cannot say), whether it is read-only (taken as read-only when it cannot be asked),
// and the largest transfer of one request in bytes from sysfs (the device's queue, or for a
// partition its disk's; 0 when neither gives at least 4 KiB). 0, EINVAL for a refused name,
// or the errno value of the open.
int QueryRawDeviceAccess(const char* name, uint64_t* sizeBytes, bool* readOnly, uint64_t* maxTransferBytes);

// Reads length bytes at a byte offset of the device through the page cache (for small reads
// at any offset): the bytes read, fewer at the device's end, or -1 when the name is refused
// or the open or the first read fails.
int64_t ReadRawDeviceBytes(const char* name, uint64_t offset, void* buffer, size_t length);
