// Notices on a real session bus (dbus-run-session) to a recording notification service: the
// message and level each result gives, every problem disk of a run told, healthy disks told
// once, the hourly limit, and internal errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "NotifierTestSupport.h"
#include "TempDir.h"

using namespace notifytest;

namespace {

struct NoticeLine {
  std::string title;
  std::string body;
  int urgency;
  int expireMilliseconds;
};

// Only quotes, backslashes and line breaks are escaped, which covers the texts used here; other
// bytes pass unchanged. A quote or backslash gets a backslash first and is then added itself,
// while a line break is replaced by the two characters \n.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The tests compare whole lines, so the order of the fields and the spaces must match what the
// recorder writes.
std::string JsonLine(const NoticeLine& n) {
  return "{\"app\": \"Brindlewick\", \"title\": " + JsonText(n.title) + ", \"body\": " + JsonText(n.body) +
         ", \"actions\": [\"default\", \"OK\"], \"urgency\": " + std::to_string(n.urgency) +
         ", \"expire\": " + std::to_string(n.expireMilliseconds) + "}\n";
}

// One bus and one recorder serve the whole suite, because starting them is slow to repeat. The
// tests therefore share a folder, and SetUp removes the recorded notices before each one.
class NoticeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sDir = new bwtest::TempDir;
    std::vector<std::string> argv = {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3"};
    argv.push_back(ToolPath("notice_recorder.py"));
    argv.push_back(sDir->Path());
    sSession = new BackgroundProgram(argv);
    // If the address does not appear within 20 seconds it stays empty, and SetUp then fails each
    // test with a clear message.
    if (WaitForFile(*sDir / "address", 20)) sAddress = ReadAll(*sDir / "address");
  }
  static void TearDownTestSuite() {
    // The session goes before the folder, since the recorder works with files in it.
    delete sSession;
    delete sDir;
    sSession = nullptr;
    sDir = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(sAddress.empty()) << "the session bus with the recording service did not start";
    // The notifier runs in this process and finds the bus through the environment. TearDown
    // removes the address again so that it does not outlast the test.
    setenv("DBUS_SESSION_BUS_ADDRESS", sAddress.c_str(), 1);
    unlink((*sDir / "notices").c_str());
  }
  void TearDown() override { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

  static std::string Notices() { return ReadAll(*sDir / "notices"); }
  static DaemonNotifier AlertNotifier() {
    DaemonNotifier notifier(Texts);
    notifier.settings.notifyByAlert = true;
    return notifier;
  }

  static inline bwtest::TempDir* sDir = nullptr;
  static inline BackgroundProgram* sSession = nullptr;
  static inline std::string sAddress;
};

constexpr double kNow = 2'000'000'000;

}  // namespace

// Problems are told without alwaysNotify, a healthy disk only with it, and statuses 7020, 7021 and
// 7003 not even then. Problem notices stay for 2,700,000 ms (45 minutes) and healthy ones for
// 300,000 ms (5 minutes). The temperature is given in both units: 60 * 9 / 5 + 32 = 140.0 F.
TEST_F(NoticeTest, EachResultGivesItsMessageLevelAndExpiry) {
  struct Case {
    int32_t status;
    bool alwaysNotify;
    std::string model;
    std::string body;  // empty: nothing is told
    int urgency;
    int expire;
  };
  const std::vector<Case> cases = {
      {7052, false, "Model X", "Disk Model X (SER1) on none is failing.", 2, 2'700'000},
      {7053, false, "Model X", "Disk Model X (SER1) on none is at 140.0 F / 60 C.", 2, 2'700'000},
      {7054, false, "", "Disk unknown model (SER1) on none spare 10/90.", 2, 2'700'000},
      {0, true, "Model X", "Disk Model X (SER1) on none is fine.", 1, 300'000},
      {0, false, "Model X", "", 0, 0},
      {7020, true, "Model X", "", 0, 0},
      {7021, true, "Model X", "", 0, 0},
      {7003, true, "Model X", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.alwaysNotify ? " always" : ""));
    // SetUp clears the notices once for the test, not for each case, so the loop has to do it.
    unlink((*sDir / "notices").c_str());
    DaemonNotifier notifier = AlertNotifier();
    notifier.settings.alwaysNotify = c.alwaysNotify;
    // The clock is 5 seconds past the start of the run, which shows that the report time is taken
    // at delivery and not from BeginRun.
    notifier.clock = [] { return kNow + 5; };
    notifier.BeginRun(kNow);
    notifier.NotifyTestResult({"sdzz", c.model, "SER1"}, c.status, 60, 10, 90);
    const bool delivered = notifier.FinishRun();
    if (c.body.empty()) {
      EXPECT_FALSE(delivered);
      EXPECT_EQ(notifier.lastReportTime, 0);
      EXPECT_EQ(Notices(), "");
    } else {
      EXPECT_TRUE(delivered);
      EXPECT_EQ(notifier.lastReportTime, kNow + 5);
      EXPECT_EQ(Notices(), JsonLine({"Disk check", c.body, c.urgency, c.expire}));
    }
  }
}

