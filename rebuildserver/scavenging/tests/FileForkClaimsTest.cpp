// A file's forks in the file stage: the test claim tells a damaged fork (a bad extent, a cut at
// the volume's end) from one that only shares blocks with another file; the real claim keeps
// the valid prefix of a damaged fork and the other fork whole; the deferred pass claims the
// files that share blocks and records their pairs; the list of over-long threads follows a CNID.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/BuilderReportItems.h"
#include "FileStageSupport.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

using namespace buildertest;
using namespace filestagetest;

namespace {

TEST(FileForkClaimsTest, TheTestClaimTellsDamageFromSharedBlocks) {
  struct Case {
    const char* what;
    uint32_t blockSize, totalBlocks;
    Extents data, resource;
    int64_t dataLogical;
    bool damagedData, damagedResource, badData, overlap, large;
    Extents dataKept, resourceKept;  // after the real claim (when nothing overlaps)
    uint32_t dataTotal = 0;          // the data fork's size in blocks; 0: what its extents hold
  };
  Extents eight;
  for (uint32_t i = 0; i < 8; ++i) eight.push_back({100 + 2 * i, 1});
  const Case cases[] = {
      {"a sound file", 1024, 32768, {{100, 4}}, {{300, 2}}, -1, false, false, false, false, false, {{100, 4}},
       {{300, 2}}},
      {"a bad extent in the data fork", 1024, 32768, {{100, 4}, {40000, 2}, {200, 3}}, {{300, 2}}, -1, true, false,
       true, false, false, {{100, 4}}, {{300, 2}}},
      {"a data fork past the volume's end", 1024, 32768, {{100, 4}, {32760, 20}}, {{300, 2}}, -1, true, false, false,
       false, false, {{100, 4}, {32760, 7}}, {{300, 2}}},
      {"a resource fork over 16 MiB sharing a block", 1024, 32768, {{50, 2}}, {{1000, 17000}, {10, 1}}, -1, false,
       false, false, true, false, {}, {}},
      {"a data fork far longer than its data sharing a block", 1024, 32768, {{1000, 20}, {10, 1}}, {}, 3 * 1024,
       false, false, false, true, false, {}, {}},
      {"a data fork over 0x3FFFFFFF bytes", 65536, 20000, {{100, 16384}}, {}, -1, false, false, false, false, true,
       {{100, 16384}}, {}},
      // Its size needs an overflow record that none of the lists holds.
      {"a full data fork whose overflow record is lost", 1024, 32768, eight, {{300, 2}}, -1, true, false, false, false,
       false, eight, {{300, 2}}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestVolume vol{true, c.blockSize, c.totalBlocks};
    DirectoryBuilderClass b;
    vol.AttachWithTrees(b);
    // Block 10 belongs to a file claimed before.
    std::vector<uint8_t> before = File(30, c.blockSize, {{10, 1}});
    ForkWalkResult d0, r0;
    ASSERT_EQ(b.ClaimFileForks(before.data(), 30, 30, -1, -1, &d0, &r0), kNoErr);

    std::vector<uint8_t> file = File(40, c.blockSize, c.data, c.resource);
    if (c.dataLogical >= 0) StoreU64(file.data() + hfspluscat::kDataFork + hfsplusfork::kLogicalSize, c.dataLogical);
    if (c.dataTotal != 0) {
      StoreU32(file.data() + hfspluscat::kDataFork + hfsplusfork::kTotalBlocks, c.dataTotal);
      StoreU64(file.data() + hfspluscat::kDataFork + hfsplusfork::kLogicalSize, uint64_t(c.dataTotal) * c.blockSize);
    }
    const std::vector<uint8_t> original = file;
    DirectoryBuilderClass::FileForkTest test;
    ASSERT_EQ(b.TestFileForks(file.data(), 40, 40, &test), kNoErr);
    EXPECT_EQ(file, original);
    EXPECT_EQ(test.damaged[0], c.damagedData);
    EXPECT_EQ(test.damaged[1], c.damagedResource);
    EXPECT_EQ(test.fork[0].bad, c.badData);
    EXPECT_EQ(test.overlap, c.overlap);
    EXPECT_EQ(test.large, c.large);
    if (c.overlap) continue;

    const uint32_t freeBefore = b.FreeBlocks();
    ForkWalkResult data, resource;
    ASSERT_EQ(b.ClaimFileForks(file.data(), 40, 40, -1, -1, &data, &resource), kNoErr);
    EXPECT_EQ(ForkExtents(file.data() + hfspluscat::kDataFork), c.dataKept);
    EXPECT_EQ(ForkExtents(file.data() + hfspluscat::kResourceFork), c.resourceKept);
    uint32_t kept = 0;
    for (const Extents* forkExtents : {&c.dataKept, &c.resourceKept}) {
      for (const BuilderExtent& e : *forkExtents) {
        kept += e.blockCount;
        EXPECT_TRUE(BitSet(b, e.startBlock)) << e.startBlock;
        EXPECT_TRUE(BitSet(b, e.startBlock + e.blockCount - 1)) << e.startBlock;
      }
    }
    EXPECT_EQ(b.FreeBlocks(), freeBefore - kept);
    EXPECT_EQ(LoadU32(file.data() + hfspluscat::kDataFork + hfsplusfork::kTotalBlocks), data.blocks);
    EXPECT_LE(LoadU64(file.data() + hfspluscat::kDataFork + hfsplusfork::kLogicalSize),
              uint64_t(data.blocks) * c.blockSize);
    EXPECT_EQ(data.sizeChanged, c.damagedData);
    // The index of claimed extents names the file for each block it kept.
    for (const BuilderExtent& e : c.dataKept)
      EXPECT_EQ(b.StateForTests().mClaimedExtentIndex->OwnersIn(e.startBlock, 1), std::vector<uint32_t>{40});
  }
}

class DeferredForksTest : public ::testing::Test {
 protected:
  void SetUp() override { vol.AttachWithTrees(b); }
  // Inserts a file under the root as the file stage leaves it: claimed now, or deferred.
  void Insert(std::vector<uint8_t>& file, const std::u16string& name, bool deferred) {
    const uint32_t id = LoadU32(file.data() + hfspluscat::kFileID);
    if (deferred) {
      ASSERT_EQ(b.DeferForks(id, id, 0xFFFFFFFF, 0xFFFFFFFF), kNoErr);
    } else {
      ForkWalkResult d, r;
      ASSERT_EQ(b.ClaimFileForks(file.data(), id, id, -1, -1, &d, &r), kNoErr);
    }
    InsertItem(b, false, 2, id, name, file);
  }
  std::vector<uint8_t> Stored(uint32_t cnid) {
    std::vector<uint8_t> record(kCatalogRecordBufferSize);
    EXPECT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, cnid, nullptr, record.data(), 0), kNoErr);
    return record;
  }
  bool HasPair(uint32_t kept, uint32_t duplicate, uint64_t keptSize, uint64_t duplicateSize) {
    bool present = false, keptKnown = false, duplicateKnown = false;
    OverlapPair pair{duplicateSize, kept, duplicate, keptSize};
    return b.FindPair(pair, &present, &keptKnown, &duplicateKnown) == kNoErr && present;
  }

