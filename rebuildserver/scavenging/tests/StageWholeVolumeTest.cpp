// The scavenging stage over whole volumes on loop devices: on intact volumes the harvest is
// exactly what hfsfixture list and The Sleuth Kit see, all at level 6; zeroed special files,
// a zeroed extents header, cancels and read errors.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>

#include "FaultyDisk.h"
#include "Fixtures.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "SalvagedRecords.h"
#include "ScavengerStatusCodes.h"
#include "StageVolumes.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"

using namespace scavtest;

namespace {

// Expects the harvest of an intact volume: every item hfsfixture list and fls show, nothing
// else, every entry at level 6, nothing salvaged, and as many extents and attribute records as
// the trees' headers count.
void ExpectIntactHarvest(const std::string& image, const StageRun& run, bool hfsPlus, bool plainLayout) {
  ASSERT_EQ(run.status, kNoErr) << "private code " << run.privateCode;
  EXPECT_EQ(run.trust, 3);
  EXPECT_FALSE(run.ioError);
  EXPECT_EQ(run.report, (std::vector<uint32_t>{kTrustReportMessage, 0, kTrustIntactSubCode, 2, 0}));
  const CatalogHarvest harvest = ReadCatalogHarvest(run.results, hfsPlus);
  EXPECT_EQ(harvest.items, ListedCNIDs(image));
  if (hfsPlus) {
    for (uint32_t cnid : FlsCNIDs(image)) EXPECT_TRUE(harvest.items.count(cnid)) << "fls shows CNID " << cnid;
  }
  EXPECT_EQ(harvest.salvaged, 0u);
  EXPECT_EQ(harvest.levels.count(6), harvest.levels.size());
  for (const QFList* list : {run.results.mExtentRecords, run.results.mAttributeDataRecords,
                             run.results.mAttributeExtentRecords})
    for (const void* entry : Entries(list)) EXPECT_EQ(ScavengedEntryLevel(entry), 6);
  EXPECT_EQ(CountOf(run.results.mSalvagedExtentRecords), 0u);
  EXPECT_EQ(CountOf(run.results.mSalvagedAttributeDataRecords) + CountOf(run.results.mSalvagedAttributeExtentRecords),
            0u);
  if (plainLayout) {
    EXPECT_EQ(int64_t(CountOf(run.results.mExtentRecords)), HeaderLeafRecords(image, 3));
    const int64_t attributes = HeaderLeafRecords(image, 8);
    EXPECT_EQ(int64_t(CountOf(run.results.mAttributeDataRecords) + CountOf(run.results.mAttributeExtentRecords)),
              attributes < 0 ? 0 : attributes);
  }
}

// Every fork's blocks add up: those of its own record and of the overflow records harvested
// for it equal its total block count.
void ExpectForkBlocksAddUp(const ScavengeResults& results) {
  std::map<std::pair<uint32_t, uint8_t>, uint64_t> overflowBlocks;
  for (const void* entry : Entries(results.mExtentRecords)) {
    ScavengedRecordView view;
    ASSERT_TRUE(ReadScavengedEntry(entry, &view));
    uint64_t blocks = 0;
    for (int i = 0; i < 8; ++i) blocks += LoadU32(view.data + 8 * i + 4);
    overflowBlocks[{LoadU32(view.key + 4), view.key[2]}] += blocks;
  }
  size_t forksWithOverflow = 0;
  for (const void* entry : Entries(results.mCatalogFileRecords)) {
    ScavengedRecordView view;
    ASSERT_TRUE(ReadScavengedEntry(entry, &view));
    if (LoadU16(view.data) != 2) continue;
    const uint32_t cnid = LoadU32(view.data + 8);
    for (uint8_t fork : {uint8_t(0), uint8_t(0xFF)}) {
      const uint8_t* forkData = view.data + (fork == 0 ? 88 : 168);
      uint64_t blocks = 0;
      for (int i = 0; i < 8; ++i) blocks += LoadU32(forkData + 16 + 8 * i + 4);
      const auto it = overflowBlocks.find({cnid, fork});
      if (it != overflowBlocks.end()) {
        blocks += it->second;
        ++forksWithOverflow;
      }
      EXPECT_EQ(blocks, LoadU32(forkData + 12)) << "CNID " << cnid << " fork " << int(fork);
    }
  }
  EXPECT_GT(forksWithOverflow, 0u);
}

// A host tree for populate: folders, files of many sizes, a few extended attributes.
void MakeHostTree(const std::string& root) {
  for (int f = 0; f < 6; ++f) {
    const std::string folder = root + "/folder" + std::to_string(f);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < 40; ++i) {
      const std::string file = folder + "/file " + std::to_string(i);
      std::ofstream(file) << std::string(size_t(i) * 1001 + f * 17, char('a' + i % 26));
      if (i % 9 == 0) setxattr(file.c_str(), "user.note", "value", 5, 0);
    }
  }
}

