// The rebuild command's target: a block device, or an image file on a loop device.
#include "RebuildTarget.h"

#include <cstring>

#include "FileAccess.h"
#include "LoopDevices.h"
#include "RawDevice.h"
#include "RebuildVolumeName.h"

namespace {

std::string ImageInUse(const std::string& argument, const std::string& holder) {
  return argument + ": the image already backs /dev/" + holder +
         "; refused (detach it there, or rebuild /dev/" + holder + " itself once nothing has it mounted or open)";
}

}  // namespace

RebuildTarget::RebuildTarget() = default;
RebuildTarget::~RebuildTarget() { Close(); }

// Runs for block device targets too, where no loop device was attached. Only the attachment is
// released; the name, size and flags keep their last values.
void RebuildTarget::Close() { mLoop.Detach(); }

std::u16string RebuildTarget::VolumeName(const uint8_t* checkedHeader) const {
  return ReadVolumeName(mDeviceName, checkedHeader);
}

VolumeShape RebuildTarget::Shape(std::string* detail) const { return ProbeVolumeShape(mDeviceName, detail); }

// A short read counts as a failure, so the caller gets either all 512 bytes or an empty string. It
// reads by mDeviceName, which Open must have set.
std::string RebuildTarget::HeaderBytes() const {
  std::string header(512, '\0');
  if (ReadRawDeviceBytes(mDeviceName.c_str(), 1024, header.data(), header.size()) != int64_t(header.size())) return {};
  return header;
}

// Once the image is attached, each later failure has to call Close before returning, or the loop
// device stays attached until the target is destroyed.
bool RebuildTarget::Open(const std::string& argument, std::string* why) {
  if (argument.empty()) {
    *why = "no target given";
    return false;
  }
  std::string path = argument;
  // The argument is tried as a path first, so a file called sdb2 in the current directory wins
  // over /dev/sdb2. An argument with a slash never gets the /dev/ fallback.
  PathFacts facts;
  // A bare kernel name ("sdb2") means the device node of that name.
  if (LookUpPath(path.c_str(), &facts) != 0 && argument.find('/') == std::string::npos) {
    path = "/dev/" + argument;
    if (LookUpPath(path.c_str(), &facts) != 0 || facts.kind != PathKind::kBlockDevice) {
      *why = argument + ": no such file or block device";
      return false;
    }
  } else if (const int status = LookUpPath(path.c_str(), &facts); status != 0) {
    *why = argument + ": " + strerror(status);
    return false;
  }
  if (facts.kind == PathKind::kRegularFile) {
    if (facts.sizeBytes < 4096) {
      *why = argument + ": the file is too small to hold a volume";
      return false;
    }
    // An image attached elsewhere may be mounted or held there: it is not written under it.
    if (const std::string holder = LoopDeviceBackedBy(facts.fileDevice, facts.fileInode); !holder.empty()) {
      *why = ImageInUse(argument, holder);
      return false;
    }
    const PathFacts image = facts;
    const int status = mLoop.Attach(path, false);
    if (status != 0) {
      *why = argument + ": cannot attach a loop device: " + strerror(status);
      return false;
    }
    mIsImage = true;
    path = mLoop.Path();
    // Asked again after attaching, leaving out our own loop device, because another process may
    // have attached the same image since the first check.
    if (const std::string holder = LoopDeviceBackedBy(image.fileDevice, image.fileInode, mLoop.Name());
        !holder.empty()) {
      *why = ImageInUse(argument, holder);
      Close();
      return false;
    }
    // From here facts describes the loop device instead of the image file, so the kernel name
    // taken below is the loop device's.
    if (LookUpPath(path.c_str(), &facts) != 0 || facts.kind != PathKind::kBlockDevice) {
      *why = path + ": the loop device did not appear";
      Close();
      return false;
    }
  } else if (facts.kind != PathKind::kBlockDevice) {
    *why = argument + ": neither a block device nor a regular file (an image); refused";
    return false;
  }
  // The kernel's name from the device number, so that links such as /dev/disk/by-id/... give
  // the name the server takes.
  mDeviceName = facts.kernelName;
  if (mDeviceName.empty() || mDeviceName.find('/') != std::string::npos) {
    *why = argument + ": cannot find the kernel's name of the device";
    Close();
    return false;
  }
  if (!ReadDeviceFacts("/dev/" + mDeviceName, why)) {
    Close();
    return false;
  }
  return true;
}

// Queries the device by mDeviceName, which must already be set; devicePath only serves the
// messages.
bool RebuildTarget::ReadDeviceFacts(const std::string& devicePath, std::string* why) {
  uint64_t bytes = 0, maxTransfer = 0;
  bool readOnly = true;
  const int status = QueryRawDeviceAccess(mDeviceName.c_str(), &bytes, &readOnly, &maxTransfer);
  if (status != 0) {
    *why = devicePath + ": " + strerror(status);
    return false;
  }
  if (bytes < 4096) {
    *why = devicePath + ": cannot read the device's size, or it is too small to hold a volume";
    return false;
  }
  // The division drops a partial last sector: 1000000 bytes give 1953 sectors, leaving out 64
  // bytes.
  mSectors = bytes / 512;
  // A read-only device does not make Open fail; callers learn of it through Writable.
  mWritable = !readOnly;
  // A reported limit of zero leaves the member's default of 1 MiB in place.
  if (maxTransfer != 0) mMaxTransfer = maxTransfer;
  return true;
}
