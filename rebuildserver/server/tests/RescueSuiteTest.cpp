// The rescue suite: each case is a base volume damaged by one kind of the damage maker, and the
// outcome expected of two runs of `bwclient rebuild` through the test server program. After the first,
// fsck.hfsplus accepts the volume and every item whose own record survived the damage is back,
// in its place or under the rescued folder, with its name, kind and bytes as The Sleuth Kit
// reads them against the undamaged original; the second finds nothing to repair (the intact
// trust level only). Every damage kind is run once, on a base it applies to; an examining run
// of a few cases must leave the image byte for byte as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "DamageTool.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "MessagePort.h"
#include "RescueVolumes.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

using bwtest::RescueBase;

constexpr const char kIntactTrustLine[] = "item 8000/8001 sub 8000001: volume";

std::string ReadAll(const std::string& path) { return bwtest::ReadFileBytes(path); }

class RescueSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    const std::string run = dir / "run";
    mkdir(run.c_str(), 0700);
    setenv(kMessagePortRuntimeFolderVariable, run.c_str(), 1);
  }
  void TearDown() override { unsetenv(kMessagePortRuntimeFolderVariable); }

  // The base and a damaged copy of it; false when the kind does not apply to the base.
  bool Damage(RescueBase base, const std::string& kind, std::string* original, std::string* damaged,
              bwtest::DamageReport* report) {
    *original = bwtest::MakeRescueBase(base, dir);
    *damaged = dir / "damaged.img";
    const bwtest::CommandResult copy = bwtest::RunCommand({"cp", "--sparse=always", *original, *damaged});
    EXPECT_EQ(copy.exitCode, 0) << copy.err;
    bwtest::DamageOptions options;
    options.seed = 3;
    *report = bwtest::DamageImage(*damaged, kind, options);
    return report->exitCode == 0;
  }

  bwtest::TempDir dir;
};

struct RescueCase {
  const char* kind;
  std::vector<RescueBase> bases;  // the first the kind applies to is used
  // False where the damage leaves nothing to build a directory from: the rebuild must then
  // fail, say so, and write nothing.
  bool rebuildable = true;
};

void PrintTo(const RescueCase& c, std::ostream* os) { *os << c.kind; }

class RescueCases : public RescueSuite, public ::testing::WithParamInterface<RescueCase> {};

TEST_P(RescueCases, RebuiltThenNothingLeftToRepair) {
  const RescueCase& c = GetParam();
  std::string original, damaged;
  bwtest::DamageReport damage;
  RescueBase used = c.bases.front();
  bool applied = false;
  for (RescueBase base : c.bases) {
    used = base;
    if ((applied = Damage(base, c.kind, &original, &damaged, &damage))) break;
    ASSERT_EQ(damage.exitCode, 3) << damage.err;
    unlink(original.c_str());
  }
  ASSERT_TRUE(applied) << c.kind << " applies to none of its bases";
  SCOPED_TRACE(std::string(bwtest::RescueBaseName(used)) + " damaged by " + c.kind);

  const std::string damagedBytes = c.rebuildable ? std::string() : bwtest::ReadFileBytes(damaged);
  const bwtest::RescueRun first = bwtest::RunRebuild(damaged);
  if (!c.rebuildable) {
    EXPECT_EQ(first.run.exitCode, 1) << first.run.out;
    EXPECT_EQ(first.run.out.find("BtrR: 0"), std::string::npos) << first.run.out;
    EXPECT_TRUE(bwtest::ReadFileBytes(damaged) == damagedBytes) << "a failed rebuild wrote to the volume";
    return;
  }
  ASSERT_EQ(first.run.exitCode, 0) << first.run.out << first.run.err;
  const bwtest::FsckVerdict verdict = bwtest::Fsck(damaged);
  EXPECT_TRUE(verdict.ok) << verdict.output << first.run.out;
  const std::vector<std::string> problems =
      bwtest::CompareWithOriginal(original, damaged, damage.DestroyedItems(), first);
  std::string listed;
  for (size_t i = 0; i < problems.size() && i < 20; ++i) listed += problems[i] + "\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " items differ:\n" << listed << first.run.out;

  const bwtest::RescueRun second = bwtest::RunRebuild(damaged);
  EXPECT_EQ(second.run.exitCode, 0) << second.run.out << second.run.err;
  ASSERT_EQ(second.reports.size(), 1u) << second.run.out;
  EXPECT_EQ(second.reports.front(), kIntactTrustLine);
}

constexpr RescueBase kMac = RescueBase::MacMade, kPop = RescueBase::Populated, kLinks = RescueBase::DirLinks,
                     kJournal = RescueBase::Journaled, kFull = RescueBase::Full, kHFSX = RescueBase::HFSX,
                     kWrap = RescueBase::Wrapped;

