// The daemon program behind its port, started as the application starts it.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include "DaemonFixture.h"
#include "RawPortConnection.h"
#include "SkipReasons.h"

namespace {

using namespace daemontest;
using namespace daemonwire;

// Drives the daemon through its message port and checks the replies, its exit status and its error
// log. The tests build a DaemonFixture from fake disks, start the daemon with the pid of the
// process playing the application, and wait for the port before connecting. Most traffic goes
// through PortClient, while RawPortConnection sends frames a well-behaved client would not. A
// daemon that is still serving at the end is told to leave with a one-way kQuit, and its exit
// status must then be 0.
const std::vector<FakeDisk> kDisks = {
    {"sda", "SER-A", "Healthy Disk", ReaderPlay::kHealthy},
    {"sdb", "SER-B", "Sleeping Disk", ReaderPlay::kStandby},
    {"sdc", "SER-C", "Hanging Disk", ReaderPlay::kHang},
    {"sdd", "SER-D", "Babbling Disk", ReaderPlay::kGarbage},
    {"sde", "SER-E", "Failing Disk", ReaderPlay::kFailing},
    {"sdf", "SER-F", "Hot Disk", ReaderPlay::kHot},
};

// The test process itself plays the application, so its own pid is the daemon's argument.
std::string Pid() { return std::to_string(getpid()); }

TEST(DaemonPortTest, RequestsAndReplies) {
  DaemonFixture daemon(kDisks);
  daemon.Start({Pid()});
  ASSERT_TRUE(daemon.WaitForPort());
  PortClient client(daemon.RuntimeFolder());
  ASSERT_TRUE(client.port);

  // The size is the accepted one and only the first four bytes are set, so the refusal must come
  // from version 4. The later 100-byte case gets the size status instead.
  MessageBytes payload5412(kTestMailPayloadSize, 0);
  uint32_t version4 = 4;
  memcpy(payload5412.data(), &version4, 4);
  // The expected beginning stops at "Tested on " because what follows is not compared.
  const std::string healthyReport = "Disk health test\nDisk: Test Model\nSerial number: SER-A\nConnection: USB\nTested on ";
  // A reply is either the exact bytes, or report text that holds `text` (and, when given, begins with `begins`).
  const struct {
    const char* name;
    uint32_t id;
    MessageBytes data;
    MessageBytes reply;
    const char* text;
    const char* begins;
  } cases[] = {
      {"connection test", kConnectionTest, {}, MessageBytes{1}, nullptr, nullptr},
      {"keep-alive", kAck4, {}, Word(int32_t(kKeepAliveAnswer)), nullptr, nullptr},
      {"old keep-alive", kAck3, {}, Word(int32_t(kKeepAliveAnswer)), nullptr, nullptr},
      {"last status before any test", kLastTestStatus, {}, Word(0), nullptr, nullptr},
      {"preferences changed, none there", kPreferencesChanged, {}, Word(0), nullptr, nullptr},
      {"application quits, checks stay", kAppQuitting, {}, MessageBytes(4, 0), nullptr, nullptr},
      {"short request", kTestDevice, TestRequest("SER-A", 0, 1043), {}, "(error 7001, 2447)", nullptr},
      {"other device kind", kTestDevice, TestRequest("SER-A", 0, 1044, 2), {}, "(error 7001, 2447)", nullptr},
      {"healthy, status only", kTestDevice, TestRequest("SER-A", 1), Word(kStatusTestedOK), nullptr, nullptr},
      {"longer request, last byte ignored", kTestDevice, TestRequest("SER-A", 1, 1045), Word(kStatusTestedOK), nullptr, nullptr},
      {"healthy, full report", kTestDevice, TestRequest("SER-A", 0), {}, "The disk reports no problem.\nEnd of test.\n", healthyReport.c_str()},
      {"no type text, four header paragraphs", kTestDevice, TestRequest("SER-A", 0, 1044, 1, "Test Model", u""), {},
       "Tested on ", "Disk health test\nDisk: Test Model\nSerial number: SER-A\nTested on "},
      {"hot, full report", kTestDevice, TestRequest("SER-F", 0), {}, "too hot: 140.0 \xC2\xB0" "F (60 \xC2\xB0" "C)", nullptr},
      {"hot, status only", kTestDevice, TestRequest("SER-F", 1), Word(kStatusTemperature), nullptr, nullptr},
      {"failing, status only", kTestDevice, TestRequest("SER-E", 1), Word(kStatusThresholdExceeded), nullptr, nullptr},
      {"failing, full report", kTestDevice, TestRequest("SER-E", 0), {}, "reports that it is failing", nullptr},
      {"sleeping, full report asked", kTestDevice, TestRequest("SER-B", 0), Word(kStatusNotResponding), nullptr, nullptr},
      {"last status after a sleeping disk", kLastTestStatus, {}, Word(kStatusNotResponding), nullptr, nullptr},
      {"hanging reader", kTestDevice, TestRequest("SER-C", 0), Word(kStatusNotResponding), nullptr, nullptr},
      {"garbage from the reader", kTestDevice, TestRequest("SER-D", 1), Word(kStatusNoSmart), nullptr, nullptr},
      {"unknown serial, full report", kTestDevice, TestRequest("NO-SUCH", 0), {}, "(error 7005, 3923)", nullptr},
      {"unknown serial, status only", kTestDevice, TestRequest("NO-SUCH", 1), Word(kStatusDeviceNotFound), nullptr, nullptr},
      {"test mail of version 4", kSendTestEmail, payload5412, Word(kStatusMailVersion), nullptr, nullptr},
      {"test mail of a wrong size", kSendTestEmail, MessageBytes(100, 0), Word(kStatusMailSize), nullptr, nullptr},
      {"unknown message", FourCC("XyZw"), {}, MessageBytes{}, nullptr, nullptr},
      {"still answering", kAck4, {}, Word(int32_t(kKeepAliveAnswer)), nullptr, nullptr},
  };
  // The order matters: all cases share one daemon and one connection. The first last-status case
  // needs that no disk was tested yet, the second reads what the sleeping disk just left behind,
  // and the final keep-alive shows that the unknown message did no lasting harm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBytes reply;
    ASSERT_EQ(client.Send(c.id, c.data, &reply), kMessagePortSuccess);
    if (!c.text) {
      EXPECT_EQ(reply, c.reply);
      continue;
    }
    std::string text = ReplyText(reply);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    if (c.begins) {
      EXPECT_EQ(text.compare(0, strlen(c.begins), c.begins), 0) << text;
    }
  }
  // The sender of an unknown message sees only an empty reply, so the log is where the complaint
  // can be checked.
  EXPECT_NE(bwtest::ReadFileBytes(daemon.ErrorLog()).find("ERROR. Unknown message type received.\n"), std::string::npos);
  EXPECT_EQ(client.SendOneWay(kQuit), kMessagePortSuccess);
  EXPECT_EQ(daemon.WaitForExit(10), 0);
}

