// The free-run search: the smallest run that holds the request, exact fits, pieces on the
// granularity and their limit, failure leaving everything as it was, and random bitmaps
// against a brute-force search.
#include <gtest/gtest.h>

#include <random>

#include "FreeExtentSearch.h"

namespace {

// A bitmap of total blocks with the given free runs {start, length}; everything else in use.
GrowableBuffer BitmapWithFreeRuns(uint32_t total, const std::vector<std::pair<uint32_t, uint32_t>>& free) {
  GrowableBuffer bitmap;
  EXPECT_EQ(bitmap.Allocate((total + 4095) / 4096 * 512), kNoErr);
  for (uint32_t b = 0; b < total; ++b) bitmap.Data()[b >> 3] |= uint8_t(0x80u >> (b & 7));
  for (auto [start, length] : free)
    for (uint32_t b = start; b < start + length; ++b) bitmap.Data()[b >> 3] &= uint8_t(~(0x80u >> (b & 7)));
  return bitmap;
}

bool Used(const GrowableBuffer& bitmap, uint32_t b) { return bitmap.Data()[b >> 3] & (0x80u >> (b & 7)); }

std::vector<HFSPlusExtentDescriptor> NonEmpty(const HFSPlusExtentRecord& record) {
  std::vector<HFSPlusExtentDescriptor> out;
  for (const auto& e : record)
    if (e.blockCount) out.push_back(e);
  return out;
}

struct SearchCase {
  const char* what;
  uint32_t total;
  std::vector<std::pair<uint32_t, uint32_t>> free;
  uint32_t wanted, granularity, allowed;
  bool placed;
  std::vector<HFSPlusExtentDescriptor> expected;
};

class FindFreeExtentsTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FindFreeExtentsTest, PlacesTheRequest) {
  const SearchCase& c = GetParam();
  GrowableBuffer bitmap = BitmapWithFreeRuns(c.total, c.free);
  std::vector<uint8_t> before(bitmap.Data(), bitmap.Data() + bitmap.Size());
  HFSPlusExtentRecord record{};
  record[0] = {1, 1};  // stale content is cleared
  const bool placed = FindFreeExtents(0, c.wanted, c.granularity, bitmap, c.total, true, record, c.allowed);
  ASSERT_EQ(placed, c.placed);
  EXPECT_EQ(NonEmpty(record), c.expected);
  if (!placed) {
    EXPECT_EQ(std::vector<uint8_t>(bitmap.Data(), bitmap.Data() + bitmap.Size()), before);
    return;
  }
  for (const auto& e : c.expected)
    for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b) EXPECT_TRUE(Used(bitmap, b));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindFreeExtentsTest,
    ::testing::Values(
        SearchCase{"smallest fitting run", 4096, {{10, 50}, {100, 12}, {200, 30}}, 12, 0, 8, true, {{100, 12}}},
        SearchCase{"first of equal runs", 4096, {{10, 50}, {100, 20}, {300, 20}}, 15, 0, 8, true, {{100, 15}}},
        SearchCase{"exact fit ends the scan", 4096, {{10, 7}, {100, 9}, {300, 8}}, 7, 0, 8, true, {{10, 7}}},
        SearchCase{"long runs skipped 64 at a time", 100000, {{5000, 10000}, {60000, 3000}}, 2500, 0, 8, true,
                   {{60000, 2500}}},
        SearchCase{"pieces longest first", 4096, {{10, 3}, {100, 9}, {300, 5}}, 12, 0, 8, true, {{100, 9}, {300, 3}}},
        SearchCase{"pieces on the granularity", 4096, {{10, 7}, {100, 9}, {300, 5}}, 12, 4, 8, true,
                   {{100, 8}, {10, 4}}},
        SearchCase{"HFS takes at most three pieces", 4096, {{10, 2}, {20, 2}, {30, 2}, {40, 2}}, 8, 0, 3, false, {}},
        SearchCase{"eight pieces at most", 4096,
                   {{10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 1}, {70, 1}, {80, 1}, {90, 1}}, 9, 0, 8, false,
                   {}},
        SearchCase{"not enough room", 4096, {{10, 3}, {100, 4}}, 12, 0, 8, false, {}},
        SearchCase{"a run at the very end", 1000, {{990, 10}}, 10, 0, 8, true, {{990, 10}}}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (!isalnum(uint8_t(ch))) ch = '_';
      return name;
    });

TEST(FindFreeExtentsTest, WithoutMarkingTheBitmapStaysAsItWas) {
  GrowableBuffer bitmap = BitmapWithFreeRuns(4096, {{100, 40}});
  std::vector<uint8_t> before(bitmap.Data(), bitmap.Data() + bitmap.Size());
  HFSPlusExtentRecord record{};
  ASSERT_TRUE(FindFreeExtents(0, 20, 0, bitmap, 4096, false, record, 8));
  EXPECT_EQ(std::vector<uint8_t>(bitmap.Data(), bitmap.Data() + bitmap.Size()), before);
}

