// The real BrindlewickRebuildServer program over real sockets: the test client's run,
// start-up and its failures, a step's minimum time (kept by the delivered program, hurried by
// the test server), peers that are not the server's parent (another process of the same user
// and one of another user), and signals.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "HurriedRunLoopClock.h"
#include "RunLoopClock.h"
#include "ServerTestSupport.h"
#include "protocol/ServerProtocol.h"
#include "protocol/ServerStatusCodes.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "Sanitizers.h"

namespace {

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = dir / "run";
    setenv(kMessagePortRuntimeFolderVariable, runtime.c_str(), 1);
    outputPath = dir / "server-output.txt";
  }
  void TearDown() override {
    unsetenv(kMessagePortRuntimeFolderVariable);
    unsetenv(bwtest::kServerClockFactorVariable);
  }

  bwtest::TestLink MakeLink(const std::string& bundle = BW_TEST_BUNDLE_DIR) {
    return bwtest::MakeTestLink(bwtest::TestLinkOptions(bundle, outputPath));
  }
  std::string ServerOutput() const {
    return access(outputPath.c_str(), F_OK) == 0 ? bwtest::ReadFileBytes(outputPath) : std::string();
  }
  // Asks the server to quit as its application and expects it to end with status 0.
  void QuitAndExpectExitZero(PlixServerComm& link) {
    MessageBytes reply;
    ASSERT_EQ(ServerCommSendRequest(&link, kMsgACK2, {}, &reply), kMessagePortSuccess);
    EXPECT_TRUE(IsKeepAliveAnswer(reply));
    ASSERT_EQ(ServerCommSendRequest(&link, kMsgQUIT, {}, &reply), kMessagePortSuccess);
    EXPECT_EQ(reply, EncodeStatus(0));
    int status = -1;
    ASSERT_TRUE(ServerCommWaitForServerExit(&link, 30, &status));
    EXPECT_EQ(status, 0) << ServerOutput();
  }
  // A started and connected server.
  bwtest::TestLink StartLinkedServer(const char* program = BW_REBUILD_SERVER_PATH) {
    auto link = MakeLink();
    EXPECT_TRUE(bwtest::StartTestServer(link.get(), program)) << ServerOutput();
    return link;
  }

  bwtest::TempDir dir;
  std::string runtime;
  std::string outputPath;
};

TEST_F(EndToEndTest, TheTestClientRunsASessionAndTheServerExitsZero) {
  bwtest::CommandResult r = bwtest::RunCommand({BW_CLIENT_PATH, "RebS", "RebF", "QUIT"}, {}, 120);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("message pATH 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reply QUIT 4 status=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("server-exited 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("BrindlewickRebuildServer launched..."), std::string::npos) << r.err;
}

TEST_F(EndToEndTest, TheTestClientReportsAFailedStepAndItsFields) {
  bwtest::CommandResult r = bwtest::RunCommand(
      {BW_CLIENT_PATH, "RebS", "VIB1", "mDeviceName=no/such", "mGranularity=1", "RebF", "QUIT"}, {}, 120);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("message VIB2 1204 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mDeviceName=\"no/such\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mResult.mPrivateErr=22 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("server-exited 0\n"), std::string::npos) << r.out;

  r = bwtest::RunCommand({BW_CLIENT_PATH, "VIB1", "mNoField=1"}, {}, 30);
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
}

TEST_F(EndToEndTest, StartUpFailsWithoutTheApplicationsPortOrBundle) {
  struct Case {
    const char* what;
    bool port;
    std::string bundle;
    int exitStatus;
    const char* logLine;
  };
  const Case cases[] = {
      {"no application port", false, BW_TEST_BUNDLE_DIR, kNoSuchEntryErr,
       "Error opening remote port owned by application, error: 2"},
      {"pATH unanswered", true, "", 12151 & 0xFF, "Could not initialize bundle reference."},
      {"a bundle path that is no folder", true, "/nonexistent/Brindlewick.app", 12151 & 0xFF,
       "Could not initialize bundle reference."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(outputPath.c_str());
    // The application's folder is there; only its port may be missing.
    mkdir(runtime.c_str(), 0700);
    auto link = MakeLink(c.bundle);
    if (c.port) {
      ASSERT_EQ(ServerCommCreateLocalPort(link.get()), 0);
    }
    ASSERT_TRUE(bwtest::LaunchTestServer(link.get(), BW_REBUILD_SERVER_PATH));
    int status = -1;
    ASSERT_TRUE(ServerCommWaitForServerExit(link.get(), 30, &status)) << ServerOutput();
    EXPECT_EQ(status, c.exitStatus) << ServerOutput();
    EXPECT_NE(ServerOutput().find(c.logLine), std::string::npos) << ServerOutput();
  }
}

// A step with nothing to do (a 'VIB1' too short to read) still takes the minimum step time of
// 2 s (whole seconds: more than 1 s) on the delivered program, which never reads the test
// server's factor; the test server, ten times faster, ends it in a fraction of that.
TEST_F(EndToEndTest, TheMinimumStepTimeHoldsOnTheDeliveredProgramAndIsHurriedOnTheTestServer) {
  struct Case {
    const char* program;
    const char* factor;  // BW_SERVER_CLOCK_FACTOR in the server's environment
    double atLeast;      // seconds from the request to its result
    double below;
  };
  const Case cases[] = {
      {BW_REBUILD_SERVER_PATH, "1000", 1.0, 30},
      {BW_HURRIED_SERVER_PATH, "10", 0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    setenv(bwtest::kServerClockFactorVariable, c.factor, 1);
    auto link = StartLinkedServer(c.program);
    unsetenv(bwtest::kServerClockFactorVariable);
    StartRebuildRequest start{};
    SetRecordText(start.mAppBundlePath, BW_TEST_BUNDLE_DIR);
    ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgRebS, EncodeRecord(start), nullptr), kMessagePortSuccess);
    // The keep-alive's answer comes once the session has started.
    MessageBytes reply;
    ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgACK2, {}, &reply), kMessagePortSuccess);
    ASSERT_TRUE(IsKeepAliveAnswer(reply)) << ServerOutput();

    const double sent = MonotonicSeconds();
    ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgVIB1, MessageBytes(159, 0), nullptr), kMessagePortSuccess);
    ServerCommMessage result;
    ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgVIB2, 60, &result)) << ServerOutput();
    const double took = MonotonicSeconds() - sent;
    EXPECT_EQ(result.data, EncodeStatus(kRequestSizeErr));
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgRebF, {}, nullptr), kMessagePortSuccess);
    QuitAndExpectExitZero(*link);
  }
}

