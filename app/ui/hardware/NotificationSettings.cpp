/*
 * Moves the mail and carrier settings between the forms they take: keys in the preference domain,
 * the fields of a dialog and the byte record of a test mail. Both mail methods share the code,
 * with a set number choosing the keys through EmailConfigSetKeys. A dialog's values come from
 * LoadMailFields, are checked by ValidateMailFields and go back through SaveMailFields, or into
 * TestMailRecord, whose outcome TestMailResult turns into an alert. Carriers from the bundle and
 * the user's own pass the same check in ValidCarriers before they are merged and sorted.
 */
#include "NotificationSettings.h"

#include <algorithm>
#include <cstring>

#include "common/FoundationAdditions.h"
#include "common/TextUtils.h"
#include "host/LegacyPrefsFile.h"

namespace {

// Positions within a set's array of keys. They must agree with the order of prefkeys::kSmtpSets,
// or values would be read and stored under the wrong keys.
constexpr size_t kSubjectIndex = 0, kSenderIndex = 1, kServerIndex = 2, kPortIndex = 3, kAuthIndex = 4,
                 kAccountIndex = 5, kPasswordIndex = 6;

const char* SslKey(int set) {
  return set == kEmailSettingsSet ? prefkeys::kHWCheckEmailUseSSL : prefkeys::kHWCheckTextEmailUseSSL;
}

QString StringValue(const PreferenceDomain& domain, const char* key) {
  std::string text;
  return domain.GetString(key, &text) ? QString::fromStdString(text) : QString();
}

// The UTF-8 of text cut to at most max bytes without splitting a character, into a field of
// max + 1 bytes.
void CopyUtf8(const QString& text, char* field, size_t max) {
  QByteArray bytes = text.toUtf8();
  // Looks at the first byte left out: while that is a continuation byte (10xxxxxx) the cut lies
  // inside a character and moves back. With max 4, "abcé" is 61 62 63 C3 A9; the cut at 4 meets
  // A9, moves to 3, meets C3 and stops, leaving "abc".
  size_t length = std::min<size_t>(bytes.size(), max);
  while (length > 0 && length < size_t(bytes.size()) && (uint8_t(bytes[qsizetype(length)]) & 0xC0) == 0x80) --length;
  std::memcpy(field, bytes.constData(), length);
  field[length] = 0;
}

}  // namespace

// Null for an unknown set number; the functions below test for it before they touch a key.
const prefkeys::SmtpSetKeys* EmailConfigSetKeys(int set) {
  if (set != kEmailSettingsSet && set != kTextMessageSettingsSet) return nullptr;
  return &prefkeys::kSmtpSets[size_t(set)];
}

// Empty means that none of the keys has a value. A stored empty string or a false still counts as
// set, and an unknown set counts as empty.
bool IsEmailConfigSetEmpty(const PreferenceDomain& domain, int set) {
  const auto* keys = EmailConfigSetKeys(set);
  if (!keys) return true;
  return std::none_of(keys->begin(), keys->end(), [&](const char* key) { return domain.Value(key) != nullptr; });
}

void RemoveEmailConfigSet(PreferenceDomain* domain, int set) {
  if (const auto* keys = EmailConfigSetKeys(set))
    for (const char* key : *keys) domain->RemoveValue(key);
}

