// The values of the first launch.
#include "host/PreferenceKeys.h"

#include <string>

#include "PreferenceDomain.h"

// Fills a preference domain that has no file yet with its starting values, set one by one and then
// stored by a single Synchronize.
bool WriteFirstLaunchDefaults(PreferenceDomain* domain, std::string* error) {
  if (!domain) return false;
  // Both early returns leave *error untouched, so only a failed Synchronize fills it.
  if (domain->Load() != PreferenceFileState::kMissing) return false;
  domain->SetBoolean(prefkeys::kHWCheckAutomatically, true);
  domain->SetInteger(prefkeys::kHWCheckFrequency, 2);
  domain->SetBoolean(prefkeys::kHWCheckNotifyByAlert, true);
  domain->SetBoolean(prefkeys::kHWCheckNotifyByEmail, false);
  domain->SetBoolean(prefkeys::kHWCheckNotifyByAppleScript, false);
  domain->SetBoolean(prefkeys::kHWCheckNotifyByTextMessage, false);
  std::string failure;
  if (domain->Synchronize(&failure)) return true;
  if (error) *error = failure;
  return false;
}
