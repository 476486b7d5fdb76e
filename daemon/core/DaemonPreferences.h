// The daemon's view of the application's preferences: the keys it reads, their checks and
// defaults, the two mail settings blocks, and the check dates it stores after a run.
#pragma once
#include <cstdint>
#include <string>

#include "host/MailSettingsBlock.h"
#include "PreferenceDomain.h"
#include "host/LegacyPrefsFile.h"

inline constexpr char kDefaultApplicationID[] = "com.zarvex.Brindlewick";

struct DaemonSettings {
  bool automaticChecks = false;
  bool checkAtLogin = false;
  bool checkAtLogout = false;
  bool alwaysNotify = false;
  uint32_t frequency = 2;
  bool notifyByAlert = false;
  bool notifyByEmail = false;
  bool notifyByScript = false;
  bool notifyByText = false;
  int64_t lastCheckTime = 0;
  int64_t lastReportTime = 0;
  uint8_t temperatureThreshold = 55;
  bool checkSpareBlocks = true;
  bool haveEmailBlock = false;
  bool haveTextBlock = false;
  MailSettingsBlock email{};
  MailSettingsBlock text{};
};

// Every field set to 0 (what an unreadable preferences file leaves).
void ClearDaemonSettings(DaemonSettings* settings);

// Reads the preferences into *settings and stores the defaults the rules give. verbose: the
// always-output flag (the last check time then reads as 0). bundlePath: where the carrier
// list is looked up. now: seconds since 1970. Returns the daemon status: 0, 7016 for a file
// that does not read or an unusable automatic-checks value (fields then cleared and nothing
// written), 22 for a phone number without digits, 93 for an unreadable carrier list.
// Preferences without BKPrefHWCheckAutomatically are first converted from the legacy file in
// legacyFolders; *converted is then set when that went without error (also when there was no
// legacy file), the settings are left as they were, and the caller reads once more.
int32_t ReadDaemonPreferences(PreferenceDomain* domain, bool verbose, const std::string& bundlePath, int64_t now,
                              DaemonSettings* settings, const LegacyPrefsFolders& legacyFolders, bool* converted);

// Converts the legacy preferences file into the keys, then removes it: 0 also when there is
// no file; the status of a file that cannot be read (it is left as it is). A file whose keys
// cannot be stored is kept for the next try.
int32_t ConvertOldPreferences(PreferenceDomain* domain, const LegacyPrefsFolders& legacyFolders);

// Stores the check and report times. False with a log line when they cannot be written.
bool SaveCheckDates(PreferenceDomain* domain, int64_t lastCheckTime, int64_t lastReportTime);

// The digits of text; 22 when it has none.
int32_t DigitsOnly(const std::string& text, std::string* digits);
// The gateway address of a carrier in the bundle's "SMSGateways.plist": 0 with *gateway (empty
// when none), 22 without carrier, 93 when the list cannot be read.
int32_t LookupSMSGateway(const std::string& bundlePath, const std::string& carrier, std::string* gateway);
