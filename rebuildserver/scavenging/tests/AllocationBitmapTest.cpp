// The new allocation bitmap: claiming extents against the usable range, overlaps and the free
// count, extent records that end early or carry bad extents, the reserved areas, trimming a
// special file's fork, and claims checked against a plain per-bit model.
#include <gtest/gtest.h>

#include <random>

#include "btree/HFSNodeCheck.h"
#include "BuilderTestSupport.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "names/KeyOrder.h"

using namespace buildertest;

namespace {

// Bits run from the most significant down: block 10 is in byte 1 under mask 0x20. The index is not
// checked, so the block must lie inside the bitmap.
bool BitSet(const DirectoryBuilderClass& b, uint64_t block) {
  return b.AllocationBitmap()->Data()[block >> 3] & (0x80u >> (block & 7));
}

// One claim and its outcome. The extent is both input and output of ClaimExtent, so expected is
// what the call leaves in it; freeAfter also reflects the claims listed in before.
struct ClaimCase {
  const char* what;
  bool hfsPlus;
  uint32_t blockSize;
  uint32_t totalBlocks;
  std::vector<BuilderExtent> before;  // claimed first
  BuilderExtent extent;
  uint64_t forkLimit;
  BuilderExtent expected;
  bool overlapped, outOfRange, truncated;
  uint32_t freeAfter;
};

class ClaimExtentTest : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(ClaimExtentTest, ClaimsWithinTheUsableRange) {
  const ClaimCase& c = GetParam();
  TestVolume volume(c.hfsPlus, c.blockSize, c.totalBlocks);
  DirectoryBuilderClass b;
  volume.Attach(b);
  ASSERT_EQ(b.MakeAllocationBitmap(), kNoErr);
  // The loop takes a copy because ClaimExtent writes to the extent it is given and the case is
  // const. A fork limit of UINT32_MAX leaves the usable range as the one thing that could cut
  // these.
  for (BuilderExtent e : c.before) {
    uint64_t counted = 0;
    bool o = false, r = false, t = false;
    ASSERT_EQ(b.ClaimExtent(&e, UINT32_MAX, false, false, &counted, &o, &r, &t), kNoErr);
  }
  BuilderExtent extent = c.extent;
  uint64_t counted = 0;
  bool overlapped = false, outOfRange = false, truncated = false;
  ASSERT_EQ(b.ClaimExtent(&extent, c.forkLimit, false, false, &counted, &overlapped, &outOfRange, &truncated), kNoErr);
  EXPECT_EQ(extent, c.expected);
  EXPECT_EQ(overlapped, c.overlapped);
  EXPECT_EQ(outOfRange, c.outOfRange);
  EXPECT_EQ(truncated, c.truncated);
  EXPECT_EQ(b.FreeBlocks(), c.freeAfter);
  // The count covers the whole extent left after cutting, including blocks already taken, while
  // the free count drops for new bits alone. Claiming {105, 10} after {100, 10} counts 10 but
  // lowers the free count by 5, from 990 to 985.
  EXPECT_EQ(counted, c.expected.blockCount);
  for (uint32_t n = 0; n < c.expected.blockCount; ++n) EXPECT_TRUE(BitSet(b, c.expected.startBlock + n));
}

// A fresh bitmap counts the reserved blocks as free, so the cases start from 1000. With 4096-byte
// blocks on HFS Plus the usable range is 1 to 998, so {990, 20} keeps 9 blocks; with 512-byte
// blocks it ends at 997 and keeps 8. The claim {60, 80} covers blocks 60 to 139, of which 63 and
// 128 are taken: 1000 - 2 - 78 gives 920.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimExtentTest,
    ::testing::Values(
        ClaimCase{"block 0 on HFS Plus is reserved", true, 4096, 1000, {}, {0, 4}, 1000, {0, 0}, false, true, false, 1000},
        ClaimCase{"block 0 on HFS is claimed", false, 512, 1000, {}, {0, 4}, 1000, {0, 4}, false, false, false, 996},
        ClaimCase{"past the usable end is cut there", true, 4096, 1000, {}, {990, 20}, 1000, {990, 9}, false, false, true, 991},
        ClaimCase{"512-byte blocks keep the last two", true, 512, 1000, {}, {990, 20}, 1000, {990, 8}, false, false, true, 992},
        ClaimCase{"partial overlap counts only new bits", true, 4096, 1000, {{100, 10}}, {105, 10}, 1000, {105, 10}, true,
                  false, false, 985},
        ClaimCase{"over the fork limit is cut to it", true, 4096, 1000, {}, {100, 10}, 6, {100, 6}, false, false, true, 994},
        ClaimCase{"a claim across 64-bit words", true, 4096, 1000, {{63, 1}, {128, 1}}, {60, 80}, 1000, {60, 80}, true,
                  false, false, 920},
        ClaimCase{"start at the usable end is out of range", true, 4096, 1000, {}, {999, 1}, 1000, {0, 0}, false, true,
                  false, 1000}),
    [](const auto& info) {
      // GoogleTest does not accept spaces or punctuation in parameter names, so they become
      // underscores. The names must still differ afterwards. The cast keeps isalnum away from
      // negative values, for which it is undefined.
      std::string name = info.param.what;
      for (char& ch : name)
        if (!isalnum(uint8_t(ch))) ch = '_';
      return name;
    });

