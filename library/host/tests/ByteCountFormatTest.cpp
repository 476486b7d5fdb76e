// Byte counts as text, plain and scaled, in the C locale and in a German one (made with
// localedef into a folder of the test's own).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "SkipReasons.h"
#include "host/ByteCountFormat.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {
namespace {

struct FormatCase {
  uint64_t value;
  bool localize, scale, binary;
  const char* text;
};

// Shared by the C and the German cases. A failure names the value and its flags, because every
// case reports the same source line.
void ExpectFormats(const FormatCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const auto& c = cases[i];
    std::string text;
    FormatByteCount(c.value, &text, c.localize, c.scale, c.binary);
    EXPECT_EQ(text, c.text) << c.value << (c.localize ? " localized" : "") << (c.scale ? " scaled" : "")
                            << (c.binary ? " binary" : "");
  }
}

TEST(ByteCountFormat, ScalesByThousandsOrByPowersOfTwo) {
  // Pinned, since the separators follow the numeric locale of the process.
  setlocale(LC_NUMERIC, "C");
  // 1536 is 1.5 K by 1024 but 1.536, rounded to 1.54 K, by 1000; closing zeros are dropped, so
  // 12000 gives 12 K. TB is the largest unit used here: 5 * 10^15 becomes 5000 TB. The localized
  // commas appear although the C locale names no thousands separator.
  const FormatCase cases[] = {
      {0, false, false, false, "0"},
      {1048576, false, false, false, "1048576"},
      {999, false, true, false, "999 Bytes"},
      {1000, false, true, false, "1 K"},
      {1536, false, true, true, "1.5 K"},
      {1536, false, true, false, "1.54 K"},
      {12000, false, true, false, "12 K"},
      {12050, false, true, false, "12.05 K"},
      {12500, false, true, false, "12.5 K"},
      {1500000, false, true, false, "1.5 MB"},
      {1073741824, false, true, true, "1 GB"},
      {1099511627776ull, false, true, true, "1 TB"},
      {5000000000000000ull, false, true, false, "5000 TB"},
      {1048576, true, false, false, "1,048,576"},
      {999, true, false, false, "999"},
      {5000000000000000ull, true, true, false, "5,000 TB"},
  };
  ExpectFormats(cases, std::size(cases));
}

TEST(ByteCountFormat, SignedCountsPutTheMinusBeforeTheMagnitude) {
  struct Case {
    int64_t value;
    bool scale;
    const char* text;
  };
  // INT64_MIN is the edge: its magnitude is one more than INT64_MAX, so negating it as an int64_t
  // would overflow.
  const Case cases[] = {
      {-1536, true, "-1.54 K"},
      {1536, true, "1.54 K"},
      {-5, false, "-5"},
      {0, false, "0"},
      {INT64_MIN, false, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    // The old content must be replaced, not added to.
    std::string text = "stale";
    FormatSignedByteCount(c.value, &text, false, c.scale, false);
    EXPECT_EQ(text, c.text) << c.value;
  }
}

TEST(ByteCountFormat, TakesTheLocalesSeparators) {
  if (!HaveProgram("localedef")) GTEST_SKIP() << kSkipNeedsProgram << ": localedef is missing";
  TempDir dir;
  CommandResult r = RunCommand({"localedef", "-i", "de_DE", "-f", "UTF-8", dir / "de_DE.UTF-8"});
  if (r.exitCode > 1) GTEST_SKIP() << kSkipNeedsLocale << ": no German locale source: " << r.err;  // 1: warnings only
  // glibc looks for locales in LOCPATH, so it has to be set before setlocale.
  setenv("LOCPATH", dir.Path().c_str(), 1);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  // Point and comma trade places: 1536000 is 1.536 million, written 1,54 MB. The last case is not
  // localized and keeps its point while the German locale is in force.
  const FormatCase cases[] = {
      {1048576, true, false, false, "1.048.576"},
      {1536000, true, true, false, "1,54 MB"},
      {1536, true, true, true, "1,5 K"},
      {999, true, true, false, "999 Bytes"},
      {1536, false, true, true, "1.5 K"},
  };
  ExpectFormats(cases, std::size(cases));
  // Tests that run later in this process must not find the German separators.
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
}

}  // namespace
}  // namespace bwtest
