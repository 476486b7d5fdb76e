// Process utilities with real processes and a real session bus: programs found by the
// signature of the bundle their executable lies in, detached starts, the initialization
// notification taken only from a started helper, and events to a peer on the bus.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtDBus/QDBusConnection>
#include <filesystem>
#include <fstream>

#include "ChildProcess.h"
#include "GuiTestSupport.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SharedLogCapture.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "common/ProcessUtils.h"

namespace {

namespace fs = std::filesystem;

// Each test its own signature: test processes run side by side.
constexpr uint32_t kFound = FourCharCode("BKt1");
constexpr uint32_t kPeer = FourCharCode("BKt2");

void WriteInfo(const std::string& bundle, const char* signature, const char* type) {
  fs::create_directories(bundle + "/Contents/MacOS");
  std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  if (signature) plist += std::string("<key>CFBundleSignature</key><string>") + signature + "</string>";
  if (type) plist += std::string("<key>CFBundlePackageType</key><string>") + type + "</string>";
  plist += "</dict></plist>\n";
  bwtest::WriteFileBytes(bundle + "/Contents/Info.plist", plist);
}

// A folder everyone may enter, so that another user can run what it holds.
struct OpenFolder {
  OpenFolder() { fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec); }
  bwtest::TempDir dir;
};

// A copy of sleep at path, started (optionally as another user) and ended with the object.
class SleepingCopy {
 public:
  SleepingCopy(const std::string& path, bool asNobody = false) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::vector<std::string> args;
    std::string program = path;
    if (asNobody) {
      program = "/usr/bin/setpriv";
      args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", path, "30"};
    } else {
      args = {path, "30"};
    }
    EXPECT_EQ(StartChildProgram(program, args, {}, &mPid), 0);
    // Until the program runs the copy (setpriv execs it).
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(mPid) + "/exe", ec) == fs::path(path)) break;
      usleep(10000);
    }
  }
  ~SleepingCopy() {
    kill(mPid, SIGKILL);
    CollectChildProgram(mPid, true, nullptr);
  }
  int32_t Pid() const { return mPid; }

 private:
  int32_t mPid = 0;
};

TEST(ProcessUtils, AppSignatureTable) {
  OpenFolder f;
  WriteInfo(f.dir / "Sig.app", "Pelo", "APPL");
  WriteInfo(f.dir / "NoSig.app", nullptr, "APPL");
  WriteInfo(f.dir / "Long.app", "Toolong", "APPL");
  struct Case {
    std::string path;
    uint32_t signature;
  };
  const Case cases[] = {
      {f.dir / "Sig.app/Contents/MacOS/Program", FourCharCode("Pelo")},
      {f.dir / "Sig.app", FourCharCode("Pelo")},
      {f.dir / "NoSig.app/Contents/MacOS/Program", kUnknownSignature},
      {f.dir / "Long.app/Contents/MacOS/Program", kUnknownSignature},
      {f.dir / "Plain/Program", kUnknownSignature},
      {"a", kUnknownSignature},
      {"", kUnknownSignature},
      {std::string(BW_TEST_BUNDLE_DIR) + "/Contents/Resources", FourCharCode("BKrX")},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessUtils::AppSignature(c.path), c.signature) << c.path;
}

