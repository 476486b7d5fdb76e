// The server process through its real link and sockets: start, keep-alive, requests cut
// short, refused senders, signals, a parent that dies, cancel order, busy and quit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "FileTestsHarness.h"
#include "ProgramLaunch.h"
#include "RawPortConnection.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "Sanitizers.h"

using namespace filetests;
using namespace fttest;

namespace {

bool WaitPidGone(pid_t pid, double seconds) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(seconds * 1000));
  close(fd);
  return r > 0;
}

TEST(FileTestsServerProcess, StartsAnswersTheKeepAliveAndQuits) {
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  ASSERT_TRUE(s.link.connected);
  int32_t pid = 0, error = 0;
  EXPECT_TRUE(FileTestsCommPing(&pid, &error));
  EXPECT_EQ(pid, s.link.serverPid);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(FileTestsCommQuitAndRelease(&s.link), 0);
  ASSERT_TRUE(s.WaitForServerEnd(10));
  EXPECT_EQ(s.link.serverExitStatus, 0);
  // A link no longer connected sends nothing.
  EXPECT_EQ(FileTestsCommQuitAndRelease(&s.link), 0);
  EXPECT_EQ(FileTestsCommQuit(&s.link), kFTLinkNotConnected);
}

TEST(FileTestsServerProcess, WithoutTheApplicationsPortTheServerEndsWith13101) {
  TmpfsDir runtime;
  int32_t pid = 0;
  ASSERT_EQ(LaunchProgramExactly(BW_FILETESTS_SERVER, {"-NOAuthArg", std::to_string(getpid())},
                                 {"BRINDLEWICK_RUNTIME_DIR=" + runtime.Path()}, &pid),
            0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kFTAppPortUnreachable & 0xFF);
}

TEST(FileTestsServerProcess, SignalsEndTheServerWithTheirStatus) {
  struct Row {
    const char* what;
    int signal;
    int status;
  } rows[] = {
      {"SIGTERM while idle", SIGTERM, 0},
      {"SIGINT", SIGINT, 0},
      {"SIGHUP", SIGHUP, SIGHUP},
#if !defined(BW_ADDRESS_SANITIZER)
      {"SIGSEGV", SIGSEGV, 11},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
    ASSERT_EQ(s.startStatus, 0);
    ASSERT_EQ(kill(s.link.serverPid, row.signal), 0);
    ASSERT_TRUE(s.WaitForServerEnd(10));
    EXPECT_EQ(s.link.serverExitStatus, row.status);
  }
}

TEST(FileTestsServerProcess, RequestsCutShortOrLyingAboutTheirLengthGet22) {
  TmpfsDir tree;
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  RawPortConnection raw(kServerPortName);
  ASSERT_TRUE(raw.Connected());
  FileTestsMessage sfct;
  sfct.code = kMsgSfct;
  sfct.param1 = 7;
  MessageBytes good = EncodeMessage(sfct);
  MessageBytes lying = good;
  lying[14] = 100;  // dataLength 100, no data follows
  struct Row {
    const char* what;
    uint32_t code;
    MessageBytes payload;
    MessageBytes reply;
  } rows[] = {
      {"keep-alive", kMsgAck2, {}, KeepAliveBytes()},
      {"17 bytes", kMsgSfct, MessageBytes(good.begin(), good.begin() + 17), StatusWord(22)},
      {"dataLength past the bytes", kMsgSfct, lying, StatusWord(22)},
      {"'strt' without data", kMsgStrt, {}, StatusWord(22)},
      {"'gdrp' without data", kMsgGdrp, {}, StatusWord(22)},
      {"a whole 'sfct'", kMsgSfct, good, StatusWord(22)},  // handled: status 0 travels as 22
  };
  uint32_t sequence = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MessageBytes frame;
    RawPortConnection::AppendFrame(&frame, row.code, true, sequence, row.payload);
    size_t offset = 0;
    ASSERT_TRUE(raw.WriteSome(frame, &offset));
    ASSERT_EQ(offset, frame.size());
    MessageBytes reply;
    ASSERT_TRUE(raw.ReadReply(sequence, 5, &reply));
    EXPECT_EQ(reply, row.reply);
    ++sequence;
  }
  s.WaitForDone(1, 0.2);
  EXPECT_EQ(s.recorder.doneCount, 0);  // no run was started by the refused 'strt'

  // A frame cut off after its header, then one longer than any message may be: each
  // connection is dropped, and the server goes on serving its application.
  RawPortConnection cut(kServerPortName);
  MessageBytes header = RawPortConnection::Header(kMsgSfct, true, 1, 100);
  header.resize(header.size() + 10, 0);
  size_t offset = 0;
  ASSERT_TRUE(cut.WriteSome(header, &offset));
  cut.Close();
  RawPortConnection huge(kServerPortName);
  MessageBytes big = RawPortConnection::Header(kMsgSfct, true, 1, 0xFFFFFFF0u);
  offset = 0;
  ASSERT_TRUE(huge.WriteSome(big, &offset));
  const double deadline = MonotonicSeconds() + 5;
  while (!huge.ClosedByPeer() && MonotonicSeconds() < deadline) usleep(10000);
  EXPECT_TRUE(huge.ClosedByPeer());
  EXPECT_TRUE(FileTestsCommPing(nullptr, nullptr));
}

