// UTF-8 and UTF-16 conversion of names: the decomposition and composition cases that matter
// (Hangul, recursive and excluded decompositions, mark reordering), every option flag, the
// "%XX" escapes, buffer limits, and HFS Plus decomposition against ICU's NFD.
#include "names/UTFConversion.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <random>
#include <string>
#include <vector>

#include "core/ByteOrder.h"
#include "names/HFSUnicodeNormalization.h"

namespace {

struct Decoded {
  StatusCode status;
  std::u16string units;
};

// The default of 1024 bytes is ample for the table cases; the tests of limits pass a size of their
// own. The size is in bytes, two for each unit.
Decoded Decode(const std::string& utf8, uint32_t flags, uint16_t alt = 0, size_t bufferBytes = 1024) {
  // The extra unit keeps the vector from being empty when a test passes a buffer of 0 bytes.
  std::vector<uint16_t> buffer(bufferBytes / 2 + 1, 0xEEEE);
  size_t written = 0;
  const StatusCode status = UTF8ToUnicode(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), buffer.data(),
                                          &written, bufferBytes, alt, flags);
  EXPECT_LE(written, bufferBytes);
  EXPECT_EQ(written % 2, 0u);
  // The count written is in bytes, so half of it is the number of units. Units behind it are
  // ignored, as this direction writes no terminator that the tests rely on.
  return {status, std::u16string(buffer.begin(), buffer.begin() + written / 2)};
}

struct Encoded {
  StatusCode status;
  std::string bytes;
  bool terminated;
};

// Returns what was written even when the status is an error, because several cases check the text
// kept before the failure.
Encoded Encode(const std::u16string& units, uint32_t flags, uint16_t alt = 0, size_t bufferBytes = 1024) {
  // The last byte lies outside the size given to the function, and its mark has to survive the
  // call.
  std::string buffer(bufferBytes + 1, '\x7F');
  size_t written = 0;
  const StatusCode status = UnicodeToUTF8(reinterpret_cast<const uint16_t*>(units.data()), units.size() * 2,
                                          reinterpret_cast<uint8_t*>(buffer.data()), &written, bufferBytes, alt, flags);
  EXPECT_LE(written, bufferBytes);
  EXPECT_EQ(buffer[bufferBytes], '\x7F') << "wrote past the buffer";
  // The terminator is not part of the count written. When the text fills the buffer completely
  // there is no byte for it, and the first test keeps the lookup within the given size.
  const bool terminated = written < bufferBytes && buffer[written] == '\0';
  return {status, buffer.substr(0, written), terminated};
}

// Marks, NULs and lone surrogates print badly or not at all, so differences are shown as code
// units.
std::string Hex(const std::u16string& s) {
  std::string out;
  char b[8];
  for (char16_t u : s) {
    snprintf(b, sizeof b, "%04X ", unsigned(u));
    out += b;
  }
  return out;
}

struct DecodeCase {
  const char* what;
  std::string utf8;
  uint32_t flags;
  // The character that stands in UTF-8 for a slash, which a path cannot hold within a name; 0
  // means none.
  uint16_t alt;
  StatusCode status;
  // What has to be in the buffer after the call, which on an error is the text converted up to the
  // illegal byte.
  std::u16string expected;
};

