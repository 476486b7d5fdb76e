// The alias rewrite after the write-back, on loop devices over populated volumes whose folder
// "Shared" has directory hard links with 400-byte aliases: the volume is scavenged and built,
// the rebuilt directory written back in place, and the aliases rewritten on the disk. The
// aliases become the patched template with records saying 464 bytes; a link whose fork shares
// a block with another file gets a block of its own and the other file keeps its bytes; a
// mounted volume, an HFS volume, scavenging I/O errors, an empty list and a fork outside the
// volume leave the disk as it was. fsck.hfsplus and The Sleuth Kit judge the volumes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "AfterWriteRepairs.h"
#include "AliasRewriteSupport.h"
#include "BuilderTestSupport.h"
#include "FaultyDisk.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "SkipReasons.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"
#include "io/DiskDevice.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeTrees.h"

using namespace aliastest;
using namespace bwtest;

namespace {

class DirLinkAliasRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
  }

  // Makes, builds and writes back the volume; shareFirst puts the first link's fork on
  // Other's first block before the build.
  void Prepare(int links, bool shareFirst) {
    image = MakeLinkedVolume(dir, links, &items);
    ASSERT_EQ(items.links.size(), size_t(links));
    ASSERT_NE(items.other, 0u);
    loop = std::make_unique<bwtest::LoopDevice>(image);
    device = loop->Name();
    if (shareFirst) {
      ASSERT_NO_FATAL_FAILURE(ShareForkWithOther(device, items.links[0], items.other));
    }
    ASSERT_EQ(volume.OpenDevice(device.c_str()), kNoErr);
    {
      // The build hands its product and findings over and is freed, as in a session.
      DirectoryBuilderClass builder;
      ASSERT_EQ(BuildOnDevice(builder, volume, &scavenged), kNoErr);
      ASSERT_NO_FATAL_FAILURE(WriteBackInPlace(builder, device));
      rebuilt = builder.TakeRebuiltDirectory();
      findings = builder.TakeFindings();
    }
    ASSERT_NE(rebuilt, nullptr);
    ASSERT_NE(findings, nullptr);
    ASSERT_NE(rebuilt->DirLinkFolderID(), 0u);
    ASSERT_EQ(findings->DirLinkCNIDs().size(), size_t(links));
    repairs = std::make_unique<AfterWriteRepairs>(volume, *rebuilt, *findings);
    const bwtest::FsckVerdict written = bwtest::Fsck(image);
    if (!shareFirst) {
      ASSERT_TRUE(written.ok) << written.output;
    }
  }

  std::string ExpectedAlias(bool ejectable) const {
    std::string alias(DirectoryBuilderClass::kDirLinkAliasSize, '\0');
    const uint32_t createDate = LoadU32(rebuilt->VolumeHeader() + vhdr::kCreateDate);
    DirectoryBuilderClass::MakeDirLinkAlias(createDate, ejectable ? 5 : 0, rebuilt->DirLinkFolderID(), items.inode,
                                            reinterpret_cast<uint8_t*>(alias.data()));
    return alias;
  }

  HFSPlusForkData ResourceForkRecord(uint32_t cnid) const {
    const std::vector<uint8_t> record = CatalogRecordOf(device, cnid);
    EXPECT_EQ(record.size(), hfspluscat::kFileRecordSize);
    if (record.size() != hfspluscat::kFileRecordSize) return {};
    return LoadHFSPlusForkData(record.data() + hfspluscat::kResourceFork);
  }

  uint32_t OnDiskFreeBlocks() const {
    VolumeTrees trees;
    EXPECT_EQ(trees.Open(device.c_str(), VolumeKindWanted::HFSPlus), kNoErr);
    return LoadU32(trees.Header()->bytes + vhdr::kFreeBlocks);
  }

  bwtest::TempDir dir;
  std::string image, device;
  LinkedItems items;
  std::unique_ptr<bwtest::LoopDevice> loop;
  // The rebuilt directory keeps pointing at the scavenged header: it goes after it.
  Scavenged scavenged;
  VolumeHandle volume;  // the loop device's, as the session holds it; outlives the repairs
  std::unique_ptr<RebuiltDirectory> rebuilt;
  std::unique_ptr<BuildFindings> findings;
  std::unique_ptr<AfterWriteRepairs> repairs;
};