TEST(ClaimExtentRecordTest, AnEmptyOrBadExtentEndsTheRecord) {
  TestVolume volume(true, 4096, 1000);
  DirectoryBuilderClass b;
  volume.Attach(b);
  struct Case {
    std::vector<BuilderExtent> record;
    std::vector<BuilderExtent> expected;
    // The flag ended is set when an extent without a count stops the record, and stays false when
    // a cut or out-of-range extent does. Of the two ways to have no count, a nonzero start is bad
    // and {0, 0} is the ordinary end.
    bool bad, truncated, ended;
    uint64_t counted;
  };
  const std::vector<Case> cases = {
      // A start without a count ends the record and is bad; what follows is zeroed, unclaimed.
      {{{5, 0}, {9, 4}}, {{0, 0}, {0, 0}}, true, false, true, 0},
      // A truncated extent ends the record too.
      {{{990, 20}, {300, 4}}, {{990, 9}, {0, 0}}, false, true, false, 9},
      // Out of range: zeroed, and the rest with it.
      {{{0, 2}, {400, 4}}, {{0, 0}, {0, 0}}, false, false, false, 0},
      {{{500, 2}, {0, 0}, {600, 3}}, {{500, 2}, {0, 0}, {0, 0}}, false, false, true, 2},
  };
  for (const Case& c : cases) {
    // Making the bitmap again clears the claims of the previous case, so one builder serves the
    // whole table.
    ASSERT_EQ(b.MakeAllocationBitmap(), kNoErr);
    std::vector<BuilderExtent> record = c.record;
    uint64_t counted = 0;
    bool overlapped = false, bad = false, truncated = false, ended = false;
    ASSERT_EQ(b.ClaimExtentRecord(record.data(), record.size(), 1000, false, false, &counted, &overlapped, &bad,
                                  &truncated, &ended),
              kNoErr);
    EXPECT_EQ(record, c.expected);
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(truncated, c.truncated);
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(counted, c.counted);
    // Blocks 9, 300 and 600 start the extents that follow the stopping one in three of the cases.
    // Zeroing them in the record is not enough: their bits must stay clear too.
    EXPECT_FALSE(BitSet(b, 9));
    EXPECT_FALSE(BitSet(b, 300));
    EXPECT_FALSE(BitSet(b, 600));
  }
}

