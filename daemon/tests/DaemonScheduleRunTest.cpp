// Scheduled runs of the daemon program started as the login entry starts it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "DaemonFixture.h"
#include "PreferenceDomain.h"
#include "Subprocess.h"

namespace {

using namespace daemontest;

// Runs the daemon with no argument, as the login entry does, and follows its scheduled checks
// through the logs of the fake reader and of the daemon. Preferences, program path and reader
// deadline are set before Start, and the tests then wait for the port or a log line before they
// act. SIGTERM plays the logout, after which exit status, logs and stored dates are checked. Count
// tallies a text in those logs.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The login entry's command: the daemon itself, with no argument.
std::vector<std::string> AutostartCommand() {
  std::ifstream entry(BW_AUTOSTART_ENTRY);
  std::string line;
  while (std::getline(entry, line)) {
    // The first Exec line wins. It is split at blanks only, without regard to quotes, and a
    // missing file or line gives an empty command, which the size check catches.
    if (line.compare(0, 5, "Exec=") != 0) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> command;
    for (std::string word; words >> word;) command.push_back(word);
    return command;
  }
  return {};
}

TEST(DaemonScheduleRunTest, LoginEntryStartsTheDaemonAlone) {
  std::vector<std::string> command = AutostartCommand();
  ASSERT_EQ(command.size(), 1u);
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole word would be
  // compared.
  EXPECT_EQ(command[0].substr(command[0].rfind('/') + 1), "BrindlewickDaemon");
  EXPECT_EQ(command[0][0], '/');
}

TEST(DaemonScheduleRunTest, LoginAndLogoutRuns) {
  const struct {
    const char* name;
    ReaderPlay second;
    bool logout;
    size_t runs;      // scheduled runs in all: at login, and at logout when that is on
    // False expects the last check date to be absent from the file, because a sleeping disk was
    // not really checked.
    bool datesStored;
  } cases[] = {
      {"healthy disks, check at logout", ReaderPlay::kHealthy, true, 2, true},
      {"a sleeping disk keeps the dates", ReaderPlay::kStandby, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture daemon({{"sda", "SER-A", "First Disk", ReaderPlay::kHealthy}, {"nvme0n1", "SER-N", "Second Disk", c.second}});
    daemon.WritePreferences(
        "<key>BKPrefHWCheckAutomatically</key><true/>\n<key>BKPrefCheckAtLogin</key><true/>\n"
        "<key>BKPrefCheckAtLogout</key>" + std::string(c.logout ? "<true/>" : "<false/>") +
        "\n<key>BKPrefHWCheckFrequency</key><integer>2</integer>\n<key>BKPrefHWCheckNotifyByAlert</key><true/>\n");
    // As the login entry does: no argument.
    daemon.Start({});
    ASSERT_TRUE(daemon.WaitForPort());
    // Disks are checked in name order: "sda" is the login run's last.
    EXPECT_TRUE(DaemonFixture::WaitUntil(10, [&] {
      return Count(bwtest::ReadFileBytes(daemon.ReaderLog()), "read sda") >= 1;
    }));
    ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
    // The logout run happens between the signal and the exit, so logs and preferences are read
    // only after this.
    EXPECT_EQ(daemon.WaitForExit(10), 0);
    std::string log = bwtest::ReadFileBytes(daemon.ReaderLog());
    EXPECT_EQ(Count(log, "read sda"), c.runs) << log;
    EXPECT_EQ(Count(log, "read nvme0n1"), c.runs) << log;
    EXPECT_EQ(Count(bwtest::ReadFileBytes(daemon.ErrorLog()), "Running scheduled hardware tests."), c.runs);
    PreferenceDomain domain("com.zarvex.Brindlewick", daemon.dir.Path() + "/config/brindlewick");
    ASSERT_EQ(domain.Load(), PreferenceFileState::kRead);
    int64_t last = 0;
    EXPECT_EQ(domain.GetInteger("BKPrefHWCheckLastDateTime", &last), c.datesStored);
    if (c.datesStored) {
      // The exact time differs from run to run, so only a lower bound is checked.
      EXPECT_GT(last, 1700000000);
    }
  }
}

TEST(DaemonScheduleRunTest, TerminationEndsTheWaitForAHungReader) {
  DaemonFixture daemon({{"sda", "SER-A", "Hanging Disk", ReaderPlay::kHang}});
  // A long deadline keeps the hanging reader from being given up by itself, so the quick exit can
  // be put down to SIGTERM.
  daemon.readerDeadline = "60";
  daemon.WritePreferences("<key>BKPrefHWCheckAutomatically</key><true/>\n<key>BKPrefCheckAtLogin</key><true/>\n");
  daemon.Start({});
  // Waiting for the log line makes sure the signal arrives while the reader is hanging.
  ASSERT_TRUE(DaemonFixture::WaitUntil(10, [&] { return Count(bwtest::ReadFileBytes(daemon.ReaderLog()), "read sda") == 1; }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.WaitForExit(10), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
}

// The volume the daemon runs from goes away (its file is gone from where it was started).
TEST(DaemonScheduleRunTest, LeavesWhenItsExecutableIsGone) {
  DaemonFixture daemon({{"sda", "SER-A", "Healthy Disk", ReaderPlay::kHealthy}});
  // The test deletes the program it runs, so it works on a copy and leaves the built daemon alone.
  const std::string copy = daemon.dir / "BrindlewickDaemon";
  ASSERT_EQ(bwtest::RunCommand({"cp", BW_HURRIED_DAEMON, copy}).exitCode, 0);
  daemon.program = copy;
  daemon.WritePreferences(
      "<key>BKPrefHWCheckAutomatically</key><true/>\n<key>BKPrefHWCheckFrequency</key><integer>1</integer>\n"
      "<key>BKPrefHWCheckLastDateTime</key><integer>1900000000</integer>\n");
  daemon.Start({});
  ASSERT_TRUE(daemon.WaitForPort());
  // Only the name goes away; the running process keeps its code. No signal or kQuit is sent, so
  // the daemon has to notice the loss itself and leave.
  ASSERT_EQ(unlink(copy.c_str()), 0);
  EXPECT_EQ(daemon.WaitForExit(10), 0);
  EXPECT_NE(bwtest::ReadFileBytes(daemon.ErrorLog()).find("The volume holding the daemon is gone"), std::string::npos);
}

}  // namespace
