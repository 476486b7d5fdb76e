// Bundle localization services on the file system and the locale environment.
#include "CFBundleLocalizations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

constexpr const char kLprojSuffix[] = ".lproj";

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string ResourcesFolder(const std::string& bundlePath) { return bundlePath + "/Contents/Resources"; }

// Language and region of a localization or locale name, as lower-case "ll" and upper-case "RR".
struct LanguageTag {
  std::string language;
  std::string region;
};

LanguageTag ParseTag(std::string name) {
  static const std::pair<const char*, const char*> kLegacyNames[] = {
      {"English", "en"}, {"French", "fr"},  {"German", "de"}, {"Japanese", "ja"},
      {"Spanish", "es"}, {"Italian", "it"}, {"Dutch", "nl"},
  };
  for (const auto& [legacy, code] : kLegacyNames)
    if (name == legacy) return {code, ""};
  name = name.substr(0, name.find_first_of(".@"));  // codeset and modifier of a locale name
  LanguageTag tag;
  const size_t sep = name.find_first_of("_-");
  tag.language = name.substr(0, sep);
  if (sep != std::string::npos) tag.region = name.substr(sep + 1);
  for (char& c : tag.language) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : tag.region) c = char(std::toupper(static_cast<unsigned char>(c)));
  return tag;
}

}  // namespace

std::vector<std::string> CFBundleCopyBundleLocalizations(const std::string& bundlePath) {
  std::vector<std::string> out;
  if (bundlePath.empty()) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(ResourcesFolder(bundlePath), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t n = sizeof kLprojSuffix - 1;
    if (name.size() > n && name.compare(name.size() - n, n, kLprojSuffix) == 0 && it->is_directory(ec))
      out.push_back(name.substr(0, name.size() - n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> CFLocaleCopyPreferredLanguages() {
  std::vector<std::string> out;
  auto add = [&](const std::string& entry) {
    const LanguageTag tag = ParseTag(entry);
    if (tag.language.empty() || tag.language == "c" || tag.language == "posix") return;
    out.push_back(tag.region.empty() ? tag.language : tag.language + "_" + tag.region);
  };
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string s(list);
    for (size_t start = 0; start <= s.size();) {
      const size_t colon = std::min(s.find(':', start), s.size());
      add(s.substr(start, colon - start));
      start = colon + 1;
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(var); value && *value) {
      add(value);
      break;
    }
  }
  return out;
}

std::vector<std::string> CFBundleCopyLocalizationsForPreferences(const std::vector<std::string>& localizations,
                                                                 const std::vector<std::string>& preferred) {
  for (const std::string& want : preferred) {
    const LanguageTag w = ParseTag(want);
    std::vector<std::string> exact, language, other;
    for (const std::string& have : localizations) {
      const LanguageTag h = ParseTag(have);
      if (h.language != w.language) continue;
      if (h.region == w.region) {
        exact.push_back(have);
      } else if (h.region.empty()) {
        language.push_back(have);
      } else {
        other.push_back(have);
      }
    }
    exact.insert(exact.end(), language.begin(), language.end());
    exact.insert(exact.end(), other.begin(), other.end());
    if (!exact.empty()) return exact;
  }
  return {};
}

std::string CFBundleCopyResourcePathForLocalization(const std::string& bundlePath, const std::string& resourceName,
                                                    const std::string& localization) {
  if (bundlePath.empty() || !IsPlainName(resourceName) || !IsPlainName(localization)) return {};
  const std::string path = ResourcesFolder(bundlePath) + "/" + localization + kLprojSuffix + "/" + resourceName;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return path;
}
