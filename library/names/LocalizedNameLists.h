// The localized name lists of the application's bundle ("UTF16" and "ASCII"), from which the
// special names of a rebuild come, and the bundle-path setting through which they are found.
//
// UTF-16 list (big-endian): u16 entry count, then per entry u32 value (the text encoding of the
// name), u16 unit count and the units. Pascal list: u16 entry count, then Pascal strings.
// Entries are addressed by 1-based position.
#pragma once
#include <cstdint>
#include <string>

#include "core/StatusCodes.h"

// The application's bundle folder; set by the rebuild server once the application names it.
void SetApplicationBundlePath(const std::string& bundlePath);
std::string ApplicationBundlePath();

// The bundle's localization that best matches the user's preferred languages, or "English"
// when the bundle is empty, has no localizations or none matches.
std::string CopyPreferredLocalization(const std::string& bundlePath);

// Entry index of the list resourceName: its first maximumUnits units into name (count first, host
// order) and its value. Returns 0 with an empty name when there is no such entry (the index is past
// the end, or the list ends before it); kInvalidArgumentErr, 12 or an errno value on failure.
StatusCode GetLocalizedUnicodeName(uint16_t* name, uint32_t* value, uint16_t maximumUnits, const char* resourceName,
                                   uint32_t index);
// Entry index of the Pascal list resourceName, cut to maximumCharacters.
StatusCode GetLocalizedPascalName(uint8_t* name, uint8_t maximumCharacters, const char* resourceName, uint32_t index);
