// Pascal strings (a length byte and up to 255 bytes) and length-prefixed UTF-16 strings (a u16
// count and the units, host order): the small operations the disk code shares on them, and
// number formatting into Pascal strings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Copies at most maximum characters and sets the length to what was copied.
void CopyPString(const uint8_t* source, uint8_t* destination, uint8_t maximum);
// True when the lengths and all characters are equal.
bool EqualPStrings(const uint8_t* a, const uint8_t* b);
// Appends characters of source while the destination's length stays within maximum.
void AppendPString(uint8_t* destination, const uint8_t* source, uint8_t maximum);
// Copies at most size - 1 characters and a NUL into buffer (nothing when size is 0).
void PStringToCString(const uint8_t* source, char* buffer, size_t size);
// Turns a C string into a Pascal string in the same buffer: the characters move one byte to the
// right behind their length. A text of more than 255 characters keeps its first 255.
void CStringToPStringInPlace(char* text);
// Appends units of source while the destination's count stays within maximumUnits.
void AppendUnicodeString(uint16_t* destination, const uint16_t* source, uint16_t maximumUnits);
// The decimal value of the text as the C library reads it; 0 when there are no digits.
void PStringToNumber(const uint8_t* text, uint32_t* number);
// Decimal text of a number ("%u", "%d"); out holds 256 bytes.
void UnsignedToPString(uint32_t value, uint8_t* out);
void SignedToPString(int32_t value, uint8_t* out);
// True when the first n bytes are equal.
bool BytesEqual(const void* a, const void* b, size_t n);
// True when text (UTF-8) is at least as long as suffix and ends with it, ignoring case.
bool HasSuffixCaseInsensitive(const std::string& text, const std::string& suffix);
