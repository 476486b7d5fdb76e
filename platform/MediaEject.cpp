#include "MediaEject.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/loop.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>

#include "RawDevice.h"

namespace {

// SCSI peripheral type of a CD or DVD drive.
constexpr int kOpticalPeripheralType = 5;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kPreventAllowMediumRemoval = 0x1E;
constexpr uint8_t kLoadEject = 0x02;  // with Start clear: eject
constexpr unsigned kEjectCommandTimeoutMs = 30000;
constexpr size_t kEjectSenseSize = 32;

bool ReadEjectSysNumber(const std::string& path, int* value) {
  std::ifstream in(path);
  if (!in) return false;
  int read = 0;
  if (!(in >> read)) return false;
  *value = read;
  return true;
}

bool EjectSysPathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A name that stays one component of a path: not empty, no '/', not "." or "..".
bool IsPlainEjectName(const char* name) {
  if (!name || name[0] == '\0') return false;
  const std::string text(name);
  if (text.size() >= kDeviceNameSize) return false;
  return text.find('/') == std::string::npos && text != "." && text != "..";
}

class EjectDeviceHandle {
 public:
  explicit EjectDeviceHandle(int fd) : mFD(fd) {}
  ~EjectDeviceHandle() {
    if (mFD >= 0) close(mFD);
  }
  EjectDeviceHandle(const EjectDeviceHandle&) = delete;
  EjectDeviceHandle& operator=(const EjectDeviceHandle&) = delete;
  int fd() const { return mFD; }

 private:
  int mFD;
};

// Sends one six-byte command without data. 0, EIO when the device answered with a check
// condition, or the errno value of the ioctl.
int SendEjectCommand(int fd, const uint8_t (&command)[6]) {
  uint8_t cdb[6];
  for (size_t i = 0; i < sizeof cdb; ++i) cdb[i] = command[i];
  uint8_t sense[kEjectSenseSize] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_NONE;
  io.cmd_len = sizeof cdb;
  io.cmdp = cdb;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.timeout = kEjectCommandTimeoutMs;
  if (ioctl(fd, SG_IO, &io) != 0) return errno;
  if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return EIO;
  return 0;
}

}  // namespace

EjectKind EjectKindOfDisk(const char* wholeDiskName, const std::string& sysRoot) {
  if (!IsPlainEjectName(wholeDiskName)) return EjectKind::kNone;
  const std::string block = sysRoot + "/block/" + wholeDiskName;
  // Partitions are not under /sys/block: only whole disks are.
  if (!EjectSysPathExists(block)) return EjectKind::kNone;
  if (EjectSysPathExists(block + "/loop")) return EjectKind::kLoop;
  int type = -1;
  if (ReadEjectSysNumber(block + "/device/type", &type) && type == kOpticalPeripheralType) return EjectKind::kOptical;
  int removable = 0;
  if (ReadEjectSysNumber(block + "/removable", &removable) && removable == 1) return EjectKind::kRemovable;
  return EjectKind::kNone;
}

int EjectWholeDisk(const char* wholeDiskName) {
  if (CheckKernelDeviceName(wholeDiskName, nullptr) != 0) return EINVAL;
  const std::string block = std::string("/sys/block/") + wholeDiskName;
  if (!EjectSysPathExists(block)) return EINVAL;
  const EjectKind kind = EjectKindOfDisk(wholeDiskName);
  if (kind == EjectKind::kNone) return ENOTSUP;

  // Exclusive: a mounted volume of the disk, or another exclusive holder, refuses it.
  const std::string node = std::string("/dev/") + wholeDiskName;
  const int flags = (kind == EjectKind::kOptical ? O_RDONLY | O_NONBLOCK : O_RDWR) | O_EXCL | O_CLOEXEC;
  EjectDeviceHandle device(open(node.c_str(), flags));
  if (device.fd() < 0) return errno;

  switch (kind) {
    case EjectKind::kLoop:
      // The image is let go at once, or when the last one holding the device closes it.
      if (ioctl(device.fd(), LOOP_CLR_FD, 0) != 0) return errno;
      return 0;
    case EjectKind::kOptical:
      if (ioctl(device.fd(), CDROMEJECT, 0) != 0) return errno;
      return 0;
    case EjectKind::kRemovable: {
      static constexpr uint8_t kAllowRemoval[6] = {kPreventAllowMediumRemoval, 0, 0, 0, 0, 0};
      static constexpr uint8_t kEject[6] = {kStartStopUnit, 0, 0, 0, kLoadEject, 0};
      // A drive that never locked its medium may refuse the allow: the eject decides.
      (void)SendEjectCommand(device.fd(), kAllowRemoval);
      return SendEjectCommand(device.fd(), kEject);
    }
    case EjectKind::kNone:
      break;
  }
  return ENOTSUP;
}