TEST(DaemonPortTest, MalformedFramesEndOnlyTheirConnection) {
  DaemonFixture daemon(kDisks);
  daemon.Start({Pid()});
  ASSERT_TRUE(daemon.WaitForPort());
  // Set before the first raw connection, which is given the port name but no folder.
  setenv(kMessagePortRuntimeFolderVariable, daemon.RuntimeFolder().c_str(), 1);

  RawPortConnection headerOnly(kPortName);
  ASSERT_TRUE(headerOnly.Connected());
  // The header announces 64 bytes of data that never follow, because the connection is closed
  // right after it.
  MessageBytes header = RawPortConnection::Header(kAck4, true, 1, 64);
  size_t offset = 0;
  headerOnly.WriteSome(header, &offset);
  headerOnly.Close();

  RawPortConnection huge(kPortName);
  // The announced length is 2147483648 bytes, one more than a signed 32-bit number can hold. The
  // daemon has to close the connection itself instead of waiting for that much data.
  MessageBytes hugeHeader = RawPortConnection::Header(kAck4, true, 1, 0x80000000u);
  offset = 0;
  huge.WriteSome(hugeHeader, &offset);
  EXPECT_TRUE(DaemonFixture::WaitUntil(10, [&] { return huge.ClosedByPeer(); }));

  // One client piles up requests and never reads a reply.
  RawPortConnection flooder(kPortName);
  MessageBytes flood;
  for (uint32_t i = 0; i < 10000; ++i) RawPortConnection::AppendFrame(&flood, kConnectionTest, true, i + 1);
  offset = 0;
  // WriteSome moves offset past what it could write, so repeated calls continue where the last one
  // stopped. The result is ignored: whether all 10000 frames get out within three seconds does not
  // matter here.
  DaemonFixture::WaitUntil(3, [&] {
    flooder.WriteSome(flood, &offset);
    return offset == flood.size();
  });

  PortClient client(daemon.RuntimeFolder());
  ASSERT_TRUE(client.port);
  MessageBytes reply;
  auto start = std::chrono::steady_clock::now();
  // Asked while the flooder is still open with its replies unread, so the answer shows that one
  // stuck client does not hold up another.
  EXPECT_EQ(client.Send(kAck4, {}, &reply, 10), kMessagePortSuccess);
  EXPECT_EQ(reply, Word(int32_t(kKeepAliveAnswer)));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
  flooder.Close();
  EXPECT_EQ(client.SendOneWay(kQuit), kMessagePortSuccess);
  EXPECT_EQ(daemon.WaitForExit(10), 0);
}

