// System versions: a volume's SystemVersion.plist and the running system's fixed answer.
#include "host/SystemVersion.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "FileAccess.h"
#include "PropertyListStrings.h"

namespace {

constexpr size_t kMaxProductVersionBytes = 64;
// SystemVersion.plist is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxSystemVersionFileBytes = 64 * 1024;

}  // namespace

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
    memcpy(text, version->second.c_str(), version->second.size());
    uint16_t* parts[3] = {major, minor, patch};
    int index = 0;
    char* save = nullptr;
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
  for (int i = 0; i < 3 && *order == 0; ++i) {
    if (running[i] > given[i]) *order = 1;
    if (running[i] < given[i]) *order = -1;
  }
  return kNoErr;
}

bool IsOS10_5OrLater() {
  static const bool later = [] {
    int order = 0;
    return CompareOSVersion(10, 5, 0, &order) == kNoErr && order >= 0;
  }();
  return later;
}
