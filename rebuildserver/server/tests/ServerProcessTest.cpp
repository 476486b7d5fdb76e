// The server process in this process, on the manual clock: requests and their
// bookkeeping, the keep-alive in both directions, the watchdog, 'QUIT', signals, the
// clean-up of abandoned previews, bundle strings and resources, stray disk checks and the
// open-files limit.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "protocol/ServerStatusCodes.h"
#include "ServerTestSupport.h"

namespace {

using bwtest::ServerFixture;
using bwtest::TestPreviews;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ServerProcessTest : public ServerFixture {};

TEST_F(ServerProcessTest, StartUpFindsTheBundleAndTheKernelExtensionPath) {
  ASSERT_TRUE(server->mAppBundle);
  EXPECT_EQ(BundleGetPath(server->mAppBundle), BW_TEST_BUNDLE_DIR);
  EXPECT_EQ(server->GetKextURL(), std::string(BW_TEST_BUNDLE_DIR) + "/Contents/PlugIns/BrindlewickPreview.kext");
  EXPECT_EQ(server->mRemoteConnected, 1);
  EXPECT_EQ(server->mParentPID, getpid());
  // The link counts how often the server asks it for the application's path, so the repeated
  // GetAppBundle below must leave this count at 1.
  EXPECT_EQ(link->pathRequests.load(), 1);
  // The bundle is asked for once.
  server->GetAppBundle();
  EXPECT_EQ(link->pathRequests.load(), 1);
  // A second set of ports is refused.
  EXPECT_EQ(server->Init(), kInvalidArgumentErr);
}

TEST_F(ServerProcessTest, KeepAliveIsAnsweredBothWays) {
  MessageBytes reply;
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgACK2, {}, &reply), kMessagePortSuccess);
  EXPECT_TRUE(IsKeepAliveAnswer(reply));

  // The server's ping: answered at once by a linked application.
  const double start = env.clock.Now();
  // Takes under a second on the manual clock although the budget is far larger: an answer ends the
  // ping at once.
  EXPECT_TRUE(server->PingApp(kIdlePingBudget));
  EXPECT_LT(env.clock.Now() - start, 1.0);
  // Not answered: asked again about every 0.1 s until the budget is spent.
  link->options.answerKeepAlive = false;
  // The ping above has already been counted, so only the difference from here on belongs to the
  // silent application.
  int before = link->keepAliveRequests.load();
  EXPECT_FALSE(server->PingApp(kIdlePingBudget));
  // The start time is still that of the answered ping, which the tolerance of one second leaves
  // room for.
  EXPECT_NEAR(env.clock.Now() - start, kIdlePingBudget, 1.0);
  // A 30 s budget at one question about every 0.1 s gives roughly 300; the wide bounds rule out
  // both a single long wait and a loop without pauses.
  EXPECT_GT(link->keepAliveRequests.load() - before, 20);
  EXPECT_LT(link->keepAliveRequests.load() - before, 400);
  // Without a usable port the answer is no at once.
  MessagePortInvalidate(server->mRemotePort);
  const double later = env.clock.Now();
  EXPECT_FALSE(server->PingApp(kIdlePingBudget));
  // Exact equality is meant: with an invalid port the ping must return without letting the manual
  // clock move at all.
  EXPECT_EQ(env.clock.Now(), later);
}

TEST_F(ServerProcessTest, AnApplicationWhoseLinkIsNotSetUpYetIsAskedAgain) {
  // A second application side that is not connected: it answers nothing to 'ACK2'.
  link.reset();
  bwtest::TestLink fresh = bwtest::MakeTestLink();
  // The port exists from here on, so pings reach the new link and are counted, but without
  // ServerCommConnect they do not yet count as answered.
  ASSERT_EQ(ServerCommCreateLocalPort(fresh.get()), 0);
  ServerCommUseServerProcess(fresh.get(), getpid());
  // The server's port led to the link that was just dropped; this one accepts whichever peer holds
  // the name, which is now the fresh link.
  server->mRemotePort = MessagePortCreateRemote(kServerRemotePortName, [](const MessagePortPeer&) { return true; });
  ASSERT_TRUE(server->mRemotePort);
  EXPECT_FALSE(server->PingApp(2));
  // More than one request within the 2 s budget shows that an unready application is asked again
  // rather than given up after the first try.
  EXPECT_GT(fresh->keepAliveRequests.load(), 1);
  ASSERT_EQ(ServerCommConnect(fresh.get()), 0);
  // The same remote port serves as before; only the application's side has changed.
  EXPECT_TRUE(server->PingApp(2));
}

