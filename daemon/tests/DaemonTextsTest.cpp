// Filling the daemon's templates and writing them as UTF-16.
#include <gtest/gtest.h>

#include "DaemonTexts.h"

namespace {

// Reads the bytes back as 16-bit units in the machine's own byte order and prints each as four hex
// digits and a space, so a test can compare surrogates and replacements as plain text.
std::string Units(const std::string& text) {
  std::vector<uint8_t> bytes;
  AppendAsUTF16(text, &bytes);
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint16_t unit;
    // Copied because the byte vector is not typed as 16-bit units.
    memcpy(&unit, &bytes[i], 2);
    char hex[8];
    snprintf(hex, sizeof hex, "%04X ", unit);
    out += hex;
  }
  return out;
}

// Parameters are put in one after the other, so a marker inside an earlier value is filled by a
// later one: "x::2" becomes "xB". A value holding its own marker is not scanned again, which keeps
// "::1" for ::1 from looping. A marker without a parameter stays as it is.
TEST(DaemonTextsTest, Substitution) {
  const struct {
    const char* text;
    std::vector<std::string> params;
    const char* filled;
  } cases[] = {
      {"::1 and ::1", {"A"}, "A and A"},
      {"::1 then ::2", {"x::2", "B"}, "xB then B"},
      {"::2 ::1", {"::1", "2"}, "2 ::1"},
      {"no markers", {"A"}, "no markers"},
      {"::3 stays", {"A"}, "::3 stays"},
      {"::1::1", {"::1"}, "::1::1"},
      {"140.0 is ::1 (::2)", {"140.0", "60"}, "140.0 is 140.0 (60)"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubstituteParams(c.text, c.params), c.filled) << c.text;
}

TEST(DaemonTextsTest, UTF16Form) {
  EXPECT_EQ(Units("A\xC3\xA9"), "0041 00E9 ");
  EXPECT_EQ(Units("\xF0\x9F\x98\x80"), "D83D DE00 ");
  EXPECT_EQ(Units("\xFF" "A"), "003F 0041 ");
  // An overlong form gives one question mark for each byte, as does the cut-off sequence below.
  EXPECT_EQ(Units("\xC0\x80"), "003F 003F ");
  EXPECT_EQ(Units("\xE2\x82"), "003F 003F ");
  // The middle two units are a surrogate pair and become one four-byte character; the last is a
  // low surrogate on its own and becomes U+FFFD.
  const uint16_t units[] = {0x0041, 0xD83D, 0xDE00, 0xDC00};
  EXPECT_EQ(UTF16ToUTF8(units, 4), "A\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(DaemonTextsTest, UTF8FromUTF16) {
  // Texts, not file names: nothing is decomposed, mapped or refused.
  const struct {
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"a/b:c", "a/b:c"},
      {std::u16string(u"a") + char16_t(0) + u"b", std::string("a\0b", 3)},
      {u"\u00e9e\u0301", "\xC3\xA9" "e\xCC\x81"},
      {std::u16string{0x7F, 0x80, 0x7FF, 0x800, 0x20AC, 0xF022}, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xE2\x82\xAC\xEF\x80\xA2"},
      {std::u16string{0xFFFE, 0xFFFF, 0xFFFD}, "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD"},
      {std::u16string{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {std::u16string{0xD800}, "\xEF\xBF\xBD"},
      {std::u16string{0xD800, 0x41}, "\xEF\xBF\xBD" "A"},
      {std::u16string{0xDC00, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  // An unpaired surrogate costs one U+FFFD and does not swallow what follows: D800 0041 keeps its
  // "A", and DC00 D800 DC00 gives a replacement, then the pair as U+10000. The length is passed
  // along, so a zero unit does not end the text.
  for (const auto& c : cases) {
    std::vector<uint16_t> units(c.units.begin(), c.units.end());
    EXPECT_EQ(UTF16ToUTF8(units.data(), units.size()), c.utf8) << c.utf8;
  }
}

TEST(DaemonTextsTest, TableOfTheBundle) {
  DaemonTexts texts(BW_BUILT_BUNDLE);
  EXPECT_EQ(texts.Template("DriveTempNotOKReport", {"140.0", "60"}).value_or(""),
            "The disk is too hot: 140.0 \xC2\xB0" "F (60 \xC2\xB0" "C). Check its cooling.\n");
  // An unknown key in a loaded table yields the placeholder text, while a bundle that cannot be
  // found yields no value at all. Callers can tell the two apart.
  EXPECT_EQ(texts.Lookup("NoSuchKey").value_or(""), kMissingResourceText);
  EXPECT_FALSE(DaemonTexts("/nonexistent").Lookup("SMARTOK"));
}

}  // namespace
