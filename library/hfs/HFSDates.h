// HFS dates (seconds since 1904-01-01 00:00; 0 means no date) now, and between UTC and the
// system's local time.
#pragma once
#include <cstdint>

// Seconds between 1904-01-01 and 1970-01-01.
constexpr uint32_t kHFSDateUnixOffset = 2082844800u;

uint32_t GetCurrentHFSDate();
uint32_t GetCurrentLocalHFSDate();
// date + the local zone's offset from UTC at that moment; 0 stays 0.
uint32_t UTCToLocalHFSDate(uint32_t date);
// date - the local zone's offset, taken at the moment the local value names; 0 stays 0.
uint32_t LocalToUTCHFSDate(uint32_t date);
