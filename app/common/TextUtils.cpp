// Text utilities and the scramble codec.
#include "common/TextUtils.h"

#include <cstdio>
#include <cstring>

namespace {

// C-locale classes, independent of the process's locale; bytes 0x80 and above are neither.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsPrint(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// A permutation of the byte values, so every value the encoder writes maps back to one byte.
constexpr uint8_t kScrambleTable[256] = {
      8,  54,  60, 137, 253,   0,  72, 210, 111, 109,  25, 203,  74, 153, 142,  12,
    113, 221, 173, 162,  79, 235,  62, 122, 134, 228, 116, 141, 100, 188,  53, 252,
      5,  36, 139,  17, 183, 164, 201, 248,  97,  40,  99,  45,   3, 154, 185,  65,
    236, 207,  23,  11, 245, 229, 244, 239,  77,  44, 146, 177, 121, 194, 117,   7,
    247, 156, 249, 225,   9, 172, 138,  82, 200,  67, 181, 246,  61, 174,  84,  92,
    155, 217, 167, 209,  63,  10,  38, 219, 145,  59,  26,  80,  51, 250, 136,  95,
     66, 128,  75, 237, 165, 161, 147,   2, 149, 193, 114,  22, 129, 214, 123, 220,
     71,  39,  37,  24, 255,  81, 104,  43,  19, 211, 184, 226, 199,  88,  35,  20,
     34, 196,   4, 223,  57, 150,  49, 130, 179, 205,  55, 187, 110,  41, 206, 198,
     58, 115, 230, 231, 238,   6, 106, 112, 197, 178,  47, 131, 195, 190, 208, 101,
    254, 182, 224, 143,   1, 170, 169,  78,  85, 168,  64,  33,  83,  90, 241,  89,
    212, 102,  48, 213,  96,  73,  28, 233, 127, 234,  68, 118,  87,  31, 191, 222,
     21, 242,  32, 159,  56, 189, 215,  69, 160, 216, 125, 204, 103,  15,  50, 202,
     14,  91,  16, 192, 148, 124, 175, 140,  30, 158, 152, 171, 166, 135, 232,  52,
    180, 243,  76, 176, 107,  18, 119, 120,  13, 163, 144,  94,  70,  86,  29, 157,
    133, 218,  42, 126,  27, 240, 151, 251, 186, 108, 105,  46, 227,  98,  93, 132,
};

// The count works modulo 8. Masking the left shift with 7 makes a count of 0 give value | value,
// which is value itself. Rotate8Right(1, 1) is 0 | 128 = 128; the cast drops what the shift moved
// past bit 7.
uint8_t Rotate8Right(uint8_t value, uint32_t r) {
  r &= 7;
  return static_cast<uint8_t>((value >> r) | (value << ((8 - r) & 7)));
}
uint8_t Rotate8Left(uint8_t value, uint32_t r) {
  r &= 7;
  return static_cast<uint8_t>((value << r) | (value >> ((8 - r) & 7)));
}

// The longest scrambled text an encoding of kScrambleMaxTextBytes bytes gives.
constexpr size_t kMaxScrambledLength = 4 * kScrambleMaxTextBytes - 1;

}  // namespace

// The destination needs maximum + 1 bytes, at most 256: the length byte and the characters, with
// no terminator. A null source still writes a length of 0.
void CStringToPascalString(const char* source, uint8_t* destination, int32_t maximum) {
  if (!destination) return;
  if (maximum > 255) maximum = 255;
  int32_t count = 0;
  if (source) {
    while (count < maximum && source[count] != '\0') {
      destination[1 + count] = static_cast<uint8_t>(source[count]);
      ++count;
    }
  }
  destination[0] = static_cast<uint8_t>(count);
}

int32_t IsPrintableText(const char* data, int32_t length) {
  if (!data || length <= 0) return 0;
  for (int32_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (!IsPrint(c) && !IsSpace(c)) return 0;
  }
  return 1;
}

