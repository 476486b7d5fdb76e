// The system's text encoding: the base encoding of the user's locale, taken from LC_ALL,
// LC_CTYPE or LANG (the first one set), as the Mac encodings number them: Japanese 1,
// traditional Chinese 2, Korean 3, simplified Chinese 25, anything else Mac Roman (0).
#pragma once
#include <cstdint>
#include <optional>

uint32_t SystemTextEncodingBase();
// Fixes the answer (tests); nullopt goes back to the locale.
void SetSystemTextEncodingOverride(std::optional<uint32_t> encoding);
// The answer for one locale name such as "ja_JP.UTF-8" (what the environment would give).
uint32_t TextEncodingBaseForLocale(const char* localeName);
