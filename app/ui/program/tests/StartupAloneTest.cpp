// The program as a user starts it: the real Brindlewick, run as a child on the offscreen
// platform inside a session bus of its own, with the real (hurried) servers and daemon placed in
// a bundle of the test's. Each run lives in a process and mount namespace of its own, so the
// runtime folder, the process list it checks for other copies and every helper it leaves end
// with the test, also when the test fails.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateRuntimeFolder.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using bwtest::TempDir;

// The file's bytes; empty while it is not there.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every wait of these tests ends after this long; a start on a busy machine takes seconds.
constexpr int kPatienceSeconds = 180;

// A process as /proc shows it.
struct ProcessFacts {
  int pid = 0;
  int parent = 0;
  unsigned uid = ~0u;
  std::string executable;
};

std::vector<ProcessFacts> ProcessesRunning(const std::string& executable) {
  std::vector<ProcessFacts> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (error || exe.string() != executable) continue;
    ProcessFacts facts;
    facts.pid = std::atoi(name.c_str());
    facts.executable = exe;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) facts.parent = std::atoi(line.c_str() + 5);
      if (line.rfind("Uid:", 0) == 0) facts.uid = static_cast<unsigned>(std::strtoul(line.c_str() + 4, nullptr, 10));
      // A zombie has ended: it is no helper any more.
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) facts.pid = 0;
    }
    if (facts.pid != 0) found.push_back(facts);
  }
  return found;
}

// The signals a process ignores, from /proc.
unsigned long long IgnoredSignals(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  return 0;
}

// Turns until the condition holds or the patience is spent: whether it held.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatienceSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The log lines that begin with the prefix, the prefix taken off.
std::vector<std::string> LinesAfter(const std::string& log, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) lines.push_back(line.substr(at + prefix.size()));
  }
  return lines;
}

// What a bundle of the test's is made of.
struct BundleShape {
  bool rebuildServer = true;
  // The rebuild server's place holds a program that ends at once.
  bool serverEndsAtOnce = false;
};

