// The disk-layer services of the server process. The disk layer is not part of this build
// yet: disk arbitration starts without a session object, the volume adoption has nothing
// to do (Linux has no mounts that ignore ownership), and the block I/O flags live here.
#include "ServerDiskServices.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

bool gWatchIOSpeed = false;
bool gAlwaysVerify = false;
uint32_t gReadErrorCount = 0;
uint32_t gWriteErrorCount = 0;

StatusCode StartDiskArbitration() { return 0; }

StatusCode AdoptExecutableVolume(const std::string&) { return 0; }

void ClearSlowDisks() {}

bool IsSlowDisk(const char*) { return false; }

bool IsUsableDeviceName(const char* name) {
  if (!name) return false;
  size_t length = strnlen(name, 128);
  if (length == 0 || length >= 128) return false;
  if (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  struct stat st {};
  return stat((std::string("/dev/") + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}
