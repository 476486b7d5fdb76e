// The volume `bwclient rebuild` works on: a kernel block device named on the command line
// ("sdb2", "/dev/sdb2"), or an image file, which is attached to a loop device for the run and
// detached when the target goes away. Anything else is refused before the server starts.
#pragma once
#include <cstdint>
#include <string>

#include "LoopDevices.h"
#include "StepMeanings.h"

// What the rebuild's conversation needs of the volume it works on.
class RebuildVolume {
 public:
  virtual ~RebuildVolume() = default;
  // The kernel name the requests carry ("loop3", "sdb2"); empty for a volume the server
  // already holds.
  virtual const std::string& DeviceName() const = 0;
  // The name the summary gives the volume.
  virtual std::string Label() const { return DeviceName(); }
  virtual bool IsImage() const = 0;
  // The device's size in 512-byte sectors.
  virtual uint64_t Sectors() const = 0;
  // The largest transfer the device takes in one request, in bytes.
  virtual uint64_t MaxTransferBytes() const = 0;
  // Whether the device can be written.
  virtual bool Writable() const = 0;
  // The volume's name as the volume holds it (see ReadVolumeName).
  virtual std::u16string VolumeName(const uint8_t* checkedHeader) const = 0;
  // What the device holds, for the meaning of a failed step (see ProbeVolumeShape).
  virtual VolumeShape Shape(std::string* detail) const = 0;
  // The volume's header as it is on the device (the 512 bytes at byte 1024); empty when it
  // cannot be read.
  virtual std::string HeaderBytes() const = 0;
};

class RebuildTarget final : public RebuildVolume {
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
  const std::string& DeviceName() const override { return mDeviceName; }
  bool IsImage() const override { return mIsImage; }
  uint64_t Sectors() const override { return mSectors; }
  uint64_t MaxTransferBytes() const override { return mMaxTransfer; }
  bool Writable() const override { return mWritable; }
  std::u16string VolumeName(const uint8_t* checkedHeader) const override;
  VolumeShape Shape(std::string* detail) const override;
  std::string HeaderBytes() const override;

 private:
  bool ReadDeviceFacts(const std::string& devicePath, std::string* why);

  LoopAttachment mLoop;
  std::string mDeviceName;
  bool mIsImage = false;
  uint64_t mSectors = 0;
  uint64_t mMaxTransfer = 1u << 20;
  bool mWritable = false;
};