// smallCatalog: the catalog starts at 8 blocks of 4096-byte nodes, so that the populated
// catalog outgrows its eight extents when forks are fragmented.
std::string PopulatedVolume(const bwtest::TempDir& dir, bwtest::VolumeKind kind, unsigned fragment,
                            bool smallCatalog = false) {
  const std::string root = dir / "tree";
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  MakeHostTree(root);
  const std::string image = dir / "volume.img";
  if (smallCatalog) {
    bwtest::CreateSparseFile(image, 32ull << 20);
    const bwtest::CommandResult made =
        bwtest::RunCommand({"mkfs.hfsplus", "-b", "4096", "-c", "c=8", "-n", "c=4096", "-v", "Scavenged", image});
    EXPECT_EQ(made.exitCode, 0) << made.err;
  } else {
    bwtest::MakeVolume(image, {kind, 32ull << 20, 4096, "Scavenged"});
  }
  // populate fills plain HFS Plus volumes only: a wrapped one is scavenged as mkfs.hfsplus made it.
  if (kind == bwtest::VolumeKind::Wrapped) return image;
  std::vector<std::string> args = {"populate", image, root};
  if (fragment) args.insert(args.end(), {"--fragment", std::to_string(fragment)});
  const bwtest::CommandResult populate = bwtest::RunHfsFixture(args);
  EXPECT_EQ(populate.exitCode, 0) << populate.err;
  return image;
}

void ZeroRanges(const std::string& image, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
  for (const auto& [offset, length] : ranges) {
    io.seekp(std::streamoff(offset));
    const std::string zeros(length, '\0');
    io.write(zeros.data(), std::streamsize(length));
  }
}

bool NoListsLeft(const ScavengeResults& r) {
  for (const QFList* list : {r.mCatalogFileRecords, r.mCatalogFolderRecords, r.mSalvagedCatalogFileRecords,
                             r.mSalvagedCatalogFolderRecords, r.mExtentRecords, r.mSalvagedExtentRecords,
                             r.mAttributeDataRecords, r.mAttributeExtentRecords, r.mSalvagedAttributeDataRecords,
                             r.mSalvagedAttributeExtentRecords})
    if (list != nullptr) return false;
  return r.mCatalogForkExtents == nullptr && r.mExtentsForkExtents == nullptr && r.mThreadCNIDList == nullptr;
}

TEST(ScavengingStage, MacMadeVolumesHarvestWhatOthersSee) {
  BW_REQUIRE_LOOP_DEVICES();
  for (const bwtest::MacImage& mac : bwtest::MacMadeImages()) {
    SCOPED_TRACE(mac.name);
    bwtest::TempDir dir;
    const std::string image = bwtest::UnpackImage(mac, dir);
    StageRun run;
    RunStage(image, &run);
    ExpectIntactHarvest(image, run, true, true);
    EXPECT_EQ(run.results.mCaseSensitive, mac.caseSensitive ? 1 : 0);
  }
}

