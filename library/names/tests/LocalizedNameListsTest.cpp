// The localized name lists "UTF16" and "ASCII" of the application's bundle: lookups in the
// user's localization and in "en", cut lengths, and lists that are truncated or crafted.
#include "names/LocalizedNameLists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "TempDir.h"

namespace {

using bwtest::TempDir;

// The test bundle kept in the repository.
std::string TestBundle() {
  std::string here = __FILE__;  // .../library/tests/LocalizedNameListsTest.cpp
  // The last "/library/" is searched for, so an earlier folder of that name in the checkout path
  // does no harm. The build has to pass a path that holds "/library/"; with no match the whole
  // file path would be taken as the repository root.
  return here.substr(0, here.rfind("/library/")) + "/testing/bundle/Brindlewick.app";
}

// Sets the user's preferred language for one test and restores the environment after it.
class LocalizedNameLists : public ::testing::Test {
 protected:
  void SetUp() override {
    // All four variables are cleared, because one left over from the developer's shell could
    // decide the localization in place of the one a test sets.
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(var);
      // The value is copied into a string before unsetenv, which may invalidate the pointer from
      // getenv. An unset variable is kept as nullopt, apart from one set to an empty string, so
      // that TearDown can bring back either state.
      mSaved.push_back({var, value ? std::optional<std::string>(value) : std::nullopt});
      unsetenv(var);
    }
    // The bundle path is state shared by the whole process, so the earlier one is kept and put
    // back for tests that run later.
    mSavedBundle = ApplicationBundlePath();
    SetApplicationBundlePath(TestBundle());
  }
  void TearDown() override {
    for (const auto& [var, value] : mSaved) {
      if (value) {
        setenv(var.c_str(), value->c_str(), 1);
      } else {
        unsetenv(var.c_str());
      }
    }
    SetApplicationBundlePath(mSavedBundle);
  }
  // LC_ALL decides the language here because SetUp has unset LANGUAGE, which would otherwise come
  // before it.
  static void Prefer(const char* language) { setenv("LC_ALL", language, 1); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
  std::string mSavedBundle;
};

struct UnicodeResult {
  StatusCode status;
  std::u16string name;
  uint32_t value;
};

UnicodeResult Unicode(uint32_t index, uint16_t maximum = 255, const char* resource = "UTF16") {
  // One unit for the length and 255 for the text. The call has to write name[0] on failure too,
  // since the result is read back through it.
  std::vector<uint16_t> name(256, 0xEEEE);
  // A value that no test expects, so a 0 in the result shows that the call wrote it.
  uint32_t value = 0xEEEEEEEE;
  const StatusCode status = GetLocalizedUnicodeName(name.data(), &value, maximum, resource, index);
  return {status, std::u16string(name.begin() + 1, name.begin() + 1 + name[0]), value};
}

struct PascalResult {
  StatusCode status;
  std::string name;
};

PascalResult Pascal(uint32_t index, uint8_t maximum = 255, const char* resource = "ASCII") {
  // An unwritten length byte would read as 238 and give a long string of filler, which matches no
  // expected name.
  std::vector<uint8_t> name(256, 0xEE);
  const StatusCode status = GetLocalizedPascalName(name.data(), maximum, resource, index);
  return {status, std::string(reinterpret_cast<const char*>(name.data()) + 1, name[0])};
}

void WriteList(const std::string& bundle, const std::string& localization, const std::string& resource,
               const std::string& bytes) {
  const std::string folder = bundle + "/Contents/Resources/" + localization + ".lproj";
  // An existing folder is no error here, so a loop can call this again to replace the list from
  // its previous case.
  std::filesystem::create_directories(folder);
  bwtest::WriteFileBytes(folder + "/" + resource, bytes);
}

TEST_F(LocalizedNameLists, EnglishNamesAndValues) {
  Prefer("en_US.UTF-8");
  UnicodeResult r = Unicode(2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.name, u"Damaged Items");
  EXPECT_EQ(r.value, 0u);
  r = Unicode(5);
  // The name begins with four NULs, so the literal needs its length: 4 + 17 characters = 21.
  // Without it the string would end at once and be empty.
  EXPECT_EQ(r.name, std::u16string(u"\0\0\0\0HFS+ Private Data", 21));
  r = Unicode(26);
  EXPECT_EQ(r.name, u".BK-Disabled");
  EXPECT_EQ(Pascal(18).name, ".HFS+ Private Directory Data\r");
  EXPECT_EQ(Pascal(1).name, "Untitled");
}

TEST_F(LocalizedNameLists, TheUsersLocalizationComesFirst) {
  Prefer("fr_CA.UTF-8");
  // The region is dropped when only the language matches: fr_CA finds "fr".
  EXPECT_EQ(CopyPreferredLocalization(TestBundle()), "fr");
  const UnicodeResult r = Unicode(2);
  EXPECT_EQ(r.status, 0);
  // The Unicode list holds decomposed names, each accent following its letter, while the Pascal
  // list holds single Mac Roman bytes such as 0x8E for e-acute.
  EXPECT_EQ(r.name, u"E\u0301le\u0301ments endommage\u0301s");
  // The literal is split after \x8E because the "c" of "cup" would be read as another hexadecimal
  // digit.
  EXPECT_EQ(Pascal(3).name, "\x83l\x8Ements r\x8E" "cup\x8Er\x8Es");
  // The French list has three entries: the fourth is no entry at all.
  const UnicodeResult past = Unicode(4);
  // An index past the end counts as success, so a caller recognizes it by the empty name and not
  // by the status.
  EXPECT_EQ(past.status, 0);
  EXPECT_TRUE(past.name.empty());
  EXPECT_EQ(past.value, 0u);
  EXPECT_EQ(Pascal(4).status, 0);
  EXPECT_TRUE(Pascal(4).name.empty());

  Prefer("ja_JP.UTF-8");
  const UnicodeResult ja = Unicode(1);
  EXPECT_EQ(ja.name, u"\u540D\u79F0\u672A\u8A2D\u5B9A");
  EXPECT_EQ(ja.value, 1u);
}

TEST_F(LocalizedNameLists, WithoutAMatchingLocalizationTheEnglishCopyIsUsed) {
  Prefer("de_DE.UTF-8");
  EXPECT_EQ(CopyPreferredLocalization(TestBundle()), "English");
  EXPECT_EQ(Unicode(3).name, u"Rescued Items");
  EXPECT_EQ(Pascal(3).name, "Rescued Items");
  // LC_ALL still says German, but LANGUAGE is read first, as a list in order: "de" has no
  // localization in the bundle, so "fr" is taken.
  setenv("LANGUAGE", "de:fr", 1);  // a later preference that matches wins over the fallback
  EXPECT_EQ(Unicode(3).name, u"E\u0301le\u0301ments re\u0301cupe\u0301re\u0301s");
  // An empty bundle path has no localizations to match, so even with "fr" among the preferences
  // the answer is the fallback.
  EXPECT_EQ(CopyPreferredLocalization(""), "English");
}

TEST_F(LocalizedNameLists, NamesAreCutToTheMaximum) {
  Prefer("en");
  // The maximum counts characters without the length unit: 5 leaves "Damag", and 0 leaves an empty
  // name with its length still written.
  EXPECT_EQ(Unicode(2, 5).name, u"Damag");
  EXPECT_EQ(Unicode(2, 0).name, u"");
  EXPECT_EQ(Pascal(3, 7).name, "Rescued");
}

TEST_F(LocalizedNameLists, MissingArgumentsBundlesAndResources) {
  Prefer("en");
  // Entries count from 1. Index 0 and a null resource are answered like an index past the end,
  // with status 0 and an empty name.
  EXPECT_EQ(Unicode(0).status, 0);
  EXPECT_TRUE(Unicode(0).name.empty());
  EXPECT_EQ(Unicode(1, 255, nullptr).status, 0);
  EXPECT_EQ(Pascal(0).status, 0);
  // The 7 is a stale length. With a null value pointer the call still returns 0, but it resets the
  // length so that old text is not taken for a name.
  uint16_t name[4] = {7};
  EXPECT_EQ(GetLocalizedUnicodeName(name, nullptr, 3, "UTF16", 1), 0);
  EXPECT_EQ(name[0], 0);

  // A list that cannot be found is an error, unlike an entry that is not in its list. A resource
  // name containing a path gets the same status.
  EXPECT_EQ(Unicode(1, 255, "NoSuchList").status, kInvalidArgumentErr);
  EXPECT_EQ(Unicode(1, 255, "../en.lproj/UTF16").status, kInvalidArgumentErr);
  SetApplicationBundlePath("");
  const UnicodeResult r = Unicode(1);
  // The outputs are reset on this failure too: the name is empty and the value 0, not the filler
  // that the helper put there.
  EXPECT_EQ(r.status, kInvalidArgumentErr);
  EXPECT_TRUE(r.name.empty());
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(Pascal(1).status, kInvalidArgumentErr);
}

TEST_F(LocalizedNameLists, OverlongPathsAreRefused) {
  // A resource whose path is 2048 bytes or more cannot be handed to the file system.
  TempDir dir;
  // Each round adds 201 characters until the bundle path alone has at least 2100. Components of
  // 200 characters stay within the usual 255-byte limit for one file name, so the folders can
  // still be created.
  std::string bundle = dir.Path();
  while (bundle.size() < 2100) bundle += "/" + std::string(200, 'd');
  // The list is well formed and has "A" as its first entry, so only the length of the path can
  // make the lookup fail. The status also differs from the one for a list that is not found.
  WriteList(bundle, "en", "UTF16", std::string("\x00\x01\x00\x00\x00\x00\x00\x01\x00\x41", 10));
  SetApplicationBundlePath(bundle);
  Prefer("en");
  EXPECT_EQ(Unicode(1).status, kNoMemoryErrno);
}

TEST_F(LocalizedNameLists, TruncatedAndCraftedListsEndTheSearch) {
  TempDir dir;
  const std::string bundle = dir / "Crafted.app";
  SetApplicationBundlePath(bundle);
  Prefer("en");
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t index;
    std::u16string expected;
  };
  using std::string;
  // A big-endian count of 2, then for each entry a four-byte value, a two-byte unit count and the
  // units. The first entry takes 10 bytes and the second 8, so the list has 20 bytes.
  const string good = string("\x00\x02", 2) + string("\x00\x00\x00\x05\x00\x02\x00\x41\x00\x42", 10) +
                      string("\x00\x00\x00\x06\x00\x01\x00\x43", 8);
  // The second entry starts at byte 12. Cut to 17 bytes, the list has 5 of its 6 header bytes; cut
  // to 19, it has the header but half of the unit "C". Either way that entry reads as empty, while
  // the first stays readable. Both the count and the end of the file bound the search: a count of
  // 0xFFFF adds no entries, and a count of 1 hides the second.
  const std::vector<Case> cases = {
      {"well formed, first", good, 1, u"AB"},
      {"well formed, second", good, 2, u"C"},
      {"well formed, past the end", good, 3, u""},
      {"empty file", "", 1, u""},
      {"one byte", string("\x00", 1), 1, u""},
      {"count and nothing else", string("\x00\x03", 2), 1, u""},
      {"cut inside a header", good.substr(0, 17), 2, u""},
      {"cut inside the units", good.substr(0, good.size() - 1), 2, u""},
      {"entries before the cut still read", good.substr(0, good.size() - 1), 1, u"AB"},
      {"unit count past the end", string("\x00\x01\x00\x00\x00\x00\xFF\xFF\x00\x41", 10), 1, u""},
      {"count larger than the entries", string("\xFF\xFF", 2) + good.substr(2), 2, u"C"},
      {"count larger than the entries, beyond", string("\xFF\xFF", 2) + good.substr(2), 3, u""},
      {"count smaller than the entries", string("\x00\x01", 2) + good.substr(2), 2, u""},
  };
  // Every case replaces the same file, so the expectations hold only while each lookup reads the
  // list anew instead of keeping an earlier copy.
  for (const auto& c : cases) {
    WriteList(bundle, "en", "UTF16", c.bytes);
    const UnicodeResult r = Unicode(c.index);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.name, c.expected) << c.what;
    // The readable entries carry the values 5 and 6, so a 0 shows that nothing of a rejected
    // entry's header reached the caller.
    if (c.expected.empty()) {
      EXPECT_EQ(r.value, 0u) << c.what;
    }
  }

  // A two-byte count, then names with one length byte each: 2 + 4 + 3 = 9 bytes. Cutting to 8
  // loses the "e" of the second name. In the crafted case the length byte says 200 where 5 bytes
  // follow.
  const string pascal = string("\x00\x02\x03" "abc\x02" "de", 9);
  const std::vector<std::tuple<const char*, string, uint32_t, string>> pascalCases = {
      {"well formed", pascal, 2, "de"},
      {"cut inside the last name", pascal.substr(0, 8), 2, ""},
      {"cut inside the last name, first still reads", pascal.substr(0, 8), 1, "abc"},
      {"length byte past the end", string("\x00\x01\xC8" "short", 8), 1, ""},
      {"nothing after the count", string("\x00\x05", 2), 1, ""},
      {"one byte", string("\x01", 1), 1, ""},
  };
  for (const auto& [what, bytes, index, expected] : pascalCases) {
    WriteList(bundle, "en", "ASCII", bytes);
    const PascalResult r = Pascal(index);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.name, expected) << what;
  }
}

}  // namespace
