// The log: how a message becomes a line of the shared file, the switch between the system log
// and the shared file, the file's mode, whole lines under concurrent appenders, and entries
// planted at the file's path that must be left alone.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "core/Log.h"
#include "SharedLogFile.h"
#include "SharedLogCapture.h"
#include "TempDir.h"

namespace bwtest {
namespace {

// "Sun 12/13/26 10:18:06 PM <tag>: " in the C locale.
std::regex LinePrefix(const std::string& tag) {
  // The tag goes into the pattern unescaped, so it must hold no characters special to a regular
  // expression. Seconds may begin with 6, which lets a leap second match.
  return std::regex("^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [01][0-9]/[0-3][0-9]/[0-9]{2} [01][0-9]:[0-5][0-9]:[0-6][0-9] "
                    "(AM|PM) " + tag + ": ");
}

// Each piece keeps its newline, so a caller can tell a finished line from a cut one: "a\nb" gives
// "a\n" and then "b"; empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated last line
      break;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

TEST(SharedLogFile, EachMessageBecomesOneLineByTheLineRules) {
  const std::string a2045(2045, 'a'), a2046(2046, 'a'), a2047(2047, 'a');
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> written;  // the line after the prefix; none when dropped
  };
  // In these rows a backslash turns into a space when it is the byte before the message's last; a
  // lone backslash is itself the last and stays. Length is judged on the message as passed: 2046
  // bytes and a newline make 2047 and are kept, 2047 and a newline make 2048 and are dropped.
  const Case cases[] = {
      {"newline added", "Start RBD", "Start RBD\n"},
      {"no second newline", "End RBD\n", "End RBD\n"},
      {"backslash before the last byte", "path C:\\x", "path C: x\n"},
      {"backslash before the newline", "continued \\\n", "continued  \n"},
      {"one byte", "x", "x\n"},
      {"a lone backslash stays", "\\", "\\\n"},
      {"disk text with conversions is written as it is", "%s%n%x%%", "%s%n%x%%\n"},
      {"2046 bytes", a2046, a2046 + "\n"},
      {"2046 bytes and a newline", a2046 + "\n", a2046 + "\n"},
      {"2047 bytes: the last becomes the newline", a2047, a2046 + "\n"},
      {"2047 bytes with a backslash before the last", a2045 + "\\b", a2045 + " \n"},
      {"2048 bytes are dropped", a2047 + "b", std::nullopt},
      {"2047 bytes and a newline are dropped", a2047 + "\n", std::nullopt},
      {"far too long", std::string(5000, 'z'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLogCapture log("LineRules");
    // The message goes in as an argument, not as the format, so the conversions in the %s%n%x%%
    // row stay plain text.
    WriteLogMessage("%s", c.message.c_str());
    const std::string text = log.Text();
    if (!c.written) {
      EXPECT_EQ(text, "");
      continue;
    }
    // The match results point into head, so it must be a named string that outlives them. The
    // pattern is anchored, so the match length is also the message's offset in text.
    const std::string head = text.substr(0, 80);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(head, m, LinePrefix("LineRules"))) << head;
    EXPECT_EQ(text.substr(m.length()), *c.written);
  }
}

TEST(SharedLogFile, FormatsArgumentsAndAppendsLineAfterLine) {
  SharedLogCapture log("BrindlewickRebuildServer");
  WriteLogMessage("BrindlewickRebuildServer launched...\n");
  WriteLogMessage("Start %s\n", "RBD");
  WriteLogMessage("Memory exhausted. (%lu)\n", 2097152ul);
  WriteLogMessage("%d of %u: %s", -36, 7u, "name with %d inside");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"BrindlewickRebuildServer launched...", "Start RBD",
                                                      "Memory exhausted. (2097152)",
                                                      "-36 of 7: name with %d inside"}));
  for (const auto& line : SplitLines(log.Text())) {
    EXPECT_TRUE(std::regex_search(line, LinePrefix("BrindlewickRebuildServer"))) << line;
  }
}

TEST(SharedLogFile, WithoutATagTheLineHasOnlyTheDate) {
  SharedLogCapture log("");
  WriteLogMessage("untagged");
  const std::string text = log.Text();
  // regex_match must cover the whole text, so a stray ": " left by the empty tag or a second line
  // would fail here.
  EXPECT_TRUE(std::regex_match(text, std::regex("^[A-Z][a-z]{2} [0-9/]{8} [0-9:]{8} (AM|PM) untagged\n$"))) << text;
}

