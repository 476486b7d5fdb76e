// The index of claimed extents against a per-block model: claims by a handful of owners, at
// random or mostly one after another as files are laid out, then every look-up compared with
// the owners the model holds for that range.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "ClaimedExtentIndex.h"

namespace {

TEST(ClaimedExtentIndexTest, NamesEveryOwnerOfARangeAsAPerBlockModelDoes) {
  constexpr uint64_t kBlocks = 600;
  for (bool laidOut : {false, true})
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << (laidOut ? ", laid out" : ", random"));
    std::mt19937 random(seed);
    ClaimedExtentIndex index;
    std::vector<std::set<uint32_t>> model(kBlocks);
    uint64_t next = 0;  // where the next laid-out claim starts
    auto claim = [&] {
      const uint32_t owner = 16 + random() % 12;
      // Laid out: just after the last claim (touching it, after a gap, or crossing its last
      // blocks as a cross-linked file would), one in eight anywhere.
      const bool inOrder = laidOut && random() % 8 != 0 && next < kBlocks;
      const uint64_t shift = random() % 12;
      const uint64_t start = inOrder ? (next + shift >= 2 ? next + shift - 2 : 0) : random() % kBlocks;
      if (start >= kBlocks) return;
      const uint64_t count = std::min<uint64_t>(random() % 40, kBlocks - start);
      if (inOrder) next = start + count;
      index.Add(owner, start, count);
      for (uint64_t b = start; b < start + count; ++b) model[b].insert(owner);
    };
    auto probe = [&] {
      const uint64_t start = random() % kBlocks;
      const uint64_t count = std::min<uint64_t>(1 + random() % 60, kBlocks - start);
      std::set<uint32_t> expected;
      for (uint64_t b = start; b < start + count; ++b) expected.insert(model[b].begin(), model[b].end());
      const std::vector<uint32_t> got = index.OwnersIn(start, count);
      EXPECT_EQ(std::vector<uint32_t>(expected.begin(), expected.end()), got) << start << "+" << count;
    };
    // Claims before the first look-up, then claims between look-ups.
    for (int i = 0; i < 80; ++i) claim();
    for (int i = 0; i < 300; ++i) probe();
    for (int i = 0; i < 40; ++i) {
      claim();
      probe();
    }
    for (int i = 0; i < 300; ++i) probe();
  }
}

// A volume's worth of claims waits in several blocks of memory: every one of them is laid out,
// whether the first look-up sweeps them or they follow segments already there.
TEST(ClaimedExtentIndexTest, ManyWaitingClaimsAreAllLaidOut) {
  constexpr uint64_t kClaims = 200000;
  for (bool segmentsFirst : {false, true}) {
    SCOPED_TRACE(segmentsFirst ? "after a look-up" : "swept");
    ClaimedExtentIndex index;
    if (segmentsFirst) {
      index.Add(7, 0, 1);
      EXPECT_EQ(index.OwnersIn(0, 1), std::vector<uint32_t>({7}));
    }
    // Two blocks per file, the file's number its owner.
    for (uint64_t file = 1; file <= kClaims; ++file) index.Add(uint32_t(16 + file), 2 * file, 2);
    for (uint64_t file : {uint64_t(1), uint64_t(2), uint64_t(2730), uint64_t(2731), uint64_t(90000),
                          uint64_t(90113), kClaims - 1, kClaims}) {
      EXPECT_EQ(index.OwnersIn(2 * file + 1, 1), std::vector<uint32_t>({uint32_t(16 + file)})) << file;
    }
    EXPECT_EQ(index.OwnersIn(2, 2 * kClaims).size(), kClaims);
    EXPECT_TRUE(index.OwnersIn(2 * kClaims + 2, 10).empty());
  }
}

TEST(ClaimedExtentIndexTest, EdgesOfSegmentsAndEmptyRanges) {
  ClaimedExtentIndex index;
  index.Add(20, 10, 5);   // [10, 15)
  index.Add(21, 15, 5);   // [15, 20): touches, does not overlap
  index.Add(22, 12, 0);   // nothing
  EXPECT_EQ(index.OwnersIn(14, 1), std::vector<uint32_t>({20}));
  EXPECT_EQ(index.OwnersIn(15, 1), std::vector<uint32_t>({21}));
  EXPECT_EQ(index.OwnersIn(14, 2), std::vector<uint32_t>({20, 21}));
  EXPECT_TRUE(index.OwnersIn(20, 100).empty());
  EXPECT_TRUE(index.OwnersIn(0, 10).empty());
  EXPECT_TRUE(index.OwnersIn(12, 0).empty());
  // Past the end, after a gap; then over the last block of the last segment.
  index.Add(24, 30, 2);   // [30, 32)
  index.Add(25, 31, 3);   // [31, 34): shares block 31
  EXPECT_EQ(index.OwnersIn(31, 1), std::vector<uint32_t>({24, 25}));
  EXPECT_EQ(index.OwnersIn(30, 1), std::vector<uint32_t>({24}));
  EXPECT_EQ(index.OwnersIn(32, 5), std::vector<uint32_t>({25}));
  EXPECT_TRUE(index.OwnersIn(20, 10).empty());
  // Claiming the same blocks twice names the owner once; one extent over both splits them.
  index.Add(20, 10, 5);
  index.Add(23, 0, 100);
  EXPECT_EQ(index.OwnersIn(0, 100), std::vector<uint32_t>({20, 21, 23, 24, 25}));
  EXPECT_EQ(index.OwnersIn(50, 1), std::vector<uint32_t>({23}));
}

}  // namespace
