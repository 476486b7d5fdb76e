// The fork walk on small volumes made in memory: overflow records found by start block and
// moved under the new file ID, test mode leaving bitmap and lists alone, the valid prefix of a
// fork kept at a bad or cut extent with its sizes corrected, the 16 MiB resource-fork trim;
// a damaged count or record start told by the fork's other records and its size, an impossible
// extent past a fork's size dropped; the bad-block
// file's records, the special files' forks and the pipeline's flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "BuilderTestSupport.h"
#include "ExtentRecordRules.h"
#include "SalvagedRecords.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/ExtentKey.h"

using namespace buildertest;

namespace {

using Extents = std::vector<BuilderExtent>;

std::vector<uint8_t> ExtentKey(uint8_t forkType, uint32_t fileID, uint32_t start) {
  std::vector<uint8_t> key(12, 0);
  StoreU16(key.data(), 10);
  key[2] = forkType;
  StoreU32(key.data() + 4, fileID);
  StoreU32(key.data() + 8, start);
  return key;
}

void AddOverflow(QFList* list, uint8_t forkType, uint32_t fileID, uint32_t start, const Extents& extents) {
  uint8_t data[64] = {};
  for (size_t i = 0; i < extents.size() && i < 8; ++i) {
    StoreU32(data + 8 * i, extents[i].startBlock);
    StoreU32(data + 8 * i + 4, extents[i].blockCount);
  }
  std::vector<uint8_t> key = ExtentKey(forkType, fileID, start);
  ASSERT_EQ(MakeScavengedEntry(list, key.data(), 12, data, 64, 6, 0), kNoErr);
}

void SetFork(uint8_t* fork, uint64_t logical, uint32_t totalBlocks, const Extents& extents) {
  std::memset(fork, 0, hfsplusfork::kSize);
  StoreU64(fork + hfsplusfork::kLogicalSize, logical);
  StoreU32(fork + hfsplusfork::kTotalBlocks, totalBlocks);
  for (size_t i = 0; i < extents.size() && i < 8; ++i) {
    StoreU32(fork + hfsplusfork::kExtents + 8 * i, extents[i].startBlock);
    StoreU32(fork + hfsplusfork::kExtents + 8 * i + 4, extents[i].blockCount);
  }
}

Extents ForkExtents(const uint8_t* fork) {
  Extents out;
  for (size_t i = 0; i < 8; ++i) {
    BuilderExtent e{LoadU32(fork + hfsplusfork::kExtents + 8 * i), LoadU32(fork + hfsplusfork::kExtents + 8 * i + 4)};
    if (e.blockCount) out.push_back(e);
  }
  return out;
}

bool BitSet(const DirectoryBuilderClass& b, uint64_t block) {
  return b.AllocationBitmap()->Data()[block >> 3] & (0x80u >> (block & 7));
}

class ForkWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vol.results.mExtentRecords = NewRecordList(1);
    vol.results.mSalvagedExtentRecords = NewRecordList(1);
    vol.AttachWithTrees(b);
  }
  TestVolume vol{true, 4096, 4096};
  DirectoryBuilderClass b;
  QuietProgress progress;
};

