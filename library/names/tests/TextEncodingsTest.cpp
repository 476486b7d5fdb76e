// Text encodings of HFS names: script indexes, the converter state, Pascal names to Unicode,
// Unicode names to HFS names with their length limits and "#CNID" suffixes, and encoding hints.
#include "names/TextEncodings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "names/EncodingHint.h"

namespace {

// Takes at most 255 units, as the text has to fit behind the length unit.
std::vector<uint16_t> UnicodeName(const std::u16string& s) {
  std::vector<uint16_t> n(256, 0);
  n[0] = uint16_t(s.size());
  std::copy(s.begin(), s.end(), n.begin() + 1);
  return n;
}

std::u16string FromUnicodeName(const uint16_t* n) { return std::u16string(n + 1, n + 1 + n[0]); }

std::string FromPascal(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p) + 1, p[0]); }

std::vector<uint8_t> Pascal(const std::string& s) {
  std::vector<uint8_t> p(256, 0);
  p[0] = uint8_t(s.size());
  std::copy(s.begin(), s.end(), p.begin() + 1);
  return p;
}

struct HFSName {
  StatusCode status;
  std::string name;
};

// The output starts as filler, so a length byte that the conversion did not write would read as
// 238 and exceed the limits that are checked below.
HFSName ToHFS(const std::u16string& s, TextEncoding encoding, uint32_t cnid, bool limit, bool allowColons = false) {
  std::vector<uint8_t> out(256, 0xEE);
  const StatusCode status = ConvertUnicodeToHFSName(UnicodeName(s).data(), encoding, cnid, out.data(), limit, allowColons);
  return {status, FromPascal(out.data())};
}

TEST(TextEncodings, ScriptIndexes) {
  // Most small numbers are their own index, but 48 and 49 give 0, because those two indexes are
  // reached from 152 and 140. Numbers without an index of their own, such as 500, also give 0.
  const std::vector<std::pair<TextEncoding, uint32_t>> cases = {
      {0, 0}, {1, 1}, {25, 25}, {47, 47}, {48, 0}, {49, 0}, {126, 126}, {140, 49}, {152, 48}, {0x0103, 0}, {500, 0},
  };
  for (const auto& [encoding, script] : cases) EXPECT_EQ(TextEncodingToScript(encoding), script) << encoding;
  // Starts at 99 so that a result of 0 shows that the call stored it.
  TextEncoding system = 99;
  EXPECT_EQ(GetSystemTextEncoding(&system), 0);
  EXPECT_EQ(system, 0u);
}

struct HFSNameCase {
  const char* what;
  std::u16string name;
  TextEncoding encoding;
  uint32_t cnid;
  bool limit;
  bool allowColons;
  std::string expected;
};