TEST(UTFConversion, DecodesWithEveryOption) {
  const uint32_t D = kUTFDecomposed, P = kUTFPrecomposed, E = kUTFEscapeIllegal, S = kUTFSFMConversions;
  // A Hangul syllable is decomposed by arithmetic on its distance from U+AC00. U+D7A3 is 11171
  // away: divided by 588 this is 18, giving U+1112; the rest of 587 divided by 28 is 20, giving
  // U+1175; and 27 remains, giving U+11C2. A remainder of 0, as for U+AC00, means no third unit.
  // Marks are sorted by combining class within a run, U+0323 before U+0301, and the run ends at
  // the next base letter, an escape or the end of the input.
  const std::vector<DecodeCase> cases = {
      {"precomposed stays", "\xC3\xA9", 0, 0, 0, u"\u00E9"},
      {"decomposed", "\xC3\xA9", D, 0, 0, u"e\u0301"},
      {"precomposed from a mark", "e\xCC\x81", P, 0, 0, u"\u00E9"},
      {"a mark at the start stays alone", "\xCC\x81" "e", P, 0, 0, u"\u0301e"},
      {"two marks compose in turn", "a\xCC\xA3\xCC\x82", P, 0, 0, u"\u1EAD"},
      {"Hangul LV and T compose", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", P, 0, 0, u"\uAC01"},
      {"Hangul LVT decomposes", "\xEA\xB0\x81", D, 0, 0, u"\u1100\u1161\u11A8"},
      {"Hangul LV decomposes without T", "\xEA\xB0\x80", D, 0, 0, u"\u1100\u1161"},
      {"last Hangul syllable", "\xED\x9E\xA3", D, 0, 0, u"\u1112\u1175\u11C2"},
      {"first unit decomposes again", "\xE1\xB8\x88", D, 0, 0, u"C\u0327\u0301"},
      {"singleton outside the excluded ranges", "\xCD\x80", D, 0, 0, u"\u0300"},
      {"Greek question mark", "\xCD\xBE", D, 0, 0, u";"},
      {"ohm sign is excluded", "\xE2\x84\xA6", D, 0, 0, u"\u2126"},
      {"angstrom sign is excluded", "\xE2\x84\xAB", D, 0, 0, u"\u212B"},
      {"CJK compatibility ideograph is excluded", "\xEF\xA4\x80", D, 0, 0, u"\uF900"},
      {"marks put in canonical order", "a\xCC\x81\xCC\xA3", 0, 0, 0, u"a\u0323\u0301"},
      {"marks ordered before a following base", "a\xCC\x81\xCC\xA3" "b", 0, 0, 0, u"a\u0323\u0301b"},
      {"equal classes keep their order", "a\xCC\x81\xCC\x80", 0, 0, 0, u"a\u0301\u0300"},
      {"decomposition joins the pending marks", "a\xCC\x81\xCC\xA3\xC3\xA9", D, 0, 0, u"a\u0323\u0301e\u0301"},
      {"decomposed marks are ordered with the run", "\xE1\xBA\xA0\xCC\x81", D, 0, 0, u"A\u0323\u0301"},
      {"a decomposed base closes the run before it", "a\xCC\x81\xE1\xBA\xA1", D, 0, 0, u"a\u0301a\u0323"},
      {"a decomposed mark is ordered into the run", "a\xCC\x81\xE0\xBD\xB3", D, 0, 0, u"a\u0F71\u0F72\u0301"},
      {"overlong NUL is illegal", std::string("\xC0\x80", 2), 0, 0, kInvalidArgumentErr, u""},
      {"overlong NUL escaped", std::string("\xC0\x80" "z", 3), E, 0, 0, u"%C0%80z"},
      {"lone continuation escaped", "a\x80" "b", E, 0, 0, u"a%80b"},
      {"truncated sequence escaped", "a\xE2\x82", E, 0, 0, u"a%E2%82"},
      {"escape orders the marks before it", "a\xCC\x81\xCC\xA3\xFF", E, 0, 0, u"a\u0323\u0301%FF"},
      {"three-byte overlong", "\xE0\x80\x80", 0, 0, kInvalidArgumentErr, u""},
      {"surrogate in three bytes", "\xED\xA0\x80", 0, 0, kInvalidArgumentErr, u""},
      {"U+FFFE", "\xEF\xBF\xBE", 0, 0, kInvalidArgumentErr, u""},
      {"U+FFFF", "\xEF\xBF\xBF", 0, 0, kInvalidArgumentErr, u""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0, kInvalidArgumentErr, u""},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 0, 0, kInvalidArgumentErr, u""},
      {"bad continuation", "\xC3\x29", 0, 0, kInvalidArgumentErr, u""},
      {"output before an illegal byte is kept", "ab\xFF", 0, 0, kInvalidArgumentErr, u"ab"},
      {"four bytes become a surrogate pair", "\xF0\x9F\x8C\x88", 0, 0, 0, u"\U0001F308"},
      {"alternate character becomes a slash", "a:b", 0, ':', 0, u"a/b"},
      {"symbol for NUL becomes NUL", "a\xE2\x90\x80" "b", 0, 0, 0, std::u16string(u"a\0b", 3)},
      {"NUL byte ends the input", std::string("ab\0cd", 5), 0, 0, 0, u"ab"},
      {"SFM control and forbidden characters", "\x01\"*/:<>?\\|", S, 0, 0,
       u"\uF001\uF020\uF021\uF022\uF022\uF023\uF024\uF025\uF026\uF027"},
      {"SFM trailing full stop", "name.", S, 0, 0, u"name\uF029"},
      {"SFM trailing space", "a. b ", S, 0, 0, u"a. b\uF028"},
      {"SFM colon is not the alternate", "a:", S, ':', 0, u"a\uF022"},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.utf8, c.flags, c.alt);
    EXPECT_EQ(d.status, c.status) << c.what;
    // Comparing the hexadecimal forms gives the same verdict as comparing the units and makes a
    // failure readable.
    EXPECT_EQ(Hex(d.units), Hex(c.expected)) << c.what;
  }
}