TEST_F(ServerProcessTest, UnknownCodesGetNoReplyAndChangeNothing) {
  // Set to a value other than the default, so that a handler that wrongly resets the flag would be
  // noticed below.
  server->mAppBusy = 1;
  // Starts with one byte in it, so an empty reply afterwards shows that the call really emptied
  // it.
  MessageBytes reply{1};
  ASSERT_EQ(ServerCommSendAndWait(link.get(), FourCC("ZZZZ"), MessageBytes(40, 7), 5, &reply), kMessagePortSuccess);
  EXPECT_TRUE(reply.empty());
  // Codes are compared with their case: 'RebS' would open a session here, 'rebs' must not.
  ASSERT_EQ(ServerCommSendAndWait(link.get(), FourCC("rebs"), {}, 5, &reply), kMessagePortSuccess);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(server->mAppBusy, 1);
  EXPECT_EQ(server->mSessionPtr, nullptr);
  EXPECT_EQ(server->mQuitRequested, 0);
  EXPECT_EQ(server->mCancelRequested, 0);
  EXPECT_EQ(server->mInRequest, 0);
}

TEST_F(ServerProcessTest, ProcessLevelCodesSetTheirFlags) {
  SendOneWay(kMsgApBy);
  EXPECT_EQ(server->mAppBusy, 1);
  SendOneWay(kMsgApNo);
  EXPECT_EQ(server->mAppBusy, 0);
  SendOneWay(kMsgCNCL);
  EXPECT_EQ(server->mCancelRequested, 1);
  // The request stays set until it is cleared, so it is taken back before the session further
  // down.
  server->ClearCancel();

  const char* text = nullptr;
  // The single data byte is the switch: 1 turns the refusal of mounts on, 0 turns it off.
  SendOneWay(kMsgDmnt, {1});
  EXPECT_EQ(server->mRefuseMounts, 1);
  EXPECT_FALSE(server->ApproveMount(&text));
  EXPECT_STREQ(text, "Brindlewick not allowing mounting of volumes except during rebuilding.");
  SendOneWay(kMsgRebS, StartRequest());
  // The refusal is still switched on at this point; the open session takes precedence over it.
  EXPECT_TRUE(server->ApproveMount(&text)) << "mounts are allowed during a session";
  SendOneWay(kMsgRebF);
  SendOneWay(kMsgDmnt, {0});
  // The session is over by now, so this approval can come only from the flag having been cleared.
  EXPECT_TRUE(server->ApproveMount(&text));
}

TEST_F(ServerProcessTest, AStepCodeWithoutASessionIsAnsweredAsAnInvalidArgumentAndLogged) {
  for (const char* code : {"BthC", "BtrR", "CpyD", "CtPP", "DrCm", "DrVy", "FCaT", "FxDA", "FxOv", "PrvD", "PrvS",
                           "VIB1", "Wrp1", "Wrp3"}) {
    uint32_t c = 0;
    ASSERT_TRUE(CodeFromString(code, &c));
    EXPECT_EQ(RequestStatus(c), kInvalidArgumentErr) << code;
    // The search text ends at the opening bracket, as the number that follows it is not part of
    // what is tested.
    EXPECT_NE(env.Find(std::string("Command ignored for ") + code + ", RPH does not exist. ("), std::string::npos)
        << code;
  }
}

TEST_F(ServerProcessTest, CommandsWithoutTheirDataAnswerAsTheySay) {
  // 'VolN' without a path answers nothing.
  MessageBytes reply{1};
  ASSERT_EQ(ServerCommSendAndWait(link.get(), kMsgVolN, {}, 5, &reply), kMessagePortSuccess);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(RequestStatus(kMsgABAN), 0);
  // The driver's test load is available; without a path it is refused.
  EXPECT_EQ(RequestStatus(kMsgTLKx), kInvalidArgumentErr);
}

