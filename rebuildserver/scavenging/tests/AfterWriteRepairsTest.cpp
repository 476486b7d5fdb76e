// The repairs after the write, run as a session runs them: a real damaged volume on a loop
// device is scavenged and built, the rebuilt directory written back in place, and the builder
// freed once it handed over the rebuilt directory and its findings record; the repairs then
// work from the record alone (the sanitizer build sees any use of the freed builder). Cross-
// linked files get blocks of their own when there is room and leave the disk as it was when
// there is none; a directory link whose alias shares a block gets a block of its own. Around
// each, the trimmed extents are marked in the rebuilt bitmap and cleared again. fsck.hfsplus
// and The Sleuth Kit judge the volumes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AfterWriteRepairs.h"
#include "AliasRewriteSupport.h"
#include "BuilderTestSupport.h"
#include "DirLinkVolumes.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "OverlapRepairSupport.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

constexpr StatusCode kNoSpaceErrno = 28;

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

bool BitSet(const GrowableBuffer& bitmap, uint64_t block) {
  return (block >> 3) < bitmap.Size() && (bitmap.Data()[block >> 3] & (0x80u >> (block & 7))) != 0;
}

enum class Repair { Overlaps, Aliases };

struct Case {
  const char* name;
  Repair repair;
  bool fillFreeSpace;  // every free block used after the write, before the repair
  StatusCode expected;
};

class AfterWriteRepairsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
  }

  // Builds on the device and writes the rebuilt directory back; the builder is gone after this.
  void BuildAndWriteBack() {
    ASSERT_EQ(volume.OpenDevice(device.c_str()), kNoErr);
    DirectoryBuilderClass builder;
    ASSERT_EQ(aliastest::BuildOnDevice(builder, volume, &scavenged), kNoErr);
    ASSERT_NO_FATAL_FAILURE(aliastest::WriteBackInPlace(builder, device));
    rebuilt = builder.TakeRebuiltDirectory();
    findings = builder.TakeFindings();
    ASSERT_NE(rebuilt, nullptr);
    ASSERT_NE(findings, nullptr);
  }

  // Every user file's data fork by CNID, read with The Sleuth Kit.
  std::map<uint64_t, std::string> FileContents() const {
    std::map<uint64_t, std::string> contents;
    for (const bwtest::FlsEntry& e : bwtest::Fls("/dev/" + device))
      if (e.type == "r/r" && !e.deleted && e.inode >= 16) contents[e.inode] = bwtest::Icat("/dev/" + device, e.inode);
    return contents;
  }

  bwtest::TempDir dir;
  std::string image, device;
  std::unique_ptr<overlaptest::Volume> plain;
  std::unique_ptr<bwtest::LoopDevice> loop;
  // The rebuilt directory points at the scavenged header: it goes first.
  aliastest::Scavenged scavenged;
  VolumeHandle volume;
  std::unique_ptr<RebuiltDirectory> rebuilt;
  std::unique_ptr<BuildFindings> findings;
};

TEST_P(AfterWriteRepairsTest, RunFromTheFindingsRecordWithTheBuilderFreed) {
  const Case& c = GetParam();
  bwtest::LinkedItems items;
  if (c.repair == Repair::Overlaps) {
    plain = std::make_unique<overlaptest::Volume>(
        dir, std::vector<overlaptest::HostItem>{{"A", overlaptest::HostItem::File, Pattern(1 << 20, 1)},
                                                {"B", overlaptest::HostItem::File, Pattern(12 << 10, 2)}});
    image = plain->image;
    device = plain->Device();
    ASSERT_NO_FATAL_FAILURE(overlaptest::ShareBlocks(device, "B", "A", 10));
  } else {
    image = bwtest::MakeLinkedVolume(dir, 1, &items);
    loop = std::make_unique<bwtest::LoopDevice>(image);
    device = loop->Name();
    ASSERT_NO_FATAL_FAILURE(bwtest::ShareForkWithOther(device, items.links[0], items.other));
  }
  const std::map<uint64_t, std::string> before = FileContents();
  ASSERT_NO_FATAL_FAILURE(BuildAndWriteBack());
  if (c.repair == Repair::Overlaps) {
    ASSERT_TRUE(findings->HasOverlapMap());
    EXPECT_FALSE(findings->OverlapPairs().empty());
  } else {
    EXPECT_EQ(findings->DirLinkCNIDs(), items.links);
  }
  AfterWriteRepairs repairs(volume, *rebuilt, *findings);

  // The trimmed extents are set while marked and cleared after.
  const GrowableBuffer* bitmap = rebuilt->AllocationBitmap();
  ASSERT_NE(bitmap, nullptr);
  ASSERT_EQ(repairs.MarkTrimmedExtents(true), kNoErr);
  for (const BuilderExtent& e : findings->TrimmedExtents())
    for (uint64_t b = e.startBlock; b < uint64_t(e.startBlock) + e.blockCount; ++b) EXPECT_TRUE(BitSet(*bitmap, b)) << b;
  ASSERT_EQ(repairs.MarkTrimmedExtents(false), kNoErr);
  for (const BuilderExtent& e : findings->TrimmedExtents())
    for (uint64_t b = e.startBlock; b < uint64_t(e.startBlock) + e.blockCount; ++b) EXPECT_FALSE(BitSet(*bitmap, b)) << b;

  if (c.fillFreeSpace) overlaptest::UseAllFreeSpace(device);
  const std::string bytesBefore = bwtest::ReadFileBytes(image);
  buildertest::QuietProgress progress;
  StatusCode status = kNoErr;
  if (c.repair == Repair::Overlaps) {
    status = repairs.DuplicateOverlappedFiles(65536);
    if (status == kNoErr) {
      EXPECT_EQ(repairs.RemoveIndexingSuppression(), kNoErr);
      EXPECT_EQ(repairs.RestoreIndexingFolders(), kNoErr);
    }
  } else {
    status = repairs.RewriteDirHardLinkAliases(false);
  }
  EXPECT_EQ(status, c.expected);
  if (c.expected != kNoErr) {
    EXPECT_TRUE(bwtest::ReadFileBytes(image) == bytesBefore) << "a refused repair wrote to the disk";
    return;
  }
  // Every file keeps its bytes, and no two share blocks any more.
  const std::map<uint64_t, std::string> after = FileContents();
  for (const auto& [cnid, bytes] : before) {
    ASSERT_TRUE(after.count(cnid)) << cnid;
    EXPECT_TRUE(after.at(cnid) == bytes) << "file " << cnid << " reads other bytes";
  }
  const bwtest::FsckVerdict fsck = bwtest::Fsck("/dev/" + device);
  EXPECT_TRUE(fsck.ok) << fsck.output;
  EXPECT_EQ(fsck.output.find("Overlapped"), std::string::npos) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(AfterWrite, AfterWriteRepairsTest,
                         ::testing::Values(Case{"OverlapsWithRoom", Repair::Overlaps, false, kNoErr},
                                           Case{"OverlapsWithoutRoom", Repair::Overlaps, true, kNoSpaceErrno},
                                           Case{"DirLinkAliasSharingABlock", Repair::Aliases, false, kNoErr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
