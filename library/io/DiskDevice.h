// A whole disk or partition read and written in runs of 512-byte sectors through its raw
// device (or a regular image file that an in-process caller names by path), with verified transfers, bounded attempts, slow-I/O detection, the process-wide
// table of slow disks and the read and write error counters each device shares with its copies. Reads share one
// descriptor, opened after the name is checked and kept until the object goes, is given
// another name, or the name no longer leads to the same device (a device may hand that
// descriptor on to its copies, see ShareReadsWithCopies), and one transfer buffer, kept
// and grown as needed; each write opens the device exclusively for itself, so that a mounted
// device refuses it. A process without the right to open devices routes the transfers of a
// device through another process (InitRouted, SectorRoute).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/StatusCodes.h"
#include "host/MediaRegistry.h"

class HeldTransferBuffer;
class RawDeviceFile;

constexpr uint32_t kDiskSectorSize = 512;

// Every read and write is verified, whatever the caller asked.
extern bool gAlwaysVerify;
// Transfers slower than their deadline count as errors and mark the disk as slow.
extern bool gWatchIOSpeed;
// Read and write I/O errors (EIO, short transfers) and slow transfers of one device, shared
// by its copies.
struct DiskErrorCounts {
  uint32_t reads = 0;
  uint32_t writes = 0;
};

class DiskDevice;

// How a process that may not open a device itself moves its sectors: another process with the
// right (the rebuild server) reads and writes them on its behalf and the geometry comes from
// what the system tells about the device. Every call names the device; counts are in 512-byte
// sectors, at most kMaxRoutedSectors at a time. A failed or short transfer is kIOErrno.
class SectorRoute {
 public:
  static constexpr uint32_t kMaxRoutedSectors = 2048;
  virtual ~SectorRoute() = default;
  virtual StatusCode ReadSectors(const char* bsdName, void* buffer, uint64_t firstSector, uint32_t sectorCount) = 0;
  virtual StatusCode WriteSectors(const char* bsdName, const void* source, uint64_t firstSector,
                                  uint32_t sectorCount) = 0;
  // The native block count and size; both 0 when unknown.
  virtual StatusCode GetBlockInfo(const char* bsdName, uint64_t* blockCount, uint64_t* blockSize) = 0;
  // The size in 512-byte sectors; 0 when unknown.
  virtual StatusCode GetSectorCount(const char* bsdName, uint64_t* sectorCount) = 0;
};

// The device of the volume the process works on now, or null while there is none: a rebuild
// server answers with its current session's volume handle's device. Null removes the source.
using CurrentVolumeDeviceProc = DiskDevice* (*)();
void SetCurrentVolumeDeviceSource(CurrentVolumeDeviceProc source);

// The read or write error count of the volume the process works on now (I/O errors, short and
// slow transfers since the last reset): it gives the counter of the current volume's device (0
// while there is none), which the volume's handle resets. It keeps no count of its own: the
// counts live with the device and its copies (a volume handle's).
class CurrentVolumeErrorCount {
 public:
  explicit constexpr CurrentVolumeErrorCount(bool write) : mWrite(write) {}
  CurrentVolumeErrorCount(const CurrentVolumeErrorCount&) = delete;
  CurrentVolumeErrorCount& operator=(const CurrentVolumeErrorCount&) = delete;
  operator uint32_t() const;

 private:
  bool mWrite;
};
extern CurrentVolumeErrorCount gReadErrorCount;
extern CurrentVolumeErrorCount gWriteErrorCount;

constexpr int kSlowDiskEntries = 24;
constexpr size_t kSlowDiskNameSize = 24;
// Names of disks found slow; filled from the front, an entry starting with 0 is free.
extern char gSlowDisks[kSlowDiskEntries][kSlowDiskNameSize];

class DiskDevice {
 public:
  DiskDevice();
  explicit DiskDevice(const char* bsdName);
  ~DiskDevice();
  // A copy names the same device and opens its own descriptor, unless the device shares its
  // reads with its copies (ShareReadsWithCopies).
  DiskDevice(const DiskDevice& other);
  DiskDevice& operator=(const DiskDevice& other);

