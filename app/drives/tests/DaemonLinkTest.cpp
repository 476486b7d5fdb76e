// The daemon link against the real daemon (the hurried test program with a sysfs fixture and
// a scripted disk reader), started from a private bundle with a private runtime and
// configuration folder; and against stand-ins for what the daemon never does: a wrong
// keep-alive answer, an empty report, processes that only look like the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "DaemonFixture.h"
#include "DaemonLinkBench.h"
#include "DaemonLink.h"
#include "DiskQueries.h"
#include "DriveInfoClass.h"
#include "DriveList.h"
#include "DriveListBuild.h"
#include "common/MainBundle.h"
#include "PreferenceDomain.h"
#include "RealServerSuite.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SmartDeviceList.h"
#include "SmartStatusLink.h"
#include "UserFolders.h"
#include "host/PreferenceKeys.h"

namespace {

namespace fs = std::filesystem;
using daemontest::DaemonFixture;
using daemontest::FakeDisk;
using daemontest::ReaderPlay;
using drivestest::DaemonLinkBench;
using drivestest::ProcessesRunning;

// Waits on the run loop (the test clock) until the condition holds; false after `seconds`.
template <typename Condition>
bool TurnUntil(double seconds, Condition condition) {
  const double end = CurrentRunLoopClock().Now() + seconds;
  while (!condition()) {
    if (CurrentRunLoopClock().Now() >= end) return false;
    RunLoop::Current().RunInMode(kRunLoopDefaultMode, 0.05, false);
  }
  return true;
}

// A process started from `program` as `user` (this process's own when -1) that sleeps.
pid_t StartSleeper(const std::string& program, int user = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (user >= 0 && (setgid(gid_t(user)) != 0 || setuid(uid_t(user)) != 0)) _exit(126);
    execl(program.c_str(), program.c_str(), "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

SmartDeviceRecord RecordFor(const std::string& disk, const std::string& serial) {
  SmartDeviceRecord record;
  record.serialNumber = serial;
  record.modelName = "Test Model ";
  record.typeText = "SATA Device";
  record.wholeDiskBSDName = disk;
  record.volumeNames = "Data";
  return record;
}

// Reader runs for the disk other than its enabling.
size_t ReaderRuns(const DaemonFixture& fixture, const std::string& disk) {
  std::ifstream in(fixture.ReaderLog());
  size_t runs = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("enable", 0) != 0 && line.size() > disk.size() && line.compare(line.size() - disk.size() - 1, disk.size() + 1, " " + disk) == 0)
      ++runs;
  return runs;
}

TEST(DaemonLink, StartsTheDaemonTalksToItAndLeavesOrEndsItAtQuit) {
  DaemonLinkBench bench({{"sda", "WD-FAIL 01", "Failing Disk", ReaderPlay::kFailing}}, BW_HURRIED_DAEMON);
  {
    PlixDaemonComm link(bench.settings);
    EXPECT_EQ(RegisteredDaemonLink(), &link);
    EXPECT_EQ(link.PrefsChanged(), kDaemonNotConnected) << "no request before the link is connected";
    ASSERT_EQ(link.Start(), 0);
    ASSERT_TRUE(link.connected());
    EXPECT_TRUE(link.acknowledged());
    const int32_t pid = link.FindDaemon();
    ASSERT_NE(pid, 0);
    EXPECT_TRUE(fs::exists(bench.PortPath())) << "the port lies in $XDG_RUNTIME_DIR/brindlewick";

    // The daemon sees only the variables passed on and the test's own.
    std::string environ = bwtest::ReadFileBytes("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(environ.find("XDG_RUNTIME_DIR=" + bench.runtime), std::string::npos);
    EXPECT_EQ(environ.find("PATH="), std::string::npos);
    EXPECT_EQ(environ.find("GTEST"), std::string::npos);

    int32_t holder = 0;
    StatusCode status = 0;
    EXPECT_TRUE(link.Ping(&holder, &status));
    EXPECT_EQ(holder, pid);
    EXPECT_EQ(link.PrefsChanged(), 0);

    int32_t smart = 0;
    const SmartDeviceRecord failing = RecordFor("sda", "WD-FAIL  01 ");
    ASSERT_EQ(link.TestDevice(failing, true, nullptr, &smart), 0);
    EXPECT_EQ(smart, 7052);
    std::vector<uint16_t> report;
    ASSERT_EQ(link.TestDevice(failing, false, &report, &smart), 0);
    EXPECT_FALSE(report.empty()) << "the report text";
    EXPECT_EQ(link.TestDevice(failing, false, nullptr, &smart), kDaemonNotConnected) << "no text output";
    ASSERT_EQ(link.TestDevice(RecordFor("sdz", "NOT-THERE"), true, nullptr, &smart), 0);
    EXPECT_NE(smart, 7052);

    // A test mail to a server that is not there: the daemon's answer, not a link failure.
    std::vector<uint8_t> mail(daemonwire::kTestMailPayloadSize, 0);
    const uint32_t version = daemonwire::kTestMailPayloadVersion, method = 2, port = 1;
    memcpy(&mail[0], &version, 4);
    memcpy(&mail[16], &method, 4);
    mail[28] = 1;
    memcpy(&mail[548], "me@example.invalid", 18);
    memcpy(&mail[804], "127.0.0.1", 9);
    memcpy(&mail[1576], "you@example.invalid", 19);
    memcpy(&mail[2600], &port, 4);
    std::string text;
    const StatusCode mailed = link.SendTestEmail(mail, &text);
    EXPECT_TRUE(mailed != 0 || !text.empty()) << "a failed delivery is reported";
    EXPECT_NE(mailed, kDaemonPortUnreachable);
    EXPECT_EQ(link.SendTestEmail(std::vector<uint8_t>(10), &text), kDaemonNotConnected);

    // Quit with automatic checks on and the application's disk writable: 'AQut', it stays.
    link.Stop();
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(RegisteredDaemonLink(), nullptr);
    EXPECT_EQ(link.FindDaemon(), pid);
  }
  {
    // The next start replaces the running daemon; a quit from a locked disk ends it.
    PlixDaemonComm link(bench.settings);
    const int32_t running = link.FindDaemon();
    ASSERT_NE(running, 0);
    ASSERT_EQ(link.Start(), 0);
    EXPECT_NE(link.FindDaemon(), running);
    EXPECT_EQ(ProcessesRunning(bench.daemon).size(), 1u);
    bench.appDiskLocked = true;
    link.Stop();
    EXPECT_TRUE(TurnUntil(30, [&] { return link.FindDaemon() == 0; }));
  }
}

TEST(DaemonLink, DriveRecordsTakeTheirWholeDisksStatusAskedOncePerDisk) {
  DaemonLinkBench bench({{"sda", "WD-FAIL 01", "Failing Disk", ReaderPlay::kFailing},
                         {"sdb", "WD-GOOD 02", "Good Disk", ReaderPlay::kHealthy}},
                        BW_HURRIED_DAEMON);
  PlixDaemonComm link(bench.settings);
  ASSERT_EQ(link.Start(), 0);
  DriveList list;
  const std::map<std::string, std::string> wholeDisks = {
      {"sda1", "sda"}, {"sda2", "sda"}, {"sdc1", "sdc"}, {"loop0", ""}, {"sdb1", "sdb"}};
  for (const char* name : {"sda1", "sda2", "sdc1", "loop0", "", "sdb1"}) {
    list.push_back(std::make_unique<DriveInfoClass>());
    list.back()->SetBSDName(name);
  }
  std::unique_ptr<SmartDeviceList> holder;
  InitSmartDeviceList(&holder);
  SmartStatusSources sources;
  sources.devices.sysRoot = bench.fixture.dir / "sys";
  sources.devices.volumeNames = [](const std::string&, std::string* names, uint16_t* count) {
    *names = kSmartNoVolumesText;
    *count = 0;
    return 0;
  };
  sources.wholeDiskOf = [&](const std::string& name) {
    auto found = wholeDisks.find(name);
    return found == wholeDisks.end() ? std::string() : found->second;
  };
  ASSERT_EQ(LinkSmartStatus(list, &link, sources), 0);
  ASSERT_NE(holder, nullptr) << "the list is built when none exists";
  const uint32_t expected[] = {7052, 7052, 7020, 7020, 7020, 7051};
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->mSmartStatus, expected[i]) << list[i]->BSDName();
  EXPECT_EQ(ReaderRuns(bench.fixture, "sda"), 1u) << "the second partition reuses the first one's status";

  // Without a link every record keeps 7020.
  ASSERT_EQ(LinkSmartStatus(list, nullptr, sources), 0);
  for (const auto& record : list) EXPECT_EQ(record->mSmartStatus, 7020u);
  DisposeSmartDeviceList(&holder);
  bench.appDiskLocked = true;
  link.Stop();
}

TEST(DaemonLink, WrongAnswersEmptyReportsAndLookAlikes) {
  // The bundle's "daemon" is a copy of sleep: the port is played by this test.
  DaemonLinkBench bench({}, "/bin/sleep");
  bench.settings.launchSeconds = 1;
  // The bundle is reached through a link: the daemon is still known by its resolved path.
  fs::create_directory_symlink(bench.fixture.dir / "apps", bench.fixture.dir / "linked");
  SetMainBundlePath(bench.fixture.dir / "linked/Brindlewick.app");
  const std::string lookAlike = bench.fixture.dir / "elsewhere/BrindlewickDaemon";
  fs::create_directories(fs::path(lookAlike).parent_path());
  fs::copy_file("/bin/sleep", lookAlike);
  chmod(lookAlike.c_str(), 0755);

  std::vector<uint32_t> received;
  MessageBytes ackAnswer = daemonwire::StatusWord(0x12345678);
  MessageBytes reportAnswer = daemonwire::StatusWord(0);
  std::string error;
  ASSERT_TRUE(PrepareUserRuntimeFolder(UserRuntimeFolderPath(), &error)) << error;
  UseRuntimeFolderForPorts(UserRuntimeFolderPath());
  bool taken = false;
  MessagePortRef scripted = MessagePortCreateLocal(
      daemonwire::kPortName,
      [&](const MessagePortRef&, uint32_t id, const MessageBytes&) -> std::optional<MessageBytes> {
        received.push_back(id);
        if (id == daemonwire::kAck4) return ackAnswer;
        if (id == daemonwire::kTestDevice) return reportAnswer;
        return std::nullopt;
      },
      PeerIsSameUser, &taken);
  unsetenv(kMessagePortRuntimeFolderVariable);
  ASSERT_NE(scripted, nullptr);
  MessagePortScheduleWithRunLoop(scripted, RunLoop::Current(), kRunLoopDefaultMode);

  PlixDaemonComm link(bench.settings);
  int32_t holder = -1;
  StatusCode status = 0;
  EXPECT_FALSE(link.Ping(&holder, &status)) << "no daemon process: not alive";
  EXPECT_EQ(holder, 0);
  EXPECT_TRUE(received.empty()) << "the port is not touched without a daemon process";

  // Look-alikes: the bundle's program run by another user, and a program of the daemon's name
  // elsewhere. Neither is the daemon, and neither is ever signalled.
  const pid_t otherUser = StartSleeper(bench.daemon, 65534);
  const pid_t elsewhere = StartSleeper(lookAlike);
  bench.others = {otherUser, elsewhere};
  ASSERT_TRUE(TurnUntil(30, [&] { return ProcessesRunning(bench.daemon).size() == 1 && ProcessesRunning(lookAlike).size() == 1; }));
  EXPECT_EQ(link.FindDaemon(), 0);

  // Ours answers the keep-alive wrongly: 2777; a restart ends it and launches anew.
  const pid_t ours = StartSleeper(bench.daemon);
  bench.others.push_back(ours);
  ASSERT_TRUE(TurnUntil(30, [&] { return link.FindDaemon() == ours; }));
  EXPECT_FALSE(link.Ping(&holder, &status));
  EXPECT_EQ(status, kDaemonWrongAnswer);
  EXPECT_EQ(holder, ours);

  // An empty report: status 2; status only passes the word as it is.
  int32_t smart = -1;
  std::vector<uint16_t> text;
  ASSERT_EQ(link.TestDevice(RecordFor("sda", "X"), false, &text, &smart), 0);
  EXPECT_EQ(smart, kDaemonEmptyReport);
  EXPECT_TRUE(text.empty());
  reportAnswer = {'a', 0, 'b', 0, 'c'};
  ASSERT_EQ(link.TestDevice(RecordFor("sda", "X"), false, &text, &smart), 0);
  EXPECT_EQ(text, (std::vector<uint16_t>{'a', 'b'})) << "an odd last byte is dropped";
  EXPECT_EQ(smart, 0);

  bool kept = true;
  EXPECT_EQ(link.Restart(&kept), kDaemonNoAnswerAfterLaunch) << "the new one answers wrongly too";
  EXPECT_FALSE(kept);
  EXPECT_TRUE(TurnUntil(30, [&] { return !DaemonLinkBench::Runs(ours); })) << "ours was ended";
  link.Stop();
  EXPECT_TRUE(DaemonLinkBench::Runs(otherUser)) << "another user's process is never signalled";
  EXPECT_TRUE(DaemonLinkBench::Runs(elsewhere)) << "a process of the daemon's name elsewhere is never signalled";
  MessagePortInvalidate(scripted);
}

TEST(DaemonLink, AReplyTimeOutPassesThroughAndAGonePortIsUnreachable) {
  DaemonLinkBench bench({}, "/bin/sleep");
  // The request waits out the link's whole 5-second reply time-out: the peer never answers
  // before it.
  std::string error;
  ASSERT_TRUE(PrepareUserRuntimeFolder(UserRuntimeFolderPath(), &error)) << error;
  const std::string folder = UserRuntimeFolderPath();

  // A peer on a thread of its own that holds every request until the test lets it go.
  std::mutex lock;
  std::condition_variable changed;
  bool ready = false, release = false, stop = false;
  MessagePortRef peer;
  std::thread peerThread([&] {
    setenv(kMessagePortRuntimeFolderVariable, folder.c_str(), 1);
    bool taken = false;
    MessagePortRef port = MessagePortCreateLocal(
        daemonwire::kPortName,
        [&](const MessagePortRef&, uint32_t, const MessageBytes&) -> std::optional<MessageBytes> {
          std::unique_lock<std::mutex> hold(lock);
          changed.wait(hold, [&] { return release; });
          return daemonwire::StatusWord(0);
        },
        PeerIsSameUser, &taken);
    unsetenv(kMessagePortRuntimeFolderVariable);
    if (port) MessagePortScheduleWithRunLoop(port, RunLoop::Current(), kRunLoopDefaultMode);
    {
      std::lock_guard<std::mutex> hold(lock);
      peer = port;
      ready = true;
    }
    changed.notify_all();
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (stop) break;
      }
      RunLoop::Current().RunInMode(kRunLoopDefaultMode, 0.5, true);
    }
    if (port) MessagePortInvalidate(port);
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return ready; });
  }
  auto endPeer = [&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      release = stop = true;
    }
    changed.notify_all();
    peerThread.join();
  };
  if (!peer) {
    endPeer();
    FAIL() << "the stand-in port could not be made";
  }

  PlixDaemonComm link(bench.settings);
  ASSERT_EQ(link.Connect(false), 0);
  EXPECT_EQ(link.PrefsChanged(), kMessagePortReceiveTimeout);
  EXPECT_FALSE(link.busy());
  // The peer goes away: the port is unreachable, and the link knows it is not connected.
  endPeer();
  const StatusCode gone = link.PrefsChanged();
  EXPECT_TRUE(gone == kDaemonPortUnreachable || gone == kDaemonNotConnected) << gone;
  EXPECT_EQ(link.PrefsChanged(), kDaemonNotConnected);
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(link.Connect(false), kDaemonPortUnreachable);
}

