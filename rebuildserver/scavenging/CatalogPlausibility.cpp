// Plausibility tests of catalog file IDs, dates and fork extents.
#include "CatalogPlausibility.h"

#include <algorithm>

#include "RunLoopClock.h"
#include "hfs/HFSFormat.h"

namespace {
constexpr uint32_t kEarliestPlausibleDate = 2524608000u;   // 1 January 1984, seconds since 1904
// This value lies below kEarliestPlausibleDate, so the range test alone would refuse it.
constexpr uint32_t kKnownFixedCreateDate = 0x4F3AFDB0u;
constexpr int64_t kSecondsFrom1904To1970 = 2082844800;
constexpr int64_t kTwoYears = 2 * 36524 * 864;             // two years of 365.24 days, in seconds
}  // namespace

bool IsBadCatalogID(uint32_t id, bool forScore) {
  if (id == hfsid::kRootParentID || id == hfsid::kRootFolderID) return false;
  if (id < 16) return true;
  return forScore && (id & 0x80000000u) != 0;
}

bool IsPlausibleCatalogDate(uint32_t date, bool isCreateDate) {
  if (isCreateDate && date == kKnownFixedCreateDate) return true;
  // The upper bound moves with the clock: now plus two years, as seconds since 1904.
  const int64_t now = CurrentRunLoopClock().CalendarSeconds() + kSecondsFrom1904To1970;
  // If now plus two years falls before 1984, the clamp makes both bounds equal and the range holds
  // no date at all.
  const int64_t latest = std::clamp<int64_t>(now + kTwoYears, kEarliestPlausibleDate, UINT32_MAX);
  return date >= kEarliestPlausibleDate && int64_t(date) < latest;
}

bool ExtentsPlausible(const uint32_t* starts, const uint32_t* counts, uint32_t count, uint32_t volumeBlockCount,
                      uint32_t allocationBlockSize, uint64_t physicalSize) {
  if (physicalSize == 0) return true;
  bool sawEmpty = false;
  uint32_t used = 0;
  uint64_t blocks = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (counts[i] == 0) {
      if (starts[i] != 0) return false;
      sawEmpty = true;
      continue;
    }
    // Used extents must be packed at the front, and block 0 can start only the first of them.
    if (sawEmpty || starts[i] >= volumeBlockCount || (used > 0 && starts[i] == 0)) return false;
    // The sum is 64-bit so that large 32-bit counts cannot wrap past the volume test.
    blocks += counts[i];
    if (blocks > volumeBlockCount) return false;
    ++used;
  }
  const uint64_t bytes = blocks * allocationBlockSize;
  // A free slot means the list is complete, so it must add up exactly: 4 + 4 blocks of 4096 bytes
  // need a physical size of 32768. A full list may fall short, because further extents can lie in
  // the extents overflow file.
  return sawEmpty ? bytes == physicalSize : bytes <= physicalSize;
}