TEST(ProcessUtils, ProgramsAreFoundByTheirBundleNotTheirName) {
  OpenFolder f;
  WriteInfo(f.dir / "Fake.app", "BKt1", "APPL");
  WriteInfo(f.dir / "Tool.app", "BKt1", "TOOL");
  EXPECT_FALSE(ProcessUtils::IsAppRunning(kFound));
  {
    SleepingCopy loose(f.dir / "Brindlewick");  // the product's name, outside a bundle
    EXPECT_FALSE(ProcessUtils::IsAppRunning(kFound));
  }
  {
    SleepingCopy tool(f.dir / "Tool.app/Contents/MacOS/Brindlewick");  // another type
    EXPECT_FALSE(ProcessUtils::IsAppRunning(kFound));
    EXPECT_TRUE(ProcessUtils::IsProcessRunning(kFound, FourCharCode("TOOL")));
  }
  {
    SleepingCopy inBundle(f.dir / "Fake.app/Contents/MacOS/Sleeper");
    EXPECT_TRUE(ProcessUtils::IsAppRunning(kFound));
    EXPECT_TRUE(ProcessUtils::CheckForDuplicateProcesses(kFound, getpid()));
    EXPECT_FALSE(ProcessUtils::CheckForDuplicateProcesses(kFound, inBundle.Pid()));
    EXPECT_FALSE(ProcessUtils::IsAppRunning(FourCharCode("Pelo")));
  }
  EXPECT_FALSE(ProcessUtils::IsAppRunning(kFound));
  EXPECT_FALSE(ProcessUtils::IsFinderRunning());
  if (geteuid() == 0) {
    SleepingCopy others(f.dir / "Fake.app/Contents/MacOS/Sleeper", true);
    EXPECT_FALSE(ProcessUtils::IsAppRunning(kFound));  // another user's copy
  }
}

// The pid of any zombie child of this process, or 0.
int32_t ZombieChild() {
  std::vector<int32_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == getpid()) return std::stoi(name);
  }
  return 0;
}

TEST(ProcessUtils, LaunchDetachedLeavesNoZombieAndGivesTheProgramDevNull) {
  // Orphans come back to this process, so their end can be seen.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  bwtest::TempDir dir;
  std::string notExecutable = dir / "data";
  bwtest::WriteFileBytes(notExecutable, "not a program");
  int32_t pid = 0;
  EXPECT_EQ(LaunchDetached(notExecutable.c_str(), &pid), 0);  // the parent answers 0
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(ProcessUtils::WasStartedHere(pid));

  // A program that stays: a script that sleeps (its own process, once the shell execs sleep).
  std::string script = dir / "stay";
  bwtest::WriteFileBytes(script, "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_EQ(LaunchDetached(script.c_str(), &pid), 0);
  // Until the shell has replaced itself with sleep (the shell holds its script open).
  bool sleeping = false;
  for (int i = 0; i < 1000 && !sleeping; ++i) {
    std::error_code ec;
    sleeping = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "sleep";
    if (!sleeping) usleep(10000);
  }
  ASSERT_TRUE(sleeping);
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }
  // Nothing else is open once the exec has finished closing the shell's own files.
  size_t openFiles = 0;
  for (int i = 0; i < 500; ++i) {
    openFiles = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++openFiles;
    if (openFiles == 3) break;
    usleep(10000);
  }
  EXPECT_EQ(openFiles, 3u);
  EXPECT_NE(getsid(pid), getsid(0));  // a session of its own
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/");
  EXPECT_EQ(ZombieChild(), 0);  // the child in between was reaped
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(LaunchDetached(nullptr), 22);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The process running the executable at path, or 0.
int32_t ProcessRunning(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == fs::path(path)) return std::stoi(name);
  }
  return 0;
}

