/*
 * Tests for the mark with one fstatat; any failure, not only absence, gives false.
 */
#include "RecoveryVolumeMark.h"

#include <fcntl.h>
#include <sys/stat.h>

bool HasRecoveryVolumeMark(const std::string& mountPoint) {
  if (mountPoint.empty()) return false;
  struct stat info {};
  return fstatat(AT_FDCWD, (mountPoint + "/" + kRecoverySignatureName).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}