// When a run finds problems, each one gets its own notice in the order reported, and the healthy
// disk is left out even with alwaysNotify on.
TEST_F(NoticeTest, EveryProblemDiskOfARunIsToldAndHealthyDisksOnce) {
  DaemonNotifier notifier = AlertNotifier();
  notifier.settings.alwaysNotify = true;
  notifier.BeginRun(kNow);
  notifier.NotifyTestResult({"sdzy", "A", "S1"}, 0, 30, 0, 0);
  notifier.NotifyTestResult({"sdzz", "B", "S2"}, 7052, 30, 0, 0);
  notifier.NotifyTestResult({"nvme9n1", "C", "S3"}, 7053, 70, 0, 0);
  EXPECT_TRUE(notifier.FinishRun());
  EXPECT_EQ(Notices(), JsonLine({"Disk check", "Disk B (S2) on none is failing.", 2, 2'700'000}) +
                           JsonLine({"Disk check", "Disk C (S3) on none is at 158.0 F / 70 C.", 2, 2'700'000}));

  // A run in which all disks are healthy tells so in one notice, after the hour.
  unlink((*sDir / "notices").c_str());
  // No fixed clock is set here, so the second run is placed relative to the recorded report time.
  // At 3601 seconds it is just past the hour.
  notifier.BeginRun(notifier.lastReportTime + 3601);
  notifier.NotifyTestResult({"sdzy", "A", "S1"}, 0, 30, 0, 0);
  notifier.NotifyTestResult({"sdzz", "B", "S2"}, 0, 30, 0, 0);
  EXPECT_TRUE(notifier.FinishRun());
  EXPECT_EQ(Notices(), JsonLine({"Disk check", "Disk A (S1) on none is fine.\nDisk B (S2) on none is fine.", 1, 300'000}));
}

// alwaysNotify is not set, so the first run has nothing to tell and leaves lastReportTime at 0.
// That keeps the limit from silencing the failing disk found two minutes later.
TEST_F(NoticeTest, AHealthyDiskLeavesTheHourFreeAndTheHourHoldsForWholeRuns) {
  DaemonNotifier notifier = AlertNotifier();
  notifier.clock = [] { return kNow; };
  notifier.BeginRun(kNow);
  notifier.NotifyTestResult({"sdzz", "A", "S1"}, 0, 30, 0, 0);
  notifier.NotifyTestResult({"sdzy", "B", "S2"}, 7021, 0, 0, 0);
  EXPECT_FALSE(notifier.FinishRun());
  EXPECT_EQ(notifier.lastReportTime, 0);

  // The next run, minutes later, still tells of a failing disk.
  notifier.BeginRun(kNow + 120);
  notifier.NotifyTestResult({"sdzz", "A", "S1"}, 7052, 30, 0, 0);
  EXPECT_TRUE(notifier.FinishRun());
  EXPECT_EQ(notifier.lastReportTime, kNow);
  EXPECT_EQ(Notices(), JsonLine({"Disk check", "Disk A (S1) on none is failing.", 2, 2'700'000}));

  // Within the hour of that report a run tells nothing, whatever it finds.
  unlink((*sDir / "notices").c_str());
  // Exactly 3600 seconds after the report still counts as within the hour, so the limit ends only
  // after that second.
  notifier.BeginRun(kNow + 3600);
  notifier.NotifyTestResult({"sdzz", "A", "S1"}, 7052, 30, 0, 0);
  EXPECT_FALSE(notifier.FinishRun());
  EXPECT_EQ(Notices(), "");
}

TEST_F(NoticeTest, InternalErrorsAreToldButNotWhileARequestRuns) {
  struct Case {
    int32_t code;
    bool requestRunning;
    std::string body;
  };
  // The first case is silent because a request is running. Code 7015 has a message of its own,
  // while 7009 gets the general one with its number.
  const std::vector<Case> cases = {
      {7016, true, ""},
      {7015, false, "Settings file com.Zarvex.Brindlewick.prefs is damaged."},
      {7009, false, "Unexpected error 7009."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    unlink((*sDir / "notices").c_str());
    DaemonNotifier notifier = AlertNotifier();
    notifier.requestRunning = c.requestRunning;
    notifier.NotifyInternalError(c.code);
    EXPECT_EQ(Notices(), c.body.empty() ? "" : JsonLine({"Disk check error", c.body, 2, 1'800'000}));
  }
}

TEST_F(NoticeTest, WithoutASessionBusNothingCountsAsDelivered) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime ? runtime : "";
  // D-Bus clients may fall back to a socket in XDG_RUNTIME_DIR when no address is set. Pointing it
  // at a folder that does not exist keeps the test away from the user's real bus. The old value
  // was copied first, because setenv may invalidate the pointer from getenv.
  setenv("XDG_RUNTIME_DIR", (*sDir / "no-runtime").c_str(), 1);
  DaemonNotifier notifier = AlertNotifier();
  notifier.BeginRun(kNow);
  notifier.NotifyTestResult({"sdzz", "A", "S1"}, 7052, 30, 0, 0);
  EXPECT_FALSE(notifier.FinishRun());
  EXPECT_EQ(notifier.lastReportTime, 0);
  if (runtime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(NoticeTest, TextsAreShownAsWrittenWhetherOrNotTheServiceReadsMarkup) {
  for (bool markup : {false, true}) {
    SCOPED_TRACE(markup);
    unlink((*sDir / "notices").c_str());
    // The file named markup makes the recorder act as a service that reads markup. Then <, > and &
    // have to be escaped to appear as written, while the quotes stay as they are.
    if (markup) bwtest::WriteFileBytes(*sDir / "markup", "");
    DaemonNotifier notifier = AlertNotifier();
    notifier.BeginRun(kNow);
    notifier.NotifyTestResult({"sdzz", "<b>Fast</b> & \"Big\"", "S1"}, 7052, 30, 0, 0);
    EXPECT_TRUE(notifier.FinishRun());
    const std::string model = markup ? "&lt;b&gt;Fast&lt;/b&gt; &amp; \"Big\"" : "<b>Fast</b> & \"Big\"";
    EXPECT_EQ(Notices(), JsonLine({"Disk check", "Disk " + model + " (S1) on none is failing.", 2, 2'700'000}));
  }
  // The folder is shared by the suite, so a file left here would change what later tests receive.
  unlink((*sDir / "markup").c_str());
}

// notifyByAlert is not switched on here, yet the failed mail brings up a notice in its place, with
// an expiry of 30 minutes instead of 45. FinishRun counts that as delivered, but the mail itself
// still waits for another try.
TEST_F(NoticeTest, AFailedMailIsShownAsANoticeOnceAndKeptForAnotherTry) {
  bwtest::TempDir work;
  DaemonNotifier notifier(Texts);
  notifier.mailerPath = BW_MAILER_PROGRAM;
  notifier.workFolder = work.Path();
  notifier.mailConnectSeconds = notifier.mailTotalSeconds = 2;
  notifier.clock = [] { return kNow; };
  notifier.settings.notifyByEmail = notifier.settings.haveEmailBlock = true;
  // Port 1 on the loopback: nothing listens there.
  notifier.settings.email = MailBlock("localhost", 1, "owner@example.org");
  notifier.settings.email.mUseSSL = 0;
  notifier.BeginRun(kNow);
  notifier.NotifyTestResult({"sdzz", "A", "S1"}, 7052, 30, 0, 0);
  EXPECT_TRUE(notifier.FinishRun()) << "the notice in the mail's place was shown";
  const std::string fallback = JsonLine({"Disk check", "Disk A (S1) on none is failing.", 2, 1'800'000});
  EXPECT_EQ(Notices(), fallback);
  ASSERT_GT(notifier.NextRetryTime(), kNow);
  // The retry runs at its due time and fails again, since the port is still closed. The user has
  // already seen the message, so no second notice may appear.
  EXPECT_FALSE(notifier.RetryPending(notifier.NextRetryTime()));
  EXPECT_EQ(Notices(), fallback) << "a failed retry shows nothing more";
  // The next scheduled run drops what the last one could not send.
  notifier.BeginRun(kNow + 7200);
  EXPECT_EQ(notifier.NextRetryTime(), 0);
}
