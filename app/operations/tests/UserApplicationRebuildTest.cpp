// A user's application and its root rebuild server: a process that was root drops to `nobody`
// (keeping its pid; root stays only as its saved user, for the launcher that stands in for the
// privileged one and takes root back for the server alone), starts the real server and rebuilds
// a loop device through the rebuild operation; meanwhile a root process that is not its parent
// and another user's process are refused at both ports. And the dispose of such an application
// is bounded when its root server, which it may not kill, does not quit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DriveInfoClass.h"
#include "HeadlessRebuildHost.h"
#include "HfsFixtureTool.h"
#include "HurriedRunLoopClock.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "MessagePort.h"
#include "PlixServerComm.h"
#include "PolkitAuthorization.h"
#include "RawPortConnection.h"
#include "RebuildOperationClass.h"
#include "RebuildThreadRun.h"
#include "RootServerLaunch.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "protocol/ServerProtocol.h"

namespace {

constexpr uid_t kNobody = 65534;
// A user with no processes of its own here, for "another user's process".
constexpr uid_t kOtherUser = 4242;

// The folder of the user's ports: the user's own, owner-only, under a folder others may pass.
std::string MakeUsersRuntimeFolder(const bwtest::TempDir& dir) {
  const std::string run = dir / "run";
  if (chmod(dir.Path().c_str(), 0711) != 0 || mkdir(run.c_str(), 0700) != 0 || chown(run.c_str(), kNobody, kNobody) != 0)
    return {};
  return run;
}

// The application's side: drops to the user (root kept as the saved user only), starts the
// server through the launcher (with `rootRuntime`, in the launcher's clean environment and with
// that folder as root's runtime folder: bwtest::LaunchAsRoot). False when any of it failed.
bool BecomeUsersApplication(PlixServerComm* link, HeadlessRebuildHost* host, const std::string& log,
                            const std::string& rootRuntime) {
  if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, 0) != 0 || setresuid(kNobody, kNobody, 0) != 0)
    return false;
  ServerCommOptions options;
  options.serverPath = BW_HURRIED_SERVER_PATH;
  options.bundlePath = BW_TEST_BUNDLE_DIR;
  options.userLauncher = [log, rootRuntime](AuthorizationData*, const std::string&,
                                            const std::vector<std::string>& arguments, int32_t* pid) {
    return bwtest::LaunchAsRoot(log, arguments, pid, rootRuntime);
  };
  ServerCommInit(link, host, options);
  AuthorizationData authorization;
  authorization.granted = true;
  return ServerCommStart(link, &authorization) == 0 && link->serverReady.load() != 0;
}

// What the user's application tells the test.
struct AppReport {
  int32_t step = -1;  // 0 when everything up to here worked, else where it failed
  int32_t result = -1;
  int32_t privateErr = -1, osErr = -1;
  int32_t serverPid = 0;
  uint8_t finished = 0, opFinished = 0, previewFailed = 0;
  uint32_t reports = 0;
  double disposeSeconds = -1;
};

bool Tell(int fd, const AppReport& report) {
  return write(fd, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
}

bool Hear(int fd, AppReport* report, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && read(fd, report, sizeof *report) == static_cast<ssize_t>(sizeof *report);
}

// Turns the run loop until the test writes to `resume` (or a minute has passed).
void ServeUntil(int resume, bwtest::HurriedRunLoopClock& clock) {
  for (int turn = 0; turn < 6000; ++turn) {
    pollfd p{resume, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) return;
    RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(0.01), true);
  }
}

// The user's application rebuilding `device` through the operation: verified through the
// preview, reported, replaced.
int RunUsersRebuild(const std::string& log, const std::string& rootRuntime, const std::string& device,
                    uint64_t sectors, int tell, int resume) {
  bwtest::HurriedRunLoopClock clock{20};
  SetRunLoopClock(&clock);
  AppReport report;
  HeadlessRebuildHost host;
  PlixServerComm link;
  if (!BecomeUsersApplication(&link, &host, log, rootRuntime)) {
    report.step = 1;
    Tell(tell, report);
    return 1;
  }
  report.serverPid = link.serverPid.load();
  DriveInfoClass drive;
  drive.SetBSDName(device);
  drive.mBlockSize = 512;
  drive.mBlockCount = sectors;
  drive.mMaxReadBlockCount = drive.mMaxWriteBlockCount = 2048;
  drive.mFlags = kDriveHFSPlus | kDriveHFSPlusStandalone;
  {
    RebuildOperationClass op(&host, &link, RebuildOpOptions{});
    host.SetOperation(&op);
    host.SetAlertAnswer(2508, 1000);
    host.SetReportAnswer({false, true});
    host.SetDecisionSink(
        [&](uint32_t id, const std::vector<uint8_t>& refCon) { return op.PostStep(id, refCon.data(), refCon.size()); });
    bwtest::RunRebuildOnItsThread(op, drive, {},
                                  [&](bool threadDone) { return !threadDone || !host.OpFinished(); });
    report.finished = op.Finished();
    report.result = op.Result();
    report.privateErr = op.Error().privateErr;
    report.osErr = op.Error().osErr;
    report.opFinished = host.OpFinished();
    report.reports = static_cast<uint32_t>(host.ShownReports().size());
    for (const std::string& e : host.Events())
      if (e.rfind("log: Error with preview", 0) == 0) report.previewFailed = 1;
    host.SetOperation(nullptr);
  }
  report.step = 0;
  if (!Tell(tell, report)) return 2;
  // The link answers the server while the test tries both ports.
  ServeUntil(resume, clock);
  int status = 0;
  if (!ServerCommPing(nullptr, nullptr)) status = 3;
  ServerCommDispose(&link);
  SetRunLoopClock(nullptr);
  return status;
}

