/*
 * Checks the UTF-8 decoder on single sequences, by length and scalar, and the validator on whole
 * strings.
 */
#include "core/UTF8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ScalarCase {
  const char* name;
  std::string bytes;
  size_t length;    // 0: ill-formed
  // Not compared when length is 0.
  uint32_t scalar;
};

TEST(UTF8Text, DecodesOnlyWellFormedSequences) {
  // Length covers the first sequence alone: C3 A9 5A gives 2, with scalar (0x03 << 6) | 0x29 =
  // 0xE9. The nul case is built by count because a plain literal would end at the zero byte.
  const ScalarCase cases[] = {
      {"ascii", "A", 1, 0x41},
      {"nul", std::string(1, '\0'), 1, 0},
      {"two bytes", "\xC3\xA9", 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"last scalar", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"only the first sequence", "\xC3\xA9Z", 2, 0xE9},
      {"empty", "", 0, 0},
      {"overlong two", "\xC0\x80", 0, 0},
      {"overlong three", "\xE0\x80\x80", 0, 0},
      {"overlong four", "\xF0\x80\x80\x80", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"lone continuation", "\x80", 0, 0},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 0, 0},
      {"continuation missing", "\xC3(", 0, 0},
  };
  for (const auto& c : cases) {
    // 0xDEAD is in the surrogate range, so no well-formed sequence yields it and an unwritten
    // scalar fails the comparison.
    uint32_t scalar = 0xDEAD;
    const size_t length =
        DecodeUTF8Scalar(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &scalar);
    EXPECT_EQ(length, c.length) << c.name;
    if (c.length != 0) {
      EXPECT_EQ(scalar, c.scalar) << c.name;
    }
  }
}

TEST(UTF8Text, ValidTextIsValidToItsLastByte) {
  EXPECT_TRUE(IsValidUTF8(""));
  EXPECT_TRUE(IsValidUTF8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("caf\xC3"));          // cut at the end
  // The literal is split because b is a hex digit and would extend the \xBF escape.
  EXPECT_FALSE(IsValidUTF8("a\xED\xBF\xBF" "b"));  // a surrogate inside
  EXPECT_FALSE(IsValidUTF8("ok\xFF"));
}

}  // namespace
