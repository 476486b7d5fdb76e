// Probing each device once while a memo lives, on real loop devices and libblkid.
#include <gtest/gtest.h>

#include <string>

#include "LoopDevice.h"
#include "MediaProbe.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

std::string Label(const std::string& name) {
  MediaProbeResult result;
  EXPECT_EQ(ProbeMedia(name.c_str(), &result), 0);
  return result.label;
}

std::string LabelPreferringDatabase(const std::string& name) {
  MediaProbeResult result;
  EXPECT_EQ(ProbeMediaPreferringDatabase(name.c_str(), &result), 0);
  return result.label;
}

void Relabel(const bwtest::LoopDevice& loop, const std::string& label) {
  ASSERT_EQ(bwtest::RunCommand({"mkfs.hfsplus", "-v", label, loop.Path()}).exitCode, 0);
}

}  // namespace

TEST(MediaProbeMemo, EachDeviceIsReadOnceWhileTheOutermostMemoLives) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.hfsplus")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.hfsplus";
  bwtest::TempDir dir;
  const std::string first = dir / "first.img", second = dir / "second.img";
  bwtest::CreateSparseFile(first, 4 << 20);
  bwtest::CreateSparseFile(second, 4 << 20);
  bwtest::LoopDevice one(first), two(second);
  Relabel(one, "One");
  Relabel(two, "Two");

  // Without a memo every probe reads the medium.
  EXPECT_EQ(Label(one.Name()), "One");
  Relabel(one, "One Again");
  EXPECT_EQ(Label(one.Name()), "One Again");

  {
    MediaProbeMemo memo;
    EXPECT_EQ(Label(one.Name()), "One Again");
    EXPECT_EQ(LabelPreferringDatabase(two.Name()), "Two");
    Relabel(one, "Changed");
    Relabel(two, "Changed");
    {
      MediaProbeMemo inner;
      EXPECT_EQ(Label(one.Name()), "One Again");
    }
    // The inner memo's end keeps the outer one's answers; each device keeps its own.
    EXPECT_EQ(Label(one.Name()), "One Again");
    EXPECT_EQ(LabelPreferringDatabase(two.Name()), "Two");
    // A name that is no block device is refused as before, never remembered.
    MediaProbeResult result;
    EXPECT_NE(ProbeMedia("../loop0", &result), 0);
  }
  EXPECT_EQ(Label(one.Name()), "Changed");
  EXPECT_EQ(LabelPreferringDatabase(two.Name()), "Changed");
}
