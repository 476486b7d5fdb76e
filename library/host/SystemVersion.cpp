// System versions: a volume's SystemVersion.plist and the running system's fixed answer.
#include "host/SystemVersion.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "FileAccess.h"
#include "PropertyListStrings.h"
#include "core/Log.h"

namespace {

// Longer version texts are ignored, which lets the parser copy into a fixed buffer one byte
// larger.
constexpr size_t kMaxProductVersionBytes = 64;
// SystemVersion.plist is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxSystemVersionFileBytes = 64 * 1024;

}  // namespace

// The result tells only about the folder: a missing, oversized or unreadable plist still gives
// true, with the outputs at their cleared values.
bool ReadVolumeSystemVersion(const char* root, uint16_t* major, uint16_t* minor, uint16_t* patch,
                             std::string* build) {
  if (major) *major = 0;
  if (minor) *minor = 0;
  if (patch) *patch = 0;
  if (build) build->clear();
  if (!root) return false;
  const std::string base = std::string(root) + "/System/Library/CoreServices/";
  const bool exists = IsFolderPath(base.c_str());
  if (!exists || (!major && !minor && !patch && !build)) return exists;

  std::map<std::string, std::string> values;
  if (ReadPropertyListStrings((base + "SystemVersion.plist").c_str(), {"ProductVersion", "ProductBuildVersion"},
                              kMaxSystemVersionFileBytes, &values) != 0)
    return exists;
  auto version = values.find("ProductVersion");
  if (version != values.end() && version->second.size() <= kMaxProductVersionBytes) {
    char text[kMaxProductVersionBytes + 1] = {};
    // strtok_r writes into its text, so it gets a copy; the zeroed extra byte ends even a 64-byte
    // version.
    memcpy(text, version->second.c_str(), version->second.size());
    uint16_t* parts[3] = {major, minor, patch};
    int index = 0;
    char* save = nullptr;
    // A null output still uses up its token: with only minor asked for, "10.13.6" skips 10 and
    // stores 13. "10.5" has no third token, so patch keeps 0.
    for (char* token = strtok_r(text, " .\n\t", &save); token && index < 3;
         token = strtok_r(nullptr, " .\n\t", &save), ++index) {
      if (parts[index]) *parts[index] = static_cast<uint16_t>(atoi(token));
    }
  }
  auto buildVersion = values.find("ProductBuildVersion");
  if (build && buildVersion != values.end()) *build = buildVersion->second;
  return exists;
}

StatusCode GetOSVersion(uint16_t* major, uint16_t* minor, uint16_t* patch) {
  if (!major || !minor || !patch) return kInvalidArgumentErr;
  *major = kRunningSystemMajor;
  *minor = kRunningSystemMinor;
  *patch = kRunningSystemPatch;
  return kNoErr;
}

StatusCode CompareOSVersion(uint16_t major, uint16_t minor, uint16_t patch, int* order) {
  if (!order) return kInvalidArgumentErr;
  uint16_t running[3] = {};
  StatusCode status = GetOSVersion(&running[0], &running[1], &running[2]);
  if (status != kNoErr) return status;
  const uint16_t given[3] = {major, minor, patch};
  *order = 0;
  // The first differing part decides and ends the loop. Against 10.5.0 the running 10.13.0 gives 1
  // at the second part; against 10.13.1 it gives -1 at the third.
  for (int i = 0; i < 3 && *order == 0; ++i) {
    if (running[i] > given[i]) *order = 1;
    if (running[i] < given[i]) *order = -1;
  }
  return kNoErr;
}

bool IsOS10_5OrLater() {
  // Worked out on the first call and kept, which is enough because the running version is a
  // constant.
  static const bool later = [] {
    int order = 0;
    return CompareOSVersion(10, 5, 0, &order) == kNoErr && order >= 0;
  }();
  return later;
}

StatusCode ReadSystemVersionPlist(const char* path, std::string* userVisibleVersion, std::string* buildVersion,
                                  int32_t* major, int32_t* minor, int32_t* bugfix) {
  constexpr StatusCode kEmptyFile = 29;
  constexpr StatusCode kTooLarge = 12;
  constexpr StatusCode kNotAList = 8;
  constexpr StatusCode kKeyMissing = 79;
  if (!path) return kParamErr;
  PathFacts facts;
  // Looked up first so that a path failure comes back with its own status, and the size is at hand
  // to tell an empty file from a malformed one below.
  StatusCode status = LookUpPath(path, &facts);
  if (status != 0) return status;
  std::map<std::string, std::string> values;
  status = ReadPropertyListStrings(path, {"ProductUserVisibleVersion", "ProductBuildVersion"},
                                   kMaxSystemVersionFileBytes, &values);
  if (status == kInvalidArgumentErr) {
    if (facts.sizeBytes == 0) return kEmptyFile;
    WriteLogMessage("Error retrieving Mac OS X system version - %s is no property list", path);
    return kNotAList;
  }
  if (status == kFileTooLargeErrno) return kTooLarge;
  if (status != 0) return status;
  auto visible = values.find("ProductUserVisibleVersion");
  if (visible == values.end()) return kKeyMissing;
  if (userVisibleVersion) *userVisibleVersion = visible->second;
  if (major && minor && bugfix) {
    *major = *minor = *bugfix = 0;
    // Unlike the volume reader this sets no 64-byte limit, so the copy that strtok_r cuts up is
    // sized to the text and ended by hand.
    std::vector<char> text(visible->second.begin(), visible->second.end());
    text.push_back('\0');
    int32_t* parts[3] = {major, minor, bugfix};
    char* save = nullptr;
    int index = 0;
    for (char* token = strtok_r(text.data(), " .\n\t", &save); token && index < 3;
         token = strtok_r(nullptr, " .\n\t", &save), ++index) {
      *parts[index] = atoi(token);
    }
  }
  // The version outputs are already filled here, so a 79 for a missing build leaves them set;
  // callers must go by the status.
  auto build = values.find("ProductBuildVersion");
  if (build == values.end()) return kKeyMissing;
  if (buildVersion) *buildVersion = build->second;
  return kNoErr;
}
