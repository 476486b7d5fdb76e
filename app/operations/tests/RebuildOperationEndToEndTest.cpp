// The rebuild operation end to end with the headless host: the real (hurried) rebuild server
// started by the link, a small volume on a loop device, the steps on a rebuild thread of their
// own and the server's messages on this one. The volume is judged by fsck.hfsplus and The
// Sleuth Kit (hfsutils for classic HFS) against what it held before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "DriveInfoClass.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "HeadlessRebuildHost.h"
#include "HfsFixtureTool.h"
#include "HurriedRunLoopClock.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "PlixServerComm.h"
#include "RebuildOperationClass.h"
#include "RebuildThreadRun.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

using bwtest::TempDir;

// Every regular file's content by path, as The Sleuth Kit reads it (the volume at that sector).
std::map<std::string, std::string> Contents(const std::string& image, uint64_t sectorOffset = 0) {
  std::map<std::string, std::string> out;
  for (const bwtest::FlsEntry& e : bwtest::Fls(image, sectorOffset)) {
    // The special files and the hidden private folders are the rebuild's own to lay out.
    if (e.deleted || e.path.find('$') != std::string::npos || e.path.find("HFS+ Private") != std::string::npos ||
        e.path.find(".HFS+") != std::string::npos)
      continue;
    out[e.type + " " + e.path] = e.type == "r/r" ? bwtest::Icat(image, e.inode, sectorOffset) : std::string();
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

// What the drive record and the options say of the volume.
struct RunSetup {
  uint64_t driveFlags = kDriveHFSPlus | kDriveHFSPlusStandalone;
  RebuildOpOptions options{};
};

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
  std::vector<std::string> events;
};

std::string Digest(const std::string& image) {
  return bwtest::RunCommand({"sha256sum", image}).out.substr(0, 64);
}

// killAt: the primary progress text on which the server is killed; cancelAt: the primary or
// secondary text on which the user cancels (empty: never).
RunOutcome RebuildOnLoop(const TempDir& dir, const bwtest::LoopDevice& loop, uint64_t sectors,
                         HeadlessRebuildHost::ReportAnswer answer, const std::string& killAt = {},
                         const std::string& cancelAt = {}, const RunSetup& setup = {}) {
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
  drive.mFlags = setup.driveFlags;
  {
    RebuildOperationClass op(&host, &link, setup.options);
    host.SetOperation(&op);
    host.SetAlertAnswer(2508, 1000);
    host.SetReportAnswer(answer);
    // Pressed as the step shows, before its request goes out: a fast step cannot end first.
    if (!cancelAt.empty()) host.SetCancelOnText(cancelAt);
    host.SetDecisionSink(
        [&](uint32_t id, const std::vector<uint8_t>& refCon) { return op.PostStep(id, refCon.data(), refCon.size()); });
    bool killed = false;
    bwtest::RunRebuildOnItsThread(op, drive, {}, [&](bool threadDone) {
      if (!killAt.empty() && !killed && host.PrimaryText() == killAt && link.serverPid > 0) {
        kill(link.serverPid, SIGKILL);
        killed = true;
        run.killedAt = MonotonicSeconds();
      }
      return !threadDone || (!host.OpFinished() && !killed);
    });
    run.cancelsSent = op.CancelsSent();
    for (const std::string& e : host.Events())
      if (e.rfind("preview browser loop", 0) == 0) run.browserOpened = true;
    run.endedAt = MonotonicSeconds();
    run.endSent = op.EndSent();
    run.notices = host.Notices();
    run.events = host.Events();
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

// A populated 8 MiB volume named so, in dir as "volume.img", rebuilt on a loop device and
// replaced when asked (see RebuildOnLoop); *original: the image's digest before the run.
RunOutcome ReplacePopulated(const TempDir& dir, const char* name, const std::string& killAt,
                            const std::string& cancelAt, std::string* original) {
  const std::string image = dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = name});
  EXPECT_EQ(bwtest::RunHfsFixture({"populate", image, MakeTree(dir)}).exitCode, 0);
  *original = Digest(image);
  bwtest::LoopDevice loop(image);
  return RebuildOnLoop(dir, loop, (8ull << 20) / 512, {false, true}, killAt, cancelAt);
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
  const std::string original = Digest(image);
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
    EXPECT_EQ(Digest(image), original);
  }
}