TEST(UTFConversion, DecodeStopsAtTheBufferEnd) {
  // Four bytes hold two units, so "c" does not fit; the text before it is kept.
  Decoded d = Decode("abc", 0, 0, 4);
  EXPECT_EQ(d.status, kUTFNameTooLong);
  EXPECT_EQ(d.units, u"ab");
  // A decomposition is written whole or not at all.
  d = Decode("a\xC3\xA9", kUTFDecomposed, 0, 4);
  // One unit is left after "a", but e-acute becomes two. Writing the "e" alone would turn the name
  // into a different one.
  EXPECT_EQ(d.status, kUTFNameTooLong);
  EXPECT_EQ(d.units, u"a");
  // A surrogate pair needs two units.
  d = Decode("a\xF0\x9F\x8C\x88", 0, 0, 4);
  EXPECT_EQ(d.status, kUTFNameTooLong);
  EXPECT_EQ(d.units, u"a");
  // An escape needs three.
  d = Decode("ab\xFF", kUTFEscapeIllegal, 0, 8);
  EXPECT_EQ(d.status, kUTFNameTooLong);
  EXPECT_EQ(d.units, u"ab");
  // With nothing to write, a buffer of 0 bytes is enough. UnicodeToUTF8 differs, as it needs a
  // byte for its terminator.
  d = Decode("", 0, 0, 0);
  EXPECT_EQ(d.status, 0);
  d = Decode("a", 0, 0, 0);
  EXPECT_EQ(d.status, kUTFNameTooLong);
}

TEST(UTFConversion, DecodesInReversedByteOrder) {
  // The swap applies to the finished units, so both halves of the decomposed letter are reversed:
  // U+0301 is stored as 0x0103.
  const Decoded d = Decode("A\xC3\xA9", kUTFReverseByteOrder | kUTFDecomposed);
  ASSERT_EQ(d.units.size(), 3u);
  EXPECT_EQ(uint16_t(d.units[0]), 0x4100);
  EXPECT_EQ(uint16_t(d.units[1]), 0x6500);
  EXPECT_EQ(uint16_t(d.units[2]), 0x0103);
}

struct EncodeCase {
  const char* what;
  std::u16string units;
  uint32_t flags;
  uint16_t alt;
  StatusCode status;
  std::string expected;
};

