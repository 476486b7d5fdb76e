// The applications the maker can install: copies of the main application found below the
// applications folder or on the product's own volumes, their versions, and the generation
// rules that keep the list to one generation of the application.
#pragma once
#include <cstdint>
#include <string>

#include "RecoveryContext.h"

// Longest Info.plist read (a larger file counts as unreadable).
constexpr size_t kInfoPlistMaxBytes = 1 << 20;
// Longest version text whose numbers are read.
constexpr size_t kVersionTextMaxBytes = 63;

// The version of the bundle at bundlePath ("CFBundleVersion", else
// "CFBundleShortVersionString"): the three numbers (zeroed first) and the text. 0; 2 without a
// usable path; -1 when the Info.plist is missing; the errno value of a failed read. A file that
// cannot be opened or parsed, or has neither key as a string, answers 0 with zeros.
StatusCode readBundleVersions(const std::string& bundlePath, uint32_t* major, uint32_t* minor, uint32_t* bugfix,
                              std::string* version);

// Whether the bundle is an application the maker may install; with add, the generation rules
// decide and an accepted one goes to the front of the list.
bool qualifyApplication(RecoveryContext* context, const std::string& bundlePath, const std::string& displayName,
                        bool add);

// Add what qualifies below the applications folder, and on the product's volumes. Always 0.
StatusCode findApplicationsInFolder(RecoveryContext* context);
StatusCode findApplicationsOnProductVolumes(RecoveryContext* context);