TEST_F(ForkWalkTest, ClaimsTheForkAndMovesItsOverflowRecordsUnderTheNewID) {
  // A fork of 8 one-block extents, then a full overflow record at 8 (in the salvaged list) and
  // a last one at 16; an unrelated record of another file stays.
  Extents first, second;
  for (uint32_t i = 0; i < 8; ++i) {
    first.push_back({100 + 2 * i, 1});
    second.push_back({200 + 2 * i, 1});
  }
  AddOverflow(vol.results.mSalvagedExtentRecords, 0, 40, 8, second);
  AddOverflow(vol.results.mExtentRecords, 0, 40, 16, {{300, 5}});
  AddOverflow(vol.results.mExtentRecords, 0, 41, 8, {{400, 1}});
  std::vector<uint8_t> file = FileRecord(true, 40);
  SetFork(file.data() + hfspluscat::kDataFork, 21 * 4096, 21, first);

  // Test mode first: nothing claimed, nothing taken.
  ForkWalkResult data, resource;
  std::vector<uint8_t> copy = file;
  ASSERT_EQ(b.CheckFileForks(copy.data(), 40, 70, -1, -1, true, &data, &resource), kNoErr);
  EXPECT_EQ(data.blocks, 21u);
  EXPECT_FALSE(data.overlap || data.bad || data.beyond || data.sizeChanged || data.logicalCut);
  EXPECT_FALSE(BitSet(b, 100));
  EXPECT_EQ(vol.results.mExtentRecords->Count(), 2u);
  EXPECT_EQ(vol.results.mSalvagedExtentRecords->Count(), 1u);

  const uint32_t freeBefore = b.FreeBlocks();
  ASSERT_EQ(b.CheckFileForks(file.data(), 40, 70, -1, -1, false, &data, &resource), kNoErr);
  EXPECT_EQ(data.blocks, 21u);
  EXPECT_EQ(b.FreeBlocks(), freeBefore - 21);
  for (uint64_t block : {100, 114, 200, 214, 300, 304}) EXPECT_TRUE(BitSet(b, block)) << block;
  EXPECT_FALSE(BitSet(b, 400));
  EXPECT_EQ(vol.results.mExtentRecords->Count(), 1u);
  EXPECT_EQ(vol.results.mSalvagedExtentRecords->Count(), 0u);
  std::vector<Leaf> leaves = Leaves(b.StateForTests().mExtentsTree);
  ASSERT_EQ(leaves.size(), 2u);
  leaves[0].key.resize(12);
  leaves[1].key.resize(12);
  EXPECT_EQ(leaves[0].key, ExtentKey(0, 70, 8));
  EXPECT_EQ(leaves[1].key, ExtentKey(0, 70, 16));
  EXPECT_EQ(LoadU32(leaves[1].data.data()), 300u);
  EXPECT_TRUE(b.StateForTests().mOverflowCNIDBits == nullptr || (b.StateForTests().mOverflowCNIDBits->Data()[70 >> 3] & (0x80u >> (70 & 7))));
}

