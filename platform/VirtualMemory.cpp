// Host memory services on Linux: mmap (with transparent huge pages for whole large pages),
// sysconf and /proc/meminfo.
#include "VirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
std::string gMemInfoPath = "/proc/meminfo";

// The size of a transparent huge page; 0 when the kernel does not say or names no power of two.
size_t ReadLargePageSize() {
  FILE* f = fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "re");
  if (!f) return 0;
  unsigned long long size = 0;
  const bool read = fscanf(f, "%llu", &size) == 1;
  fclose(f);
  if (!read || size == 0 || (size & (size - 1)) != 0 || size > (SIZE_MAX >> 2)) return 0;
  return static_cast<size_t>(size);
}

void* MapAnonymous(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

size_t VMLargePageSize() {
  static const size_t size = ReadLargePageSize();
  return size;
}

void* VMAllocate(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t large = VMLargePageSize();
  if (large == 0 || bytes % large != 0 || bytes > SIZE_MAX - large) return MapAnonymous(bytes);
  // Whole large pages: aligned to them, so that the kernel can back them with huge pages.
  auto* p = static_cast<uint8_t*>(MapAnonymous(bytes + large));
  if (p == nullptr) return nullptr;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + large - 1) & ~uintptr_t(large - 1);
  const size_t lead = start - reinterpret_cast<uintptr_t>(p);
  if (lead != 0) munmap(p, lead);
  if (large - lead != 0) munmap(p + lead + bytes, large - lead);
  void* aligned = p + lead;
  madvise(aligned, bytes, MADV_HUGEPAGE);  // only a hint: refused, the pages stay small
  return aligned;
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
