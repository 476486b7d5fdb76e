// Sector transfers on a raw device: bounds, aligned and widened paths, verification,
// attempts, slow-I/O detection, error counters and the slow-disk table.
#include "io/DiskDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "core/ByteOrder.h"
#include "core/Log.h"
#include "host/MediaRegistry.h"
#include "host/MountTable.h"
#include "ProcessSelf.h"
#include "RawDevice.h"

bool gAlwaysVerify = false;
bool gWatchIOSpeed = false;
CurrentVolumeErrorCount gReadErrorCount(false);
CurrentVolumeErrorCount gWriteErrorCount(true);
char gSlowDisks[kSlowDiskEntries][kSlowDiskNameSize] = {};

namespace {

constexpr int kReadSecondsPerBlock = 5;
constexpr int kWriteSecondsPerBlock = 10;
constexpr int kVerifiedAttempts = 3;

DiskClockProc gDiskClock = nullptr;
CurrentVolumeDeviceProc gCurrentVolumeDevice = nullptr;

int64_t Now() { return gDiskClock ? gDiskClock() : static_cast<int64_t>(time(nullptr)); }

StatusCode ErrnoOr(StatusCode fallback) {
  const int error = LastSystemError();
  return error != 0 ? error : fallback;
}

// A transfer buffer that direct I/O accepts, released at the end of the scope.
class TransferBuffer {
 public:
  TransferBuffer() = default;
  explicit TransferBuffer(uint64_t bytes) { Allocate(bytes); }
  // A failed allocation leaves its error for ErrnoOr; callers fall back to kNoMemoryErrno.
  uint8_t* Allocate(uint64_t bytes) {
    FreeTransferBuffer(mPtr);
    mPtr = nullptr;
    ClearLastSystemError();
    if (bytes <= SIZE_MAX) mPtr = static_cast<uint8_t*>(AllocateTransferBuffer(static_cast<size_t>(bytes)));
    return mPtr;
  }
  ~TransferBuffer() { FreeTransferBuffer(mPtr); }
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;
  uint8_t* Get() const { return mPtr; }
  explicit operator bool() const { return mPtr != nullptr; }

 private:
  uint8_t* mPtr = nullptr;
};

// Transfers larger than this go through a buffer of their own, freed after it, so that a
// rare huge transfer does not keep its memory for the life of the device.
constexpr uint64_t kLargestHeldTransfer = uint64_t{8} << 20;

unsigned long long FirstBlock(uint64_t offset, uint64_t blockSize) { return offset / blockSize; }
unsigned long long LastBlock(uint64_t offset, uint64_t length, uint64_t blockSize) {
  return offset / blockSize + (length + blockSize - 1) / blockSize - 1;
}

// The status of a read or write that did not move the whole length: its errno, or kIOErrno for a
// transfer that came back short without an error.
StatusCode TransferStatus(ssize_t moved) { return moved < 0 ? ErrnoOr(kIOErrno) : kIOErrno; }

// Reads the range again into verifyBuffer and compares it with expected. An offset beyond
// what a file position holds is kFileTooLargeErrno, a failed read its errno, a short read or other bytes kIOErrno.
StatusCode ReadBackAndCompare(RawDeviceFile& file, uint64_t offset, uint64_t length, uint8_t* verifyBuffer,
                              const uint8_t* expected) {
  if (offset > uint64_t(INT64_MAX)) return kFileTooLargeErrno;
  ClearLastSystemError();
  ssize_t n = file.ReadAt(verifyBuffer, static_cast<size_t>(length), offset);
  if (n < 0) return ErrnoOr(kIOErrno);
  if (static_cast<uint64_t>(n) != length) return kIOErrno;
  return memcmp(verifyBuffer, expected, static_cast<size_t>(length)) == 0 ? kNoErr : kIOErrno;
}

void LogFailedRead(StatusCode status, uint64_t offset, uint64_t length, uint64_t blockSize) {
  if (status == kIOErrno) {
    WriteLogMessage("I/O error reading sectors %llu to %llu.\n", FirstBlock(offset, blockSize),
                    LastBlock(offset, length, blockSize));
  } else {
    WriteLogMessage("Error %d reading sectors %llu to %llu.\n", status, FirstBlock(offset, blockSize),
                    LastBlock(offset, length, blockSize));
  }
}

void LogFailedWrite(StatusCode status, uint64_t offset, uint64_t length, uint64_t blockSize) {
  if (status == kIOErrno) {
    WriteLogMessage("I/O error writing sectors %llu to %llu.\n", FirstBlock(offset, blockSize),
                    LastBlock(offset, length, blockSize));
  } else {
    WriteLogMessage("Error %d writing sectors %llu to %llu.\n", status, FirstBlock(offset, blockSize),
                    LastBlock(offset, length, blockSize));
  }
}

// Byte offset and length of a run of sectors; false when they do not fit 64 bits.
bool SectorBytes(uint64_t firstSector, uint64_t sectorCount, uint64_t* offset, uint64_t* length) {
  if (firstSector > UINT64_MAX / kDiskSectorSize || sectorCount > UINT64_MAX / kDiskSectorSize) return false;
  *offset = firstSector * kDiskSectorSize;
  *length = sectorCount * kDiskSectorSize;
  return true;
}

bool SameSlowDiskName(const char* entry, const char* name) {
  return strncmp(entry, name, kSlowDiskNameSize - 1) == 0 &&
         strnlen(name, kSlowDiskNameSize - 1) == strnlen(entry, kSlowDiskNameSize - 1);
}

}  // namespace