TEST(TextEncodings, UnicodeNamesBecomeHFSNamesWithinTheirLimits) {
  // 39 characters, where 31 are allowed: "#1A2B" and ".pdf" take 9, which leaves 22 for the start
  // of the name, "Quarterly report for t".
  const std::u16string report = u"Quarterly report for the sales team.pdf";
  // Cut for CNID 2, where 27 are allowed: "#2" takes 2, which leaves 25, "A volume name longer
  // than".
  const std::u16string volume = u"A volume name longer than twenty-seven";
  // The CNID is appended in hexadecimal not only to names that are cut but also to those that lose
  // a character to "?", so that different names do not end up the same: "a:b" with CNID 16 becomes
  // "a?b#10". A name that converts fully and fits gets no suffix. The suffix goes before a kept
  // extension, and the bytes of both are taken from the start of the name.
  const std::vector<HFSNameCase> cases = {
      {"empty", u"", 0, 16, true, false, ""},
      {"short ASCII copied", u"Read Me", 0, 16, true, false, "Read Me"},
      {"trade mark sign copied as 0xAA", u"Brand\u2122", 0, 16, true, false, "Brand\xAA"},
      {"decomposed letters composed first", u"Cafe\u0301 Cre\u0300me", 0, 16, true, false, "Caf\x8E Cr\x8Fme"},
      {"long name keeps its extension", report, 0, 0x1A2B, true, false, "Quarterly report for t#1A2B.pdf"},
      {"without the limit nothing is cut", report, 0, 0x1A2B, false, false,
       "Quarterly report for the sales team.pdf"},
      {"root name is cut to 27", volume, 0, 2, true, false, "A volume name longer than#2"},
      {"short ASCII root name over 27 is cut too", u"Thirty characters of volume nm", 0, 2, true, false,
       "Thirty characters of volu#2"},
      {"root name of 27 fits", u"Exactly twenty-seven chars!", 0, 2, true, false, "Exactly twenty-seven chars!"},
      {"colon refused", u"a:b", 0, 16, true, false, "a?b#10"},
      {"colon allowed", u"a:b", 0, 16, true, true, "a:b"},
      {"fallback characters", u"\u65E5\u672C.txt", 0, 0x20, true, false, "??#20.txt"},
      {"CNID zero", u"\u0100", 0, 0, true, false, "?#0"},
      {"micro extension stored as Mac Roman", u"Measurements of the fourth quarter.\u03BCm", 0, 0xABCDEF, true, false,
       "Measurements of the f#ABCDEF.\xB5m"},
      {"increment and pi in an extension", u"\u0100.\u2206\u03C0", 0, 7, true, false, "?#7.\xC6\xB9"},
      {"extension of six characters is not kept", u"A rather long name for a document.markdown", 0, 0x99, true, false,
       "A rather long name for a doc#99"},
      {"extension with a letter outside ASCII is not kept", u"A rather long name for a document.\u00E4b", 0, 0x99,
       true, false, "A rather long name for a doc#99"},
      {"colon in a kept extension is replaced", u"A rather long name for a document.a:b", 0, 0x99, true, false,
       "A rather long name for a#99.a?b"},
      {"a trailing dot is no extension", u"A rather long name for a document.", 0, 0x99, true, false,
       "A rather long name for a doc#99"},
      {"the volume name keeps no extension", u"A long volume name for disks.dmg", 0, 2, true, false,
       "A long volume name for di#2"},
      {"Japanese", u"\u65E5\u672C", kTextEncodingMacJapanese, 16, true, false, "\x93\xFA\x96\x7B"},
      {"encoding without a converter falls back to Mac Roman", u"Caf\u00E9", 33, 16, true, false, "Caf\x8E"},
  };
  for (const auto& c : cases) {
    const HFSName r = ToHFS(c.name, c.encoding, c.cnid, c.limit, c.allowColons);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.name, c.expected) << c.what;
    // With the limit on, a name may have 31 bytes, or 27 for CNID 2, the volume's name. With it
    // off, the length byte still allows no more than 255.
    EXPECT_LE(r.name.size(), !c.limit ? 255u : (c.cnid == 2 ? 27u : 31u)) << c.what;
  }
}

TEST(TextEncodings, LongNamesWithoutTheLimitKeepTheirSuffix) {
  // 200 ideographs take 400 bytes in the Japanese encoding: cut to fit 255 with the suffix.
  const HFSName r = ToHFS(std::u16string(200, u'\u65E5'), kTextEncodingMacJapanese, 0x4D2, false);
  EXPECT_EQ(r.status, 0);
  ASSERT_LE(r.name.size(), 255u);
  // The number is written without leading zeros, so 0x4D2 takes three digits and the suffix four
  // bytes.
  EXPECT_EQ(r.name.substr(r.name.size() - 4), "#4D2");
  // 251 bytes remain beside the suffix, enough for 125 characters of two bytes. The name comes to
  // 254 bytes, and the last one stays unused rather than holding half a character.
  EXPECT_EQ(r.name.size(), 4 + 2 * ((255 - 4) / 2));  // whole two-byte characters only
}