TEST(SharedLogFile, EnvironmentVariableChoosesTheDestination) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    bool toFile;
  };
  const Case cases[] = {
      {"unset", nullptr, false}, {"zero", "0", false}, {"empty", "", false},
      {"other", "yes", false},   {"one", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string logPath = dir / "shared.log";
    const std::string errPath = dir / "stderr";
    // The environment change and the log set-up stay in the child, so no row inherits them from
    // the one before, and errPath collects what the child writes to standard error.
    int status = RunInChild(
        [&] {
          if (c.value) {
            setenv(kInstallerEnvironment, c.value, 1);
          } else {
            unsetenv(kInstallerEnvironment);
          }
          InitLog("SwitchTest", logPath.c_str());
          WriteLogMessage("switch %s\n", c.name);
          return 0;
        },
        30, errPath);
    ASSERT_EQ(status, 0);
    const std::string err = ReadFileBytes(errPath);
    struct stat st {};
    const bool fileExists = lstat(logPath.c_str(), &st) == 0;
    const std::string message = std::string("switch ") + c.name;
    if (c.toFile) {
      ASSERT_TRUE(fileExists);
      const std::string text = ReadFileBytes(logPath);
      EXPECT_NE(text.find("SwitchTest: " + message + "\n"), std::string::npos) << text;
      EXPECT_EQ(err, "") << "the system log (whose copy goes to standard error) must not be used";
    } else {
      EXPECT_FALSE(fileExists) << "the shared file must not be touched";
      // The system log is opened with the program's name, its process id and a copy on
      // standard error.
      EXPECT_TRUE(std::regex_search(err, std::regex("SwitchTest\\[[0-9]+\\]: " + message))) << err;
    }
  }
}

// Sets the process-wide umask for one scope and puts the old one back on exit, also when a failed
// ASSERT returns early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : mOld(umask(mask)) {}
  ~UmaskGuard() { umask(mOld); }

 private:
  mode_t mOld;
};

TEST(SharedLogFile, CreatedReadableAndWritableByAllDespiteTheUmaskButAnExistingModeIsKept) {
  SharedLogCapture log("ModeTest");
  {
    // Under this mask a plain create with 0666 would end up as 0600, so the 0666 expected below
    // shows that the umask did not decide the mode.
    UmaskGuard mask(077);
    WriteLogMessage("first");
  }
  struct stat st {};
  ASSERT_EQ(lstat(log.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  // An existing file is appended to, and its mode is not this program's to change.
  ASSERT_EQ(chmod(log.Path().c_str(), 0640), 0);
  WriteLogMessage("second");
  ASSERT_EQ(lstat(log.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"first", "second"}));
}

TEST(SharedLogFile, OpenHoldsASharedLockAndClosesOnExec) {
  SharedLogCapture log("LockTest");
  const int fd = OpenSharedLogFile(log.Path().c_str());
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // A flock lock belongs to the open file description, so the probe needs an open of its own; a
  // duplicate of fd would share its lock and never conflict. Refusing the exclusive lock but
  // granting the shared one shows that the lock held is a shared one.
  const int other = open(log.Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "no shared lock held";
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
  close(other);
  close(fd);
}

// A snapshot of what a path and the file behind it look like, to prove nothing changed.
struct Snapshot {
  bool exists = false;
  mode_t mode = 0;
  nlink_t links = 0;
  off_t size = 0;
  // Tells a file replaced by another of equal mode and size from the original.
  ino_t inode = 0;
  std::string symlinkTarget;
  bool operator==(const Snapshot&) const = default;
};

// A path that cannot be examined gives the default snapshot, so an entry missing both before and
// after compares equal. Without follow, a symbolic link is recorded itself, together with its
// target text.
Snapshot Take(const std::string& path, bool follow) {
  Snapshot s;
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  s.links = st.st_nlink;
  s.size = st.st_size;
  s.inode = st.st_ino;
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n > 0) s.symlinkTarget.assign(buf, static_cast<size_t>(n));
  }
  return s;
}