struct PopulatedCase {
  const char* name;
  bwtest::VolumeKind kind;
  unsigned fragment;
  bool smallCatalog = false;
  bool force = false;
};

class PopulatedVolumes : public ::testing::TestWithParam<PopulatedCase> {};

TEST_P(PopulatedVolumes, HarvestWhatOthersSee) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const PopulatedCase& c = GetParam();
  bwtest::TempDir dir;
  const std::string image = PopulatedVolume(dir, c.kind, c.fragment, c.smallCatalog);
  if (c.smallCatalog) {
    // The catalog's own fork goes on in overflow records.
    ASSERT_GT(SpecialFileBytes(image, 4).size(), 7u);
    ASSERT_EQ(bwtest::RunHfsFixture({"list", image}).exitCode, 0);
  }
  StageRun run;
  RunStage(image, &run, c.force);
  const bool wrapped = c.kind == bwtest::VolumeKind::Wrapped;
  if (c.force) {
    // A forced run trusts no chain: the catalog is opened through its overflow records all
    // the same, and every record comes back from the evidence of its neighbours.
    ASSERT_EQ(run.status, kNoErr);
    EXPECT_LE(run.trust, 2);
    EXPECT_EQ(run.report, (std::vector<uint32_t>{kTrustReportMessage, 0, kTrustDamagedSubCode, 2, 0}));
    const CatalogHarvest harvest = ReadCatalogHarvest(run.results, true);
    EXPECT_EQ(harvest.items, ListedCNIDs(image));
    EXPECT_EQ(harvest.salvaged, 0u);
    EXPECT_EQ(int64_t(CountOf(run.results.mExtentRecords)), HeaderLeafRecords(image, 3));
    return;
  }
  ExpectIntactHarvest(image, run, true, !wrapped);
  if (!wrapped) {
    EXPECT_GT(CountOf(run.results.mAttributeDataRecords), 0u);
  }
  if (c.fragment) ExpectForkBlocksAddUp(run.results);
  const bool caseSensitive = c.kind == bwtest::VolumeKind::CaseSensitive;
  EXPECT_EQ(run.results.mCaseSensitive, caseSensitive ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PopulatedVolumes,
                         ::testing::Values(PopulatedCase{"Plain", bwtest::VolumeKind::Plain, 0},
                                           PopulatedCase{"Fragmented", bwtest::VolumeKind::Plain, 1},
                                           PopulatedCase{"CatalogOverflow", bwtest::VolumeKind::Plain, 1, true},
                                           PopulatedCase{"CatalogOverflowForced", bwtest::VolumeKind::Plain, 1, true,
                                                         true},
                                           PopulatedCase{"Journaled", bwtest::VolumeKind::Journaled, 1},
                                           PopulatedCase{"HFSX", bwtest::VolumeKind::CaseSensitive, 0},
                                           PopulatedCase{"Wrapped", bwtest::VolumeKind::Wrapped, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScavengingStage, ClassicHFSHarvestWhatOthersSee) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const std::string image = dir / "hfs.img";
  std::vector<bwtest::HfsItem> items;
  for (int f = 0; f < 5; ++f) {
    const std::string folder = "Folder " + std::to_string(f);
    items.push_back({folder, true, ""});
    for (int i = 0; i < 25; ++i)
      items.push_back({folder + ":File " + std::to_string(i), false, std::string(size_t(i) * 700, char('A' + i))});
  }
  bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", items);
  StageRun run;
  RunStage(image, &run);
  ExpectIntactHarvest(image, run, false, false);
  // hfsutils sees the same items (the root folder aside).
  EXPECT_EQ(ReadCatalogHarvest(run.results, false).items.size(), bwtest::HfsList(image).size() + 1);
  EXPECT_EQ(run.results.mAttributeDataRecords, nullptr);
  EXPECT_EQ(run.results.mAttributesForkExtents, nullptr);
}

// An extents or attributes file of zeroed nodes is no failure: the stage goes on without its
// lists. A zeroed catalog is one, and leaves nothing behind.
TEST(ScavengingStage, ZeroedSpecialFiles) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const std::string pristine = PopulatedVolume(dir, bwtest::VolumeKind::Plain, 1);
  const std::set<uint32_t> listed = ListedCNIDs(pristine);
  struct Case {
    uint32_t fileID;
    StatusCode status;
  };
  for (const Case& c : {Case{3, kNoErr}, Case{8, kNoErr}, Case{4, kScavAllNodesEmpty}}) {
    SCOPED_TRACE(c.fileID);
    const std::string image = dir / ("zeroed" + std::to_string(c.fileID) + ".img");
    ASSERT_EQ(bwtest::RunCommand({"cp", "--sparse=always", pristine, image}).exitCode, 0);
    ZeroRanges(image, SpecialFileBytes(image, c.fileID));
    StageRun run;
    RunStage(image, &run);
    EXPECT_EQ(run.status, c.status);
    if (c.status != kNoErr) {
      EXPECT_EQ(run.privateCode, kScavAllNodesEmpty);
      EXPECT_TRUE(NoListsLeft(run.results));
      continue;
    }
    if (c.fileID == 3) {
      EXPECT_EQ(run.results.mExtentRecords, nullptr);
      EXPECT_EQ(run.results.mSalvagedExtentRecords, nullptr);
    } else {
      EXPECT_EQ(run.results.mAttributeDataRecords, nullptr);
      EXPECT_EQ(run.results.mAttributeExtentRecords, nullptr);
      EXPECT_GT(CountOf(run.results.mExtentRecords), 0u);
    }
    EXPECT_EQ(ReadCatalogHarvest(run.results, true).items, listed);
  }
}

