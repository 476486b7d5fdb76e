// Host memory services on Linux: mmap, sysconf and /proc/meminfo.
#include "VirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
std::string gMemInfoPath = "/proc/meminfo";
}

void* VMAllocate(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

int VMDeallocate(void* address, size_t bytes) {
  if (!address) return 0;
  return munmap(address, bytes) == 0 ? 0 : errno;
}

int HostPageSize(uint32_t* pageSize) {
  long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) return errno ? errno : EINVAL;
  *pageSize = static_cast<uint32_t>(size);
  return 0;
}

int HostAvailableMemory(uint64_t* bytes) {
  FILE* f = fopen(gMemInfoPath.c_str(), "re");
  if (!f) return errno;
  char line[256];
  int status = ENOENT;
  while (fgets(line, sizeof line, f)) {
    unsigned long long kib = 0;
    if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      *bytes = static_cast<uint64_t>(kib) * 1024;
      status = 0;
      break;
    }
  }
  fclose(f);
  return status;
}

void SetHostMemoryStatisticsPath(const char* path) { gMemInfoPath = path ? path : "/proc/meminfo"; }