// The step flags the rebuild reached its main report with.
uint32_t ReportStepFlags(const RebuildReportContents& report) {
  DirectoryRefCon refCon{};
  if (report.refCon.size() < sizeof refCon) return ~0u;
  std::memcpy(&refCon, report.refCon.data(), sizeof refCon);
  return refCon.record.h.stepFlags;
}

uint64_t ImageSize(const std::string& image) {
  struct stat st {};
  return stat(image.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

uint32_t ReadBE(const std::string& image, uint64_t offset, int width) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | uint8_t(in.get());
  return value;
}

// Where the HFS Plus volume inside a wrapper starts, in bytes (from the master directory block).
uint64_t EmbeddedOffset(const std::string& image) {
  const uint64_t firstSector = ReadBE(image, 1024 + 28, 2), blockSize = ReadBE(image, 1024 + 20, 4);
  return firstSector * 512 + ReadBE(image, 1024 + 126, 2) * blockSize;
}

// Fills the HFS Plus volume inside a wrapper with the tree: the volume taken out, filled as the
// plain volume it is, and put back in its place.
bwtest::CommandResult PopulateEmbedded(const std::string& image, const TempDir& dir, const std::string& tree) {
  const uint64_t offset = EmbeddedOffset(image);
  const uint64_t length = uint64_t(ReadBE(image, 1024 + 128, 2)) * ReadBE(image, 1024 + 20, 4);
  const std::string inner = dir / "embedded.img";
  std::string bytes(length, '\0');
  {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    std::ofstream(inner, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(length));
  }
  const bwtest::CommandResult filled = bwtest::RunHfsFixture({"populate", inner, tree});
  std::ifstream(inner, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(length));
  std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(offset));
  io.write(bytes.data(), static_cast<std::streamsize>(length));
  return filled;
}

// The wrapper's root folder blessed no more, in both master directory blocks: the wrapper no
// longer starts a system and must be rebuilt.
void UnblessWrapper(const std::string& image) {
  std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
  for (const uint64_t block : {uint64_t(1024), ImageSize(image) - 1024}) {
    io.seekp(static_cast<std::streamoff>(block + 92));
    io.write("\0\0\0\0", 4);
  }
}

// What an independent reader sees of the volume: The Sleuth Kit (at the volume inside a
// wrapper), or hfsutils for classic HFS, which The Sleuth Kit does not read.
std::map<std::string, std::string> View(const std::string& image, bwtest::VolumeKind kind) {
  if (kind != bwtest::VolumeKind::ClassicHFS)
    return Contents(image, kind == bwtest::VolumeKind::Wrapped ? EmbeddedOffset(image) / 512 : 0);
  std::map<std::string, std::string> out;
  for (const std::string& path : bwtest::HfsList(image))
    out[path] = path.back() == ':' ? std::string() : bwtest::HfsCat(image, path);
  return out;
}


bool AnyEvent(const RunOutcome& run, const std::string& part) {
  return std::any_of(run.events.begin(), run.events.end(),
                     [&](const std::string& e) { return e.find(part) != std::string::npos; });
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

TEST(RebuildOperationEndToEnd, AServerKilledInAStepEndsTheRebuildWithoutAnEndRequest) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  struct Case {
    const char* name;
    const char* killAt;
    bool untouched;
  } cases[] = {
      {"building the directory", "Rebuilding directory\u2026", true},
      {"replacing the directory", "Replacing directory\u2026", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string original;
    const RunOutcome run = ReplacePopulated(dir, "Killed", c.killAt, {}, &original);
    const std::string image = dir / "volume.img";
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
    if (c.untouched) {
      EXPECT_EQ(Digest(image), original);
    }
    // However far the replacement got, the volume is whole.
    const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
    EXPECT_TRUE(fsck.ok) << fsck.output;
  }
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
    std::string original;
    const RunOutcome run = ReplacePopulated(dir, "Cancelled", {}, c.cancelAt, &original);
    const std::string image = dir / "volume.img";
    ASSERT_EQ(run.startStatus, 0);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.cancelsSent, 1);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.error, c.error);
    EXPECT_TRUE(run.endSent);
    if (c.untouched) {
      EXPECT_EQ(Digest(image), original);
    }
    // Whatever the replacement had done when it stopped, the volume is whole.
    const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
    EXPECT_TRUE(fsck.ok) << fsck.output;
  }
}

