// The rebuild operation end to end with the headless host: the real (hurried) rebuild server
// started by the link, a small volume on a loop device, the steps on a rebuild thread of their
// own and the server's messages on this one. The volume is judged by fsck.hfsplus and The
// Sleuth Kit against what it held before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "DriveInfoClass.h"
#include "HeadlessRebuildHost.h"
#include "HfsFixtureTool.h"
#include "HurriedRunLoopClock.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "PlixServerComm.h"
#include "RebuildOperationClass.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

using bwtest::TempDir;

// Every regular file's content by path, as The Sleuth Kit reads it.
std::map<std::string, std::string> Contents(const std::string& image) {
  std::map<std::string, std::string> out;
  for (const bwtest::FlsEntry& e : bwtest::Fls(image)) {
    // The special files and the hidden private folders are the rebuild's own to lay out.
    if (e.deleted || e.path.find('$') != std::string::npos || e.path.find("HFS+ Private") != std::string::npos ||
        e.path.find(".HFS+") != std::string::npos)
      continue;
    out[e.type + " " + e.path] = e.type == "r/r" ? bwtest::Icat(image, e.inode) : std::string();
  }
  return out;
}

std::string MakeTree(const TempDir& dir) {
  const std::string root = dir / "tree";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/Docs").c_str(), 0755);
  std::ofstream(root + "/Docs/letter.txt") << std::string(5000, 'L');
  std::ofstream(root + "/notes") << "notes\n";
  std::ofstream(root + "/big") << std::string(70000, 'b');
  return root;
}

struct RunOutcome {
  int32_t startStatus = -1;
  int32_t result = -1;
  RebuildError error;
  bool finished = false;
  bool opFinished = false;
  std::vector<RebuildReportContents> reports;
  double killedAt = 0, endedAt = 0;
  bool endSent = false;
  int cancelsSent = 0;
  bool browserOpened = false;
  std::vector<std::pair<RebuildNotice, int64_t>> notices;
};

// killAt: the primary progress text on which the server is killed; cancelAt: the primary or
// secondary text on which the user cancels (empty: never).
RunOutcome RebuildOnLoop(const TempDir& dir, const bwtest::LoopDevice& loop, uint64_t sectors,
                         HeadlessRebuildHost::ReportAnswer answer, const std::string& killAt = {},
                         const std::string& cancelAt = {}) {
  RunOutcome run;
  // The waits' 4-second turns on the rebuild thread, which no message wakes, take a fifth of a
  // second.
  bwtest::HurriedRunLoopClock clock(20);
  SetRunLoopClock(&clock);
  setenv("BRINDLEWICK_RUNTIME_DIR", (dir / "run").c_str(), 1);
  mkdir((dir / "run").c_str(), 0700);
  HeadlessRebuildHost host;
  ServerCommOptions options;
  options.serverPath = BW_HURRIED_SERVER_PATH;
  options.bundlePath = BW_TEST_BUNDLE_DIR;
  options.inheritEnvironment = true;
  PlixServerComm link;
  ServerCommInit(&link, &host, options);
  run.startStatus = ServerCommStart(&link, nullptr);
  if (run.startStatus != 0) {
    ServerCommDispose(&link);
    SetRunLoopClock(nullptr);
    return run;
  }
  DriveInfoClass drive;
  drive.SetBSDName(loop.Name());
  drive.mBlockSize = 512;
  drive.mBlockCount = sectors;
  drive.mMaxReadBlockCount = drive.mMaxWriteBlockCount = 2048;
  drive.mFlags = kDriveHFSPlus | kDriveHFSPlusStandalone;
  {
    RebuildOperationClass op(&host, &link, RebuildOpOptions{});
    host.SetOperation(&op);
    host.SetAlertAnswer(2508, 1000);
    host.SetReportAnswer(answer);
    // Pressed as the step shows, before its request goes out: a fast step cannot end first.
    if (!cancelAt.empty()) host.SetCancelOnText(cancelAt);
    host.SetDecisionSink(
        [&](uint32_t id, const std::vector<uint8_t>& refCon) { return op.PostStep(id, refCon.data(), refCon.size()); });
    std::atomic<bool> threadDone{false};
    std::thread rebuildThread([&] {
      if (op.Start(&drive) == 0) op.Run(&drive);
      const double deadline = MonotonicSeconds() + 120;
      while (!op.Finished() && MonotonicSeconds() < deadline) {
        op.PumpSteps();
        RunLoopRunInMode(kRunLoopDefaultMode, 0.05, true);
      }
      threadDone = true;
    });
    const double deadline = MonotonicSeconds() + 150;
    bool killed = false;
    while ((!threadDone || (!host.OpFinished() && !killed)) && MonotonicSeconds() < deadline) {
      RunLoopRunInMode(kRunLoopDefaultMode, 0.05, true);
      if (!killAt.empty() && !killed && host.PrimaryText() == killAt && link.serverPid > 0) {
        kill(link.serverPid, SIGKILL);
        killed = true;
        run.killedAt = MonotonicSeconds();
      }
    }
    run.cancelsSent = op.CancelsSent();
    for (const std::string& e : host.Events())
      if (e.rfind("preview browser loop", 0) == 0) run.browserOpened = true;
    run.endedAt = MonotonicSeconds();
    run.endSent = op.EndSent();
    run.notices = host.Notices();
    rebuildThread.join();
    run.finished = op.Finished();
    run.result = op.Result();
    run.error = op.Error();
    run.opFinished = host.OpFinished();
    run.reports = host.ShownReports();
    host.SetOperation(nullptr);
  }
  ServerCommDispose(&link);
  SetRunLoopClock(nullptr);
  return run;
}