TEST(SharedLogFile, EntriesPlantedAtThePathAreNeitherFollowedNorChanged) {
  struct Case {
    const char* name;
    // ASSERT macros need a function returning void, and a failure in here leaves this function but
    // not the test.
    std::function<void(const std::string& path, const std::string& target)> plant;
    bool targetExists;
  };
  const Case cases[] = {
      {"symbolic link to a file", [](const std::string& p, const std::string& t) { ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0); }, true},
      {"dangling symbolic link", [](const std::string& p, const std::string& t) { ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0); }, false},
      {"hard link to a file", [](const std::string& p, const std::string& t) { ASSERT_EQ(link(t.c_str(), p.c_str()), 0); }, true},
      {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, false},
      {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLogCapture log("PlantTest");
    const std::string target = log.Dir() / "precious";
    if (c.targetExists) {
      WriteFileBytes(target, "the only copy\n");
      ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    }
    // Each planting call fails if something already stands at the path, so nothing may be logged
    // before this, and a hard link needs its target written first.
    c.plant(log.Path(), target);
    // Taken after planting, because a hard link raises the target's link count from 1 to 2 and
    // that must not count as a change.
    const Snapshot pathBefore = Take(log.Path(), false);
    const Snapshot targetBefore = Take(target, false);

    // In a child process, so that an open that blocks (a FIFO without a reader) shows up as a
    // timeout instead of hanging the test.
    const int status = RunInChild([&] {
      // Assertions made in a forked child do not reach the parent's results, so the outcome
      // travels as the exit status.
      if (OpenSharedLogFile(log.Path().c_str()) != -1) return 1;
      WriteLogMessage("must not arrive %d", 1);
      return 0;
    }, 10);
    EXPECT_EQ(status, 0) << "1: the planted entry was opened; -1: the open blocked";

    EXPECT_EQ(Take(log.Path(), false), pathBefore);
    EXPECT_EQ(Take(target, false), targetBefore);
    if (c.targetExists) {
      // A snapshot holds no contents, so bytes overwritten in place at the same size would show
      // only here.
      EXPECT_EQ(ReadFileBytes(target), "the only copy\n");
    } else {
      EXPECT_FALSE(Take(target, false).exists) << "a link's target must not be created";
    }
  }
}

TEST(SharedLogFile, ConcurrentAppendersFromSeveralProcessesAndThreadsNeverInterleaveALine) {
  constexpr int kProcesses = 4, kThreads = 4, kLines = 40;
  SharedLogCapture log("Appender");
  auto writer = [](int process, int thread) {
    for (int i = 0; i < kLines; ++i) {
      // Lengths from a few bytes up to near the limit, so writes of different sizes overlap.
      const int length = 1 + ((process * 7919 + thread * 104729 + i * 613) % 1900);
      WriteLogMessage("P%d T%d L%d N%d %s", process, thread, i, length, std::string(length, 'x').c_str());
    }
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children are forked before this process starts its writer threads: fork copies just the
    // calling thread, and a lock held by another would stay locked in the child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, p, t);
      for (auto& t : threads) t.join();
      // Leaves without unwinding, so the child does not destroy its copy of the capture object or
      // run on into the rest of the test.
      _exit(0);
    }
    children.push_back(pid);
  }
  // The test process appends from threads of its own at the same time.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, kProcesses, t);
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Group 3 is the writer's triple and group 4 the stated length; the match ends on the first x of
  // the padding.
  const std::regex prefix("^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [0-9/]{8} [0-9:]{8} (AM|PM) Appender: "
                          "(P[0-9]+ T[0-9]+ L[0-9]+) N([0-9]+) x");
  std::set<std::string> seen;
  const auto lines = SplitLines(log.Text());
  for (const auto& l : lines) {
    const std::string head = l.substr(0, 100);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(head, m, prefix)) << "damaged line: " << head;
    // The match includes one x, so its length less 1 is where the padding starts, and the final 1
    // is the newline: with N3, "xxx\n" follows that offset and gives 4 - 1 = 3.
    const size_t padding = l.size() - (m.length() - 1) - 1;
    EXPECT_EQ(l.back(), '\n') << head;
    EXPECT_EQ(padding, std::stoul(m[4].str())) << head;
    EXPECT_EQ(l.find_first_not_of('x', m.length() - 1), l.size() - 1) << "damaged line: " << head;
    EXPECT_TRUE(seen.insert(m[3].str()).second) << "line written twice: " << head;
  }
  // Five processes with 4 threads of 40 lines make 800; with the duplicate check above, a lost
  // line shows as a smaller count.
  EXPECT_EQ(lines.size(), size_t{(kProcesses + 1) * kThreads * kLines});
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(LogText, TextFromOutsideCannotEndOrStartALine) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  // Backslashes are doubled so that a backslash and n already in the text stay distinct from an
  // escaped newline. Quotes and the UTF-8 bytes of é pass unchanged.
  const Case cases[] = {
      {"", ""},
      {"disk2s1", "disk2s1"},
      {"loop0\nBrindlewickRebuildServer[1]: forged", "loop0\\nBrindlewickRebuildServer[1]: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2J\x7f\x01", "\\x1b[2J\\x7f\\x01"},
      {"back\\slash \\n", "back\\\\slash \\\\n"},
      {"caf\xc3\xa9 \"quoted\"", "caf\xc3\xa9 \"quoted\""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.text), c.escaped) << c.text;
  EXPECT_EQ(EscapeLogText(nullptr), "");
}

}  // namespace
}  // namespace bwtest
