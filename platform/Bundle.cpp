// Bundle folders: resources, language folders and string tables.
#include "Bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "CFBundleLocalizations.h"
#include "StringsFile.h"

class Bundle {
 public:
  explicit Bundle(std::string path) : mPath(std::move(path)) {}
  std::string mPath;
  std::map<std::string, std::map<std::string, std::string>> mTables;  // by table file path
};

namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ResourcesFolder(const Bundle& bundle) { return bundle.mPath + "/Contents/Resources"; }

bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *bytes = s.str();
  return true;
}

}  // namespace

std::vector<std::string> BundleLanguageFolders(const BundleRef& bundle) {
  std::vector<std::string> folders;
  if (!bundle) return folders;
  const std::vector<std::string> present = CFBundleCopyBundleLocalizations(bundle->mPath);
  std::vector<std::string> order = CFBundleCopyLocalizationsForPreferences(present, CFLocaleCopyPreferredLanguages());
  for (const char* fallback : {"en", "English", "Base"})
    if (std::find(present.begin(), present.end(), fallback) != present.end()) order.push_back(fallback);
  for (const auto& localization : order) {
    std::string folder = localization + ".lproj";
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  return folders;
}

BundleRef BundleCreate(const std::string& folderPath) {
  if (folderPath.empty() || !IsFolder(folderPath)) return nullptr;
  std::string path = folderPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return std::make_shared<Bundle>(path);
}

std::string BundleGetPath(const BundleRef& bundle) { return bundle ? bundle->mPath : std::string(); }

std::string BundleCopyResourcePath(const BundleRef& bundle, const char* name, const char* type, const char* subfolder) {
  if (!bundle || !name || !*name) return {};
  std::string file = name;
  if (type && *type) file += std::string(".") + type;
  std::string sub = (subfolder && *subfolder) ? std::string("/") + subfolder : std::string();
  std::string resources = ResourcesFolder(*bundle);
  std::string candidate = resources + sub + "/" + file;
  if (IsFile(candidate) || IsFolder(candidate)) return candidate;
  for (const auto& language : BundleLanguageFolders(bundle)) {
    candidate = resources + "/" + language + sub + "/" + file;
    if (IsFile(candidate) || IsFolder(candidate)) return candidate;
  }
  return {};
}

bool BundleCopyLocalizedString(const BundleRef& bundle, const std::string& key, const char* table, std::string* value) {
  if (!bundle || !table || !*table || !value) return false;
  std::string file = std::string(table) + ".strings";
  std::string resources = ResourcesFolder(*bundle);
  std::vector<std::string> candidates;
  for (const auto& language : BundleLanguageFolders(bundle)) candidates.push_back(resources + "/" + language + "/" + file);
  candidates.push_back(resources + "/" + file);
  for (const auto& path : candidates) {
    auto cached = bundle->mTables.find(path);
    if (cached == bundle->mTables.end()) {
      std::string bytes;
      if (!IsFile(path) || !ReadFile(path, &bytes)) continue;
      std::map<std::string, std::string> entries;
      ParseStringsFile(bytes, &entries);
      cached = bundle->mTables.emplace(path, std::move(entries)).first;
    }
    auto found = cached->second.find(key);
    if (found != cached->second.end()) {
      *value = found->second;
      return true;
    }
  }
  return false;
}
