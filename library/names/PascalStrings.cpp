// Pascal strings and length-prefixed UTF-16 strings.
#include "names/PascalStrings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CFStringCompare.h"

// At most maximum + 1 bytes are written, and the length byte is stored last. With memmove, source
// and destination may therefore overlap or be the same buffer.
void CopyPString(const uint8_t* source, uint8_t* destination, uint8_t maximum) {
  const uint8_t length = source[0] < maximum ? source[0] : maximum;
  std::memmove(destination + 1, source + 1, length);
  destination[0] = length;
}

bool EqualPStrings(const uint8_t* a, const uint8_t* b) {
  // The lengths are compared first, so bytes left over behind a shorter string never count.
  return a[0] == b[0] && std::memcmp(a + 1, b + 1, a[0]) == 0;
}

void AppendPString(uint8_t* destination, const uint8_t* source, uint8_t maximum) {
  // A destination already longer than maximum gets no room instead of a difference that wraps.
  // With length 29, maximum 31 and a source of 5, two characters are added and the length becomes
  // 31.
  const unsigned room = destination[0] < maximum ? unsigned(maximum - destination[0]) : 0;
  const unsigned count = source[0] < room ? source[0] : room;
  std::memmove(destination + 1 + destination[0], source + 1, count);
  destination[0] = uint8_t(destination[0] + count);
}

void PStringToCString(const uint8_t* source, char* buffer, size_t size) {
  // Without this return, size - 1 below would wrap to a huge bound.
  if (size == 0) return;
  const size_t length = source[0] < size - 1 ? source[0] : size - 1;
  std::memmove(buffer, source + 1, length);
  buffer[length] = '\0';
}

void CStringToPStringInPlace(char* text) {
  // A Pascal string holds at most 255 characters: a longer text keeps its first 255 rather
  // than getting a length byte that wrapped around.
  const size_t length = strnlen(text, 255);
  // The characters must move before the length is stored, or the length would overwrite the first
  // one. The terminator's byte is reused, so "abc" takes four bytes before and after.
  std::memmove(text + 1, text, length);
  text[0] = char(uint8_t(length));
}

void AppendUnicodeString(uint16_t* destination, const uint16_t* source, uint16_t maximumUnits) {
  const unsigned room = destination[0] < maximumUnits ? unsigned(maximumUnits - destination[0]) : 0;
  const unsigned count = source[0] < room ? source[0] : room;
  // Counts are in units but memmove takes bytes, hence the factor.
  std::memmove(destination + 1 + destination[0], source + 1, count * sizeof(uint16_t));
  destination[0] = uint16_t(destination[0] + count);
}

void PStringToNumber(const uint8_t* text, uint32_t* number) {
  char buffer[256];
  PStringToCString(text, buffer, sizeof buffer);
  *number = uint32_t(std::strtoul(buffer, nullptr, 10));
}

// The text of a 32-bit number has at most 11 characters, so snprintf never truncates here.
void UnsignedToPString(uint32_t value, uint8_t* out) {
  // snprintf returns the character count without its NUL, which is exactly the length byte. The
  // NUL still lands behind the text.
  out[0] = uint8_t(std::snprintf(reinterpret_cast<char*>(out) + 1, 255, "%u", value));
}

void SignedToPString(int32_t value, uint8_t* out) {
  out[0] = uint8_t(std::snprintf(reinterpret_cast<char*>(out) + 1, 255, "%d", value));
}

bool BytesEqual(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

bool HasSuffixCaseInsensitive(const std::string& text, const std::string& suffix) {
  const std::u16string t = CFStringCreateWithUTF8(text);
  const std::u16string s = CFStringCreateWithUTF8(suffix);
  // Sizes are UTF-16 units after conversion, not UTF-8 bytes. The test keeps the start position
  // below from wrapping.
  if (t.size() < s.size()) return false;
  return CFStringEqualIgnoringCase(std::u16string_view(t).substr(t.size() - s.size()), s);
}
