// Bundle folders and their string tables: the text and property-list forms of a table,
// language folders before the resources folder, and broken tables.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <map>
#include <string>

#include "Bundle.h"
#include "StringsFile.h"
#include "TempDir.h"

namespace {

std::string UTF16(const std::u16string& text, bool bigEndian) {
  std::string out = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
  for (char16_t c : text) {
    char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

std::string PropertyList(bool binary) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "DamagedDiskName", plist_new_string("Beschädigtes Volume"));
  plist_dict_set_item(dict, "Count", plist_new_uint(3));
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict, &data, &length);
  } else {
    plist_to_xml(dict, &data, &length);
  }
  std::string out(data, length);
  free(data);
  plist_free(dict);
  return out;
}

TEST(StringsFile, EveryFormOfATableParses) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    std::map<std::string, std::string> expected;
  };
  const std::u16string sixteen = u"/* note */\n\"DamagedDiskName\" = \"Disque endommag\u00E9\";\n\"Emoji\" = \"\U0001F600\";";
  const Case cases[] = {
      {"plain text with comments and escapes",
       "// heading\n/* block\n comment */ \"A\" = \"one\";\n\"B\"=\"tab\\there \\\"q\\\" \\U00e9\";\nbare = \"x\";",
       true,
       {{"A", "one"}, {"B", "tab\there \"q\" \xC3\xA9"}, {"bare", "x"}}},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF\"K\" = \"v\";", true, {{"K", "v"}}},
      {"UTF-16 little-endian", UTF16(sixteen, false), true,
       {{"DamagedDiskName", "Disque endommag\xC3\xA9"}, {"Emoji", "\xF0\x9F\x98\x80"}}},
      {"UTF-16 big-endian", UTF16(sixteen, true), true,
       {{"DamagedDiskName", "Disque endommag\xC3\xA9"}, {"Emoji", "\xF0\x9F\x98\x80"}}},
      {"XML property list", PropertyList(false), true, {{"DamagedDiskName", "Besch\xC3\xA4" "digtes Volume"}}},
      {"binary property list", PropertyList(true), true, {{"DamagedDiskName", "Besch\xC3\xA4" "digtes Volume"}}},
      {"key standing for itself", "\"Same\";", true, {{"Same", "Same"}}},
      {"missing semicolon keeps what came before", "\"A\" = \"1\";\n\"B\" = \"2\"", false, {{"A", "1"}}},
      {"unterminated string", "\"A\" = \"1", false, {}},
      {"unterminated comment", "\"A\" = \"1\"; /* open", false, {{"A", "1"}}},
      {"a stray token", "\"A\" = = \"1\";", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> table;
    EXPECT_EQ(ParseStringsFile(c.bytes, &table), c.ok);
    EXPECT_EQ(table, c.expected);
  }
}

TEST(Bundle, ResourcesAndStringsComeFromTheBundleFolder) {
  bwtest::TempDir dir;
  std::string app = dir / "App.app";
  std::string resources = app + "/Contents/Resources";
  ASSERT_EQ(system(("mkdir -p '" + resources + "/en.lproj' '" + resources + "/sub'").c_str()), 0);
  bwtest::WriteFileBytes(resources + "/Shared.data", "root");
  bwtest::WriteFileBytes(resources + "/en.lproj/Local.data", "english");
  bwtest::WriteFileBytes(resources + "/sub/Deep", "deep");
  bwtest::WriteFileBytes(resources + "/en.lproj/ServerLocalizable.strings", "\"DamagedDiskName\" = \"Damaged Disk\";");

  setenv("LANG", "en_GB.UTF-8", 1);
  EXPECT_FALSE(BundleCreate(dir / "missing"));
  EXPECT_FALSE(BundleCreate(resources + "/Shared.data"));
  BundleRef bundle = BundleCreate(app + "/");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(BundleGetPath(bundle), app);

  EXPECT_EQ(BundleCopyResourcePath(bundle, "Shared", "data"), resources + "/Shared.data");
  EXPECT_EQ(BundleCopyResourcePath(bundle, "Local.data"), resources + "/en.lproj/Local.data");
  EXPECT_EQ(BundleCopyResourcePath(bundle, "Deep", nullptr, "sub"), resources + "/sub/Deep");
  EXPECT_EQ(BundleCopyResourcePath(bundle, "Nothing"), "");

  std::string value;
  EXPECT_TRUE(BundleCopyLocalizedString(bundle, "DamagedDiskName", "ServerLocalizable", &value));
  EXPECT_EQ(value, "Damaged Disk");
  EXPECT_FALSE(BundleCopyLocalizedString(bundle, "NoSuchKey", "ServerLocalizable", &value));
  EXPECT_FALSE(BundleCopyLocalizedString(bundle, "DamagedDiskName", "OtherTable", &value));

  // The user's language comes before English.
  ASSERT_EQ(system(("mkdir -p '" + resources + "/fr.lproj'").c_str()), 0);
  bwtest::WriteFileBytes(resources + "/fr.lproj/ServerLocalizable.strings", "\"DamagedDiskName\" = \"Disque\";");
  setenv("LANG", "fr_FR.UTF-8", 1);
  BundleRef french = BundleCreate(app);
  EXPECT_TRUE(BundleCopyLocalizedString(french, "DamagedDiskName", "ServerLocalizable", &value));
  EXPECT_EQ(value, "Disque");
  unsetenv("LANG");
}

}  // namespace
