// Special names and the name checks built on them: defaults and the cache, inode names (a
// number too large for 32 bits is none), special suffixes, the HFS root name, attribute-name
// repairs, and the system encoding taken from the locale.
#include <gtest/gtest.h>

#include <cstdlib>

#include "BuilderTestSupport.h"
#include "SpecialNameTable.h"
#include "SystemTextEncoding.h"
#include "core/ByteOrder.h"
#include "names/LocalizedNameLists.h"

using namespace buildertest;

namespace {

// Builds a counted name: the length in unit 0, the characters from unit 1, zeros after them. The
// text may have at most 255 units, as the buffer holds 256.
std::vector<uint16_t> Name(const std::u16string& text) {
  std::vector<uint16_t> n(256, 0);
  n[0] = uint16_t(text.size());
  for (size_t i = 0; i < text.size(); ++i) n[1 + i] = text[i];
  return n;
}

// `volume` is declared before `b`, so the builder is destroyed while the volume it is attached to
// still exists.
class SpecialNamesTest : public ::testing::Test {
 protected:
  // No bundle: every name comes from the built-in table.
  void SetUp() override {
    SetApplicationBundlePath("");
    volume.Attach(b);
  }
  TestVolume volume{true};
  DirectoryBuilderClass b;
};

TEST_F(SpecialNamesTest, DefaultsAreCachedAfterTheFirstLookup) {
  uint16_t name[256] = {};
  // Starts at a value the lookup should not return, so the check for 0 below shows that the
  // encoding was really written.
  uint32_t encoding = 99;
  EXPECT_EQ(b.GetSpecialName(3, name, &encoding), 0u);
  EXPECT_EQ(UnicodeName(name), u"Rescued Items");
  EXPECT_EQ(encoding, 0u);
  // Special names are numbered from 1 and cache slots from 0, so name 3 is in slot 2. The
  // assertion must stop the test here because the next lines write through this pointer.
  ASSERT_NE(b.StateForTests().mSpecialNameCache[2], nullptr);
  // The second lookup is served from the cache, even when the cache says otherwise.
  b.StateForTests().mSpecialNameCache[2][1] = u'r';
  b.StateForTests().mSpecialNameEncodings[2] = 7;
  // The return value is the encoding, not a status: it follows the 7 just put in the cache.
  EXPECT_EQ(b.GetSpecialName(3, name, &encoding), 7u);
  EXPECT_EQ(UnicodeName(name), u"rescued Items");
  // Names with control characters keep them.
  b.GetSpecialName(5, name, nullptr);
  // The four leading nulls are built by count, since a string made from a plain literal would end
  // at the first null.
  EXPECT_EQ(UnicodeName(name), std::u16string(4, u'\0') + u"HFS+ Private Data");
  b.GetSpecialName(18, name, nullptr);
  EXPECT_EQ(UnicodeName(name), u".HFS+ Private Directory Data\r");
  // Out of the table: empty.
  b.GetSpecialName(27, name, nullptr);
  EXPECT_EQ(name[0], 0);
  uint8_t pascal[256] = {};
  b.GetSpecialPascalName(9, pascal);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pascal) + 1, pascal[0]), "TheVolumeSettingsFolder");
  b.GetSpecialPascalName(18, pascal);
  // The length byte counts the final carriage return: 28 visible characters and spaces plus 1.
  EXPECT_EQ(pascal[0], 29);
}

// The two flags choose the expected prefix: iNode with neither, temp or dir_ with one set. After
// the prefix there must be at least one ASCII digit and nothing but digits, apart from one leading
// minus that is reported separately from the number.
TEST_F(SpecialNamesTest, InodeNames) {
  struct Case {
    std::u16string name;
    bool temp, directory;
    bool accepted;
    uint32_t number;
    bool minus;
  };
  const Case cases[] = {
      {u"iNode123", false, false, true, 123, false},
      {u"INODE123", false, false, true, 123, false},  // the prefix compares folded
      {u"iNode-5", false, false, true, 5, true},
      {u"iNode", false, false, false, 0, false},
      {u"iNode12a", false, false, false, 0, false},
      {u"iNod\u00e91", false, false, false, 0, false},
      {u"iNode4294967295", false, false, true, 4294967295u, false},
      // A number past 32 bits would wrap to a real inode's number: it is no inode name.
      {u"iNode4294967298", false, false, false, 0, false},
      {u"iNode99999999999999999999", false, false, false, 0, false},
      {u"iNode1\u0661", false, false, false, 0, false},  // a non-ASCII digit
      {u"dir_42", false, true, true, 42, false},
      {u"iNode42", false, true, false, 0, false},
      {u"temp77", true, false, true, 77, false},
  };
  for (const Case& c : cases) {
    uint32_t number = 0;
    bool minus = false;
    auto name = Name(c.name);
    EXPECT_EQ(b.ParseInodeName(name.data(), c.temp, c.directory, &number, &minus), c.accepted)
        << std::string(c.name.begin(), c.name.end());
    // The outputs are compared only for accepted names; what a rejected name leaves in them is not
    // tested.
    if (c.accepted) {
      EXPECT_EQ(number, c.number);
      EXPECT_EQ(minus, c.minus);
    }
  }
  // Only HFS Plus has inode names.
  b.StateForTests().mIsHFSPlus = false;
  uint32_t number = 0;
  bool minus = false;
  auto name = Name(u"iNode1");
  EXPECT_FALSE(b.ParseInodeName(name.data(), false, false, &number, &minus));
}

