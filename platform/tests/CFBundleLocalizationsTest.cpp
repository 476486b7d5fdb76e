// Bundle localizations and the user's preferred languages.
#include "CFBundleLocalizations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

TEST(CFBundleLocalizations, PreferenceMatching) {
  struct Case {
    const char* what;
    Strings have;
    Strings want;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"exact region first", {"en", "fr", "fr_CA"}, {"fr_CA"}, {"fr_CA", "fr"}},
      {"language alone", {"en", "fr", "fr_CA"}, {"fr_BE"}, {"fr", "fr_CA"}},
      {"language in another region", {"en", "pt_BR"}, {"pt_PT"}, {"pt_BR"}},
      {"later preference", {"en", "fr"}, {"de", "fr"}, {"fr"}},
      {"legacy folder names", {"English", "French"}, {"fr_FR"}, {"French"}},
      {"hyphenated localization", {"zh-Hans", "en"}, {"zh_HANS"}, {"zh-Hans"}},
      {"nothing matches", {"en", "fr"}, {"de"}, {}},
      {"no preferences", {"en"}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CFBundleCopyLocalizationsForPreferences(c.have, c.want), c.expected) << c.what;
}

TEST(CFBundleLocalizations, PreferredLanguagesFromTheEnvironment) {
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    saved.push_back({var, v ? std::optional<std::string>(v) : std::nullopt});
    unsetenv(var);
  }
  setenv("LANGUAGE", "fr_FR:de", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(CFLocaleCopyPreferredLanguages(), (Strings{"fr_FR", "de", "en_US"}));
  unsetenv("LANGUAGE");
  setenv("LC_MESSAGES", "pt_BR.UTF-8@latin", 1);
  EXPECT_EQ(CFLocaleCopyPreferredLanguages(), (Strings{"pt_BR"}));
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(CFLocaleCopyPreferredLanguages(), Strings{});
  for (const auto& [var, value] : saved) {
    if (value) {
      setenv(var, value->c_str(), 1);
    } else {
      unsetenv(var);
    }
  }
}

TEST(CFBundleLocalizations, LocalizationsAndResourcePaths) {
  const std::filesystem::path bundle = std::filesystem::temp_directory_path() / ("bwbundle." + std::to_string(getpid()));
  const auto resources = bundle / "Contents" / "Resources";
  for (const char* folder : {"fr.lproj", "en.lproj", "Base.lproj", "images"}) std::filesystem::create_directories(resources / folder);
  std::ofstream(resources / "en.lproj" / "UTF16") << "x";
  std::ofstream(resources / "stray.lproj") << "not a folder";
  std::filesystem::create_directories(resources / "fr.lproj" / "ASCII");  // a folder, not a resource

  EXPECT_EQ(CFBundleCopyBundleLocalizations(bundle), (Strings{"Base", "en", "fr"}));
  EXPECT_EQ(CFBundleCopyBundleLocalizations(bundle / "missing"), Strings{});
  EXPECT_EQ(CFBundleCopyBundleLocalizations(""), Strings{});
  EXPECT_EQ(CFBundleCopyResourcePathForLocalization(bundle, "UTF16", "en"), (resources / "en.lproj" / "UTF16").string());
  EXPECT_EQ(CFBundleCopyResourcePathForLocalization(bundle, "UTF16", "fr"), "");
  EXPECT_EQ(CFBundleCopyResourcePathForLocalization(bundle, "ASCII", "fr"), "");
  for (const char* bad : {"../en.lproj/UTF16", "..", ".", ""})
    EXPECT_EQ(CFBundleCopyResourcePathForLocalization(bundle, bad, "en"), "") << bad;
  EXPECT_EQ(CFBundleCopyResourcePathForLocalization(bundle, "UTF16", "../Resources/en"), "");
  std::filesystem::remove_all(bundle);
}

}  // namespace