// Each kind of volume rebuilt from damage, judged against what it held, and examined again:
// the second run finds an intact directory and leaves the volume as it is. One case a test
// program run, so that the kinds run side by side.
namespace {
struct KindCase {
  const char* name;
  bwtest::VolumeKind kind;
  uint64_t driveFlags;
  bool unblessWrapper;  // the wrapper must be rebuilt too ('TWrp', 'DoIt', 'Wrp3')
};
const KindCase kKindCases[] = {
    {"HFSX", bwtest::VolumeKind::CaseSensitive, kDriveHFSPlus | kDriveHFSPlusStandalone | kDriveHFSX, false},
    {"WrappedWithUnusableWrapper", bwtest::VolumeKind::Wrapped, kDriveHFSPlus, true},
    {"ClassicHFS", bwtest::VolumeKind::ClassicHFS, kDriveHFSStandard, false},
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class RebuildEachKind : public testing::TestWithParam<KindCase> {};
}  // namespace

TEST_P(RebuildEachKind, RebuildsADamagedVolumeAndASecondRunFindsNothing) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  using bwtest::VolumeKind;
  {
    const KindCase& c = GetParam();
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir / "volume.img";
    const uint64_t size = 8ull << 20;
    if (c.kind == VolumeKind::ClassicHFS) {
      bwtest::MakeClassicHFSWithFiles(image, size, "Classic",
                                      {{"Docs", true, ""},
                                       {"Docs:letter", false, std::string(5000, 'L')},
                                       {"notes", false, "notes\n"},
                                       {"big", false, std::string(70000, 'b')}});
    } else {
      bwtest::MakeVolume(image, {.kind = c.kind, .sizeBytes = size, .name = "Kinds"});
      const bwtest::CommandResult filled = c.kind == VolumeKind::Wrapped
                                               ? PopulateEmbedded(image, dir, MakeTree(dir))
                                               : bwtest::RunHfsFixture({"populate", image, MakeTree(dir)});
      ASSERT_EQ(filled.exitCode, 0) << filled.err;
    }
    const auto before = View(image, c.kind);
    ASSERT_GE(before.size(), 4u);
    const bwtest::CommandResult damaged = bwtest::RunHfsFixture({"damage", image, "zero-header-node"});
    ASSERT_EQ(damaged.exitCode, 0) << damaged.err;
    if (c.unblessWrapper) UnblessWrapper(image);
    const RunSetup setup{.driveFlags = c.driveFlags};

    RunOutcome run;
    {
      bwtest::LoopDevice loop(image);
      run = RebuildOnLoop(dir, loop, size / 512, {false, true}, {}, {}, setup);
    }
    ASSERT_EQ(run.startStatus, 0);
    EXPECT_TRUE(run.finished);
    EXPECT_TRUE(run.opFinished);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.error, RebuildError{});
    ASSERT_EQ(run.reports.size(), c.unblessWrapper ? 2u : 1u);
    if (c.unblessWrapper) {
      EXPECT_EQ(run.reports[0].reportType, 2u);
      EXPECT_EQ(run.reports[0].actionTitle, "Repair");
      // A wrapper whose folder is blessed again, holding its system files.
      const std::vector<std::string> wrapperItems = bwtest::HfsList(image);
      EXPECT_NE(std::find(wrapperItems.begin(), wrapperItems.end(), "System"), wrapperItems.end());
    }
    EXPECT_EQ(run.reports.back().reportType, 1u);
    EXPECT_EQ(ReportStepFlags(run.reports.back()) & kStepFlagTrust3, 0u) << "the damage went unseen";
    if (c.kind != VolumeKind::ClassicHFS) {
      const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
      EXPECT_TRUE(fsck.ok) << fsck.output;
    }
    const auto after = View(image, c.kind);
    EXPECT_TRUE(after == before) << after.size() << " items against " << before.size();

