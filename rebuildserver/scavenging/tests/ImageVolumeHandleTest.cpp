// The scavenging stage and the build on a volume handle opened on an image file in this
// process: no loop device is needed, the rebuilt trees are those a run on the image's loop
// device gives, and two handles in one process work on two volumes, each counting its own
// read errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "DirectoryScavengerClass.h"
#include "LoopDevice.h"
#include "SessionScavenge.h"
#include "WholeVolumeSupport.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/VolumeHandle.h"

using namespace wholevol;

namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// Scavenging and the build as the session makes them, on the handle's volume.
struct HandleRun {
  Scavenged scavenged;
  DirectoryBuilderClass builder;
  Build build;
};

void RunOnHandle(VolumeHandle& volume, HandleRun* run) {
  ASSERT_NO_FATAL_FAILURE(ScavengeVolume(volume, &run->scavenged));
  ASSERT_EQ(run->scavenged.status, kNoErr) << "private code " << run->scavenged.privateCode;
  run->build = RunBuild(run->builder, run->scavenged, &volume);
  ASSERT_EQ(run->build.status, kNoErr) << "stage " << run->build.failedStage;
}

// Resource forks make the build read files of the volume (custom icons, aliases) through the
// handle besides the special files.
class ImageVolumeHandleTest : public ::testing::Test {
 protected:
  bwtest::TempDir dir;
};

TEST_F(ImageVolumeHandleTest, AnImageIsRebuiltWithoutALoopDeviceIntoItsOwnTrees) {
  const std::string image = PopulatedVolume(dir, bwtest::VolumeKind::Plain, MakeResourceForkTree);
  VolumeHandle volume;
  ASSERT_EQ(volume.OpenImage(image.c_str()), kNoErr);
  EXPECT_TRUE(volume.IsImageFile());
  EXPECT_STREQ(volume.DeviceName(), "");
  auto run = std::make_unique<HandleRun>();
  ASSERT_NO_FATAL_FAILURE(RunOnHandle(volume, run.get()));
  EXPECT_EQ(run->scavenged.trustReport, TrustEntry(kTrustIntactSubCode));
  EXPECT_EQ(volume.ReadErrorCount(), 0u);
  EXPECT_EQ(volume.WriteErrorCount(), 0u);

  const TreeView original = OriginalView(volume.Device());
  ASSERT_EQ(original.listStatus, kNoErr);
  const TreeView final = FinalView(run->builder);
  ASSERT_EQ(final.listStatus, kNoErr);
  ASSERT_EQ(final.forkStatus, kNoErr);
  EXPECT_FALSE(final.listing.unreachable) << Joined(final.listing.problems);
  EXPECT_EQ(Joined(final.listing.lines), Joined(original.listing.lines));
  EXPECT_TRUE(final.forks == original.forks);
}

TEST_F(ImageVolumeHandleTest, TheImageAndItsLoopDeviceGiveTheSameRebuiltTrees) {
  BW_REQUIRE_LOOP_DEVICES();
  const std::string image = PopulatedVolume(dir, bwtest::VolumeKind::Plain, MakeHardLinkTree, 3);
  VolumeHandle onImage;
  ASSERT_EQ(onImage.OpenImage(image.c_str()), kNoErr);
  auto fromImage = std::make_unique<HandleRun>();
  ASSERT_NO_FATAL_FAILURE(RunOnHandle(onImage, fromImage.get()));

  bwtest::LoopDevice loop(image, {.readOnly = true});
  VolumeHandle onDevice;
  ASSERT_EQ(onDevice.OpenDevice(loop.Name().c_str()), kNoErr);
  EXPECT_FALSE(onDevice.IsImageFile());
  EXPECT_EQ(onDevice.SectorCount(), onImage.SectorCount());
  auto fromDevice = std::make_unique<HandleRun>();
  ASSERT_NO_FATAL_FAILURE(RunOnHandle(onDevice, fromDevice.get()));

  const TreeView a = FinalView(fromImage->builder), b = FinalView(fromDevice->builder);
  ASSERT_EQ(a.listStatus, kNoErr);
  ASSERT_EQ(b.listStatus, kNoErr);
  EXPECT_EQ(Joined(a.listing.lines), Joined(b.listing.lines));
  EXPECT_TRUE(a.forks == b.forks);
  EXPECT_EQ(a.hints, b.hints);
  EXPECT_EQ(fromImage->build.report, fromDevice->build.report);
  EXPECT_EQ(fromImage->scavenged.trustReport, fromDevice->scavenged.trustReport);
}

// Two volumes at once: the second image loses everything after its catalog's first node once
// its handle is open, so that the catalog's other nodes read short. Its handle counts those
// read errors; the first handle's volume is scavenged whole and counts none.
TEST_F(ImageVolumeHandleTest, TwoHandlesScavengeTwoVolumesEachIntoItsOwnCounters) {
  bwtest::TempDir otherDir;
  const std::string good = PopulatedVolume(dir, bwtest::VolumeKind::Plain, MakePlainTree);
  const std::string cut = PopulatedVolume(otherDir, bwtest::VolumeKind::Plain, MakePlainTree);
  VolumeHandle first, second;
  ASSERT_EQ(first.OpenImage(good.c_str()), kNoErr);
  ASSERT_EQ(second.OpenImage(cut.c_str()), kNoErr);
  VolumeInfoBlock header{};
  ASSERT_EQ(ReadVolumeHeaderAndLocations(second.Device(), &header, nullptr, nullptr, nullptr), kNoErr);
  const uint64_t blockSize = LoadU32(header.bytes + vhdr::kBlockSize);
  const uint64_t catalogStart = LoadU32(header.bytes + vhdr::kCatalogFile + hfsplusfork::kExtents);
  ASSERT_GT(catalogStart, 0u);
  // The handle keeps the size it learned.
  std::filesystem::resize_file(cut, (catalogStart + 1) * blockSize);

  std::vector<uint32_t> report;
  scavtest::RecordingSender recorder(&report);
  scavtest::DeviceScavenge damaged, whole;
  Scavenged damagedResults, wholeResults;
  ASSERT_NO_FATAL_FAILURE(scavtest::ScavengeVolume(second, &damagedResults.results, &recorder, &damaged));
  ASSERT_NO_FATAL_FAILURE(scavtest::ScavengeVolume(first, &wholeResults.results, nullptr, &whole));
  EXPECT_TRUE(damaged.ioError);
  EXPECT_EQ(whole.status, kNoErr);
  EXPECT_FALSE(whole.ioError);
  EXPECT_GT(second.ReadErrorCount(), 0u);
  EXPECT_EQ(first.ReadErrorCount(), 0u);
  EXPECT_EQ(first.WriteErrorCount(), 0u);
  EXPECT_EQ(second.WriteErrorCount(), 0u);

  // A reset of one handle's counters leaves the other's alone.
  const uint32_t errors = second.ReadErrorCount();
  first.ResetErrorCounts();
  EXPECT_EQ(second.ReadErrorCount(), errors);
  second.ResetErrorCounts();
  EXPECT_EQ(second.ReadErrorCount(), 0u);
}

}  // namespace