// A bundle of the test's: the built program, information dictionary and resources, the hurried
// rebuild server and daemon and the built file tests server as its helpers.
std::string MakeBundle(const TempDir& dir, const BundleShape& shape) {
  const fs::path bundle = dir / "Brindlewick.app";
  const fs::path built = BW_BUILT_BUNDLE;
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(bundle / "Contents/Helpers");
  fs::copy_file(built / "Contents/Info.plist", bundle / "Contents/Info.plist");
  fs::create_directory_symlink(built / "Contents/Resources", bundle / "Contents/Resources");
  fs::copy_file(BW_PROGRAM, bundle / "Contents/MacOS/Brindlewick");
  const fs::path server = bundle / "Contents/Helpers/BrindlewickRebuildServer";
  if (shape.serverEndsAtOnce) {
    bwtest::WriteFileBytes(server, "#!/bin/sh\nexit 3\n");
    fs::permissions(server, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  } else if (shape.rebuildServer) {
    fs::copy_file(BW_HURRIED_SERVER_PATH, server);
  }
  fs::copy_file(built / "Contents/Helpers/BrindlewickFileTestsServer",
                bundle / "Contents/Helpers/BrindlewickFileTestsServer");
  fs::copy_file(BW_HURRIED_DAEMON, bundle / "Contents/Helpers/BrindlewickDaemon");
  fs::copy_file(built / "Contents/Helpers/BrindlewickAuthLauncher", bundle / "Contents/Helpers/BrindlewickAuthLauncher");
  return bundle;
}

// How the copies are started.
struct RunShape {
  int copies = 1;
  // As nobody, asking for rights through the real pkexec and polkitd on a system bus of the
  // namespace's own, whose rules answer the product's action with ruleResult.
  bool asNobody = false;
  std::string ruleResult = "NO";
};

constexpr uid_t kNobody = 65534;
// What the first copy's log begins with when the test could not start the copies.
constexpr char kCouldNotStart[] = "The test could not start the program";
constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";

// One or more copies of the program in a process and mount namespace of their own. The first
// copy starts at once; each further one when its trigger file appears. Each copy's output goes
// to its log, its exit status (dbus-run-session passes the program's on) to its status file.
class ProgramRuns {
 public:
  ProgramRuns(const TempDir& dir, std::string bundle, std::vector<std::string> environment, RunShape shape = {})
      : mDir(dir), mBundle(std::move(bundle)), mShape(std::move(shape)) {
    for (int i = 0; i < mShape.copies; ++i) {
      mLogs.push_back(dir / ("program" + std::to_string(i) + ".log"));
      mStatusFiles.push_back(dir / ("program" + std::to_string(i) + ".status"));
      mTriggers.push_back(dir / ("start" + std::to_string(i)));
    }
    fs::create_directories(dir / "home/.config");
    fs::create_directories(dir / "xdg");
    fs::permissions(dir / "xdg", fs::perms::owner_all);
    environment.push_back("HOME=" + (dir / "home"));
    environment.push_back("XDG_CONFIG_HOME=" + (dir / "home/.config"));
    // A runtime folder the caller gives is kept.
    const bool runtimeGiven = std::any_of(environment.begin(), environment.end(), [](const std::string& entry) {
      return entry.rfind("XDG_RUNTIME_DIR=", 0) == 0;
    });
    if (!runtimeGiven)
      environment.push_back("XDG_RUNTIME_DIR=" + (mShape.asNobody ? std::string("/run/user/65534") : dir / "xdg"));
    if (mShape.asNobody) PrepareForNobody();
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    environment.push_back("LANG=C.UTF-8");
    mEnvironment = std::move(environment);
    fs::create_directories(dir / "rootrun");
    fs::create_directories(dir / "staging");
    mKeeper = fork();
    if (mKeeper == 0) Keeper();
  }

  ~ProgramRuns() {
    // The keeper is the namespace's first process: with it go the copies and their helpers.
    if (mKeeper > 0) {
      kill(mKeeper, SIGKILL);
      waitpid(mKeeper, nullptr, 0);
    }
  }

  std::string Executable() const { return mBundle + "/Contents/MacOS/Brindlewick"; }
  std::string Helper(const std::string& name) const { return mBundle + "/Contents/Helpers/" + name; }
  std::string Log(int copy) const { return ReadFileBytes(mLogs[copy]); }
  void StartCopy(int copy) const { bwtest::WriteFileBytes(mTriggers[copy], "go"); }

  // Whether the copy's log says the text (false at once when the copies could not be started).
  bool LogSays(int copy, const std::string& text) const {
    bool said = false;
    WaitFor([&] {
      const std::string log = Log(copy);
      said = log.find(text) != std::string::npos;
      return said || Log(0).find(kCouldNotStart) != std::string::npos;
    });
    return said;
  }
  // The copy's exit status, -1 when it did not end in time.
  int ExitStatus(int copy) const {
    std::string text;
    if (!WaitFor([&] {
          return !(text = ReadFileBytes(mStatusFiles[copy])).empty() ||
                 Log(0).find(kCouldNotStart) != std::string::npos;
        }) ||
        text.empty())
      return -1;
    return std::atoi(text.c_str());
  }
  // The process of the copy that runs (the one started first when more do).
  int ProgramPid() const {
    std::vector<ProcessFacts> found;
    WaitFor([&] { return !(found = ProcessesRunning(Executable())).empty(); });
    return found.empty() ? 0 : found.front().pid;
  }

 private:
  // Says in the first copy's log why the copies could not be started, and ends.
  [[noreturn]] void Fail(const std::string& why) {
    bwtest::WriteFileBytes(mLogs[0], std::string(kCouldNotStart) + ": " + why + "\n");
    _exit(120);
  }

  [[noreturn]] void Keeper() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string why = bwtest::EnterOwnRuntimeNamespace(mDir / "rootrun", mDir / "staging");
    if (!why.empty()) {
      Fail("no mount namespace: " + why);
    }
    if (unshare(CLONE_NEWPID) != 0) Fail(std::string("no process namespace: ") + strerror(errno));
    const pid_t init = fork();
    if (init < 0) Fail("no first process");
    if (init > 0) {
      int status = 0;
      waitpid(init, &status, 0);
      _exit(0);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The namespace's first process: its own /proc shows only the namespace's processes, so
    // the copies see no other copy of the machine; it reaps whatever is left to it.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      Fail(std::string("no /proc of its own: ") + strerror(errno));
    if (mShape.asNobody) {
      const std::string why = StartPolkit();
      if (!why.empty()) Fail("no polkit: " + why);
    }
    std::vector<pid_t> copies(mLogs.size(), 0);
    for (size_t i = 0;;) {
      if (i < copies.size() && (i == 0 || fs::exists(mTriggers[i]))) {
        copies[i] = StartOne(i);
        ++i;
      }
      int status = 0;
      const pid_t ended = waitpid(-1, &status, WNOHANG);
      for (size_t c = 0; c < copies.size(); ++c) {
        if (ended > 0 && ended == copies[c]) {
          bwtest::WriteFileBytes(mStatusFiles[c],
                                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
        }
      }
      if (ended <= 0) usleep(20000);
    }
  }

  pid_t StartOne(size_t copy) {
    const pid_t child = fork();
    if (child != 0) return child;
    const int out = open(mLogs[copy].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(124);
    if (mShape.asNobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(125);
    std::vector<std::string> words{"dbus-run-session", "--", Executable()};
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : mEnvironment) envp.push_back(e.data());
    envp.push_back(nullptr);
    execvpe("dbus-run-session", argv.data(), envp.data());
    _exit(127);
  }

  // The bundle, the home and the polkit files as nobody and polkit need them (before the fork).
  void PrepareForNobody() {
    for (const std::string& folder : {mDir.Path(), mBundle, mBundle + "/Contents", mBundle + "/Contents/MacOS",
                                      mBundle + "/Contents/Helpers"})
      chmod(folder.c_str(), 0755);
    for (const std::string& folder : {mDir / "home", mDir / "home/.config"})
      if (chown(folder.c_str(), kNobody, kNobody) != 0) return;
    fs::create_directories(mDir / "actions");
    fs::create_directories(mDir / "rules");
    const std::string launcher = mBundle + "/Contents/Helpers/BrindlewickAuthLauncher";
    std::string policy = ReadFileBytes(BW_POLKIT_POLICY);
    const size_t at = policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">");
    if (at != std::string::npos) {
      const size_t from = policy.find('>', at) + 1, to = policy.find('<', from);
      policy.replace(from, to - from, launcher);
    }
    bwtest::WriteFileBytes(mDir / "actions/com.zarvex.brindlewick.helpers.policy", policy);
    bwtest::WriteFileBytes(mDir / "rules/50-brindlewick-test.rules",
                           "polkit.addRule(function(action, subject) {\n"
                           "  if (action.id == \"com.zarvex.brindlewick.helpers\") return polkit.Result." +
                               mShape.ruleResult + ";\n});\n");
  }

  // In the namespace: a system bus and polkitd of its own with the test's action and rules, and
  // nobody's runtime folder. Empty, or what failed.
  std::string StartPolkit() {
    auto run = [](const std::vector<std::string>& argv) { return bwtest::RunCommand(argv, {}, 30).exitCode == 0; };
    if (!run({"mount", "-t", "tmpfs", "bwtest", "/run/dbus"})) return "no private /run/dbus";
    if (!run({"mount", "--bind", mDir / "actions", "/usr/share/polkit-1/actions"}) ||
        !run({"mount", "--bind", mDir / "rules", "/etc/polkit-1/rules.d"}))
      return "cannot bind the polkit folders";
    if (mkdir("/run/user", 0755) != 0 && errno != EEXIST) return "no /run/user";
    if (!run({"mount", "-t", "tmpfs", "-o", "mode=0755", "bwtest", "/run/user"})) return "no private /run/user";
    if (mkdir("/run/user/65534", 0700) != 0 || chown("/run/user/65534", kNobody, kNobody) != 0)
      return "no runtime folder for nobody";
    if (!run({"dbus-daemon", "--system", "--fork"})) return "no system bus";
    if (fork() == 0) {
      const int log = open((mDir / "polkitd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(126);
      execl(kPolkitd, kPolkitd, "--no-debug", static_cast<char*>(nullptr));
      _exit(127);
    }
    const bool owned = WaitFor([] {
      return bwtest::RunCommand({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                 "string:org.freedesktop.PolicyKit1"},
                                {}, 5)
                 .out.find("boolean true") != std::string::npos;
    });
    return owned ? std::string() : "polkitd did not start: " + ReadFileBytes(mDir / "polkitd.log");
  }

  const TempDir& mDir;
  std::string mBundle;
  RunShape mShape;
  std::vector<std::string> mEnvironment;
  std::vector<std::string> mLogs, mStatusFiles, mTriggers;
  pid_t mKeeper = -1;
};

bool CanRun(std::string* why) {
  if (geteuid() != 0) {
    *why = "the program's start as root needs root";
    return false;
  }
  if (!bwtest::HaveProgram("dbus-run-session")) {
    *why = "dbus-run-session is not installed";
    return false;
  }
  return true;
}

// Started as root: the splash tells each step in order, both servers run as root with the
// program as their parent, the program leaves child termination at its default, and the
// session's quit request takes the application's quit path, after which no server is left and
// the program exits 0.
TEST(StartupAloneTest, StartsItsServersAndQuits) {
  std::string why;
  if (!CanRun(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string bundle = MakeBundle(dir, {});
  ProgramRuns runs(dir, bundle, {});
  ASSERT_TRUE(runs.LogSays(0, "Start-up complete")) << runs.Log(0);
  const std::string log = runs.Log(0);

  std::vector<std::string> splash;
  for (const std::string& text : LinesAfter(log, "Splash")) {
    if (splash.empty() || splash.back() != text) splash.push_back(text);
  }
  const std::vector<std::string> expected{" version: Version: 5.0", ": Authorizing…", ": Starting services…",
                                          ": Scanning for disks…"};
  EXPECT_EQ(splash, expected) << log;
  EXPECT_TRUE(LinesAfter(log, "Alert:").empty()) << log;

  const int program = runs.ProgramPid();
  ASSERT_GT(program, 0);
  EXPECT_EQ(IgnoredSignals(program) & (1ull << (SIGCHLD - 1)), 0u) << "child termination is ignored" << log;
  std::vector<std::string> servers{"BrindlewickRebuildServer", "BrindlewickFileTestsServer"};
  for (const std::string& name : servers) {
    const std::vector<ProcessFacts> found = ProcessesRunning(runs.Helper(name));
    ASSERT_EQ(found.size(), 1u) << name << "\n" << log;
    EXPECT_EQ(found[0].uid, 0u) << name;
    EXPECT_EQ(found[0].parent, program) << name;
  }

  ASSERT_EQ(kill(program, SIGTERM), 0);
  EXPECT_EQ(runs.ExitStatus(0), 0) << runs.Log(0);
  for (const std::string& name : servers)
    EXPECT_TRUE(WaitFor([&] { return ProcessesRunning(runs.Helper(name)).empty(); })) << name << " is left";
}

// Start-ups that cannot go on: each says why in its alert, starts no server and still quits
// when the session asks.
struct Refusal {
  const char* name;
  BundleShape bundle;
  bool secondCopy;           // refused because a first copy runs
  bool noRuntimeFolder;      // the ports' folder cannot be made
  bool noDaemonFolder;       // only the user's runtime folder (the daemon's) cannot be made
  const char* exception;     // the codes of the App Error raised
  const char* alertCodes;    // the codes as the alert shows them
  const char* alertWords;    // what the alert says, in part
  bool authorizingShown;     // whether the rights step was reached
  size_t serversLeft;        // servers of the refused copy still running (Quit ends them)
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class StartupRefusalAloneTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(StartupRefusalAloneTest, SaysWhyAndStartsNoServer) {
  std::string why;
  if (!CanRun(&why)) GTEST_SKIP() << why;
  const Refusal& refusal = GetParam();
  TempDir dir;
  const std::string bundle = MakeBundle(dir, refusal.bundle);
  std::vector<std::string> environment;
  if (refusal.noRuntimeFolder) environment.push_back("BRINDLEWICK_RUNTIME_DIR=" + (dir / "missing/brindlewick"));
  // Two levels missing: the toolkit makes a missing runtime folder itself, but not its parent.
  if (refusal.noDaemonFolder) environment.push_back("XDG_RUNTIME_DIR=" + (dir / "missing/deeper"));
  RunShape shape;
  shape.copies = refusal.secondCopy ? 2 : 1;
  ProgramRuns runs(dir, bundle, environment, shape);
  int copy = 0;
  if (refusal.secondCopy) {
    ASSERT_TRUE(runs.LogSays(0, "Start-up complete")) << runs.Log(0);
    runs.StartCopy(1);
    copy = 1;
  }
  ASSERT_TRUE(runs.LogSays(copy, "Alert:")) << runs.Log(copy);
  const std::string log = runs.Log(copy);
  EXPECT_NE(log.find(std::string("Exception App Error: ") + refusal.exception), std::string::npos) << log;
  const std::vector<std::string> alerts = LinesAfter(log, "Alert:");
  ASSERT_EQ(alerts.size(), 1u) << log;
  EXPECT_NE(alerts[0].find(std::string("(") + refusal.alertCodes + " : "), std::string::npos) << log;
  EXPECT_NE(alerts[0].find(refusal.alertWords), std::string::npos) << log;
  EXPECT_EQ(log.find("Authorizing…") != std::string::npos, refusal.authorizingShown) << log;
  EXPECT_EQ(log.find("Start-up complete"), std::string::npos) << log;

  // Only the first copy (when there is one) has servers, unless the refused copy got past them.
  const size_t expectedServers = refusal.secondCopy ? 1 : refusal.serversLeft;
  EXPECT_EQ(ProcessesRunning(runs.Helper("BrindlewickRebuildServer")).size(), expectedServers);
  EXPECT_EQ(ProcessesRunning(runs.Helper("BrindlewickFileTestsServer")).size(), expectedServers);

  std::vector<ProcessFacts> copies = ProcessesRunning(runs.Executable());
  ASSERT_EQ(copies.size(), static_cast<size_t>(copy + 1));
  for (const ProcessFacts& process : copies) kill(process.pid, SIGTERM);
  EXPECT_EQ(runs.ExitStatus(copy), 0) << runs.Log(copy);
}

// A user's start through the real pkexec and polkitd. Granted: both servers run as root with
// the program as their parent and start-up completes. Refused: the refusal is logged, the
// program quits quietly (no alert) with status 0, and no server is started.
struct UserStart {
  const char* name;
  const char* rule;
  bool granted;
};

void PrintTo(const UserStart& start, std::ostream* out) { *out << start.name; }

class StartupUserAloneTest : public ::testing::TestWithParam<UserStart> {};

TEST_P(StartupUserAloneTest, StartsServersOnlyWithRights) {
  std::string why;
  if (!CanRun(&why)) GTEST_SKIP() << why;
  for (const char* program : {kPolkitd, "/usr/bin/pkexec", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send"})
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed";
  const UserStart& start = GetParam();
  TempDir dir;
  const std::string bundle = MakeBundle(dir, {});
  RunShape shape;
  shape.asNobody = true;
  shape.ruleResult = start.rule;
  ProgramRuns runs(dir, bundle, {}, shape);
  const std::vector<std::string> servers{"BrindlewickRebuildServer", "BrindlewickFileTestsServer"};
  if (start.granted) {
    ASSERT_TRUE(runs.LogSays(0, "Start-up complete")) << runs.Log(0);
    EXPECT_TRUE(LinesAfter(runs.Log(0), "Alert:").empty()) << runs.Log(0);
    const int program = runs.ProgramPid();
    for (const std::string& name : servers) {
      const std::vector<ProcessFacts> found = ProcessesRunning(runs.Helper(name));
      ASSERT_EQ(found.size(), 1u) << name << "\n" << runs.Log(0);
      EXPECT_EQ(found[0].uid, 0u) << name;
      EXPECT_EQ(found[0].parent, program) << name;
    }
    ASSERT_EQ(kill(program, SIGTERM), 0);
    EXPECT_EQ(runs.ExitStatus(0), 0) << runs.Log(0);
    for (const std::string& name : servers)
      EXPECT_TRUE(WaitFor([&] { return ProcessesRunning(runs.Helper(name)).empty(); })) << name << " is left";
    return;
  }
  EXPECT_EQ(runs.ExitStatus(0), 0) << runs.Log(0);
  const std::string log = runs.Log(0);
  EXPECT_NE(log.find("User did not enter password."), std::string::npos) << log;
  EXPECT_TRUE(LinesAfter(log, "Alert:").empty()) << log;
  EXPECT_EQ(log.find("Starting services…"), std::string::npos) << log;
  for (const std::string& name : servers) EXPECT_TRUE(ProcessesRunning(runs.Helper(name)).empty()) << name;
}

INSTANTIATE_TEST_SUITE_P(Rules, StartupUserAloneTest,
                         ::testing::Values(UserStart{"Granted", "YES", true}, UserStart{"Refused", "NO", false}),
                         [](const ::testing::TestParamInfo<UserStart>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Refusals, StartupRefusalAloneTest,
    ::testing::Values(
        Refusal{"SecondCopy", {}, true, false, false, "E2004,0", "2004", "Only one copy of Brindlewick", false, 0},
        Refusal{"MissingServer", {false}, false, false, false, "E-43,2016", "-43, 2016",
                "ran into an unexpected problem", true, 0},
        Refusal{"ServerEndsAtOnce", {true, true}, false, false, false, "E2852,2016", "2852, 2016",
                "The rebuild service stopped answering", true, 0},
        Refusal{"NoRuntimeFolder", {}, false, true, false, "E2858,2016", "2858, 2016",
                "could not talk to its rebuild service", true, 0},
        // The servers run; only the daemon cannot: its own words, not the rebuild service's.
        Refusal{"NoDaemonRuntimeFolder", {}, false, false, true, "E2780,2015", "2780, 2015",
                "could not start its hardware monitoring service. | The service opens its port in this user's "
                "runtime folder",
                true, 1}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