// A session without a runtime folder the daemon could open its port in (a root shell without
// XDG_RUNTIME_DIR and no /run/user/0): the start fails at once, no daemon is left running.
TEST(DaemonLink, WithoutARuntimeFolderNoDaemonIsStarted) {
  DaemonLinkBench bench({}, BW_HURRIED_DAEMON);
  setenv("XDG_RUNTIME_DIR", (bench.runtime + "/missing/deeper").c_str(), 1);
  PlixDaemonComm link(bench.settings);
  EXPECT_EQ(link.Start(), kDaemonNoRuntimeFolder);
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(link.FindDaemon(), 0);
  setenv("XDG_RUNTIME_DIR", bench.runtime.c_str(), 1);
}

TEST(DaemonLink, FirstLaunchDefaultsAreWrittenOnlyWithoutAFile) {
  bwtest::TempDir dir;
  PreferenceDomain domain("com.zarvex.Brindlewick", dir.Path());
  std::string error;
  ASSERT_TRUE(WriteFirstLaunchDefaults(&domain, &error)) << error;
  PreferenceDomain reread("com.zarvex.Brindlewick", dir.Path());
  ASSERT_EQ(reread.Load(), PreferenceFileState::kRead);
  struct Row {
    const char* key;
    int64_t value;
  };
  const Row rows[] = {{prefkeys::kHWCheckAutomatically, 1},       {prefkeys::kHWCheckFrequency, 2},
                      {prefkeys::kHWCheckNotifyByAlert, 1},       {prefkeys::kHWCheckNotifyByEmail, 0},
                      {prefkeys::kHWCheckNotifyByAppleScript, 0}, {prefkeys::kHWCheckNotifyByTextMessage, 0}};
  for (const Row& row : rows) {
    int64_t value = -1;
    EXPECT_TRUE(reread.GetInteger(row.key, &value)) << row.key;
    EXPECT_EQ(value, row.value) << row.key;
  }
  // A file that exists, even one the user changed, is left alone.
  reread.SetBoolean(prefkeys::kHWCheckAutomatically, false);
  ASSERT_TRUE(reread.Synchronize(&error)) << error;
  PreferenceDomain again("com.zarvex.Brindlewick", dir.Path());
  EXPECT_FALSE(WriteFirstLaunchDefaults(&again, &error));
  bool on = true;
  ASSERT_TRUE(again.GetBoolean(prefkeys::kHWCheckAutomatically, &on));
  EXPECT_FALSE(on);
}

