// Host memory services on Linux: mmap (with transparent huge pages for whole large pages),
// sysconf and /proc/meminfo.
#include "VirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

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

// Whole large pages given back are kept, up to this many, and handed out again to requests of
// one large page: touching fresh pages costs a page fault and the kernel's clearing of the
// page, while clearing a page already in use costs a fraction of it. Work that frees one
// structure and builds the next (a tree copied into a compacted one) then reuses the same
// memory. The bound keeps what the process holds beyond its live data small.
constexpr size_t kMaxKeptLargePages = 16;

struct KeptLargePages {
  std::mutex lock;
  std::vector<void*> pages;
};

KeptLargePages& Kept() {
  static KeptLargePages kept;
  return kept;
}

// A kept large page for a request of `bytes` that fills exactly one large page in whole
// pages, cleared; null when the request is of another size or no page is kept.
void* TakeKeptPage(size_t bytes, size_t unit) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || bytes > unit || unit - bytes >= static_cast<size_t>(page)) return nullptr;
  void* taken = nullptr;
  {
    KeptLargePages& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    if (kept.pages.empty()) return nullptr;
    taken = kept.pages.back();
    kept.pages.pop_back();
  }
  std::memset(taken, 0, unit);
  return taken;
}

// Keeps the whole, aligned large pages of [address, address + bytes) while there is room and
// unmaps everything else; 0 or an errno value.
int KeepOrUnmap(void* address, size_t bytes, size_t unit) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  if (bytes > UINTPTR_MAX - start - unit) return munmap(address, bytes) == 0 ? 0 : errno;
  const uintptr_t end = start + bytes;
  const uintptr_t first = (start + unit - 1) & ~uintptr_t{unit - 1};
  uintptr_t kept = first;  // [first, kept) is kept
  {
    KeptLargePages& pages = Kept();
    std::lock_guard<std::mutex> hold(pages.lock);
    try {
      while (kept < end && end - kept >= unit && pages.pages.size() < kMaxKeptLargePages) {
        pages.pages.push_back(reinterpret_cast<void*>(kept));
        kept += unit;
      }
    } catch (const std::bad_alloc&) {
      // Nothing more is kept: the rest is unmapped below.
    }
  }
  if (kept == first) return munmap(address, bytes) == 0 ? 0 : errno;
  int status = 0;
  if (first > start && munmap(address, first - start) != 0) status = errno;
  if (end > kept && munmap(reinterpret_cast<void*>(kept), end - kept) != 0 && status == 0) status = errno;
  return status;
}

}  // namespace

size_t VMLargePageSize() {
  static const size_t size = ReadLargePageSize();
  return size;
}

void* VMAllocate(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t unit = AlignmentOfLargeRequests();
  if (void* kept = TakeKeptPage(bytes, unit)) return kept;
  if (bytes >= unit) {
    if (void* p = MapAligned(bytes, unit)) return p;
  }
  return MapPages(bytes);
}

int VMDeallocate(void* address, size_t bytes) {
  if (!address || bytes == 0) return 0;
  const size_t unit = AlignmentOfLargeRequests();
  if (bytes < unit) return munmap(address, bytes) == 0 ? 0 : errno;
  return KeepOrUnmap(address, bytes, unit);
}

void VMReleaseKeptPages() {
  std::vector<void*> pages;
  {
    KeptLargePages& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    pages.swap(kept.pages);
  }
  const size_t unit = AlignmentOfLargeRequests();
  for (void* page : pages) munmap(page, unit);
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
