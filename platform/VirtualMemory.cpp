// Host memory services on Linux: mmap, sysconf and /proc/meminfo.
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

// Requests of at least this size start on a boundary of it and are advised for transparent
// huge pages: the first touch of each 2 MB then costs one page fault in place of 512.
constexpr size_t kHugePageSize = size_t{2} << 20;

void* MapPages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Maps bytes on a huge-page boundary: a larger mapping is made and the slack before and after
// the aligned range unmapped, so that VMDeallocate(result, bytes) frees exactly what is left.
void* MapHugePageAligned(size_t bytes) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || kHugePageSize % static_cast<size_t>(page) != 0) return nullptr;
  const size_t pageSize = static_cast<size_t>(page);
  if (bytes > SIZE_MAX - kHugePageSize - pageSize) return nullptr;
  const size_t used = (bytes + pageSize - 1) / pageSize * pageSize;
  const size_t mapped = used + kHugePageSize;
  void* p = MapPages(mapped);
  if (!p) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePageSize - 1) & ~uintptr_t{kHugePageSize - 1};
  const size_t head = aligned - start;
  const size_t tail = mapped - head - used;
  if (head != 0) munmap(p, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + used), tail);
  // Advice only: without huge pages the range is served with ordinary pages.
  madvise(reinterpret_cast<void*>(aligned), used, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* VMAllocate(size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes >= kHugePageSize) {
    if (void* p = MapHugePageAligned(bytes)) return p;
  }
  return MapPages(bytes);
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
