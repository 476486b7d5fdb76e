// The case rule of a directory rebuild: the request's options that turn the rebuilt volume
// into case-insensitive HFS Plus or case-sensitive HFSX, applied to the header the builder
// starts from and to the scavenged results.
#pragma once
#include <cstdint>

struct ScavengeResults;

struct CaseConversionOptions {
  uint8_t makeCaseInsensitiveHFSPlus = 0;  // request byte 160
  uint8_t changeCaseSensitivity = 0;       // request byte 167
  uint8_t makeCaseInsensitive = 0;         // request byte 168, with byte 167
};

// Rewrites the host-order header's signature and version and the results' case flags as the
// options ask. Only an HFS Plus or HFSX header is changed: an HFS master directory block has
// no case rule to change, and the options are then ignored (false returned).
bool ApplyCaseConversion(const CaseConversionOptions& options, uint8_t* volumeHeader, ScavengeResults* results);
