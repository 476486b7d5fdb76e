// Media notifications reach the installed callback once per batch, starting reports nothing;
// the preview-disk and settle tests.
#include <gtest/gtest.h>

#include "LoopDevice.h"
#include "MediaNotifications.h"
#include "RunLoop.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

TEST(MediaNotifications, StartingReportsNothingAndANewMediumReportsItsClass) {
  BW_REQUIRE_LOOP_DEVICES();
  std::vector<std::string> classes;
  ASSERT_EQ(StartMediaNotifications([&](const char* className) { classes.emplace_back(className); }), 0);
  // Declared after classes, so notifications stop before the vector that the callback refers to is
  // destroyed, also when an ASSERT ends the test.
  struct Stop {
    ~Stop() { StopMediaNotifications(); }
  } stop;
  EXPECT_TRUE(classes.empty());
  bwtest::TempDir dir;
  const std::string image = dir / "new.img";
  bwtest::WriteFileBytes(image, std::string(1 << 20, '\0'));
  bwtest::LoopDevice loop(image);
  // The callback needs the run loop to turn. The wait ends at the first report, or after 200 turns
  // of up to 0.05 seconds, about 10 seconds in all.
  for (int turn = 0; turn < 200 && classes.empty(); ++turn) RunLoopRunInMode(kRunLoopDefaultMode, 0.05, true);
  ASSERT_FALSE(classes.empty());
  EXPECT_EQ(classes.front(), "IOMedia");
}

TEST(MediaNotifications, WaitingOrAnUnmountedVolumeMeansNotSettled) {
  // Passing true for waiting is enough to give "not settled", with no volume involved.
  EXPECT_FALSE(IsIORegistrySettled(true));
  EXPECT_FALSE(PreviewDiskExists());
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.hfsplus")) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": mkfs.hfsplus";
  bwtest::TempDir dir;
  const std::string image = dir / "unmounted.img";
  bwtest::WriteFileBytes(image, std::string(4 << 20, '\0'));
  ASSERT_EQ(bwtest::RunCommand({"mkfs.hfsplus", image}).exitCode, 0);
  bwtest::LoopDevice loop(image);
  // Nothing is waiting this time, so the attached but unmounted HFS Plus volume is what keeps the
  // answer false.
  EXPECT_FALSE(IsIORegistrySettled(false));
}

}  // namespace