// A transfer buffer kept from one transfer to the next: replaced by a larger one when a
// transfer needs more, never cleared between them (a read overwrites every byte of it that is
// copied out, a write fills every byte it writes).
class HeldTransferBuffer {
 public:
  HeldTransferBuffer() = default;
  ~HeldTransferBuffer() { FreeTransferBuffer(mPtr); }
  HeldTransferBuffer(const HeldTransferBuffer&) = delete;
  HeldTransferBuffer& operator=(const HeldTransferBuffer&) = delete;

  // At least bytes (at most kLargestHeldTransfer); null with the allocation's error left for
  // ErrnoOr when memory is short, the smaller buffer then given up too.
  uint8_t* Reserve(uint64_t bytes) {
    if (bytes <= mSize && mPtr) return mPtr;
    FreeTransferBuffer(mPtr);
    mPtr = nullptr;
    mSize = 0;
    ClearLastSystemError();
    if (bytes <= SIZE_MAX) mPtr = static_cast<uint8_t*>(AllocateTransferBuffer(static_cast<size_t>(bytes)));
    if (mPtr) mSize = bytes;
    return mPtr;
  }

 private:
  uint8_t* mPtr = nullptr;
  uint64_t mSize = 0;
};

namespace {

// The buffer for one transfer of bytes: the held one (made on first use) up to
// kLargestHeldTransfer, else oneOff, allocated for this transfer alone. Null when memory is short.
uint8_t* SpanBuffer(std::unique_ptr<HeldTransferBuffer>* held, TransferBuffer* oneOff, uint64_t bytes) {
  if (bytes > kLargestHeldTransfer) return oneOff->Allocate(bytes);
  if (!*held) {
    held->reset(new (std::nothrow) HeldTransferBuffer);
    if (!*held) return nullptr;
  }
  return (*held)->Reserve(bytes);
}

}  // namespace

void SetDiskDeviceClock(DiskClockProc clock) { gDiskClock = clock; }

DiskDevice::DiskDevice() = default;

DiskDevice::DiskDevice(const char* bsdName) { Init(bsdName); }

DiskDevice::~DiskDevice() = default;

DiskDevice::DiskDevice(const DiskDevice& other) { *this = other; }

DiskDevice& DiskDevice::operator=(const DiskDevice& other) {
  if (this == &other) return *this;
  memcpy(mBSDName, other.mBSDName, sizeof mBSDName);
  mIsImage = other.mIsImage;
  mReadsThroughCache = other.mReadsThroughCache;
  mSharesReads = other.mSharesReads;
  mImagePath = other.mImagePath;
  mCountsPtr = other.mCountsPtr;
  mRoutePtr = other.mRoutePtr;
  mSectorCount = other.mSectorCount;
  mNativeBlockCount = other.mNativeBlockCount;
  mNativeBlockSize = other.mNativeBlockSize;
  if (mSharesReads) {
    mReadFilePtr = other.mReadFilePtr;
  } else {
    mReadFilePtr.reset();
  }
  return *this;
}