// The five flags after the name set the scene; the remaining fields are what CheckAppAlive must do
// with it. A row is read by position, so a new field has to be added to each row of the table in
// the same place.
struct WatchdogCase {
  const char* what;
  bool busy;
  bool answered;
  bool parentChanged;
  bool mediaPresent;
  bool session;
  bool quits;
  bool sessionDestroyed;
  double secondsTaken;  // on the manual clock, about
  const char* logLine;  // null: nothing logged
};

// gtest finds this by argument-dependent lookup and prints the row's name instead of the raw bytes
// of the struct.
void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.what; }

class WatchdogTest : public ServerFixture, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogTest, StaysQuitsOrEndsTheSession) {
  const WatchdogCase& c = GetParam();
  // The session is opened first, while the link still answers; the silence and the changed parent
  // are set up only afterwards.
  if (c.session) SendOneWay(kMsgRebS, StartRequest());
  ASSERT_EQ(server->mSessionPtr != nullptr, c.session);
  server->mAppBusy = c.busy;
  link->options.answerKeepAlive = c.answered;
  previews->mediaExist = c.mediaPresent;
  // The server remembered this process as its parent at start-up, so any other id makes it look as
  // if the application has gone; 1 is what an orphaned process normally sees.
  if (c.parentChanged) server->parent = 1;
  const double start = env.clock.Now();
  server->CheckAppAlive();
  EXPECT_EQ(server->mQuitRequested != 0, c.quits);
  // A null session pointer counts as destroyed only if the row had opened a session; otherwise it
  // was null from the start.
  EXPECT_EQ(c.session && server->mSessionPtr == nullptr, c.sessionDestroyed);
  EXPECT_NEAR(env.clock.Now() - start, c.secondsTaken, 1.0);
  std::string log = env.Log();
  if (c.logLine) {
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("lost communications"), std::string::npos) << log;
  }
  // A session the watchdog leaves alone ends with the test.
  server->parent = getpid();
  // The parent is put back before this, so the closing 'RebF' runs under ordinary conditions. It
  // also covers the row that quits with its session still open.
  if (server->mSessionPtr) SendOneWay(kMsgRebF);
}

// The four texts differ by whether previews keep the server running and by the "(2)" of the busy
// path, so a match also shows which branch of the watchdog was taken.
const char kLostExit[] = "Rebuild server lost communications with application, exiting.\n";
const char kLostStay[] =
    "Rebuild server lost communications with application, but preview drives exist, so not quitting to preserve "
    "memory addressing.\n";
const char kLostExitBusy[] = "Rebuild server lost communications with application, exiting.(2)\n";
const char kLostStayBusy[] =
    "Rebuild server lost communications with application, but preview drives exist, so not quitting to preserve "
    "memory addressing. (2)\n";

// An answer ends the check at no cost, even with the parent gone. Silence costs the whole ping
// budget, 30 s idle or 240 s busy, and with the same parent nothing more happens. With the parent
// gone the server exits unless preview media exist. Only the busy path also destroys a session,
// which takes 15 s more: 240 + 15 = 255.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchdogTest,
    ::testing::Values(
        WatchdogCase{"idle, answered, parent gone", false, true, true, false, false, false, false, 0, nullptr},
        WatchdogCase{"idle, silent, same parent", false, false, false, false, false, false, false, 30, nullptr},
        WatchdogCase{"idle, silent, parent gone", false, false, true, false, false, true, false, 30, kLostExit},
        WatchdogCase{"idle, silent, parent gone, previews", false, false, true, true, false, false, false, 30,
                     kLostStay},
        WatchdogCase{"idle with a session, silent, parent gone", false, false, true, false, true, true, false, 30,
                     kLostExit},
        WatchdogCase{"busy, answered, parent gone", true, true, true, false, true, false, false, 0, nullptr},
        WatchdogCase{"busy, silent, same parent", true, false, false, false, true, false, false, 240, nullptr},
        WatchdogCase{"busy, silent, parent gone", true, false, true, false, true, true, true, 255, kLostExitBusy},
        WatchdogCase{"busy, silent, parent gone, previews", true, false, true, true, true, false, true, 255,
                     kLostStayBusy},
        WatchdogCase{"busy without a session, silent, parent gone", true, false, true, false, false, true, false, 240,
                     kLostExitBusy}),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) { return bwtest::TestNameOf(info.param.what); });

