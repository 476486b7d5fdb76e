// The user's notification script: which files may run, what it is given, what it inherits,
// and that a script that does not end is stopped with everything it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "NotifierTestSupport.h"

using namespace notifytest;

namespace {

// A script that writes each of its arguments, NUL-terminated, to args in its folder.
std::string RecordingScript(const bwtest::TempDir& dir, const std::string& name = "notify.sh") {
  // "$0" comes first, so the path the script was started by is recorded too. NUL is the one byte
  // an argument cannot contain, which keeps newlines inside an argument intact.
  return WriteScript(dir / name, "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > '" + (dir / "args") + "'\n");
}

// Splits the record at each NUL: "a\0\0b\0" gives "a", an empty string and "b". Without a record
// file the list is empty.
std::vector<std::string> RecordedArguments(const bwtest::TempDir& dir) {
  std::vector<std::string> args;
  const std::string bytes = ReadAll(dir / "args");
  size_t start = 0;
  for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
    args.push_back(bytes.substr(start, end - start));
  return args;
}

// The script path lives in the email block, so the block is marked present. notifyByScript is not
// set here; a test that goes through FinishRun turns it on itself.
DaemonNotifier ScriptNotifier(const std::string& scriptPath) {
  DaemonNotifier notifier(Texts);
  notifier.settings.haveEmailBlock = true;
  SetField(notifier.settings.email.mScriptPath, sizeof notifier.settings.email.mScriptPath, scriptPath);
  return notifier;
}

// Without a session bus a fallback notice cannot be shown.
class NoSessionBus {
 public:
  NoSessionBus() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      // A variable that was not set is not saved, so the destructor leaves it unset rather than
      // setting it to an empty value.
      if (const char* v = getenv(name)) mSaved.emplace_back(name, v);
      unsetenv(name);
    }
  }
  ~NoSessionBus() {
    for (auto& [name, value] : mSaved) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> mSaved;
};

}  // namespace

