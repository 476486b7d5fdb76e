// The running daemon's notification mail: a scheduled check finds a failing disk and the
// daemon's mail program delivers the notice to a real SMTP server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "DaemonFixture.h"
#include "SmtpSink.h"
#include "TempDir.h"

namespace {

using namespace daemontest;

// Starts the fixture's daemon with its clock hurried less: the mail program's time bound runs on
// that clock, and at the fixture's pace it would be a fraction of a second on a busy machine.
void StartWithMailTime(DaemonFixture* daemon) {
  std::vector<std::string> env = daemon->Environment();
  for (std::string& entry : env)
    if (entry.rfind("BW_SERVER_CLOCK_FACTOR=", 0) == 0) entry = "BW_SERVER_CLOCK_FACTOR=20";
  const std::string log = daemon->ErrorLog();
  daemon->pid = fork();
  if (daemon->pid != 0) return;
  if (FILE* file = fopen(log.c_str(), "a")) dup2(fileno(file), 2);
  std::vector<char*> argv{const_cast<char*>(daemon->program.c_str()), nullptr};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve(daemon->program.c_str(), argv.data(), envp.data());
  _exit(127);
}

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
  StartWithMailTime(&daemon);  // as the login entry starts it: no argument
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