TEST_F(ServerProcessTest, TheRunLoopCallsTheWatchdogAfterFifteenIdleSeconds) {
  // The application stops answering and its process is gone: the watchdog ends Run.
  link->options.answerKeepAlive = false;
  // With an unchanged parent the watchdog would do nothing and Run would not return.
  server->parent = 1;
  const double start = env.clock.Now();
  EXPECT_EQ(server->Run(), 0);
  EXPECT_EQ(server->mQuitRequested, 1);
  // 15 s to the first check, then the 30 s budget of the ping.
  EXPECT_NEAR(env.clock.Now() - start, 45, 11);
  EXPECT_NE(env.Find(kLostExit), std::string::npos);
}

TEST_F(ServerProcessTest, QuitEndsTheSessionAndIsRefusedWhilePreviewsRemain) {
  // The session is there to show that 'QUIT' ends it even when the quit itself is refused.
  SendOneWay(kMsgRebS, StartRequest());
  ASSERT_NE(server->mSessionPtr, nullptr);
  previews->mediaExist = true;
  const double start = env.clock.Now();
  EXPECT_EQ(RequestStatus(kMsgQUIT), kPreviewsPreventQuitErr);
  // These seconds pass on the manual clock, so the test itself does not wait for them.
  EXPECT_GE(env.clock.Now() - start, 8.0) << "a running step gets 8 s to see the cancel";
  EXPECT_EQ(server->mSessionPtr, nullptr);
  EXPECT_EQ(server->mQuitRequested, 0);
  // The server must have tried to resolve the previews before refusing; the fake leaves its media
  // in place until resolveClearsMedia is set.
  EXPECT_GE(previews->resolves, 1);

  // Once the previews can be resolved, the next 'QUIT' succeeds.
  previews->resolveClearsMedia = true;
  EXPECT_EQ(RequestStatus(kMsgQUIT), 0);
  EXPECT_EQ(server->mQuitRequested, 1);
}

TEST_F(ServerProcessTest, QuitWithoutPreviewsIsAnsweredZero) {
  EXPECT_EQ(RequestStatus(kMsgQUIT), 0);
  EXPECT_EQ(server->mQuitRequested, 1);
  // Without preview media there is nothing to resolve, and the services must not be asked to.
  EXPECT_EQ(previews->resolves, 0);
}

TEST_F(ServerProcessTest, ATerminationSignalQuitsUnlessPreviewsRemain) {
  SendOneWay(kMsgRebS, StartRequest());
  // Kept because the server lets go of its own pointer below without freeing the object; the test
  // then has to delete it.
  RebuildProcessHandlerClass* session = server->mSessionPtr;
  ASSERT_NE(session, nullptr);
  previews->mediaExist = true;
  // Sent to this very thread, so that the signal is already delivered when the pump runs and the
  // server acts on it.
  pthread_kill(pthread_self(), SIGTERM);
  ServerCommPump(0);
  EXPECT_NE(env.Find("Received system signal '15'."), std::string::npos);
  EXPECT_NE(env.Find("...preventing exit, preview drives exist"), std::string::npos);
  EXPECT_EQ(server->mQuitRequested, 0);
  // The exit is prevented, yet a running step is still told to stop.
  EXPECT_EQ(server->mCancelRequested, 1);
  // The session is forgotten, not destroyed: its memory stays.
  EXPECT_EQ(server->mSessionPtr, nullptr);
  // The process-wide pointer still leads to the session, which shows that the object was left
  // alive.
  EXPECT_EQ(GetRebuildProcessHandler(), session);

  // With the media gone a second signal is enough to quit, and SIGINT is treated like SIGTERM.
  previews->mediaExist = false;
  pthread_kill(pthread_self(), SIGINT);
  ServerCommPump(0);
  EXPECT_EQ(server->mQuitRequested, 1);
  // No longer owned by the server, so it is freed here.
  delete session;
}