TEST(UTFConversion, EncodesWithEveryOption) {
  // The two kinds of error differ. A slash without an alternate is written as "_" and the rest is
  // still converted, so "a/b/" gives "a_b_" with an error status; U+FFFE and U+FFFF end the
  // conversion where they stand. A lone surrogate is encoded in three bytes, which UTF8ToUnicode
  // refuses to read. U+F022 goes back to a colon, although decoding gives it for a slash as well.
  const std::vector<EncodeCase> cases = {
      {"ASCII", u"abc", 0, 0, 0, "abc"},
      {"two and three bytes", u"\u00E9\u20AC", 0, 0, 0, "\xC3\xA9\xE2\x82\xAC"},
      {"Hangul decomposed", u"\uAC01", kUTFDecomposed, 0, 0, "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"},
      {"recursive decomposition", u"\u1E08", kUTFDecomposed, 0, 0, "C\xCC\xA7\xCC\x81"},
      {"excluded range kept", u"\u2126", kUTFDecomposed, 0, 0, "\xE2\x84\xA6"},
      {"slash becomes the alternate", u"a/b", 0, ':', 0, "a:b"},
      {"slash without an alternate", u"a/b/", 0, 0, kInvalidArgumentErr, "a_b_"},
      {"NUL becomes its symbol", std::u16string(u"a\0b", 3), 0, 0, 0, "a\xE2\x90\x80" "b"},
      {"surrogate pair", u"\U0001F308", 0, 0, 0, "\xF0\x9F\x8C\x88"},
      {"lone high surrogate", u"\xD83C" u"a", 0, 0, 0, "\xED\xA0\xBC" "a"},
      {"U+FFFE stops", u"ab\uFFFEcd", 0, 0, kInvalidArgumentErr, "ab"},
      {"U+FFFF stops", u"\uFFFF", 0, 0, kInvalidArgumentErr, ""},
      {"SFM characters go back", u"\uF001\uF020\uF021\uF022\uF023\uF024\uF025\uF026\uF027\uF028\uF029",
       kUTFSFMConversions, 0, 0, "\x01\"*:<>?\\| ."},
      {"SFM range left alone without the flag", u"\uF022", 0, 0, 0, "\xEF\x80\xA2"},
  };
  for (const auto& c : cases) {
    const Encoded e = Encode(c.units, c.flags, c.alt);
    EXPECT_EQ(e.status, c.status) << c.what;
    EXPECT_EQ(e.bytes, c.expected) << c.what;
    // The terminator is expected after errors too, so the partial text can be used as a C string.
    EXPECT_TRUE(e.terminated) << c.what;
  }
}

TEST(UTFConversion, EncodeKeepsRoomForTheTerminator) {
  // One of the three bytes is reserved for the terminator, so only "ab" fits. With kUTFNoNullTerm
  // that byte is free for the "c".
  Encoded e = Encode(u"abc", 0, 0, 3);
  EXPECT_EQ(e.status, kUTFNameTooLong);
  EXPECT_EQ(e.bytes, "ab");
  EXPECT_TRUE(e.terminated);
  e = Encode(u"abc", kUTFNoNullTerm, 0, 3);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.bytes, "abc");
  // A character is written whole or not at all.
  e = Encode(u"a\u20AC", 0, 0, 3);
  // After "a" and the reserved byte one byte is left, and the euro sign needs three.
  EXPECT_EQ(e.status, kUTFNameTooLong);
  EXPECT_EQ(e.bytes, "a");
  e = Encode(u"", 0, 0, 0);
  // Even an empty name needs its terminator, and a buffer of 0 bytes has no room for it.
  EXPECT_EQ(e.status, kUTFNameTooLong);
  // Reversed input.
  const std::u16string swapped = {char16_t(0x6100), char16_t(0xE900)};
  // The units are swapped before they are encoded: 0x6100 is read as "a" and 0xE900 as e-acute.
  e = Encode(swapped, kUTFReverseByteOrder);
  EXPECT_EQ(e.bytes, "a\xC3\xA9");
}

// Characters whose HFS Plus decomposition must equal their canonical decomposition: assigned
// by Unicode 3.2, outside TN1150's undecomposed ranges, not surrogates or noncharacters, and
// not U+0000 (which ends UTF-8 input).
bool ComparableWithNFD(UChar32 c) {
  if (c == 0 || (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF)) return false;
  if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || c >= 0xFFFE) return false;
  UVersionInfo age;
  u_charAge(c, age);
  // An unassigned character has the age 0.0 and would pass the version test below, so it has to be
  // ruled out first.
  if (u_charType(c) == U_UNASSIGNED) return false;
  // ICU also decomposes characters added after Unicode 3.2, which would count as differences here.
  return age[0] < 3 || (age[0] == 3 && age[1] <= 2);
}

