// Small number and byte helpers: decimal text of a 64-bit count, hexadecimal Pascal strings,
// 64-bit division and a whole-range byte comparison.
#pragma once
#include <cstddef>
#include <cstdint>

// "%llu" into destination when one is given (it must hold 21 bytes).
void FormatUInt64(uint64_t value, char* destination);

// The value of a Pascal string of up to 8 hexadecimal digits (either case), last digit least
// significant. 0 (value 0 for an empty string); 1 for more than 8 characters; 2 at the first
// character that is not a hexadecimal digit. value stays untouched on 1 and 2.
int32_t HexPascalStringToNumber(const uint8_t* pascalString, uint32_t* value);

// value / divisor; a divisor of 0 gives 0.
uint64_t DivideUInt64(uint64_t value, uint64_t divisor);

// 5 (kIOErrno) when the lengths differ or any byte differs, else 0.
int32_t CompareBytes(const void* a, size_t lengthA, const void* b, size_t lengthB);
