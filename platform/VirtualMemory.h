// Host memory services: whole pages from the kernel, the page size and the free-memory figure.
#pragma once
#include <cstddef>
#include <cstdint>

// Anonymous, zero-filled pages; null when the kernel refuses. A whole number of large pages is
// aligned to them and may be backed by them.
void* VMAllocate(size_t bytes);
// The size of a large page (0 when the host has none).
size_t VMLargePageSize();
// Gives pages from VMAllocate back; 0 or an errno value. Up to 16 whole large pages given back
// are kept mapped and handed out again, cleared, to requests of one large page.
int VMDeallocate(void* address, size_t bytes);
// Unmaps the large pages kept for reuse.
void VMReleaseKeptPages();

// The host's page size; 0 or an errno value (the size is left untouched on failure).
int HostPageSize(uint32_t* pageSize);

// Memory the host can still hand out without swapping (MemAvailable of /proc/meminfo), in
// bytes; 0 or an errno value.
int HostAvailableMemory(uint64_t* bytes);
// Tests point the statistics at a file of their own; null restores /proc/meminfo.
void SetHostMemoryStatisticsPath(const char* path);