TEST_F(ForkWalkTest, KeepsTheValidPrefixOfADamagedFork) {
  struct Case {
    const char* what;
    Extents extents;
    uint64_t logical;
    uint32_t totalBlocks;
    uint8_t forkType;
    bool testOnly;
    Extents kept;
    uint32_t blocks;
    bool bad, beyond, largeTrim;
    uint64_t logicalAfter;
  };
  const uint64_t MiB = 1 << 20;
  const uint64_t k = 1024;  // the block size of these volumes
  const Case cases[] = {
      {"an extent starting outside the volume", {{100, 4}, {40000, 2}, {200, 3}}, 9 * k, 9, 0, false, {{100, 4}}, 4,
       true, false, false, 4 * k},
      {"a start without a count", {{100, 4}, {300, 0}, {200, 3}}, 7 * k, 7, 0, false, {{100, 4}}, 4, true, false,
       false, 4 * k},
      {"an extent past the end of the volume", {{100, 4}, {32760, 20}}, 24 * k, 24, 0, false,
       {{100, 4}, {32760, 7}}, 11, false, true, false, 11 * k},
      {"a sound fork", {{100, 4}, {300, 2}}, 6 * k - 100, 6, 0, false, {{100, 4}, {300, 2}}, 6, false, false, false,
       6 * k - 100},
      {"a large resource fork in test mode", {{1000, 17000}, {10, 1}}, 17001 * k, 17001, 0xFF, true,
       {{1000, 17000}, {10, 1}}, uint32_t(16 * MiB / k), false, true, true, 16 * MiB},
      {"a data fork with the same problem", {{1000, 17000}, {10, 1}}, 17001 * k, 17001, 0, true,
       {{1000, 17000}, {10, 1}}, 17001, false, false, false, 17001 * k},
      {"a fork much longer than its data in test mode", {{1000, 20}, {10, 1}}, 3 * k, 21, 0, true,
       {{1000, 20}, {10, 1}}, 3, false, true, false, 3 * k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirectoryBuilderClass fresh;
    TestVolume v{true, 1024, 32768};
    v.AttachWithTrees(fresh);
    // Block 10 is claimed already, so that the test-mode cases meet an overlap there.
    ForkWalkResult pre;
    std::vector<uint8_t> other = FileRecord(true, 30);
    SetFork(other.data() + hfspluscat::kDataFork, 4096, 1, {{10, 1}});
    if (c.testOnly) {
      ForkWalkResult r2;
      ASSERT_EQ(fresh.CheckFileForks(other.data(), 30, 30, -1, -1, false, &pre, &r2), kNoErr);
    }
    std::vector<uint8_t> file = FileRecord(true, 40);
    uint8_t* fork = file.data() + (c.forkType == 0xFF ? hfspluscat::kResourceFork : hfspluscat::kDataFork);
    SetFork(fork, c.logical, c.totalBlocks, c.extents);
    ForkWalkResult data, resource;
    ASSERT_EQ(fresh.CheckFileForks(file.data(), 40, 40, -1, -1, c.testOnly, &data, &resource), kNoErr);
    const ForkWalkResult& r = c.forkType == 0xFF ? resource : data;
    EXPECT_EQ(ForkExtents(fork), c.kept);
    EXPECT_EQ(r.blocks, c.blocks);
    EXPECT_EQ(LoadU32(fork + hfsplusfork::kTotalBlocks), c.blocks);
    EXPECT_EQ(LoadU64(fork + hfsplusfork::kLogicalSize), c.logicalAfter);
    EXPECT_EQ(r.bad, c.bad);
    EXPECT_EQ(r.beyond, c.beyond);
    EXPECT_EQ(r.largeResourceTrim, c.largeTrim);
    EXPECT_EQ(r.overlap, c.testOnly);
    if (!c.testOnly) {
      for (const BuilderExtent& e : c.kept) EXPECT_TRUE(BitSet(fresh, e.startBlock + e.blockCount - 1));
      EXPECT_FALSE(BitSet(fresh, 200));
    }
  }
}

// A damaged count or record start told by the fork's other records: one case of a table run
// on HFS Plus (eight extents a record, 32-bit fields) and on HFS (three, 16-bit fields). Every
// fork starts with a full record of one-block extents at 100, 102, ...; the overflow records
// follow. A trimmed record is one the scavenger cut at a bad extent, keeping the start of an
// extent whose count failed with a count of 0.
struct Overflow {
  uint32_t start;
  Extents extents;
  bool trimmed = false;
  bool salvagedList = false;
  bool startLost = false;  // salvaged with a key start past the volume's end
  bool forkLost = false;   // salvaged with a damaged fork type
};
struct ToldCase {
  const char* what;
  Extents first;  // empty: the full record of one-block extents
  std::vector<Overflow> overflow;
  uint32_t totalBlocks;
  bool sizeIsEvidence;  // the logical size needs every block of totalBlocks
  Extents firstAfter;   // empty: as it was
  std::vector<std::pair<uint32_t, Extents>> written;  // the overflow records of the new tree
  uint32_t blocks;
  bool repaired, bad;
};

// Runs each case in test mode and claiming, on a fresh volume of the format.
void RunToldCases(bool hfsPlus, const std::vector<ToldCase>& cases) {
  const uint32_t blockSize = hfsPlus ? 1024 : 512;
  const size_t perRecord = hfsPlus ? 8 : 3;
  const uint32_t dataSize = hfsPlus ? 64 : 12;
  const auto key = [&](uint32_t start) {
    std::vector<uint8_t> k(hfsPlus ? 12 : 8, 0);
    hfskey::MakeExtentKey(hfsPlus, 0, 40, start, k.data());
    return k;
  };
  const auto extentsOf = [&](const uint8_t* data) {
    BuilderExtent loaded[8] = {};
    LoadBuilderExtents(hfsPlus, data, loaded);
    Extents out;
    for (size_t i = 0; i < perRecord; ++i)
      if (loaded[i].blockCount) out.push_back(loaded[i]);
    return out;
  };
  const auto store = [&](const Extents& extents, uint8_t* data) {
    BuilderExtent record[8] = {};
    std::copy(extents.begin(), extents.end(), record);
    StoreBuilderExtents(hfsPlus, record, data);
  };
  for (const ToldCase& c : cases) {
    SCOPED_TRACE(c.what);
    DirectoryBuilderClass fresh;
    TestVolume v{hfsPlus, blockSize, hfsPlus ? 32768u : 4096u};
    v.results.mExtentRecords = NewRecordList(1);
    v.results.mSalvagedExtentRecords = NewRecordList(1);
    v.AttachWithTrees(fresh);
    // New entries go to the head of a list: add in reverse to meet them in the table's order.
    for (auto o = c.overflow.rbegin(); o != c.overflow.rend(); ++o) {
      uint8_t data[64] = {};
      store(o->extents, data);
      const std::vector<uint8_t> k = key(o->start);
      ASSERT_EQ(MakeScavengedEntry(o->salvagedList ? v.results.mSalvagedExtentRecords : v.results.mExtentRecords,
                                   k.data(), uint32_t(k.size()), data, dataSize, 6,
                                   uint16_t((o->trimmed ? kExtentsTrimmedFlag : 0) |
                                            (o->startLost ? kExtentKeyStartLostFlag : 0) |
                                            (o->forkLost ? kExtentKeyForkLostFlag : 0))),
                kNoErr);
    }
    Extents first = c.first;
    if (first.empty())
      for (uint32_t i = 0; i < perRecord; ++i) first.push_back({100 + 2 * i, 1});
    const uint64_t logical = c.sizeIsEvidence ? uint64_t(c.totalBlocks) * blockSize - 100
                                              : uint64_t(c.totalBlocks - 2) * blockSize;
    std::vector<uint8_t> file = FileRecord(hfsPlus, 40);
    if (hfsPlus) {
      SetFork(file.data() + hfspluscat::kDataFork, logical, c.totalBlocks, first);
    } else {
      store(first, file.data() + hfscat::kDataExtents);
      StoreU32(file.data() + hfscat::kDataLogicalLength, uint32_t(logical));
      StoreU32(file.data() + hfscat::kDataPhysicalLength, c.totalBlocks * blockSize);
    }
    const size_t extentsAt = hfsPlus ? hfspluscat::kDataFork + hfsplusfork::kExtents : hfscat::kDataExtents;

    for (bool testOnly : {true, false}) {
      SCOPED_TRACE(testOnly ? "test mode" : "claim");
      std::vector<uint8_t> copy = file;
      const uint32_t freeBefore = fresh.FreeBlocks();
      ForkWalkResult data, resource;
      ASSERT_EQ(fresh.CheckFileForks(copy.data(), 40, 70, -1, -1, testOnly, &data, &resource), kNoErr);
      EXPECT_EQ(data.blocks, c.blocks);
      EXPECT_EQ(data.repaired, c.repaired);
      EXPECT_EQ(data.bad, c.bad);
      // A fork that ends short of its size without a bad extent has lost a record.
      EXPECT_EQ(data.missing, !c.bad && c.blocks < c.totalBlocks && c.sizeIsEvidence);
      EXPECT_FALSE(data.overlap);
      EXPECT_EQ(extentsOf(copy.data() + extentsAt), c.firstAfter.empty() ? first : c.firstAfter);
      if (testOnly) continue;
      if (hfsPlus)
        EXPECT_EQ(LoadU32(copy.data() + hfspluscat::kDataFork + hfsplusfork::kTotalBlocks), c.blocks);
      else
        EXPECT_EQ(LoadU32(copy.data() + hfscat::kDataPhysicalLength), c.blocks * blockSize);
      std::vector<std::pair<uint32_t, Extents>> written;
      for (const Leaf& leaf : Leaves(fresh.StateForTests().mExtentsTree)) {
        ASSERT_GE(leaf.key.size(), hfsPlus ? 12u : 8u);
        ASSERT_GE(leaf.data.size(), dataSize);
        EXPECT_EQ(LoadU32(leaf.key.data() + (hfsPlus ? hfskey::kPlusExtFileID : hfskey::kHFSExtFileID)), 70u);
        written.push_back({hfsPlus ? LoadU32(leaf.key.data() + hfskey::kPlusExtStartBlock)
                                   : LoadU16(leaf.key.data() + hfskey::kHFSExtStartBlock),
                           extentsOf(leaf.data.data())});
      }
      EXPECT_EQ(written, c.written);
      // Every block placed is claimed, and nothing past the fork's places.
      for (const auto& [start, extents] : c.written)
        for (const BuilderExtent& e : extents) EXPECT_TRUE(BitSet(fresh, e.startBlock + e.blockCount - 1));
      EXPECT_EQ(fresh.FreeBlocks(), freeBefore - c.blocks);
    }
  }
}

TEST_F(ForkWalkTest, TellsADamagedCountOrRecordStartFromTheForksOtherRecords) {
  // Every fork starts with a full record of eight one-block extents at 100, 102, ... 114 (8
  // blocks).
  // Only a full record has a next one: a lost count followed by seven sound extents (10 blocks
  // besides the lost 4), and the same as the last record of a fork.
  const Extents lost{{200, 2}, {300, 0}, {400, 3}, {410, 1}, {412, 1}, {414, 1}, {416, 1}, {418, 1}};
  const Extents told{{200, 2}, {300, 4}, {400, 3}, {410, 1}, {412, 1}, {414, 1}, {416, 1}, {418, 1}};
  const Extents lostLast{{200, 2}, {300, 0}, {400, 3}};
  const Extents toldLast{{200, 2}, {300, 4}, {400, 3}};
  Extents grown, mended, moved;
  for (uint32_t i = 0; i < 8; ++i) {
    grown.push_back({200 + 2 * i, i == 2 ? 50u : 1u});
    mended.push_back({200 + 2 * i, 1});
    moved.push_back({600 + 2 * i, 1});
  }
  RunToldCases(
      true,
      {
          {"a lost middle count told by the next record's start", {}, {{8, lost, true}, {22, {{500, 5}}}}, 27, true,
           {}, {{8, told}, {22, {{500, 5}}}}, 27, true, false},
          {"a lost middle count told by the fork's size", {}, {{8, lostLast, true}}, 17, true, {}, {{8, toldLast}}, 17,
           true, false},
          {"a lost last count told by the fork's size", {}, {{8, {{200, 2}, {300, 0}}, true}}, 14, true, {},
           {{8, {{200, 2}, {300, 4}}}}, 14, true, false},
          {"a lost count that nothing tells", {}, {{8, lostLast, true}}, 17, false, {}, {{8, {{200, 2}}}}, 10, false,
           true},
          {"a told count that would share the fork's own blocks", {}, {{8, {{200, 2}, {300, 0}, {302, 3}}, true}}, 17,
           true, {}, {{8, {{200, 2}}}}, 10, false, true},
          {"a next record starting past the fork's size tells nothing", {}, {{8, lost, true}, {40, {{500, 5}}}}, 27,
           true, {}, {{8, {{200, 2}}}}, 10, false, true},
          {"a count grown over the fork's own later extents", {}, {{8, grown}, {16, {{500, 5}}, false, true}}, 21,
           true, {}, {{8, mended}, {16, {{500, 5}}}}, 21, true, false},
          {"a grown count in the fork's own record", {{100, 4}, {200, 40}, {220, 3}}, {}, 10, true,
           {{100, 4}, {200, 3}, {220, 3}}, {}, 10, true, false},
          {"shared blocks that no single count explains", {{100, 4}, {200, 5}, {203, 5}}, {}, 6, true, {{100, 4}}, {},
           4, false, true},
          {"a record whose key start was damaged", {}, {{9, moved}, {16, {{300, 2}}}}, 18, true, {},
           {{8, moved}, {16, {{300, 2}}}}, 18, true, false},
          {"a record whose key start lay past the volume", {}, {{16, {{300, 2}}}, {40000, moved, false, true, true}},
           18, true, {}, {{8, moved}, {16, {{300, 2}}}}, 18, true, false},
          {"a record whose fork type was damaged", {}, {{8, moved, false, false, false, true}, {16, {{300, 2}}}}, 18,
           true, {}, {{8, moved}, {16, {{300, 2}}}}, 18, true, false},
          {"a record whose fork type was damaged starting elsewhere", {}, {{9, moved, false, false, false, true}}, 16,
           true, {}, {}, 8, false, false},
          {"a damaged key start with no place that fits", {}, {{9, {{200, 3}}}, {20, {{300, 2}}}}, 13, true, {}, {},
           8, false, false},
          {"two records that fit tell nothing", {}, {{9, {{200, 3}}}, {40, {{600, 3}}}}, 11, true, {}, {}, 8, false,
           false},
          {"a stale copy of a walked record is not the next", {}, {{8, moved}, {8, {{900, 2}}, false, true}}, 18, true,
           {}, {{8, moved}}, 16, false, false},
          // Entries past the fork's size that no block of the fork can be in: the extents before
          // them hold the whole fork, which keeps its data.
          {"an unused entry damaged to start 0 and a huge count", {{100, 4}, {0, 872415232}}, {}, 4, true, {{100, 4}},
           {}, 4, true, false},
          {"an unused entry running past the volume's end", {{100, 4}, {300, 40000}, {500, 2}}, {}, 4, true,
           {{100, 4}}, {}, 4, true, false},
          {"an unused entry on the fork's own blocks", {{100, 3}, {200, 1}, {101, 2}}, {}, 4, true,
           {{100, 3}, {200, 1}}, {}, 4, true, false},
          {"an unused entry of an overflow record", {}, {{8, {{200, 2}, {0, 99999}}}}, 10, true, {}, {{8, {{200, 2}}}},
           10, true, false},
      });
}

TEST_F(ForkWalkTest, TellsADamagedCountOrRecordStartOnHFS) {
  // HFS records hold three extents of 16-bit starts and counts: every fork starts with one-block
  // extents at 100, 102 and 104 (3 blocks), and a record is full at its third extent.
  const Extents lost{{200, 2}, {300, 0}, {400, 3}};
  const Extents told{{200, 2}, {300, 4}, {400, 3}};
  const Extents moved{{600, 1}, {602, 1}, {604, 1}};
  const Extents grown{{200, 1}, {202, 50}, {204, 1}};
  const Extents mended{{200, 1}, {202, 1}, {204, 1}};
  RunToldCases(
      false,
      {
          {"a lost middle count told by the next record's start", {}, {{3, lost, true}, {12, {{500, 5}}}}, 17, true,
           {}, {{3, told}, {12, {{500, 5}}}}, 17, true, false},
          {"a lost middle count of the last record told by the fork's size", {}, {{3, lost, true}}, 12, true, {},
           {{3, told}}, 12, true, false},
          {"a lost last count told by the fork's size", {}, {{3, {{200, 2}, {300, 0}}, true}}, 9, true, {},
           {{3, {{200, 2}, {300, 4}}}}, 9, true, false},
          {"a lost count that nothing tells", {}, {{3, lost, true}}, 12, false, {}, {{3, {{200, 2}}}}, 5, false, true},
          {"a told count that would share the fork's own blocks", {}, {{3, {{200, 2}, {300, 0}, {302, 3}}, true}}, 12,
           true, {}, {{3, {{200, 2}}}}, 5, false, true},
          {"a told count past the volume's end", {}, {{3, {{200, 2}, {4090, 0}}, true}}, 15, true, {},
           {{3, {{200, 2}}}}, 5, false, true},
          {"a next record starting past the fork's size tells nothing", {}, {{3, lost, true}, {40, {{500, 5}}}}, 17,
           true, {}, {{3, {{200, 2}}}}, 5, false, true},
          {"a count grown over the fork's own later extents", {}, {{3, grown}, {6, {{500, 5}}, false, true}}, 11, true,
           {}, {{3, mended}, {6, {{500, 5}}}}, 11, true, false},
          {"a grown count in the fork's own record", {{100, 4}, {200, 40}, {220, 3}}, {}, 10, true,
           {{100, 4}, {200, 3}, {220, 3}}, {}, 10, true, false},
          {"shared blocks that no single count explains", {{100, 4}, {200, 5}, {203, 5}}, {}, 6, true, {{100, 4}}, {},
           4, false, true},
          {"a record whose key start was damaged", {}, {{4, moved}, {6, {{300, 2}}}}, 8, true, {},
           {{3, moved}, {6, {{300, 2}}}}, 8, true, false},
          {"a record whose key start lay past the volume", {}, {{6, {{300, 2}}}, {40000, moved, false, true, true}}, 8,
           true, {}, {{3, moved}, {6, {{300, 2}}}}, 8, true, false},
          {"a record whose fork type was damaged", {}, {{3, moved, false, false, false, true}, {6, {{300, 2}}}}, 8,
           true, {}, {{3, moved}, {6, {{300, 2}}}}, 8, true, false},
          {"a record whose fork type was damaged starting elsewhere", {}, {{4, moved, false, false, false, true}}, 6,
           true, {}, {}, 3, false, false},
          {"a damaged key start with no place that fits", {}, {{4, {{200, 3}}}, {20, {{300, 2}}}}, 8, true, {}, {}, 3,
           false, false},
          {"two records that fit tell nothing", {}, {{4, {{200, 3}}}, {40, {{600, 3}}}}, 6, true, {}, {}, 3, false,
           false},
          {"a stale copy of a walked record is not the next", {}, {{3, moved}, {3, {{900, 2}}, false, true}}, 8, true,
           {}, {{3, moved}}, 6, false, false},
          {"an unused entry running past the volume's end", {{100, 4}, {0, 60000}}, {}, 4, true, {{100, 4}}, {}, 4,
           true, false},
          {"an unused entry on the fork's own blocks", {{100, 4}, {102, 2}}, {}, 4, true, {{100, 4}}, {}, 4, true,
           false},
      });
}

TEST_F(ForkWalkTest, AnExtentInTheVolumesFreeSpaceBesideExtentsInUseMarksTheForkDamaged) {
  // The fork is claimed whole either way: the flag only says that one of its starts is wrong.
  struct Case {
    const char* what;
    Extents first;                 // the catalog record's extents
    Extents overflow;              // a record at the first record's end; empty: none
    std::optional<Extents> inUse;  // what the volume's own bitmap marks in use; none: not known
    uint32_t fileID;
    bool inFreeSpace;
  };
  Extents eight;
  for (uint32_t i = 0; i < 8; ++i) eight.push_back({100 + 2 * i, 1});
  Extents eightInUse = eight;
  eightInUse.push_back({500, 2});
  const Case cases[] = {
      {"a middle extent in free space", {{100, 4}, {300, 2}, {200, 3}}, {}, Extents{{100, 4}, {200, 3}}, 40, true},
      {"an overflow record's extent in free space", eight, {{300, 2}, {500, 2}}, eightInUse, 40, true},
      {"every extent in free space (a bitmap that lost its marks)", {{100, 4}, {300, 2}, {200, 3}}, {}, Extents{},
       40, false},
      {"an extent partly in free space", {{100, 4}, {300, 2}, {200, 3}}, {}, Extents{{100, 4}, {300, 1}, {200, 3}},
       40, false},
      {"a fork of one extent in free space", {{300, 2}}, {}, Extents{{100, 4}}, 40, false},
      {"every extent in use", {{100, 4}, {300, 2}, {200, 3}}, {}, Extents{{100, 4}, {300, 2}, {200, 3}}, 40,
       false},
      {"the volume's bitmap not known", {{100, 4}, {300, 2}, {200, 3}}, {}, std::nullopt, 40, false},
      {"a special file's fork", {{100, 4}, {300, 2}, {200, 3}}, {}, Extents{{100, 4}, {200, 3}}, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirectoryBuilderClass fresh;
    TestVolume v{true, 1024, 32768};
    v.results.mExtentRecords = NewRecordList(1);
    v.results.mSalvagedExtentRecords = NewRecordList(1);
    v.AttachWithTrees(fresh);
    if (!c.overflow.empty()) AddOverflow(v.results.mExtentRecords, 0, c.fileID, 8, c.overflow);
    if (c.inUse) {
      fresh.StateForTests().mVolumeBitmap.assign(32768 / 8, 0);
      for (const BuilderExtent& e : *c.inUse)
        for (uint64_t block = e.startBlock; block < e.startBlock + e.blockCount; ++block)
          fresh.StateForTests().mVolumeBitmap[block >> 3] |= uint8_t(0x80u >> (block & 7));
    }
    uint32_t blocks = 0;
    for (const Extents* extents : {&c.first, &c.overflow})
      for (const BuilderExtent& e : *extents) blocks += e.blockCount;
    std::vector<uint8_t> file = FileRecord(true, c.fileID);
    SetFork(file.data() + hfspluscat::kDataFork, uint64_t(blocks) * 1024 - 100, blocks, c.first);
    for (bool testOnly : {true, false}) {
      SCOPED_TRACE(testOnly ? "test mode" : "claim");
      std::vector<uint8_t> copy = file;
      ForkWalkResult data, resource;
      ASSERT_EQ(fresh.CheckFileForks(copy.data(), c.fileID, c.fileID, -1, -1, testOnly, &data, &resource), kNoErr);
      EXPECT_EQ(data.inFreeSpace, c.inFreeSpace);
      EXPECT_EQ(data.blocks, blocks);
      EXPECT_FALSE(data.bad || data.missing || data.overlap || data.beyond);
      EXPECT_EQ(ForkExtents(copy.data() + hfspluscat::kDataFork), c.first);
      if (testOnly) continue;
      for (const Extents* extents : {&c.first, &c.overflow})
        for (const BuilderExtent& e : *extents) EXPECT_TRUE(BitSet(fresh, e.startBlock + e.blockCount - 1));
    }
  }
}

TEST_F(ForkWalkTest, PlacesTheBadBlockFileAndDropsARecordThatOverlapsAnother) {
  // New entries go to the head of a list: the records are met as 500, 600, then 501.
  AddOverflow(vol.results.mExtentRecords, 0, 5, 3, {{600, 2}});
  AddOverflow(vol.results.mExtentRecords, 0, 5, 0, {{500, 3}});
  AddOverflow(vol.results.mSalvagedExtentRecords, 0, 5, 0, {{501, 1}});
  StoreU32(vol.header.data() + vhdr::kAttributes, 0x100);
  // The catalog file's own extents lie across one bad block: stage 7 meets the overlap.
  SetFork(vol.header.data() + vhdr::kCatalogFile, 4 * 4096, 4, {{598, 4}});
  SetFork(vol.header.data() + vhdr::kExtentsFile, 2 * 4096, 2, {{50, 2}});
  RecordingSink sink;
  DirectoryBuilderClass p;
  vol.Attach(p);
  ManualClockScope clock;
  ASSERT_EQ(p.RunBuildPipeline(&vol.results, DirectoryBuilderClass::Stage::MarkSpecialFileForks), kNoErr);
  EXPECT_EQ(p.FailedStage(), 0);
  std::vector<Leaf> leaves = Leaves(p.StateForTests().mExtentsTree);
  ASSERT_EQ(leaves.size(), 2u);
  leaves[0].key.resize(12);
  leaves[1].key.resize(12);
  EXPECT_EQ(leaves[0].key, ExtentKey(0, 5, 0));
  EXPECT_EQ(LoadU32(leaves[0].data.data()), 500u);
  EXPECT_EQ(leaves[1].key, ExtentKey(0, 5, 3));
  EXPECT_EQ(LoadU32(leaves[1].data.data()), 600u);
  EXPECT_EQ(vol.results.mExtentRecords->Count() + vol.results.mSalvagedExtentRecords->Count(), 0u);
  EXPECT_EQ(LoadU32(vol.header.data() + vhdr::kAttributes), 0x300u);
  EXPECT_TRUE(p.StateForTests().mSevereAllocationDamage);
  for (uint64_t block : {50, 51, 500, 502, 598, 601}) EXPECT_TRUE(BitSet(p, block)) << block;
}

TEST_F(ForkWalkTest, TheSparedAttributeStaysClearWithoutBadBlocksAndSoundSpecialFilesAreQuiet) {
  StoreU32(vol.header.data() + vhdr::kAttributes, 0x200);
  SetFork(vol.header.data() + vhdr::kCatalogFile, 4 * 4096, 4, {{20, 4}});
  SetFork(vol.header.data() + vhdr::kExtentsFile, 2 * 4096, 2, {{50, 2}});
  SetFork(vol.header.data() + vhdr::kAllocationFile, 4096, 1, {{1, 1}});
  // The startup file runs past the volume's end: cut there, its size reported.
  SetFork(vol.header.data() + vhdr::kStartupFile, 8 * 4096, 8, {{4090, 8}});
  RecordingSink sink;
  DirectoryBuilderClass p;
  vol.Attach(p);
  ManualClockScope clock;
  ASSERT_EQ(p.RunBuildPipeline(&vol.results, DirectoryBuilderClass::Stage::MarkSpecialFileForks), kNoErr);
  EXPECT_EQ(LoadU32(vol.header.data() + vhdr::kAttributes), 0u);
  EXPECT_TRUE(p.StateForTests().mSevereAllocationDamage);
  EXPECT_EQ(LoadU32(vol.header.data() + vhdr::kStartupFile + hfsplusfork::kTotalBlocks), 5u);
  EXPECT_EQ(LoadU64(vol.header.data() + vhdr::kStartupFile + hfsplusfork::kLogicalSize), 5u * 4096);
  EXPECT_EQ(LoadU32(vol.header.data() + vhdr::kCatalogFile + hfsplusfork::kTotalBlocks), 4u);
  // Only the startup file (7) is reported.
  std::vector<std::string> files;
  for (const std::string& line : sink.lines)
    if (line.rfind("file ", 0) == 0) files.push_back(line);
  EXPECT_EQ(files, std::vector<std::string>({"file 7", "file 7"}));
  EXPECT_EQ(p.FreeBlocks(), 4096u - 2 - 4 - 2 - 1 - 5);
}

}  // namespace
