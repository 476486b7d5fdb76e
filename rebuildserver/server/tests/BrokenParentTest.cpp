// The real BrindlewickRebuildServer program under an application that breaks the rules:
// bursts of step requests queued behind a running step and followed by 'RebS', 'QUIT' or
// 'RebF'; an application that stops reading its own port and is then told to end; many
// connections holding large unfinished messages; and a device name that carries a line
// break into the log. The application's side writes frames by hand where the rules are
// broken and reads the server's messages through its own port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "RawPortConnection.h"
#include "RebuildServer.h"
#include "ServerTestSupport.h"
#include "protocol/ServerProtocol.h"
#include "protocol/ServerStatusCodes.h"
#include "TempDir.h"
#include "Sanitizers.h"

namespace {

double MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Sends the server steps whose results go to the application's port, which nobody reads,
// until the server no longer answers a keep-alive request behind them: it waits to send.
bool MakeTheServerWaitToSend(RawPortConnection& raw) {
  uint32_t sequence = 1;
  for (int i = 0; i < 5000; ++i) {
    MessageBytes bytes;
    RawPortConnection::AppendFrame(&bytes, kMsgVIB1, false, sequence++, MessageBytes(160));
    const uint32_t probe = sequence++;
    RawPortConnection::AppendFrame(&bytes, kMsgACK2, true, probe);
    size_t offset = 0;
    if (!raw.WriteSome(bytes, &offset)) return false;
    if (offset < bytes.size() || !raw.ReadReply(probe, 2, nullptr)) return true;
  }
  return false;
}

class BrokenParentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = dir / "run";
    setenv(kMessagePortRuntimeFolderVariable, runtime.c_str(), 1);
    outputPath = dir / "server-output.txt";
    link = bwtest::MakeTestLink(bwtest::TestLinkOptions(BW_TEST_BUNDLE_DIR, outputPath));
    ASSERT_TRUE(bwtest::StartTestServer(link.get(), BW_REBUILD_SERVER_PATH)) << ServerOutput();
  }
  void TearDown() override {
    link.reset();
    unsetenv(kMessagePortRuntimeFolderVariable);
  }

  std::string ServerOutput() const {
    return access(outputPath.c_str(), F_OK) == 0 ? bwtest::ReadFileBytes(outputPath) : std::string();
  }
  static MessageBytes StartRequest() {
    StartRebuildRequest request{};
    SetRecordText(request.mAppBundlePath, BW_TEST_BUNDLE_DIR);
    return EncodeRecord(request);
  }
  // Starts a session and waits until the server has taken it.
  void StartSession() {
    ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgRebS, StartRequest(), nullptr), kMessagePortSuccess);
    MessageBytes reply;
    ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgACK2, {}, &reply), kMessagePortSuccess);
    ASSERT_TRUE(IsKeepAliveAnswer(reply));
  }
  // The status a session look-up answers: kInvalidArgumentErr when no session exists.
  int32_t LookUpStatus() {
    MessageBytes reply;
    if (ServerCommSendRequest(link.get(), kMsgFCaT, EncodeStatus(16), &reply) != kMessagePortSuccess)
      return INT32_MIN;
    int32_t status = 0;
    return DecodeStatus(reply, &status) ? status : INT32_MIN + 1;
  }
  // Turns the application's run loop until `done`, at most `seconds`.
  bool PumpUntil(const std::function<bool()>& done, double seconds) {
    const double deadline = MonotonicNow() + seconds;
    while (!done()) {
      if (MonotonicNow() > deadline) return false;
      ServerCommPump(0.01);
    }
    return true;
  }
  // Writes all of `bytes`, serving the application's port meanwhile.
  void WriteServing(RawPortConnection& raw, const MessageBytes& bytes) {
    size_t offset = 0;
    const double deadline = MonotonicNow() + 120;
    while (offset < bytes.size()) {
      ASSERT_TRUE(raw.WriteSome(bytes, &offset)) << "the server closed the connection";
      ASSERT_LT(MonotonicNow(), deadline) << "the server took " << offset << " of " << bytes.size() << " bytes";
      if (offset < bytes.size()) ServerCommPump(0.002);
    }
  }
  size_t CountMessages(uint32_t code) const {
    return bwtest::CountMessages(*link, code);
  }
  // Ends the session, asks the server to quit, and expects a clean end.
  void QuitAndExpectCleanExit() {
    ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgRebF, {}, nullptr), kMessagePortSuccess);
    MessageBytes reply;
    ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgQUIT, {}, &reply), kMessagePortSuccess);
    EXPECT_EQ(reply, EncodeStatus(0));
    int status = -1;
    ASSERT_TRUE(ServerCommWaitForServerExit(link.get(), 30, &status));
    EXPECT_EQ(status, 0) << ServerOutput().substr(0, 4000);
    const std::string output = ServerOutput();
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output.substr(output.find("AddressSanitizer"));
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output.substr(output.find("runtime error"));
  }

  bwtest::TempDir dir;
  std::string runtime;
  std::string outputPath;
  bwtest::TestLink link;
};

