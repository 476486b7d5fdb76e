// The system version a volume carries, and the version the running system answers with.
#pragma once
#include <cstdint>
#include <string>

#include "core/StatusCodes.h"

// The version the running system answers with. This host has no such version: the code behaves
// as on the newest system it knows (10.13).
constexpr uint16_t kRunningSystemMajor = 10;
constexpr uint16_t kRunningSystemMinor = 13;
constexpr uint16_t kRunningSystemPatch = 0;

// True when root + "/System/Library/CoreServices/" exists. With outputs, the version and
// build are read from root + "/System/Library/CoreServices/SystemVersion.plist"
// ("ProductVersion", at most 64 bytes, split at blanks, dots, new lines and tabs into up to
// three numbers; "ProductBuildVersion"). Outputs start at 0 (empty) and stay so when
// anything fails; each is optional.
bool ReadVolumeSystemVersion(const char* root, uint16_t* major, uint16_t* minor, uint16_t* patch,
                             std::string* build);

// The running system's version; kInvalidArgumentErr when an output is missing.
StatusCode GetOSVersion(uint16_t* major, uint16_t* minor, uint16_t* patch);
// order: +1 when the running system is newer than the version given, 0 equal, -1 older.
StatusCode CompareOSVersion(uint16_t major, uint16_t minor, uint16_t patch, int* order);
bool IsOS10_5OrLater();

// Reads a SystemVersion.plist file. 0; the errno value when it cannot be opened; 29 when it
// is empty; 12 when it is too large to be one; 8 when it is no property list (logged); 79
// when "ProductUserVisibleVersion" or "ProductBuildVersion" is missing. Each output is
// optional; the three numbers are filled only when all three are asked for (the version
// split at blanks, points, new lines and tabs).
StatusCode ReadSystemVersionPlist(const char* path, std::string* userVisibleVersion, std::string* buildVersion,
                                  int32_t* major, int32_t* minor, int32_t* bugfix);
