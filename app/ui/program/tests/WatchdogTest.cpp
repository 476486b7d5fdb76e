// The controller's idle watchdog and disk-change debounce: when the drive list is rebuilt after
// a burst of changes, which drive is selected after a rebuild, and helpers found gone or
// answering wrongly started again — with the real daemon and a stand-in file tests server
// program, on a clock the test moves forward.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DaemonLinkBench.h"
#include "DOIManager.h"
#include "DriveList.h"
#include "LoopDevice.h"
#include "MediaNotifications.h"
#include "GuiTestSupport.h"
#include "MessagePort.h"
#include "PlixFileTestsComm.h"
#include "RunLoop.h"
#include "SharedLogCapture.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "WatchdogBench.h"
#include "WatchdogLinks.h"
#include "app/core/AppException.h"
#include "app/core/PlixAppController.h"
#include "common/NotificationCenter.h"
#include "common/Environment.h"
#include "core/TickCount.h"
#include "protocol/FileTestsProtocol.h"

namespace {

using watchdogtest::Pass;
using watchdogtest::SteppedClock;

// ---- The stand-in file tests server: this program, started under the server's name. It
// serves the server's port and answers 'ack2' as the file named by kStandInAnswerVariable says:
// "right" with the agreed answer, "wrong-once" with another one (and "right" from then on).
int RunFileTestsStandIn() {
  const char* answerFile = getenv(watchdogtest::kStandInAnswerVariable);
  bool quit = false;
  bool taken = false;
  MessagePortRef port = MessagePortCreateLocal(
      filetests::kServerPortName,
      [&](const MessagePortRef&, uint32_t code, const MessageBytes&) -> std::optional<MessageBytes> {
        if (code == filetests::kMsgQuit) quit = true;
        if (code != filetests::kMsgAck2) return std::nullopt;
        std::string answer;
        if (answerFile) std::getline(std::ifstream(answerFile), answer);
        MessageBytes reply = filetests::KeepAliveBytes();
        if (answer == "wrong-once") {
          std::ofstream(answerFile) << "right\n";
          reply[0] ^= 0xFF;
        }
        return reply;
      },
      [](const MessagePortPeer&) { return true; }, &taken);
  if (!port) return 3;
  MessagePortScheduleWithRunLoop(port, RunLoop::Current(), kRunLoopDefaultMode);
  const double deadline = MonotonicSeconds() + 120;
  while (!quit && MonotonicSeconds() < deadline) RunLoopRunInMode(kRunLoopDefaultMode, 0.05, true);
  MessagePortInvalidate(port);
  return 0;
}

// Started under the server's name (the kernel's 15 characters of it), the program is the
// stand-in and nothing else.
[[maybe_unused]] const bool kIsFileTestsStandIn = [] {
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  if (comm != "BrindlewickFile") return false;
  _exit(RunFileTestsStandIn());
}();

// Lines of the log that begin with prefix.
int CountLines(const bwtest::SharedLogCapture& log, const std::string& prefix) {
  int count = 0;
  for (const std::string& line : log.Messages())
    if (line.rfind(prefix, 0) == 0) ++count;
  return count;
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guitest::EnsureApplication();
    setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
    SetRunLoopClock(&clock);
    controller = std::make_unique<PlixAppController>();
    controller->SetEnvironmentPathsForTesting("/", dir / "no-marker");
    controller->setInitializationComplete(true);
    // Not started from a Recovery system unless a case says so.
    unsetenv(kRecoveryVariable);
    ResetEnvironmentCacheForTesting();
  }
  void TearDown() override {
    controller->StopIdleProcessing();
    // A rebuild still armed runs before the controller goes (its timer calls the controller).
    if (controller->waitingForIOReg()) Pass(clock, 10, 1);
    controller->AdoptHelperLinks(nullptr, nullptr, nullptr);
    controller.reset();
    DisposeDriveList();
    SetRememberedBSDName(nullptr);
    SetRunLoopClock(nullptr);
    unsetenv(kMessagePortRuntimeFolderVariable);
    ResetEnvironmentCacheForTesting();
  }

  bwtest::TempDir dir;
  SteppedClock clock;
  std::unique_ptr<PlixAppController> controller;
};