// Runs fn in a child process; its exit status.
template <typename Fn>
int InChild(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FileTestsServerProcess, OnlyTheProcessThatStartedItIsServed) {
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  struct Row {
    const char* what;
    bool asNobody;
  } rows[] = {{"another root process", false}, {"nobody", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int status = InChild([&] {
      if (row.asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
      RawPortConnection raw(kServerPortName);
      if (!raw.Connected()) return 0;  // not even let in
      MessageBytes frame;
      RawPortConnection::AppendFrame(&frame, kMsgQuit, true, 1);
      size_t offset = 0;
      raw.WriteSome(frame, &offset);
      MessageBytes reply;
      return raw.ReadReply(1, 2, &reply) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
  }
  // The refused 'quit' had no effect.
  EXPECT_TRUE(FileTestsCommPing(nullptr, nullptr));
  RunLoopRunInMode(kRunLoopDefaultMode, 0.2, false);
  EXPECT_FALSE(s.link.serverEnded);
}

// An application in a child process of its own, which starts a server, optionally starts a
// run, reports the server's pid through a pipe and waits to be killed.
pid_t StartApplication(const std::string& volume, uint32_t flags, pid_t* serverPid, std::string* runtimeFolder) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t app = fork();
  if (app == 0) {
    close(fds[0]);
    ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
    // A keep-alive answer shows that the server is in its run loop, past its start-up.
    int32_t pid = s.startStatus == 0 && FileTestsCommPing(nullptr, nullptr) ? s.link.serverPid : -1;
    if (!volume.empty()) s.Send(kMsgStrt, 0, flags, volume);
    if (write(fds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    const std::string& folder = s.RuntimeFolder();
    if (write(fds[1], folder.data(), folder.size()) != ssize_t(folder.size())) _exit(1);
    close(fds[1]);
    for (;;) pause();
  }
  close(fds[1]);
  int32_t pid = -1;
  if (read(fds[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  char folder[256];
  ssize_t n = read(fds[0], folder, sizeof folder);
  close(fds[0]);
  // The application is killed, so its session cannot remove its folder: the test does.
  if (runtimeFolder && n > 0) runtimeFolder->assign(folder, size_t(n));
  *serverPid = pid;
  return app;
}

TEST(FileTestsServerProcess, AServerWhoseApplicationDiesQuitsIdleAtOnceAndBusyAfterItsRun) {
  // Idle: gone within the 10 seconds the server allows itself.
  {
    pid_t server = -1;
    std::string folder;
    pid_t app = StartApplication("", 0, &server, &folder);
    ASSERT_GT(server, 0);
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    EXPECT_TRUE(WaitPidGone(server, 10));
    std::filesystem::remove_all(folder);
  }
  // Mid-run: the run (a permissions run of 2 seconds) finishes first.
  TmpfsDir volume;
  WriteFile(volume / "System/Library/CoreServices/SystemVersion.plist", "{}");
  WriteFile(volume / ".standin", "bytes 10\nsleep 2\n");
  pid_t server = -1;
  std::string folder;
  pid_t app = StartApplication(volume.Path(), kTestRepairPermissions, &server, &folder);
  ASSERT_GT(server, 0);
  usleep(300000);
  kill(app, SIGKILL);
  waitpid(app, nullptr, 0);
  const double killed = MonotonicSeconds();
  EXPECT_FALSE(WaitPidGone(server, 0.5));
  EXPECT_TRUE(WaitPidGone(server, 10));
  EXPECT_GT(MonotonicSeconds() - killed, 1.0);
  std::filesystem::remove_all(folder);
}

TEST(FileTestsServerProcess, ACancelledWalkSendsTheCountsThenTheCancel) {
  TmpfsDir tree;
  // Enough items that the walk is still going when the stop, sent right after the start,
  // arrives, also on a machine whose cores are all busy (200 items were walked through first
  // there now and then).
  for (int d = 0; d < 100; ++d)
    for (int i = 0; i < 200; ++i) WriteFile(tree / ("d" + std::to_string(d) + "/f" + std::to_string(i)), "x");
  WriteFile(tree / "System/Library/CoreServices/SystemVersion.plist", "{}");
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  ASSERT_EQ(s.Send(kMsgStrt, 0, 0x37D | kTestHardLinksOnce, tree.Path()), 0);
  bool sent = false;
  ASSERT_EQ(FileTestsCommStop(&s.link, &sent), 0);
  EXPECT_TRUE(sent);
  ASSERT_TRUE(s.WaitForDone(1, 30));
  EXPECT_EQ(s.recorder.doneStatus, kFTCancelled);
  std::vector<uint32_t> tail;
  bool afterWalk = false;
  for (const auto& m : s.recorder.messages) {
    if (m.code == kMsgProg && m.param2 == kProgWalkEnded) afterWalk = true;
    if (!afterWalk) continue;
    tail.push_back(m.code == kMsgRprt ? m.param1 : m.code == kMsgStat ? 100 + m.param2 : m.code);
  }
  EXPECT_EQ(tail, (std::vector<uint32_t>{kMsgProg, kRptRsrcFileCount, kRptForkCount, kRptPlistCount,
                                         100 + kPhaseCancelled, kRptCancelled, kMsgDone}));
}

TEST(FileTestsServerProcess, ANestedRunIsBusyAndAQuitWaitsForTheRun) {
  TmpfsDir tree;
  for (int i = 0; i < 300; ++i) WriteFile(tree / ("f" + std::to_string(i) + ".plist"), "{ a = b; }");
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  FileTestsMessage strt;
  strt.code = kMsgStrt;
  strt.param2 = kTestWalkMask;
  strt.data.assign(tree.Path().begin(), tree.Path().end());
  MessageBytes bytes = EncodeMessage(strt);
  ASSERT_EQ(MessagePortSendRequest(s.link.remotePort, kMsgStrt, &bytes, 5, 0, nullptr, nullptr), 0);
  MessageBytes reply;
  ASSERT_EQ(MessagePortSendRequest(s.link.remotePort, kMsgStrt, &bytes, 5, 5, kRunLoopDefaultMode, &reply), 0);
  EXPECT_EQ(reply, StatusWord(16));
  ASSERT_EQ(FileTestsCommQuit(&s.link), 0);
  ASSERT_TRUE(s.WaitForDone(1, 30));
  EXPECT_EQ(s.recorder.doneStatus, 0);
  ASSERT_TRUE(s.WaitForServerEnd(10));
  EXPECT_EQ(s.link.serverExitStatus, 0);
  EXPECT_EQ(s.recorder.doneCount, 1);
  // The whole walk ran: every list was examined.
  EXPECT_EQ(s.Reports(kRptPlistCount).at(0).value, 300u);
}

TEST(FileTestsServerProcess, SampleReportsCoverEveryKind) {
  TmpfsDir tree;
  WriteFile(tree / "a-file", "x");
  MakeFolders(tree / "a-folder");
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  ASSERT_EQ(s.Send(kMsgGdrp, 0, 0, tree.Path()), 0);
  ASSERT_TRUE(s.WaitForDone(1, 10));
  EXPECT_EQ(s.recorder.doneStatus, 0);
  std::vector<uint32_t> expected = {4501, 4502, 4503, 4504, 4505, 4506, 4507, 4508, 4509, 4510, 4511, 4512, 4513,
                                    4514, 4515, 4516, 4518, 4517, 4519, 4520, 4520, 4521, 4523, 4523, 4523, 4523,
                                    4524, 4525, 4522, kMsgDone};
  EXPECT_EQ(s.Sequence(), expected);
  auto tooDeep = s.Reports(kRptTooDeep).at(0);
  EXPECT_EQ(tooDeep.name, "a-folder");
  EXPECT_EQ(tooDeep.parent, tree.Path() + "/");
  EXPECT_EQ(tooDeep.value, 100u);
  EXPECT_EQ(s.Reports(kRptLinkRecreated).at(0).name, "a-file");
  EXPECT_EQ(s.recorder.messages[0].param2, 0u);  // 4501 carries no fields
}

}  // namespace