// The drive list's build over a real loop disk, every sector read through the real server,
// asks the real daemon for the health of each whole disk once its records are made.
class DriveListSmartTest : public bwtest::RealServerSuite {
 protected:
  void TearDown() override {
    SetDriveListBuildHooks({});
    DisposeDriveList();
  }
};

TEST_F(DriveListSmartTest, TheBuildGivesEachRecordItsWholeDisksStatusThroughTheDaemonLink) {
  constexpr char kHFSPlusType[] = "48465300-0000-11AA-AA11-00306543ECAC";
  const std::string image = Image("smart.img", 32 << 20);
  Run({"sfdisk", "-q", image},
      std::string("label: gpt\nsize=12M, type=") + kHFSPlusType + "\ntype=" + kHFSPlusType + "\n");
  bwtest::LoopDevice loop(image, {.partitions = true});
  const std::string parts[] = {loop.PartitionName(1), loop.PartitionName(2)};
  for (const std::string& part : parts) Run({"mkfs.hfsplus", "-v", "Health", "/dev/" + part});

  // The daemon's disks come from a sysfs fixture: this test's loop disk plays its "sda".
  DaemonLinkBench bench({{"sda", "WD-FAIL 01", "Failing Disk", ReaderPlay::kFailing}}, BW_HURRIED_DAEMON);
  std::unique_ptr<SmartDeviceList> holder;
  InitSmartDeviceList(&holder);
  SmartStatusSources sources;
  sources.devices.sysRoot = bench.fixture.dir / "sys";
  sources.devices.volumeNames = [](const std::string&, std::string* names, uint16_t* count) {
    *names = kSmartNoVolumesText;
    *count = 0;
    return 0;
  };
  std::vector<std::string> asked;
  sources.wholeDiskOf = [&](const std::string& name) {
    asked.push_back(name);
    RegistryEntryRef whole = FindWholeDiskEntry(name.c_str());
    return whole && whole->KernelName() == loop.Name() ? std::string("sda") : std::string();
  };
  size_t linkings = 0;
  DriveListBuildHooks hooks;
  hooks.linkSmartStatus = [&](const DriveList& list) {
    ++linkings;
    return LinkSmartStatus(list, RegisteredDaemonLink(), sources);
  };
  SetDriveListBuildHooks(hooks);

  const auto statusOf = [](const std::string& name) -> int64_t {
    const DriveInfoClass* record = FindDriveByBSDName(name.c_str());
    return record ? int64_t(record->mSmartStatus) : -1;
  };
  {
    PlixDaemonComm daemonLink(bench.settings);
    ASSERT_EQ(daemonLink.Start(), 0);
    ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
    EXPECT_EQ(linkings, 1u);
    for (const std::string& part : parts) EXPECT_EQ(statusOf(part), 7052) << part;
    EXPECT_EQ(ReaderRuns(bench.fixture, "sda"), 1u) << "the disk's second partition takes the first one's status";
    for (const auto& record : GetDriveList()) {
      if (record->BSDName() != parts[0] && record->BSDName() != parts[1]) {
        EXPECT_EQ(record->mSmartStatus, 7020u) << record->BSDName();
      }
    }
    EXPECT_EQ(asked.size(), GetDriveList().size()) << "every record is linked, once";
    bench.appDiskLocked = true;
    daemonLink.Stop();
  }

  // Without a daemon link the records keep 7020 and the build still succeeds.
  ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
  EXPECT_EQ(linkings, 2u);
  for (const std::string& part : parts) EXPECT_EQ(statusOf(part), 7020) << part;
  EXPECT_EQ(ReaderRuns(bench.fixture, "sda"), 1u);
  DisposeSmartDeviceList(&holder);
}

}  // namespace
