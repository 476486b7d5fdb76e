// The settings of the hardware checks' notification methods as the Hardware view and its mail
// dialogs keep them in the application's preference domain: the two SMTP settings sets (0 the
// e-mail method, 1 the text-message method), the carrier list, the fields of a mail dialog
// with their checks, and the test mail's record for the daemon. The password is stored only
// scrambled; the clear text lives in the dialog and in the test mail's record only.
#pragma once
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PreferenceDomain.h"
#include "host/PreferenceKeys.h"

inline constexpr int kEmailSettingsSet = 0;
inline constexpr int kTextMessageSettingsSet = 1;

// Numbered alerts of the mail dialogs.
inline constexpr int32_t kAlertSettingsIncomplete = 3501;
inline constexpr int32_t kAlertTestMailSent = 3502;
inline constexpr int32_t kAlertTestMailFailed = 3504;

// The seven keys of a set, or null for another number.
const prefkeys::SmtpSetKeys* EmailConfigSetKeys(int set);
// Whether none of the set's keys has a value (an unknown set is empty).
bool IsEmailConfigSetEmpty(const PreferenceDomain& domain, int set);
void RemoveEmailConfigSet(PreferenceDomain* domain, int set);
// Copies one set onto the other: the texts and the scrambled password when they have a
// value, the port when not 0, the authentication flag always. Refused (false) for equal or
// unknown sets, an empty source, or, with onlyIfDestinationUnset, a destination with values.
bool CopyEmailConfigSet(PreferenceDomain* domain, int source, int destination, bool onlyIfDestinationUnset);

// A carrier: its name and the domain its gateway takes text messages as mail at.
struct Carrier {
  QString company;
  QString gateway;
};
// Carriers of a property-list array: entries that are no dictionary or lack a string under
// "Company" or "SMSGatewayAddress" are dropped (an empty string counts as a value).
std::vector<Carrier> ValidCarriers(const PropertyListNode* array);
// The carriers of the bundle's list file (empty when it is missing or malformed).
std::vector<Carrier> BundleCarriers(const std::string& listFile);
// The bundle's carriers with the user's, invalid ones dropped, sorted by name. Without the
// bundle's list the whole list is empty.
std::vector<Carrier> BuildTextGatewayList(const std::string& listFile, const PreferenceDomain& domain);
// The first carrier of that name, or null.
const Carrier* CarrierNamed(const std::vector<Carrier>& carriers, const QString& name);
// Stores the user's carriers (invalid ones dropped) under BKPrefCustomTextCarrierList.
void StoreCustomCarriers(PreferenceDomain* domain, const std::vector<Carrier>& carriers);
// The user's carriers as stored.
std::vector<Carrier> CustomCarriers(const PreferenceDomain& domain);
// The address text messages go to: the phone's digits, "@" and the gateway; empty when the
// phone has no text or the carrier no gateway.
QString TextMessageAddress(const QString& phone, const QString& gateway);

// The fields of a mail dialog.
enum class MailField { kRecipients, kSubject, kSender, kServer, kPort, kAccount, kPassword };
struct MailDialogFields {
  QString recipients;
  bool recipientsVisible = true;  // the text-message dialog shows a fixed recipient
  QString subject, sender, server, portText;
  bool useSSL = false;
  bool useAuthentication = false;
  QString account;
  QString password;  // clear text, never stored as such
};

// The integer value of a port text: its leading number (blanks and a sign allowed), 0 when
// it starts with no digit or does not fit.
int32_t PortValue(const QString& text);
// The first field that keeps the settings from being used, in the dialog's order; none when
// they are complete. A password longer than the scrambled form holds counts as failing.
std::optional<MailField> ValidateMailFields(const MailDialogFields& fields, int set);
// The set's stored settings (the password decoded) as the dialog shows them.
MailDialogFields LoadMailFields(const PreferenceDomain& domain, int set);
// Stores the fields into the set (the recipients with set 0); an empty password keeps the
// stored one. Writes the file. *error says why it could not be written.
bool SaveMailFields(PreferenceDomain* domain, int set, const MailDialogFields& fields, std::string* error);
// The daemon's test-mail record (5,412 bytes, host order) of the fields.
std::vector<uint8_t> TestMailRecord(const MailDialogFields& fields);
// The alert a test mail's answer gives: 3502, or 3504 with its parameter.
struct TestMailOutcome {
  int32_t alert;
  QString parameter;
};
TestMailOutcome TestMailResult(int32_t status, const std::string& reply);
