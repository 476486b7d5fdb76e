// One volume of a session, opened once: the device it lies on (a kernel block device named by
// the caller, or a regular image file given by path by a caller in this process), where the
// volume starts in it, the HFS wrapper around it if any, its journal, the read and write error
// counters of every transfer made for it, and the sink of its report entries. Every reader and
// writer of the session takes the handle by reference and reads through copies of its device,
// which count into the handle's counters; two handles in one process are two volumes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/StatusCodes.h"
#include "io/DiskDevice.h"
#include "volume/ReportSink.h"
#include "volume/VolumeHeaderLocation.h"

class JournalAccess;

// Where the HFS Plus volume inside an HFS wrapper lies, in sectors of the device, and the
// wrapper's own allocation: the sector its first allocation block starts at and the block size
// in bytes (a whole number of sectors is not promised: a map that needs one checks it).
struct EmbeddedVolumeGeometry {
  bool wrapped = false;
  uint64_t embeddedStart = 0;
  uint64_t embeddedSectors = 0;
  uint32_t firstSector = 0;
  uint32_t blockSize = 0;
};

class VolumeHandle {
 public:
  VolumeHandle();
  ~VolumeHandle();
  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;

  // Opens the block device of a kernel name ("sdb2", "loop3"). The name is checked here, the
  // one place where it enters: a name that is no plain kernel block-device name is refused
  // (kInvalidArgumentErr) and nothing stays open. A handle that was open is closed first. A
  // device whose size cannot be learned gives that status; it stays named but not open, so
  // that transfers fail as that device's do.
  StatusCode OpenDevice(const char* kernelName);
  // Opens a regular image file at path (kInvalidArgumentErr for anything else, the look-up's
  // status for a path that does not exist). For callers in this process only: a name that
  // comes from another process goes through OpenDevice.
  StatusCode OpenImage(const char* path);
  void Close();

  bool IsOpen() const { return mOpen; }
  bool IsImageFile() const { return mDevice.IsImageFile(); }
  // The kernel name; empty for an image file.
  const char* DeviceName() const { return mDevice.BSDName(); }
  // The kernel name or the image's path, for messages.
  const char* Label() const { return IsImageFile() ? mDevice.ImagePath() : mDevice.BSDName(); }
  // The device every reader and writer of the volume copies (a copy shares the counters).
  DiskDevice& Device() { return mDevice; }
  const DiskDevice& Device() const { return mDevice; }
  uint64_t SectorCount() const { return mSectorCount; }

  // Where the volume lies, learned when the handle opened from the header at sector 2: the
  // sector the volume starts at (that of the HFS Plus volume inside a wrapper, else 0) and the
  // wrapper's geometry. A device without a readable header opens all the same (a damaged
  // volume is what a rebuild opens), with the volume at sector 0 and no wrapper.
  uint64_t VolumeOffset() const { return mWrapper.wrapped ? mWrapper.embeddedStart : 0; }
  const EmbeddedVolumeGeometry& Wrapper() const { return mWrapper; }
  // Reads the header at sector 2 again and learns the wrapper anew (after a repair rewrote it).
  StatusCode LocateVolume();
  // Sector 2 as the last LocateVolume read it, in disk order, so that a writer that keeps what
  // the sector holds need not read it again: false (out untouched) when it could not be read,
  // or when a write outside the handle's knowledge may have changed it since (ForgetPrimarySector).
  bool PrimarySector(uint8_t (&out)[kVolumeInfoBlockSize]) const;
  // Tells the handle that sector 2 may have been written (a journal replay): the next look at
  // it reads the disk.
  void ForgetPrimarySector() { mPrimarySectorKnown = false; }

  // The volume's journal, made on first use on a copy of the device.
  JournalAccess& Journal();

  // Read and write errors (I/O errors, short and slow transfers) of every transfer made for
  // this volume since the handle opened or the last reset.
  uint32_t ReadErrorCount() const { return mDevice.ErrorCounts().reads; }
  uint32_t WriteErrorCount() const { return mDevice.ErrorCounts().writes; }
  void ResetErrorCounts() { mDevice.ResetErrorCounts(); }

  // Where the volume's report entries go; null while nobody listens. The caller keeps it.
  BuilderReportSink* ReportSink() const { return mReportSinkPtr; }
  void SetReportSink(BuilderReportSink* sink) { mReportSinkPtr = sink; }

 private:
  StatusCode FinishOpen();

  bool mOpen = false;
  DiskDevice mDevice;
  uint64_t mSectorCount = 0;
  EmbeddedVolumeGeometry mWrapper;
  bool mPrimarySectorKnown = false;
  alignas(8) uint8_t mPrimarySector[kVolumeInfoBlockSize] = {};
  std::unique_ptr<JournalAccess> mJournalPtr;
  BuilderReportSink* mReportSinkPtr = nullptr;
};
