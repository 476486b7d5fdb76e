/*
 * Holds a device through two descriptors: an flock kept until Release, and an exclusive open that
 * Lend drops and Reclaim retakes. Take must succeed first, since Reclaim does nothing without the
 * lock. A mounted device gets the lock alone.
 */
#include "DestinationHold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "RawDevice.h"
#include "core/Log.h"
#include "host/MountTable.h"

int DestinationHold::Take(const char* bsdName) {
  Release();
  if (!bsdName || CheckKernelDeviceName(bsdName, nullptr) != 0) return EINVAL;
  mPath = std::string("/dev/") + bsdName;
  mLockFD = open(mPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (mLockFD < 0) return errno != 0 ? errno : ENODEV;
  if (flock(mLockFD, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno == EWOULDBLOCK ? EBUSY : errno;
    Release();
    return error;
  }
  if (IsDeviceMounted(bsdName)) return 0;
  mClaimFD = open(mPath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  if (mClaimFD < 0) {
    const int error = errno != 0 ? errno : ENODEV;
    Release();
    return error;
  }
  return 0;
}

void DestinationHold::Lend() {
  if (mClaimFD >= 0) close(mClaimFD);
  mClaimFD = -1;
}

int DestinationHold::Reclaim() {
  if (mLockFD < 0 || mClaimFD >= 0) return 0;
  // Skips the five characters of "/dev/" to get the kernel name back: "/dev/sdb1" becomes "sdb1".
  if (IsDeviceMounted(mPath.c_str() + 5)) return 0;
  mClaimFD = open(mPath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  if (mClaimFD >= 0) return 0;
  const int error = errno != 0 ? errno : ENODEV;
  WriteLogMessage("The destination %s could not be held again (%d).\n", mPath.c_str(), error);
  return error;
}

void DestinationHold::Release() {
  Lend();
  if (mLockFD >= 0) close(mLockFD);
  mLockFD = -1;
}
