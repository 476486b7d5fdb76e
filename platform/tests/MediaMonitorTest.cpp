// Block device events on a run loop: a batch per wake with every event waiting, attach and
// detach of a loop device, its partitions in the same batch as the attach. Other tests' loop
// devices come and go at the same time: only this test's own names are asserted on.
#include <gtest/gtest.h>

#include <algorithm>

#include "DeviceEventQueue.h"
#include "LoopDevice.h"
#include "MediaMonitor.h"
#include "RunLoop.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

class MediaMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    int status = -1;
    monitor = MediaMonitor::Create([this](const std::vector<std::string>& names) { batches.push_back(names); },
                                   &status);
    ASSERT_TRUE(monitor) << status;
    EXPECT_EQ(status, 0);
    RunLoopGetCurrent().AddSource(monitor, kRunLoopDefaultMode);
  }
  void TearDown() override {
    if (monitor) RunLoopGetCurrent().RemoveSource(monitor, kRunLoopDefaultMode);
  }

  // The first batch holding any of the names, after turning the run loop until one comes (at
  // most about ten seconds of turns); empty when none did.
  std::vector<std::string> BatchWith(const std::vector<std::string>& names) {
    for (int turn = 0; turn < 200; ++turn) {
      for (const auto& batch : batches)
        for (const auto& name : names)
          if (std::find(batch.begin(), batch.end(), name) != batch.end()) return batch;
      RunLoopRunInMode(kRunLoopDefaultMode, 0.05, true);
    }
    return {};
  }
  // Waits for the device manager (when there is one) to have passed on every event.
  static void Settle() {
    for (int i = 0; i < 200 && !DeviceEventQueueIsEmpty(); ++i) usleep(20000);
  }

  std::shared_ptr<MediaMonitor> monitor;
  std::vector<std::vector<std::string>> batches;
};

TEST_F(MediaMonitorTest, MakingTheMonitorReportsNothingAndAnAttachAndADetachAreReported) {
  EXPECT_TRUE(batches.empty());
  EXPECT_TRUE(monitor->EventSource() == "udev" || monitor->EventSource() == "kernel") << monitor->EventSource();
  bwtest::TempDir dir;
  const std::string image = dir / "plain.img";
  bwtest::WriteFileBytes(image, std::string(1 << 20, '\0'));
  std::string name;
  {
    bwtest::LoopDevice loop(image);
    name = loop.Name();
    EXPECT_FALSE(BatchWith({name}).empty()) << "attach of " << name;
    batches.clear();
  }
  EXPECT_FALSE(BatchWith({name}).empty()) << "detach of " << name;
}

TEST_F(MediaMonitorTest, AnAttachWithItsPartitionsBeforeTheLoopTurnsIsOneBatch) {
  bwtest::TempDir dir;
  const std::string image = dir / "parts.img";
  bwtest::WriteFileBytes(image, std::string(8 << 20, '\0'));
  ASSERT_EQ(bwtest::RunCommand({"sfdisk", "-q", image}, "label: gpt\nsize=1M\nsize=1M\nsize=1M\nsize=1M\n").exitCode, 0);
  bwtest::LoopDevice loop(image, {.partitions = true});
  std::vector<std::string> names{loop.Name()};
  for (int n = 1; n <= 4; ++n) names.push_back(loop.PartitionName(n));
  Settle();
  const std::vector<std::string> batch = BatchWith(names);
  for (const auto& name : names)
    EXPECT_NE(std::find(batch.begin(), batch.end(), name), batch.end()) << name << " is not in the first batch";
}

}  // namespace
