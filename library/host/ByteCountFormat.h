// Byte counts as text: plain, or scaled to K, MB, GB or TB, optionally with the locale's
// separators.
#pragma once
#include <cstdint>
#include <string>

constexpr int kByteCountUnitCount = 5;
constexpr size_t kByteCountUnitSize = 24;
// The unit texts, initially "Bytes", "K", "MB", "GB", "TB".
extern char gByteCountUnits[kByteCountUnitCount][kByteCountUnitSize];

// Unscaled: the value in decimal. Scaled: divided by the largest unit not above it (units of
// 1000 on this system, of 1024 with binary) with two decimals, trailing zeros and a bare
// decimal point cut, then a blank and the unit. Localized, values above 999 take the
// locale's decimal separator and have their whole digits grouped by threes.
void FormatByteCount(uint64_t value, std::string* text, bool localize, bool scale, bool binary);

// FormatByteCount of the magnitude, with "-" in front for a negative value.
void FormatSignedByteCount(int64_t value, std::string* text, bool localize, bool scale, bool binary);