TEST_F(EndToEndTest, QuitIsAnsweredZeroAndTheServerExitsZero) {
  auto link = StartLinkedServer();
  QuitAndExpectExitZero(*link);
  EXPECT_EQ(link->pathRequests.load(), 1);
}

// In a child process: connects to the server's port and asks it to quit. Exit status 0:
// ignored (no connection, or no reply); 1: the server answered.
int AskToQuitFromAnotherProcess(bool asNobody) {
  SetRunLoopClock(nullptr);
  if (asNobody) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 3;
  }
  MessagePortRef port = MessagePortCreateRemote(kServerLocalPortName, [](const MessagePortPeer&) { return true; });
  if (!port) return 0;
  MessageBytes reply;
  // A private mode: the inherited sources of the parent stay untouched.
  int32_t status = MessagePortSendRequest(port, kMsgQUIT, nullptr, 5, 3, "child", &reply);
  return status == kMessagePortSuccess ? 1 : 0;
}

int RunInChild(bool asNobody) {
  pid_t child = fork();
  if (child == 0) _exit(AskToQuitFromAnotherProcess(asNobody));
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(EndToEndTest, PeersThatAreNotTheParentAreIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << ::bwtest::kSkipNeedsRoot << ": to act as another user";
  // Only the runtime folder and the socket keep other users out, not the folder above.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  auto link = StartLinkedServer();

  // Another process of the same user reaches the socket but is not served.
  EXPECT_EQ(RunInChild(false), 0);
  // A process of another user is kept out by the owner-only folder and socket...
  EXPECT_EQ(RunInChild(true), 0);
  // ...and ignored by the credential check when the permissions are opened.
  ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
  ASSERT_EQ(chmod((runtime + "/" + kServerLocalPortName).c_str(), 0666), 0);
  EXPECT_EQ(RunInChild(true), 0);

  std::string output = ServerOutput();
  EXPECT_NE(output.find("which is not the application that started the server"), std::string::npos) << output;
  EXPECT_NE(output.find("(user 65534)"), std::string::npos) << output;

  // The parent is still served, and the server did not quit for the others.
  QuitAndExpectExitZero(*link);
}

TEST_F(EndToEndTest, ATerminationSignalEndsTheServerNormally) {
  auto link = StartLinkedServer();
  // With a session running: the session is forgotten and the process still ends with 0.
  StartRebuildRequest request{};
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgRebS, EncodeRecord(request), nullptr), kMessagePortSuccess);
  MessageBytes reply;
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgACK2, {}, &reply), kMessagePortSuccess);
  ASSERT_EQ(kill(link->serverPid.load(), SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(ServerCommWaitForServerExit(link.get(), 30, &status));
  EXPECT_EQ(status, 0) << ServerOutput();
  EXPECT_NE(ServerOutput().find("Received system signal '15'."), std::string::npos) << ServerOutput();
}

TEST_F(EndToEndTest, AFaultEndsTheServerWithItsSignalNumber) {
  auto link = StartLinkedServer();
  ASSERT_EQ(kill(link->serverPid.load(), SIGSEGV), 0);
  int status = -1;
  ASSERT_TRUE(ServerCommWaitForServerExit(link.get(), 30, &status));
#if defined(BW_ADDRESS_SANITIZER)
  // Under the address sanitizer the server installs no handler: the sanitizer reports the fault.
  EXPECT_NE(status, 0) << ServerOutput();
  EXPECT_NE(ServerOutput().find("AddressSanitizer"), std::string::npos) << ServerOutput();
  EXPECT_EQ(ServerOutput().find("Fatal error: 11."), std::string::npos) << ServerOutput();
#else
  EXPECT_EQ(status, SIGSEGV) << ServerOutput();
  EXPECT_NE(ServerOutput().find("Fatal error: 11.\nProcess forced to exit.\n"), std::string::npos) << ServerOutput();
#endif
}

}  // namespace