// Every row must be refused with 7000 and must leave no args file, so neither a wrong status nor a
// script that ran despite the status goes unnoticed.
TEST(NotificationScript, RefusesFilesThatAreNotTheUsersOwnProgram) {
  struct Case {
    const char* name;
    std::function<std::string(const bwtest::TempDir&)> make;
  };
  const std::vector<Case> cases = {
      {"relative path", [](const bwtest::TempDir& d) { RecordingScript(d); return std::string("notify.sh"); }},
      {"missing", [](const bwtest::TempDir& d) { return d / "nothing.sh"; }},
      {"folder", [](const bwtest::TempDir& d) { mkdir((d / "folder").c_str(), 0700); return d / "folder"; }},
      {"not executable", [](const bwtest::TempDir& d) { auto p = RecordingScript(d); chmod(p.c_str(), 0600); return p; }},
      {"group writable", [](const bwtest::TempDir& d) { auto p = RecordingScript(d); chmod(p.c_str(), 0770); return p; }},
      {"others writable", [](const bwtest::TempDir& d) { auto p = RecordingScript(d); chmod(p.c_str(), 0707); return p; }},
      {"another user's", [](const bwtest::TempDir& d) {
         // Only root can give a file away; others leave this row out.
         auto p = RecordingScript(d);
         // The empty string tells the loop to leave the row out; for users other than root the
         // chown is not even tried.
         return getuid() == 0 && chown(p.c_str(), 65534, 65534) == 0 ? p : std::string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so a record left by one row cannot be taken for another's.
    bwtest::TempDir dir;
    const std::string path = c.make(dir);
    if (path.empty()) continue;
    DaemonNotifier notifier = ScriptNotifier(path);
    EXPECT_EQ(notifier.RunNotificationScript("Disk failing", 7052, "Backup"), 7000);
    EXPECT_NE(access((dir / "args").c_str(), F_OK), 0) << "the script ran";
  }
}

// The texts hold shell syntax, option-like words, quotes and newlines. Each must reach the script
// as one unchanged argument, in the order status, message, volumes.
TEST(NotificationScript, PassesStatusAndHostileTextsLiterally) {
  bwtest::TempDir dir;
  const std::string injected = dir / "injected";
  struct Case {
    int32_t status;
    std::string message;
    std::string volumes;
    const char* statusArgument;
  };
  // The script gets a digit, not the status itself: 0 stays "0", 7052, 7053 and 7054 become "1",
  // and 7003 and 7016 become "2".
  const std::vector<Case> cases = {
      {0, "all fine", "", "0"},
      {7052, "disk; touch " + injected, "Backup", "1"},
      {7054, "$(touch " + injected + ") `touch " + injected + "`", "A, B", "1"},
      {7003, "first line\nsecond line", "", "2"},
      {7053, "-rf --help", "-v", "1"},
      {7016, "quote ' and \" and \\ end", "it's", "2"},
  };
  const std::string script = RecordingScript(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Removes the previous row's record, so a script that did not run cannot pass on old
    // arguments.
    unlink((dir / "args").c_str());
    DaemonNotifier notifier = ScriptNotifier(script);
    ASSERT_EQ(notifier.RunNotificationScript(c.message, c.status, c.volumes), 0);
    std::vector<std::string> expected = {script, c.statusArgument, c.message};
    // An empty volume list is left out instead of passed as an empty argument: "all fine" expects
    // three entries with the script path, the 7052 row four.
    if (!c.volumes.empty()) expected.push_back(c.volumes);
    EXPECT_EQ(RecordedArguments(dir), expected);
  }
  // Two rows try to create this one file, so a single look after the loop covers both.
  EXPECT_NE(access(injected.c_str(), F_OK), 0) << "a text was run as a command";
}

// The three variables are set in the test process itself, so the script would inherit them if the
// notifier passed its own environment on.
TEST(NotificationScript, RunsInAFixedEnvironmentFromTheRoot) {
  bwtest::TempDir dir;
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  setenv("BRINDLEWICK_RUNTIME_DIR", dir.Path().c_str(), 1);
  setenv("LD_PRELOAD", "/nonexistent/preload.so", 1);
  const std::string script = WriteScript(dir / "env.sh", "env > '" + (dir / "env") + "'; pwd > '" + (dir / "pwd") + "'\n");
  DaemonNotifier notifier = ScriptNotifier(script);
  const int32_t status = notifier.RunNotificationScript("message", 0, "");
  // Cleared before the first ASSERT, which returns from the test on failure and would otherwise
  // leave them set for later tests.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("BRINDLEWICK_RUNTIME_DIR");
  unsetenv("LD_PRELOAD");
  ASSERT_EQ(status, 0);
  const std::string env = ReadAll(dir / "env");
  for (const char* absent : {"DBUS_SESSION_BUS_ADDRESS=", "BRINDLEWICK_RUNTIME_DIR=", "LD_PRELOAD="})
    EXPECT_EQ(env.find(absent), std::string::npos) << absent;
  // The newline is part of the search, so PATH must end there and have nothing appended.
  EXPECT_NE(env.find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_EQ(ReadAll(dir / "pwd"), "/\n");
}

TEST(NotificationScript, HangingScriptAndItsChildAreKilledAndCountAsFailed) {
  NoSessionBus noBus;
  bwtest::TempDir dir;
  // The script leaves a background child, records its pid through $! and then sleeps itself. Both
  // sleeps far outlast the one second allowed, so killing the script alone would leave the child
  // running.
  const std::string script =
      WriteScript(dir / "hang.sh", "sleep 300 &\necho $! > '" + (dir / "child") + "'\nsleep 300\n");
  DaemonNotifier notifier = ScriptNotifier(script);
  notifier.scriptSeconds = 1;
  notifier.settings.notifyByScript = true;
  notifier.BeginRun(1e9);
  const auto start = std::chrono::steady_clock::now();
  notifier.NotifyTestResult({"sdzz", "Model", "SER1"}, 7052, 40, 10, 90);
  EXPECT_FALSE(notifier.FinishRun()) << "a killed script delivered nothing";
  // The time of the last report stays at 0 instead of taking the run's time, because nothing was
  // delivered.
  EXPECT_EQ(notifier.lastReportTime, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  ASSERT_TRUE(WaitForFile(dir / "child", 1));
  const pid_t child = std::atoi(ReadAll(dir / "child").c_str());
  // atoi gives 0 for an empty file, and /proc/0 does not exist, so without this check ProcessEnds
  // would report success for no child at all.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ProcessEnds(child)) << "the script's child still runs";
}