TEST(FindFreeExtentsTest, NeverReadsPastTheBitmap) {
  GrowableBuffer bitmap = BitmapWithFreeRuns(4096, {{4000, 96}});
  HFSPlusExtentRecord record{};
  // A search end far beyond the bitmap's bits is held to them.
  EXPECT_FALSE(FindFreeExtents(0, 200, 0, bitmap, 1u << 30, false, record, 8));
  EXPECT_TRUE(FindFreeExtents(0, 96, 0, bitmap, 1u << 30, false, record, 8));
}

// The same search done the slow way: every free run, block by block.
struct OracleResult {
  bool placed = false;
  std::vector<HFSPlusExtentDescriptor> extents;
};

OracleResult Oracle(const GrowableBuffer& bitmap, uint32_t first, uint32_t end, uint32_t wanted, uint32_t granularity,
                    uint32_t allowed) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t b = first; b < end;) {
    if (Used(bitmap, b)) {
      ++b;
      continue;
    }
    uint32_t s = b;
    while (b < end && !Used(bitmap, b)) ++b;
    runs.push_back({s, b - s});
  }
  OracleResult r;
  // A single run: the smallest that holds the request, the first of equals; an exact fit ends
  // the search.
  int best = -1;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].second < wanted) continue;
    if (best < 0 || runs[i].second < runs[size_t(best)].second) best = int(i);
    if (runs[i].second == wanted) break;
  }
  if (best >= 0) {
    r.placed = true;
    if (wanted) r.extents.push_back({runs[size_t(best)].first, wanted});
    return r;
  }
  // Pieces: the runs before any fitting one (all of them here), cut to the granularity, the
  // eight longest in descending order (earlier first among equals).
  std::vector<std::pair<uint32_t, uint32_t>> pieces;
  for (auto run : runs) {
    if (granularity > 1) run.second -= run.second % granularity;
    if (run.second) pieces.push_back(run);
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](auto a, auto b) { return a.second > b.second; });
  if (pieces.size() > 8) pieces.resize(8);
  uint64_t total = 0;
  for (auto p : pieces) total += p.second;
  if (total < wanted) return r;
  uint32_t kept = 0;
  for (size_t i = 0; i < pieces.size() && i < allowed && kept < wanted; ++i) {
    uint32_t take = std::min(pieces[i].second, wanted - kept);
    r.extents.push_back({pieces[i].first, take});
    kept += take;
  }
  r.placed = kept == wanted;
  if (!r.placed) r.extents.clear();
  return r;
}

TEST(FindFreeExtentsTest, MatchesABruteForceSearchOnRandomBitmaps) {
  std::mt19937 random(4242);
  for (int round = 0; round < 600; ++round) {
    const uint32_t total = 64 + random() % 3000;
    GrowableBuffer bitmap;
    ASSERT_EQ(bitmap.Allocate((total + 4095) / 4096 * 512), kNoErr);
    // Runs of used and free blocks of random lengths, some long enough for the 64-block steps.
    bool used = random() % 2;
    for (uint32_t b = 0; b < total;) {
      uint32_t length = 1 + (random() % 4 == 0 ? random() % 300 : random() % 12);
      for (uint32_t n = b; n < std::min(total, b + length); ++n)
        if (used) bitmap.Data()[n >> 3] |= uint8_t(0x80u >> (n & 7));
      b += length;
      used = !used;
    }
    const uint32_t first = random() % 3 == 0 ? random() % (total / 2) : 0;
    const uint32_t wanted = 1 + random() % 200;
    const uint32_t granularity = random() % 3 == 0 ? 1 + random() % 8 : 0;
    const uint32_t allowed = random() % 2 ? 8 : 3;
    std::vector<uint8_t> before(bitmap.Data(), bitmap.Data() + bitmap.Size());
    HFSPlusExtentRecord record{};
    const bool placed = FindFreeExtents(first, wanted, granularity, bitmap, total, true, record, allowed);
    // The oracle must see the bitmap as it was before the search marked it.
    GrowableBuffer original;
    ASSERT_EQ(original.Allocate(before.size()), kNoErr);
    std::copy(before.begin(), before.end(), original.Data());
    const OracleResult oracle = Oracle(original, first, total, wanted, granularity, allowed);
    ASSERT_EQ(placed, oracle.placed) << "round " << round;
    ASSERT_EQ(NonEmpty(record), oracle.extents) << "round " << round;
    // Exactly the placed blocks were marked.
    for (uint32_t b = 0; b < total; ++b) {
      bool inPlan = false;
      for (const auto& e : oracle.extents) inPlan |= b >= e.startBlock && b < e.startBlock + e.blockCount;
      ASSERT_EQ(Used(bitmap, b), Used(original, b) || inPlan) << "round " << round << " block " << b;
    }
  }
}

}  // namespace
