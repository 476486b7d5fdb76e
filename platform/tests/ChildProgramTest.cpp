// Programs started as children and collected, the flag termination signals set, and plain
// connections to a local socket: real child processes, real signals and a real listening
// Unix-domain socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LocalSocket.h"
#include "ProcessSelf.h"
#include "ProcessTable.h"
#include "SignalEvents.h"
#include "TempDir.h"

namespace {

// Waits (bounded) for the child to end and returns its collected status; -1 when it did not.
int CollectWithin(int32_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    const ChildProgramState state = CollectChildProgram(pid, false, &status);
    if (state == ChildProgramState::kEnded) return status;
    if (state == ChildProgramState::kFailed) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(ChildProgram, ExitStatusesSignalsAndProgramsThatCannotRunAreCollected) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {"a clean end", {"/bin/sh", "-c", "exit 0"}, 0},
      {"an exit status", {"/bin/sh", "-c", "exit 7"}, 7},
      {"ended by a signal", {"/bin/sh", "-c", "kill -9 $$"}, 128 + 9},
      {"no such program", {"/no/such/program"}, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t pid = -1;
    ASSERT_EQ(StartChildProgram(c.arguments[0], c.arguments, {}, &pid), 0);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(CollectWithin(pid, 10), c.status);
    // Once collected the child is gone.
    EXPECT_EQ(CollectChildProgram(pid, false, nullptr), ChildProgramState::kFailed);
  }
  int32_t pid = -1;
  EXPECT_EQ(StartChildProgram("", {"x"}, {}, &pid), EINVAL);
  EXPECT_EQ(StartChildProgram("/bin/true", {}, {}, &pid), EINVAL);
  EXPECT_EQ(CollectChildProgram(CurrentProcessID(), false, nullptr), ChildProgramState::kFailed);
}

TEST(ChildProgram, OutputGoesToTheFileAppendedAndTheChildMayLeadItsOwnGroup) {
  bwtest::TempDir dir;
  const std::string out = dir / "out.txt";
  bwtest::WriteFileBytes(out, "before\n");
  ChildProgramOptions options;
  options.outputPath = out;
  options.ownProcessGroup = true;
  int32_t pid = -1;
  // The child prints its own process ID and its group's to standard output and a word to
  // standard error.
  ASSERT_EQ(StartChildProgram("/bin/sh", {"/bin/sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat); echo err >&2"},
                              options, &pid),
            0);
  EXPECT_EQ(CollectChildProgram(pid, true, nullptr), ChildProgramState::kEnded);
  const std::string text = bwtest::ReadFileBytes(out);
  const std::string id = std::to_string(pid);
  EXPECT_EQ(text.rfind("before\n" + id + " ", 0), 0u) << text;
  EXPECT_NE(text.find(" " + id + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("err\n"), std::string::npos) << text;

  // A running child is reported running until it is made to end.
  ASSERT_EQ(StartChildProgram("/bin/sleep", {"/bin/sleep", "30"}, {}, &pid), 0);
  EXPECT_EQ(CollectChildProgram(pid, false, nullptr), ChildProgramState::kRunning);
  ASSERT_EQ(ForceQuitProcess(pid), 0);
  int status = -1;
  EXPECT_EQ(CollectChildProgram(pid, true, &status), ChildProgramState::kEnded);
  EXPECT_EQ(status, 128 + 9);

  EXPECT_NE(StartChildProgram("/bin/true", {"/bin/true"}, {.outputPath = dir / "no/such/folder/out"}, &pid), 0);
}

TEST(TerminationFlag, InterruptTerminationAndHangUpSetTheFlagAndNothingElse) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // In a child of its own, so that this test program keeps its own handlers.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static volatile std::sig_atomic_t flag = 0;
      if (!SetFlagOnTerminationSignals(&flag)) _exit(2);
      if (flag != 0) _exit(3);
      raise(signal);
      _exit(flag == 1 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A listening socket in a temporary folder, accepting one connection.
class Listener {
 public:
  explicit Listener(const std::string& path) : mPath(path) {
    mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(mFd, 4) != 0) {
      close(mFd);
      mFd = -1;
    }
  }
  ~Listener() {
    if (mPeer >= 0) close(mPeer);
    if (mFd >= 0) close(mFd);
  }
  bool Listening() const { return mFd >= 0; }
  int Accept() { return mPeer = accept(mFd, nullptr, nullptr); }
  void ClosePeer() {
    close(mPeer);
    mPeer = -1;
  }

 private:
  std::string mPath;
  int mFd = -1;
  int mPeer = -1;
};

TEST(LocalSocket, BytesTravelBothWaysAFullSocketTakesNothingAndTheEndIsSeen) {
  bwtest::TempDir dir;
  const std::string path = dir / "port";
  EXPECT_EQ(LocalSocketConnect(path), -1);  // nobody listens yet
  EXPECT_EQ(LocalSocketConnect(std::string(200, 'x')), -1);  // too long for an address
  Listener listener(path);
  ASSERT_TRUE(listener.Listening());
  const int fd = LocalSocketConnect(path);
  ASSERT_GE(fd, 0);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  // Nothing has arrived: no wait ends with input, and nothing is received.
  uint8_t buffer[64] = {};
  EXPECT_FALSE(LocalSocketWaitReadable(fd, 0.05));
  EXPECT_EQ(LocalSocketReceiveSome(fd, buffer, sizeof buffer), 0);

  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(LocalSocketSendSome(fd, hello, sizeof hello), 5);
  uint8_t got[8] = {};
  ASSERT_EQ(read(peer, got, sizeof got), 5);
  EXPECT_EQ(std::string(got, got + 5), "hello");
  ASSERT_EQ(write(peer, "back", 4), 4);
  EXPECT_TRUE(LocalSocketWaitReadable(fd, 5));
  EXPECT_EQ(LocalSocketReceiveSome(fd, buffer, sizeof buffer), 4);

  // The peer reads nothing: the socket fills up and then takes nothing, without blocking.
  const std::vector<uint8_t> block(1 << 16, 0x5A);
  uint64_t sent = 0;
  int64_t n = 0;
  for (int i = 0; i < 4096 && (n = LocalSocketSendSome(fd, block.data(), block.size())) > 0; ++i) sent += uint64_t(n);
  EXPECT_EQ(n, 0);
  EXPECT_GT(sent, 0u);

  // The peer goes away: the end is seen by a wait and a receive, and sends fail.
  listener.ClosePeer();
  EXPECT_TRUE(LocalSocketWaitReadable(fd, 5));
  EXPECT_EQ(LocalSocketReceiveSome(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(LocalSocketSendSome(fd, hello, sizeof hello), -1);
  LocalSocketClose(fd);
  EXPECT_EQ(LocalSocketSendSome(-1, hello, sizeof hello), -1);
  EXPECT_EQ(LocalSocketReceiveSome(-1, buffer, sizeof buffer), -1);
}

}  // namespace