// One volume rebuilt (or only examined) with the headless host, then judged.
struct VolumeCase {
  const char* name;
  const char* damage;  // hfsfixture damage kind; null: intact
  bool preview;        // the report's Preview pressed first
  bool replace;
  bwtest::VolumeKind kind;
};

void ExpectRebuilt(const VolumeCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const std::string image = dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = c.kind, .sizeBytes = 8ull << 20, .name = "Rebuilt"});
  const bwtest::CommandResult filled = bwtest::RunHfsFixture({"populate", image, MakeTree(dir)});
  ASSERT_EQ(filled.exitCode, 0) << filled.err;
  const auto before = Contents(image);
  ASSERT_GE(before.size(), 4u);
  if (c.damage) {
    const bwtest::CommandResult damaged = bwtest::RunHfsFixture({"damage", image, c.damage});
    ASSERT_EQ(damaged.exitCode, 0) << damaged.err;
    ASSERT_FALSE(bwtest::Fsck(image).ok);
  }
  const std::string original = bwtest::RunCommand({"sha256sum", image}).out.substr(0, 64);
  RunOutcome run;
  {
    bwtest::LoopDevice loop(image);
    // A preview before the decision is what --preview does.
    run = RebuildOnLoop(dir, loop, (8ull << 20) / 512, {c.preview, c.replace});
  }
  ASSERT_EQ(run.startStatus, 0);
  EXPECT_TRUE(run.finished);
  EXPECT_TRUE(run.opFinished);
  EXPECT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.error, RebuildError{});
  EXPECT_EQ(run.browserOpened, c.preview);
  if (c.replace) {
    EXPECT_EQ(run.result, 0);
    const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
    EXPECT_TRUE(fsck.ok) << fsck.output;
    const auto after = Contents(image);
    EXPECT_TRUE(after == before) << after.size() << " items against " << before.size();
  } else {
    EXPECT_EQ(run.result, 2151);
    EXPECT_EQ(bwtest::RunCommand({"sha256sum", image}).out.substr(0, 64), original);
  }
}

}  // namespace

TEST(RebuildOperationEndToEnd, RebuildsADamagedVolumeWholeOrLeavesAnExaminedOneUntouched) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const VolumeCase cases[] = {
      {"catalog header node zeroed, previewed, then replaced", "zero-header-node", true, true,
       bwtest::VolumeKind::Plain},
      {"intact, only examined", nullptr, false, false, bwtest::VolumeKind::Plain},
  };
  for (const VolumeCase& c : cases) ExpectRebuilt(c);
}

// A journaled volume is rebuilt through its journal (a test of its own: it runs longest).
TEST(RebuildOperationEndToEnd, RebuildsAJournaledCaseSensitiveVolume) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  ExpectRebuilt({"journaled HFSX, replaced", nullptr, false, true, bwtest::VolumeKind::JournaledCaseSensitive});
}

TEST(RebuildOperationEndToEnd, AServerKilledWhileTheDirectoryIsBuiltEndsTheRebuildWithoutAnEndRequest) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string image = dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "Killed"});
  ASSERT_EQ(bwtest::RunHfsFixture({"populate", image, MakeTree(dir)}).exitCode, 0);
  const std::string original = bwtest::RunCommand({"sha256sum", image}).out.substr(0, 64);
  RunOutcome run;
  {
    bwtest::LoopDevice loop(image);
    run = RebuildOnLoop(dir, loop, (8ull << 20) / 512, {false, true}, "Rebuilding directory\u2026");
  }
  ASSERT_EQ(run.startStatus, 0);
  ASSERT_GT(run.killedAt, 0);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.error.osErr, 2852) << run.error.privateErr;
  EXPECT_FALSE(run.endSent);
  EXPECT_FALSE(run.opFinished);
  ASSERT_FALSE(run.notices.empty());
  EXPECT_EQ(run.notices.back().first, RebuildNotice::kServerDisappeared);
  // The wait looks for the server every 20 (hurried) seconds: one second here, and a turn.
  EXPECT_LT(run.endedAt - run.killedAt, 5.0);
  EXPECT_EQ(bwtest::RunCommand({"sha256sum", image}).out.substr(0, 64), original);
}

TEST(RebuildOperationEndToEnd, ACancelInAWaitIsSentOnceAndEndsWithTheWaitsCode) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  struct Case {
    const char* name;
    const char* cancelAt;
    int32_t result;
    RebuildError error;
    bool untouched;
  } cases[] = {
      // The verification's cancel is the user's: nothing to report, nothing written.
      {"verification", "Verifying directory data\u2026", 2151, {}, true},
      // Once the replacement began, its cancel is reported.
      {"replacement", "Replacing directory\u2026", 2192, {2192, 2192}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir / "volume.img";
    bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "Cancelled"});
    ASSERT_EQ(bwtest::RunHfsFixture({"populate", image, MakeTree(dir)}).exitCode, 0);
    const std::string original = bwtest::RunCommand({"sha256sum", image}).out.substr(0, 64);
    RunOutcome run;
    {
      bwtest::LoopDevice loop(image);
      run = RebuildOnLoop(dir, loop, (8ull << 20) / 512, {false, true}, {}, c.cancelAt);
    }
    ASSERT_EQ(run.startStatus, 0);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.cancelsSent, 1);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.error, c.error);
    EXPECT_TRUE(run.endSent);
    if (c.untouched) {
      EXPECT_EQ(bwtest::RunCommand({"sha256sum", image}).out.substr(0, 64), original);
    }
    // Whatever the replacement had done when it stopped, the volume is whole.
    const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
    EXPECT_TRUE(fsck.ok) << fsck.output;
  }
}