TEST(ProcessUtils, LaunchAppPassesTheFileAsOneArgument) {
  OpenFolder f;
  WriteInfo(f.dir / "Reader.app", "BKt3", "APPL");
  // A copy of cat in a bundle: reading a pipe nobody writes to, it stays until ended.
  const std::string program = f.dir / "Reader.app/Contents/MacOS/Reader";
  fs::copy_file("/bin/cat", program);
  const std::string data = f.dir / "data";
  bwtest::WriteFileBytes(data, "not a program");
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_write);
  const std::string hostile = f.dir / "disk 1; touch pwned $(touch pwned2) `touch pwned3` 'x";
  ASSERT_EQ(mkfifo(hostile.c_str(), 0600), 0);
  // Waits of seconds pass at once; the started program is real.
  ManualRunLoopClock clock;
  SetRunLoopClock(&clock);
  struct Case {
    const char* name;
    std::string app;
    std::string file;
    bool launched;
  };
  const Case cases[] = {
      {"nothing there", f.dir / "Missing.app/Contents/MacOS/Missing", "", false},
      {"not executable", data, "", false},
      {"a folder", f.dir / "Reader.app", "", false},
      {"no path", "", hostile, false},
      {"a file with shell characters", program, hostile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProcessUtils::LaunchApp(c.app, c.file), c.launched);
    if (!c.launched) continue;
    int32_t pid = 0;
    for (int i = 0; i < 500 && pid == 0; ++i) {
      pid = ProcessRunning(program);
      if (pid == 0) usleep(10000);
    }
    ASSERT_GT(pid, 0);
    std::string cmdline = bwtest::ReadFileBytes("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline, program + '\0' + c.file + '\0');
    EXPECT_TRUE(ProcessUtils::WasStartedHere(pid));
    kill(pid, SIGKILL);
  }
  SetRunLoopClock(nullptr);
  for (const char* name : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(f.dir / name)) << name;
    EXPECT_FALSE(fs::exists(fs::path("/") / name)) << name;
  }
}

TEST(ProcessUtils, InitializationWaitTakesTheNotificationOnlyFromAStartedHelper) {
  if (guitest::EnsureSessionBus().empty()) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": dbus-daemon";
  guitest::EnsureApplication();
  ASSERT_TRUE(ProcessUtils::ObserveProcessInitializationComplete());
  bwtest::SharedLogCapture log("AppCommonTests");
  const char* helperProgram = BW_NOTIFY_HELPER;

  // Nothing comes: 60 once the time is up.
  ProcessUtils::PrepareForProcessLaunch();
  double start = CurrentRunLoopClock().Now();
  EXPECT_EQ(ProcessUtils::WaitForProcessInitializationComplete(0.3), 60);
  EXPECT_GE(CurrentRunLoopClock().Now() - start, 0.3);

  // The same notification from a process not started here is ignored.
  int32_t stranger = 0;
  ASSERT_EQ(StartChildProgram(helperProgram, {helperProgram}, {}, &stranger), 0);
  EXPECT_EQ(ProcessUtils::WaitForProcessInitializationComplete(1.5), 60);
  EXPECT_NE(log.Text().find("Ignored an initialization notification from process " + std::to_string(stranger)),
            std::string::npos);
  kill(stranger, SIGTERM);
  CollectChildProgram(stranger, true, nullptr);

  // From a helper started here: taken; and it counts at once afterwards.
  int32_t helper = 0;
  ASSERT_EQ(LaunchDetached(helperProgram, &helper), 0);
  EXPECT_EQ(ProcessUtils::WaitForProcessInitializationComplete(10), 0);
  start = CurrentRunLoopClock().Now();
  EXPECT_EQ(ProcessUtils::WaitForProcessInitializationComplete(10), 0);
  EXPECT_LT(CurrentRunLoopClock().Now() - start, 0.1);
  // Prepared for the next launch: the earlier notification no longer counts.
  ProcessUtils::PrepareForProcessLaunch();
  EXPECT_EQ(ProcessUtils::WaitForProcessInitializationComplete(0.2), 60);
  kill(helper, SIGTERM);
}

