// Extent records, fork data, bitmap bits, block-size arithmetic and the volume header
// plausibility test.
#include <gtest/gtest.h>

#include <cstring>

#include "hfs/BitmapBits.h"
#include "core/ByteOrder.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"

namespace {

// Value-initialisation leaves the extents not given as {0, 0}, which is how a record shows that it
// has ended. The list may hold at most eight extents, because the index is not checked.
HFSPlusExtentRecord Record(std::initializer_list<HFSPlusExtentDescriptor> extents) {
  HFSPlusExtentRecord r{};
  size_t i = 0;
  for (const auto& e : extents) r[i++] = e;
  return r;
}

TEST(BitmapBits, MostSignificantBitFirst) {
  struct Case {
    uint64_t bit;
    size_t byte;
    uint8_t mask;
  };
  // Bit 9 lies in byte 9 / 8 = 1 and is the second from the top there, 0x80 >> 1 = 0x40. The last
  // case needs a bit number above 16 bits: byte 2^17, mask 0x80 >> 5 = 0x04.
  const Case cases[] = {{0, 0, 0x80}, {7, 0, 0x01}, {8, 1, 0x80}, {9, 1, 0x40}, {(1ull << 20) + 5, 1ull << 17, 0x04}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    // One byte more than the bit needs, because the test also reads the next bit: for bit 7 that
    // is bit 8, in the following byte.
    const size_t size = c.byte + 2;
    std::vector<uint8_t> map(size, 0);
    SetBit(map.data(), c.bit);
    EXPECT_EQ(map[c.byte], c.mask);
    EXPECT_TRUE(TestBit(map.data(), c.bit));
    EXPECT_FALSE(TestBit(map.data(), c.bit + 1));
    std::vector<uint8_t> full(size, 0xFF);
    ClearBit(full.data(), c.bit);
    // The complement is computed as an int, so it is cut back to eight bits before the comparison.
    EXPECT_EQ(full[c.byte], uint8_t(~c.mask));
    EXPECT_FALSE(TestBit(full.data(), c.bit));
  }
}

TEST(BlockSizes, PowersMultiplesAndTheSmallestBlockSize) {
  // Zero passes as a power of two, so a caller that cannot use zero has to test for it separately.
  EXPECT_TRUE(IsPowerOfTwo(0));
  EXPECT_TRUE(IsPowerOfTwo(1));
  EXPECT_TRUE(IsPowerOfTwo(0x80000000u));
  EXPECT_FALSE(IsPowerOfTwo(12));
  EXPECT_TRUE(IsPowerOfTwo64(1ull << 40));
  EXPECT_FALSE(IsPowerOfTwo64((1ull << 40) + 1));
  EXPECT_TRUE(IsMultipleOf512(0));
  EXPECT_TRUE(IsMultipleOf512(4096));
  EXPECT_FALSE(IsMultipleOf512(4097));

  struct Case {
    uint32_t sectorSize;
    uint64_t sectors;
    uint32_t blockSize;
    uint64_t leftover;
  };
  // The block count has to fit in 32 bits. 2^36 sectors of 512 bytes are 2^45 bytes: blocks of
  // 8192 would give 2^32, one too many, so 16384 is the answer. Leftover sectors do not fill a
  // block: 1003 sectors at 8 per block are 125 blocks and 3 sectors.
  const Case cases[] = {
      {512, (1ull << 33) + 5, 4096, 5},
      {512, 1ull << 36, 16384, 0},
      {512, 1000, 4096, 0},
      {512, 1003, 4096, 3},
      {4096, (1ull << 32) + 1, 8192, 1},
      {8192, 10, 8192, 0},         // sectors larger than 4096 bytes
      {0, 10, 0, 0},               // no sector size, no answer
      {512, ~0ull, 0, 0},          // no block size up to 2 GiB is large enough
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    const MinimumBlockSize m = GetMinimumBlockSize(c.sectorSize, c.sectors);
    EXPECT_EQ(m.blockSize, c.blockSize);
    EXPECT_EQ(m.leftoverSectors, c.leftover);
  }
}

TEST(ExtentRecords, ValidityTable) {
  struct Case {
    const char* what;
    HFSPlusExtentRecord extents;
    // How many leading extents are looked at; with 1, the gap and the third extent of the same
    // record no longer matter.
    size_t count;
    uint32_t totalBlocks;
    // A limit of 0 does not restrict the record: the cases with 0 here accept 20480 bytes and
    // more.
    uint64_t byteLimit;
    uint64_t forkBytes;
    bool valid;
  };
  // With 4096-byte blocks, {10, 5} holds 20480 bytes, and a record that ends early must match the
  // fork's size exactly. A full record may hold less than the fork, 32768 of 40960 bytes, as
  // further extents can be in the overflow file, but not more. The first two rows give the size
  // that fits their block sum, 8 and 6 blocks, so the gap and the second extent at block 0 are
  // what gets them refused.
  const Case cases[] = {
      {"a gap before a later extent", Record({{10, 5}, {0, 0}, {20, 3}}), 8, 100, 0, 32768, false},
      {"two extents at block 0", Record({{0, 4}, {0, 2}}), 8, 100, 0, 24576, false},
      {"one extent at block 0", Record({{0, 4}, {50, 2}}), 8, 100, 0, 24576, true},
      {"ended, exact size", Record({{10, 5}}), 8, 100, 0, 20480, true},
      {"ended, one byte short", Record({{10, 5}}), 8, 100, 0, 20479, false},
      {"ended, a block more", Record({{10, 5}}), 8, 100, 0, 24576, false},
      {"full record, more in overflow", Record({{1, 1}, {3, 1}, {5, 1}, {7, 1}, {9, 1}, {11, 1}, {13, 1}, {15, 1}}), 8, 100, 0, 40960, true},
      {"full record, too few bytes", Record({{1, 1}, {3, 1}, {5, 1}, {7, 1}, {9, 1}, {11, 1}, {13, 1}, {15, 1}}), 8, 100, 0, 32767, false},
      {"start at the total", Record({{100, 1}}), 8, 100, 0, 4096, false},
      {"counts above the total", Record({{10, 60}, {80, 50}}), 8, 100, 0, 110 * 4096, false},
      {"empty extent with a start", Record({{10, 5}, {7, 0}}), 8, 100, 0, 20480, false},
      {"within the byte limit", Record({{10, 5}}), 8, 100, 20480, 0, true},
      {"over the byte limit", Record({{10, 5}}), 8, 100, 20479, 0, false},
      {"only the first count extents", Record({{10, 5}, {0, 0}, {20, 3}}), 1, 100, 0, 20480, true},
      {"empty record, empty fork", Record({}), 8, 100, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsValidExtentRecord(c.extents, c.count, c.totalBlocks, 4096, c.byteLimit, c.forkBytes), c.valid);
  }
  // HFS records are widened first.
  const HFSExtentRecord hfs = {{{10, 5}, {0, 0}, {20, 3}}};
  // With three extents the gap is seen and refused; with one, five blocks of 512 bytes match the
  // fork size.
  EXPECT_FALSE(IsValidHFSExtentRecord(hfs, 3, 100, 512, 0, 5 * 512));
  EXPECT_TRUE(IsValidHFSExtentRecord(hfs, 1, 100, 512, 0, 5 * 512));
}

TEST(ExtentRecords, IntersectionTable) {
  struct Case {
    HFSPlusExtentDescriptor a, b;
    bool overlaps;
    HFSPlusExtentDescriptor overlap, before, after;
  };
  // The part before runs from the lower start to the higher start, the part after from the lower
  // end to the higher end, whichever extent they come from. {10, 10} and {12, 3} share 12 to 14,
  // leaving 10 to 11 and 15 to 19. Extents that only touch do not overlap and come back whole, in
  // ascending order. In the last row both end at 2^32, so the start of the empty part after wraps
  // to 0.
  const Case cases[] = {
      {{10, 10}, {15, 10}, true, {15, 5}, {10, 5}, {20, 5}},
      {{15, 10}, {10, 10}, true, {15, 5}, {10, 5}, {20, 5}},
      {{10, 5}, {15, 5}, false, {0, 0}, {10, 5}, {15, 5}},
      {{15, 5}, {10, 5}, false, {0, 0}, {10, 5}, {15, 5}},
      {{10, 10}, {12, 3}, true, {12, 3}, {10, 2}, {15, 5}},
      {{10, 5}, {10, 5}, true, {10, 5}, {10, 0}, {15, 0}},
      {{10, 0}, {10, 5}, false, {0, 0}, {10, 5}, {10, 5}},  // equal starts: both parts name b
      {{0xFFFFFFF0u, 0x10}, {0xFFFFFFF8u, 8}, true, {0xFFFFFFF8u, 8}, {0xFFFFFFF0u, 8}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a.startBlock) + "+" + std::to_string(c.a.blockCount) + " / " +
                 std::to_string(c.b.startBlock) + "+" + std::to_string(c.b.blockCount));
    // No case expects {1, 1}, so an output left unwritten shows up, also when there is no overlap.
    HFSPlusExtentDescriptor overlap{1, 1}, before{1, 1}, after{1, 1};
    EXPECT_EQ(IntersectExtents(c.a, c.b, &overlap, &before, &after), c.overlaps);
    EXPECT_EQ(overlap, c.overlap);
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(after, c.after);
  }
}

