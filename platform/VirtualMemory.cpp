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

// Requests of at least a large page start on a boundary of one; 2 MB where the host names none.
size_t AlignmentOfLargeRequests() {
  const size_t large = VMLargePageSize();
  return large != 0 ? large : size_t{2} << 20;
}

void* MapPages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Maps bytes on a boundary of `unit`: a larger mapping is made and the slack before and after
// the aligned range unmapped, so that VMDeallocate(result, bytes) frees exactly what is left.
// The range is advised for transparent huge pages: the first touch of each large page then
// costs one page fault in place of hundreds.
void* MapAligned(size_t bytes, size_t unit) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || unit % static_cast<size_t>(page) != 0) return nullptr;
  const size_t pageSize = static_cast<size_t>(page);
  if (bytes > SIZE_MAX - unit - pageSize) return nullptr;
  const size_t used = (bytes + pageSize - 1) / pageSize * pageSize;
  const size_t mapped = used + unit;
  void* p = MapPages(mapped);
  if (!p) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + unit - 1) & ~uintptr_t{unit - 1};
  const size_t head = aligned - start;
  const size_t tail = mapped - head - used;
  if (head != 0) munmap(p, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + used), tail);
  // Advice only: without huge pages the range is served with ordinary pages.
  madvise(reinterpret_cast<void*>(aligned), used, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

size_t VMLargePageSize() {
  static const size_t size = ReadLargePageSize();
  return size;
}

void* VMAllocate(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t unit = AlignmentOfLargeRequests();
  if (bytes >= unit) {
    if (void* p = MapAligned(bytes, unit)) return p;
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
