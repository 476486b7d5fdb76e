/*
 * Turns the stored preferences into the daemon's settings, with usable values put in place of
 * missing or out-of-range ones. When the automatic-check key is absent, the values of an older
 * preference file are first moved into the same domain, and the settings are left for a later
 * read. Otherwise the values are gathered in a local copy that replaces the caller's settings only
 * when everything succeeded; a failure clears them instead. Defaults chosen on the way are set in
 * the domain too and stored at the end. Buffers that hold mail passwords are wiped after use.
 */
#include "DaemonPreferences.h"

#include <cstring>

#include "Bundle.h"
#include "DaemonLog.h"
#include "DaemonTexts.h"
#include "ToolRunner.h"
#include "common/TextUtils.h"
#include "host/DaemonWire.h"
#include "host/PreferenceKeys.h"

using namespace daemonwire;

namespace {

// The preference keys of one mail account, so that ReadMailBlock can serve both the email and the
// text message account.
struct MailKeys {
  const char* useAuth;
  const char* useSSL;
  const char* subject;
  const char* from;
  const char* server;
  const char* account;
  const char* password;
  const char* port;
};

// The initializers follow the member order of MailKeys; as all are plain strings, a swapped pair
// would still compile. The password member takes the key named for window settings, whose value
// ReadMailBlock descrambles.
constexpr MailKeys kEmailKeys{prefkeys::kHWCheckEmailUseAuth,     prefkeys::kHWCheckEmailUseSSL,
                              prefkeys::kHWCheckEmailSubject,     prefkeys::kHWCheckEmailFrom,
                              prefkeys::kHWCheckEmailSMTPServer,  prefkeys::kHWCheckEmailAuthAccount,
                              prefkeys::kHWCheckEmailWindowSettings, prefkeys::kHWCheckEmailSMTPPort};
constexpr MailKeys kTextKeys{prefkeys::kHWCheckTextEmailUseAuth,     prefkeys::kHWCheckTextEmailUseSSL,
                             prefkeys::kHWCheckTextEmailSubject,     prefkeys::kHWCheckTextEmailFrom,
                             prefkeys::kHWCheckTextEmailSMTPServer,  prefkeys::kHWCheckTextEmailAuthAccount,
                             prefkeys::kHWCheckTextEmailWindowSettings, prefkeys::kHWCheckTextEmailSMTPPort};

// A missing key and a value that is not usable as a boolean both read as false.
bool Flag(const PreferenceDomain& domain, const char* key) {
  bool value = false;
  return domain.GetBoolean(key, &value) && value;
}

// Copies text with its terminator when it fits the field; the field stays empty otherwise.
void CopyField(const std::string& text, char* field, size_t size, size_t maximum) {
  std::memset(field, 0, size);
  // A text that is too long is dropped whole, not cut: with a maximum of 255, 256 bytes leave the
  // field empty. A text with a zero byte inside is refused as well, since a C string reader would
  // see only its first part. The zeroed field supplies the terminator.
  if (text.size() <= maximum && text.size() < size && text.find('\0') == std::string::npos)
    std::memcpy(field, text.data(), text.size());
}

// Counts the bytes that do not continue a UTF-8 sequence: the two bytes C3 A9 of one accented
// letter count as 1.
size_t CharacterCount(const std::string& utf8) {
  size_t count = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

void ReadMailBlock(PreferenceDomain* domain, const MailKeys& keys, MailSettingsBlock* block) {
  // Clears the whole block, so anything the caller adds, such as recipients or a script path, has
  // to be set after this call.
  std::memset(block, 0, sizeof *block);
  block->mMailMethod = kMailMethodMailer;
  block->mAlwaysOne = 1;
  block->mUseAuthentication = Flag(*domain, keys.useAuth) ? 1 : 0;
  block->mUseSSL = Flag(*domain, keys.useSSL) ? 1 : 0;
  std::string text;
  if (domain->GetString(keys.subject, &text)) {
    std::vector<uint8_t> units;
    AppendAsUTF16(text, &units);
    // AppendAsUTF16 delivers bytes, two for each unit: 600 bytes are 300 units, of which 256 are
    // kept.
    size_t count = units.size() / 2;
    if (count > 256) count = 256;  // the field holds 256 units; a longer subject is cut there
    std::memcpy(block->mSubject, units.data(), count * 2);
    block->mSubjectLength = block->mSubject[0] == 0 ? 0 : uint32_t(count);
  }
  if (domain->GetString(keys.from, &text)) CopyField(text, block->mSender, sizeof block->mSender, 255);
  if (domain->GetString(keys.server, &text)) CopyField(text, block->mServer, sizeof block->mServer, 255);
  if (domain->GetString(keys.account, &text)) CopyField(text, block->mAccount, sizeof block->mAccount, 255);
  // A longer stored text is not decoded at all, and one that fails to decode is not copied; in
  // both cases the password stays empty.
  if (domain->GetString(keys.password, &text) && text.size() <= 1023) {
    char plain[kScrambledTextSize] = {};
    if (DecodeScrambledText(text.c_str(), plain, kPasswordScrambleRotation))
      CopyField(plain, block->mPassword, sizeof block->mPassword, 255);
    // The descrambled password is needed only for the copy into the block, so the buffer is wiped
    // whether or not decoding worked.
    ClearSecretBytes(plain, sizeof plain);
  }
  int64_t port = 0;
  // A missing, negative or too large port becomes 0 and then 25. The 25 is also set in the domain,
  // so the stored preference agrees with the one in use.
  if (!domain->GetInteger(keys.port, &port) || port <= 0 || port > 65535) port = 0;
  if (port == 0) {
    port = 25;
    domain->SetInteger(keys.port, 25);
  }
  block->mPort = uint32_t(port);
}

// A version-3 temperature byte of 0 reads as this (the daemon's own default).
constexpr uint8_t kLegacyZeroTemperature = 55;

// An empty old field leaves the key as it is instead of storing an empty text.
void SetTextIfAny(PreferenceDomain* domain, const char* key, const std::string& text) {
  if (!text.empty()) domain->SetString(key, text);
}

// Only sets values in the domain; ConvertOldPreferences has to synchronize it before the old file
// may go.
void StoreLegacyRecord(PreferenceDomain* domain, const LegacyPrefsRecord& r) {
  domain->SetBoolean(prefkeys::kDefaultReportSetting, r.mDefaultReport != 0);
  domain->SetBoolean(prefkeys::kHWCheckAutomatically, r.mAutomaticChecks != 0);
  domain->SetBoolean(prefkeys::kCheckAtLogin, r.mCheckAtLogin != 0);
  domain->SetBoolean(prefkeys::kCheckAtLogout, r.mCheckAtLogout != 0);
  domain->SetBoolean(prefkeys::kAlwaysNotify, r.mAlwaysNotify != 0);
  domain->SetBoolean(prefkeys::kDefaultFTReportSetting, r.mDefaultFileTestReport != 0);
  domain->SetInteger(prefkeys::kCentTempThreshold, r.mTemperatureThreshold);
  // The old interval codes count from one above the current ones, as the application converts
  // them; an old 0 leaves the interval to the reading's default.
  if (r.mFrequency >= 1) domain->SetInteger(prefkeys::kHWCheckFrequency, int64_t(r.mFrequency) - 1);
  // The old record names one method by number, the preferences keep a flag for each. With any
  // other number all flags are off, and ReadDaemonPreferences then turns the alert on if automatic
  // checks are enabled.
  domain->SetBoolean(prefkeys::kHWCheckNotifyByAlert, r.mNotificationMethod == 1);
  domain->SetBoolean(prefkeys::kHWCheckNotifyByEmail, r.mNotificationMethod == 2);
  domain->SetBoolean(prefkeys::kHWCheckNotifyByAppleScript, r.mNotificationMethod == 3);
  domain->SetBoolean(prefkeys::kHWCheckNotifyByTextMessage, false);
  domain->SetInteger(prefkeys::kHWCheckLastDateTime, r.mLastCheckTime);
  domain->SetInteger(prefkeys::kHWReportLastDateTime, r.mLastReportTime);
  // Only 0xFF means off here; an old value of 0 counts as on.
  domain->SetBoolean(prefkeys::kCheckSpareBlocks, r.mCheckSpareBlocks != 0xFF);
  SetTextIfAny(domain, prefkeys::kHWCheckAppleScriptPath, LegacyScriptPath(r));
  const MailSettingsBlock& m = r.mMail;
  domain->SetBoolean(prefkeys::kHWCheckEmailUseAuth, m.mUseAuthentication != 0);
  SetTextIfAny(domain, prefkeys::kHWCheckEmailSubject, LegacySubjectText(r));
  SetTextIfAny(domain, prefkeys::kHWCheckEmailFrom, LegacyFieldText(m.mSender, sizeof m.mSender));
  SetTextIfAny(domain, prefkeys::kHWCheckEmailSMTPServer, LegacyFieldText(m.mServer, sizeof m.mServer));
  SetTextIfAny(domain, prefkeys::kHWCheckEmailAuthAccount, LegacyFieldText(m.mAccount, sizeof m.mAccount));
  // The length is bounded by the field, as a full field may have no terminator.
  const std::string password(m.mPassword, strnlen(m.mPassword, sizeof m.mPassword));
  if (!password.empty()) {
    char scrambled[kScrambledTextSize] = {};
    // The rotation has to be the one ReadMailBlock decodes with, or the password could not be read
    // back.
    if (EncodeScrambledText(password.c_str(), scrambled, kPasswordScrambleRotation))
      domain->SetString(prefkeys::kHWCheckEmailWindowSettings, scrambled);
    else
      DaemonLog("The mail password of the old version preference file is too long to keep.\n");
    ClearSecretBytes(scrambled, sizeof scrambled);
  }
  SetTextIfAny(domain, prefkeys::kHWCheckEmailRecipients, LegacyFieldText(m.mRecipients, sizeof m.mRecipients));
  // An old port of 0 is not stored; ReadMailBlock then finds no port and chooses 25.
  if (m.mPort != 0) domain->SetInteger(prefkeys::kHWCheckEmailSMTPPort, m.mPort);
}

}  // namespace

// The order guards the user's settings: read the old file, set the values, store them, and only
// then delete the file. Having no old file is a success; a file that opens but cannot be read
// returns its error with the domain unchanged.
int32_t ConvertOldPreferences(PreferenceDomain* domain, const LegacyPrefsFolders& legacyFolders) {
  LegacyPrefsFileClass file(legacyFolders, kLegacyZeroTemperature);
  // Nothing to convert when there is no file to open (a lone system-wide copy is moved first).
  if (file.Open(false, false) != 0) return kStatusOK;
  LegacyPrefsRecord record;
  size_t length = 0;
  int32_t status = file.Read(&record, &length);
  file.Close();
  if (status != 0) return status;
  StoreLegacyRecord(domain, record);
  // The record holds the old mail password in its mail block, and the values are in the domain by
  // now.
  ClearSecretBytes(&record, sizeof record);
  // Set before Synchronize so that the mark is stored together with the converted values.
  domain->SetBoolean(prefkeys::kConvertedOldPrefs, true);
  std::string error;
  if (!domain->Synchronize(&error)) {
    // The settings live only in the old file until they are stored: it stays.
    DaemonLog("Could not update prefs file.\n");
    return kStatusOK;
  }
  // A failed deletion is only logged, because the settings are already stored under the new keys.
  status = file.Delete();
  if (status != 0) DaemonLog("Error %ld when attempting to delete old version preference file. (1)\n", long(status));
  return kStatusOK;
}

// Sets every flag, time and number to off or zero. The two mail blocks are wiped as secrets
// because they carry passwords.
void ClearDaemonSettings(DaemonSettings* settings) {
  settings->automaticChecks = settings->checkAtLogin = settings->checkAtLogout = settings->alwaysNotify = false;
  settings->checkSpareBlocks = false;
  settings->notifyByAlert = settings->notifyByEmail = settings->notifyByScript = settings->notifyByText = false;
  settings->frequency = 0;
  settings->lastCheckTime = settings->lastReportTime = 0;
  settings->temperatureThreshold = 0;
  settings->haveEmailBlock = settings->haveTextBlock = false;
  ClearSecretBytes(&settings->email, sizeof settings->email);
  ClearSecretBytes(&settings->text, sizeof settings->text);
}

// Keeps the digits in their order, so "+1 23-4" gives "1234"; a text without a digit is reported
// as a missing argument.
int32_t DigitsOnly(const std::string& text, std::string* digits) {
  digits->clear();
  for (char c : text)
    if (c >= '0' && c <= '9') digits->push_back(c);
  return digits->empty() ? kStatusMissingArgument : kStatusOK;
}

// Success does not mean that a gateway was found: with no bundle, no list or no entry for the
// carrier the result is kStatusOK and an empty gateway, so callers test the text too. A list that
// cannot be read or has the wrong shape gives kStatusCarrierList.
int32_t LookupSMSGateway(const std::string& bundlePath, const std::string& carrier, std::string* gateway) {
  gateway->clear();
  if (carrier.empty()) return kStatusMissingArgument;
  BundleRef bundle = BundleCreate(bundlePath);
  if (!bundle) return kStatusOK;
  std::string path = BundleCopyResourcePath(bundle, "SMSGateways", "plist");
  if (path.empty()) return kStatusOK;
  PropertyListNode root;
  if (ReadPropertyListTree(path.c_str(), size_t(1) << 20, &root, nullptr) != 0 || root.kind != PropertyListNode::kArray)
    return kStatusCarrierList;
  for (const PropertyListNode& item : root.array) {
    if (item.kind != PropertyListNode::kDictionary) continue;
    bool names = false;
    // The carrier may stand under any key of the entry; an exact match with one of its string
    // values is enough.
    for (const PropertyListEntry& entry : item.dictionary)
      if (entry.second.kind == PropertyListNode::kString && entry.second.text == carrier) names = true;
    if (!names) continue;
    // The first matching entry decides: if it has no address text the lookup fails and later
    // entries are not tried.
    const PropertyListNode* address = item.Find("SMSGatewayAddress");
    if (!address || address->kind != PropertyListNode::kString) return kStatusCarrierList;
    *gateway = address->text;
    return kStatusOK;
  }
  return kStatusOK;
}

int32_t ReadDaemonPreferences(PreferenceDomain* domain, bool verbose, const std::string& bundlePath, int64_t now,
                              DaemonSettings* settings, const LegacyPrefsFolders& legacyFolders, bool* converted) {
  *converted = false;
  bool tightened = false;
  PreferenceFileState state = domain->Load(&tightened);
  if (tightened) DaemonLog("The preferences file %s or its folder was open to other users; now owner-only.\n", LogSafe(domain->FilePath()).c_str());
  // Returns before any default is set, so that Synchronize cannot replace the file that could not
  // be read.
  if (state == PreferenceFileState::kUnreadable) {
    DaemonLog("The preferences file %s cannot be read; it is left as it is.\n", LogSafe(domain->FilePath()).c_str());
    ClearDaemonSettings(settings);
    return kStatusBadSettings;
  }
  // Tests only whether the key is there. A value of the wrong kind does not start a conversion; it
  // goes on to GetBoolean below and ends as bad settings.
  const PropertyListNode* automatic = domain->Value(prefkeys::kHWCheckAutomatically);
  // No preferences yet: they may still be in the legacy file.
  if (!automatic) {
    // After a successful return the caller's settings are still as they were, also when there was
    // no old file; converted tells the caller so.
    int32_t status = ConvertOldPreferences(domain, legacyFolders);
    if (status != kStatusOK) return status;
    *converted = true;
    return kStatusOK;
  }

  int32_t status = kStatusOK;
  // Work goes on in a copy, so the caller never gets settings that are half read.
  DaemonSettings read = *settings;
  bool value = false;
  if (!domain->GetBoolean(prefkeys::kHWCheckAutomatically, &value)) {
    DaemonLog("BKPrefHWCheckAutomatically holds no usable value.\n");
    status = kStatusBadSettings;
  } else {
    DaemonLog("%s\n", value ? "BKPrefHWCheckAutomatically = true" : "BKPrefHWCheckAutomatically = false");
    read.automaticChecks = value;
  }
  if (status == kStatusOK) {
    read.checkAtLogin = Flag(*domain, prefkeys::kCheckAtLogin);
    read.checkAtLogout = Flag(*domain, prefkeys::kCheckAtLogout);
    read.alwaysNotify = Flag(*domain, prefkeys::kAlwaysNotify);
    int64_t number = 0;
    // Codes outside 1 to 7 and a missing code become 1, which is also set in the domain.
    if (domain->GetInteger(prefkeys::kHWCheckFrequency, &number) && number >= 1 && number <= 7) {
      read.frequency = uint32_t(number);
    } else {
      read.frequency = 1;
      domain->SetInteger(prefkeys::kHWCheckFrequency, 1);
    }
    read.notifyByAlert = Flag(*domain, prefkeys::kHWCheckNotifyByAlert);
    read.notifyByEmail = Flag(*domain, prefkeys::kHWCheckNotifyByEmail);
    read.notifyByScript = Flag(*domain, prefkeys::kHWCheckNotifyByAppleScript);
    read.notifyByText = Flag(*domain, prefkeys::kHWCheckNotifyByTextMessage);
    // Automatic checks without a way to notify would report to nobody, so the alert is switched on
    // and remembered.
    if (read.automaticChecks && !read.notifyByAlert && !read.notifyByEmail && !read.notifyByScript && !read.notifyByText) {
      read.notifyByAlert = true;
      domain->SetBoolean(prefkeys::kHWCheckNotifyByAlert, true);
    }
    read.lastCheckTime = 0;
    // In verbose mode the stored time is not read and 0 stands.
    if (!verbose && domain->GetInteger(prefkeys::kHWCheckLastDateTime, &number)) read.lastCheckTime = int32_t(number);
    read.lastReportTime = 0;
    // A report time later than now, as after the clock was set back, is ignored and reads as 0.
    if (domain->GetInteger(prefkeys::kHWReportLastDateTime, &number) && number <= now) read.lastReportTime = int32_t(number);
    uint8_t threshold = 0;
    if (domain->GetInteger(prefkeys::kCentTempThreshold, &number)) threshold = uint8_t(number & 0xFF);
    // Accepts 43 to 255. A missing value leaves 0 and so becomes 55, as does a stored 42.
    if (threshold == 255 || (threshold >= 43 && threshold <= 254)) {
      read.temperatureThreshold = threshold;
    } else {
      read.temperatureThreshold = 55;
      domain->SetInteger(prefkeys::kCentTempThreshold, 55);
    }
    // A missing key means on, while Flag would read it as off; hence the separate test.
    if (!domain->Value(prefkeys::kCheckSpareBlocks)) {
      read.checkSpareBlocks = true;
      domain->SetBoolean(prefkeys::kCheckSpareBlocks, true);
    } else {
      read.checkSpareBlocks = Flag(*domain, prefkeys::kCheckSpareBlocks);
    }

    // Has to precede the recipients and the script path, because it zeroes the block they are
    // copied into.
    ReadMailBlock(domain, kEmailKeys, &read.email);
    std::string text;
    if (domain->GetString(prefkeys::kHWCheckEmailRecipients, &text) && text.size() <= 1023) {
      CopyField(text, read.email.mRecipients, sizeof read.email.mRecipients, 1023);
      // This length counts characters, not bytes.
      read.email.mRecipientsLength = read.email.mRecipients[0] ? uint32_t(CharacterCount(text)) : 0;
    }
    if (domain->GetString(prefkeys::kHWCheckAppleScriptPath, &text))
      CopyField(text, read.email.mScriptPath, sizeof read.email.mScriptPath, 1023);
    read.haveEmailBlock = true;

    ReadMailBlock(domain, kTextKeys, &read.text);
    read.haveTextBlock = true;
    std::string phone;
    if (domain->GetString(prefkeys::kHWCheckTextPhoneNumber, &phone)) {
      std::string digits, carrier, gateway;
      // From here on a failure, such as a phone number without digits, reaches the check below and
      // clears all settings, not only the text message block.
      status = DigitsOnly(phone, &digits);
      if (status == kStatusOK) {
        domain->GetString(prefkeys::kHWCheckTextEmailCarrier, &carrier);
        // Without a carrier there is no lookup; the gateway stays empty, no recipient is set, and
        // the reading still succeeds.
        int32_t lookup = carrier.empty() ? kStatusOK : LookupSMSGateway(bundlePath, carrier, &gateway);
        if (lookup != kStatusOK) status = lookup;
        std::string recipients = digits + "@" + gateway;
        if (status == kStatusOK && !gateway.empty() && recipients.size() <= 1023) {
          CopyField(recipients, read.text.mRecipients, sizeof read.text.mRecipients, 1023);
          read.text.mRecipientsLength = uint32_t(digits.size() + 1);
        }
      }
    }
  }
  // Both the caller's settings and the local copy are wiped, as either may hold passwords.
  if (status != kStatusOK) {
    ClearDaemonSettings(settings);
    ClearDaemonSettings(&read);
    return status;
  }
  ClearSecretBytes(&settings->email, sizeof settings->email);
  ClearSecretBytes(&settings->text, sizeof settings->text);
  *settings = read;
  ClearSecretBytes(&read.email, sizeof read.email);
  ClearSecretBytes(&read.text, sizeof read.text);
  // Writes back the defaults chosen above. If that fails the settings just read still apply, so it
  // is only logged.
  if (domain->HasPendingChanges()) {
    std::string error;
    if (!domain->Synchronize(&error)) DaemonLog("Failed to sync prefs file.\n");
  }
  return kStatusOK;
}

// Sets both dates before one Synchronize call, so they are stored together; false tells the caller
// that storing failed.
bool SaveCheckDates(PreferenceDomain* domain, int64_t lastCheckTime, int64_t lastReportTime) {
  domain->SetInteger(prefkeys::kHWCheckLastDateTime, int32_t(lastCheckTime));
  domain->SetInteger(prefkeys::kHWReportLastDateTime, int32_t(lastReportTime));
  std::string error;
  if (!domain->Synchronize(&error)) {
    DaemonLog("Could not update prefs file.\n");
    return false;
  }
  return true;
}