void DiskDevice::ShareReadsWithCopies() {
  mSharesReads = true;
  if (!mReadFilePtr) mReadFilePtr = std::make_shared<RawDeviceFile>();
}

void DiskDevice::CountError(bool write) {
  ++(write ? mCountsPtr->writes : mCountsPtr->reads);
}

void SetCurrentVolumeDeviceSource(CurrentVolumeDeviceProc source) { gCurrentVolumeDevice = source; }

CurrentVolumeErrorCount::operator uint32_t() const {
  const DiskDevice* device = gCurrentVolumeDevice ? gCurrentVolumeDevice() : nullptr;
  if (!device) return 0;
  return mWrite ? device->ErrorCounts().writes : device->ErrorCounts().reads;
}

bool IsMountedDevice(const DiskDevice& device) {
  return !device.IsImageFile() && IsVolumeMounted(device.BSDName()) != 0;
}

void DiskDevice::ClearSource() {
  // Only this device's reference goes: copies that share the descriptor keep reading through it.
  mReadFilePtr.reset();
  if (mSharesReads) mReadFilePtr = std::make_shared<RawDeviceFile>();
  mBSDName[0] = '\0';
  mIsImage = false;
  mImagePath.clear();
  mRoutePtr.reset();
  mSectorCount = 0;
  mNativeBlockCount = 0;
  mNativeBlockSize = 0;
}

void DiskDevice::InitImage(const char* path) {
  ClearSource();
  mIsImage = true;
  if (path) mImagePath = path;
  uint64_t bytes = 0;
  uint32_t blockSize = 0;
  if (QueryImageFileGeometry(mImagePath.c_str(), &bytes, &blockSize) != 0 || blockSize == 0) return;
  mNativeBlockSize = blockSize;
  mNativeBlockCount = bytes / blockSize;
  mSectorCount = bytes / kDiskSectorSize;
}

int DiskDevice::OpenSource(RawDeviceFile& file, bool forWriting) const {
  if (mIsImage) return file.OpenImage(mImagePath.c_str(), forWriting);
  return mReadsThroughCache && !forWriting ? file.OpenCachedForReading(mBSDName) : file.Open(mBSDName, forWriting);
}

void DiskDevice::InitRouted(const char* bsdName, std::shared_ptr<SectorRoute> route) {
  ClearSource();
  if (!route) return;
  if (bsdName && strnlen(bsdName, kBSDNameSize) < kBSDNameSize) snprintf(mBSDName, sizeof mBSDName, "%s", bsdName);
  mRoutePtr = std::move(route);
  uint64_t blockCount = 0, blockSize = 0;
  if (mBSDName[0] != '\0' && mRoutePtr->GetBlockInfo(mBSDName, &blockCount, &blockSize) == kNoErr) {
    mNativeBlockCount = blockCount;
    mNativeBlockSize = blockSize;
  }
  uint64_t count = 0;
  GetSectorCount(&count);
}

StatusCode DiskDevice::RoutedRange(bool write, uint64_t offset, uint64_t length, uint64_t* first,
                                   uint64_t* count, uint64_t* beyond) {
  StatusCode status = CheckUsable();
  if (status != kNoErr) return status;
  uint64_t sectors = 0;
  status = GetSectorCount(&sectors);
  if (status != kNoErr) return status;
  if (length == 0 || offset % kDiskSectorSize != 0 || length % kDiskSectorSize != 0) return kInvalidArgumentErr;
  *first = offset / kDiskSectorSize;
  *count = length / kDiskSectorSize;
  *beyond = 0;
  if (*first >= sectors || *count > sectors) return kInvalidArgumentErr;
  if (*count > sectors - *first) {
    // As on a device opened here: a write never runs past the end, a read is cut there.
    if (write) return kInvalidArgumentErr;
    *beyond = *count - (sectors - *first);
    *count = sectors - *first;
  }
  return kNoErr;
}

namespace {

// Moves count sectors from first in the runs a route takes: move(byte offset in the caller's
// buffer, first sector, sectors) for each; the first failing run's status.
template <typename Move>
StatusCode MoveInRoutedRuns(uint64_t first, uint64_t count, Move move) {
  for (uint64_t done = 0; done < count;) {
    const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(count - done, SectorRoute::kMaxRoutedSectors));
    const StatusCode status = move(done * kDiskSectorSize, first + done, run);
    if (status != kNoErr) return status;
    done += run;
  }
  return kNoErr;
}

}  // namespace