// Whether a keep-alive request at each port, from this process, goes unanswered.
int AnswersAtEitherPort() {
  int answered = 0;
  for (const char* name : {kServerLocalPortName, kServerRemotePortName}) {
    RawPortConnection raw(name);
    if (!raw.Connected()) continue;
    MessageBytes frame;
    RawPortConnection::AppendFrame(&frame, kMsgACK2, true, 1);
    size_t offset = 0;
    while (offset < frame.size() && raw.WriteSome(frame, &offset)) {
    }
    MessageBytes reply;
    if (raw.ReadReply(1, 0.5, &reply)) ++answered;
  }
  return answered;
}

int AnswersToAnotherUser() {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      _exit(90);
    _exit(AnswersAtEitherPort());
  }
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Every regular file's content by path, as The Sleuth Kit reads it (the special files and the
// private folders are the rebuild's own to lay out).
std::map<std::string, std::string> Contents(const std::string& image) {
  std::map<std::string, std::string> out;
  for (const bwtest::FlsEntry& e : bwtest::Fls(image)) {
    if (e.deleted || e.path.find('$') != std::string::npos || e.path.find("HFS+ Private") != std::string::npos ||
        e.path.find(".HFS+") != std::string::npos)
      continue;
    out[e.type + " " + e.path] = e.type == "r/r" ? bwtest::Icat(image, e.inode) : std::string();
  }
  return out;
}

class UserApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server and change users";
    run = MakeUsersRuntimeFolder(dir);
    ASSERT_FALSE(run.empty());
    setenv(kMessagePortRuntimeFolderVariable, run.c_str(), 1);
    setenv(bwtest::kServerClockFactorVariable, "20", 1);
    ASSERT_EQ(pipe2(toTest, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toApp, O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int fd : {toTest[0], toTest[1], toApp[0], toApp[1]})
      if (fd >= 0) close(fd);
    unsetenv(bwtest::kServerClockFactorVariable);
    unsetenv(kMessagePortRuntimeFolderVariable);
  }
  // Starts the application's process running `body`, which reports through toTest[1] and waits
  // on toApp[0].
  template <typename Body>
  pid_t StartApp(Body body) {
    const pid_t app = fork();
    if (app == 0) _exit(body(toTest[1], toApp[0]));
    return app;
  }
  int WaitApp(pid_t app) {
    int status = 0;
    if (waitpid(app, &status, 0) != app || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  bwtest::TempDir dir;
  std::string run;
  int toTest[2] = {-1, -1}, toApp[2] = {-1, -1};
};

// The user's own runtime folder, /run/user/UID, made for the test when the system has none
// (no login session of that user), and removed again.
class UsersRuntimeFolder {
 public:
  UsersRuntimeFolder() : mPath("/run/user/" + std::to_string(kNobody)) {
    struct stat st {};
    if (lstat(mPath.c_str(), &st) == 0) {
      mUsable = S_ISDIR(st.st_mode) && st.st_uid == kNobody;
      return;
    }
    mMade = mkdir("/run/user", 0755) == 0 || errno == EEXIST;
    mMade = mMade && mkdir(mPath.c_str(), 0700) == 0;
    mUsable = mMade && chown(mPath.c_str(), kNobody, kNobody) == 0;
  }
  ~UsersRuntimeFolder() {
    const std::string ours = mPath + "/brindlewick";
    for (const char* name : {kServerLocalPortName, kServerRemotePortName}) unlink((ours + "/" + name).c_str());
    rmdir(ours.c_str());
    if (mMade) rmdir(mPath.c_str());
  }
  bool Usable() const { return mUsable; }
  std::string Ports() const { return mPath + "/brindlewick"; }

 private:
  std::string mPath;
  bool mMade = false;
  bool mUsable = false;
};

// Without the tests' runtime-folder variable: the application's ports are in its user's runtime
// folder and the root server's own mounts (the preview's among them) in root's, which is the
// test's own folder in the server's mount namespace.
TEST_F(UserApplication, RebuildsALoopDeviceAndOnlyItAndItsServerAreServed) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  UsersRuntimeFolder usersFolder;
  if (!usersFolder.Usable()) GTEST_SKIP() << "/run/user/" << kNobody << " belongs to another user";
  unsetenv(kMessagePortRuntimeFolderVariable);
  run = usersFolder.Ports();
  const std::string image = dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "UsersDisk"});
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/Docs").c_str(), 0755), 0);
  std::ofstream(tree + "/Docs/letter.txt") << std::string(5000, 'L');
  std::ofstream(tree + "/notes") << "notes\n";
  ASSERT_EQ(bwtest::RunHfsFixture({"populate", image, tree}).exitCode, 0);
  const auto before = Contents(image);
  ASSERT_GE(before.size(), 3u);
  // Damaged so that the rebuild has something to mend.
  ASSERT_EQ(bwtest::RunHfsFixture({"damage", image, "zero-header-node"}).exitCode, 0);
  ASSERT_FALSE(bwtest::Fsck(image).ok);
  const std::string log = dir / "server.log";
  const std::string rootRuntime = dir / "root-runtime";
  ASSERT_EQ(mkdir(rootRuntime.c_str(), 0700), 0);
  {
    bwtest::LoopDevice loop(image);
    const std::string device = loop.Name();
    const pid_t app = StartApp([&](int tell, int resume) {
      return RunUsersRebuild(log, rootRuntime, device, (8ull << 20) / 512, tell, resume);
    });
    ASSERT_GT(app, 0);
    AppReport report;
    const bool heard = Hear(toTest[0], &report, 180000);
    EXPECT_TRUE(heard);
    EXPECT_EQ(report.step, 0) << bwtest::ReadFileBytes(log);
    EXPECT_TRUE(report.finished);
    EXPECT_TRUE(report.opFinished);
    EXPECT_EQ(report.reports, 1u);
    EXPECT_FALSE(report.previewFailed);
    EXPECT_EQ(report.result, 0) << bwtest::ReadFileBytes(log);
    EXPECT_EQ(report.privateErr, 0);
    EXPECT_EQ(report.osErr, 0);

    if (heard && report.step == 0) {
      // The server's port is the user's, owner-only.
      struct stat st {};
      ASSERT_EQ(lstat((run + "/" + kServerLocalPortName).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // Root, but not the server's parent; and another user: nothing answers them.
      EXPECT_EQ(AnswersAtEitherPort(), 0);
      EXPECT_EQ(AnswersToAnotherUser(), 0);
    }
    ASSERT_EQ(write(toApp[1], "r", 1), 1);
    // The application is still served after them, and quits its server.
    EXPECT_EQ(WaitApp(app), 0) << bwtest::ReadFileBytes(log);
  }
  const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
  EXPECT_TRUE(fsck.ok) << fsck.output;
  const auto after = Contents(image);
  EXPECT_TRUE(after == before) << after.size() << " items against " << before.size();
}

TEST_F(UserApplication, DisposeIsBoundedWhenItsRootServerNeitherQuitsNorCanBeKilled) {
  const std::string log = dir / "server.log";
  const pid_t app = StartApp([&](int tell, int resume) {
    bwtest::HurriedRunLoopClock clock{100};
    SetRunLoopClock(&clock);
    AppReport report;
    HeadlessRebuildHost host;
    PlixServerComm link;
    if (!BecomeUsersApplication(&link, &host, log, {})) {
      report.step = 1;
      Tell(tell, report);
      return 1;
    }
    report.serverPid = link.serverPid.load();
    // The user may not signal the server: what the test is about.
    report.step = kill(report.serverPid, 0) == -1 && errno == EPERM ? 0 : 2;
    if (!Tell(tell, report)) return 3;
    // The test stops the server meanwhile.
    pollfd p{resume, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return 4;
    const double start = MonotonicSeconds();
    ServerCommDispose(&link);
    report.disposeSeconds = MonotonicSeconds() - start;
    SetRunLoopClock(nullptr);
    return Tell(tell, report) ? 0 : 5;
  });
  ASSERT_GT(app, 0);
  AppReport report;
  ASSERT_TRUE(Hear(toTest[0], &report, 60000));
  EXPECT_EQ(report.step, 0) << bwtest::ReadFileBytes(log);
  const pid_t server = report.serverPid;
  ASSERT_GT(server, 0);
  // Stopped, it takes no 'QUIT'; the application cannot end it.
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  ASSERT_EQ(write(toApp[1], "d", 1), 1);
  const bool heard = Hear(toTest[0], &report, 60000);
  kill(server, SIGKILL);
  EXPECT_EQ(WaitApp(app), 0);
  ASSERT_TRUE(heard);
  // The quit's 5-second reply wait (system time), then the run loop's waits (two and five
  // seconds on the hurried clock): bounded, with room for a loaded machine.
  EXPECT_GE(report.disposeSeconds, 0);
  EXPECT_LT(report.disposeSeconds, 15.0);
}

}  // namespace
