// Rights through the real pkexec and polkitd: each case runs in a private mount namespace with
// a private system bus (a tmpfs on /run/dbus), the product's polkit action and a rules file
// bound over polkit's folders, and asks from a child that became nobody.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "AuthLauncher.h"
#include "PolkitAuthorization.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";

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
  if (unshare(CLONE_NEWNS) != 0) return fail("unshare");
  if (bwtest::RunCommand({"mount", "--make-rprivate", "/"}).exitCode != 0) return fail("make-rprivate");
  if (bwtest::RunCommand({"mount", "-t", "tmpfs", "bwtest", "/run/dbus"}).exitCode != 0) return fail("tmpfs");
  if (bwtest::RunCommand({"mount", "--bind", dir + "/actions", "/usr/share/polkit-1/actions"}).exitCode != 0 ||
      bwtest::RunCommand({"mount", "--bind", dir + "/rules", "/etc/polkit-1/rules.d"}).exitCode != 0) {
    return fail("bind");
  }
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

  // The asking child: nobody, with a variable that must not reach the server.
  pid_t asker = fork();
  if (asker == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    setenv("BW_LAUNCH_MARKER", "leaked", 1);
    AuthorizationRef auth;
    if (AuthorizationCreate(dir + "/Helpers/BrindlewickAuthLauncher", &auth) != 0) _exit(91);
    std::string message;
    int32_t rights = AuthorizationCopyRights(auth.get(), &message);
    bwtest::WriteFileBytes(dir + "/out/message", message);
    if (rights != c.rights) _exit(92);
    if (rights != 0) _exit(0);
    int32_t server = 0;
    if (AuthorizationExecuteWithPrivileges(auth.get(), kLauncherRebuildServer, {dir + "/record", "-v"}, &server) != 0) {
      _exit(93);
    }
    int status = 0;
    if (waitpid(server, &status, 0) != server || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(94);
    bwtest::WriteFileBytes(dir + "/out/asker", std::to_string(getpid()));
    _exit(0);
  }
  int status = 0;
  waitpid(asker, &status, 0);
  if (polkitd > 0) {
    kill(polkitd, SIGTERM);
    waitpid(polkitd, nullptr, 0);
  }
  if (bus > 0) kill(bus, SIGTERM);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("asker ended with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return 0;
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
    bwtest::WriteFileBytes(server,
                           "#!/bin/sh\n{ echo \"uid=$(id -u)\"; echo \"ppid=$PPID\"; echo \"args=$*\"; "
                           "echo \"marker=${BW_LAUNCH_MARKER:-none}\"; echo \"home=${HOME:-none}\"; } > \"$1\"\n");
    chmod(server.c_str(), 0755);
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
      std::string asker = bwtest::ReadFileBytes(dir + "/out/asker");
      EXPECT_EQ(bwtest::ReadFileBytes(dir + "/record"),
                "uid=0\nppid=" + asker + "\nargs=" + dir + "/record -v\nmarker=none\nhome=none\n");
    } else {
      EXPECT_FALSE(fs::exists(dir + "/record"));
      EXPECT_FALSE(bwtest::ReadFileBytes(dir + "/out/message").empty());  // pkexec's own words, for the log
    }
  }
}

}  // namespace