TEST(UTFConversion, DecompositionStopsAtTheCapacity) {
  // What fits is written and the result says whether everything did, for plain ASCII as for
  // units that decompose (U+00E9 into two).
  struct Case {
    std::u16string in;
    size_t capacity;
    std::u16string out;
    bool complete;
  };
  // With capacity 2, "a" leaves one unit and e-acute needs two, so only "a" is written. With 4,
  // the pair and "ab" fill the output, and the result is false because "c" is left over. Nothing
  // to convert is complete even with capacity 0.
  const Case cases[] = {
      {u"abc", 3, u"abc", true},
      {u"abcd", 3, u"abc", false},
      {u"", 0, u"", true},
      {u"ab", 0, u"", false},
      {u"a\u00E9", 3, u"ae\u0301", true},
      {u"a\u00E9", 2, u"a", false},
      {u"\u00E9abc", 4, u"e\u0301ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    uint16_t out[16] = {};
    // Starts at 99 so that the cases without output show that the count is set to 0.
    size_t written = 99;
    EXPECT_EQ(DecomposeHFSUnits(reinterpret_cast<const uint16_t*>(c.in.data()), c.in.size(), out, c.capacity, &written),
              c.complete);
    EXPECT_EQ(std::u16string(out, out + written), c.out);
  }
}

TEST(UTFConversion, DecompositionMatchesNFDOutsideTheExcludedRanges) {
  UErrorCode error = U_ZERO_ERROR;
  // ICU owns this instance and shares it, so it must not be deleted.
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(error);
  ASSERT_TRUE(U_SUCCESS(error));

  std::vector<UChar32> pool, marks, decomposable;
  // Only single units are collected, and surrogates are left out, so any mix of them is valid
  // UTF-16 that survives the trip through UTF-8.
  for (UChar32 c = 1; c <= 0xFFFF; ++c) {
    if (!ComparableWithNFD(c)) continue;
    pool.push_back(c);
    // A nonzero combining class means the character can change places with its neighbours, which
    // is what the random strings are meant to provoke.
    if (u_getCombiningClass(c) != 0) marks.push_back(c);
    if (IsDecomposable(uint16_t(c))) decomposable.push_back(c);
  }
  // Every decomposable character on its own, then random strings heavy in marks and
  // decomposable characters, where the reordering matters.
  std::vector<std::u16string> inputs;
  for (UChar32 c : decomposable) inputs.push_back(std::u16string(1, char16_t(c)));
  // The fixed seed makes a failing string come back when the same build runs again.
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::u16string s;
    const int length = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < length; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, 2)(rng);
      // One third of the draws come from each list. Drawn from the pool alone, marks would seldom
      // stand side by side and the ordering would hardly be tried.
      const auto& from = kind == 0 ? pool : (kind == 1 ? marks : decomposable);
      s.push_back(char16_t(from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]));
    }
    inputs.push_back(s);
  }

  size_t mismatches = 0;
  for (const std::u16string& s : inputs) {
    // ICU's result is the reference for all three comparisons that follow.
    icu::UnicodeString expected = nfd->normalize(icu::UnicodeString(s.data(), int32_t(s.size())), error);
    ASSERT_TRUE(U_SUCCESS(error));
    const std::u16string want(expected.getBuffer(), expected.getBuffer() + expected.length());
    std::string utf8;
    icu::UnicodeString(s.data(), int32_t(s.size())).toUTF8String(utf8);

    const Decoded d = Decode(utf8, kUTFDecomposed, 0, 4096);
    EXPECT_EQ(d.status, 0);
    // The counter grows only when the texts differ, because it stands after the &&. The first ten
    // differences are reported in full and later ones are just counted, which keeps a general
    // breakage from flooding the log.
    if (d.units != want && ++mismatches <= 10) ADD_FAILURE() << "input " << Hex(s) << ": " << Hex(d.units) << "!= " << Hex(want);

    // The same through the decomposition used for Pascal names.
    uint16_t out[512];
    size_t written = 0;
    // The return value is asserted because a cut result would show up as a difference in the text
    // and hide that the capacity was the cause.
    ASSERT_TRUE(DecomposeHFSUnits(reinterpret_cast<const uint16_t*>(s.data()), s.size(), out, 512, &written));
    if (std::u16string(out, out + written) != want && ++mismatches <= 10) ADD_FAILURE() << "units " << Hex(s);

    // A decomposed name survives the round trip through UTF-8 unchanged.
    const Encoded e = Encode(want, 0, 0, 4096);
    EXPECT_EQ(e.status, 0);
    if (Decode(e.bytes, kUTFDecomposed, 0, 4096).units != want && ++mismatches <= 10)
      ADD_FAILURE() << "round trip " << Hex(want);
  }
  // Covers the differences beyond the ten that were reported.
  EXPECT_EQ(mismatches, 0u);
  // Guards against a comparison that passes because little was compared: the 11172 Hangul
  // syllables alone exceed this bound, so they have to be among the inputs.
  EXPECT_GT(decomposable.size(), 11000u);  // the table's 970 characters and the Hangul syllables
}

}  // namespace
