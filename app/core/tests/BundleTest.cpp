// The bundle the build assembles: its information dictionary, an alert catalogue per language
// and the helpers, current copies of the programs just built.
#include <filesystem>
#include <fstream>

#include "common/MainBundle.h"
#include "app/core/Alert.h"

namespace {

namespace fs = std::filesystem;

// Whether two files hold the same bytes (read in pieces: the servers are large).
bool SameBytes(const std::string& a, const std::string& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (first && second) {
    first.read(x.data(), static_cast<std::streamsize>(x.size()));
    second.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (first.gcount() != second.gcount() || !std::equal(x.begin(), x.begin() + first.gcount(), y.begin())) {
      return false;
    }
  }
  return first.eof() && second.eof();
}

TEST(AssembledBundle, InformationDictionary) {
  struct Case {
    const char* key;
    const char* value;  // null: any non-empty text
  };
  const Case cases[] = {
      {"CFBundleName", "Brindlewick"},
      {"CFBundleSignature", "BKrX"},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleIdentifier", "com.zarvex.Brindlewick"},
      {"CFBundleShortVersionString", nullptr},
  };
  for (const auto& c : cases) {
    std::string value = BundleInfoString(BW_APP_BUNDLE_DIR, c.key);
    if (c.value) {
      EXPECT_EQ(value, c.value) << c.key;
    } else {
      EXPECT_FALSE(value.empty()) << c.key;
      EXPECT_EQ(value.find_first_not_of("0123456789."), std::string::npos) << value;
    }
  }
}

TEST(AssembledBundle, EveryLanguageHasACatalogue) {
  const fs::path resources = fs::path(BW_APP_BUNDLE_DIR) / "Contents/Resources";
  ASSERT_TRUE(fs::exists(resources / "en.lproj/Alerts.plist"));
  for (const auto& entry : fs::directory_iterator(resources)) {
    if (entry.path().extension() != ".lproj") continue;
    SCOPED_TRACE(entry.path().string());
    std::vector<std::pair<int32_t, AlertCatalogEntry>> entries;
    std::string error;
    EXPECT_EQ(ReadAlertCatalog((entry.path() / "Alerts.plist").string(), &entries, &error), 0) << error;
    EXPECT_FALSE(entries.empty());
  }
}

TEST(AssembledBundle, HelpersAreTheProgramsJustBuilt) {
  struct Case {
    const char* name;
    const char* built;  // null: built straight into the bundle
  };
  const Case cases[] = {
      {"BrindlewickRebuildServer", BW_BUILT_REBUILD_SERVER},
      {"BrindlewickFileTestsServer", BW_BUILT_FILE_TESTS_SERVER},
      {"BrindlewickAuthLauncher", nullptr},
  };
  const fs::path helpers = fs::path(BW_APP_BUNDLE_DIR) / "Contents/Helpers";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path helper = helpers / c.name;
    ASSERT_TRUE(fs::is_regular_file(helper));
    EXPECT_NE(fs::status(helper).permissions() & fs::perms::owner_exec, fs::perms::none);
    if (c.built) {
      // A stale copy would run an older server than the one the tests just built.
      EXPECT_TRUE(SameBytes(helper.string(), c.built));
    }
  }
}

}  // namespace
