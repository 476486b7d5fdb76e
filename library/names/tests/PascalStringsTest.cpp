// Pascal strings and length-prefixed UTF-16 strings.
#include "names/PascalStrings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes at most 255 characters, because the length has to fit the first byte and the text the 255
// bytes after it. The filler behind the text shows up if a function reads past the length.
std::vector<uint8_t> P(const std::string& s) {
  std::vector<uint8_t> p(256, 0xEE);
  p[0] = uint8_t(s.size());
  std::memcpy(p.data() + 1, s.data(), s.size());
  return p;
}

std::string S(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p) + 1, p[0]); }

TEST(PascalStrings, CopyAndAppendStayWithinTheirMaximum) {
  std::vector<uint8_t> out(256, 0);
  // The maximum counts characters and not the length byte, so 31 of the 40 are copied and 32 bytes
  // are written.
  CopyPString(P(std::string(40, 'x')).data(), out.data(), 31);
  EXPECT_EQ(S(out.data()), std::string(31, 'x'));
  // The new length byte of 5 ends the name, whatever the longer text left behind it.
  CopyPString(P("short").data(), out.data(), 31);
  EXPECT_EQ(S(out.data()), "short");

  std::vector<uint8_t> dest = P(std::string(30, 'y'));
  // There is room for 31 - 30 = 1 character, so "abc" adds its "a" only.
  AppendPString(dest.data(), P("abc").data(), 31);
  std::string thirtyYsThenA(31, 'y');
  thirtyYsThenA.back() = 'a';
  EXPECT_EQ(S(dest.data()), thirtyYsThenA);
  AppendPString(dest.data(), P("abc").data(), 31);
  EXPECT_EQ(dest[0], 31);
  // A destination already past the maximum gets nothing.
  dest = P(std::string(40, 'z'));
  // The room would be 31 - 40, which is below zero; it has to count as none and must not wrap to a
  // large unsigned number.
  AppendPString(dest.data(), P("abc").data(), 31);
  EXPECT_EQ(dest[0], 40);
  dest = P("ab");
  AppendPString(dest.data(), P("cd").data(), 255);
  EXPECT_EQ(S(dest.data()), "abcd");
}

TEST(PascalStrings, Equality) {
  EXPECT_TRUE(EqualPStrings(P("abc").data(), P("abc").data()));
  EXPECT_TRUE(EqualPStrings(P("").data(), P("").data()));
  EXPECT_FALSE(EqualPStrings(P("abc").data(), P("abd").data()));
  EXPECT_FALSE(EqualPStrings(P("abc").data(), P("ab").data()));
  // Letters are compared byte for byte, so case matters here, unlike in HasSuffixCaseInsensitive.
  EXPECT_FALSE(EqualPStrings(P("ABC").data(), P("abc").data()));
  EXPECT_TRUE(BytesEqual("abcdef", "abcxyz", 3));
  EXPECT_FALSE(BytesEqual("abcdef", "abcxyz", 4));
  // Comparing zero bytes is equality, whatever the two texts hold.
  EXPECT_TRUE(BytesEqual("a", "b", 0));
}

TEST(PascalStrings, CStringConversions) {
  char buffer[8];
  // The marks show which bytes a conversion has written.
  std::fill(std::begin(buffer), std::end(buffer), '#');
  // The size includes the terminator: 6 bytes hold five characters and the NUL. A size of 1 leaves
  // room for the NUL alone, and with 0 nothing may be written.
  PStringToCString(P("hello world").data(), buffer, 6);
  EXPECT_STREQ(buffer, "hello");
  PStringToCString(P("hi").data(), buffer, 8);
  EXPECT_STREQ(buffer, "hi");
  PStringToCString(P("hi").data(), buffer, 1);
  EXPECT_STREQ(buffer, "");
  buffer[0] = '#';
  PStringToCString(P("hi").data(), buffer, 0);
  EXPECT_EQ(buffer[0], '#');

  char text[] = "hello";
  // Both forms take the same space: "hello" and its NUL are 6 bytes, as are a length byte and five
  // characters. The text moves up by one, so it has to be moved from its end or with an
  // overlapping copy.
  CStringToPStringInPlace(text);
  // char may be signed, so lengths above 127 need the cast to compare as positive numbers.
  EXPECT_EQ(uint8_t(text[0]), 5);
  EXPECT_EQ(std::string(text + 1, 5), "hello");
  char empty[] = "";
  // The single NUL of an empty text turns into a length of zero without a byte beyond it being
  // needed.
  CStringToPStringInPlace(empty);
  EXPECT_EQ(empty[0], 0);
}

