// Rights through the real pkexec and polkitd: each case runs in a private mount namespace with
// a private system bus (a tmpfs on /run/dbus), the product's polkit action and a rules file
// bound over polkit's folders and a runtime folder of its own over the product's, and asks
// from a child that became nobody. Once granted, the real rebuild server runs; the child plays
// the application's side of the link until the server is seen, then leaves, and the server,
// having lost its parent, ends by itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "AuthLauncher.h"
#include "MessagePort.h"
#include "PlixServerComm.h"
#include "PolkitAuthorization.h"
#include "PrivateRuntimeFolder.h"
#include "RunLoop.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
// Where users' own runtime folders are.
constexpr char kUserRuntimeRoot[] = "/run/user";

enum class Rule { kYes, kNo };

struct SandboxCase {
  const char* name;
  Rule rule;
  bool systemBus;
  int32_t rights;   // what AuthorizationCopyRights answers
  bool starts;      // whether the server runs
};

// Runs inside the private namespace (a child of the test): sets up the bus and polkit, then asks
// as nobody. Exit status 0 when every expectation held; the reason otherwise in `report`.
int RunCase(const SandboxCase& c, const std::string& dir) {
  auto fail = [&](const std::string& why) {
    bwtest::WriteFileBytes(dir + "/report", why);
    return 1;
  };
  // The server's ports and anything it looks for in the product's runtime folder (preview
  // media, the preview driver) stay in this case's own folder; the machine's is left alone.
  const std::string own = bwtest::EnterOwnRuntimeNamespace(dir + "/runtime", dir + "/run");
  if (!own.empty()) return fail(own);
  if (bwtest::RunCommand({"mount", "-t", "tmpfs", "bwtest", "/run/dbus"}).exitCode != 0) return fail("tmpfs");
  if (bwtest::RunCommand({"mount", "--bind", dir + "/actions", "/usr/share/polkit-1/actions"}).exitCode != 0 ||
      bwtest::RunCommand({"mount", "--bind", dir + "/rules", "/etc/polkit-1/rules.d"}).exitCode != 0) {
    return fail("bind");
  }
  // nobody's own runtime folder, where its application and the server it starts meet: a
  // private /run/user holding only nobody's, with this case's folder as the product's in it.
  if (mkdir(kUserRuntimeRoot, 0755) != 0 && errno != EEXIST) return fail("user runtime root");
  if (bwtest::RunCommand({"mount", "-t", "tmpfs", "-o", "mode=0755", "bwtest", kUserRuntimeRoot}).exitCode != 0)
    return fail("user runtime tmpfs");
  const std::string nobodyRuntime = std::string(kUserRuntimeRoot) + "/65534";
  const std::string nobodyPorts = nobodyRuntime + "/brindlewick";
  if (mkdir(nobodyRuntime.c_str(), 0700) != 0 || chown(nobodyRuntime.c_str(), 65534, 65534) != 0 ||
      mkdir(nobodyPorts.c_str(), 0700) != 0 ||
      bwtest::RunCommand({"mount", "--bind", dir + "/runtime", nobodyPorts}).exitCode != 0) {
    return fail("nobody's runtime folder");
  }
  // A server whose parent went comes back to this process.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail("subreaper");
  pid_t bus = 0, polkitd = 0;
  if (c.systemBus) {
    bwtest::CommandResult r = bwtest::RunCommand({"dbus-daemon", "--system", "--fork", "--print-pid=1"}, {}, 10);
    if (r.exitCode != 0) return fail("dbus-daemon: " + r.err);
    bus = std::atoi(r.out.c_str());
    polkitd = fork();
    if (polkitd == 0) {
      int log = open((dir + "/polkitd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDONLY);
      if (log < 0 || null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(126);
      // polkitd becomes its own user once it runs.
      execl(kPolkitd, kPolkitd, "--no-debug", static_cast<char*>(nullptr));
      _exit(127);
    }
    bool owned = false;
    std::string last;
    for (int i = 0; i < 100 && !owned; ++i) {
      bwtest::CommandResult q = bwtest::RunCommand(
          {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"},
          {}, 5);
      owned = q.out.find("boolean true") != std::string::npos;
      last = q.out + q.err;
      if (!owned) usleep(50000);
    }
    if (!owned) {
      int polkitdStatus = 0;
      bool ended = waitpid(polkitd, &polkitdStatus, WNOHANG) == polkitd;
      std::string log = fs::exists(dir + "/polkitd.log") ? bwtest::ReadFileBytes(dir + "/polkitd.log") : "";
      return fail("polkitd did not start: " + last + (ended ? " (it ended: " + std::to_string(polkitdStatus) + ")" : "") + log);
    }
  }

  // The asking child: nobody, with a variable that must not reach the server. It reports the
  // server's process ID through `seen` and leaves when `leave` closes.
  int seen[2], leave[2];
  // Not handed on to pkexec and the server.
  if (pipe2(seen, O_CLOEXEC) != 0 || pipe2(leave, O_CLOEXEC) != 0) return fail("pipe");
  pid_t asker = fork();
  if (asker == 0) {
    close(seen[0]);
    close(leave[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    setenv("BW_LAUNCH_MARKER", "leaked", 1);
    unsetenv(kMessagePortRuntimeFolderVariable);
    AuthorizationRef auth;
    if (AuthorizationCreate(dir + "/Helpers/BrindlewickAuthLauncher", &auth) != 0) _exit(91);
    std::string message;
    int32_t rights = AuthorizationCopyRights(auth.get(), &message);
    bwtest::WriteFileBytes(dir + "/out/message", message);
    if (rights != c.rights) _exit(92);
    if (rights != 0) _exit(0);
    ServerCommOptions options;
    options.bundlePath = BW_TEST_BUNDLE_DIR;
    PlixServerComm link;
    ServerCommInit(&link, nullptr, options);
    if (ServerCommCreateLocalPort(&link) != 0) _exit(95);
    int32_t server = 0;
    if (AuthorizationExecuteWithPrivileges(auth.get(), kLauncherRebuildServer, {std::to_string(getpid())}, &server) !=
        0) {
      _exit(93);
    }
    ServerCommUseServerProcess(&link, server);
    // The server asks for the application's bundle while it starts.
    for (int i = 0; i < 3000 && link.pathRequests.load() == 0; ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.01, false);
    if (link.pathRequests.load() == 0) _exit(94);
    int32_t report = server;
    if (write(seen[1], &report, sizeof report) != sizeof report) _exit(96);
    pollfd until{leave[0], POLLIN, 0};
    while (poll(&until, 1, 0) == 0) RunLoopRunInMode(kRunLoopDefaultMode, 0.02, false);
    _exit(0);  // without the link's clean-up: the server must end by itself
  }
  close(seen[1]);
  close(leave[0]);
  std::string why;
  int32_t server = 0;
  if (read(seen[0], &server, sizeof server) == sizeof server) {
    // Seen as root: who runs it, its parent, its arguments and its environment.
    const std::string proc = "/proc/" + std::to_string(server);
    std::error_code ec;
    bwtest::WriteFileBytes(dir + "/server",
                           "asker=" + std::to_string(asker) + "\nexe=" + fs::read_symlink(proc + "/exe", ec).string() + "\n" +
                               bwtest::ReadFileBytes(proc + "/status") + "stat=" + bwtest::ReadFileBytes(proc + "/stat") +
                               "\ncmdline=" + bwtest::ReadFileBytes(proc + "/cmdline") +
                               "\nenviron=" + bwtest::ReadFileBytes(proc + "/environ") + "\n");
  }
  close(leave[1]);
  int status = 0;
  waitpid(asker, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "asker ended with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  if (server > 0) {
    // Its parent gone, the server quits by itself; only a server that stays is ended here.
    int serverStatus = 0;
    bool ended = false;
    for (int i = 0; i < 1500 && !ended; ++i) {
      ended = waitpid(server, &serverStatus, WNOHANG) == server;
      if (!ended) usleep(10000);
    }
    if (!ended) {
      kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
      if (why.empty()) why = "the server stayed after its parent left";
    } else if (!WIFEXITED(serverStatus) || WEXITSTATUS(serverStatus) != 0) {
      if (why.empty()) why = "the server ended with status " + std::to_string(serverStatus);
    }
  }
  if (polkitd > 0) {
    kill(polkitd, SIGTERM);
    waitpid(polkitd, nullptr, 0);
  }
  if (bus > 0) kill(bus, SIGTERM);
  if (!why.empty()) return fail(why);
  return 0;
}

// The value after "key" up to the end of its line in the server's record.
std::string Field(const std::string& record, const std::string& key) {
  size_t at = record.find(key);
  if (at == std::string::npos) return "(missing " + key + ")";
  at += key.size();
  return record.substr(at, record.find('\n', at) - at);
}

TEST(PolkitSandbox, RealPkexecAndPolkitd) {
  if (geteuid() != 0) GTEST_SKIP() << bwtest::kSkipNeedsRoot << ": private mount namespace and system bus";
  for (const char* program : {kPolkitd, "/usr/bin/pkexec", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send"}) {
    if (!fs::exists(program)) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": " << program;
  }
  const SandboxCase cases[] = {
      {"rule yes", Rule::kYes, true, 0, true},
      {"rule no", Rule::kNo, true, kAuthorizationDenied, false},
      {"no system bus", Rule::kYes, false, kAuthorizationDenied, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bwtest::TempDir temp;
    const std::string dir = temp.Path();
    chmod(dir.c_str(), 0755);
    fs::create_directories(dir + "/Helpers");
    fs::create_directories(dir + "/actions");
    fs::create_directories(dir + "/rules");
    fs::create_directories(dir + "/out");  // where the asker, as nobody, writes what it saw
    chmod((dir + "/out").c_str(), 01777);
    chmod((dir + "/Helpers").c_str(), 0755);
    std::string launcher = dir + "/Helpers/BrindlewickAuthLauncher";
    fs::copy_file(BW_AUTH_LAUNCHER, launcher);
    chmod(launcher.c_str(), 0755);
    std::string server = dir + "/Helpers/" + kLauncherRebuildServer;
    fs::copy_file(BW_REBUILD_SERVER, server);
    chmod(server.c_str(), 0755);
    // The product's runtime folder in the namespace: the asker, as nobody, makes its port there.
    fs::create_directories(dir + "/runtime");
    fs::create_directories(dir + "/run");  // where the namespace's /run is put together
    ASSERT_EQ(chown((dir + "/runtime").c_str(), 65534, 65534), 0);
    chmod((dir + "/runtime").c_str(), 0700);
    // The product's action, naming this launcher.
    std::string policy = bwtest::ReadFileBytes(BW_POLKIT_POLICY);
    size_t at = policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">");
    ASSERT_NE(at, std::string::npos);
    size_t from = policy.find('>', at) + 1, to = policy.find('<', from);
    policy.replace(from, to - from, launcher);
    bwtest::WriteFileBytes(dir + "/actions/com.zarvex.brindlewick.helpers.policy", policy);
    bwtest::WriteFileBytes(dir + "/rules/50-brindlewick-test.rules",
                           std::string("polkit.addRule(function(action, subject) {\n"
                                       "  if (action.id == \"com.zarvex.brindlewick.helpers\") return polkit.Result.") +
                               (c.rule == Rule::kYes ? "YES" : "NO") + ";\n});\n");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(RunCase(c, dir));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string report = fs::exists(dir + "/report") ? bwtest::ReadFileBytes(dir + "/report") : "";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    if (c.starts) {
      std::string record = bwtest::ReadFileBytes(dir + "/server");
      std::string asker = Field(record, "asker=");
      EXPECT_EQ(Field(record, "exe="), server);
      EXPECT_EQ(Field(record, "Uid:"), "\t0\t0\t0\t0");
      // stat: "pid (name) state ppid ..."
      std::string stat = Field(record, "stat=");
      std::istringstream afterName(stat.substr(stat.rfind(')') + 2));
      std::string state, ppid;
      afterName >> state >> ppid;
      EXPECT_EQ(ppid, asker);
      std::string cmdline = Field(record, "cmdline=");
      EXPECT_EQ(cmdline.substr(cmdline.find('\0') + 1), asker + '\0');
      EXPECT_EQ(Field(record, "environ="), "");
    } else {
      EXPECT_FALSE(fs::exists(dir + "/server"));
      EXPECT_FALSE(bwtest::ReadFileBytes(dir + "/out/message").empty());  // pkexec's own words, for the log
    }
  }
}

}  // namespace