TEST(DaemonPortTest, OtherUsersCanNeitherQuitNorMail) {
  // Only root can change to another user, so any other account skips the test.
  if (geteuid() != 0) GTEST_SKIP() << bwtest::kSkipNeedsRoot << ": becoming another user";
  DaemonFixture daemon(kDisks);
  daemon.Start({Pid()});
  ASSERT_TRUE(daemon.WaitForPort());
  const std::string folder = daemon.RuntimeFolder();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so its copies of the fixture and of the test
  // runner are never torn down.
  if (child == 0) {
    // The group goes first, since a process that has given up root may no longer change it. Status
    // 2 means the switch failed, 1 that the port could be reached.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    PortClient stranger(folder);
    RawPortConnection raw(kPortName);
    if (stranger.port || raw.Connected()) {
      stranger.SendOneWay(kQuit);
      MessageBytes reply;
      stranger.Send(kSendTestEmail, MessageBytes(kTestMailPayloadSize, 0), &reply, 2);
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user reached the port";
  // The owner's request must still be answered, which it would not be if the stranger's kQuit had
  // been obeyed.
  PortClient client(folder);
  MessageBytes reply;
  ASSERT_EQ(client.Send(kAck4, {}, &reply), kMessagePortSuccess);
  EXPECT_EQ(reply, Word(int32_t(kKeepAliveAnswer)));
  EXPECT_EQ(client.SendOneWay(kQuit), kMessagePortSuccess);
  EXPECT_EQ(daemon.WaitForExit(10), 0);
}

TEST(DaemonPortTest, RefusesARuntimeFolderOpenToOthers) {
  DaemonFixture daemon(kDisks);
  ASSERT_EQ(mkdir(daemon.RuntimeFolder().c_str(), 0755), 0);
  // The mode given to mkdir is cut by the umask, so chmod makes sure the folder really is open to
  // others.
  chmod(daemon.RuntimeFolder().c_str(), 0755);
  daemon.Start({Pid()});
  // An exit status carries only the low eight bits, so the expected code is masked the same way.
  EXPECT_EQ(daemon.WaitForExit(10), kStatusNoPort & 0xFF);
  EXPECT_NE(bwtest::ReadFileBytes(daemon.ErrorLog()).find("Wasn't allowed to create a local message port"), std::string::npos);
}

// The application goes away: with automatic checks off the daemon goes too; with them on it
// stays as the background checker.
TEST(DaemonPortTest, ParentExit) {
  // Orphaned descendants now pass to this process instead of init, which lets it wait for the
  // daemon after the application in between has gone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "checks on" : "checks off");
    DaemonFixture daemon({{"sda", "SER-A", "Healthy Disk", ReaderPlay::kHealthy}});
    daemon.WritePreferences(std::string("<key>BKPrefHWCheckAutomatically</key>") + (automatic ? "<true/>" : "<false/>") + "\n");
    // One pipe, told, brings the daemon's pid up to the test. The other, release, keeps the
    // application alive until the test closes the write end.
    int release[2], told[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(told), 0);
    pid_t application = fork();
    ASSERT_GE(application, 0);
    if (application == 0) {
      // Without this the application would hold a write end of its own pipe and its read below
      // would never see the end. Closing it before the second fork keeps it out of the daemon too.
      close(release[1]);
      close(told[0]);
      daemon.pid = fork();
      if (daemon.pid == 0) {
        close(release[0]);
        close(told[1]);
        daemon.Exec({std::to_string(getppid())});
      }
      // The test waits for this daemon only, not for whatever else it has started.
      const pid_t started = daemon.pid;
      // The pid was stored in the application's copy of the fixture, which the test cannot see, so
      // it is sent over.
      if (write(told[1], &started, sizeof started) != ssize_t(sizeof started)) _exit(1);
      char byte;
      // End of file gives 0 and ends the loop; only a failed read, such as an interrupted one, is
      // repeated.
      while (read(release[0], &byte, 1) < 0) {
      }
      _exit(0);
    }
    close(release[0]);
    // With this copy closed, the read below returns 0 instead of hanging if the application dies
    // before it reports.
    close(told[1]);
    pid_t daemonPid = -1;
    ASSERT_EQ(read(told[0], &daemonPid, sizeof daemonPid), ssize_t(sizeof daemonPid));
    close(told[0]);
    ASSERT_GT(daemonPid, 0);
    ASSERT_TRUE(daemon.WaitForPort());
    PortClient client(daemon.RuntimeFolder());
    MessageBytes reply;
    ASSERT_EQ(client.Send(kAck4, {}, &reply), kMessagePortSuccess);
    close(release[1]);
    ASSERT_EQ(waitpid(application, nullptr, 0), application);
    // The daemon is now this process's child: the subreaper.
    int status = 0;
    // waitpid gives 0 while the daemon runs and its pid once it has ended. With checks on, the
    // full two seconds must pass without an end.
    bool ended = DaemonFixture::WaitUntil(2, [&] { return waitpid(daemonPid, &status, WNOHANG) > 0; });
    EXPECT_EQ(ended, !automatic);
    if (automatic) {
      PortClient again(daemon.RuntimeFolder());
      ASSERT_EQ(again.Send(kAck4, {}, &reply), kMessagePortSuccess);
      EXPECT_EQ(again.SendOneWay(kQuit), kMessagePortSuccess);
      EXPECT_TRUE(DaemonFixture::WaitUntil(10, [&] { return waitpid(daemonPid, &status, WNOHANG) > 0; }));
    }
    // status comes from whichever waitpid collected the daemon: the first wait with checks off,
    // the one after kQuit with checks on.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The setting belongs to the whole process and would otherwise carry over into later tests.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
