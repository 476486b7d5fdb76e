// The test mail of the mail settings dialog through the real daemon and its mail program to a
// real SMTP server: what arrives, and how a refusal and an unusable login come back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <filesystem>

#include "EmailConfigWindowController.h"
#include "GuiTestSupport.h"
#include "HardwareDaemonBench.h"
#include "SmtpSink.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

struct DeliveryAlerts {
  std::vector<std::pair<int32_t, QString>> shown;
  DeliveryAlerts() {
    EmailConfigWindowController::SetAlertSinkForTesting(
        [this](int32_t number, const QString& text) { shown.emplace_back(number, text); });
  }
  ~DeliveryAlerts() { EmailConfigWindowController::SetAlertSinkForTesting(nullptr); }
};

constexpr char kDeliveryDomain[] = "com.zarvex.Brindlewick";
constexpr char kDeliveryPassword[] = "Pw-only-in-memory;7";

// The path of a file under folder that holds text; empty when none does.
std::string FileHolding(const std::string& folder, const std::string& text) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    if (bwtest::ReadFileBytes(it->path().string()).find(text) != std::string::npos) return it->path().string();
  }
  return {};
}

TEST(TestMailDelivery, TheDaemonsTestMailArrivesOrItsRefusalComesBackAsAlert3504) {
  guitest::EnsureApplication();
  struct Case {
    const char* name;
    const char* recipient;
    bool login;  // a login asked for: never sent to a server without TLS
    int32_t alert;
    const char* answer;  // in the failure's text
  };
  const std::vector<Case> cases = {
      {"accepted recipient", "you@example.org", false, kAlertTestMailSent, ""},
      {"refused recipient", "refused@example.org", false, kAlertTestMailFailed, "550"},
      {"login to a server without TLS", "you@example.org", true, kAlertTestMailFailed, "Mail not sent"},
  };
  hwtest::HardwareDaemonBench bench({});
  // The mail program's time bound runs on the daemon's clock: hurried less than the bench's, so
  // that it stays seconds long on a busy machine.
  for (std::string& entry : bench.settings.extraEnvironment)
    if (entry.rfind("BW_SERVER_CLOCK_FACTOR=", 0) == 0) entry = "BW_SERVER_CLOCK_FACTOR=20";
  const std::string mailer = bench.bundle + "/Contents/Helpers/Mailer";
  ASSERT_TRUE(fs::exists(BW_BUILT_BUNDLE "/Contents/Helpers/Mailer")) << "build the Mailer target";
  fs::copy_file(BW_BUILT_BUNDLE "/Contents/Helpers/Mailer", mailer);
  chmod(mailer.c_str(), 0755);
  bwtest::SmtpSink server(bench.fixture.dir / "smtp");
  ASSERT_TRUE(server.Started()) << server.Error();
  PreferenceDomain domain(kDeliveryDomain, bench.fixture.dir / "config/brindlewick");
  domain.Load();
  PlixDaemonComm link(bench.settings);
  ASSERT_EQ(link.Start(), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryAlerts alerts;
    const size_t before = server.Mails().size();
    EmailConfigWindowController dialog(kEmailSettingsSet, &domain, "");
    dialog.RecipientsField()->setText(c.recipient);
    dialog.SubjectField()->setText("Disk report");
    dialog.FromField()->setText("me@example.org");
    dialog.ServerField()->setText("127.0.0.1");
    dialog.PortField()->setText(QString::number(server.Port()));
    dialog.UseAuthCheckbox()->setChecked(c.login);
    if (c.login) {
      dialog.AccountField()->setText("me");
      dialog.PasswordField()->setText(kDeliveryPassword);
    }
    dialog.SendTestEmailAction();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].first, c.alert) << alerts.shown[0].second.toStdString();
    if (c.alert == kAlertTestMailSent) {
      ASSERT_TRUE(server.WaitForMails(before + 1, 10));
      const bwtest::ReceivedMail mail = bwtest::SplitReceivedMail(server.Mails().back());
      EXPECT_NE(mail.headers.find("X-Envelope-From: me@example.org\r\n"), std::string::npos) << mail.headers;
      EXPECT_NE(mail.headers.find("X-Envelope-To: you@example.org\r\n"), std::string::npos) << mail.headers;
      EXPECT_NE(mail.headers.find("\r\nSubject: Disk report\r\n"), std::string::npos) << mail.headers;
      EXPECT_NE(mail.headers.find("\r\nTo: you@example.org\r\n"), std::string::npos) << mail.headers;
      EXPECT_NE(mail.body.find("This is a test message from the Brindlewick hardware monitor."), std::string::npos)
          << mail.body;
    } else {
      EXPECT_TRUE(alerts.shown[0].second.contains(c.answer)) << alerts.shown[0].second.toStdString();
      EXPECT_EQ(server.Mails().size(), before) << "nothing was delivered";
    }
  }
  link.Stop();
  EXPECT_EQ(FileHolding(bench.fixture.dir.Path(), kDeliveryPassword), "") << "the password is stored in clear";
}

}  // namespace