TEST_F(SpecialNamesTest, MakeInodeNameWritesPrefixAndDigits) {
  uint8_t key[kCatalogKeyRoom] = {};
  ASSERT_EQ(b.MakeInodeName(true, 1234, false, key), kNoErr);
  EXPECT_EQ(KeyName(key), u"iNode1234");
  // The key length counts the 4-byte parent ID, the 2-byte name length and 2 bytes per unit. The
  // nine units of iNode1234 give 24.
  EXPECT_EQ(LoadU16(key), 6 + 2 * 9);
  // The number is written as a signed value: the 32-bit pattern of -7 comes out as "-7", not as
  // 4294967289.
  ASSERT_EQ(b.MakeInodeName(false, uint32_t(-7), true, key), kNoErr);
  EXPECT_EQ(KeyName(key), u"dir_-7");
}

// Name 26 is the suffix being matched, 12 units long. Stripping it from the 27-unit name leaves 15
// units, and the key length must follow: 6 + 2 * 15 = 36.
TEST_F(SpecialNamesTest, SuffixesAreMatchedFoldedAndStripped) {
  auto key = CatalogKey(true, 2, u".Spotlight-V100.bk-disabled");
  auto name = Name(u".Spotlight-V100.bk-disabled");
  EXPECT_TRUE(b.EndsWithSpecialName(name.data(), 26));
  b.StripSpecialSuffix(key.data(), 26);
  EXPECT_EQ(KeyName(key.data()), u".Spotlight-V100");
  EXPECT_EQ(LoadU16(key.data()), 6 + 2 * 15);
  // The whole name is never stripped, but the key length is still set.
  key = CatalogKey(true, 2, u".BK-Disabled");
  // Plants a wrong key length, so the expected 30 can only come from the call writing it again.
  StoreU16(key.data(), 99);
  b.StripSpecialSuffix(key.data(), 26);
  EXPECT_EQ(KeyName(key.data()), u".BK-Disabled");
  EXPECT_EQ(LoadU16(key.data()), 6 + 2 * 12);
  // This is the tail of the suffix but shorter than it, so a match must require the whole suffix
  // to fit in the name.
  auto shorter = Name(u"abled");
  EXPECT_FALSE(b.EndsWithSpecialName(shorter.data(), 26));
}

// The volume name decides the result and the key's old name only decides whether a change is
// reported. In the first case both names agree, yet the colon has to be replaced, so it still
// counts as changed. In the last case 29 characters are cut to 27, the most an HFS volume name may
// have.
TEST(HFSRootNameTest, TakesTheVolumeNameAndReplacesColons) {
  struct Case {
    std::string volumeName, keyName;
    std::string expected;
    bool changed;
  };
  const Case cases[] = {
      {"Data:Disk", "Data:Disk", "Data?Disk", true},
      {"Macintosh HD", "Macintosh HD", "Macintosh HD", false},
      {"Macintosh HD", "Other", "Macintosh HD", true},
      {"Macintosh HD", "", "Macintosh HD", true},
      {"", "Old", "Untitled", true},
      {"A volume name of thirty-one c", "A volume name of thirty-one c", "A volume name of thirty-one", true},
  };
  for (const Case& c : cases) {
    TestVolume volume(false, 512, 1000);
    DirectoryBuilderClass b;
    volume.Attach(b);
    // The volume name is a Pascal string: the length byte first, then the characters without a
    // terminator.
    b.StateForTests().mVolumeName[0] = uint8_t(c.volumeName.size());
    std::copy(c.volumeName.begin(), c.volumeName.end(), b.StateForTests().mVolumeName + 1);
    auto key = HFSCatalogKey(1, c.keyName);
    EXPECT_EQ(b.FixHFSRootName(key.data()), c.changed) << c.keyName;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key.data()) + 7, key[6]), c.expected);
    // An HFS key length leaves out its own byte. It counts the reserved byte, four bytes of parent
    // ID and the name's length byte, then the name: "Data?Disk" gives 6 + 9 = 15.
    EXPECT_EQ(key[0], 6 + c.expected.size());
  }
}

