// HFS dates in UTC and local time (the zone's offset from localtime_r).
#include "hfs/HFSDates.h"

#include <ctime>

namespace {

// The local zone's offset from UTC, in seconds, at the moment unixTime.
int64_t ZoneOffsetAt(int64_t unixTime) {
  time_t t = static_cast<time_t>(unixTime);
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

int64_t UnixTimeOf(uint32_t date) { return static_cast<int64_t>(date) - kHFSDateUnixOffset; }

}  // namespace

uint32_t GetCurrentHFSDate() { return static_cast<uint32_t>(time(nullptr) + kHFSDateUnixOffset); }

uint32_t GetCurrentLocalHFSDate() {
  const int64_t now = time(nullptr);
  return static_cast<uint32_t>(now + ZoneOffsetAt(now) + kHFSDateUnixOffset);
}

uint32_t UTCToLocalHFSDate(uint32_t date) {
  if (date == 0) return 0;
  return static_cast<uint32_t>(date + ZoneOffsetAt(UnixTimeOf(date)));
}

uint32_t LocalToUTCHFSDate(uint32_t date) {
  if (date == 0) return 0;
  return static_cast<uint32_t>(date - ZoneOffsetAt(UnixTimeOf(date)));
}
