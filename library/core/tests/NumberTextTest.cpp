// Hexadecimal Pascal strings, decimal text of 64-bit counts, division, byte comparison and the
// UTF-8 check of text from outside.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/NumberText.h"
#include "core/UTF8Text.h"

namespace bwtest {
namespace {

std::string Pascal(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

TEST(NumberText, HexPascalStrings) {
  struct Case {
    std::string text;
    int32_t result;
    uint32_t value;  // checked when result is 0
  };
  const Case cases[] = {
      {"1F", 0, 31},       {"1f", 0, 31},          {"", 0, 0},
      {"FFFFFFFF", 0, 0xFFFFFFFF}, {"0000000a", 0, 10}, {"123456789", 1, 0},
      {"1G", 2, 0},        {" 1", 2, 0},           {"-1", 2, 0},
  };
  for (const Case& c : cases) {
    const std::string p = Pascal(c.text);
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(HexPascalStringToNumber(reinterpret_cast<const uint8_t*>(p.data()), &value), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(value, c.value) << c.text;
    } else {
      EXPECT_EQ(value, 0xDEADBEEFu) << c.text << ": a refused string leaves the value";
    }
  }
}

TEST(NumberText, DecimalDivisionAndComparison) {
  char text[21] = {};
  FormatUInt64(UINT64_MAX, text);
  EXPECT_STREQ(text, "18446744073709551615");
  FormatUInt64(0, text);
  EXPECT_STREQ(text, "0");
  FormatUInt64(7, nullptr);  // no destination: nothing to do

  EXPECT_EQ(DivideUInt64(UINT64_MAX, 2), UINT64_MAX / 2);
  EXPECT_EQ(DivideUInt64(5, 0), 0u) << "a zero divisor must not trap";

  struct Case {
    std::string a, b;
    int32_t result;
  };
  const Case cases[] = {{"abc", "abc", 0}, {"abc", "abd", 5}, {"abc", "ab", 5}, {"", "", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(CompareBytes(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.result) << c.a << " / " << c.b;
  }
}

TEST(NumberText, ValidateUTF8) {
  struct Case {
    std::string bytes;
    size_t length;  // npos: the whole string
    int32_t result;
  };
  const size_t all = std::string::npos;
  const Case cases[] = {
      {"plain ASCII", all, 0},
      {"\xF0\x9F\x98\x80", all, 0},                 // U+1F600, four bytes
      {"caf\xC3\xA9", all, 0},
      {"\xC0\x80", all, 22},                        // overlong NUL
      {"\xE0\x80\xAF", all, 22},                    // overlong '/'
      {"\xED\xA0\x80", all, 22},                    // surrogate D800
      {"\xEF\xBF\xBE", all, 22},                    // U+FFFE
      {"\xEF\xBF\xBF", all, 22},                    // U+FFFF
      {"\xF4\x90\x80\x80", all, 22},                // above U+10FFFF
      {"\x80", all, 22},                            // lone continuation byte
      {"\xF8\x88\x80\x80\x80", all, 22},            // five-byte lead
      {"\xC3", all, 22},                            // cut short
      {"ok\xC3\xA9", 3, 22},                        // the length cuts a sequence
      {std::string("ok\0\xFF", 4), all, 0},          // the check ends at a zero byte
  };
  for (const Case& c : cases) {
    const size_t length = c.length == all ? c.bytes.size() : c.length;
    EXPECT_EQ(ValidateUTF8(c.bytes.data(), length), c.result) << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(ValidateUTF8(nullptr, 3), 22);
}

}  // namespace
}  // namespace bwtest