// With its header node zeroed the extents file's node size is probed: 4096 is tried first and
// no other size finds more nodes, so it stays; every record still comes back.
TEST(ScavengingStage, ZeroedExtentsHeaderProbesNodeSizes) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const std::string image = PopulatedVolume(dir, bwtest::VolumeKind::Plain, 1);
  const int64_t records = HeaderLeafRecords(image, 3);
  ASSERT_GT(records, 0);
  const auto ranges = SpecialFileBytes(image, 3);
  ZeroRanges(image, {{ranges[0].first, 4096}});
  StageRun run;
  RunStage(image, &run);
  ASSERT_EQ(run.status, kNoErr);
  EXPECT_EQ(run.results.mExtentsNodeSize, 4096);
  EXPECT_EQ(int64_t(CountOf(run.results.mExtentRecords) + CountOf(run.results.mSalvagedExtentRecords)), records);
  EXPECT_LT(run.trust, 3);
  EXPECT_EQ(run.report, (std::vector<uint32_t>{kTrustReportMessage, 0, kTrustDamagedSubCode, 2, 0}));
  ExpectForkBlocksAddUp(run.results);
}

// Damage to the attributes file alone lowers the trust the report gives, marks the file
// severely damaged, and loses none of its records.
TEST(ScavengingStage, DamagedAttributesHeaderAlone) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const std::string image = PopulatedVolume(dir, bwtest::VolumeKind::Plain, 0);
  StageRun intact;
  RunStage(image, &intact);
  ASSERT_EQ(intact.status, kNoErr);
  EXPECT_FALSE(intact.attributesDamaged);
  const std::set<std::tuple<uint32_t, uint32_t, std::u16string>> attributes = AttributeKeys(intact.results);
  ASSERT_FALSE(attributes.empty());
  // The header node keeps its descriptor; its header record names no leaves and no records.
  const auto ranges = SpecialFileBytes(image, 8);
  ZeroRanges(image, {{ranges[0].first + 16, 16}});
  StageRun run;
  RunStage(image, &run);
  ASSERT_EQ(run.status, kNoErr);
  EXPECT_EQ(run.trust, 2);
  EXPECT_TRUE(run.attributesDamaged);
  EXPECT_EQ(run.report, (std::vector<uint32_t>{kTrustReportMessage, 0, kTrustDamagedSubCode, 2, 0}));
  EXPECT_EQ(AttributeKeys(run.results), attributes);
  EXPECT_EQ(ReadCatalogHarvest(run.results, true).items, ListedCNIDs(image));
}