TEST(ExtentRecords, RecordAndForkOperations) {
  // The count 0x10002 does not fit in 16 bits, which the narrowing to HFS below relies on.
  const HFSPlusExtentRecord r = Record({{10, 5}, {30, 0x10002}});
  EXPECT_FALSE(IsExtentRecordEmpty(r));
  EXPECT_TRUE(ExtentRecordHasBlocks(r));
  EXPECT_EQ(SumExtentBlocks(r), 5u + 0x10002u);
  EXPECT_TRUE(IsExtentRecordEmpty(Record({})));
  // A start without a count makes a record that is not empty and yet has no blocks; the two tests
  // are not opposites.
  const HFSPlusExtentRecord startsOnly = Record({{10, 0}});
  EXPECT_FALSE(IsExtentRecordEmpty(startsOnly));
  EXPECT_FALSE(ExtentRecordHasBlocks(startsOnly));
  HFSPlusExtentRecord copy = Record({{1, 1}, {2, 2}, {3, 3}});
  CopyExtents(r, copy, 1);
  EXPECT_EQ(copy, Record({{10, 5}, {2, 2}, {3, 3}}));
  // A count above eight must stop at the end of the record.
  CopyExtents(r, copy, 99);
  EXPECT_TRUE(ExtentRecordsEqual(copy, r));
  ClearExtentRecord(copy);
  EXPECT_TRUE(IsExtentRecordEmpty(copy));

  // HFS narrows to the low 16 bits and widens with zeroes.
  const HFSExtentRecord narrow = HFSPlusToHFSExtentRecord(r);
  EXPECT_EQ(narrow[0], (HFSExtentDescriptor{10, 5}));
  // 0x10002 & 0xFFFF = 2, so the sum below is 5 + 2 = 7 and widening again cannot restore the lost
  // half.
  EXPECT_EQ(narrow[1], (HFSExtentDescriptor{30, 2}));
  EXPECT_EQ(SumHFSExtentBlocks(narrow), 7u);
  const HFSPlusExtentRecord wide = HFSToHFSPlusExtentRecord(narrow);
  EXPECT_EQ(wide, Record({{10, 5}, {30, 2}}));
  HFSExtentRecord hfsCopy{};
  EXPECT_TRUE(IsHFSExtentRecordEmpty(hfsCopy));
  CopyHFSExtents(narrow, hfsCopy, 1);
  EXPECT_FALSE(HFSExtentRecordsEqual(hfsCopy, narrow));
  EXPECT_TRUE(HFSExtentRecordHasBlocks(hfsCopy));
  ClearHFSExtentRecord(hfsCopy);
  EXPECT_FALSE(HFSExtentRecordHasBlocks(hfsCopy));

  HFSPlusForkData a;
  a.logicalSize = 1ull << 40;
  a.clumpSize = 65536;
  a.totalBlocks = 7;
  a.extents = r;
  HFSPlusForkData b;
  // The count limits the extents alone; the sizes are copied whatever it is.
  CopyForkData(a, b, 1);
  EXPECT_FALSE(ForkDataEqual(a, b));
  EXPECT_EQ(b.logicalSize, a.logicalSize);
  EXPECT_EQ(b.extents[0], a.extents[0]);
  EXPECT_EQ(b.extents[1], (HFSPlusExtentDescriptor{0, 0}));
  CopyForkData(a, b, 8);
  EXPECT_TRUE(ForkDataEqual(a, b));
  ClearForkData(b);
  EXPECT_EQ(b.logicalSize, 0u);
  EXPECT_TRUE(IsExtentRecordEmpty(b.extents));

  // Through a host-order buffer and back.
  uint8_t buffer[hfsplusfork::kSize];
  StoreHFSPlusForkData(buffer, a);
  // The second extent starts 8 bytes into the extents, and the buffer is in host order, as after a
  // swap from disk.
  EXPECT_EQ(LoadU32(buffer + hfsplusfork::kExtents + 8), 30u);
  EXPECT_TRUE(ForkDataEqual(LoadHFSPlusForkData(buffer), a));
  uint8_t hfsBuffer[hfsext::kRecordSize];
  StoreHFSExtentRecord(hfsBuffer, narrow);
  EXPECT_EQ(LoadHFSExtentRecord(hfsBuffer), narrow);
}