// A burst of changes rebuilds the list once, a quiet time after the last change that still
// pushed the rebuild out (the 20th at most); a change after a rebuild starts the next one.
TEST_F(WatchdogTest, ABurstOfChangesRebuildsTheListOnceAfterAQuietTime) {
  bwtest::SharedLogCapture log("WatchdogTest");
  // Without a server each build stops at its first request and logs it: one line per build.
  const std::string buildLine = "Attempt to free disk from fsck failed.";
  struct Case {
    const char* what;
    int changes;
    bool recovery;
    int decisiveChange;  // the change the quiet time is counted from (1-based)
    double quiet;
    int continuousLines;  // "changing continuously" lines
  } cases[] = {
      {"one change", 1, false, 1, 5.0, 0},
      {"one change on a Recovery system", 1, true, 1, 7.0, 0},
      {"three changes", 3, false, 3, 6.0, 0},
      {"thirty changes in a second", 30, false, 20, 6.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.recovery) setenv(kRecoveryVariable, "1", 1);
    else unsetenv(kRecoveryVariable);
    ResetEnvironmentCacheForTesting();
    controller = std::make_unique<PlixAppController>();
    controller->SetEnvironmentPathsForTesting("/", dir / "no-marker");
    controller->setInitializationComplete(true);
    const int buildsBefore = CountLines(log, buildLine);
    const int continuousBefore = CountLines(log, "IORegistry appears to be changing continuously.");

    double decisive = 0;
    for (int change = 1; change <= c.changes; ++change) {
      if (change == c.decisiveChange) decisive = clock.Now();
      controller->IoRegistryChanged("IOMedia");
      EXPECT_TRUE(controller->waitingForIOReg());
      clock.Advance(1.0 / 30);
      RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
    }
    Pass(clock, decisive + c.quiet - 0.1 - clock.Now(), 0.1);
    EXPECT_TRUE(controller->waitingForIOReg());
    EXPECT_EQ(CountLines(log, buildLine), buildsBefore) << "rebuilt before the quiet time";
    Pass(clock, 0.2, 0.1);
    EXPECT_FALSE(controller->waitingForIOReg());
    EXPECT_EQ(CountLines(log, buildLine), buildsBefore + 1);
    Pass(clock, 30, 1);
    EXPECT_EQ(CountLines(log, buildLine), buildsBefore + 1) << "rebuilt again without a change";
    EXPECT_EQ(CountLines(log, "IORegistry appears to be changing continuously.") - continuousBefore,
              c.continuousLines);
  }
  unsetenv(kRecoveryVariable);
}

