// The volume `bwclient rebuild` works on: a kernel block device named on the command line
// ("sdb2", "/dev/sdb2"), or an image file, which is attached to a loop device for the run and
// detached when the target goes away. Anything else is refused before the server starts.
#pragma once
#include <cstdint>
#include <string>

#include "LoopDevices.h"

class RebuildTarget {
 public:
  RebuildTarget();
  ~RebuildTarget();
  RebuildTarget(const RebuildTarget&) = delete;
  RebuildTarget& operator=(const RebuildTarget&) = delete;

  // Checks the argument and, for an image file, attaches it. False with *why when the
  // argument names neither a block device nor a regular file, or the attach failed.
  bool Open(const std::string& argument, std::string* why);
  // Detaches the loop device of an image (also done by the destructor).
  void Close();

  // The kernel name of the device the server works on ("loop3", "sdb2").
  const std::string& DeviceName() const { return mDeviceName; }
  bool IsImage() const { return mIsImage; }
  // The device's size in 512-byte sectors.
  uint64_t Sectors() const { return mSectors; }
  // The largest transfer the device takes in one request, in bytes.
  uint64_t MaxTransferBytes() const { return mMaxTransfer; }
  // Whether the device can be written.
  bool Writable() const { return mWritable; }

 private:
  bool ReadDeviceFacts(const std::string& devicePath, std::string* why);

  LoopAttachment mLoop;
  std::string mDeviceName;
  bool mIsImage = false;
  uint64_t mSectors = 0;
  uint64_t mMaxTransfer = 1u << 20;
  bool mWritable = false;
};