StatusCode DiskDevice::RoutedRead(void* buffer, uint64_t offset, uint64_t length) {
  uint64_t first = 0, count = 0, beyond = 0;
  StatusCode status = RoutedRange(false, offset, length, &first, &count, &beyond);
  if (status != kNoErr) return status;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  status = MoveInRoutedRuns(first, count, [&](uint64_t at, uint64_t sector, uint32_t run) {
    return mRoutePtr->ReadSectors(mBSDName, bytes + at, sector, run);
  });
  if (status != kNoErr) {
    CountError(false);
    return status;
  }
  // The caller's bytes beyond the end of the device are zeros.
  if (beyond != 0) memset(bytes + count * kDiskSectorSize, 0, static_cast<size_t>(beyond * kDiskSectorSize));
  return kNoErr;
}

StatusCode DiskDevice::RoutedWrite(const void* source, uint64_t offset, uint64_t length) {
  uint64_t first = 0, count = 0, beyond = 0;
  StatusCode status = RoutedRange(true, offset, length, &first, &count, &beyond);
  if (status != kNoErr) return status;
  const uint8_t* bytes = static_cast<const uint8_t*>(source);
  status = MoveInRoutedRuns(first, count, [&](uint64_t at, uint64_t sector, uint32_t run) {
    return mRoutePtr->WriteSectors(mBSDName, bytes + at, sector, run);
  });
  if (status != kNoErr) CountError(true);
  return status;
}

void DiskDevice::Init(const char* bsdName) {
  ClearSource();
  // A name too long to keep whole is not kept cut: the object then refers to no device.
  if (bsdName && strnlen(bsdName, kBSDNameSize) < kBSDNameSize) snprintf(mBSDName, sizeof mBSDName, "%s", bsdName);
  uint64_t count = 0;
  GetSectorCount(&count);
  uint64_t blockCount = 0, blockSize = 0;
  if (GetDeviceGeometry(mBSDName, &blockCount, &blockSize) == kNoErr) {
    mNativeBlockCount = blockCount;
    mNativeBlockSize = blockSize;
  }
}

StatusCode DiskDevice::GetSectorCount(uint64_t* sectorCount) {
  if (!sectorCount) return kInvalidArgumentErr;
  if (mSectorCount != 0) {
    *sectorCount = mSectorCount;
    return kNoErr;
  }
  if (mRoutePtr) {
    uint64_t sectors = 0;
    const StatusCode status = mBSDName[0] != '\0' ? mRoutePtr->GetSectorCount(mBSDName, &sectors) : kInvalidArgumentErr;
    *sectorCount = status == kNoErr ? sectors : 0;
    if (status == kNoErr && sectors == 0) return kNoDeviceErrno;
    mSectorCount = *sectorCount;
    return status;
  }
  if (mIsImage) {
    uint64_t bytes = 0;
    uint32_t blockSize = 0;
    StatusCode status = QueryImageFileGeometry(mImagePath.c_str(), &bytes, &blockSize);
    *sectorCount = status == 0 ? bytes / kDiskSectorSize : 0;
    mSectorCount = *sectorCount;
    return status;
  }
  uint64_t blockCount = 0, blockSize = 0;
  uint64_t sectors = 0;
  if (GetDeviceGeometry(mBSDName, &blockCount, &blockSize) == kNoErr && blockSize != 0 &&
      blockCount <= UINT64_MAX / blockSize)
    sectors = blockCount * blockSize / kDiskSectorSize;
  if (sectors == 0) {
    // Ask the device itself.
    uint64_t bytes = 0;
    uint32_t logicalBlockSize = 0;
    StatusCode status = QueryRawDeviceGeometry(mBSDName, &bytes, &logicalBlockSize);
    if (status != 0) {
      *sectorCount = 0;
      return status;
    }
    if (logicalBlockSize == 0) {
      *sectorCount = 0;
      return kPropertyMissingErr;
    }
    sectors = bytes / kDiskSectorSize;
  }
  mSectorCount = sectors;
  *sectorCount = sectors;
  return kNoErr;
}