TEST(AttributeNameTest, RepairsNamesThatDoNotRoundTrip) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.Attach(b);
  // Builds a key with the name length at offset 12 and the units from 14, and leaves the key
  // length at zero. The call is expected to fill in that length even when it returns false, so the
  // result reports a changed name only. FinderInfo's 20 units give 2 * 20 + 12 = 52.
  auto check = [&](const std::u16string& name, const std::u16string& expected, bool changed) {
    uint8_t key[kAttributeKeyRoom] = {};
    StoreU16(key + 12, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i) StoreU16(key + 14 + 2 * i, name[i]);
    EXPECT_EQ(b.FixAttributeName(key), changed);
    std::u16string fixed;
    for (size_t i = 0; i < LoadU16(key + 12); ++i) fixed.push_back(char16_t(LoadU16(key + 14 + 2 * i)));
    EXPECT_EQ(fixed, expected);
    EXPECT_EQ(LoadU16(key), 2 * fixed.size() + 12);
  };
  check(u"com.apple.FinderInfo", u"com.apple.FinderInfo", false);
  check(u"com.apple.metadata/kMDItemWhereFroms", u"com.apple.metadata:kMDItemWhereFroms", true);
  check(u"com.apple.metadata:kMDItemWhereFroms", u"com.apple.metadata:kMDItemWhereFroms", false);
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  check(u"a\xD800" u"b", u"a?b", true);  // an unpaired surrogate
  check(u"\xFFFF" u"x", u"?x", true);    // a character UTF-8 refuses
  const std::u16string longest(127, u'x');
  check(longest, longest, false);
  // A replaced unit at the very end shows that the repair also reaches position 127, and that a
  // full-length name does not grow.
  std::u16string repaired(126, u'x');
  check(repaired + u'\xD800', repaired + u'?', true);
  // A length field beyond what an attribute key holds is cut to 127 units.
  uint8_t key[kAttributeKeyRoom] = {};
  StoreU16(key + 12, 400);
  for (size_t i = 0; i < 127; ++i) StoreU16(key + 14 + 2 * i, u'k');
  // Cutting the length counts as a change, although every unit kept is valid. The key length
  // becomes 266.
  EXPECT_TRUE(b.FixAttributeName(key));
  EXPECT_EQ(LoadU16(key + 12), 127);
  EXPECT_EQ(LoadU16(key), 2 * 127 + 12);
}

TEST(SystemTextEncodingTest, ComesFromTheLocale) {
  struct Case {
    const char* locale;
    uint32_t expected;
  };
  // Language and region decide together for Chinese: TW and HK differ from CN and SG. The codeset
  // may be absent or different without changing the answer, and a locale not recognised gives 0.
  for (const Case& c : {Case{"ja_JP.UTF-8", 1}, Case{"zh_TW.UTF-8", 2}, Case{"zh_HK", 2}, Case{"ko_KR.UTF-8", 3},
                        Case{"zh_CN.UTF-8", 25}, Case{"zh_SG.GB2312", 25}, Case{"de_DE.UTF-8", 0}, Case{"C", 0},
                        Case{"POSIX", 0}, Case{"", 0}})
    EXPECT_EQ(TextEncodingBaseForLocale(c.locale), c.expected) << c.locale;

  // LC_ALL wins over LC_CTYPE, which wins over LANG; the override wins over all.
  const char* saved[3] = {getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG")};
  // The values are copied because setenv and unsetenv may invalidate the pointers from getenv.
  // After this, `saved` serves only to tell an unset variable from a set one.
  std::string keep[3];
  for (int i = 0; i < 3; ++i)
    if (saved[i]) keep[i] = saved[i];
  // Starts with the weakest source and adds stronger ones while the weaker stay set, so each new
  // answer proves precedence.
  setenv("LANG", "ko_KR.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  EXPECT_EQ(SystemTextEncodingBase(), 3u);
  setenv("LC_CTYPE", "ja_JP.UTF-8", 1);
  EXPECT_EQ(SystemTextEncodingBase(), 1u);
  setenv("LC_ALL", "zh_CN.UTF-8", 1);
  EXPECT_EQ(SystemTextEncodingBase(), 25u);
  SetSystemTextEncodingOverride(2);
  EXPECT_EQ(SystemTextEncodingBase(), 2u);
  // The override outlasts the test in this process, so it must be cleared for later tests to get
  // the encoding from the environment.
  SetSystemTextEncodingOverride(std::nullopt);
  const char* names[3] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      setenv(names[i], keep[i].c_str(), 1);
    } else {
      // A variable that was unset at the start is removed again rather than left as an empty
      // string.
      unsetenv(names[i]);
    }
  }
}

}  // namespace