void TrimTrailingSpaces(char* text) {
  if (!text || text[0] == '\0') return;
  size_t length = std::strlen(text);
  size_t end = length;
  while (end > 0 && IsSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  if (end == 0) return;  // white space only
  // Clears the whole removed tail rather than just its first byte, so none of the old white space
  // stays in the buffer.
  for (size_t i = end; i < length; ++i) text[i] = '\0';
}

void CollapseSpaces(char* text) {
  if (!text || text[0] == '\0') return;
  // Reads at most 128 bytes, so a text without a terminator in that range is left alone too. The
  // 127 characters that may pass leave room for the terminator in work.
  size_t length = strnlen(text, 128);
  if (length >= 128) return;
  bool onlySpace = true;
  for (size_t i = 0; i < length; ++i) {
    if (!IsSpace(static_cast<unsigned char>(text[i]))) onlySpace = false;
  }
  if (onlySpace) return;
  char work[128] = {};
  size_t out = 0;
  bool previousSpace = false;
  for (size_t i = 0; i < length; ++i) {
    bool space = IsSpace(static_cast<unsigned char>(text[i]));
    // The first character of a run is the one kept: a tab followed by a blank stays a tab.
    if (space && previousSpace) continue;
    work[out++] = text[i];
    previousSpace = space;
  }
  size_t start = IsSpace(static_cast<unsigned char>(work[0])) ? 1 : 0;
  // The extra byte is the terminator, taken from the zeroed rest of work. " a  b" becomes " a b"
  // with out = 4 and start = 1, so four bytes move: "a b" and its end. One trailing white space
  // character may remain.
  std::memmove(text, work + start, out - start + 1);
}

int32_t SeekToItem(QFList* list, void* item) {
  if (!list) return 0;
  return list->SeekToItem(item) ? 1 : 0;
}

uint32_t RotateLeft32(uint32_t value, uint32_t count) {
  count &= 31;
  // A count of 0 is answered apart because a shift by 32 is undefined for a 32-bit value.
  return count == 0 ? value : (value << count) | (value >> (32 - count));
}

uint32_t RotateRight32(uint32_t value, uint32_t count) {
  count &= 31;
  return count == 0 ? value : (value >> count) | (value << (32 - count));
}

char* EncodeScrambledText(const char* text, char* output, int32_t rotation) {
  if (!text || !output || text[0] == '\0') return nullptr;
  size_t length = strnlen(text, kScrambleMaxTextBytes + 1);
  if (length > static_cast<size_t>(kScrambleMaxTextBytes)) return nullptr;
  // The low byte is added in full while the bit rotation uses it modulo 8. A value of 0 here
  // leaves plain table substitution, independent of position.
  uint32_t r = static_cast<uint32_t>(rotation) & 0xFF;
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t s = kScrambleTable[static_cast<unsigned char>(text[i])];
    uint8_t value = s;
    // Subtracting the position makes equal bytes give different numbers at different places; the
    // sum wraps modulo 256. With r = 5 and i = 0, a table value of 128 becomes 133, and rotating
    // that right by 5 gives 44.
    if (r != 0) value = Rotate8Right(static_cast<uint8_t>(s + r - i), r);
    int written = std::snprintf(output + used, kScrambledTextSize - used, "%u ", value);
    if (written < 0 || used + static_cast<size_t>(written) >= static_cast<size_t>(kScrambledTextSize)) {
      return nullptr;  // cannot happen within the length cap
    }
    used += static_cast<size_t>(written);
  }
  output[used - 1] = '\0';  // the trailing blank
  return output;
}

char* DecodeScrambledText(const char* scrambledText, char* output, int32_t rotation) {
  if (!scrambledText || !output || scrambledText[0] == '\0') return nullptr;
  // The limit is 4 * 63 - 1 = 251: 63 numbers of three digits and the 62 blanks between them.
  if (strnlen(scrambledText, kMaxScrambledLength + 1) > kMaxScrambledLength) return nullptr;
  uint32_t r = static_cast<uint32_t>(rotation) & 0xFF;
  size_t out = 0;
  uint32_t index = 0;
  const char* p = scrambledText;
  while (*p != '\0' && index < static_cast<uint32_t>(kScrambleMaxTextBytes)) {
    // One number: up to the next blank or the end; only its first seven characters count.
    char digits[8] = {};
    size_t kept = 0;
    while (*p != '\0' && *p != ' ') {
      // Seven digits give at most 9999999, so the sum built below cannot overflow 32 bits. The
      // rest of a longer run is still skipped up to the blank.
      if (kept < 7) digits[kept++] = *p;
      ++p;
    }
    if (*p == ' ') ++p;
    // A number is decimal digits giving 0 to 255; anything else adds nothing.
    bool valid = kept > 0;
    uint32_t value = 0;
    for (size_t i = 0; i < kept && valid; ++i) {
      if (digits[i] < '0' || digits[i] > '9') valid = false;
      else value = value * 10 + static_cast<uint32_t>(digits[i] - '0');
    }
    if (valid && value <= 255) {
      uint8_t v = static_cast<uint8_t>(value);
      // Undoes the encoder's steps in reverse order, again modulo 256: 44 rotated left by 5 is
      // 133, and 133 - 5 + 0 is the table value 128.
      if (r != 0) v = static_cast<uint8_t>(Rotate8Left(v, r) - r + index);
      for (int k = 0; k < 256; ++k) {
        if (kScrambleTable[k] == v) {
          output[out++] = static_cast<char>(k);
          break;
        }
      }
    }
    // Advances for a rejected or empty number too, because the encoder tied each number to its
    // position; otherwise the numbers after a bad one would decode with the wrong index.
    ++index;
  }
  output[out] = '\0';
  return output;
}