  // Takes the name and learns the device's size and native geometry; a failed look-up
  // shows as zero numbers.
  void Init(const char* bsdName);
  // Takes a regular image file by path (for callers in this process only; a name from
  // another process is a kernel name and goes through Init): its sectors are the file's
  // bytes, its native block size 512. A path that is no regular file leaves zero numbers.
  void InitImage(const char* path);
  // Takes the kernel name of a device this process does not open: every transfer and the
  // geometry go through route, which copies share.
  void InitRouted(const char* bsdName, std::shared_ptr<SectorRoute> route);
  // Refers to no device any more (the counters stay shared).
  void ClearSource();

  // The counters this device and its copies add their errors to: its own from the start, or
  // those given (a volume handle's), so that every reader made from one device counts into one place.
  const DiskErrorCounts& ErrorCounts() const { return *mCountsPtr; }
  void ResetErrorCounts() { *mCountsPtr = DiskErrorCounts{}; }
  void ShareErrorCounts(const DiskDevice& other) { mCountsPtr = other.mCountsPtr; }

  // Whether the device can be used: the kernel name is one (or the image path a regular
  // file) and a native geometry was learned. kInvalidArgumentErr for a refused name or path,
  // kNoDeviceErrno without a geometry.
  StatusCode CheckSource() const { return CheckUsable(); }

  // The native geometry as GetDeviceBlockInfo gives it: a kernel device's looked up afresh,
  // an image file's as learned (defaults 1 and 512 with kNoDeviceErrno when unknown).
  StatusCode GetBlockInfo(uint64_t* blockCount, uint64_t* blockSize) const;

  // The size in 512-byte sectors; kInvalidArgumentErr without an output.
  StatusCode GetSectorCount(uint64_t* sectorCount);

