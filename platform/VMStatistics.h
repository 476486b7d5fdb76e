// The host's virtual-memory figures that tell whether the machine is thrashing: pages
// written out to swap so far, and pages still available without swapping.
#pragma once
#include <cstdint>

struct HostVMInfo {
  uint64_t pageouts = 0;   // pages swapped out since boot (pswpout of /proc/vmstat)
  uint64_t freePages = 0;  // MemAvailable in pages of the host's page size
};

// 0, or an errno value when the figures cannot be read.
int HostVMStatistics(HostVMInfo* info);
// Tests point the swap statistics at a file of their own; null restores /proc/vmstat.
// (The available memory comes from HostAvailableMemory, whose file SetHostMemoryStatisticsPath moves.)
void SetHostVMStatPath(const char* path);