StatusCode DiskDevice::CheckUsable() const {
  if (mRoutePtr) {
    if (mBSDName[0] == '\0') return kInvalidArgumentErr;
    return mNativeBlockSize == 0 || mNativeBlockCount == 0 ? kNoDeviceErrno : kNoErr;
  }
  StatusCode status =
      mIsImage ? CheckImageFilePath(mImagePath.c_str(), nullptr, nullptr) : CheckKernelDeviceName(mBSDName, nullptr);
  if (status != 0) return status;
  // Without a native block size no transfer can be placed on device blocks.
  if (mNativeBlockSize == 0 || mNativeBlockCount == 0 || mNativeBlockCount > UINT64_MAX / mNativeBlockSize)
    return kNoDeviceErrno;
  return kNoErr;
}

StatusCode DiskDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount, void* secondBuffer,
                                   bool verify) {
  uint64_t offset = 0, length = 0;
  if (!buffer || !SectorBytes(firstSector, sectorCount, &offset, &length)) return kInvalidArgumentErr;
  verify = verify || gAlwaysVerify;
  const int attempts = verify ? kVerifiedAttempts : 1;
  StatusCode status = kNoErr;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    status = ReadBytes(buffer, offset, length, verify);
    if (status == kNoErr && verify && secondBuffer) {
      status = ReadBytes(secondBuffer, offset, length, verify);
      if (status == kNoErr && !SectorsEqual(buffer, secondBuffer, sectorCount)) status = kIOErrno;
    }
    if (status == kNoErr) break;
  }
  return status;
}

StatusCode DiskDevice::WriteSectors(const void* source, uint64_t firstSector, uint64_t sectorCount, void* scratch,
                                    bool verify) {
  uint64_t offset = 0, length = 0;
  if (!source || !SectorBytes(firstSector, sectorCount, &offset, &length)) return kInvalidArgumentErr;
  verify = verify || gAlwaysVerify;
  StatusCode status = kNoErr;
  for (int attempt = 0; attempt < kVerifiedAttempts; ++attempt) {
    status = WriteBytes(source, offset, length, verify);
    if (status == kNoErr && verify && scratch) {
      status = ReadBytes(scratch, offset, length, true);
      if (status == kNoErr && !SectorsEqual(source, scratch, sectorCount)) status = kIOErrno;
    }
    if (status == kNoErr) break;
  }
  return status;
}

StatusCode DiskDevice::ReadBytes(void* buffer, uint64_t offset, uint64_t length, bool verify) {
  if (mRoutePtr) return RoutedRead(buffer, offset, length);
  // The name is checked when the read descriptor is opened (ReadSpan).
  if (mNativeBlockSize == 0 || mNativeBlockCount == 0 || mNativeBlockCount > UINT64_MAX / mNativeBlockSize)
    return CheckUsable();
  StatusCode status = kNoErr;
  const uint64_t deviceBytes = mNativeBlockCount * mNativeBlockSize;
  if (length == 0 || offset >= deviceBytes || length > deviceBytes) return kInvalidArgumentErr;
  // A read that runs past the end of the device is cut at the end; the caller's bytes beyond
  // it are zeros.
  const uint64_t clipped = length < deviceBytes - offset ? length : deviceBytes - offset;
  const bool aligned = offset % mNativeBlockSize == 0 && clipped % mNativeBlockSize == 0;
  status = aligned ? ReadAlignedBytes(buffer, offset, clipped, verify)
                   : ReadUnalignedBytes(buffer, offset, clipped, verify);
  if (status == kNoErr && clipped < length)
    memset(static_cast<uint8_t*>(buffer) + clipped, 0, static_cast<size_t>(length - clipped));
  return status;
}

StatusCode DiskDevice::WriteBytes(const void* source, uint64_t offset, uint64_t length, bool callerVerify) {
  if (mRoutePtr) return RoutedWrite(source, offset, length);
  StatusCode status = CheckUsable();
  if (status != kNoErr) return status;
  if (length == 0) return kNoErr;
  const uint64_t deviceBytes = mNativeBlockCount * mNativeBlockSize;
  // A write is never cut short at the end of the device: all of it fits, or none is written.
  if (offset > deviceBytes || length > deviceBytes || length > deviceBytes - offset) return kInvalidArgumentErr;
  const bool aligned = offset % mNativeBlockSize == 0 && length % mNativeBlockSize == 0;
  return aligned ? WriteAlignedBytes(source, offset, length, callerVerify)
                 : WriteUnalignedBytes(source, offset, length);
}

