#include "VolumeRename.h"

#include <cerrno>

#include "RawDevice.h"
#include "core/Log.h"

int32_t RenameDisk(const char* bsdName, const char* name) {
  if (!bsdName || !name || CheckKernelDeviceName(bsdName, nullptr) != 0) return 22;
  WriteLogMessage("Renaming %s is not supported on this system.\n", bsdName);
  return ENOTSUP;
}