// Copies what the source has and answers whether it copied. With onlyIfDestinationUnset, true also
// tells the caller that the destination held nothing before, so RemoveEmailConfigSet can undo the
// copy.
bool CopyEmailConfigSet(PreferenceDomain* domain, int source, int destination, bool onlyIfDestinationUnset) {
  const auto* from = EmailConfigSetKeys(source);
  const auto* to = EmailConfigSetKeys(destination);
  if (!from || !to || source == destination || IsEmailConfigSetEmpty(*domain, source)) return false;
  if (onlyIfDestinationUnset && !IsEmailConfigSetEmpty(*domain, destination)) return false;
  // Values missing in the source are skipped, not stored as empty strings. The password is copied
  // in its scrambled form, which works because both sets use the same rotation.
  for (size_t i : {kSubjectIndex, kSenderIndex, kServerIndex, kAccountIndex, kPasswordIndex}) {
    std::string text;
    if (domain->GetString((*from)[i], &text)) domain->SetString((*to)[i], text);
  }
  int64_t port = 0;
  if (domain->GetInteger((*from)[kPortIndex], &port) && port != 0) domain->SetInteger((*to)[kPortIndex], port);
  bool auth = false;
  domain->GetBoolean((*from)[kAuthIndex], &auth);
  // Written even if the source has no such key, so after a copy the destination no longer counts
  // as empty.
  domain->SetBoolean((*to)[kAuthIndex], auth);
  return true;
}

// Keeps only the entries where both company and gateway are strings and skips the rest, so one bad
// entry does not lose the others. A missing value or one that is not an array gives an empty list.
std::vector<Carrier> ValidCarriers(const PropertyListNode* array) {
  std::vector<Carrier> carriers;
  if (!array || array->kind != PropertyListNode::kArray) return carriers;
  for (const PropertyListNode& entry : array->array) {
    const PropertyListNode* company = entry.Find(prefkeys::kCarrierCompany);
    const PropertyListNode* gateway = entry.Find(prefkeys::kCarrierGateway);
    if (!company || !gateway || company->kind != PropertyListNode::kString || gateway->kind != PropertyListNode::kString)
      continue;
    carriers.push_back({QString::fromStdString(company->text), QString::fromStdString(gateway->text)});
  }
  return carriers;
}

std::vector<Carrier> BundleCarriers(const std::string& listFile) {
  PropertyListNode root;
  if (listFile.empty() || ReadPropertyListTree(listFile.c_str(), size_t(1) << 20, &root, nullptr) != 0) return {};
  return ValidCarriers(&root);
}

std::vector<Carrier> BuildTextGatewayList(const std::string& listFile, const PreferenceDomain& domain) {
  if (listFile.empty()) return {};
  std::vector<Carrier> carriers = BundleCarriers(listFile);
  std::vector<Carrier> custom = CustomCarriers(domain);
  carriers.insert(carriers.end(), custom.begin(), custom.end());
  // The bundle's carriers are placed first and the sort is stable, so for two entries of one
  // company the bundle's stays ahead and is the one CarrierNamed finds. The comparison goes by
  // character code, which puts "Zeta" before "alpha".
  std::stable_sort(carriers.begin(), carriers.end(),
                   [](const Carrier& a, const Carrier& b) { return a.company < b.company; });
  return carriers;
}

// The pointer leads into the vector passed in and is good only while that vector is unchanged.
const Carrier* CarrierNamed(const std::vector<Carrier>& carriers, const QString& name) {
  for (const Carrier& carrier : carriers)
    if (carrier.company == name) return &carrier;
  return nullptr;
}

// Replaces the stored list as a whole, so an empty vector stores an empty array. A null company or
// gateway drops the entry, while an empty string that is not null is kept.
void StoreCustomCarriers(PreferenceDomain* domain, const std::vector<Carrier>& carriers) {
  PropertyListNode array;
  array.kind = PropertyListNode::kArray;
  for (const Carrier& carrier : carriers) {
    if (carrier.company.isNull() || carrier.gateway.isNull()) continue;
    PropertyListNode entry;
    entry.kind = PropertyListNode::kDictionary;
    PropertyListNode company, gateway;
    company.text = carrier.company.toStdString();
    gateway.text = carrier.gateway.toStdString();
    entry.dictionary.push_back({prefkeys::kCarrierCompany, company});
    entry.dictionary.push_back({prefkeys::kCarrierGateway, gateway});
    array.array.push_back(std::move(entry));
  }
  domain->SetValue(prefkeys::kCustomTextCarrierList, std::move(array));
}

