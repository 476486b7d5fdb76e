// Name clean-up helpers, the list seek, rotations and the scramble codec, including stored
// scrambled text that is junk.
#include <string>

#include "common/TextUtils.h"

namespace {

// Both helpers edit the buffer in place. Trimming also takes a trailing newline, so "x \n" becomes
// "x". Collapsing keeps the first character of a run, so "a\t\t\nb" becomes "a\tb", but drops a
// leading run entirely. Text that is nothing but spaces stays untouched in both.
TEST(TextUtils, TrimAndCollapseTable) {
  struct Case {
    const char* input;
    const char* trimmed;
    const char* collapsed;
  };
  const Case cases[] = {
      {"WDC WD10  ", "WDC WD10", "WDC WD10 "},
      {"   ", "   ", "   "},
      {"", "", ""},
      {"  Word   Second  ", "  Word   Second", "Word Second "},
      {"a\t\t\nb", "a\t\t\nb", "a\tb"},
      {"x \n", "x", "x "},
      {"\xC3\xA9  ", "\xC3\xA9", "\xC3\xA9 "},  // bytes above 0x7F are no white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    char trim[64], collapse[64];
    std::strcpy(trim, c.input);
    std::strcpy(collapse, c.input);
    TrimTrailingSpaces(trim);
    CollapseSpaces(collapse);
    EXPECT_STREQ(trim, c.trimmed);
    EXPECT_STREQ(collapse, c.collapsed);
  }
  std::string longText(127, 'a');
  longText += "   ";  // 130 characters: left as it is
  // The vector copies the characters without a terminator, so one is added by hand. Were this text
  // collapsed, its three closing spaces would shrink to one and leave 128 characters, which the
  // comparison would catch.
  std::vector<char> buffer(longText.begin(), longText.end());
  buffer.push_back('\0');
  CollapseSpaces(buffer.data());
  EXPECT_EQ(std::string(buffer.data()), longText);
  TrimTrailingSpaces(nullptr);
  CollapseSpaces(nullptr);
}

TEST(TextUtils, PrintableAndPascalStrings) {
  // The length is passed explicitly, so a zero byte inside the text is examined and refused
  // instead of ending it. Newline and tab count as printable; an empty length does not.
  EXPECT_EQ(IsPrintableText("Disk 1\n\tx", 9), 1);
  EXPECT_EQ(IsPrintableText("ab\0cd", 5), 0);
  EXPECT_EQ(IsPrintableText("ab\x07", 3), 0);
  EXPECT_EQ(IsPrintableText("\xC3\xA9", 2), 0);
  EXPECT_EQ(IsPrintableText("abc", 0), 0);
  EXPECT_EQ(IsPrintableText(nullptr, 3), 0);

  // One length byte plus at most 255 characters fill this buffer exactly. The last argument limits
  // the characters taken: 2 keeps "ab" of "abc", and 1000 is cut to 255, the most a length byte
  // can hold.
  uint8_t pascal[256];
  CStringToPascalString("abc", pascal, 2);
  EXPECT_EQ(pascal[0], 2);
  EXPECT_EQ(std::memcmp(pascal + 1, "ab", 2), 0);
  CStringToPascalString("abc", pascal, 10);
  EXPECT_EQ(pascal[0], 3);
  std::string big(400, 'z');
  CStringToPascalString(big.c_str(), pascal, 1000);
  EXPECT_EQ(pascal[0], 255);
}

TEST(TextUtils, SeekToItemMovesTheCursorOnlyWhenFound) {
  QFList list;
  // Items are matched by address, so these integers need no values.
  int a, b, c;
  list.Append(&a);
  list.Append(&b);
  list.Append(&c);
  EXPECT_EQ(SeekToItem(&list, &b), 1);
  ASSERT_NE(list.Cursor(), nullptr);
  EXPECT_EQ(list.Cursor()->mItemPtr, &b);
  int missing;
  EXPECT_EQ(SeekToItem(&list, &missing), 0);
  EXPECT_EQ(list.Cursor()->mItemPtr, &b);
  EXPECT_EQ(SeekToItem(nullptr, &a), 0);
}

TEST(TextUtils, Rotations) {
  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(RotateRight32(0x00000003u, 1), 0x80000001u);
  // Counts work modulo 32: 32 changes nothing and 36 acts as 4. A plain C++ shift by 32 would be
  // undefined.
  EXPECT_EQ(RotateLeft32(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 36), RotateLeft32(0x12345678u, 4));
  EXPECT_EQ(RotateRight32(RotateLeft32(0xDEADBEEFu, 13), 13), 0xDEADBEEFu);
}

TEST(ScrambleCodec, RoundTripsEveryRotationAndLength) {
  // Texts cover every byte value 1..255 across lengths, so table values wrap at both ends
  // with the position adjustment.
  for (int32_t rotation = 1; rotation <= 7; ++rotation) {
    for (int length = 1; length <= kScrambleMaxTextBytes; ++length) {
      std::string text;
      // The remainder plus one stays within 1 to 255, so no zero byte can cut the text short. For
      // rotation 1, length 1 and i 0 it is 1 + 12 = 13.
      for (int i = 0; i < length; ++i) text += static_cast<char>(1 + (i * 37 + length * 11 + rotation) % 255);
      char scrambled[kScrambledTextSize];
      char decoded[kScrambledTextSize];
      ASSERT_NE(EncodeScrambledText(text.c_str(), scrambled, rotation), nullptr);
      ASSERT_LT(std::strlen(scrambled), static_cast<size_t>(kScrambledTextSize));
      EXPECT_NE(scrambled[std::strlen(scrambled) - 1], ' ');
      ASSERT_NE(DecodeScrambledText(scrambled, decoded, rotation), nullptr);
      EXPECT_EQ(std::string(decoded), text) << "rotation " << rotation << " length " << length;
    }
  }
}

TEST(ScrambleCodec, RotationZeroWritesPlainTableValuesAndTheyDecode) {
  char scrambled[kScrambledTextSize];
  ASSERT_NE(EncodeScrambledText("AAB", scrambled, 0), nullptr);
  unsigned a1, a2, b;
  ASSERT_EQ(std::sscanf(scrambled, "%u %u %u", &a1, &a2, &b), 3);
  EXPECT_EQ(a1, a2);  // the same byte scrambles the same everywhere
  EXPECT_NE(a1, b);
  char decoded[kScrambledTextSize];
  ASSERT_NE(DecodeScrambledText(scrambled, decoded, 0), nullptr);
  EXPECT_STREQ(decoded, "AAB");
  // Rotation counts by its low eight bits.
  char withHigh[kScrambledTextSize];
  ASSERT_NE(EncodeScrambledText("AAB", withHigh, 0x100 + 3), nullptr);
  char plain3[kScrambledTextSize];
  ASSERT_NE(EncodeScrambledText("AAB", plain3, 3), nullptr);
  EXPECT_STREQ(withHigh, plain3);
}

TEST(ScrambleCodec, RefusedAndJunkInput) {
  char out[kScrambledTextSize];
  EXPECT_EQ(EncodeScrambledText(nullptr, out, 5), nullptr);
  EXPECT_EQ(EncodeScrambledText("x", nullptr, 5), nullptr);
  EXPECT_EQ(EncodeScrambledText("", out, 5), nullptr);
  EXPECT_EQ(EncodeScrambledText(std::string(64, 'p').c_str(), out, 5), nullptr);
  EXPECT_EQ(DecodeScrambledText(nullptr, out, 5), nullptr);
  EXPECT_EQ(DecodeScrambledText("", out, 5), nullptr);

  // Bad numbers need a valid one before them, so the real encoding of "ok" at the same rotation
  // supplies the number for "o".
  char good[kScrambledTextSize];
  ASSERT_NE(EncodeScrambledText("ok", good, 5), nullptr);
  unsigned first, second;
  ASSERT_EQ(std::sscanf(good, "%u %u", &first, &second), 2);

  struct Case {
    std::string text;
    const char* decoded;
  };
  // Decoding stops at the first number that is not a whole byte value and keeps what came before.
  // Even "junk" yields an empty string, not a null result.
  const Case cases[] = {
      {std::to_string(first) + " 256", "o"},
      {std::to_string(first) + " 99999999999", "o"},
      {std::to_string(first) + " -4", "o"},
      {std::to_string(first) + " 1x", "o"},
      {"junk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The filler exposes a missing terminator: "o" would then be followed by Q characters.
    std::memset(out, 'Q', sizeof out);
    ASSERT_NE(DecodeScrambledText(c.text.c_str(), out, 5), nullptr);
    EXPECT_STREQ(out, c.decoded);
  }
  // More numbers than a stored password has: only the first 63 count. Longer than any
  // encoding of 63 bytes: refused.
  std::string many;
  // This makes 199 characters once the last space is gone. An encoding of 63 bytes needs at most
  // 63 * 3 digits and 62 spaces, 251 in all, so this text is accepted while the 320 characters
  // below are refused.
  for (int i = 0; i < 100; ++i) many += "7 ";
  many.pop_back();
  ASSERT_NE(DecodeScrambledText(many.c_str(), out, 0), nullptr);
  EXPECT_LE(std::strlen(out), 63u);
  std::string huge;
  for (int i = 0; i < 80; ++i) huge += "200 ";
  EXPECT_EQ(DecodeScrambledText(huge.c_str(), out, 5), nullptr);
}

}  // namespace
