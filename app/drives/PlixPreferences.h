// The one-time conversion of the legacy preferences file (LegacyPrefsFile.h) into the
// application's preference domain, run at start-up.
#pragma once
#include <cstdint>

#include "PreferenceDomain.h"
#include "host/LegacyPrefsFile.h"

inline constexpr char kApplicationPreferenceDomain[] = "com.zarvex.Brindlewick";

struct PlixPreferences {
  // Whether the user's legacy file exists (a system-wide copy alone does not count).
  static bool pre50PrefsFileExists(const LegacyPrefsFolders& folders = DefaultLegacyPrefsFolders());

  // Converts the user's legacy file once: its settings are written into domain and, once they
  // are stored, BKPrefConvertedOldPrefs is set and the file removed. Nothing happens when the
  // conversion is done already or there is no file. A file that cannot be opened or read
  // changes nothing and stays (the next start tries again). Returns 0 or the failed step's
  // status.
  static int32_t convertPre50Preferences(PreferenceDomain* domain,
                                         const LegacyPrefsFolders& folders = DefaultLegacyPrefsFolders());
  // The same on the application's own domain.
  static int32_t convertPre50Preferences();
};
