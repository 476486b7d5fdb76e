// Media coming and going while the notifications are armed: an attached HFS Plus disk brings a
// callback and is listed by the next build, a detached one brings a callback and is no longer
// listed; a disk and the partitions that appear with it come in one batch, and arming reports
// nothing of media already there. Other tests attach devices at the same time, so only this
// test's own devices are judged.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "DriveList.h"
#include "DriveListBuild.h"
#include "MediaMonitor.h"
#include "MediaNotifications.h"
#include "RealServerSuite.h"
#include "RunLoop.h"

namespace {

constexpr char kHFSPlusType[] = "48465300-0000-11AA-AA11-00306543ECAC";
// Turns of the run loop a wait takes at most; each ends as soon as a source was handled.
constexpr int kMaxTurns = 100;
constexpr double kTurnSeconds = 5.0;

// Turns the run loop until done() holds or the turns run out; whether it holds.
template <typename Done>
bool TurnUntil(Done done) {
  for (int turn = 0; turn < kMaxTurns && !done(); ++turn) RunLoopRunInMode(kRunLoopDefaultMode, kTurnSeconds, true);
  return done();
}

// Whether the list holds a record of that display name.
bool Listed(const std::string& displayName) {
  return std::any_of(GetDriveList().begin(), GetDriveList().end(), [&](const auto& record) {
    std::string name;
    record->CopyDisplayName(&name);
    return name == displayName;
  });
}

class DriveListHotPlugTest : public bwtest::RealServerSuite {
 protected:
  void TearDown() override {
    StopMediaNotifications();
    DisposeDriveList();
  }
};

TEST_F(DriveListHotPlugTest, AnAttachedDiskIsListedAfterItsCallbackAndGoneAfterItsDetach) {
  int callbacks = 0;
  ASSERT_EQ(StartMediaNotifications([&](const char*) { ++callbacks; }), 0);
  // A name no other test's volume has: the device's own name may come back for another image.
  const std::string volumeName = "Plugged " + std::to_string(getpid());
  const std::string image = Image("plugged.img", 8 << 20);
  Run({"mkfs.hfsplus", "-v", volumeName, image});
  if (HasFatalFailure()) return;

  std::optional<bwtest::LoopDevice> loop;
  loop.emplace(image);
  const std::string device = loop->Name();
  ASSERT_TRUE(TurnUntil([&] { return callbacks > 0; }));
  ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
  const DriveInfoClass* record = FindDriveByBSDName(device.c_str());
  ASSERT_NE(record, nullptr);
  const uint64_t flags = kDriveNotMounted | kDriveHFSPlus | kDriveHFSPlusStandalone;
  EXPECT_EQ(record->mFlags & flags, flags);
  EXPECT_EQ(record->mFlags & (kDriveMounted | kDriveExamineError | kDriveUnsupportedFS), 0u);
  EXPECT_TRUE(Listed(volumeName));

  callbacks = 0;
  loop.reset();
  ASSERT_TRUE(TurnUntil([&] { return callbacks > 0; }));
  ASSERT_EQ(BuildDriveList("Unknown Disk"), 0);
  EXPECT_FALSE(Listed(volumeName));
}

TEST_F(DriveListHotPlugTest, ADiskAndItsPartitionsComeInOneBatchAndArmingReportsNothing) {
  const std::string layout = std::string("label: gpt\n") + "size=4M, type=" + kHFSPlusType + "\n" + "type=" +
                             kHFSPlusType + "\n";
  const std::string earlier = Image("earlier.img", 4 << 20);
  bwtest::LoopDevice before(earlier);

  std::vector<std::vector<std::string>> batches;
  int status = 0;
  std::shared_ptr<MediaMonitor> monitor =
      MediaMonitor::Create([&](const std::vector<std::string>& names) { batches.push_back(names); }, &status);
  ASSERT_TRUE(monitor) << status;
  RunLoopGetCurrent().AddSource(monitor, kRunLoopDefaultMode);
  struct Disarm {
    std::shared_ptr<MediaMonitor> monitor;
    ~Disarm() { RunLoopGetCurrent().RemoveSource(monitor, kRunLoopDefaultMode); }
  } disarm{monitor};

  const std::string image = Image("partitioned.img", 12 << 20);
  Run({"sfdisk", "-q", image}, layout);
  if (HasFatalFailure()) return;
  // The loop device is made and its partitions scanned before the run loop turns again.
  bwtest::LoopDevice loop(image, {.partitions = true});
  const std::vector<std::string> ours = {loop.Name(), loop.PartitionName(1), loop.PartitionName(2)};
  auto names = [&](const std::vector<std::string>& batch, const std::string& name) {
    return std::find(batch.begin(), batch.end(), name) != batch.end();
  };
  auto batchesNaming = [&](const std::string& name) {
    return std::count_if(batches.begin(), batches.end(), [&](const auto& b) { return names(b, name); });
  };
  ASSERT_TRUE(TurnUntil([&] { return batchesNaming(ours[0]) > 0; }));
  // Whatever else is still on its way comes now.
  RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  for (const std::string& name : ours) EXPECT_EQ(batchesNaming(name), 1) << name;
  for (const auto& batch : batches) {
    if (!names(batch, ours[0])) continue;
    for (const std::string& name : ours) EXPECT_TRUE(names(batch, name)) << name;
  }
  EXPECT_EQ(batchesNaming(before.Name()), 0);
}

}  // namespace