TEST_F(ServerProcessTest, AbandonedPreviewsAreClearedAndControllersTerminated) {
  struct Case {
    const char* what;
    bool media, resolvable, controller, badVersion;
    StatusCode result;
    int terminates, unloads;
  };
  // A controller of the right version stays if no media were found, but is terminated and unloaded
  // once abandoned media have been resolved. One of another version is terminated in either case
  // and not unloaded. Media that cannot be resolved stop everything: the controller they depend on
  // is left running and the answer is an error.
  const Case cases[] = {
      {"nothing there", false, false, false, false, 0, 0, 0},
      {"a controller of the right version stays", false, false, true, false, 0, 0, 0},
      {"a controller of another version is terminated", false, false, false, true, 0, 1, 0},
      {"media resolved, controller unloaded", true, true, true, false, 0, 1, 1},
      {"media resolved, old controller terminated", true, true, false, true, 0, 1, 0},
      {"media that stay", true, false, true, false, kAbandonedPreviewsRemainErr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets fresh services, so the counters start at zero. The server takes ownership,
    // and the plain pointer stays valid until the next case replaces them.
    auto owned = std::make_unique<TestPreviews>();
    TestPreviews* p = owned.get();
    p->mediaExist = c.media;
    p->resolveClearsMedia = c.resolvable;
    // The failure status of the resolve is not what the request answers; the last case expects
    // kAbandonedPreviewsRemainErr instead.
    p->resolveStatus = c.resolvable ? 0 : 2311;
    p->controllerFound = c.controller;
    p->badVersionFound = c.badVersion;
    server->SetPreviewServices(std::move(owned));
    EXPECT_EQ(RequestStatus(kMsgABAN), c.result);
    EXPECT_EQ(p->terminates, c.terminates);
    EXPECT_EQ(p->unloads, c.unloads);
  }
}

TEST_F(ServerProcessTest, LocalizedStringsAndResourcesComeFromTheApplicationBundle) {
  char text[64];
  EXPECT_EQ(server->CopyLocalizedString("DamagedDiskName", text, sizeof text), 0);
  EXPECT_STREQ(text, "Damaged Disk");
  EXPECT_EQ(server->CopyLocalizedString("NoSuchKey", text, sizeof text), kLocalizedStringErr);
  // "Damaged Disk" has 12 characters and needs 13 bytes with its terminator, so a buffer of 12 is
  // refused rather than filled with a shortened text.
  EXPECT_EQ(server->CopyLocalizedString("DamagedDiskName", text, 12), kLocalizedStringErr);
  EXPECT_EQ(server->CopyLocalizedString(nullptr, text, sizeof text), kLocalizedStringErr);
  EXPECT_NE(env.Find("Get string failed, bad parameter or no bundle (2)."), std::string::npos);

  char path[4096];
  std::string expected = std::string(BW_TEST_BUNDLE_DIR) + "/Contents/Resources/en.lproj/ServerLocalizable.strings";
  EXPECT_EQ(server->GetResourcePath("ServerLocalizable.strings", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), expected);
  // The same edge for paths: expected.size() leaves no byte for the terminator, so a buffer one
  // byte larger would be the smallest to do.
  EXPECT_EQ(server->GetResourcePath("ServerLocalizable.strings", path, expected.size()), kResourcePathTooLongErr);
  EXPECT_EQ(server->GetResourcePath("Missing", path, sizeof path), kLocalizedStringErr);
  EXPECT_EQ(server->GetResourcePath("", path, sizeof path), kInvalidArgumentErr);
  // Without a bundle the answer is an invalid argument even for a resource that was found a moment
  // ago.
  server->mAppBundle.reset();
  EXPECT_EQ(server->GetResourcePath("ServerLocalizable.strings", path, sizeof path), kInvalidArgumentErr);
}

// Starts a process named like the disk daemon with a disk check as its child; returns the
// daemon's id once the check runs (the daemon exits with the signal that ended its check).
pid_t StartDiskCheckUnderDaemon() {
  // The check writes one byte into this pipe once it runs under its new name; without that the
  // server could look for it too early.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t daemon = fork();
  if (daemon == 0) {
    // A process group of its own lets kill(-daemon) reach the daemon and its check together
    // without touching the test program.
    setpgid(0, 0);
    // Linux keeps at most 15 characters of a process name, so this one reads "diskarbitration"
    // from outside.
    prctl(PR_SET_NAME, "diskarbitrationd");
    pid_t check = fork();
    if (check == 0) {
      prctl(PR_SET_NAME, "fsck_hfs");
      (void)!write(ready[1], "r", 1);
      // The check does nothing but wait for a signal, so only being killed from outside makes it
      // end in the expected way.
      pause();
      _exit(0);
    }
    int status = 0;
    waitpid(check, &status, 0);
    // Passes the signal on as an exit code: a check ended by SIGKILL makes the daemon exit with 9,
    // which the test can read although the check is not its own child.
    _exit(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  // With this end closed here, the read below returns 0 once both children are gone instead of
  // blocking forever.
  close(ready[1]);
  char c;
  const bool started = daemon > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!started && daemon > 0) {
    // The group may not exist yet if the daemon did not get as far as setpgid, so the daemon is
    // also killed by its own id; waitpid then leaves no zombie.
    kill(-daemon, SIGKILL);
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
  }
  return started ? daemon : -1;
}

TEST_F(ServerProcessTest, ADiskCheckStartedByTheDiskDaemonIsEnded) {
  // Servers that other tests start at the same time end stray disk checks too; when one of
  // them ended this check first (even before it said it runs), this server found nothing to
  // end and the test starts over.
  for (int attempt = 1;; ++attempt) {
    // Only log text from this attempt may count, otherwise a line from an earlier attempt could
    // pass for this one.
    const size_t logFrom = env.Log().size();
    pid_t daemon = StartDiskCheckUnderDaemon();
    if (daemon <= 0 && attempt < 5) continue;
    ASSERT_GT(daemon, 0);
    SendOneWay(kMsgKfsk);
    int status = 0;
    pid_t done = 0;
    // Real time, not the manual clock: 500 rounds of 10 ms give the real processes about 5 s to
    // end.
    for (int i = 0; i < 500 && done == 0; ++i) {
      done = waitpid(daemon, &status, WNOHANG);
      if (done == 0) usleep(10000);
    }
    // Both processes are ended before the test fails, so that no false disk daemon outlives it.
    if (done != daemon) {
      kill(-daemon, SIGKILL);
      kill(daemon, SIGKILL);
      waitpid(daemon, &status, 0);
      FAIL() << "the disk check was not ended";
    }
    ASSERT_TRUE(WIFEXITED(status));
    // Shows that the check was ended by SIGKILL, but not by whom; the log line below settles that.
    EXPECT_EQ(WEXITSTATUS(status), SIGKILL);
    if (env.Find("Attempted to quit fsck - ", logFrom) != std::string::npos) return;
    ASSERT_LT(attempt, 5) << "the server never ended the disk check itself";
  }
}

// The limit becomes half the hard limit, at most 10000, and a soft limit already above that stays.
TEST(ServerLimits, TheOpenFilesLimitIsRaisedNeverLowered) {
  struct Case {
    uint64_t soft, hard, expected;
  };
  // 10240 gives 5120; 20001 gives 10000 by whole division; 20002 would give 10001 and is cut to
  // 10000. The soft limits 6000 and 65536 are above their results and are kept.
  const Case cases[] = {
      {256, 10240, 5120},   {256, 20001, 10000},  {256, 20002, 10000}, {5120, 10240, 5120},
      {6000, 10240, 6000},  {1024, 1048576, 10000}, {65536, 1048576, 65536}, {0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OpenFilesSoftLimitFor(c.soft, c.hard), c.expected) << c.soft << " of " << c.hard;
}

}  // namespace
