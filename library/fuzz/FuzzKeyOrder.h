// The key order of the fuzz targets: keys by their bytes, the length field 1 or 2 bytes long
// as the tree under test has it (set before each input; the targets are single-threaded).
#pragma once
#include <cstdint>
#include <cstring>

#include "core/ByteOrder.h"

inline uint32_t gFuzzKeyFieldSize = 2;

inline int32_t CompareKeyBytes(const void* searchKey, const void* trialKey) {
  const auto* a = static_cast<const uint8_t*>(searchKey);
  const auto* b = static_cast<const uint8_t*>(trialKey);
  const uint32_t field = gFuzzKeyFieldSize;
  const uint32_t aLength = field == 2 ? LoadU16(a) : a[0];
  const uint32_t bLength = field == 2 ? LoadU16(b) : b[0];
  const int order = memcmp(a + field, b + field, aLength < bLength ? aLength : bLength);
  if (order != 0) return order;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}