  TestVolume vol{true, 1024, 32768};
  DirectoryBuilderClass b;
  RecordingSink sink;
  QuietProgress progress;
};

TEST_F(DeferredForksTest, SharedBlocksArePairedAndNoDataIsLost) {
  std::vector<uint8_t> large = File(20, 1024, {{100, 10}});
  std::vector<uint8_t> small = File(21, 1024, {{105, 4}});
  // A resource fork over 16 MiB sharing block 109 with the first file; its data fork is whole.
  std::vector<uint8_t> big = File(22, 1024, {{20000, 3}}, {{1000, 17000}, {109, 1}});
  // Shares block 100 and has a bad extent in its data fork after a sound one.
  std::vector<uint8_t> damaged = File(23, 1024, {{100, 1}, {40000, 2}}, {{30000, 2}});
  Insert(large, u"large", false);
  Insert(small, u"small", true);
  Insert(big, u"big", true);
  Insert(damaged, u"damaged", true);
  ASSERT_EQ(b.MarkDeferredForks(), kNoErr);
  EXPECT_EQ(b.StateForTests().mDeferredForkList, nullptr);
  EXPECT_EQ(b.StateForTests().mDeferredIDTree, nullptr);

  EXPECT_TRUE(HasPair(20, 21, 10 * 1024, 4 * 1024));
  EXPECT_TRUE(HasPair(22, 20, 17004 * 1024, 10 * 1024));
  EXPECT_TRUE(HasPair(20, 23, 10 * 1024, 3 * 1024));
  EXPECT_EQ(b.StateForTests().mOverlapMapPtr->pairCount, 3u);
  EXPECT_EQ(b.StateForTests().mOverlappedFileCount, 4u);
  const auto reports = FileReports(sink);
  for (uint32_t id : {20u, 21u, 22u, 23u}) EXPECT_EQ(reports.count({11088, id}), 1u) << id;

  // Every block of the big file's two forks is claimed; its record is unchanged.
  EXPECT_EQ(Stored(22), [&] { std::vector<uint8_t> r = big; r.resize(kCatalogRecordBufferSize); return r; }());
  for (uint64_t block : {20000, 20002, 1000, 17999}) EXPECT_TRUE(BitSet(b, block)) << block;
  // The damaged file keeps the sound prefix of its data fork, corrected and reported, and its
  // resource fork.
  std::vector<uint8_t> stored = Stored(23);
  EXPECT_EQ(ForkExtents(stored.data() + hfspluscat::kDataFork), Extents({{100, 1}}));
  EXPECT_EQ(LoadU32(stored.data() + hfspluscat::kDataFork + hfsplusfork::kTotalBlocks), 1u);
  EXPECT_EQ(LoadU64(stored.data() + hfspluscat::kDataFork + hfsplusfork::kLogicalSize), 1024u);
  EXPECT_EQ(ForkExtents(stored.data() + hfspluscat::kResourceFork), Extents({{30000, 2}}));
  EXPECT_TRUE(BitSet(b, 30001));
  EXPECT_EQ(reports.count({11190, 23}), 1u);
  EXPECT_EQ(reports.count({11208, 23}), 1u);
  EXPECT_EQ(reports.count({11190, 22}), 0u);
}

