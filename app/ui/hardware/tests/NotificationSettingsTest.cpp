// The notification settings as the mail dialogs and the Hardware view keep them: every field
// written and read back through the preference file, the password only ever scrambled there,
// the checks a dialog makes before saving or sending, the copy rules of the two settings sets,
// the carrier list and the daemon's test-mail record.
#include <gtest/gtest.h>

#include <QString>
#include <cstring>

#include "NotificationSettings.h"
#include "TempDir.h"
#include "host/LegacyPrefsFile.h"

namespace {

namespace K = prefkeys;

// The baseline of the tests here: complete for both sets, so a test that changes one field knows
// that field is the cause. The subject holds two-byte characters to show that text survives as
// UTF-8.
MailDialogFields FullFields() {
  MailDialogFields f;
  f.recipients = "you@example.org, them@example.org";
  f.subject = QString::fromUtf8("Disk \xc3\xa9t\xc3\xa9 report");
  f.sender = "me@example.org";
  f.server = "smtp.example.org";
  f.portText = "587";
  f.useSSL = true;
  f.useAuthentication = true;
  f.account = "me";
  f.password = "Tr0ub4dor&3";
  return f;
}

// Recipients are compared for the e-mail set alone, since the text message set does not store
// them. Each check is an EXPECT, so one run reports every field that differs.
void ExpectSameFields(const MailDialogFields& a, const MailDialogFields& b, int set) {
  if (set == kEmailSettingsSet) {
    EXPECT_EQ(a.recipients, b.recipients);
  }
  EXPECT_EQ(a.subject, b.subject);
  EXPECT_EQ(a.sender, b.sender);
  EXPECT_EQ(a.server, b.server);
  EXPECT_EQ(a.portText, b.portText);
  EXPECT_EQ(a.useSSL, b.useSSL);
  EXPECT_EQ(a.useAuthentication, b.useAuthentication);
  EXPECT_EQ(a.account, b.account);
  EXPECT_EQ(a.password, b.password);
}

TEST(NotificationSettings, EverySettingOfBothSetsReadsBackFromTheFileWithThePasswordScrambled) {
  for (int set : {kEmailSettingsSet, kTextMessageSettingsSet}) {
    SCOPED_TRACE(set);
    bwtest::TempDir dir;
    const MailDialogFields saved = FullFields();
    {
      // The writing domain lives only in this block. The checks below use a second domain loaded
      // from the same folder, so they see what reached the file and not values left in memory.
      PreferenceDomain domain("com.zarvex.Brindlewick", dir.Path());
      domain.Load();
      std::string error;
      ASSERT_TRUE(SaveMailFields(&domain, set, saved, &error)) << error;
    }
    PreferenceDomain reread("com.zarvex.Brindlewick", dir.Path());
    ASSERT_EQ(reread.Load(), PreferenceFileState::kRead);
    ExpectSameFields(LoadMailFields(reread, set), saved, set);
    // Searches the raw bytes of the file instead of going through the loader, which would
    // unscramble the password and hide whether it had been written plainly.
    const std::string file = bwtest::ReadFileBytes(reread.FilePath());
    EXPECT_EQ(file.find("Tr0ub4dor"), std::string::npos) << "the password is never stored in clear";
    // The other set is untouched; only set 0 keeps recipients.
    EXPECT_TRUE(IsEmailConfigSetEmpty(reread, 1 - set));
    // Compares two truths, so it checks both directions: the key has to exist after saving set 0
    // and has to be absent after saving set 1.
    EXPECT_EQ(reread.Value(K::kHWCheckEmailRecipients) != nullptr, set == kEmailSettingsSet);

    // Saving again with an empty password field keeps the stored password.
    MailDialogFields again = saved;
    // An empty password field means unchanged, not erased. Authentication is switched off in the
    // same save to show that the other fields are still written and that the stored password
    // outlives the switch.
    again.password.clear();
    again.useAuthentication = false;
    std::string error;
    ASSERT_TRUE(SaveMailFields(&reread, set, again, &error)) << error;
    // Loaded while the domain that saved is still alive and without a call to Synchronize, so this
    // passes only if SaveMailFields writes the file itself.
    PreferenceDomain third("com.zarvex.Brindlewick", dir.Path());
    third.Load();
    EXPECT_EQ(LoadMailFields(third, set).password, saved.password);
    EXPECT_FALSE(LoadMailFields(third, set).useAuthentication);
  }
}

// The order under test is recipients, subject, sender, server, port, account, password. Several
// cases spoil two fields at once and expect the earlier one: with the server empty and the port
// set to a letter, the answer is the server.
TEST(NotificationSettings, ChecksFailAtTheFirstIncompleteFieldInTheDialogsOrder) {
  struct Case {
    const char* name;
    int set;
    // Edits a fresh copy of the complete fields, so no case sees the changes of another.
    std::function<void(MailDialogFields*)> change;
    std::optional<MailField> failing;
  };
  // The port is read as a leading number: a blank before 25 and words after it are accepted, while
  // 0 or no digits fail. The password limit is 63 bytes of UTF-8, not characters: 63 letters pass,
  // but 32 accented letters of two bytes each make 64 and fail. Recipients are asked for only in
  // set 0 and only while their field is visible.
  const std::vector<Case> cases = {
      {"complete", 0, [](MailDialogFields*) {}, std::nullopt},
      {"no recipients", 0, [](MailDialogFields* f) { f->recipients.clear(); f->subject.clear(); }, MailField::kRecipients},
      {"hidden recipients may stay empty", 0,
       [](MailDialogFields* f) { f->recipients.clear(); f->recipientsVisible = false; }, std::nullopt},
      {"text set asks no recipients", 1, [](MailDialogFields* f) { f->recipients.clear(); }, std::nullopt},
      {"subject before sender", 1, [](MailDialogFields* f) { f->subject.clear(); f->sender.clear(); }, MailField::kSubject},
      {"sender", 0, [](MailDialogFields* f) { f->sender.clear(); f->server.clear(); }, MailField::kSender},
      {"server before port", 0, [](MailDialogFields* f) { f->server.clear(); f->portText = "x"; }, MailField::kServer},
      {"port without digits", 0, [](MailDialogFields* f) { f->portText = "smtp"; }, MailField::kPort},
      {"port of 0", 0, [](MailDialogFields* f) { f->portText = "0"; }, MailField::kPort},
      {"port with trailing text", 0, [](MailDialogFields* f) { f->portText = " 25 (plain)"; }, std::nullopt},
      {"account before password", 0, [](MailDialogFields* f) { f->account.clear(); f->password.clear(); }, MailField::kAccount},
      {"password with authentication", 0, [](MailDialogFields* f) { f->password.clear(); }, MailField::kPassword},
      {"no account needed without authentication", 0,
       [](MailDialogFields* f) { f->useAuthentication = false; f->account.clear(); f->password.clear(); }, std::nullopt},
      {"63-byte password fits", 0, [](MailDialogFields* f) { f->password = QString(63, u'p'); }, std::nullopt},
      {"64-byte password does not fit", 0, [](MailDialogFields* f) { f->password = QString(64, u'p'); }, MailField::kPassword},
      {"32 two-byte characters do not fit", 0,
       [](MailDialogFields* f) { f->password = QString(32, QChar(0xe9)); }, MailField::kPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailDialogFields fields = FullFields();
    c.change(&fields);
    EXPECT_EQ(ValidateMailFields(fields, c.set), c.failing);
  }
}

// A password over the limit makes the whole save fail with an error. Storing its first 63 bytes
// instead would look like success and then fail at every login.
TEST(NotificationSettings, ATooLongPasswordIsNeverStoredCut) {
  bwtest::TempDir dir;
  PreferenceDomain domain("com.zarvex.Brindlewick", dir.Path());
  domain.Load();
  std::string error;
  ASSERT_TRUE(SaveMailFields(&domain, 0, FullFields(), &error));
  MailDialogFields longer = FullFields();
  longer.password = QString(64, u'p');
  EXPECT_FALSE(SaveMailFields(&domain, 0, longer, &error));
  EXPECT_FALSE(error.empty());
  // Reads the same domain object again, so it shows that the refused save left the values in
  // memory alone too.
  EXPECT_EQ(LoadMailFields(domain, 0).password, FullFields().password);
}

// A copy needs a source that holds something, two different sets and a known destination. A
// destination already in use is replaced only when onlyIfUnset is false. Each case starts in its
// own folder, so no set is left over from the case before.
TEST(NotificationSettings, SetCopiesFollowTheirRules) {
  struct Case {
    const char* name;
    bool fillSource, fillDestination;
    int source, destination;
    bool onlyIfUnset;
    bool copied;
  };
  const std::vector<Case> cases = {
      {"text set into empty e-mail set", true, false, 1, 0, true, true},
      {"e-mail set into empty text set", true, false, 0, 1, true, true},
      {"never over an existing set when only if unset", true, true, 1, 0, true, false},
      {"over an existing set when asked", true, true, 1, 0, false, true},
      {"empty source", false, false, 1, 0, true, false},
      {"same set", true, false, 0, 0, false, false},
      {"unknown set", true, false, 1, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bwtest::TempDir dir;
    PreferenceDomain domain("com.zarvex.Brindlewick", dir.Path());
    domain.Load();
    std::string error;
    MailDialogFields source = FullFields();
    if (c.fillSource) {
      ASSERT_TRUE(SaveMailFields(&domain, c.source, source, &error));
    }
    MailDialogFields existing = FullFields();
    // Server, port and password differ from those of the source. In the case that copies over an
    // existing set, the checks below can therefore tell replaced values from ones left standing.
    existing.server = "existing.example.org";
    existing.portText = "25";
    existing.password = "old";
    // Filling a destination that is also the source would overwrite the values saved just above.
    if (c.fillDestination && c.destination != c.source) {
      ASSERT_TRUE(SaveMailFields(&domain, c.destination, existing, &error));
    }
    EXPECT_EQ(CopyEmailConfigSet(&domain, c.source, c.destination, c.onlyIfUnset), c.copied);
    if (c.copied) {
      // Brings the copied values to the file before a second domain loads it, so the comparison
      // covers the stored form, including the scrambled password.
      ASSERT_TRUE(domain.Synchronize(&error));
      PreferenceDomain reread("com.zarvex.Brindlewick", dir.Path());
      reread.Load();
      const MailDialogFields copy = LoadMailFields(reread, c.destination);
      EXPECT_EQ(copy.server, source.server);
      EXPECT_EQ(copy.portText, source.portText);
      EXPECT_EQ(copy.password, source.password);
      EXPECT_EQ(copy.useAuthentication, source.useAuthentication);
    }
  }
}

TEST(NotificationSettings, ARemovedSetLeavesTheFileAndAnUnsetPortIsNotCopied) {
  bwtest::TempDir dir;
  PreferenceDomain domain("com.zarvex.Brindlewick", dir.Path());
  domain.Load();
  // A server alone is enough for set 1 to count as filled, so the copy goes ahead although the
  // port is 0 and no other setting was stored.
  domain.SetString(K::kHWCheckTextEmailSMTPServer, "smtp.example.org");
  domain.SetInteger(K::kHWCheckTextEmailSMTPPort, 0);
  ASSERT_TRUE(CopyEmailConfigSet(&domain, 1, 0, true));
  EXPECT_EQ(domain.Value(K::kHWCheckEmailSMTPPort), nullptr) << "a port of 0 is not copied";
  // Starts as true so that the false checked below has to come from GetBoolean. The source never
  // stored this flag, yet the copy has to write it: a missing flag arrives as an explicit false.
  bool auth = true;
  EXPECT_TRUE(domain.GetBoolean(K::kHWCheckEmailUseAuth, &auth));
  EXPECT_FALSE(auth) << "the authentication flag is copied always";
  std::string error;
  // Puts the copied set into the file first. Without this step, the removal would have nothing to
  // take out of the file, and the check after reloading would prove less.
  ASSERT_TRUE(domain.Synchronize(&error));
  RemoveEmailConfigSet(&domain, 0);
  ASSERT_TRUE(domain.Synchronize(&error));
  PreferenceDomain reread("com.zarvex.Brindlewick", dir.Path());
  reread.Load();
  EXPECT_TRUE(IsEmailConfigSetEmpty(reread, 0));
  // Set 1 was the source of the copy and has to survive the removal of set 0.
  EXPECT_FALSE(IsEmailConfigSetEmpty(reread, 1));
  EXPECT_TRUE(IsEmailConfigSetEmpty(reread, 7)) << "an unknown set is empty";
}

TEST(NotificationSettings, CarrierListJoinsTheBundlesAndTheUsersValidCarriersSorted) {
  bwtest::TempDir dir;
  const std::string list = dir / "SMSGateways.plist";
  // Only the first of the four entries is usable. The others lack a gateway, are not a dictionary,
  // or give the gateway as an integer, and each is skipped without spoiling the rest of the list.
  bwtest::WriteFileBytes(list,
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
                         "<dict><key>Company</key><string>Zeta Mobile</string>"
                         "<key>SMSGatewayAddress</key><string>sms.zeta.example</string></dict>"
                         "<dict><key>Company</key><string>No Gateway</string></dict>"
                         "<string>not a carrier</string>"
                         "<dict><key>Company</key><string>Alpha Tel</string>"
                         "<key>SMSGatewayAddress</key><integer>5</integer></dict>"
                         "</array></plist>\n");
  PreferenceDomain domain("com.zarvex.Brindlewick", dir.Path());
  domain.Load();
  // An empty string and a null QString are different here: the carrier with the empty gateway is
  // kept, while the one with the null gateway does not come back.
  StoreCustomCarriers(&domain, {{"Mine", "txt.mine.example"}, {"Empty", ""}, {"Broken", QString()}});
  std::string error;
  ASSERT_TRUE(domain.Synchronize(&error));
  PreferenceDomain reread("com.zarvex.Brindlewick", dir.Path());
  reread.Load();
  const std::vector<Carrier> carriers = BuildTextGatewayList(list, reread);
  // Four bundle entries and three of the user's leave three carriers: one from the bundle and two
  // from the user. The size check is fatal because the lines below index the vector.
  ASSERT_EQ(carriers.size(), 3u);
  EXPECT_EQ(carriers[0].company, "Empty") << "an empty gateway counts as a value";
  EXPECT_EQ(carriers[1].company, "Mine");
  EXPECT_EQ(carriers[2].company, "Zeta Mobile");
  ASSERT_NE(CarrierNamed(carriers, "Mine"), nullptr);
  // Only the digits of the number are kept, so the plus sign, blanks, brackets and hyphen vanish
  // before the gateway is appended. The two checks that follow show that a missing number or a
  // missing gateway gives an empty address, not half of one.
  EXPECT_EQ(TextMessageAddress("+1 (555) 010-9999", CarrierNamed(carriers, "Mine")->gateway),
            "15550109999@txt.mine.example");
  EXPECT_EQ(TextMessageAddress("", "gw.example"), "");
  EXPECT_EQ(TextMessageAddress("555", ""), "");

  // Without the bundle's list, or with a malformed one, the list is empty, user carriers included.
  EXPECT_TRUE(BuildTextGatewayList("", reread).empty());
  // Cut off in the middle of a dictionary, so the parser has to reject the file as a whole.
  bwtest::WriteFileBytes(list, "<plist><array><dict>");
  EXPECT_TRUE(BundleCarriers(list).empty());
  // A user list of the wrong type reads as none.
  reread.SetString(K::kCustomTextCarrierList, "Mine");
  EXPECT_TRUE(CustomCarriers(reread).empty());
}

TEST(NotificationSettings, TheShippedCarrierListReadsWhole) {
  const std::vector<Carrier> shipped = BundleCarriers(BW_SHIPPED_CARRIERS);
  // An empty list would let the loop below pass without checking anything, so it ends the test
  // here.
  ASSERT_FALSE(shipped.empty());
  for (const Carrier& carrier : shipped) {
    EXPECT_FALSE(carrier.company.isEmpty());
    EXPECT_FALSE(carrier.gateway.isEmpty());
  }
}

TEST(NotificationSettings, TestMailRecordCarriesTheFieldsAndThePasswordOnlyWithAuthentication) {
  MailDialogFields fields = FullFields();
  std::vector<uint8_t> bytes = TestMailRecord(fields);
  // Fatal on a mismatch, because the copy below takes a full record's worth of bytes from this
  // vector.
  ASSERT_EQ(bytes.size(), kLegacyPrefsRecordSize);
  LegacyPrefsRecord record;
  std::memcpy(&record, bytes.data(), sizeof record);
  EXPECT_EQ(record.mVersion, 5u);
  EXPECT_EQ(record.mNotificationMethod, 2u);
  EXPECT_EQ(record.mMail.mMailMethod, 1);
  EXPECT_EQ(record.mMail.mUseAuthentication, 1);
  EXPECT_EQ(record.mMail.mUseSSL, 1);
  EXPECT_EQ(LegacySubjectText(record), fields.subject.toStdString());
  EXPECT_STREQ(record.mMail.mSender, "me@example.org");
  EXPECT_STREQ(record.mMail.mServer, "smtp.example.org");
  EXPECT_STREQ(record.mMail.mAccount, "me");
  EXPECT_STREQ(record.mMail.mPassword, "Tr0ub4dor&3");
  EXPECT_STREQ(record.mMail.mRecipients, "you@example.org, them@example.org");
  // size() counts UTF-16 units, which equals the byte length in the record only because these
  // addresses are plain ASCII.
  EXPECT_EQ(record.mMail.mRecipientsLength, uint32_t(fields.recipients.size()));
  EXPECT_EQ(record.mMail.mPort, 587u);

  // The account and password stay filled in the fields; switching authentication off alone has to
  // keep them out of the record.
  fields.useAuthentication = false;
  fields.sender = QString(200, QChar(0xe9));  // 400 bytes of UTF-8: cut to whole characters
  fields.subject = QString(300, u's');
  // The vector returned here is a temporary that lives until the end of this statement, long
  // enough for the copy. Keeping its data pointer for later use would leave it dangling.
  std::memcpy(&record, TestMailRecord(fields).data(), sizeof record);
  EXPECT_STREQ(record.mMail.mAccount, "");
  EXPECT_STREQ(record.mMail.mPassword, "");
  // 254 bytes are 127 whole characters of two bytes each; a 255th byte would be half a character.
  EXPECT_EQ(std::strlen(record.mMail.mSender), 254u);
  // The 300 letters of the subject are cut to 256, and the length field gives the cut size, not
  // the original one.
  EXPECT_EQ(record.mMail.mSubjectLength, 256u);
}

TEST(NotificationSettings, TestMailAnswersBecomeTheirAlerts) {
  struct Case {
    int32_t status;
    std::string reply;
    int32_t alert;
    QString parameter;
  };
  // Success takes both a status of 0 and an empty reply. A reply with status 0 is still a failure,
  // and its text is passed on unchanged, markup included. With no reply, the parameter is the
  // status as a decimal number, negative ones too.
  for (const Case& c : std::vector<Case>{{0, "", kAlertTestMailSent, ""},
                                         {7014, "", kAlertTestMailFailed, "7014"},
                                         {0, "<b>550 relay denied</b>", kAlertTestMailFailed, "<b>550 relay denied</b>"},
                                         {-2, "", kAlertTestMailFailed, "-2"}}) {
    const TestMailOutcome outcome = TestMailResult(c.status, c.reply);
    EXPECT_EQ(outcome.alert, c.alert);
    EXPECT_EQ(outcome.parameter, c.parameter);
  }
}

}  // namespace