    // Examined again: an intact directory, no wrapper to rebuild, nothing written.
    const std::string rebuilt = Digest(image);
    RunOutcome again;
    {
      bwtest::LoopDevice loop(image);
      again = RebuildOnLoop(dir, loop, size / 512, {false, false}, {}, {}, setup);
    }
    ASSERT_EQ(again.startStatus, 0);
    EXPECT_EQ(again.result, 2151);
    EXPECT_EQ(again.error, RebuildError{});
    ASSERT_EQ(again.reports.size(), 1u);
    const uint32_t flags = ReportStepFlags(again.reports[0]);
    EXPECT_NE(flags & kStepFlagTrust3, 0u) << std::hex << flags;
    EXPECT_EQ(flags & (kStepFlagIOErrors | kStepFlagSevere), 0u) << std::hex << flags;
    EXPECT_EQ(Digest(image), rebuilt);
  }
}

INSTANTIATE_TEST_SUITE_P(RebuildOperationEndToEnd, RebuildEachKind, testing::ValuesIn(kKindCases),
                         [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// A volume that was mounted when the rebuild began is compared with its rebuilt directory (the
// original locked beside the preview) before the report, and mounted again at the end; a
// cancel during the comparison is sent once and ends the rebuild with nothing written.
TEST(RebuildOperationEndToEnd, AMountedVolumeIsComparedBeforeTheReport) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  struct Case {
    const char* name;
    const char* cancelAt;
    int32_t result;
    int cancelsSent;
    size_t reports;
  } cases[] = {
      {"compared, then replaced", "", 0, 0, 1},
      {"cancelled while comparing", "Comparing directories\u2026", 2151, 1, 0},
  };
  // One folder for both: the disk session keeps the folder it started in.
  TempDir dir;
  setenv("BRINDLEWICK_RUNTIME_DIR", (dir / "run").c_str(), 1);
  mkdir((dir / "run").c_str(), 0700);
  static DiskArbClass session;
  if (!session.HasSession()) session.Init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / (std::string(c.name) + ".img");
    bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "Mounted"});
    ASSERT_EQ(bwtest::RunHfsFixture({"populate", image, MakeTree(dir)}).exitCode, 0);
    const auto before = Contents(image);
    RunOutcome run;
    {
      bwtest::LoopDevice loop(image);
      ASSERT_EQ(MountDisk(loop.Name().c_str(), 30), 0);
      run = RebuildOnLoop(dir, loop, (8ull << 20) / 512, {false, true}, {}, c.cancelAt);
      // The server mounts the volume again at the end; it goes before its loop device does.
      char point[1024] = {};
      if (GetMountPoint(loop.Name().c_str(), point, sizeof point) == 0) {
        EXPECT_EQ(UnmountDisk(loop.Name().c_str(), 30, false, false), 0);
      }
    }
    ASSERT_EQ(run.startStatus, 0);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.error, RebuildError{});
    EXPECT_EQ(run.cancelsSent, c.cancelsSent);
    EXPECT_TRUE(AnyEvent(run, ": Comparing directories\u2026"));
    EXPECT_FALSE(AnyEvent(run, "prevented comparison"));
    EXPECT_FALSE(AnyEvent(run, "Comparison was skipped"));
    EXPECT_EQ(run.reports.size(), c.reports);
    const bwtest::FsckVerdict fsck = bwtest::Fsck(image);
    EXPECT_TRUE(fsck.ok) << fsck.output;
    EXPECT_TRUE(Contents(image) == before);
  }
}
