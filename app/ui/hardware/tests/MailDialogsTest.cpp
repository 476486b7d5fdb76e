// The mail settings dialogs and the carrier list dialog on screen (offscreen): filled from
// the preference file, saved back into it, the first incomplete field focused with alert
// 3501, the text message's recipient, and a test mail through the real daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>

#include "GuiTestSupport.h"
#include "EmailConfigWindowController.h"
#include "HardwareDaemonBench.h"
#include "SMSGatewaysWindowController.h"
#include "TempDir.h"

namespace {

using guitest::EnsureApplication;

// Collects the mail dialogs' alerts, number and text, in place of showing them. The sink is shared
// by all the dialogs and holds this object's address, so the destructor clears it; two of these
// alive at once would replace each other's sink.
struct Alerts {
  std::vector<std::pair<int32_t, QString>> shown;
  Alerts() {
    EmailConfigWindowController::SetAlertSinkForTesting(
        [this](int32_t number, const QString& text) { shown.emplace_back(number, text); });
  }
  ~Alerts() { EmailConfigWindowController::SetAlertSinkForTesting(nullptr); }
};

constexpr char kDomain[] = "com.zarvex.Brindlewick";

// Fills in a complete set that passes the checks, so a test can spoil one field and know which one
// fails. Authentication is switched on, which makes the account and password required.
void FillDialog(EmailConfigWindowController* dialog) {
  dialog->RecipientsField()->setText("you@example.org");
  dialog->SubjectField()->setText("Disk report");
  dialog->FromField()->setText("me@example.org");
  dialog->ServerField()->setText("smtp.example.org");
  dialog->PortField()->setText("2525");
  dialog->UseAuthCheckbox()->setChecked(true);
  dialog->AccountField()->setText("me");
  dialog->PasswordField()->setText("s3cret-pass");
}

TEST(MailDialogs, SavedSettingsFillTheDialogAndTheDialogSavesIntoTheFile) {
  EnsureApplication();
  Alerts alerts;
  bwtest::TempDir dir;
  PreferenceDomain domain(kDomain, dir.Path());
  domain.Load();
  {
    EmailConfigWindowController dialog(kEmailSettingsSet, &domain, "");
    dialog.show();
    // The account can be edited only while authentication is ticked; FillDialog ticks it, and the
    // same field is then enabled.
    EXPECT_FALSE(dialog.AccountField()->isEnabled());
    FillDialog(&dialog);
    EXPECT_TRUE(dialog.AccountField()->isEnabled());
    EXPECT_TRUE(dialog.PasswordField()->isEnabled());
    dialog.SaveAction();
    EXPECT_EQ(dialog.result(), 1);
    EXPECT_TRUE(alerts.shown.empty());
  }
  // A fresh domain on the same folder knows only what the save wrote to disk.
  PreferenceDomain reread(kDomain, dir.Path());
  reread.Load();
  // The clear password must not occur anywhere in the file's bytes, while the second dialog has to
  // get the same password back from the stored form.
  EXPECT_EQ(bwtest::ReadFileBytes(reread.FilePath()).find("s3cret-pass"), std::string::npos);
  EmailConfigWindowController again(kEmailSettingsSet, &reread, "");
  EXPECT_EQ(again.RecipientsField()->text(), "you@example.org");
  EXPECT_EQ(again.PortField()->text(), "2525");
  EXPECT_TRUE(again.UseAuthCheckbox()->isChecked());
  EXPECT_EQ(again.PasswordField()->text(), "s3cret-pass");
  EXPECT_EQ(again.PasswordField()->echoMode(), QLineEdit::Password) << "the password is never shown";
}

TEST(MailDialogs, AnIncompleteDialogFocusesTheFailingFieldShowsAlert3501AndSavesNothing) {
  EnsureApplication();
  struct Case {
    const char* name;
    std::function<void(EmailConfigWindowController*)> change;
    MailField focused;
  };
  // Each case spoils one field of a complete dialog. The 64 letters take 64 bytes, more than the
  // scrambled form holds. The port text "smtp" starts with no digit, so it gives port 0, which is
  // refused.
  const std::vector<Case> cases = {
      {"account without password", [](EmailConfigWindowController* d) { d->PasswordField()->clear(); }, MailField::kPassword},
      {"64-byte password", [](EmailConfigWindowController* d) { d->PasswordField()->setText(QString(64, u'x')); },
       MailField::kPassword},
      {"port text without digits", [](EmailConfigWindowController* d) { d->PortField()->setText("smtp"); }, MailField::kPort},
      {"no subject", [](EmailConfigWindowController* d) { d->SubjectField()->clear(); }, MailField::kSubject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The alerts, folder and domain are made anew for each case, so the counts start at 0 and no
    // file is there beforehand.
    Alerts alerts;
    bwtest::TempDir dir;
    PreferenceDomain domain(kDomain, dir.Path());
    domain.Load();
    EmailConfigWindowController dialog(kEmailSettingsSet, &domain, "");
    // The dialog has to be shown first, or the later check that it stays open would prove nothing.
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    FillDialog(&dialog);
    c.change(&dialog);
    dialog.SaveAction();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].first, kAlertSettingsIncomplete);
    EXPECT_EQ(dialog.focusWidget(), dialog.FieldWidget(c.focused));
    EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";
    EXPECT_NE(access(domain.FilePath().c_str(), F_OK), 0) << "nothing saved";
    // A test mail goes through the same checks as a save, so the spoiled field raises a second
    // alert.
    dialog.SendTestEmailAction();
    EXPECT_EQ(alerts.shown.size(), 2u) << "nothing sent either";
  }
}