// A findings record like the build's with what the case changes.
std::unique_ptr<BuildFindings> FindingsLike(const BuildFindings& build, bool hfsPlus, bool ioErrors,
                                            std::vector<uint32_t> links) {
  BuildFindings::Contents contents;
  contents.isHFSPlus = hfsPlus;
  contents.scavengeIOErrors = ioErrors;
  contents.volumeOffset = build.VolumeOffset();
  contents.dirLinkCNIDs = std::move(links);
  return std::make_unique<BuildFindings>(std::move(contents));
}

TEST_F(DirLinkAliasRewriteTest, ShortAliasesBecomeThePatchedTemplateInTheirOwnBlocks) {
  ASSERT_NO_FATAL_FAILURE(Prepare(2, false));
  std::vector<HFSPlusForkData> before;
  for (uint32_t link : items.links) before.push_back(ResourceForkRecord(link));
  const uint32_t freeBefore = OnDiskFreeBlocks();

  buildertest::QuietProgress progress;
  ASSERT_EQ(repairs->RewriteDirHardLinkAliases(true), kNoErr);

  for (size_t i = 0; i < items.links.size(); ++i) {
    SCOPED_TRACE(i);
    uint64_t logical = 0;
    EXPECT_EQ(ResourceForkOf(device, items.links[i], DirectoryBuilderClass::kDirLinkAliasWriteSize, &logical),
              ExpectedAlias(true) + std::string(48, '\0'));
    EXPECT_EQ(logical, DirectoryBuilderClass::kDirLinkAliasSize);
    // (The Sleuth Kit follows a directory link to its folder, so the link's own fork is read
    // here through the project's reader; fsck.hfsplus judges the volume.)
    const HFSPlusForkData after = ResourceForkRecord(items.links[i]);
    EXPECT_EQ(after.logicalSize, DirectoryBuilderClass::kDirLinkAliasSize);
    // Written in place: the same blocks.
    EXPECT_TRUE(ExtentRecordsEqual(after.extents, before[i].extents));
    EXPECT_EQ(after.totalBlocks, before[i].totalBlocks);
  }
  EXPECT_EQ(OnDiskFreeBlocks(), freeBefore);
  const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  EXPECT_TRUE(bwtest::Icat(image, items.other) == items.otherBytes) << "Other's bytes changed";
  // The Sleuth Kit still lists every link, the inode's files and Other.
  const std::string listing = [&] {
    std::string all;
    for (const std::string& line : bwtest::FlsLines(image)) all += line + "\n";
    return all;
  }();
  for (const char* name : {"Link 0", "Link 1", "Other", "a.txt", "b.txt"})
    EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
}