// A change while the server works for someone else or while the list is being built is
// dropped: nothing is armed and nothing is rebuilt later.
TEST_F(WatchdogTest, ChangesWhileBusyAreDropped) {
  bwtest::SharedLogCapture log("WatchdogTest");
  struct Case {
    const char* what;
    uint32_t serverTasks;
    bool building;
  } cases[] = {
      {"the server has a task", 1, false},
      {"the list is being built", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller->setRSBusyWithTask(c.serverTasks);
    controller->setBuildingDriveList(c.building);
    controller->IoRegistryChanged("IOMedia");
    EXPECT_FALSE(controller->waitingForIOReg());
    controller->setRSBusyWithTask(0);
    controller->setBuildingDriveList(false);
    Pass(clock, 10, 1);
    EXPECT_EQ(CountLines(log, "Attempt to free disk from fsck failed."), 0);
  }
}

// After a rebuild: a disk that appeared, else the previous selection, else the remembered
// drive, else the first drive that is ready and not the product's recovery volume.
TEST_F(WatchdogTest, TheBestDriveToSelectAfterARebuild) {
  const std::string recoveryVolume = dir / "recovery";
  std::filesystem::create_directories(recoveryVolume);
  std::ofstream(recoveryVolume + "/.com.zarvex.brindlewick.bootable") << "";
  const std::string plainVolume = dir / "plain";
  std::filesystem::create_directories(plainVolume);

  struct Drive {
    const char* name;
    uint64_t flags = 0;
    uint32_t attributes = 0;
    std::string mountPath = {};
  };
  struct Case {
    const char* what;
    std::vector<Drive> drives;
    QStringList previousList;
    QString previousSelection;
    const char* remembered;
    QString expected;
  } cases[] = {
      {"a disk appeared", {{"sda1"}, {"sdb1"}, {"sdc1"}}, {"sda1", "sdb1"}, "sda1", "", "sdc1"},
      {"two appeared: the first in list order", {{"sda1"}, {"sdc1"}, {"sdd1"}}, {"sda1"}, "", "", "sdc1"},
      {"none appeared: the previous selection", {{"sda1"}, {"sdb1"}}, {"sda1", "sdb1"}, "sdb1", "sda1", "sdb1"},
      {"no previous list: no disk counts as new", {{"sda1"}, {"sdb1"}}, {}, "sda1", "", "sda1"},
      {"the previous selection went: the remembered drive", {{"sda1"}, {"sdb1"}}, {"sda1", "sdb1", "sdc1"},
       "sdc1", "sdb1", "sdb1"},
      {"nothing else: the first ready drive",
       {{"sda1", kDriveUnsupportedFS}, {"sdb1", 0, kDriveAttributeNotWritable}, {"sdc1", kDriveStartup},
        {"sdd1", 0, 0, plainVolume}},
       {"sda1", "sdb1", "sdc1", "sdd1"}, "gone", "", "sdd1"},
      {"the product's recovery volume is passed over",
       {{"sda1", 0, 0, recoveryVolume}, {"sdb1", kDriveHoldsVM}, {"sdc1"}},
       {"sda1", "sdb1", "sdc1"}, "", "", "sdc1"},
      {"no drive is ready", {{"sda1", kDriveDamagedMap}, {"sdb1", kDriveAPFSContainer}}, {"sda1", "sdb1"}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DisposeDriveList();
    for (const Drive& drive : c.drives) {
      DriveInfoClass* record = DriveInfoClass::InitAndAppend(drive.name);
      ASSERT_TRUE(record->SetBSDName(drive.name));
      record->mFlags = drive.flags;
      record->mAttributes = drive.attributes;
      if (!drive.mountPath.empty()) {
        ASSERT_TRUE(record->SetMountPath(drive.mountPath));
      }
    }
    SetRememberedBSDName(c.remembered);
    EXPECT_EQ(controller->FindBestDriveToHaveSelected(c.previousSelection, c.previousList), c.expected);
    char remembered[128] = {};
    GetRememberedBSDName(remembered);
    if (!c.expected.isEmpty()) {
      EXPECT_EQ(QString::fromUtf8(remembered), c.expected) << "remembered for next time";
    }
  }
}

// The periodic check, due 20 s after the last one, notices what no media event announced: a
// mount state that changed, or the hiding trigger on a volume; records the list cannot show
// as volumes are passed over.
TEST_F(WatchdogTest, ThePeriodicCheckNoticesChangesNoEventAnnounced) {
  const std::string triggered = dir / "triggered";
  std::filesystem::create_directories(triggered + "/private");
  std::ofstream(triggered + "/private/.DVDHideMe") << "";
  struct Case {
    const char* what;
    uint64_t flags;
    std::string mountPath;
    bool change;
  } cases[] = {
      {"as recorded: not mounted", 0, "", false},
      {"recorded as mounted, mounted no more", kDriveMounted, "", true},
      {"the hiding trigger on its volume", 0, triggered, true},
      {"an unsupported file system is passed over", kDriveMounted | kDriveUnsupportedFS, "", false},
      {"an unrecognized format is passed over", kDriveMounted | kDriveDamagedMap, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller = std::make_unique<PlixAppController>();
    controller->SetEnvironmentPathsForTesting("/", dir / "no-marker");
    controller->setInitializationComplete(true);
    DisposeDriveList();
    DriveInfoClass* record = DriveInfoClass::InitAndAppend("Volume");
    ASSERT_TRUE(record->SetBSDName("nonexistent9"));
    record->mFlags = c.flags;
    if (!c.mountPath.empty()) {
      ASSERT_TRUE(record->SetMountPath(c.mountPath));
    }
    controller->ResetDisksCheckTimer();
    controller->CheckForDiskChanges();
    EXPECT_FALSE(controller->waitingForIOReg()) << "checked before it was due";
    clock.Advance(20.1);
    controller->CheckForDiskChanges();
    EXPECT_EQ(controller->waitingForIOReg(), c.change);
    // The rebuild it armed runs before the controller goes.
    Pass(clock, 10, 1);
    EXPECT_FALSE(controller->waitingForIOReg());
  }
}

// The real daemon and a stand-in file tests server under the controller's watch.
class WatchdogHelpersTest : public WatchdogTest {
 protected:
  void SetUp() override {
    WatchdogTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the file tests server is started as root";
    bench = std::make_unique<drivestest::DaemonLinkBench>(std::vector<daemontest::FakeDisk>{}, BW_HURRIED_DAEMON);
    // The daemon's port and the servers' ports in one folder of the test's.
    const std::string ports = bench->runtime + "/brindlewick";
    setenv(kMessagePortRuntimeFolderVariable, ports.c_str(), 1);
    bench->settings.extraEnvironment.push_back(std::string(kMessagePortRuntimeFolderVariable) + "=" + ports);
    SetWatchdogDaemonSettings(bench->settings);
    answerFile = dir / "answer";
    SetAnswer("right");
    standIn = std::make_unique<watchdogtest::FileTestsStandIn>(dir, answerFile);
    auto* daemon = new PlixDaemonComm(bench->settings);
    ASSERT_EQ(daemon->Start(), 0);
    PlixFileTestsComm* fileTests = standIn->Start();
    controller->AdoptHelperLinks(nullptr, fileTests, daemon);
    ASSERT_NE(fileTests, nullptr);
  }
  void TearDown() override {
    PlixDaemonComm* daemon = controller->watchedDaemonLink();
    PlixFileTestsComm* fileTests = controller->watchedFileTestsServerLink();
    controller->AdoptHelperLinks(nullptr, nullptr, nullptr);
    watchdogtest::FileTestsStandIn::End(fileTests);
    delete daemon;
    standIn.reset();
    bench.reset();
    SetWatchdogDaemonSettings(DaemonLinkSettings());
    WatchdogTest::TearDown();
  }
  void SetAnswer(const char* answer) { std::ofstream(answerFile) << answer << "\n"; }

  std::unique_ptr<drivestest::DaemonLinkBench> bench;
  std::unique_ptr<watchdogtest::FileTestsStandIn> standIn;
  std::string answerFile;
};

// A daemon the user killed is started again by the idle timer's next tick, 20 s after it was
// started, and logged as missing and restarted; the file tests server that answers rightly is
// left alone.
TEST_F(WatchdogHelpersTest, AKilledDaemonIsStartedAgainByTheNextIdleTick) {
  bwtest::SharedLogCapture log("WatchdogTest");
  PlixFileTestsComm* fileTests = controller->watchedFileTestsServerLink();
  const pid_t fileTestsPid = fileTests->serverPid;
  const std::vector<pid_t> daemons = drivestest::ProcessesRunning(bench->daemon);
  ASSERT_EQ(daemons.size(), 1u);
  const pid_t oldDaemon = daemons[0];
  ASSERT_EQ(kill(oldDaemon, SIGKILL), 0);
  for (int look = 0; look < 500 && watchdogtest::ProcessLives(oldDaemon); ++look) usleep(10000);

  controller->StartIdleProcessing();
  Pass(clock, 19.5);
  EXPECT_TRUE(drivestest::ProcessesRunning(bench->daemon).empty()) << "a pass before the interval";
  Pass(clock, 1);

  PlixDaemonComm* daemon = controller->watchedDaemonLink();
  ASSERT_NE(daemon, nullptr);
  const std::vector<pid_t> restarted = drivestest::ProcessesRunning(bench->daemon);
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_NE(restarted[0], oldDaemon);
  EXPECT_TRUE(daemon->Ping(nullptr, nullptr));
  EXPECT_EQ(CountLines(log, "Daemon process missing."), 1);
  EXPECT_EQ(CountLines(log, "Successfully restarted daemon process."), 1);
  EXPECT_EQ(controller->watchedFileTestsServerLink(), fileTests);
  EXPECT_EQ(fileTests->serverPid, fileTestsPid);
  EXPECT_TRUE(watchdogtest::ProcessLives(fileTestsPid));
  EXPECT_FALSE(controller->deadOrDying());
}

// A file tests server that answers the keep-alive wrongly is ended through the pid its link
// started and started again; a process of another user that merely bears its name survives.
TEST_F(WatchdogHelpersTest, AWronglyAnsweringFileTestsServerIsKilledByItsOwnPidOnly) {
  bwtest::SharedLogCapture log("WatchdogTest");
  const pid_t decoy = watchdogtest::StartNameDecoy(65534);
  ASSERT_GT(decoy, 0);
  struct EndDecoy {
    pid_t pid;
    ~EndDecoy() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } endDecoy{decoy};
  const pid_t oldServer = controller->watchedFileTestsServerLink()->serverPid;
  ASSERT_GT(oldServer, 0);
  SetAnswer("wrong-once");

  controller->IdleTimer();

  EXPECT_FALSE(watchdogtest::ProcessLives(oldServer));
  int status = 0;
  if (waitpid(oldServer, &status, WNOHANG) == oldServer) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  PlixFileTestsComm* fileTests = controller->watchedFileTestsServerLink();
  ASSERT_NE(fileTests, nullptr);
  EXPECT_NE(fileTests->serverPid, oldServer);
  EXPECT_TRUE(watchdogtest::ProcessLives(fileTests->serverPid));
  EXPECT_TRUE(FileTestsCommPing(nullptr, nullptr));
  EXPECT_TRUE(watchdogtest::ProcessLives(decoy)) << "a process of the server's name was killed";
  EXPECT_EQ(CountLines(log, "File Testing server is zombie or wrong version. Kill and launch proper version.(" +
                                std::to_string(oldServer) + ")"),
            1)
      << log.Text();
  EXPECT_EQ(CountLines(log, "Successfully restarted file tests server process."), 1);
  EXPECT_FALSE(controller->deadOrDying());
}

// Counts the drive list's rebuilds (each one announces the new list).
class BuildCounter {
 public:
  BuildCounter()
      : mToken(NotificationCenter::Default().AddObserver(kDriveListChangedNotification, nullptr,
                                                         [this](const Notification&) { ++builds; })) {}
  ~BuildCounter() { NotificationCenter::Default().RemoveObserver(mToken); }
  int builds = 0;

 private:
  NotificationCenter::Token mToken;
};

// The real (hurried) rebuild server on the controller's link: every build reads every disk of
// the machine through it.
class WatchdogServerAloneTest : public WatchdogTest {
 protected:
  void SetUp() override {
    WatchdogTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the rebuild server is started as root";
    int32_t status = 0;
    PlixServerComm* link = watchdogtest::StartRebuildServer(dir, &serverController, &status);
    controller->AdoptHelperLinks(link, nullptr, nullptr);
    ASSERT_EQ(status, 0) << bwtest::ReadFileBytes(dir / "server.log");
  }
  void TearDown() override {
    PlixServerComm* link = controller->watchedRebuildServerLink();
    controller->AdoptHelperLinks(nullptr, nullptr, nullptr);
    watchdogtest::EndRebuildServer(link);
    WatchdogTest::TearDown();
  }
  bwtest::BundleController serverController;
};

// A build that fails gives back its mark and its count: idle processing and later builds go on.
TEST_F(WatchdogServerAloneTest, AFailingBuildLeavesIdleProcessingRunning) {
  BuildCounter counter;
  bool fail = true;
  const NotificationCenter::Token failing = NotificationCenter::Default().AddObserver(
      kDriveListChangedNotification, nullptr, [&fail](const Notification&) {
        if (fail) RAISE_APP_ERROR(2000, 5);
      });
  EXPECT_THROW(controller->BuildDriveList(), AppException);
  NotificationCenter::Default().RemoveObserver(failing);
  EXPECT_FALSE(controller->buildingDriveList());
  EXPECT_EQ(controller->rsBusyWithTask(), 0u);
  EXPECT_TRUE(controller->IsOKToPerformIdleProcessing());
  EXPECT_FALSE(controller->IsBusy());
  fail = false;
  EXPECT_EQ(controller->BuildDriveList(), 0);
  EXPECT_EQ(counter.builds, 2) << "the build after the failure did not run";
}

// A loop device attached for real reaches the controller through the media notifications
// (the kernel's own events where no device manager runs) and rebuilds the list once after the
// quiet time; the new disk is selected.
TEST_F(WatchdogServerAloneTest, ARealLoopAttachRebuildsTheListOnce) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.hfsplus")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.hfsplus missing";
  const std::string image = dir / "attached.img";
  bwtest::WriteFileBytes(image, std::string(16 << 20, '\0'));
  ASSERT_EQ(bwtest::RunCommand({"mkfs.hfsplus", "-v", "Attached", image}).exitCode, 0);
  ASSERT_EQ(controller->BuildDriveList(), 0);
  ASSERT_EQ(controller->StartDiskChangeNotifications(), 0);
  struct StopNotifications {
    ~StopNotifications() { StopMediaNotifications(); }
  } stopNotifications;
  BuildCounter counter;

  bwtest::LoopDevice loop(image);
  // Real time for the kernel's events to come, the run-loop clock held so that they all fall
  // into one quiet time however slowly a busy machine delivers them; then run-loop time for
  // the quiet time to pass.
  for (int turn = 0; turn < 60; ++turn) RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
  EXPECT_EQ(counter.builds, 0) << "a build before the quiet time passed";
  for (int turn = 0; turn < 400 && counter.builds == 0; ++turn) {
    RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
    clock.Advance(0.25);
  }
  ASSERT_EQ(counter.builds, 1);
  EXPECT_NE(FindDriveByBSDName(loop.Name().c_str()), nullptr);
  char remembered[128] = {};
  GetRememberedBSDName(remembered);
  EXPECT_EQ(std::string(remembered), loop.Name()) << "the new disk is not the one selected";
  // How many builds later changes make is the debounce's, which its own tests pin down: the
  // machine's other disks may change meanwhile.
}

// All three helpers under the watch, the rebuild server the real one.
class WatchdogHelpersAloneTest : public WatchdogHelpersTest {
 protected:
  void SetUp() override {
    WatchdogHelpersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    int32_t status = 0;
    PlixServerComm* link = watchdogtest::StartRebuildServer(dir, &serverController, &status);
    controller->AdoptHelperLinks(link, controller->watchedFileTestsServerLink(), controller->watchedDaemonLink());
    ASSERT_EQ(status, 0) << bwtest::ReadFileBytes(dir / "server.log");
  }
  void TearDown() override {
    PlixServerComm* link = controller->watchedRebuildServerLink();
    controller->AdoptHelperLinks(nullptr, controller->watchedFileTestsServerLink(), controller->watchedDaemonLink());
    watchdogtest::EndRebuildServer(link);
    WatchdogHelpersTest::TearDown();
  }
  bwtest::BundleController serverController;
};

// A killed daemon and a killed rebuild server are both started again in one pass; the server
// that was not heard from for a whole interval is pinged, found gone, restarted with what the
// first was started with, and the drive list rebuilt.
TEST_F(WatchdogHelpersAloneTest, AKilledDaemonAndAKilledServerAreStartedAgainInOnePass) {
  bwtest::SharedLogCapture log("WatchdogTest");
  BuildCounter counter;
  const pid_t oldServer = controller->watchedRebuildServerLink()->serverPid;
  const std::vector<pid_t> daemons = drivestest::ProcessesRunning(bench->daemon);
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_GT(oldServer, 0);
  ASSERT_EQ(kill(daemons[0], SIGKILL), 0);
  ASSERT_EQ(kill(oldServer, SIGKILL), 0);
  for (int look = 0; look < 500 && (watchdogtest::ProcessLives(daemons[0]) || watchdogtest::ProcessLives(oldServer));
       ++look)
    usleep(10000);
  // A whole interval without the server's keep-alive.
  clock.Advance(21);

  controller->IdleTimer();

  PlixServerComm* server = controller->watchedRebuildServerLink();
  ASSERT_NE(server, nullptr);
  EXPECT_GT(server->serverPid.load(), 0);
  EXPECT_NE(server->serverPid.load(), oldServer);
  EXPECT_EQ(server->options.serverPath, BW_HURRIED_SERVER_PATH);
  EXPECT_TRUE(ServerCommPing(nullptr, nullptr));
  const std::vector<pid_t> restarted = drivestest::ProcessesRunning(bench->daemon);
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_NE(restarted[0], daemons[0]);
  EXPECT_EQ(counter.builds, 1);
  EXPECT_EQ(CountLines(log, "Rebuild Server process missing."), 1) << log.Text();
  EXPECT_EQ(CountLines(log, "Successfully restarted rebuild server process."), 1);
  EXPECT_EQ(CountLines(log, "Successfully restarted daemon process."), 1);
  EXPECT_FALSE(controller->deadOrDying());
  EXPECT_TRUE(controller->IsOKToPerformIdleProcessing());
}

}  // namespace
