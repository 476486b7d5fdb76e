/*
 * Moves the settings of an old preferences file into a PreferenceDomain and then removes that
 * file. convertPre50Preferences loads the domain, stops if the conversion marker is set or the
 * file is absent, reads one LegacyPrefsRecord and lets StoreRecord copy it key by key. The marker
 * goes out in the same Synchronize as the settings, and the file is deleted only after that call
 * succeeds, so an earlier failure leaves the old file in place for another attempt.
 */
#include "PlixPreferences.h"

#include <cstring>
#include <string>

#include "SharedLockFile.h"
#include "common/TextUtils.h"
#include "core/Log.h"
#include "core/StatusCodes.h"
#include "host/PreferenceKeys.h"

namespace {

// An empty old text leaves whatever the domain already holds under key, instead of replacing it
// with a blank.
void SetNonEmpty(PreferenceDomain* domain, const char* key, const std::string& text) {
  if (!text.empty()) domain->SetString(key, text);
}

// The password in the scrambled text form the rest of the application reads; nothing is
// stored for an empty password or one the codec cannot hold.
void StorePassword(PreferenceDomain* domain, const LegacyPrefsRecord& record) {
  // Any bytes: the scrambled form is a text of numbers whatever the password holds.
  const char* field = record.mMail.mPassword;
  // The length is bounded by the field because a password that fills it completely has no
  // terminating zero.
  const std::string password(field, strnlen(field, sizeof record.mMail.mPassword));
  if (password.empty()) return;
  char scrambled[kScrambledTextSize] = {};
  if (EncodeScrambledText(password.c_str(), scrambled, kPasswordScrambleRotation))
    domain->SetString(prefkeys::kHWCheckEmailWindowSettings, scrambled);
  else
    WriteLogMessage("The mail password of the old preferences file is too long to keep; it was not converted.\n");
  std::memset(scrambled, 0, sizeof scrambled);
}

void StoreRecord(PreferenceDomain* domain, const LegacyPrefsRecord& r) {
  domain->SetBoolean(prefkeys::kDefaultReportSetting, r.mDefaultReport != 0);
  domain->SetBoolean(prefkeys::kDefaultFTReportSetting, r.mDefaultFileTestReport != 0);
  domain->SetBoolean(prefkeys::kHWCheckAutomatically, r.mAutomaticChecks != 0);
  // The old codes count from one above the current ones; an old 0 has no current code and
  // leaves the interval as it is.
  if (r.mFrequency >= 1) domain->SetInteger(prefkeys::kHWCheckFrequency, int64_t(r.mFrequency) - 1);
  domain->SetInteger(prefkeys::kHWCheckLastDateTime, r.mLastCheckTime);
  domain->SetInteger(prefkeys::kHWReportLastDateTime, r.mLastReportTime);
  domain->SetBoolean(prefkeys::kCheckSpareBlocks, r.mCheckSpareBlocks != 0);
  domain->SetInteger(prefkeys::kCentTempThreshold, r.mTemperatureThreshold);

  // The order is part of the conversion: old method codes 1, 2 and 3 select alert, email and
  // AppleScript by index code - 1. The text message key has no old code and ends up false.
  static constexpr const char* kNotifyKeys[] = {prefkeys::kHWCheckNotifyByAlert, prefkeys::kHWCheckNotifyByEmail,
                                                prefkeys::kHWCheckNotifyByAppleScript,
                                                prefkeys::kHWCheckNotifyByTextMessage};
  // All four are cleared first so that at most one is on afterwards; a method code outside 1 to 3
  // leaves them all off.
  for (const char* key : kNotifyKeys) domain->SetBoolean(key, false);
  // Method 2 with automatic checks on sets kNotifyKeys[1], the email key, to true; with automatic
  // checks off the same key is written as false.
  if (r.mNotificationMethod >= 1 && r.mNotificationMethod <= 3)
    domain->SetBoolean(kNotifyKeys[r.mNotificationMethod - 1], r.mAutomaticChecks != 0);

  const MailSettingsBlock& m = r.mMail;
  SetNonEmpty(domain, prefkeys::kHWCheckEmailRecipients, LegacyFieldText(m.mRecipients, sizeof m.mRecipients));
  SetNonEmpty(domain, prefkeys::kHWCheckEmailSubject, LegacySubjectText(r));
  SetNonEmpty(domain, prefkeys::kHWCheckEmailFrom, LegacyFieldText(m.mSender, sizeof m.mSender));
  SetNonEmpty(domain, prefkeys::kHWCheckEmailSMTPServer, LegacyFieldText(m.mServer, sizeof m.mServer));
  // Port 0 counts as not set and leaves the domain's port alone.
  if (m.mPort != 0) domain->SetInteger(prefkeys::kHWCheckEmailSMTPPort, m.mPort);
  domain->SetBoolean(prefkeys::kHWCheckEmailUseAuth, m.mUseAuthentication != 0);
  SetNonEmpty(domain, prefkeys::kHWCheckEmailAuthAccount, LegacyFieldText(m.mAccount, sizeof m.mAccount));
  StorePassword(domain, r);
  SetNonEmpty(domain, prefkeys::kHWCheckAppleScriptPath, LegacyScriptPath(r));

  domain->SetBoolean(prefkeys::kAlwaysNotify, r.mAlwaysNotify != 0);
  domain->SetBoolean(prefkeys::kCheckAtLogin, r.mCheckAtLogin != 0);
  domain->SetBoolean(prefkeys::kCheckAtLogout, r.mCheckAtLogout != 0);
}

}  // namespace