StatusCode DiskDevice::ReadAlignedBytes(void* buffer, uint64_t offset, uint64_t length, bool verify) {
  return ReadSpan(buffer, offset, length, verify, false);
}

StatusCode DiskDevice::ReadUnalignedBytes(void* buffer, uint64_t offset, uint64_t length, bool verify) {
  if (length == 0) return kInvalidArgumentErr;
  return ReadSpan(buffer, offset, length, verify, true);
}

StatusCode DiskDevice::WriteAlignedBytes(const void* source, uint64_t offset, uint64_t length, bool callerVerify) {
  return WriteSpan(source, offset, length, callerVerify, false);
}

StatusCode DiskDevice::WriteUnalignedBytes(const void* source, uint64_t offset, uint64_t length) {
  return WriteSpan(source, offset, length, false, true);
}

StatusCode DiskDevice::OpenAtSpan(RawDeviceFile& file, bool forWriting, uint64_t spanStart, uint64_t spanSize,
                                  bool widened) const {
  StatusCode status = OpenSource(file, forWriting);
  if (status != 0) {
    if (forWriting) WriteLogMessage("WRITE: Open device failed, FD: %d, Error: %d\n", file.Descriptor(), status);
    return status;
  }
  int64_t reached = 0;
  ClearLastSystemError();
  if (!file.Seek(spanStart, &reached)) {
    status = ErrnoOr(kFileTooLargeErrno);
    if (widened)
      WriteLogMessage(forWriting ? "Error seeking to sector position for disk write (%ld)(%llu)(%llu).\n"
                                 : "Error seeking to sector position for disk read (%ld)(%llu)(%llu).\n",
                      static_cast<long>(status), static_cast<unsigned long long>(reached),
                      static_cast<unsigned long long>(spanStart));
    return status;
  }
  if (widened && (spanSize == 0 || spanSize % mNativeBlockSize != 0)) {
    WriteLogMessage(forWriting ? "Write is not a multiple of sector size. [WriteReq: %ld], [SectorSize: %d]\n"
                               : "Read is not a multiple of sector size. [ReadReq: %ld], [SectorSize: %d]\n",
                    static_cast<long>(spanSize), static_cast<int>(mNativeBlockSize));
    return kFileTooLargeErrno;
  }
  return kNoErr;
}

StatusCode DiskDevice::ReadFile(RawDeviceFile** file) {
  if (!mReadFilePtr) mReadFilePtr = std::make_shared<RawDeviceFile>();
  const bool stillOpen = mReadFilePtr->IsOpen() && (mIsImage ? mReadFilePtr->StillLeadsToImage(mImagePath.c_str())
                                                              : mReadFilePtr->StillNames(mBSDName));
  if (!stillOpen) {
    mReadFilePtr->Close();
    StatusCode status = CheckUsable();
    if (status != kNoErr) return status;
    status = OpenSource(*mReadFilePtr, false);
    if (status != 0) return status;
  }
  *file = mReadFilePtr.get();
  return kNoErr;
}

void DiskDevice::NoteSlowTransfer(bool write, uint64_t start, uint64_t size) {
  CountError(write);
  if (!mIsImage) RecordSlowDisk(mBSDName);
  WriteLogMessage(write ? "I/O is very slow and writing sectors %llu to %llu is difficult.\n"
                        : "I/O is very slow and reading sectors %llu to %llu is difficult.\n",
                  FirstBlock(start, mNativeBlockSize), LastBlock(start, size, mNativeBlockSize));
}