// HFS Plus keeps its first 1536 bytes for the boot blocks and the header, and its last 1024 for
// the alternate header and a reserved sector. That takes three blocks and two at 512 bytes, two
// and one at 1024, and one at each end at 4096.
TEST(MarkReservedAreasTest, HeadAndTailFollowTheBlockSize) {
  struct Case {
    uint32_t blockSize;
    std::vector<uint32_t> reserved;
  };
  for (const Case& c : {Case{512, {0, 1, 2, 998, 999}}, Case{1024, {0, 1, 999}}, Case{4096, {0, 999}}}) {
    TestVolume volume(true, c.blockSize, 1000);
    DirectoryBuilderClass b;
    volume.Attach(b);
    ASSERT_EQ(b.MakeAllocationBitmap(), kNoErr);
    ASSERT_EQ(b.MarkReservedAreas(), kNoErr);
    // Going through the whole volume also catches a block marked by mistake, not just a reserved
    // one left out.
    for (uint32_t n = 0; n < 1000; ++n) {
      bool reserved = std::find(c.reserved.begin(), c.reserved.end(), n) != c.reserved.end();
      EXPECT_EQ(BitSet(b, n), reserved) << "block size " << c.blockSize << " block " << n;
    }
    EXPECT_EQ(b.FreeBlocks(), 1000 - c.reserved.size());
    EXPECT_FALSE(b.StateForTests().mSevereAllocationDamage);
    // Marking them twice overlaps: the allocation is badly damaged.
    ASSERT_EQ(b.MarkReservedAreas(), kNoErr);
    EXPECT_TRUE(b.StateForTests().mSevereAllocationDamage);
  }
}

// Random claims against a plain model of one bool per block.
TEST(ClaimExtentTest, MatchesAPerBitModel) {
  // A fixed seed gives the same claims on each run, so a failing round can be repeated.
  std::mt19937 random(20261215);
  for (uint32_t blockSize : {512u, 4096u}) {
    for (bool hfsPlus : {true, false}) {
      const uint32_t total = 700 + random() % 300;
      TestVolume volume(hfsPlus, blockSize, total);
      DirectoryBuilderClass b;
      volume.Attach(b);
      ASSERT_EQ(b.MakeAllocationBitmap(), kNoErr);
      std::vector<bool> model(total, false);
      uint32_t modelFree = total;
      // The usable range is [first, end). On HFS it spans the whole bitmap. MarkReservedAreas is
      // not called here, so reserved blocks stay clear and remain in the free count.
      const uint32_t first = hfsPlus ? (blockSize == 512 ? 3 : 1) : 0;
      const uint32_t end = hfsPlus ? total - (blockSize == 512 ? 2 : 1) : total;
      for (int round = 0; round < 400; ++round) {
        // Starts reach up to nine blocks past the volume and counts include zero, so out-of-range,
        // cut and empty claims all come up.
        BuilderExtent extent{uint32_t(random() % (total + 10)), uint32_t(random() % 150)};
        const bool testOnly = random() % 5 == 0;
        BuilderExtent expected = extent;
        // The start block alone decides whether a claim is out of range; an end that runs over is
        // a cut. The sum below is made in 64 bits so that it cannot wrap.
        bool expectOutOfRange = extent.startBlock < first || extent.startBlock >= end;
        bool expectTruncated = false;
        if (expectOutOfRange) {
          expected = {};
        } else if (uint64_t(extent.startBlock) + extent.blockCount > end) {
          expected.blockCount = end - extent.startBlock;
          expectTruncated = true;
        }
        bool expectOverlap = false;
        // Overlap is judged against earlier claims, so the model is read here and updated after
        // the call.
        for (uint32_t n = 0; n < expected.blockCount; ++n) expectOverlap |= model[expected.startBlock + n];
        uint64_t counted = 0;
        bool overlapped = false, outOfRange = false, truncated = false;
        ASSERT_EQ(b.ClaimExtent(&extent, UINT32_MAX, testOnly, false, &counted, &overlapped, &outOfRange, &truncated),
                  kNoErr);
        ASSERT_EQ(extent, expected) << "round " << round;
        ASSERT_EQ(outOfRange, expectOutOfRange);
        ASSERT_EQ(truncated, expectTruncated);
        ASSERT_EQ(overlapped, expectOverlap) << "round " << round;
        // A test-only claim must still report its cut and overlap, yet leave bits and free count
        // alone. For a real one, a block already set in the model does not lower the free count
        // again.
        if (!testOnly) {
          for (uint32_t n = 0; n < expected.blockCount; ++n) {
            if (!model[expected.startBlock + n]) --modelFree;
            model[expected.startBlock + n] = true;
          }
        }
        ASSERT_EQ(b.FreeBlocks(), modelFree);
        // Comparing the whole bitmap after each round shows a stray bit in the round that set it,
        // before later claims could hide it.
        for (uint32_t n = 0; n < total; ++n) ASSERT_EQ(BitSet(b, n), bool(model[n])) << "block " << n;
        // Bits past the last block stay clear.
        for (uint64_t n = total; n < b.AllocationBitmap()->Size() * 8; ++n) ASSERT_FALSE(BitSet(b, n));
      }
    }
  }
}