struct QueuedCase {
  const char* what;
  size_t steps;    // one-way steps in the burst, the first one the running step
  uint32_t final;  // what follows them
};

void PrintTo(const QueuedCase& c, std::ostream* os) { *os << c.what; }

class QueuedStepsTest : public BrokenParentTest, public ::testing::WithParamInterface<QueuedCase> {};

// A 'VIB1' without its record runs first and turns the run loop for its minimum time before it
// answers the size error (for the largest bursts a few more 'VIB1' wait behind it, so that a slow build takes in the whole burst while steps
// run); 'Wrp1' requests without a payload follow (each is answered at once with the size
// error and turns the run loop to send its result), then the final request, all in one
// burst on one connection.
TEST_P(QueuedStepsTest, NeitherTheSessionNorTheProcessIsEndedUnderARunningStep) {
  const QueuedCase& c = GetParam();
  StartSession();
  RawPortConnection raw(kServerLocalPortName);
  ASSERT_TRUE(raw.Connected());
  MessageBytes burst;
  const size_t leads = 1 + c.steps / 30000;
  for (size_t i = 0; i < c.steps; ++i)
    RawPortConnection::AppendFrame(&burst, i < leads ? kMsgVIB1 : kMsgWrp1, false, static_cast<uint32_t>(i + 1));
  const uint32_t finalSequence = static_cast<uint32_t>(c.steps + 1);
  const bool finalIsRequest = c.final == kMsgQUIT;
  RawPortConnection::AppendFrame(&burst, c.final, finalIsRequest, finalSequence,
                                 c.final == kMsgRebS ? StartRequest() : MessageBytes());
  WriteServing(raw, burst);

  // Every queued step is taken: refused as busy (counted in the log), or run once the
  // running step has ended (with a session: its result; without one, after 'RebF': the
  // log's "Command ignored").
  const size_t queued = c.steps - leads;
  auto refusedSoFar = [&] {
    const std::string output = ServerOutput();
    const std::string tail = " requests were refused as busy while a request was running.";
    size_t refused = 0;
    for (size_t at = output.find(tail); at != std::string::npos; at = output.find(tail, at + 1)) {
      size_t begin = output.rfind(' ', at - 1) + 1;
      refused += std::strtoul(output.c_str() + begin, nullptr, 10);
    }
    return refused;
  };
  auto ran = [&] {
    size_t ignored = c.final == kMsgRebF ? CountOccurrences(ServerOutput(), "Command ignored for Wrp1") : 0;
    return CountMessages(kMsgWrp2) + ignored;
  };
  ASSERT_TRUE(PumpUntil([&] { return ran() + refusedSoFar() >= queued; }, 120))
      << ran() << " ran and " << refusedSoFar() << " refused of " << queued;
  ServerCommMessage lead;
  ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgVIB2, 10, &lead));
  for (const auto& m : link->messages)
    if (m.code == kMsgWrp2) {
      EXPECT_EQ(m.data, EncodeStatus(kRequestSizeErr));
    }
  // The burst really queued behind the running step: more came than may wait.
  EXPECT_GE(refusedSoFar(), 1u);
  const std::string output = ServerOutput();
  EXPECT_NE(output.find("Wrp1 refused: another request is running."), std::string::npos);

  if (c.final == kMsgQUIT) {
    MessageBytes reply;
    ASSERT_TRUE(raw.ReadReply(finalSequence, 10, &reply));
    EXPECT_EQ(reply, EncodeStatus(kBusyErr));
    EXPECT_NE(output.find("QUIT refused while a step is running."), std::string::npos);
  }
  if (c.final == kMsgRebS) {
    EXPECT_NE(output.find("RebS refused while a step is running."), std::string::npos);
  }
  if (c.final == kMsgRebF) {
    size_t deferred = output.find("RebF arrived while a step is running");
    size_t stepEnd = output.find("End VV");
    size_t ended = output.find("Ending the session after the step that was running.");
    ASSERT_NE(deferred, std::string::npos);
    ASSERT_NE(ended, std::string::npos);
    EXPECT_LT(stepEnd, ended);
    EXPECT_EQ(LookUpStatus(), kInvalidArgumentErr) << "the session ends once the step has ended";
  } else {
    EXPECT_NE(LookUpStatus(), kInvalidArgumentErr) << "the session survives";
  }
  MessageBytes reply;
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgACK2, {}, &reply), kMessagePortSuccess);
  EXPECT_TRUE(IsKeepAliveAnswer(reply)) << "the server survives";
  QuitAndExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueuedStepsTest,
    ::testing::Values(QueuedCase{"255 then RebS", 255, kMsgRebS}, QueuedCase{"255 then QUIT", 255, kMsgQUIT},
                      QueuedCase{"255 then RebF", 255, kMsgRebF}, QueuedCase{"1000 then RebS", 1000, kMsgRebS},
                      QueuedCase{"1000 then QUIT", 1000, kMsgQUIT}, QueuedCase{"1000 then RebF", 1000, kMsgRebF},
                      QueuedCase{"60000 then RebS", 60000, kMsgRebS}, QueuedCase{"60000 then QUIT", 60000, kMsgQUIT},
                      QueuedCase{"60000 then RebF", 60000, kMsgRebF}),
    [](const ::testing::TestParamInfo<QueuedCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(BrokenParentTest, AServerBlockedSendingToAnApplicationThatStoppedReadingEndsOnSIGTERM) {
  StartSession();
  RawPortConnection raw(kServerLocalPortName);
  ASSERT_TRUE(raw.Connected());
  // From here on the application reads nothing of its own port.
  ASSERT_TRUE(MakeTheServerWaitToSend(raw)) << "the server never had to wait for the application";

  const pid_t server = link->serverPid.load();
  ASSERT_EQ(kill(server, SIGTERM), 0);
  // Waiting without serving the application's port: nothing unblocks the server's send.
  siginfo_t info{};
  const double deadline = MonotonicNow() + 10;
  while (MonotonicNow() < deadline) {
    info.si_pid = 0;
    ASSERT_EQ(waitid(P_PID, server, &info, WEXITED | WNOHANG | WNOWAIT), 0);
    if (info.si_pid == server) break;
    usleep(20000);
  }
  ASSERT_EQ(info.si_pid, server) << "the server did not end within 10 s of SIGTERM";
  int status = -1;
  ASSERT_TRUE(ServerCommWaitForServerExit(link.get(), 5, &status));
  EXPECT_EQ(status, 0) << ServerOutput().substr(0, 4000);
  EXPECT_NE(ServerOutput().find("Received system signal '15'."), std::string::npos);
}

// The server's peak memory, from the kernel's record of it.
size_t PeakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

TEST_F(BrokenParentTest, ManyConnectionsWithUnfinishedLargeMessagesStayWithinTheInputBound) {
  constexpr size_t kConnections = 12;
  constexpr size_t kDeclared = size_t(30) << 20;
  constexpr size_t kSent = size_t(25) << 20;
  std::vector<std::unique_ptr<RawPortConnection>> connections;
  std::vector<size_t> sent(kConnections, 0);
  std::vector<bool> closed(kConnections, false);
  for (size_t i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<RawPortConnection>(kServerLocalPortName));
    ASSERT_TRUE(connections.back()->Connected());
    MessageBytes header = RawPortConnection::Header(FourCC("Junk"), false, 1, static_cast<uint32_t>(kDeclared));
    size_t offset = 0;
    ASSERT_TRUE(connections.back()->WriteSome(header, &offset));
    ASSERT_EQ(offset, header.size());
  }
  // Each connection sends most of its message and never the rest.
  const MessageBytes chunk(size_t(1) << 20, 0x5A);
  const double deadline = MonotonicNow() + 120;
  for (;;) {
    bool pending = false;
    for (size_t i = 0; i < kConnections; ++i) {
      if (closed[i] || sent[i] >= kSent) continue;
      size_t offset = 0;
      if (!connections[i]->WriteSome(chunk, &offset)) closed[i] = true;
      sent[i] += offset;
      pending = pending || (!closed[i] && sent[i] < kSent);
    }
    if (!pending) break;
    ASSERT_LT(MonotonicNow(), deadline);
    ServerCommPump(0.002);
  }
  // The server has taken everything it keeps.
  ServerCommPump(0.5);
  size_t kept = 0;
  for (size_t i = 0; i < kConnections; ++i)
    if (!connections[i]->ClosedByPeer()) ++kept;
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept * kDeclared, kMessagePortMaxInputSize);
  const size_t peak = PeakResidentBytes(link->serverPid.load());