std::vector<Carrier> CustomCarriers(const PreferenceDomain& domain) {
  return ValidCarriers(domain.Value(prefkeys::kCustomTextCarrierList));
}

QString TextMessageAddress(const QString& phone, const QString& gateway) {
  if (phone.isEmpty() || gateway.isEmpty()) return QString();
  return QStringLiteral("%1@%2").arg(StringByTrimmingNonDigits(phone), gateway);
}

// Reads leading blanks, a sign and digits, and ignores what follows: " 587x" gives 587. Text
// without digits gives 0, which ValidateMailFields takes as a missing port.
int32_t PortValue(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i].unicode() - u'0');
    // Checked after each digit, so value is at most INT32_MAX before the next multiplication and
    // cannot overflow 64 bits. "2147483648" gives 0.
    if (value > INT32_MAX) return 0;
  }
  return int32_t(negative ? -value : value);
}

// Answers the first field that fails, in the order of the checks, or nothing if all pass. The
// recipients count only for the e-mail set, and only while their field is visible.
std::optional<MailField> ValidateMailFields(const MailDialogFields& fields, int set) {
  struct Required {
    MailField field;
    const QString* text;
    bool visible;
  };
  std::vector<Required> required;
  if (set == kEmailSettingsSet) required.push_back({MailField::kRecipients, &fields.recipients, fields.recipientsVisible});
  required.push_back({MailField::kSubject, &fields.subject, true});
  required.push_back({MailField::kSender, &fields.sender, true});
  required.push_back({MailField::kServer, &fields.server, true});
  for (const Required& r : required)
    if (r.visible && r.text->isEmpty()) return r.field;
  if (PortValue(fields.portText) == 0) return MailField::kPort;
  if (fields.useAuthentication) {
    if (fields.account.isEmpty()) return MailField::kAccount;
    if (fields.password.isEmpty()) return MailField::kPassword;
  }
  // The scrambled form holds this many bytes; a longer password would be stored cut.
  if (fields.password.toUtf8().size() > kScrambleMaxTextBytes) return MailField::kPassword;
  return std::nullopt;
}

MailDialogFields LoadMailFields(const PreferenceDomain& domain, int set) {
  MailDialogFields fields;
  const auto* keys = EmailConfigSetKeys(set);
  if (!keys) return fields;
  if (set == kEmailSettingsSet) fields.recipients = StringValue(domain, prefkeys::kHWCheckEmailRecipients);
  fields.subject = StringValue(domain, (*keys)[kSubjectIndex]);
  fields.sender = StringValue(domain, (*keys)[kSenderIndex]);
  fields.server = StringValue(domain, (*keys)[kServerIndex]);
  int64_t port = 0;
  domain.GetInteger((*keys)[kPortIndex], &port);
  // A port that was never stored appears as "0", which does not pass validation, so the user has
  // to enter one.
  fields.portText = QString::number(port);
  domain.GetBoolean(SslKey(set), &fields.useSSL);
  domain.GetBoolean((*keys)[kAuthIndex], &fields.useAuthentication);
  fields.account = StringValue(domain, (*keys)[kAccountIndex]);
  std::string scrambled;
  char clear[kScrambledTextSize] = {};
  // If the stored text cannot be decoded, the password field stays empty and the other fields are
  // still loaded.
  if (domain.GetString((*keys)[kPasswordIndex], &scrambled) &&
      DecodeScrambledText(scrambled.c_str(), clear, kPasswordScrambleRotation))
    fields.password = QString::fromUtf8(clear);
  std::memset(clear, 0, sizeof clear);
  return fields;
}