TEST(ProcessUtils, EventsReachThePeerOwningTheSignature) {
  std::string address = guitest::EnsureSessionBus();
  if (address.empty()) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": dbus-daemon";
  guitest::EnsureApplication();
  bwtest::SharedLogCapture log("AppCommonTests");
  OpenFolder f;
  WriteInfo(f.dir / "Fake.app", "BKt2", "APPL");

  // The peer: a connection of its own owning the signature's name.
  QDBusConnection peer = QDBusConnection::connectToBus(QString::fromStdString(address), "peer");
  ASSERT_TRUE(peer.isConnected());
  std::vector<ReceivedEvent> events;
  BusReceiver receiver;
  receiver.Listen(peer, nullptr);
  ASSERT_TRUE(receiver.RegisterSignature(kPeer, [&](const ReceivedEvent& e) { events.push_back(e); }));
  auto pump = [&](size_t count) {
    for (int i = 0; i < 200 && events.size() < count; ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.02, false);
  };

  // No program with the signature runs: 3, nothing sent.
  EXPECT_EQ(ProcessUtils::SendAppleEvent(FourCharCode("ZPCl"), FourCharCode("ZPQt"), kPeer, 0, QVariant(false),
                                         FourCharCode("SndN")),
            3);
  EXPECT_EQ(ProcessUtils::TellAppToQuit(kPeer, 0), 0);

  SleepingCopy running(f.dir / "Fake.app/Contents/MacOS/Sleeper");
  struct Case {
    const char* name;
    QVariantList params;
    std::vector<uint32_t> keywords;
    size_t parameterCount;
  };
  const Case cases[] = {
      {"one parameter", {QVariant(false)}, {FourCharCode("SndN")}, 1},
      {"counts differ: none", {QVariant(1), QVariant(2)}, {FourCharCode("aaaa")}, 0},
      {"empty arrays", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    EXPECT_EQ(ProcessUtils::SendAppleEvent(FourCharCode("ZPCl"), FourCharCode("ZPQt"), kPeer, 0, c.params,
                                           c.keywords),
              0);
    pump(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventClass, FourCharCode("ZPCl"));
    EXPECT_EQ(events[0].eventID, FourCharCode("ZPQt"));
    EXPECT_EQ(static_cast<size_t>(events[0].parameters.size()), c.parameterCount);
    EXPECT_EQ(events[0].senderPID, getpid());
  }
  events.clear();
  EXPECT_EQ(ProcessUtils::TellAppToQuit(kPeer, 0), 0);
  EXPECT_EQ(ProcessUtils::MakeFrontProcess(kPeer), 0);
  pump(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].eventID, FourCharCode("quit"));
  EXPECT_EQ(events[1].eventID, FourCharCode("actv"));

  // Junk: wrong argument types, unknown members, huge dictionaries: dropped with a log line.
  events.clear();
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString name = SignatureBusName(kPeer);
  QVariantMap huge;
  for (int i = 0; i < 1000; ++i) huge.insert(QString::number(i), i);
  QDBusMessage wrongTypes = QDBusMessage::createMethodCall(name, kEventPath, kEventInterface, kEventMember);
  wrongTypes << QString("x\n\x1b") << 5u;
  QDBusMessage unknown = QDBusMessage::createMethodCall(name, kEventPath, kEventInterface, "Explode");
  QDBusMessage tooBig = QDBusMessage::createMethodCall(name, kEventPath, kEventInterface, kEventMember);
  tooBig << 1u << 2u << huge;
  QDBusMessage junkSignal = QDBusMessage::createSignal(kNotificationPath, kNotificationInterface, kNotificationMember);
  junkSignal << 5 << QString("x");
  for (const auto& m : {wrongTypes, unknown, tooBig, junkSignal}) EXPECT_TRUE(bus.send(m));
  // A good one after them shows they were all handled (and dropped).
  EXPECT_EQ(SendBusEvent(kPeer, 1, 2, {}), 0);
  pump(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventClass, 1u);
  std::string text = log.Text();
  EXPECT_NE(text.find("Dropped an event of signature su"), std::string::npos);
  EXPECT_NE(text.find("Dropped an unknown event com.zarvex.Brindlewick.Events.Explode"), std::string::npos);
  EXPECT_NE(text.find("Dropped an event of signature uua{sv}"), std::string::npos);
  EXPECT_NE(text.find("Dropped a notification of signature is"), std::string::npos);
  QDBusConnection::disconnectFromBus("peer");
}

}  // namespace
