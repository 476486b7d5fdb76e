// The system's text encoding from the locale environment.
#include "SystemTextEncoding.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::optional<uint32_t> gOverride;

}  // namespace

uint32_t TextEncodingBaseForLocale(const char* localeName) {
  if (!localeName) return 0;
  std::string name(localeName);
  // "language_TERRITORY.codeset@modifier": only language and territory matter here.
  std::string language = name.substr(0, name.find_first_of("_.@"));
  std::string territory;
  if (size_t underscore = name.find('_'); underscore != std::string::npos)
    territory = name.substr(underscore + 1, name.find_first_of(".@", underscore) - underscore - 1);
  if (language == "ja") return 1;
  if (language == "ko") return 3;
  if (language == "zh") {
    if (territory == "TW" || territory == "HK" || territory == "MO") return 2;
    if (name.find("Hant") != std::string::npos) return 2;
    return 25;
  }
  return 0;
}

uint32_t SystemTextEncodingBase() {
  if (gOverride) return *gOverride;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return TextEncodingBaseForLocale(value);
  }
  return 0;
}

void SetSystemTextEncodingOverride(std::optional<uint32_t> encoding) { gOverride = encoding; }
