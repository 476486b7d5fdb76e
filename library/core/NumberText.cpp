/*
 * Stateless helpers that format, parse, divide and compare, reporting bad input through return
 * values instead of exceptions.
 */
#include "core/NumberText.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

void FormatUInt64(uint64_t value, char* destination) {
  // The largest value has 20 digits, which with the terminator makes 21 bytes.
  if (destination) std::snprintf(destination, 21, "%" PRIu64, value);
}

int32_t HexPascalStringToNumber(const uint8_t* pascalString, uint32_t* value) {
  if (!pascalString || !value) return 2;
  const uint8_t length = pascalString[0];
  // Eight digits of four bits fill the 32-bit result exactly.
  if (length > 8) return 1;
  uint32_t result = 0;
  for (uint8_t i = 1; i <= length; ++i) {
    const uint8_t c = pascalString[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 2;
    }
    // "1F" gives 1, then 1 * 16 + 15 = 31.
    result = (result << 4) | digit;
  }
  *value = result;
  return 0;
}

uint64_t DivideUInt64(uint64_t value, uint64_t divisor) { return divisor == 0 ? 0 : value / divisor; }

int32_t CompareBytes(const void* a, size_t lengthA, const void* b, size_t lengthB) {
  if (lengthA != lengthB) return 5;
  // Two empty ranges match before the pointers are looked at, so null is fine here.
  if (lengthA == 0) return 0;
  if (!a || !b) return 5;
  return std::memcmp(a, b, lengthA) == 0 ? 0 : 5;
}