bool PlixPreferences::pre50PrefsFileExists(const LegacyPrefsFolders& folders) {
  // With an empty folder the path below would become the file name directly under the root
  // directory.
  if (folders.user.empty()) return false;
  bool exists = false;
  const std::string path = folders.user + "/" + kLegacyPrefsFileName;
  // A lookup that fails counts as no file, so the conversion then returns 0 without doing
  // anything.
  return ItemExistsNoFollow(path.c_str(), &exists) == 0 && exists;
}

int32_t PlixPreferences::convertPre50Preferences(PreferenceDomain* domain, const LegacyPrefsFolders& folders) {
  domain->Load();
  bool converted = false;
  if ((domain->GetBoolean(prefkeys::kConvertedOldPrefs, &converted) && converted) || !pre50PrefsFileExists(folders))
    return 0;
  // Settings that cannot be stored must not cost the file that holds them.
  if (domain->State() == PreferenceFileState::kUnreadable) return kInvalidArgumentErr;

  LegacyPrefsRecord record;
  size_t length = 0;
  LegacyPrefsFileClass file(folders);
  int32_t status = file.Open(false, false);
  if (status == 0) status = file.Read(&record, &length);
  // Runs after a failed Open or Read too, and before the domain is changed, so the early return
  // below leaves no setting half converted.
  file.Close();
  if (status != 0) return status;

  StoreRecord(domain, record);
  std::memset(record.mMail.mPassword, 0, sizeof record.mMail.mPassword);
  // Set before Synchronize so that settings and marker are stored together. If the file then
  // cannot be deleted, the marker keeps a later run from converting it again over newer settings.
  domain->SetBoolean(prefkeys::kConvertedOldPrefs, true);
  std::string error;
  if (!domain->Synchronize(&error)) {
    WriteLogMessage("The old preferences file was not converted: %s\n", EscapeLogText(error.c_str()).c_str());
    return kIOErrno;
  }
  status = file.Delete();
  if (status != 0) WriteLogMessage("The converted old preferences file could not be removed: %ld\n", long(status));
  return status;
}

int32_t PlixPreferences::convertPre50Preferences() {
  PreferenceDomain domain(kApplicationPreferenceDomain);
  return convertPre50Preferences(&domain);
}