TEST(PascalStrings, LongCStringsKeepTheirFirst255Characters) {
  // The length byte holds at most 255: a longer text is cut, never given its length modulo 256.
  for (size_t length : {255u, 256u, 300u, 511u}) {
    std::string text;
    // The alphabet repeats every 26 characters, so text shifted by one position would not match
    // the expected start.
    for (size_t i = 0; i < length; ++i) text.push_back(char('a' + i % 26));
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    CStringToPStringInPlace(buffer.data());
    // Taken modulo 256, a length of 256 would become 0 and one of 300 would become 44; all four
    // lengths have to give 255.
    EXPECT_EQ(uint8_t(buffer[0]), 255) << length;
    EXPECT_EQ(std::string(buffer.data() + 1, 255), text.substr(0, 255)) << length;
  }
}

TEST(PascalStrings, UnicodeAppendStaysWithinItsMaximum) {
  // The first unit is the length in units, and the maximum counts the text only.
  uint16_t dest[16] = {2, 'a', 'b'};
  const uint16_t source[] = {3, 'c', 'd', 'e'};
  // Two units fit, 4 - 2, so "c" and "d" are added and "e" is dropped. The second call finds the
  // string full and leaves it alone; with a maximum of 10 the whole source is added, 4 + 3 = 7.
  AppendUnicodeString(dest, source, 4);
  EXPECT_EQ(dest[0], 4);
  EXPECT_EQ(dest[3], 'c');
  EXPECT_EQ(dest[4], 'd');
  AppendUnicodeString(dest, source, 4);
  EXPECT_EQ(dest[0], 4);
  AppendUnicodeString(dest, source, 10);
  EXPECT_EQ(dest[0], 7);
  EXPECT_EQ(dest[7], 'e');
}

TEST(PascalStrings, Numbers) {
  // Reading skips a leading space and ends at the first character that is no digit; without digits
  // the result is 0. 4294967295 is the largest number that fits.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"123abc", 123}, {"", 0}, {"abc", 0}, {"4294967295", 4294967295u}, {" 42", 42}, {"007", 7},
  };
  for (const auto& [text, value] : cases) {
    // Starts at 99 so that the cases expecting 0 show that the number was stored.
    uint32_t n = 99;
    PStringToNumber(P(text).data(), &n);
    EXPECT_EQ(n, value) << text;
  }
  std::vector<uint8_t> out(256, 0);
  UnsignedToPString(4294967295u, out.data());
  EXPECT_EQ(S(out.data()), "4294967295");
  EXPECT_EQ(out[0], 10);
  UnsignedToPString(0, out.data());
  EXPECT_EQ(S(out.data()), "0");
  SignedToPString(-5, out.data());
  EXPECT_EQ(S(out.data()), "-5");
  // The magnitude 2147483648 does not fit a signed 32-bit integer, so a plain negation would
  // overflow.
  SignedToPString(INT32_MIN, out.data());
  EXPECT_EQ(S(out.data()), "-2147483648");
}

TEST(PascalStrings, SuffixesIgnoringCase) {
  struct Case {
    std::string text, suffix;
    bool expected;
  };
  // The accented pair differs in its second UTF-8 byte, 0x89 against 0xA9, so folding has to work
  // on characters and not on ASCII bytes alone. A suffix longer than the text does not match, and
  // an empty one matches every text here, even an empty one.
  const std::vector<Case> cases = {
      {"Backup.DMG", ".dmg", true},  {"Backup.dmg", ".DMG", true}, {"dmg", ".dmg", false},
      {"Backup.dmgx", ".dmg", false}, {"\xC3\x89" "COLE", "\xC3\xA9" "cole", true},  // ÉCOLE, école
      {"anything", "", true},        {"", "", true},             {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasSuffixCaseInsensitive(c.text, c.suffix), c.expected) << c.text << " " << c.suffix;
}

}  // namespace
