// The preview's counts read from its device with the folder reader against the walk of its
// mount by bwhfsmount: the same files, folders, visible items, progress steps and walk status,
// with and without directory links told apart, on every base volume of the rescue suite, the
// Mac-made fixtures, and every damage kind both as damaged (where the volume still mounts) and
// as rebuilt. And which mount the kernel makes itself, from its list of file systems.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "DamageTool.h"
#include "Fixtures.h"
#include "LoopDevice.h"
#include "MessagePort.h"
#include "MountSupport.h"
#include "PreviewItemCount.h"
#include "RescueVolumes.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ProgressUpdater.h"

namespace {

using bwtest::RescueBase;

// Counts the progress steps a count reports; never cancels.
class StepCounter : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t) override {}
  void AddSteps(uint32_t count) override { steps += count; }
  void SetDeterminate(uint8_t) override {}
  void Idle() override {}
  uint64_t steps = 0;
};

struct CountResult {
  bool counted = false;
  StatusCode status = kNoErr;
  PreviewItemCounts counts;
  uint64_t steps = 0;
};

std::string Shown(const CountResult& r) {
  return "counted " + std::to_string(r.counted) + " status " + std::to_string(r.status) + ": " +
         std::to_string(r.counts.files) + " files, " + std::to_string(r.counts.folders) + " folders, " +
         std::to_string(r.counts.visible) + " visible, " + std::to_string(r.steps) + " steps";
}

template <typename Count>
CountResult Run(const Count& count) {
  StepCounter progress;
  CountResult r;
  r.counted = count(&r.counts, &r.status);
  r.steps = progress.steps;
  return r;
}

// Mounts the image with bwhfsmount and compares both counts; false when it does not mount.
bool ExpectSameCounts(const std::string& image, const std::string& what, uint64_t* items = nullptr) {
  bwtest::TempDir dir;
  bwtest::HFSMount mount(image, dir);
  if (!mount.Mounted()) return false;
  for (bool trackLinks : {true, false}) {
    SCOPED_TRACE(what + (trackLinks ? ", links told apart" : ", links counted again"));
    const CountResult walked = Run([&](PreviewItemCounts* c, StatusCode* s) {
      return CountMountedPreviewItems(mount.Point(), trackLinks, c, s);
    });
    const CountResult read = Run([&](PreviewItemCounts* c, StatusCode* s) {
      return CountPreviewDeviceItems(mount.Loop().Name(), trackLinks, c, s);
    });
    EXPECT_TRUE(walked.counted);
    EXPECT_EQ(Shown(read), Shown(walked));
    if (items) *items = walked.counts.files + walked.counts.folders;
  }
  return true;
}

struct CountCase {
  const char* kind;                 // a damage kind, or "undamaged"
  std::vector<RescueBase> bases;    // the first the kind applies to is used
  const char* macImage = nullptr;   // a Mac-made fixture instead of a base
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.kind; }

class PreviewItemCount : public ::testing::TestWithParam<CountCase> {
 protected:
  void SetUp() override {
    BW_REQUIRE_HFS_MOUNT();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    const std::string run = dir / "run";
    mkdir(run.c_str(), 0700);
    setenv(kMessagePortRuntimeFolderVariable, run.c_str(), 1);
  }
  void TearDown() override { unsetenv(kMessagePortRuntimeFolderVariable); }
  bwtest::TempDir dir;
};

TEST_P(PreviewItemCount, ReadFromTheDeviceAsTheMountIsWalked) {
  const CountCase& c = GetParam();
  std::string image;
  std::string what = c.kind;
  // The wrapped base is made empty; every other volume has items to count.
  bool empty = false;
  if (c.macImage) {
    image = bwtest::UnpackImage(bwtest::MacMadeImage(c.macImage), dir);
    what = c.macImage;
  } else {
    for (RescueBase base : c.bases) {
      if (base == RescueBase::XorrisoFull && !bwtest::HaveProgram("xorriso"))
        GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": xorriso is not installed";
      const std::string made = bwtest::MakeRescueBase(base, dir);
      image = dir / "damaged.img";
      ASSERT_EQ(rename(made.c_str(), image.c_str()), 0);
      what = std::string(bwtest::RescueBaseName(base)) + " " + c.kind;
      empty = base == RescueBase::Wrapped;
      if (std::string(c.kind) == "undamaged") break;
      bwtest::DamageOptions options;
      options.seed = 3;
      const bwtest::DamageReport damage = bwtest::DamageImage(image, c.kind, options);
      if (damage.exitCode == 0) break;
      ASSERT_EQ(damage.exitCode, 3) << damage.err;
      unlink(image.c_str());
      image.clear();
    }
    ASSERT_FALSE(image.empty()) << c.kind << " applies to none of its bases";
  }
  SCOPED_TRACE(what);
  if (c.macImage || std::string(c.kind) == "undamaged") {
    uint64_t items = 0;
    EXPECT_TRUE(ExpectSameCounts(image, "as made", &items)) << "the volume does not mount";
    if (!empty) {
      EXPECT_GT(items, 0u);
    }
    return;
  }
  // As damaged: the mount program refuses a volume whose root it cannot read. As rebuilt,
  // where a directory could be built (the rescue suite judges what it holds; some damage
  // leaves it empty).
  ExpectSameCounts(image, "as damaged");
  const bwtest::RescueRun rebuilt = bwtest::RebuildImage(image);
  if (rebuilt.run.exitCode != 0) return;
  EXPECT_TRUE(ExpectSameCounts(image, "as rebuilt")) << "the rebuilt volume does not mount";
}