StatusCode DiskDevice::ReadSpan(void* buffer, uint64_t offset, uint64_t length, bool verify, bool widened) {
  // A widened read covers the device blocks around the request; an aligned one is exact.
  const uint64_t spanStart = widened ? offset / mNativeBlockSize * mNativeBlockSize : offset;
  const uint64_t spanSize =
      widened ? (offset + length + mNativeBlockSize - 1) / mNativeBlockSize * mNativeBlockSize - spanStart : length;
  TransferBuffer oneOff, oneOffVerify;
  uint8_t* const span = SpanBuffer(&mReadBufferPtr, &oneOff, spanSize);
  if (!span) {
    StatusCode status = ErrnoOr(kNoMemoryErrno);
    if (widened) WriteLogMessage("Not enough memory to perform disk read (%ld).\n", static_cast<long>(status));
    return status;
  }
  uint8_t* const verifyData = verify ? SpanBuffer(&mVerifyBufferPtr, &oneOffVerify, spanSize) : nullptr;
  if (verify && !verifyData) {
    WriteLogMessage("Not enough memory to verify a read of '%lld' bytes.\n", static_cast<long long>(spanSize));
    verify = false;
  }
  if (widened && (spanSize == 0 || spanSize % mNativeBlockSize != 0)) {
    WriteLogMessage("Read is not a multiple of sector size. [ReadReq: %ld], [SectorSize: %d]\n",
                    static_cast<long>(spanSize), static_cast<int>(mNativeBlockSize));
    return kFileTooLargeErrno;
  }
  RawDeviceFile* file = nullptr;
  StatusCode status = ReadFile(&file);
  if (status != kNoErr) return status;

  const uint64_t blocks = (spanSize + mNativeBlockSize - 1) / mNativeBlockSize;
  const int64_t deadline = Now() + kReadSecondsPerBlock * static_cast<int64_t>(blocks);
  ClearLastSystemError();
  ssize_t n = file->ReadAt(span, static_cast<size_t>(spanSize), spanStart);
  if (n < 0 || static_cast<uint64_t>(n) != spanSize) {
    status = TransferStatus(n);
    if (status == kIOErrno) CountError(false);
    LogFailedRead(status, spanStart, spanSize, mNativeBlockSize);
    // The device may have gone: the next read opens the name afresh.
    mReadFilePtr->Close();
    return status;
  }
  // A slow read is still verified when verification was asked for.
  if (gWatchIOSpeed && Now() >= deadline) NoteSlowTransfer(false, spanStart, spanSize);
  if (verify) {
    status = ReadBackAndCompare(*file, spanStart, spanSize, verifyData, span);
    if (status != kNoErr) return status;
  }
  // Only now, with the whole span read, do its bytes reach the caller: a read that failed or
  // came back short has left the caller's buffer as it was, never with an earlier read's bytes.
  memcpy(buffer, span + (offset - spanStart), static_cast<size_t>(length));
  return kNoErr;
}

StatusCode DiskDevice::WriteSpan(const void* source, uint64_t offset, uint64_t length, bool callerVerify,
                                 bool widened) {
  const uint64_t spanStart = widened ? offset / mNativeBlockSize * mNativeBlockSize : offset;
  const uint64_t spanSize =
      widened ? (offset + length + mNativeBlockSize - 1) / mNativeBlockSize * mNativeBlockSize - spanStart : length;
  // Direct I/O needs an aligned buffer. A caller's buffer that is one, holding the whole span,
  // is written and compared from where it lies; any other goes through the held one reads use.
  // Nothing stale leaves that: the caller's bytes fill the whole span, or a widened span is read
  // whole before they go in, and the read-back compares only after a whole read.
  const bool inPlace = !widened && IsTransferAligned(source);
  TransferBuffer oneOff, oneOffVerify;
  uint8_t* const span = inPlace ? nullptr : SpanBuffer(&mReadBufferPtr, &oneOff, spanSize);
  if (!inPlace && !span) {
    StatusCode status = ErrnoOr(kNoMemoryErrno);
    WriteLogMessage("Not enough memory to perform disk write (%ld).\n", static_cast<long>(status));
    return status;
  }
  const uint8_t* const out = inPlace ? static_cast<const uint8_t*>(source) : span;
  uint8_t* const verifyData = SpanBuffer(&mVerifyBufferPtr, &oneOffVerify, spanSize);
  if (!verifyData)
    WriteLogMessage("Not enough memory to verify a write of '%lld' bytes.\n", static_cast<long long>(spanSize));
  RawDeviceFile file;
  StatusCode status = OpenAtSpan(file, true, spanStart, spanSize, widened);
  if (status != kNoErr) return status;

  if (widened) {
    // Read the enclosing device blocks, put the caller's bytes in, write the blocks back.
    ClearLastSystemError();
    ssize_t n = file.Read(span, static_cast<size_t>(spanSize));
    if (n < 0 || static_cast<uint64_t>(n) != spanSize) return TransferStatus(n);
    ClearLastSystemError();
    if (!file.Seek(spanStart, nullptr)) return ErrnoOr(kFileTooLargeErrno);
  }
  if (!inPlace) memcpy(span + (offset - spanStart), source, static_cast<size_t>(length));

  // Widened writes set no deadline: they are never reported as slow.
  const uint64_t blocks = (spanSize + mNativeBlockSize - 1) / mNativeBlockSize;
  const int64_t deadline = Now() + kWriteSecondsPerBlock * static_cast<int64_t>(blocks);
  ClearLastSystemError();
  ssize_t n = file.Write(out, static_cast<size_t>(spanSize));
  if (n < 0 || static_cast<uint64_t>(n) != spanSize) {
    status = TransferStatus(n);
    if (status == kIOErrno) CountError(true);
    LogFailedWrite(status, spanStart, spanSize, mNativeBlockSize);
    return status;
  }
  bool verify = verifyData != nullptr;
  if (!widened && gWatchIOSpeed && Now() >= deadline) {
    NoteSlowTransfer(true, spanStart, spanSize);
    // A slow write skips its read-back unless the caller asked for verification.
    if (!callerVerify) verify = false;
  }
  if (verify) return ReadBackAndCompare(file, spanStart, spanSize, verifyData, out);
  return kNoErr;
}