// Volume headers the stage cannot work from are refused before anything is read or kept.
TEST(ScavengingStage, UnusableHeadersAreRefused) {
  BW_REQUIRE_LOOP_DEVICES();
  bwtest::TempDir dir;
  const std::string image = bwtest::UnpackImage(bwtest::MacMadeImage("hfsp-small.img"), dir);
  struct Case {
    const char* what;
    std::function<void(VolumeInfoBlock*)> edit;
    StatusCode status;
  };
  const std::vector<Case> cases = {
      {"an extents file of 2^32 blocks", [](VolumeInfoBlock* h) { StoreU32(h->bytes + 192 + 16 + 4, 0xFFFFFFFF); },
       kMemFullErr},
      {"a catalog past 0x1FFFFFFFFF bytes",
       [](VolumeInfoBlock* h) { StoreU32(h->bytes + 272 + 16 + 12, 0x2000000); }, kMemFullErr},
      {"a block size that is no multiple of 512", [](VolumeInfoBlock* h) { StoreU32(h->bytes + 40, 1000); },
       kParamErr},
      {"a block size of 0", [](VolumeInfoBlock* h) { StoreU32(h->bytes + 40, 0); }, kParamErr},
      {"no known signature", [](VolumeInfoBlock* h) { StoreU16(h->bytes, 0x1234); }, kParamErr},
  };
  bwtest::LoopDevice loop(image, {.readOnly = true});
  for (const Case& c : cases) {
    StageRun run;
    RunStageOnDevice(loop.Name(), &run, false, 0, "", c.edit);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_TRUE(NoListsLeft(run.results)) << c.what;
    EXPECT_TRUE(run.report.empty()) << c.what;
  }
}

// A cancel at any point of the run ends it with kUserCanceledErr and leaves no list behind.
TEST(ScavengingStage, CancelLeavesNoLists) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const std::string image = PopulatedVolume(dir, bwtest::VolumeKind::Plain, 1);
  StageRun whole;
  RunStage(image, &whole);
  ASSERT_EQ(whole.status, kNoErr);
  ASSERT_GT(whole.idles, 3u);
  for (uint64_t after : {uint64_t(1), whole.idles / 3, 2 * whole.idles / 3, whole.idles}) {
    SCOPED_TRACE(after);
    StageRun run;
    RunStage(image, &run, false, after);
    EXPECT_EQ(run.status, kUserCanceledErr);
    EXPECT_EQ(run.privateCode, kUserCanceledErr);
    EXPECT_TRUE(NoListsLeft(run.results));
    EXPECT_TRUE(run.report.empty());
  }
}

// A catalog node that cannot be read does not keep the attributes file from being scavenged.
TEST(ScavengingStage, ReadErrorsDoNotSkipTheAttributesFile) {
  BW_REQUIRE_FAULTY_DISK();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const std::string image = PopulatedVolume(dir, bwtest::VolumeKind::Plain, 0);
  const int64_t attributes = HeaderLeafRecords(image, 8);
  ASSERT_GT(attributes, 0);
  const auto catalog = SpecialFileBytes(image, 4);
  bwtest::FaultyDisk disk(image);
  // The catalog's last node cannot be read.
  disk.FailReads(catalog.back().first + catalog.back().second - 4096, 4096, -1);
  StageRun run;
  RunStageOnDevice(disk.Name(), &run);
  ASSERT_EQ(run.status, kNoErr);
  EXPECT_TRUE(run.ioError);
  EXPECT_EQ(int64_t(CountOf(run.results.mAttributeDataRecords) + CountOf(run.results.mAttributeExtentRecords)),
            attributes);
}

}  // namespace
