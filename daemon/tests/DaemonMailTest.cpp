// The running daemon's notification mail: a scheduled check finds a failing disk and the
// daemon's mail program delivers the notice to a real SMTP server.
#include <gtest/gtest.h>
#include <signal.h>

#include "DaemonFixture.h"
#include "SmtpSink.h"
#include "Subprocess.h"

namespace {

using namespace daemontest;

TEST(DaemonMailTest, AFailingDiskIsMailedThroughTheMailerToTheServer) {
  DaemonFixture daemon({{"sda", "SER-A", "First Disk", ReaderPlay::kFailing}});
  bwtest::SmtpSink server(daemon.dir / "smtp");
  ASSERT_TRUE(server.Started()) << server.Error();
  daemon.WritePreferences(
      "<key>BKPrefHWCheckAutomatically</key><true/>\n<key>BKPrefCheckAtLogin</key><true/>\n"
      "<key>BKPrefHWCheckFrequency</key><integer>2</integer>\n"
      "<key>BKPrefHWCheckNotifyByEmail</key><true/>\n"
      "<key>BKPrefHWCheckEmailRecipients</key><string>owner@example.org, second@example.org</string>\n"
      "<key>BKPrefHWCheckEmailSubject</key><string>Disk report</string>\n"
      "<key>BKPrefHWCheckEmailFrom</key><string>daemon@example.org</string>\n"
      "<key>BKPrefHWCheckEmailSMTPServer</key><string>127.0.0.1</string>\n"
      "<key>BKPrefHWCheckEmailSMTPPort</key><integer>" + std::to_string(server.Port()) + "</integer>\n");
  daemon.Start({});
  ASSERT_TRUE(daemon.WaitForPort());
  ASSERT_TRUE(server.WaitForMails(1, 60)) << bwtest::ReadFileBytes(daemon.ErrorLog());
  const bwtest::ReceivedMail mail = bwtest::SplitReceivedMail(server.Mails()[0]);
  EXPECT_NE(mail.headers.find("X-Envelope-From: daemon@example.org\r\n"), std::string::npos) << mail.headers;
  EXPECT_NE(mail.headers.find("X-Envelope-To: owner@example.org,second@example.org\r\n"), std::string::npos)
      << mail.headers;
  EXPECT_NE(mail.headers.find("\r\nSubject: Disk report\r\n"), std::string::npos) << mail.headers;
  EXPECT_EQ(mail.body.rfind("Disk: First Disk (serial number SER-A", 0), 0u) << mail.body;
  EXPECT_NE(mail.body.find("reports that it is failing."), std::string::npos) << mail.body;
  EXPECT_NE(mail.body.find("\nComputer:\n"), std::string::npos) << "the machine's identity ends the mail";
  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.WaitForExit(10), 0);
  EXPECT_EQ(server.Mails().size(), 1u) << "one failing disk, one mail";
}

}  // namespace