TEST(AllocationBitmapTest, SizeEndsOnA512ByteBoundary) {
  // 512 bytes hold 4096 bits, so 1 and 4096 blocks take 512 bytes, 4097 take 1024, and 100000 take
  // 25 such units, or 12800 bytes.
  for (uint32_t total : {1u, 4096u, 4097u, 100000u}) {
    TestVolume volume(true, 4096, total);
    DirectoryBuilderClass b;
    volume.Attach(b);
    ASSERT_EQ(b.MakeAllocationBitmap(), kNoErr);
    EXPECT_EQ(b.AllocationBitmap()->Size(), (total + 4095) / 4096 * 512u);
  }
}

TEST(TrimForkTest, KeepsWholeExtentsUpToTheLimitAndGivesBackTheRest) {
  TestVolume volume(true, 4096, 2000);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  // TrimFork takes overflow records from the final extents tree, so that is where this test puts
  // them; FreeForkBlocks, tested below, works on mExtentsTree.
  ASSERT_EQ(b.StateForTests().mFinalExtentsTree.CreateInMemory(4096, 10, 2, 4096 * 4, 4, 0, 0, CompareHFSPlusExtentKeys, 0, 0, true,
                                               true, false, 0, HFSNodeCheckExtents),
            kNoErr);
  // The catalog fork {100, 10} {200, 10} in its record, then an overflow record starting at
  // block 20 of the fork with {300, 10} {400, 5}.
  std::vector<BuilderExtent> first = {{100, 10}, {200, 10}, {}, {}, {}, {}, {}, {}};
  // An HFS Plus extent key: its length 10 without the length field itself, a fork type left at 0
  // for the data fork, file 4 (the catalog), and the fork block where the record starts.
  uint8_t key[12] = {};
  StoreU16(key, 10);
  StoreU32(key + 4, 4);
  StoreU32(key + 8, 20);
  uint8_t data[64] = {};
  StoreU32(data, 300);
  StoreU32(data + 4, 10);
  StoreU32(data + 8, 400);
  StoreU32(data + 12, 5);
  ASSERT_EQ(b.StateForTests().mFinalExtentsTree.InsertRecord(key, data, 64, nullptr), kNoErr);
  // The blocks are marked used first, so that giving them back shows in both the bits and the free
  // count.
  for (BuilderExtent e : {BuilderExtent{100, 10}, {200, 10}, {300, 10}, {400, 5}}) ASSERT_EQ(b.SetBlocks(e, true, true), kNoErr);
  const uint32_t freeBefore = b.FreeBlocks();

  uint64_t kept = 0;
  // The limit of 15 falls inside {200, 10}, which covers fork blocks 10 to 19, so that extent
  // stays whole and 20 blocks are kept. {300, 10} starts at fork block 20, past the limit, and
  // goes with {400, 5}: 15 blocks return.
  ASSERT_EQ(b.TrimFork(4, 0, first.data(), 15, &kept), kNoErr);
  EXPECT_EQ(kept, 20u);
  EXPECT_EQ(first[0], (BuilderExtent{100, 10}));
  EXPECT_EQ(first[1], (BuilderExtent{200, 10}));
  EXPECT_EQ(b.FreeBlocks(), freeBefore + 15);
  EXPECT_FALSE(BitSet(b, 300));
  EXPECT_FALSE(BitSet(b, 404));
  EXPECT_TRUE(BitSet(b, 209));
  // The overflow record became empty and is gone; both of its extents are noted as trimmed.
  EXPECT_EQ(b.StateForTests().mFinalExtentsTree.SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
            kBTRecordNotFoundErr);
  ASSERT_NE(b.StateForTests().mTrimmedExtentsH, nullptr);
  // A trimmed extent is noted in 8 bytes, start then count, so two take 16. Offset 12 is the count
  // of the second, {400, 5}.
  ASSERT_EQ(b.StateForTests().mTrimmedExtentsH->Size(), 16u);
  EXPECT_EQ(LoadU32(b.StateForTests().mTrimmedExtentsH->Data()), 300u);
  EXPECT_EQ(LoadU32(b.StateForTests().mTrimmedExtentsH->Data() + 12), 5u);
}