#if defined(BW_ADDRESS_SANITIZER)
  // The address sanitizer keeps freed blocks resident in its quarantine and adds shadow pages,
  // by amounts that depend on the order in which the reads arrive: the sanitizer build checks
  // only that the server stays within twice the bound; the normal build checks the bound itself.
  constexpr size_t kAllowed = 2 * kMessagePortMaxInputSize + (size_t(64) << 20);
#else
  constexpr size_t kAllowed = kMessagePortMaxInputSize + (size_t(64) << 20);
#endif
  EXPECT_LT(peak, kAllowed) << peak / (1 << 20) << " MiB";
  // The application is still served.
  MessageBytes reply;
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgACK2, {}, &reply), kMessagePortSuccess);
  EXPECT_TRUE(IsKeepAliveAnswer(reply));
  connections.clear();
  QuitAndExpectCleanExit();
}

TEST_F(BrokenParentTest, ADeviceNameWithALineBreakIsLoggedAsOneEscapedLine) {
  StartSession();
  VolumeInfoBlockRequest request{};
  SetRecordText(request.mDeviceName, "loop0\nBrindlewickRebuildServer[1]: forged\tline");
  request.mGranularity = 1;
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgVIB1, EncodeRecord(request), nullptr), kMessagePortSuccess);
  ServerCommMessage result;
  ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgVIB2, 30, &result));
  VolumeInfoBlockResponse response{};
  ASSERT_TRUE(DecodeRecord(result.data, &response));
  EXPECT_EQ(response.mResult.mPrivateErr, kInvalidArgumentErr);
  const std::string output = ServerOutput();
  EXPECT_NE(output.find("Refusing device name \"loop0\\nBrindlewickRebuildServer[1]: forged\\tline\" of a request.\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("\nBrindlewickRebuildServer[1]: forged"), std::string::npos) << output;
  QuitAndExpectCleanExit();
}

// The application starts the server, stops reading its port until the server waits to send
// there, and ends, leaving a child that still holds the port's sockets open. The test
// process takes the orphaned server as its child, as the system's reaper would.
TEST(BrokenParentExit, AServerWaitingToSendToAnApplicationThatEndedEndsToo) {
  bwtest::TempDir dir;
  setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  const std::string outputPath = dir / "server-output.txt";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t application = fork();
  if (application == 0) {
    close(report[0]);
    // Never let go of: that would end the server.
    auto* link = bwtest::MakeTestLink(bwtest::TestLinkOptions(BW_TEST_BUNDLE_DIR, outputPath)).release();
    if (!bwtest::StartTestServer(link, BW_REBUILD_SERVER_PATH)) _exit(2);
    // The server asks for the bundle path while it starts; an application that ends before
    // answering ends a server that never started, which is not what is tested here.
    const double started = MonotonicNow() + 20;
    while (link->pathRequests.load() == 0 && MonotonicNow() < started) ServerCommPump(0.01);
    if (link->pathRequests.load() == 0) _exit(5);
    MessageBytes reply;
    if (ServerCommSendRequest(link, kMsgRebS, MessageBytes(6280), nullptr) != 0 ||
        ServerCommSendRequest(link, kMsgACK2, {}, &reply) != 0)
      _exit(3);
    RawPortConnection raw(kServerLocalPortName);
    if (!raw.Connected() || !MakeTheServerWaitToSend(raw)) _exit(4);
    pid_t holder = fork();
    if (holder == 0) {
      pause();
      _exit(0);
    }
    pid_t pids[2] = {link->serverPid.load(), holder};
    (void)!write(report[1], pids, sizeof pids);
    _exit(0);
  }
  close(report[1]);
  pid_t pids[2] = {0, 0};
  ssize_t got = read(report[0], pids, sizeof pids);
  close(report[0]);
  int status = -1;
  ASSERT_EQ(waitpid(application, &status, 0), application);
  const pid_t server = pids[0], holder = pids[1];
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof pids)) << "the application failed: " << WEXITSTATUS(status);

  // The server sees its parent go: nothing it sends can reach the application any more, and
  // the watchdog ends it as for any lost application.
  pid_t done = 0;
  const double deadline = MonotonicNow() + 20;
  while (done == 0 && MonotonicNow() < deadline) {
    done = waitpid(server, &status, WNOHANG);
    if (done == 0) usleep(20000);
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  if (done != server) {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  unsetenv(kMessagePortRuntimeFolderVariable);
  const std::string output = bwtest::ReadFileBytes(outputPath);
  ASSERT_EQ(done, server) << "the server did not end within 20 s of its parent\n" << output.substr(0, 4000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << output.substr(0, 4000);
  EXPECT_NE(output.find("Rebuild server lost communications with application, exiting."), std::string::npos)
      << output.substr(0, 4000);
}

}  // namespace
