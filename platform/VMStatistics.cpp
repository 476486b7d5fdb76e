// Page-outs from /proc/vmstat and available pages from the memory statistics.
#include "VMStatistics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "VirtualMemory.h"

namespace {

std::string gVMStatPath = "/proc/vmstat";

}  // namespace

void SetHostVMStatPath(const char* path) { gVMStatPath = path ? path : "/proc/vmstat"; }

int HostVMStatistics(HostVMInfo* info) {
  if (!info) return EINVAL;
  FILE* f = fopen(gVMStatPath.c_str(), "re");
  if (!f) return errno ? errno : EIO;
  bool found = false;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    unsigned long long value = 0;
    if (sscanf(line, "pswpout %llu", &value) == 1) {
      info->pageouts = value;
      found = true;
      break;
    }
  }
  fclose(f);
  if (!found) return ENODATA;
  uint64_t available = 0;
  uint32_t pageSize = 0;
  int status = HostAvailableMemory(&available);
  if (status == 0) status = HostPageSize(&pageSize);
  if (status != 0) return status;
  if (pageSize == 0) return EINVAL;
  info->freePages = available / pageSize;
  return 0;
}
