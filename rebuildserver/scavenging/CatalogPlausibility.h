// Plausibility tests of catalog fields that the catalog scavenger's checks and scores share:
// file IDs, dates and a fork's extents.
#pragma once
#include <cstdint>

// A CNID below 16 other than 1 and 2 (in scores also one with its top bit set).
bool IsBadCatalogID(uint32_t id, bool forScore);
// Seconds since 1904 within [1 January 1984, now + two years) by the run loop's clock; for a
// create date also the one fixed value some systems write.
bool IsPlausibleCatalogDate(uint32_t date, bool isCreateDate);
// The extents of a fork against the volume and the fork's physical size.
bool ExtentsPlausible(const uint32_t* starts, const uint32_t* counts, uint32_t count, uint32_t volumeBlockCount,
                      uint32_t allocationBlockSize, uint64_t physicalSize);