TEST(MailDialogs, TheTextMessageDialogShowsTheBundleCarriersAddressOnly) {
  EnsureApplication();
  bwtest::TempDir dir;
  const std::string list = dir / "SMSGateways.plist";
  bwtest::WriteFileBytes(list,
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict>"
                         "<key>Company</key><string>Company</string><key>SMSGatewayAddress</key>"
                         "<string>SMSGatewayAddress</string></dict></array></plist>\n");
  PreferenceDomain domain(kDomain, dir.Path());
  domain.Load();
  // The address keeps only the digits, so "+1 555-0100" gives 15550100.
  domain.SetString(prefkeys::kHWCheckTextPhoneNumber, "+1 555-0100");
  domain.SetString(prefkeys::kHWCheckTextEmailCarrier, "Company");
  // The user's own carrier is stored as well, so the second dialog below can show that it is not
  // looked up there.
  StoreCustomCarriers(&domain, {{"Mine", "txt.mine.example"}});
  {
    EmailConfigWindowController dialog(kTextMessageSettingsSet, &domain, list);
    EXPECT_EQ(dialog.RecipientsLabel()->text(), "Recipient:");
    EXPECT_TRUE(dialog.RecipientsField()->isReadOnly());
    EXPECT_EQ(dialog.RecipientsField()->text(), "15550100@SMSGatewayAddress");
    EXPECT_EQ(dialog.windowTitle(), "Text Message Notification Configuration");
    EXPECT_EQ(dialog.SendTestButton()->text(), "Send Test Text");
  }
  // The change is made in the domain's memory only. The recipient is worked out when a dialog is
  // built, so a new one is needed to see it.
  domain.SetString(prefkeys::kHWCheckTextEmailCarrier, "Mine");
  EmailConfigWindowController dialog(kTextMessageSettingsSet, &domain, list);
  EXPECT_EQ(dialog.RecipientsField()->text(), "") << "a carrier of the user's list shows no recipient here";
}

TEST(MailDialogs, TheCarrierListDialogDropsRowsWithoutAGateway) {
  EnsureApplication();
  bwtest::TempDir dir;
  PreferenceDomain domain(kDomain, dir.Path());
  domain.Load();
  StoreCustomCarriers(&domain, {{"Kept", "kept.example"}});
  SMSGatewaysWindowController dialog(&domain);
  ASSERT_EQ(dialog.Gateways()->rowCount(), 1);
  dialog.AddRow();
  // Only the name is set. The gateway cell of this row never gets a value, which is what makes the
  // save drop it.
  dialog.Gateways()->item(1, 0)->setText("No Gateway");
  dialog.AddRow();
  dialog.Gateways()->item(2, 0)->setText("Blank Gateway");
  // Setting an empty text still gives the cell a value, unlike the row above.
  dialog.Gateways()->item(2, 1)->setText("");
  dialog.SaveButtonPressed();
  EXPECT_EQ(dialog.result(), 1);
  PreferenceDomain reread(kDomain, dir.Path());
  reread.Load();
  const std::vector<Carrier> carriers = CustomCarriers(reread);
  // Of the three rows only "No Gateway" is dropped, and the other two keep their order.
  ASSERT_EQ(carriers.size(), 2u);
  EXPECT_EQ(carriers[0].company, "Kept");
  EXPECT_EQ(carriers[1].company, "Blank Gateway") << "an empty text counts as a value";
}

// A port of the loopback interface that nothing listens on.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the system choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Reads back the port the system chose. The socket never listens, and closing it gives the port
  // up, so a connection to it is refused.
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  // The socket address holds the port in network byte order, so it is converted before it goes
  // into the text field.
  return ntohs(address.sin_port);
}

TEST(MailDialogs, ATestMailToAClosedPortShowsTheDaemonsFailureAndNoDaemonShowsItsStatus) {
  EnsureApplication();
  Alerts alerts;
  hwtest::HardwareDaemonBench bench({});
  PreferenceDomain domain(kDomain, bench.fixture.dir / "config/brindlewick");
  domain.Load();
  EmailConfigWindowController dialog(kEmailSettingsSet, &domain, "");
  FillDialog(&dialog);
  // The loopback address keeps the attempt on this machine, with no name lookup.
  dialog.ServerField()->setText("127.0.0.1");
  dialog.PortField()->setText(QString::number(ClosedPort()));
  // With authentication off, the account and password play no part in whether the fields are
  // complete.
  dialog.UseAuthCheckbox()->setChecked(false);

  dialog.SendTestEmailAction();
  ASSERT_EQ(alerts.shown.size(), 1u);
  // No link has been started yet, so the request never reaches a daemon, and the link's own status
  // becomes the alert's parameter.
  EXPECT_EQ(alerts.shown[0], std::make_pair(kAlertTestMailFailed, QString::number(kDaemonNotConnected)));

  PlixDaemonComm link(bench.settings);
  ASSERT_EQ(link.Start(), 0);
  dialog.SendTestEmailAction();
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].first, kAlertTestMailFailed);
  EXPECT_FALSE(alerts.shown[1].second.isEmpty()) << "the daemon's status or text goes with it";
  // Both codes mean the daemon was not reached. Ruling them out shows that this failure came back
  // from the daemon's own attempt to send.
  for (StatusCode linkStatus : {kDaemonNotConnected, kDaemonPortUnreachable})
    EXPECT_NE(alerts.shown[1].second, QString::number(linkStatus)) << "the daemon itself answered";
  link.Stop();
}

}  // namespace