  // Reads the sectors into buffer. With verify (or gAlwaysVerify) every reading is read twice
  // and compared, the second buffer (same size, optional) takes another verified reading that
  // is compared with the first, and up to three attempts are made; without, one.
  StatusCode ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount, void* secondBuffer,
                         bool verify);
  // Writes the sectors from source, in up to three attempts. Each write is read back and
  // compared; with verify (or gAlwaysVerify) and a scratch buffer of the same size the sectors
  // are also read again through a verified read and compared with the source.
  StatusCode WriteSectors(const void* source, uint64_t firstSector, uint64_t sectorCount, void* scratch,
                          bool verify);

  // Reads of a kernel device go through the page cache with the kernel's read-ahead in place
  // of direct I/O (writes stay direct): only for a reader of a device that does not change
  // while it reads, such as a read-only mount, which holds the device. Copies take the setting;
  // a descriptor already open keeps the way it was opened until it is opened again.
  void SetReadsThroughCache(bool cached) { mReadsThroughCache = cached; }
  bool ReadsThroughCache() const { return mReadsThroughCache; }

  // From now on this device and the copies made of it (and of them) read through one
  // descriptor, opened by whichever reads first, the way that one was set to read, and opened
  // again by any of them as a lone device's is; a copy given another name or source leaves
  // the group. For the many readers one volume reader makes of its device: each open of a
  // device read through the cache drops the cache's pages of it, so a descriptor per reader
  // would throw away, at each new reader, what the others had just read. The copies must be
  // used by one thread at a time.
  void ShareReadsWithCopies();

  // The kernel name; empty for an image file.
  const char* BSDName() const { return mBSDName; }
  bool IsRouted() const { return mRoutePtr != nullptr; }
  bool IsImageFile() const { return mIsImage; }
  // The image file's path; empty for a kernel device.
  const char* ImagePath() const { return mImagePath.c_str(); }
  uint64_t NativeBlockCount() const { return mNativeBlockCount; }
  uint64_t NativeBlockSize() const { return mNativeBlockSize; }

 private:
  StatusCode CheckUsable() const;
  StatusCode ReadBytes(void* buffer, uint64_t offset, uint64_t length, bool verify);
  StatusCode WriteBytes(const void* source, uint64_t offset, uint64_t length, bool callerVerify);
  StatusCode ReadAlignedBytes(void* buffer, uint64_t offset, uint64_t length, bool verify);
  StatusCode ReadUnalignedBytes(void* buffer, uint64_t offset, uint64_t length, bool verify);
  StatusCode WriteAlignedBytes(const void* source, uint64_t offset, uint64_t length, bool callerVerify);
  StatusCode WriteUnalignedBytes(const void* source, uint64_t offset, uint64_t length);
  // The aligned and widened paths share these: a span is the device blocks a transfer covers.
  StatusCode ReadSpan(void* buffer, uint64_t offset, uint64_t length, bool verify, bool widened);
  StatusCode WriteSpan(const void* source, uint64_t offset, uint64_t length, bool callerVerify, bool widened);
  StatusCode OpenAtSpan(RawDeviceFile& file, bool forWriting, uint64_t spanStart, uint64_t spanSize,
                        bool widened) const;
  // The descriptor reads share: kept while the name leads to the device it opened, else
  // opened again after the name is checked.
  StatusCode ReadFile(RawDeviceFile** file);
  void NoteSlowTransfer(bool write, uint64_t start, uint64_t size);
  // Transfers through the route, in runs the route takes; the range checked against the size.
  StatusCode RoutedRange(bool write, uint64_t offset, uint64_t length, uint64_t* first, uint64_t* count,
                         uint64_t* beyond);
  StatusCode RoutedRead(void* buffer, uint64_t offset, uint64_t length);
  StatusCode RoutedWrite(const void* source, uint64_t offset, uint64_t length);

  // Opens the kernel device or the image file, for reading or for one write.
  int OpenSource(RawDeviceFile& file, bool forWriting) const;
  void CountError(bool write);

  char mBSDName[kBSDNameSize] = {};
  bool mIsImage = false;
  bool mReadsThroughCache = false;
  bool mSharesReads = false;
  std::string mImagePath;
  std::shared_ptr<DiskErrorCounts> mCountsPtr = std::make_shared<DiskErrorCounts>();
  std::shared_ptr<SectorRoute> mRoutePtr;
  uint64_t mSectorCount = 0;
  uint64_t mNativeBlockCount = 0;
  uint64_t mNativeBlockSize = 0;
  // Owned alone, or with the copies when reads are shared (then made as sharing starts, so
  // that copies made before the first read share it too).
  std::shared_ptr<RawDeviceFile> mReadFilePtr;
  // The buffers transfers go through (and verified reads and writes compare against), kept
  // from one transfer to the next and grown as needed; only what a whole read filled is ever
  // copied out of them, and only a span wholly filled is written from them.
  std::unique_ptr<HeldTransferBuffer> mReadBufferPtr;
  std::unique_ptr<HeldTransferBuffer> mVerifyBufferPtr;
};

// The native geometry of a device without making an object: defaults 1 and 512, kept (with
// the look-up's status) when the look-up fails.
StatusCode GetDeviceBlockInfo(const char* bsdName, uint64_t* blockCount, uint64_t* blockSize);

// Whether the system has the device's volume mounted. An image file opened in this process is
// never mounted by it: false.
bool IsMountedDevice(const DiskDevice& device);

bool IsSlowDisk(const char* bsdName);
void RecordSlowDisk(const char* bsdName);
void ClearSlowDisks();

// Compares sector by sector, each as 128 32-bit words; true when all are equal.
bool SectorsEqual(const void* a, const void* b, uint64_t sectorCount);
// Sets every 32-bit word of the sectors to pattern.
void FillSectors(void* buffer, uint64_t sectorCount, uint32_t pattern);

// The clock of the slow-I/O deadlines, in whole seconds. Tests install their own; null
// restores the system clock.
using DiskClockProc = int64_t (*)();
void SetDiskDeviceClock(DiskClockProc clock);
