// Reading UTF-8 text that came from outside (a disk, a file, another process): one well-formed
// scalar value at a time, and whether a whole run of bytes is well formed. Well formed means
// shortest form, no surrogate code points, nothing past U+10FFFF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// The length (1 to 4) of the well-formed sequence at the start of bytes[0..count), with its
// scalar value in *scalar; 0 when count is 0 or the sequence is ill-formed or cut short.
size_t DecodeUTF8Scalar(const uint8_t* bytes, size_t count, uint32_t* scalar);

bool IsValidUTF8(const uint8_t* bytes, size_t count);
inline bool IsValidUTF8(std::string_view text) {
  return IsValidUTF8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// 0 when the bytes up to length or the first zero byte are well formed and hold no
// noncharacter U+FFFE or U+FFFF; kInvalidArgumentErr (22) otherwise or for null text.
int32_t ValidateUTF8(const char* text, size_t length);