constexpr RescueBase kMac = RescueBase::MacMade, kPop = RescueBase::Populated, kLinks = RescueBase::DirLinks,
                     kJournal = RescueBase::Journaled, kFull = RescueBase::Full, kHFSX = RescueBase::HFSX,
                     kWrap = RescueBase::Wrapped, kXorriso = RescueBase::XorrisoFull;

std::string CaseName(const ::testing::TestParamInfo<CountCase>& info) {
  std::string name = info.param.macImage ? info.param.macImage
                     : std::string(bwtest::RescueBaseName(info.param.bases.front())) + "_" + info.param.kind;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, PreviewItemCount,
    ::testing::Values(CountCase{"undamaged", {kMac}}, CountCase{"undamaged", {kPop}}, CountCase{"undamaged", {kLinks}},
                      CountCase{"undamaged", {kJournal}}, CountCase{"undamaged", {kFull}},
                      CountCase{"undamaged", {kHFSX}}, CountCase{"undamaged", {kWrap}},
                      CountCase{"undamaged", {kXorriso}}, CountCase{"undamaged", {}, "hfsplus_zlib.partition4.hfs"},
                      CountCase{"undamaged", {}, "test-disk-image-hfsp-j.partition4.hfs"}),
    CaseName);

// Every damage kind of the rescue suite, on the base it is used on there.
INSTANTIATE_TEST_SUITE_P(
    DamageKinds, PreviewItemCount,
    ::testing::Values(CountCase{"zero-header-node", {kPop}}, CountCase{"zero-index-node", {kMac, kPop}},
                      CountCase{"zero-root-node", {kHFSX, kPop}}, CountCase{"zero-all-index-nodes", {kJournal, kPop}},
                      CountCase{"zero-leaf", {kWrap, kPop}}, CountCase{"zero-first-leaf", {kFull, kPop}},
                      CountCase{"garbage-nodes", {kLinks, kPop}}, CountCase{"flip-bits", {kMac, kPop}},
                      CountCase{"bad-node-kind", {kHFSX, kPop}}, CountCase{"bad-node-height", {kJournal, kPop}},
                      CountCase{"bad-record-count", {kFull, kPop}}, CountCase{"bad-node-links", {kLinks, kPop}},
                      CountCase{"leaf-chain-loop", {kMac, kPop}}, CountCase{"broken-leaf-chain", {kHFSX, kPop}},
                      CountCase{"cross-linked-leaves", {kPop}}, CountCase{"offsets-out-of-order", {kJournal, kPop}},
                      CountCase{"keys-out-of-order", {kFull, kPop}}, CountCase{"bad-record-type", {kLinks, kPop}},
                      CountCase{"bad-key-length", {kMac, kPop}}, CountCase{"bad-first-leaf", {kHFSX, kPop}},
                      CountCase{"bad-last-leaf", {kWrap, kPop}}, CountCase{"bad-leaf-count", {kJournal, kPop}},
                      CountCase{"bad-node-size", {kFull, kPop}}, CountCase{"zero-extents-header", {kLinks, kPop}},
                      CountCase{"zero-attributes-header", {kPop}}, CountCase{"zero-all-nodes", {kMac, kPop}},
                      CountCase{"zero-volume-header", {kWrap, kPop}}, CountCase{"bad-catalog-extents", {kHFSX, kPop}},
                      CountCase{"catalog-extents-past-end", {kJournal, kPop}},
                      CountCase{"catalog-extents-short", {kFull, kPop}}, CountCase{"zero-attributes-fork", {kPop}},
                      CountCase{"destroy-folder-record", {kPop}}, CountCase{"destroy-root-folder", {kHFSX, kPop}},
                      CountCase{"wrong-valence", {kLinks, kPop}}, CountCase{"duplicate-cnid", {kJournal, kPop}},
                      CountCase{"cross-linked-files", {kPop}}, CountCase{"extent-past-end", {kFull, kPop}},
                      CountCase{"flip-leaf-bytes", {kMac, kPop}}, CountCase{"zero-range", {kPop}},
                      CountCase{"shuffle-records", {kMac, kPop}}, CountCase{"zero-extents-header", {kXorriso}},
                      CountCase{"zero-root-node", {kXorriso}}, CountCase{"flip-bits", {kXorriso}}),
    CaseName);

// The kernel's own mount is the verification where its list names a driver for the volume's kind.
TEST(PreviewKernelMount, TakenFromTheKernelsListForTheVolumesKind) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const std::string plus = dir / "plus.img", classic = dir / "classic.img", list = dir / "filesystems";
  bwtest::MakeVolume(plus, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20});
  bwtest::MakeVolume(classic, {.kind = bwtest::VolumeKind::ClassicHFS, .sizeBytes = 8ull << 20});
  bwtest::LoopDevice plusLoop(plus), classicLoop(classic);
  struct KernelCase {
    const char* listed;
    bool plusMounted, classicMounted;
  } cases[] = {
      {"nodev\tsysfs\nnodev\tfuse\n\text4\n", false, false},
      {"nodev\tfuse\n\thfsplus\n", true, false},
      {"\thfs\n", false, true},
      {"\thfs\n\thfsplus\n", true, true},
      {"\thfsplusx\n\tmyhfs\n", false, false},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(c.listed);
    std::ofstream(list, std::ios::trunc) << c.listed;
    EXPECT_EQ(KernelMountsPreview(plusLoop.Name(), list), c.plusMounted);
    EXPECT_EQ(KernelMountsPreview(classicLoop.Name(), list), c.classicMounted);
  }
}

}  // namespace