StatusCode GetDeviceBlockInfo(const char* bsdName, uint64_t* blockCount, uint64_t* blockSize) {
  if (!blockCount || !blockSize) return kInvalidArgumentErr;
  *blockCount = 1;
  *blockSize = kDiskSectorSize;
  uint64_t count = 0, size = 0;
  StatusCode status = GetDeviceGeometry(bsdName, &count, &size);
  if (status != kNoErr) return status;
  *blockCount = count;
  *blockSize = size;
  return kNoErr;
}

StatusCode DiskDevice::GetBlockInfo(uint64_t* blockCount, uint64_t* blockSize) const {
  if (mRoutePtr) {
    if (!blockCount || !blockSize) return kInvalidArgumentErr;
    return mRoutePtr->GetBlockInfo(mBSDName, blockCount, blockSize);
  }
  if (!mIsImage) return GetDeviceBlockInfo(mBSDName, blockCount, blockSize);
  if (!blockCount || !blockSize) return kInvalidArgumentErr;
  *blockCount = 1;
  *blockSize = kDiskSectorSize;
  if (mNativeBlockSize == 0 || mNativeBlockCount == 0) return kNoDeviceErrno;
  *blockCount = mNativeBlockCount;
  *blockSize = mNativeBlockSize;
  return kNoErr;
}

bool IsSlowDisk(const char* bsdName) {
  if (!bsdName) return false;
  for (int i = 0; i < kSlowDiskEntries; ++i) {
    if (gSlowDisks[i][0] == '\0') return false;
    if (SameSlowDiskName(gSlowDisks[i], bsdName)) return true;
  }
  return false;
}

void RecordSlowDisk(const char* bsdName) {
  if (!bsdName) return;
  for (int i = 0; i < kSlowDiskEntries; ++i) {
    if (gSlowDisks[i][0] == '\0') {
      snprintf(gSlowDisks[i], kSlowDiskNameSize, "%s", bsdName);
      return;
    }
    if (SameSlowDiskName(gSlowDisks[i], bsdName)) return;
  }
}

void ClearSlowDisks() { memset(gSlowDisks, 0, sizeof gSlowDisks); }

bool SectorsEqual(const void* a, const void* b, uint64_t sectorCount) {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  for (uint64_t s = 0; s < sectorCount; ++s) {
    if (memcmp(pa + s * kDiskSectorSize, pb + s * kDiskSectorSize, kDiskSectorSize) != 0) return false;
  }
  return true;
}

void FillSectors(void* buffer, uint64_t sectorCount, uint32_t pattern) {
  auto* p = static_cast<uint8_t*>(buffer);
  const uint64_t words = sectorCount * (kDiskSectorSize / 4);
  for (uint64_t w = 0; w < words; ++w) StoreU32(p + w * 4, pattern);
}
