/*
 * Decodes one UTF-8 sequence at a time from its lead byte; both whole-run checks step by the
 * length each decode returns and fail at the first 0.
 */
#include "core/UTF8Text.h"

size_t DecodeUTF8Scalar(const uint8_t* bytes, size_t count, uint32_t* scalar) {
  if (count == 0) return 0;
  const uint8_t lead = bytes[0];
  if (lead < 0x80) {
    *scalar = lead;
    return 1;
  }
  size_t length = 0;
  uint32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07;
  } else {
    return 0;
  }
  if (count < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((bytes[k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (bytes[k] & 0x3F);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // The least value per length refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80
  // gives the surrogate 0xD800 and F4 90 80 80 gives 0x110000, both refused too.
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *scalar = value;
  return length;
}

bool IsValidUTF8(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  while (i < count) {
    uint32_t scalar = 0;
    const size_t length = DecodeUTF8Scalar(bytes + i, count - i, &scalar);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

int32_t ValidateUTF8(const char* text, size_t length) {
  constexpr int32_t kBad = 22;
  if (!text) return kBad;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  // The text ends at its first zero byte, so a sequence that byte interrupts counts as cut short:
  // E2 82 00 is refused.
  size_t end = 0;
  while (end < length && bytes[end] != 0) ++end;
  size_t i = 0;
  while (i < end) {
    uint32_t scalar = 0;
    const size_t step = DecodeUTF8Scalar(bytes + i, end - i, &scalar);
    if (step == 0 || scalar == 0xFFFE || scalar == 0xFFFF) return kBad;
    i += step;
  }
  return 0;
}