TEST_F(DirLinkAliasRewriteTest, AnAliasSharingABlockGetsABlockOfItsOwnAndTheOtherFileKeepsItsBytes) {
  ASSERT_NO_FATAL_FAILURE(Prepare(1, true));
  const HFSPlusForkData shared = ResourceForkRecord(items.links[0]);
  const std::vector<uint8_t> otherRecord = CatalogRecordOf(device, items.other);
  ASSERT_EQ(otherRecord.size(), hfspluscat::kFileRecordSize);
  const HFSPlusForkData otherData = LoadHFSPlusForkData(otherRecord.data() + hfspluscat::kDataFork);
  ASSERT_EQ(shared.extents[0].startBlock, otherData.extents[0].startBlock) << "the build kept the shared block";
  const uint32_t freeBefore = OnDiskFreeBlocks();

  buildertest::QuietProgress progress;
  ASSERT_EQ(repairs->RewriteDirHardLinkAliases(false), kNoErr);

  const HFSPlusForkData moved = ResourceForkRecord(items.links[0]);
  EXPECT_NE(moved.extents[0].startBlock, otherData.extents[0].startBlock);
  EXPECT_EQ(moved.extents[0].blockCount, 1u);
  EXPECT_EQ(moved.totalBlocks, 1u);
  EXPECT_EQ(moved.logicalSize, DirectoryBuilderClass::kDirLinkAliasSize);
  uint64_t logical = 0;
  EXPECT_EQ(ResourceForkOf(device, items.links[0], DirectoryBuilderClass::kDirLinkAliasSize, &logical),
            ExpectedAlias(false));
  EXPECT_EQ(OnDiskFreeBlocks(), freeBefore - 1);
  EXPECT_TRUE(bwtest::Icat(image, items.other) == items.otherBytes) << "Other's bytes changed";
  const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

TEST_F(DirLinkAliasRewriteTest, NothingIsWrittenWhereTheRewriteMustNotRun) {
  ASSERT_NO_FATAL_FAILURE(Prepare(1, false));
  buildertest::QuietProgress progress;

  // Mounted: -55.
  {
    MountedState mounted(loop->Path(), dir / "mnt");
    ASSERT_TRUE(mounted.Mounted()) << "a FUSE block-device mount is needed for the mounted state";
    const std::string bytes = ImageBytes(image);
    EXPECT_EQ(repairs->RewriteDirHardLinkAliases(false), kVolumeMountedErr);
    EXPECT_TRUE(ImageBytes(image) == bytes);
  }

  // The kinds of build that rewrite nothing: 0; and a listed CNID whose record is no directory
  // link: refused, its forks untouched.
  struct Case {
    const char* what;
    bool hfsPlus, ioErrors;
    std::vector<uint32_t> links;
    StatusCode expected;
  };
  const Case cases[] = {
      {"HFS", false, false, findings->DirLinkCNIDs(), kNoErr},
      {"I/O errors while scavenging", true, true, findings->DirLinkCNIDs(), kNoErr},
      {"empty list", true, false, {}, kNoErr},
      {"a file that is no link", true, false, {items.other}, kBuilderWrongRecordKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = ImageBytes(image);
    const std::unique_ptr<BuildFindings> changed = FindingsLike(*findings, c.hfsPlus, c.ioErrors, c.links);
    AfterWriteRepairs other(volume, *rebuilt, *changed);
    EXPECT_EQ(other.RewriteDirHardLinkAliases(false), c.expected);
    EXPECT_TRUE(ImageBytes(image) == bytes);
  }

  // A link record whose fork lies past the volume's end: refused before anything is written.
  {
    VolumeTrees trees;
    ASSERT_EQ(trees.Open(device.c_str(), VolumeKindWanted::HFSPlus), kNoErr);
    const uint32_t total = LoadU32(trees.Header()->bytes + vhdr::kTotalBlocks);
    std::vector<uint8_t> key(kCatalogKeyRoom), record(kCatalogRecordBufferSize);
    uint16_t size = 0;
    ASSERT_EQ(GetCatalogRecordByID(trees.Catalog(), true, items.links[0], key.data(), record.data(), 0, &size),
              kNoErr);
    HFSPlusForkData fork = LoadHFSPlusForkData(record.data() + hfspluscat::kResourceFork);
    fork.extents[0].startBlock = total - 1;
    fork.extents[0].blockCount = 4;
    fork.totalBlocks = 4;
    StoreHFSPlusForkData(record.data() + hfspluscat::kResourceFork, fork);
    ASSERT_EQ(trees.Catalog()->ReplaceRecord(key.data(), 0, record.data(), size, nullptr), kNoErr);
    ASSERT_EQ(trees.Close(), kNoErr);
  }
  const std::string bytes = ImageBytes(image);
  EXPECT_NE(repairs->RewriteDirHardLinkAliases(false), kNoErr);
  EXPECT_TRUE(ImageBytes(image) == bytes);
}

// A write of the alias that fails, or whose read-back from the device differs, is an error,
// and the record keeps the fork's old size: a failure never reads as a rewritten alias.
TEST_F(DirLinkAliasRewriteTest, AFailedOrUnverifiedWriteLeavesTheRecordAsItWas) {
  BW_REQUIRE_FAULTY_DISK();
  ASSERT_NO_FATAL_FAILURE(Prepare(1, false));
  const HFSPlusForkData fork = ResourceForkRecord(items.links[0]);
  const uint64_t offset = uint64_t(fork.extents[0].startBlock) * 512;
  loop.reset();
  struct Case {
    const char* what;
    void (*fault)(bwtest::FaultyDisk&, uint64_t);
  };
  const Case cases[] = {
      {"the write fails", [](bwtest::FaultyDisk& d, uint64_t at) { d.FailWrites(at, 512, -1); }},
      {"the read-back differs", [](bwtest::FaultyDisk& d, uint64_t at) { d.GarbleReads(at, 512, -1); }},
  };
  buildertest::QuietProgress progress;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::FaultyDisk disk(image);
    VolumeHandle faulty;
    ASSERT_EQ(faulty.OpenDevice(disk.Name().c_str()), kNoErr);
    AfterWriteRepairs onFaulty(faulty, *rebuilt, *findings);
    device = disk.Name();
    c.fault(disk, offset);
    EXPECT_NE(onFaulty.RewriteDirHardLinkAliases(false), kNoErr);
    disk.ClearFaults();
    EXPECT_EQ(ResourceForkRecord(items.links[0]).logicalSize, kShortAliasSize);
  }
  const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

}  // namespace