bool SaveMailFields(PreferenceDomain* domain, int set, const MailDialogFields& fields, std::string* error) {
  const auto* keys = EmailConfigSetKeys(set);
  if (!keys) return false;
  if (set == kEmailSettingsSet) domain->SetString(prefkeys::kHWCheckEmailRecipients, fields.recipients.toStdString());
  domain->SetString((*keys)[kSubjectIndex], fields.subject.toStdString());
  domain->SetString((*keys)[kSenderIndex], fields.sender.toStdString());
  domain->SetString((*keys)[kServerIndex], fields.server.toStdString());
  domain->SetInteger((*keys)[kPortIndex], PortValue(fields.portText));
  domain->SetBoolean(SslKey(set), fields.useSSL);
  domain->SetBoolean((*keys)[kAuthIndex], fields.useAuthentication);
  domain->SetString((*keys)[kAccountIndex], fields.account.toStdString());
  // An empty password leaves the stored one as it is. The values above are already in the domain
  // when encoding fails, but that path returns before Synchronize.
  if (!fields.password.isEmpty()) {
    QByteArray clear = fields.password.toUtf8();
    char scrambled[kScrambledTextSize] = {};
    const bool encoded = EncodeScrambledText(clear.constData(), scrambled, kPasswordScrambleRotation) != nullptr;
    clear.fill(0);
    if (!encoded) {
      if (error) *error = "The password is too long to be stored.";
      return false;
    }
    domain->SetString((*keys)[kPasswordIndex], scrambled);
  }
  return domain->Synchronize(error);
}

std::vector<uint8_t> TestMailRecord(const MailDialogFields& fields) {
  LegacyPrefsRecord record;
  // Zeroes the padding as well as the fields, since the record is handed over byte by byte. The
  // account and password stay zero when authentication is off.
  std::memset(&record, 0, sizeof record);
  record.mVersion = 5;
  record.mNotificationMethod = 2;
  MailSettingsBlock& mail = record.mMail;
  mail.mMailMethod = kMailMethodMailer;
  mail.mAlwaysOne = 1;
  mail.mUseAuthentication = fields.useAuthentication ? 1 : 0;
  mail.mUseSSL = fields.useSSL ? 1 : 0;
  // The subject is copied as UTF-16, two bytes a unit, and cut at 256 units: 300 units give a
  // length of 256. Its end is marked by mSubjectLength, not by a terminator.
  const qsizetype units = std::min<qsizetype>(fields.subject.size(), 256);
  std::memcpy(mail.mSubject, fields.subject.utf16(), size_t(units) * 2);
  mail.mSubjectLength = uint32_t(units);
  CopyUtf8(fields.sender, mail.mSender, sizeof mail.mSender - 1);
  CopyUtf8(fields.server, mail.mServer, sizeof mail.mServer - 1);
  if (fields.useAuthentication) {
    CopyUtf8(fields.account, mail.mAccount, sizeof mail.mAccount - 1);
    CopyUtf8(fields.password, mail.mPassword, sizeof mail.mPassword - 1);
  }
  CopyUtf8(fields.recipients, mail.mRecipients, sizeof mail.mRecipients - 1);
  // Counted from the field after the cut, and in UTF-16 units rather than bytes: "é" takes two
  // bytes there but counts as one.
  mail.mRecipientsLength = uint32_t(QString::fromUtf8(mail.mRecipients).size());
  mail.mPort = uint32_t(PortValue(fields.portText));
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  // The record may hold the password in clear, so it is zeroed once copied; the returned bytes
  // still contain it.
  std::memset(&record, 0, sizeof record);
  return bytes;
}

// Success needs both a zero status and an empty reply. A status other than 0 is shown as its
// number, even if there is a reply; with status 0, a reply is the failure's wording.
TestMailOutcome TestMailResult(int32_t status, const std::string& reply) {
  if (status != 0) return {kAlertTestMailFailed, QString::number(status)};
  if (!reply.empty()) return {kAlertTestMailFailed, QString::fromUtf8(reply.data(), qsizetype(reply.size()))};
  return {kAlertTestMailSent, QString()};
}