// Every kind of the damage maker, spread over the bases.
INSTANTIATE_TEST_SUITE_P(
    RescueSuite, RescueCases,
    ::testing::Values(RescueCase{"zero-header-node", {kPop}}, RescueCase{"zero-index-node", {kMac, kPop}},
                      RescueCase{"zero-root-node", {kHFSX, kPop}}, RescueCase{"zero-all-index-nodes", {kJournal, kPop}},
                      RescueCase{"zero-leaf", {kWrap, kPop}}, RescueCase{"zero-first-leaf", {kFull, kPop}},
                      RescueCase{"garbage-nodes", {kLinks, kPop}}, RescueCase{"flip-bits", {kMac, kPop}},
                      RescueCase{"bad-node-kind", {kHFSX, kPop}}, RescueCase{"bad-node-height", {kJournal, kPop}},
                      RescueCase{"bad-record-count", {kFull, kPop}}, RescueCase{"bad-node-links", {kLinks, kPop}},
                      RescueCase{"leaf-chain-loop", {kMac, kPop}}, RescueCase{"broken-leaf-chain", {kHFSX, kPop}},
                      RescueCase{"cross-linked-leaves", {kPop}}, RescueCase{"offsets-out-of-order", {kJournal, kPop}},
                      RescueCase{"keys-out-of-order", {kFull, kPop}}, RescueCase{"bad-record-type", {kLinks, kPop}},
                      RescueCase{"bad-key-length", {kMac, kPop}}, RescueCase{"bad-first-leaf", {kHFSX, kPop}},
                      RescueCase{"bad-last-leaf", {kWrap, kPop}}, RescueCase{"bad-leaf-count", {kJournal, kPop}},
                      RescueCase{"bad-node-size", {kFull, kPop}}, RescueCase{"zero-extents-header", {kLinks, kPop}},
                      RescueCase{"zero-attributes-header", {kPop}}, RescueCase{"zero-all-nodes", {kMac, kPop}, false},
                      RescueCase{"zero-volume-header", {kWrap, kPop}}, RescueCase{"bad-catalog-extents", {kHFSX, kPop}},
                      RescueCase{"catalog-extents-past-end", {kJournal, kPop}},
                      RescueCase{"catalog-extents-short", {kFull, kPop}}, RescueCase{"zero-attributes-fork", {kPop}},
                      RescueCase{"destroy-folder-record", {kPop}}, RescueCase{"destroy-root-folder", {kHFSX, kPop}},
                      RescueCase{"wrong-valence", {kLinks, kPop}}, RescueCase{"duplicate-cnid", {kJournal, kPop}},
                      RescueCase{"cross-linked-files", {kPop}}, RescueCase{"extent-past-end", {kFull, kPop}},
                      RescueCase{"flip-leaf-bytes", {kMac, kPop}}, RescueCase{"zero-range", {kPop}},
                      RescueCase{"shuffle-records", {kMac, kPop}}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.kind; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
      return name;
    });

TEST_F(RescueSuite, MacMadeVolumeWithALostFolderIsCleanAfterOneRebuild) {
  std::string original, damaged;
  bwtest::DamageReport damage;
  ASSERT_TRUE(Damage(kMac, "destroy-folder-record", &original, &damaged, &damage)) << damage.err;
  const bwtest::RescueRun first = bwtest::RunRebuild(damaged);
  ASSERT_EQ(first.run.exitCode, 0) << first.run.out;
  const bwtest::RescueRun second = bwtest::RunRebuild(damaged);
  ASSERT_EQ(second.reports.size(), 1u) << second.run.out;
  EXPECT_EQ(second.reports.front(), kIntactTrustLine);
}

TEST_F(RescueSuite, ExaminingWritesNothing) {
  for (const auto& [base, kind] : {std::pair{kMac, "zero-first-leaf"}, std::pair{kWrap, "zero-volume-header"}}) {
    SCOPED_TRACE(std::string(bwtest::RescueBaseName(base)) + " " + kind);
    std::string original, damaged;
    bwtest::DamageReport damage;
    ASSERT_TRUE(Damage(base, kind, &original, &damaged, &damage)) << damage.err;
    const std::string before = ReadAll(damaged);
    const bwtest::RescueRun run = bwtest::RunRebuild(damaged, {"--examine"});
    EXPECT_EQ(run.run.exitCode, 0) << run.run.out << run.run.err;
    EXPECT_NE(run.run.out.find("BtrR: 0"), std::string::npos) << run.run.out;
    EXPECT_EQ(run.run.out.find("CpyD"), std::string::npos) << run.run.out;
    EXPECT_TRUE(ReadAll(damaged) == before) << "the examining run changed the image";
    unlink(original.c_str());
    unlink(damaged.c_str());
  }
}

TEST_F(RescueSuite, TargetsThatAreNoVolumeAreRefused) {
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& target : {std::string("/dev/null"), std::string(dir.Path()), fifo,
                                    dir / "no such image", std::string("no-such-device"),
                                    std::string("x; touch ") + (dir / "injected")}) {
    SCOPED_TRACE(target);
    const bwtest::CommandResult r = bwtest::RunCommand({BW_CLIENT_PATH, "rebuild", target}, {}, 30);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("bwclient: "), std::string::npos) << r.err;
  }
  struct stat st {};
  EXPECT_NE(stat((dir / "injected").c_str(), &st), 0) << "a target reached a shell";
}

}  // namespace
