// The keys of the application's preference domain that the application and the
// hardware-monitoring daemon share, their SMTP settings sets, and the values written on the
// first launch. A key that was never written reads as NO, 0 or no string; a value of the
// wrong type reads as missing.
#pragma once
#include <array>
#include <string>

class PreferenceDomain;

namespace prefkeys {

inline constexpr char kConvertedOldPrefs[] = "BKPrefConvertedOldPrefs";
inline constexpr char kDefaultReportSetting[] = "BKPrefDefaultReportSetting";
inline constexpr char kDefaultFTReportSetting[] = "BKPrefDefaultFTReportSetting";
inline constexpr char kDontPlaySounds[] = "BKPrefDontPlaySounds";
inline constexpr char kHWCheckAutomatically[] = "BKPrefHWCheckAutomatically";
inline constexpr char kHWCheckFrequency[] = "BKPrefHWCheckFrequency";
inline constexpr char kHWCheckLastDateTime[] = "BKPrefHWCheckLastDateTime";
inline constexpr char kHWReportLastDateTime[] = "BKPrefHWReportLastDateTime";
inline constexpr char kCheckSpareBlocks[] = "BKPrefCheckSpareBlocks";
inline constexpr char kCentTempThreshold[] = "BKPrefCentTempThreshold";
inline constexpr char kAlwaysNotify[] = "BKPrefAlwaysNotify";
inline constexpr char kCheckAtLogin[] = "BKPrefCheckAtLogin";
inline constexpr char kCheckAtLogout[] = "BKPrefCheckAtLogout";
inline constexpr char kHWCheckNotifyByAlert[] = "BKPrefHWCheckNotifyByAlert";
inline constexpr char kHWCheckNotifyByEmail[] = "BKPrefHWCheckNotifyByEmail";
inline constexpr char kHWCheckNotifyByAppleScript[] = "BKPrefHWCheckNotifyByAppleScript";
inline constexpr char kHWCheckNotifyByTextMessage[] = "BKPrefHWCheckNotifyByTextMessage";
inline constexpr char kHWCheckEmailRecipients[] = "BKPrefHWCheckEmailRecipients";
inline constexpr char kHWCheckEmailSubject[] = "BKPrefHWCheckEmailSubject";
inline constexpr char kHWCheckEmailFrom[] = "BKPrefHWCheckEmailFrom";
inline constexpr char kHWCheckEmailSMTPServer[] = "BKPrefHWCheckEmailSMTPServer";
inline constexpr char kHWCheckEmailSMTPPort[] = "BKPrefHWCheckEmailSMTPPort";
inline constexpr char kHWCheckEmailUseSSL[] = "BKPrefHWCheckEmailUseSSL";
inline constexpr char kHWCheckEmailUseAuth[] = "BKPrefHWCheckEmailUseAuth";
inline constexpr char kHWCheckEmailAuthAccount[] = "BKPrefHWCheckEmailAuthAccount";
// The account's password in the scramble codec's form, never in the clear.
inline constexpr char kHWCheckEmailWindowSettings[] = "BKPrefHWCheckEmailWindowSettings";
inline constexpr char kHWCheckAppleScriptPath[] = "BKPrefHWCheckAppleScriptPath";
inline constexpr char kHWCheckTextPhoneNumber[] = "BKPrefHWCheckTextPhoneNumber";
inline constexpr char kHWCheckTextEmailCarrier[] = "BKPrefHWCheckTextEmailCarrier";
inline constexpr char kHWCheckTextEmailSubject[] = "BKPrefHWCheckTextEmailSubject";
inline constexpr char kHWCheckTextEmailFrom[] = "BKPrefHWCheckTextEmailFrom";
inline constexpr char kHWCheckTextEmailSMTPServer[] = "BKPrefHWCheckTextEmailSMTPServer";
inline constexpr char kHWCheckTextEmailSMTPPort[] = "BKPrefHWCheckTextEmailSMTPPort";
inline constexpr char kHWCheckTextEmailUseSSL[] = "BKPrefHWCheckTextEmailUseSSL";
inline constexpr char kHWCheckTextEmailUseAuth[] = "BKPrefHWCheckTextEmailUseAuth";
inline constexpr char kHWCheckTextEmailAuthAccount[] = "BKPrefHWCheckTextEmailAuthAccount";
inline constexpr char kHWCheckTextEmailWindowSettings[] = "BKPrefHWCheckTextEmailWindowSettings";
// An array of dictionaries with string values under kCarrierCompany and kCarrierGateway.
inline constexpr char kCustomTextCarrierList[] = "BKPrefCustomTextCarrierList";
inline constexpr char kCarrierCompany[] = "Company";
inline constexpr char kCarrierGateway[] = "SMSGatewayAddress";

// The seven keys of one SMTP settings set, in one order for both sets: subject, sender,
// server, port, authentication, account, scrambled password. SSL and the recipients belong
// to no set.
using SmtpSetKeys = std::array<const char*, 7>;
inline constexpr SmtpSetKeys kEmailSet{kHWCheckEmailSubject,    kHWCheckEmailFrom,        kHWCheckEmailSMTPServer,
                                       kHWCheckEmailSMTPPort,   kHWCheckEmailUseAuth,     kHWCheckEmailAuthAccount,
                                       kHWCheckEmailWindowSettings};
inline constexpr SmtpSetKeys kTextMessageSet{kHWCheckTextEmailSubject,  kHWCheckTextEmailFrom,
                                             kHWCheckTextEmailSMTPServer, kHWCheckTextEmailSMTPPort,
                                             kHWCheckTextEmailUseAuth,  kHWCheckTextEmailAuthAccount,
                                             kHWCheckTextEmailWindowSettings};
// Set 0 is the e-mail set, set 1 the text-message set.
inline constexpr std::array<SmtpSetKeys, 2> kSmtpSets{kEmailSet, kTextMessageSet};

}  // namespace prefkeys

// On the first launch, when the domain has no file yet: automatic checks on every
// frequency code 2, notification by alert only. The values are written into the file (not
// merely assumed), so the daemon reads them too. True when they were written; false when the
// file exists already (nothing is changed) or could not be written (*error then says why).
bool WriteFirstLaunchDefaults(PreferenceDomain* domain, std::string* error);