TEST(VolumeHeaderPlausibility, Table) {
  // A host-order header that passes; each case then changes one field at most, so a refusal points
  // to that field.
  auto header = [] {
    std::vector<uint8_t> h(512, 0);
    StoreU16(h.data() + vhdr::kSignature, vhdr::kHFSPlusSignature);
    StoreU32(h.data() + vhdr::kBlockSize, 4096);
    StoreU32(h.data() + vhdr::kTotalBlocks, 1000);
    StoreU32(h.data() + vhdr::kFreeBlocks, 900);
    for (size_t fork : {vhdr::kAllocationFile, vhdr::kExtentsFile, vhdr::kCatalogFile})
      StoreU32(h.data() + fork + hfsplusfork::kTotalBlocks, 10);
    return h;
  };
  struct Case {
    const char* what;
    void (*change)(uint8_t*);
    bool plausible;
  };
  // The block size must be a non-zero multiple of 512 but need not be a power of two: 1536 = 3 x
  // 512 passes, 1000 does not. Free blocks and the blocks of the extents file must stay below the
  // volume's 1000, and equality is already refused.
  const Case cases[] = {
      {"H+", [](uint8_t*) {}, true},
      {"HX", [](uint8_t* h) { StoreU16(h, vhdr::kHFSXSignature); }, true},
      {"BD", [](uint8_t* h) { StoreU16(h, mdb::kHFSSignature); }, false},
      {"block size 0", [](uint8_t* h) { StoreU32(h + vhdr::kBlockSize, 0); }, false},
      {"block size 1000", [](uint8_t* h) { StoreU32(h + vhdr::kBlockSize, 1000); }, false},
      {"block size 1536", [](uint8_t* h) { StoreU32(h + vhdr::kBlockSize, 1536); }, true},
      {"as many free blocks as blocks", [](uint8_t* h) { StoreU32(h + vhdr::kFreeBlocks, 1000); }, false},
      {"catalog without blocks", [](uint8_t* h) { StoreU32(h + vhdr::kCatalogFile + hfsplusfork::kTotalBlocks, 0); }, false},
      {"extents file as large as the volume", [](uint8_t* h) { StoreU32(h + vhdr::kExtentsFile + hfsplusfork::kTotalBlocks, 1000); }, false},
      {"allocation file without blocks", [](uint8_t* h) { StoreU32(h + vhdr::kAllocationFile + hfsplusfork::kTotalBlocks, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = header();
    c.change(h.data());
    EXPECT_EQ(IsPlausibleHFSPlusHeader(h.data()), c.plausible);
  }
}

}  // namespace
