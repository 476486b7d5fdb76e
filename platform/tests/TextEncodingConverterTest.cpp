// The Text Encoding Converter layer: Mac OS Roman exactly as Apple publishes it, fallbacks,
// full output buffers that never split a character, and the encodings iconv stands in for.
#include "TextEncodingConverter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Result {
  OSStatus status;
  size_t read;
  std::string out;
};

Result Convert(TextEncoding from, TextEncoding to, const std::string& in, size_t outSize, bool fallbacks = false) {
  TECObjectRef tec = nullptr;
  const OSStatus created = TECCreateConverter(&tec, from, to);
  EXPECT_EQ(created, 0);
  if (created != 0) return {created, 0, ""};
  TECSetUseFallbacks(tec, fallbacks);
  std::string out(outSize + 1, '\x5A');
  size_t read = 0, written = 0;
  const OSStatus status = TECConvertText(tec, reinterpret_cast<const uint8_t*>(in.data()), in.size(), &read,
                                         reinterpret_cast<uint8_t*>(out.data()), outSize, &written);
  EXPECT_EQ(out[outSize], '\x5A') << "wrote past the output";
  EXPECT_LE(written, outSize);
  TECDisposeConverter(tec);
  return {status, read, out.substr(0, written)};
}

std::string Units(const std::u16string& s) { return std::string(reinterpret_cast<const char*>(s.data()), 2 * s.size()); }

std::u16string FromUnits(const std::string& b) {
  std::u16string s(b.size() / 2, u'\0');
  std::memcpy(s.data(), b.data(), 2 * s.size());
  return s;
}

constexpr TextEncoding kUnicode = kTextEncodingUnicodeV2_0;

TEST(TextEncodingConverter, MacRomanRoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  const Result toUnicode = Convert(kTextEncodingMacRoman, kUnicode, all, 512);
  ASSERT_EQ(toUnicode.status, 0);
  const std::u16string units = FromUnits(toUnicode.out);
  ASSERT_EQ(units.size(), 256u);
  // Apple's published mapping where tables disagree, and a few fixed points.
  const std::vector<std::pair<uint8_t, char16_t>> known = {
      {0x00, 0x0000}, {0x41, 0x0041}, {0x7F, 0x007F}, {0x80, 0x00C4}, {0xA5, 0x2022}, {0xAA, 0x2122},
      {0xB5, 0x00B5}, {0xB9, 0x03C0}, {0xBD, 0x03A9}, {0xC6, 0x2206}, {0xCA, 0x00A0}, {0xDB, 0x20AC},
      {0xDE, 0xFB01}, {0xF0, 0xF8FF}, {0xF5, 0x0131}, {0xFF, 0x02C7},
  };
  for (const auto& [byte, unit] : known) EXPECT_EQ(units[byte], unit) << int(byte);
  const Result back = Convert(kUnicode, kTextEncodingMacRoman, toUnicode.out, 256);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.out, all);
}

TEST(TextEncodingConverter, UnmappableCharactersFailOrFallBack) {
  const std::string text = Units(u"a\u0100b\U0001F308c");
  Result r = Convert(kUnicode, kTextEncodingMacRoman, text, 16);
  EXPECT_EQ(r.status, kTECUnmappableElementErr);
  EXPECT_EQ(r.out, "a");
  r = Convert(kUnicode, kTextEncodingMacRoman, text, 16, true);
  EXPECT_EQ(r.status, kTECUsedFallbacksStatus);
  EXPECT_EQ(r.out, "a?b?c");  // a surrogate pair is one character
  r = Convert(kUnicode, kTextEncodingMacJapanese, Units(u"\u65E5\u0100"), 16, true);
  EXPECT_EQ(r.status, kTECUsedFallbacksStatus);
  EXPECT_EQ(r.out, "\x93\xFA?");
}

TEST(TextEncodingConverter, FullOutputNeverSplitsACharacter) {
  Result r = Convert(kTextEncodingMacRoman, kUnicode, "abc", 5);
  EXPECT_EQ(r.status, kTECOutputBufferFullStatus);
  EXPECT_EQ(r.read, 2u);
  EXPECT_EQ(FromUnits(r.out), u"ab");
  r = Convert(kUnicode, kTextEncodingMacJapanese, Units(u"\u65E5\u672C"), 3);
  EXPECT_EQ(r.status, kTECOutputBufferFullStatus);
  EXPECT_EQ(r.out, "\x93\xFA");
  EXPECT_EQ(r.read, 2u);
  r = Convert(kUnicode, kTextEncodingMacRoman, Units(u"xyz"), 2);
  EXPECT_EQ(r.status, kTECOutputBufferFullStatus);
  EXPECT_EQ(r.out, "xy");
}

TEST(TextEncodingConverter, OtherMacEncodings) {
  struct Case {
    TextEncoding encoding;
    std::u16string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {kTextEncodingMacJapanese, u"\u65E5\u672C\u3042a", "\x93\xFA\x96\x7B\x82\xA0" "a"},
      {kTextEncodingMacChineseTrad, u"\u4E2D\u6587", "\xA4\xA4\xA4\xE5"},
      {kTextEncodingMacKorean, u"\uD55C\uAE00", "\xC7\xD1\xB1\xDB"},
      {kTextEncodingMacChineseSimp, u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4"},
      {kTextEncodingMacCyrillic, u"\u041C\u0438\u0440", "\x8C\xE8\xF0"},
      {kTextEncodingMacCentralEurRoman, u"\u0141\u00F3d\u017A", "\xFC\x97" "d\x90"},
  };
  for (const auto& c : cases) {
    const Result down = Convert(kUnicode, c.encoding, Units(c.text), 64);
    EXPECT_EQ(down.status, 0) << c.encoding;
    EXPECT_EQ(down.out, c.bytes) << c.encoding;
    const Result up = Convert(c.encoding, kUnicode, c.bytes, 64);
    EXPECT_EQ(up.status, 0) << c.encoding;
    EXPECT_EQ(FromUnits(up.out), c.text) << c.encoding;
  }
  // A lead byte without its second byte is not Japanese text.
  EXPECT_EQ(Convert(kTextEncodingMacJapanese, kUnicode, "a\x93", 64).status, kTextMalformedInputErr);
}

TEST(TextEncodingConverter, ConvertersExistOnlyBetweenAMacEncodingAndUnicode) {
  TECObjectRef tec = reinterpret_cast<TECObjectRef>(1);
  EXPECT_EQ(TECCreateConverter(&tec, 33, kUnicode), kTECNoConversionPathErr);  // Dingbats
  EXPECT_EQ(tec, nullptr);
  EXPECT_EQ(TECCreateConverter(&tec, kUnicode, kTextEncodingMacUnicode), kTECNoConversionPathErr);
  EXPECT_EQ(TECCreateConverter(&tec, kUnicode, kUnicode), kTECNoConversionPathErr);
  EXPECT_EQ(TECCreateConverter(&tec, kTextEncodingMacRoman, kTextEncodingMacJapanese), kTECNoConversionPathErr);
  EXPECT_EQ(TECDisposeConverter(nullptr), 0);
  size_t read = 7, written = 7;
  uint8_t out[4];
  EXPECT_EQ(TECConvertText(nullptr, out, 0, &read, out, sizeof out, &written), kTECNoConversionPathErr);
  EXPECT_EQ(read + written, 0u);
}

}  // namespace
