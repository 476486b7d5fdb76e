// The host's memory use as /proc/meminfo gives it, in bytes: memory that cannot be paged out
// ("wired": Unevictable), active and inactive pages, and free memory.
#pragma once
#include <cstdint>
#include <string>

struct HostMemoryFigures {
  uint64_t wired = 0;
  uint64_t active = 0;
  uint64_t inactive = 0;
  uint64_t free = 0;
};

// 0; the errno value when the file cannot be read; EINVAL when it lacks Active, Inactive or
// MemFree or a figure overflows. path replaces /proc/meminfo (tests).
int ReadHostMemoryFigures(HostMemoryFigures* figures, const std::string& path = "/proc/meminfo");