TEST_F(DeferredForksTest, AMissingDeferredRecordEndsTheStage) {
  ASSERT_EQ(b.DeferForks(50, 50, 0xFFFFFFFF, 0xFFFFFFFF), kNoErr);
  EXPECT_EQ(b.MarkDeferredForks(), kBTRecordNotFoundErr);
}

TEST(RenumberLongThreadTest, TheListFollowsTheCNID) {
  TestVolume vol{true};
  DirectoryBuilderClass b;
  vol.Attach(b);
  EXPECT_EQ(b.RenumberLongThread(40, 90), kNoErr);  // no list
  vol.results.mThreadCNIDList = new GrowableBuffer;
  for (uint32_t id : {5u, 40u, 41u}) {
    uint8_t bytes[4];
    StoreU32(bytes, id);
    ASSERT_EQ(vol.results.mThreadCNIDList->Append(bytes, 4), kNoErr);
  }
  EXPECT_EQ(b.RenumberLongThread(40, 90), kNoErr);
  EXPECT_EQ(b.RenumberLongThread(77, 78), kNoErr);
  std::vector<uint32_t> ids;
  for (size_t at = 0; at < vol.results.mThreadCNIDList->Size(); at += 4)
    ids.push_back(LoadU32(vol.results.mThreadCNIDList->Data() + at));
  EXPECT_EQ(ids, std::vector<uint32_t>({5, 90, 41}));
}

}  // namespace