TEST(TextEncodings, ConversionSwitchesBackToTheCurrentEncoding) {
  // The current encoding outlives a single call and a single test, so a test that depends on it
  // sets it first and stops if that fails.
  ASSERT_EQ(SetTextEncoding(kTextEncodingMacRoman), 0);
  // The encoding passed here applies to this one name and has to be undone before the call
  // returns.
  EXPECT_EQ(ToHFS(u"\u65E5", kTextEncodingMacJapanese, 16, true).name, "\x93\xFA");
  // Mac Roman is current again: 0x8E is e-acute, not the lead byte of a Japanese character.
  std::vector<uint16_t> out(256, 0);
  EXPECT_EQ(ConvertPascalToUnicode(Pascal("\x8E").data(), out.data()), 0);
  EXPECT_EQ(FromUnicodeName(out.data()), u"e\u0301");
}

TEST(TextEncodings, PascalNamesConvertWithTheCurrentEncoding) {
  std::vector<uint16_t> out(256, 0);
  ASSERT_EQ(SetTextEncoding(kTextEncodingMacRoman), 0);
  // The result is decomposed, so 0x80 becomes "A" and a separate diaeresis. The other three bytes
  // are the trade mark sign, U+F8FF and the increment, which have no decomposition applied.
  EXPECT_EQ(ConvertPascalToUnicode(Pascal("\x80pfel \xAA \xF0 \xC6").data(), out.data()), 0);
  EXPECT_EQ(FromUnicodeName(out.data()), u"A\u0308pfel \u2122 \uF8FF \u2206");

  // Same script index: nothing to do.
  EXPECT_EQ(SetTextEncoding(50), 0);
  EXPECT_EQ(ConvertPascalToUnicode(Pascal("\x8E").data(), out.data()), 0);
  EXPECT_EQ(FromUnicodeName(out.data()), u"e\u0301");

  ASSERT_EQ(SetTextEncoding(kTextEncodingMacJapanese), 0);
  // Four bytes give two characters, because 0x93 and 0x96 are lead bytes in this encoding.
  EXPECT_EQ(ConvertPascalToUnicode(Pascal("\x93\xFA\x96\x7B").data(), out.data()), 0);
  EXPECT_EQ(FromUnicodeName(out.data()), u"\u65E5\u672C");
  // Text the encoding cannot read fails; the output holds the Mac Roman reading, and the
  // Japanese encoding stays current.
  EXPECT_EQ(ConvertPascalToUnicode(Pascal("a\x93").data(), out.data()), kTextMalformedInputErr);
  // 0x93 at the end is a lead byte without its second byte. Read as Mac Roman it is i-grave, which
  // decomposes into "i" and U+0300.
  EXPECT_EQ(FromUnicodeName(out.data()), u"ai\u0300");
  EXPECT_EQ(ConvertPascalToUnicode(Pascal("\x96\x7B").data(), out.data()), 0);
  // Read as Mac Roman these two bytes would give other text, so the ideograph shows that the
  // fallback lasted for one name only.
  EXPECT_EQ(FromUnicodeName(out.data()), u"\u672C");
  // Puts Mac Roman back for tests that run later in the same process.
  ASSERT_EQ(SetTextEncoding(kTextEncodingMacRoman), 0);
}