TEST(TrimForkTest, AnOverflowRecordThatKeepsItsFirstExtentIsReplaced) {
  TestVolume volume(true, 4096, 2000);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  ASSERT_EQ(b.StateForTests().mFinalExtentsTree.CreateInMemory(4096, 10, 2, 4096 * 4, 4, 0, 0, CompareHFSPlusExtentKeys, 0, 0, true,
                                               true, false, 0, HFSNodeCheckExtents),
            kNoErr);
  std::vector<BuilderExtent> first = {{100, 10}, {}, {}, {}, {}, {}, {}, {}};
  uint8_t key[12] = {};
  StoreU16(key, 10);
  StoreU32(key + 4, 4);
  StoreU32(key + 8, 10);
  uint8_t data[64] = {};
  StoreU32(data, 300);
  StoreU32(data + 4, 10);
  StoreU32(data + 8, 400);
  StoreU32(data + 12, 5);
  ASSERT_EQ(b.StateForTests().mFinalExtentsTree.InsertRecord(key, data, 64, nullptr), kNoErr);
  uint64_t kept = 0;
  // Here the limit of 12 falls inside the overflow record's first extent, fork blocks 10 to 19.
  // That extent stays whole, {400, 5} at fork block 20 is dropped, and the record remains under
  // the same key with its second extent zeroed.
  ASSERT_EQ(b.TrimFork(4, 0, first.data(), 12, &kept), kNoErr);
  EXPECT_EQ(kept, 20u);
  uint8_t found[64] = {};
  ASSERT_EQ(b.StateForTests().mFinalExtentsTree.SearchRecord(key, 0, nullptr, found, 64, nullptr, nullptr, nullptr), kNoErr);
  EXPECT_EQ(LoadU32(found), 300u);
  EXPECT_EQ(LoadU32(found + 4), 10u);
  EXPECT_EQ(LoadU32(found + 8), 0u);
  EXPECT_EQ(LoadU32(found + 12), 0u);
}

TEST(FreeForkBlocksTest, GivesBackTheRecordAndItsOverflowRecords) {
  for (bool hfsPlus : {true, false}) {
    TestVolume volume(hfsPlus, 512, 2000);
    DirectoryBuilderClass b;
    volume.AttachWithTrees(b);
    // Three extents fill an HFS catalog record but leave an HFS Plus one partly empty. The
    // overflow record at fork block 30 must be found either way.
    std::vector<BuilderExtent> first = {{100, 10}, {200, 10}, {300, 10}, {}, {}, {}, {}, {}};
    // An overflow record of file 77's data fork at fork block 30.
    uint8_t key[12] = {};
    uint8_t data[64] = {};
    if (hfsPlus) {
      StoreU16(key, 10);
      StoreU32(key + 4, 77);
      StoreU32(key + 8, 30);
      StoreU32(data, 500);
      StoreU32(data + 4, 7);
    } else {
      // The HFS key is packed differently: a one-byte length of 7, the fork type in the next byte,
      // then the file number and a 16-bit fork block. Its record holds three 4-byte extents, hence
      // 12 bytes instead of 64.
      key[0] = 7;
      StoreU32(key + 2, 77);
      StoreU16(key + 6, 30);
      StoreU16(data, 500);
      StoreU16(data + 2, 7);
    }
    ASSERT_EQ(b.StateForTests().mExtentsTree.InsertRecord(key, data, hfsPlus ? 64 : 12, nullptr), kNoErr);
    for (BuilderExtent e : {BuilderExtent{100, 10}, {200, 10}, {300, 10}, {500, 7}}) ASSERT_EQ(b.SetBlocks(e, true, true), kNoErr);
    // The three extents and the overflow extent hold 10 + 10 + 10 + 7 = 37 blocks, and the call
    // has to give back that same number.
    ASSERT_EQ(b.FreeBlocks(), 2000u - 37);
    ASSERT_EQ(b.FreeForkBlocks(first.data(), 77, 0), kNoErr);
    EXPECT_EQ(b.FreeBlocks(), 2000u);
    EXPECT_EQ(b.StateForTests().mExtentsTree.SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr), kBTRecordNotFoundErr);
  }
}

TEST(ForksOverlapTest, FindsSharedBlocksInRecordsAndOverflowRecords) {
  TestVolume volume(true, 4096, 2000);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  // Builds a catalog file record with the given extents in its data fork, 8 bytes apiece with the
  // start first. At most eight fit.
  auto file = [](uint32_t cnid, std::vector<BuilderExtent> data) {
    auto r = FileRecord(true, cnid);
    for (size_t i = 0; i < data.size(); ++i) {
      StoreU32(r.data() + hfspluscat::kDataFork + hfsplusfork::kExtents + 8 * i, data[i].startBlock);
      StoreU32(r.data() + hfspluscat::kDataFork + hfsplusfork::kExtents + 8 * i + 4, data[i].blockCount);
    }
    return r;
  };
  // Starting from true proves that the first call clears the result itself. {100, 10} ends at
  // block 109, so {110, 10} touches it without sharing a block.
  bool overlap = true;
  auto a = file(20, {{100, 10}});
  auto c = file(21, {{110, 10}});
  ASSERT_EQ(b.ForksOverlap(a.data(), c.data(), false, &overlap), kNoErr);
  EXPECT_FALSE(overlap);
  auto d = file(22, {{105, 1}});
  ASSERT_EQ(b.ForksOverlap(a.data(), d.data(), false, &overlap), kNoErr);
  EXPECT_TRUE(overlap);
  // B reaches A's blocks only through its overflow record.
  auto e = file(23, {{700, 1}, {800, 1}});
  uint8_t key[12] = {};
  StoreU16(key, 10);
  StoreU32(key + 4, 23);
  StoreU32(key + 8, 2);
  uint8_t data[64] = {};
  StoreU32(data, 95);
  StoreU32(data + 4, 6);
  ASSERT_EQ(b.StateForTests().mExtentsTree.InsertRecord(key, data, 64, nullptr), kNoErr);
  auto f = file(24, {{100, 10}, {900, 1}});
  ASSERT_EQ(b.ForksOverlap(f.data(), e.data(), false, &overlap), kNoErr);
  EXPECT_TRUE(overlap);
  // A file that overlaps itself: reported unless tolerated.
  auto self = file(25, {{300, 10}, {305, 2}});
  auto other = file(26, {{600, 1}, {601, 1}});
  ASSERT_EQ(b.ForksOverlap(self.data(), other.data(), false, &overlap), kNoErr);
  EXPECT_TRUE(overlap);
  ASSERT_EQ(b.ForksOverlap(self.data(), other.data(), true, &overlap), kNoErr);
  EXPECT_FALSE(overlap);
}

// On HFS the fork limit is the smaller of the volume's block count and 2 GB: 2147483648 / 65536
// gives 32768 of the 60000 blocks. A volume of 1000 blocks of 512 bytes is far below that and
// keeps its own count, as HFS Plus does.
TEST(MaxForkBlocksTest, HFSForksStopAtTwoGigabytes) {
  TestVolume plus(true, 512, 60000);
  DirectoryBuilderClass b;
  plus.Attach(b);
  EXPECT_EQ(b.MaxForkBlocks(), 60000u);
  TestVolume hfs(false, 65536, 60000);
  DirectoryBuilderClass c;
  hfs.Attach(c);
  EXPECT_EQ(c.MaxForkBlocks(), 32768u);
  TestVolume small(false, 512, 1000);
  DirectoryBuilderClass d;
  small.Attach(d);
  EXPECT_EQ(d.MaxForkBlocks(), 1000u);
}

}  // namespace