TEST(TextEncodings, PascalConversionNeverSucceedsWithoutConverting) {
  // A failed switch leaves no converter behind; the next conversion still converts (Mac Roman
  // is always there) instead of returning success with the output untouched.
  EXPECT_EQ(SetTextEncoding(kTextEncodingMacRoman), 0);
  // Here an encoding without a converter is an error, whereas ConvertUnicodeToHFSName accepts the
  // same number and falls back to Mac Roman with status 0.
  EXPECT_EQ(SetTextEncoding(33), kTECNoConversionPathErr);
  // Old text in the output would still be there if a call reported success without converting.
  std::vector<uint16_t> out = UnicodeName(u"stale");
  EXPECT_EQ(ConvertPascalToUnicode(Pascal("fresh").data(), out.data()), 0);
  EXPECT_EQ(FromUnicodeName(out.data()), u"fresh");

  // A name that does not fit 255 units once decomposed is an error, never a silent cut.
  EXPECT_EQ(ConvertPascalToUnicode(Pascal(std::string(200, '\x8E')).data(), out.data()), kTECOutputBufferFullStatus);
  // 200 letters would need 400 units. 127 pairs make 254, and the one unit left cannot hold a
  // pair. The length is written although the call fails, so the caller finds a valid shorter name.
  EXPECT_EQ(out[0], 254);  // whole decompositions only
}

struct HintCase {
  const char* what;
  std::u16string name;
  TextEncoding expected;
};

TEST(TextEncodings, EncodingHintsFollowTheScript) {
  // Ideographs narrow a set of possible encodings. U+4E00 is in every set and alone gives
  // Japanese, but followed by U+4E1C, found in GB 2312 only, it gives 25. If nothing would remain,
  // as with U+4E1F and then U+4E1C, the earlier choice stays. Order matters: kana after a
  // simplified ideograph does not change the answer, and Hebrew ends the search before the Greek
  // letter is seen.
  const std::vector<HintCase> cases = {
      {"plain ASCII", u"Report 2024.txt", 0},
      {"ASCII with a euro sign", u"Price \u20AC", 0},
      {"ASCII with an arrow", u"Next \u2190", 126},
      {"Latin letters", u"Cafe\u0301 \u00C6", 0},
      {"one Hangul syllable, decomposed", u"\u1100\u1161", 3},
      {"Hangul compatibility jamo", u"ab\u3131", 3},
      {"Greek", u"\u0391\u03B8\u03B7\u03BD\u03B1", 6},
      {"Cyrillic", u"\u041C\u043E\u0441\u043A\u0432\u0430", 7},
      {"Hebrew returns at once", u"\u05D0\u0391", 5},
      {"Arabic", u"\u0627", 4},
      {"Thai", u"\u0E01", 21},
      {"kana", u"\u3072\u3089\u304C\u306A", 1},
      {"Bopomofo", u"\u3105", 2},
      {"ideograph of JIS only", u"\u4E21", 1},
      {"ideograph of KS X 1001 only", u"\u4E6B", 3},
      {"ideograph of Big Five only", u"\u4E1F", 2},
      {"ideograph of GB 2312 only", u"\u4E1C", 25},
      {"ideograph in every set: Japanese wins", u"\u4E00", 1},
      {"common ideograph narrowed by a simplified one", u"\u4E00\u4E1C", 25},
      {"Chinese ideograph narrowed by a simplified one", u"\u4E0C\u4E1C", 25},
      {"no common language keeps the first", u"\u4E1F\u4E1C", 2},
      {"kana after a simplified ideograph", u"\u4E1C\u3042", 25},
      {"ideograph in no set", u"\u4E02", 0},
      {"fullwidth letters", u"\uFF21\uFF22", 1},
      {"fullwidth after a Korean ideograph", u"\u4E6B\uFF21", 3},
      {"Japanese dash", u"a\u2014b", 1},
      {"dash after an arrow", u"\u2190\u2015", 1},
      {"dash after Greek stays Greek", u"\u03B1\u2014", 6},
      {"dash after a Big Five ideograph adds Japanese", u"\u4E1F\u2010", 1},
  };
  // The name is passed as bare units with a count, without the length unit that the conversion
  // functions take.
  for (const auto& c : cases)
    EXPECT_EQ(PickTextEncoding(reinterpret_cast<const uint16_t*>(c.name.data()), c.name.size()), c.expected) << c.what;
}

}  // namespace
