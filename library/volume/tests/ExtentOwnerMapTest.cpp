// Extent ownership maps of both widths: the documented claims and merges, each status code,
// and random claims and releases against a reference model, after which the block tree must
// tile the whole volume with every mergeable pair of neighbours merged and the owner tree must
// hold exactly the records the block tree implies. The 64-bit map runs on volumes beyond 2^32
// blocks with owners beyond 2^32.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "volume/ExtentOwnerMap.h"

namespace bwtest {
namespace {

template <typename Map>
using ValueOf = typename Map::Value;

// One extent as the map records it.
template <typename V>
struct Segment {
  V start = 0;
  V count = 0;
  V owner = 0;
  uint8_t fork = 0;
  V ownerStart = 0;
  bool operator==(const Segment&) const = default;
  auto OwnerOrder() const { return std::make_tuple(owner, fork, ownerStart); }
};

template <typename V>
std::ostream& operator<<(std::ostream& out, const Segment<V>& s) {
  return out << "[" << s.start << " +" << s.count << " owner " << s.owner << "/" << int(s.fork) << " @"
             << s.ownerStart << "]";
}

template <typename V>
std::string Describe(const std::vector<Segment<V>>& segments) {
  std::ostringstream out;
  for (const auto& s : segments) out << s << " ";
  return out.str();
}

template <typename V>
unsigned __int128 EndOf(const Segment<V>& s) {
  return static_cast<unsigned __int128>(s.start) + s.count;
}

// Every record of a tree in order, each decoded from its key and data.
template <typename V, typename Decode>
std::vector<Segment<V>> WalkTree(RAMBTreeClass& tree, Decode decode) {
  std::vector<Segment<V>> out;
  uint8_t key[64];
  uint8_t data[64];
  uint16_t size = 0;
  StatusCode err = tree.GetRecord(-0x7FFF, key, data, sizeof data, &size, nullptr, nullptr);
  while (err == kNoErr) {
    out.push_back(decode(key, data, size));
    err = tree.GetRecord(1, key, data, sizeof data, &size, nullptr, nullptr);
  }
  EXPECT_EQ(err, kBTRecordNotFoundErr);
  return out;
}

template <typename Map>
std::vector<Segment<ValueOf<Map>>> BlockRecords(Map& map) {
  using V = ValueOf<Map>;
  return WalkTree<V>(map.BlockTree(), [](const uint8_t* key, const uint8_t* data, uint16_t size) {
    EXPECT_EQ(size, Map::kBlockDataSize);
    EXPECT_EQ(LoadU16(key), Map::kBlockKeyLength);
    const uint8_t* ownerKey = data + Map::kBlockDataOwnerKey;
    EXPECT_EQ(LoadU16(ownerKey), Map::kOwnerKeyLength);
    return Segment<V>{LoadUnsigned<V>(key + Map::kBlockKeyStart), LoadUnsigned<V>(data + Map::kBlockDataCount),
                      LoadUnsigned<V>(ownerKey + Map::kOwnerKeyID), LoadU8(ownerKey + Map::kOwnerKeyFork),
                      LoadUnsigned<V>(ownerKey + Map::kOwnerKeyStart)};
  });
}

template <typename Map>
std::vector<Segment<ValueOf<Map>>> OwnerRecords(Map& map) {
  using V = ValueOf<Map>;
  return WalkTree<V>(map.OwnerTree(), [](const uint8_t* key, const uint8_t* data, uint16_t size) {
    EXPECT_EQ(size, Map::kOwnerDataSize);
    EXPECT_EQ(LoadU16(key), Map::kOwnerKeyLength);
    return Segment<V>{LoadUnsigned<V>(data + Map::kOwnerDataStart), LoadUnsigned<V>(data + Map::kOwnerDataCount),
                      LoadUnsigned<V>(key + Map::kOwnerKeyID), LoadU8(key + Map::kOwnerKeyFork),
                      LoadUnsigned<V>(key + Map::kOwnerKeyStart)};
  });
}

// Neighbours that one extent should have taken in: same owner and fork, contiguous on disk
// and in owner blocks (free space's owner blocks are its disk blocks).
template <typename V>
bool Continues(const Segment<V>& a, const Segment<V>& b) {
  return a.owner == b.owner && a.fork == b.fork && EndOf(a) == b.start &&
         static_cast<unsigned __int128>(a.ownerStart) + a.count == b.ownerStart;
}

// Checks the map against the extents it must hold (in disk order, tiling the volume, with
// every continuing pair already merged): the block tree holds exactly those, the owner tree
// exactly the indexed ones in owner order.
template <typename Map>
::testing::AssertionResult HoldsExactly(Map& map, const std::vector<Segment<ValueOf<Map>>>& expected) {
  using V = ValueOf<Map>;
  const auto blocks = BlockRecords(map);
  if (blocks != expected)
    return ::testing::AssertionFailure() << "block tree: " << Describe(blocks) << "\nexpected: " << Describe(expected);
  // The tiling and merge rules themselves, on what the map holds.
  unsigned __int128 next = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].count == 0 || blocks[i].start != next)
      return ::testing::AssertionFailure() << "extent " << blocks[i] << " does not continue the tiling at "
                                           << uint64_t(next);
    if (i > 0 && Continues(blocks[i - 1], blocks[i]))
      return ::testing::AssertionFailure() << "unmerged neighbours " << blocks[i - 1] << " " << blocks[i];
    next = EndOf(blocks[i]);
  }
  if (next != map.TotalBlocks())
    return ::testing::AssertionFailure() << "tiling ends at " << uint64_t(next) << " of " << uint64_t(map.TotalBlocks());

  std::vector<Segment<V>> indexed;
  for (const auto& s : blocks)
    if (!map.OwnersNotIndexed() || s.owner == 0) indexed.push_back(s);
  std::sort(indexed.begin(), indexed.end(),
            [](const Segment<V>& a, const Segment<V>& b) { return a.OwnerOrder() < b.OwnerOrder(); });
  const auto owners = OwnerRecords(map);
  if (owners != indexed)
    return ::testing::AssertionFailure() << "owner tree: " << Describe(owners) << "\nexpected: " << Describe(indexed);
  return ::testing::AssertionSuccess();
}

template <typename Map>
class ExtentOwnerMapTest : public ::testing::Test {};

using MapTypes = ::testing::Types<ExtentOwnerMap, ExtentOwnerMap64>;
class MapNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return sizeof(typename T::Value) == 4 ? "Blocks32" : "Blocks64";
  }
};
TYPED_TEST_SUITE(ExtentOwnerMapTest, MapTypes, MapNames);

// Where the documented cases sit: at block 0 on the 32-bit map, past 2^35 on the 64-bit one.
template <typename Map>
constexpr ValueOf<Map> Base() {
  if constexpr (sizeof(ValueOf<Map>) == 4) {
    return 0;
  } else {
    return (uint64_t(1) << 35) + 12345;
  }
}

TYPED_TEST(ExtentOwnerMapTest, ClaimsMergesAndLookUps) {
  using Map = TypeParam;
  using V = ValueOf<Map>;
  using Range = typename Map::Range;
  using Seg = Segment<V>;
  const V b = Base<Map>();
  const V total = b + 1000;
  for (bool notIndexed : {false, true}) {
    SCOPED_TRACE(notIndexed ? "owners not indexed" : "owners indexed");
    Map map;
    ASSERT_EQ(map.Init(notIndexed, total), kNoErr);
    EXPECT_TRUE(HoldsExactly(map, {Seg{0, total, 0, 0, 0}}));

    ASSERT_EQ(map.AssignExtent(Range{V(b + 100), 50}, 16, 0, 0), kNoErr);
    const std::vector<Seg> afterFirst = {
        {0, V(b + 100), 0, 0, 0}, {V(b + 100), 50, 16, 0, 0}, {V(b + 150), 850, 0, 0, V(b + 150)}};
    EXPECT_TRUE(HoldsExactly(map, afterFirst));

    // Ranges that are not wholly free are refused and change nothing.
    EXPECT_EQ(map.AssignExtent(Range{V(b + 120), 10}, 17, 0, 0), Map::Code(4302));
    EXPECT_EQ(map.AssignExtent(Range{V(b + 990), 20}, 17, 0, 0), Map::Code(4302));
    EXPECT_EQ(map.AssignExtent(Range{V(b + 95), 10}, 17, 0, 0), Map::Code(4302));
    EXPECT_TRUE(HoldsExactly(map, afterFirst));

    // The file's next blocks right behind its extent merge into it.
    ASSERT_EQ(map.AssignExtent(Range{V(b + 150), 10}, 16, 0, 50), kNoErr);
    EXPECT_TRUE(HoldsExactly(
        map, {{0, V(b + 100), 0, 0, 0}, {V(b + 100), 60, 16, 0, 0}, {V(b + 160), 840, 0, 0, V(b + 160)}}));

    Range range{};
    V owner = 99, ownerStart = 99;
    uint8_t fork = 99;
    ASSERT_EQ(map.FindExtentAtBlock(V(b + 99), &range, &owner, &fork, &ownerStart), kNoErr);
    EXPECT_EQ(range, (Range{0, V(b + 100)}));
    EXPECT_EQ(owner, 0u);
    EXPECT_EQ(fork, 0u);
    EXPECT_EQ(ownerStart, 0u);

    // Without the owner index these are found by scanning the block tree. The extent holds
    // the file's blocks 0..59: block 70 finds it too, but as an extent that does not hold it.
    for (V fileBlock : {V(0), V(55), V(59), V(70)}) {
      SCOPED_TRACE(fileBlock);
      range = Range{};
      owner = ownerStart = 99;
      EXPECT_EQ(map.FindOwnerExtent(16, 0, fileBlock, &range, &owner, &fork, &ownerStart),
                fileBlock < 60 ? kNoErr : Map::Code(4306));
      EXPECT_EQ(range, (Range{V(b + 100), 60}));
      EXPECT_EQ(owner, 16u);
      EXPECT_EQ(ownerStart, 0u);
    }
  }
}

TYPED_TEST(ExtentOwnerMapTest, MergesOnlyWhatContinuesAnExtent) {
  using Map = TypeParam;
  using V = ValueOf<Map>;
  using Range = typename Map::Range;
  const V b = Base<Map>();
  for (bool notIndexed : {false, true}) {
    SCOPED_TRACE(notIndexed ? "owners not indexed" : "owners indexed");
    Map map;
    ASSERT_EQ(map.Init(notIndexed, V(b + 100)), kNoErr);
    ASSERT_EQ(map.AssignExtent(Range{V(b + 10), 10}, 16, 0, 0), kNoErr);
    ASSERT_EQ(map.AssignExtent(Range{V(b + 30), 10}, 16, 0, 20), kNoErr);
    // Adjacent but not continuing: another fork, another owner, owner blocks out of step.
    ASSERT_EQ(map.AssignExtent(Range{V(b + 40), 5}, 16, 0xFF, 20), kNoErr);
    ASSERT_EQ(map.AssignExtent(Range{V(b + 45), 5}, 17, 0, 25), kNoErr);
    ASSERT_EQ(map.AssignExtent(Range{V(b + 5), 5}, 16, 0, 6), kNoErr);
    EXPECT_TRUE(HoldsExactly(map, {{0, V(b + 5), 0, 0, 0},
                                   {V(b + 5), 5, 16, 0, 6},
                                   {V(b + 10), 10, 16, 0, 0},
                                   {V(b + 20), 10, 0, 0, V(b + 20)},
                                   {V(b + 30), 10, 16, 0, 20},
                                   {V(b + 40), 5, 16, 0xFF, 20},
                                   {V(b + 45), 5, 17, 0, 25},
                                   {V(b + 50), 50, 0, 0, V(b + 50)}}));
    // Filling the gap exactly joins both sides into one extent.
    ASSERT_EQ(map.AssignExtent(Range{V(b + 20), 10}, 16, 0, 10), kNoErr);
    // A claim that reaches the end of the volume.
    ASSERT_EQ(map.AssignExtent(Range{V(b + 90), 10}, 18, 0, 0), kNoErr);
    EXPECT_TRUE(HoldsExactly(map, {{0, V(b + 5), 0, 0, 0},
                                   {V(b + 5), 5, 16, 0, 6},
                                   {V(b + 10), 30, 16, 0, 0},
                                   {V(b + 40), 5, 16, 0xFF, 20},
                                   {V(b + 45), 5, 17, 0, 25},
                                   {V(b + 50), 40, 0, 0, V(b + 50)},
                                   {V(b + 90), 10, 18, 0, 0}}));

    // AddExtent hands back the merged range.
    Range freed{V(b + 45), 5};
    ASSERT_EQ(map.RemoveExtent(freed, 17, 0, 25), kNoErr);
    ASSERT_EQ(map.AddExtent(&freed, 0, 0, V(b + 45), true, true), kNoErr);
    EXPECT_EQ(freed, (Range{V(b + 45), 45}));
    // Zero-length claims and adds change nothing.
    Range empty{V(b + 12), 0};
    EXPECT_EQ(map.AssignExtent(empty, 20, 0, 0), kNoErr);
    EXPECT_EQ(map.AddExtent(&empty, 20, 0, 0, true, true), kNoErr);
    EXPECT_TRUE(HoldsExactly(map, {{0, V(b + 5), 0, 0, 0},
                                   {V(b + 5), 5, 16, 0, 6},
                                   {V(b + 10), 30, 16, 0, 0},
                                   {V(b + 40), 5, 16, 0xFF, 20},
                                   {V(b + 45), 45, 0, 0, V(b + 45)},
                                   {V(b + 90), 10, 18, 0, 0}}));
  }
}

TYPED_TEST(ExtentOwnerMapTest, StatusCodes) {
  using Map = TypeParam;
  using V = ValueOf<Map>;
  using Range = typename Map::Range;
  const V b = Base<Map>();
  const V top = ~V(0);

  {
    SCOPED_TRACE("no trees");
    Map map;
    Range range{V(b + 1), 1};
    EXPECT_EQ(map.FindExtentAtBlock(b, nullptr, nullptr, nullptr, nullptr), Map::Code(4305));
    EXPECT_EQ(map.FindOwnerExtent(16, 0, 0, nullptr, nullptr, nullptr, nullptr), Map::Code(4305));
    EXPECT_EQ(map.FindOwnerExtent(16, 0, 0, nullptr, nullptr, nullptr, nullptr), Map::Code(4305));
    EXPECT_EQ(map.AssignExtent(range, 16, 0, 0), Map::Code(4305));
    EXPECT_EQ(map.AddExtent(&range, 16, 0, 0, false, false), Map::Code(4305));
    EXPECT_EQ(map.RemoveExtent(range, 16, 0, 0), Map::Code(4305));
    EXPECT_EQ(map.Close(), kNoErr);
    EXPECT_EQ(map.AddExtent(nullptr, 16, 0, 0, false, false), kParamErr);
  }
  {
    SCOPED_TRACE("empty volume");
    Map map;
    ASSERT_EQ(map.Init(false, 0), kNoErr);
    EXPECT_TRUE(BlockRecords(map).empty());
    EXPECT_EQ(map.FindExtentAtBlock(0, nullptr, nullptr, nullptr, nullptr), Map::Code(4301));
    EXPECT_EQ(map.FindOwnerExtent(0, 0, 0, nullptr, nullptr, nullptr, nullptr), Map::Code(4301));
    EXPECT_EQ(map.AssignExtent(Range{0, 1}, 16, 0, 0), Map::Code(4302));
  }
  for (bool notIndexed : {false, true}) {
    SCOPED_TRACE(notIndexed ? "owners not indexed" : "owners indexed");
    Map map;
    const V total = b + 1000;
    ASSERT_EQ(map.Init(notIndexed, total), kNoErr);
    ASSERT_EQ(map.AssignExtent(Range{V(b + 100), 50}, 16, 0, 0), kNoErr);

    Range range{};
    V owner = 0, ownerStart = 0;
    uint8_t fork = 0;
    // Blocks past the end of the volume lie beyond its last extent.
    EXPECT_EQ(map.FindExtentAtBlock(total, &range, &owner, nullptr, nullptr), Map::Code(4306));
    EXPECT_EQ(range, (Range{V(b + 150), 850}));
    EXPECT_EQ(map.FindExtentAtBlock(top, nullptr, nullptr, nullptr, nullptr), Map::Code(4306));
    // Claims past the end, and claims whose end would wrap the width.
    EXPECT_EQ(map.AssignExtent(Range{V(total - 1), 2}, 17, 0, 0), Map::Code(4302));
    EXPECT_EQ(map.AssignExtent(Range{V(top - 1), 10}, 17, 0, 0), Map::Code(4302));
    EXPECT_EQ(map.AssignExtent(Range{V(b + 200), top}, 17, 0, 0), Map::Code(4302));

    // The file's extent holds owner blocks 0..49: block 70 is not in it, the last extent is.
    EXPECT_EQ(map.FindOwnerExtent(16, 0, 70, &range, &owner, &fork, &ownerStart), Map::Code(4306));
    EXPECT_EQ(range, (Range{V(b + 100), 50}));
    EXPECT_EQ(map.FindOwnerExtent(16, 0, Map::kLastOwnerBlock, &range, nullptr, nullptr, nullptr), kNoErr);
    EXPECT_EQ(range, (Range{V(b + 100), 50}));
    EXPECT_EQ(map.FindOwnerExtent(17, 0, 0, nullptr, nullptr, nullptr, nullptr), Map::Code(4301));
    EXPECT_EQ(map.FindOwnerExtent(16, 0xFF, 0, nullptr, nullptr, nullptr, nullptr), Map::Code(4301));
    EXPECT_EQ(map.FindOwnerExtent(15, 0, 0, nullptr, nullptr, nullptr, nullptr), Map::Code(4301));
    // Free space: the free extent at or before the block, whether it holds the block or not.
    EXPECT_EQ(map.FindOwnerExtent(0, 0, V(b + 120), &range, nullptr, nullptr, nullptr), kNoErr);
    EXPECT_EQ(range, (Range{0, V(b + 100)}));

    // Removing what the map does not hold.
    EXPECT_EQ(map.RemoveExtent(Range{V(b + 500), 1}, 0, 0, V(b + 500)), Map::Code(4301));
    EXPECT_EQ(map.RemoveExtent(Range{V(b + 500), 1}, 21, 0, 0), Map::Code(4301));

    // An extent where one already starts: the block tree refuses the duplicate (another tree
    // failure), and the owner tree does not keep the record either.
    Range clash{V(b + 100), 5};
    EXPECT_EQ(map.AddExtent(&clash, 20, 0, 0, false, false), Map::Code(4300));
    EXPECT_EQ(map.FindOwnerExtent(20, 0, 0, nullptr, nullptr, nullptr, nullptr), Map::Code(4301));
    EXPECT_TRUE(HoldsExactly(map, {{0, V(b + 100), 0, 0, 0},
                                   {V(b + 100), 50, 16, 0, 0},
                                   {V(b + 150), 850, 0, 0, V(b + 150)}}));

    // A second extent under an owner key already held: refused with owners indexed, and the
    // map keeps every block it had; without the index the block tree alone records it.
    const StatusCode again = map.AssignExtent(Range{V(b + 300), 10}, 16, 0, 0);
    if (notIndexed) {
      EXPECT_EQ(again, kNoErr);
      EXPECT_TRUE(HoldsExactly(map, {{0, V(b + 100), 0, 0, 0},
                                     {V(b + 100), 50, 16, 0, 0},
                                     {V(b + 150), 150, 0, 0, V(b + 150)},
                                     {V(b + 300), 10, 16, 0, 0},
                                     {V(b + 310), 690, 0, 0, V(b + 310)}}));
    } else {
      EXPECT_EQ(again, Map::Code(4300));
      EXPECT_TRUE(HoldsExactly(map, {{0, V(b + 100), 0, 0, 0},
                                     {V(b + 100), 50, 16, 0, 0},
                                     {V(b + 150), 850, 0, 0, V(b + 150)}}));
      // The same when the refused extent had already taken in the neighbour it continues.
      ASSERT_EQ(map.AssignExtent(Range{V(b + 420), 10}, 16, 0, 10), kNoErr);
      EXPECT_EQ(map.AssignExtent(Range{V(b + 410), 10}, 16, 0, 0), Map::Code(4300));
      EXPECT_TRUE(HoldsExactly(map, {{0, V(b + 100), 0, 0, 0},
                                     {V(b + 100), 50, 16, 0, 0},
                                     {V(b + 150), 270, 0, 0, V(b + 150)},
                                     {V(b + 420), 10, 16, 0, 10},
                                     {V(b + 430), 570, 0, 0, V(b + 430)}}));
    }

    EXPECT_EQ(map.Close(), kNoErr);
    EXPECT_EQ(map.FindExtentAtBlock(b, nullptr, nullptr, nullptr, nullptr), Map::Code(4305));
    EXPECT_EQ(map.AssignExtent(Range{V(b + 500), 1}, 16, 0, 0), Map::Code(4305));
  }
}

TYPED_TEST(ExtentOwnerMapTest, TreeStatusTranslation) {
  using Map = TypeParam;
  const StatusCode n = Map::Code(4300);
  const std::pair<StatusCode, StatusCode> cases[] = {
      {0, 0},        {31, 31},        {32, n + 1},     {33, n},   {34, n + 4}, {36, n},
      {770, n + 5},  {782, n},        {855, n},        {856, 856}, {-108, -108}, {n + 2, n + 2},
  };
  for (const auto& [tree, map] : cases) EXPECT_EQ(Map::TranslateTreeStatus(tree), map) << tree;
}

TYPED_TEST(ExtentOwnerMapTest, ReleasesGiveRangesBackToFreeSpace) {
  using Map = TypeParam;
  using V = ValueOf<Map>;
  using Range = typename Map::Range;
  const V b = Base<Map>();
  const V total = b + 1000;
  Map map;
  ASSERT_EQ(map.Init(false, total), kNoErr);
  ASSERT_EQ(map.AssignExtent(Range{V(b + 100), 50}, 16, 0, 0), kNoErr);
  ASSERT_EQ(map.AssignExtent(Range{V(b + 300), 20}, 16, 0, 50), kNoErr);
  ASSERT_EQ(map.AssignExtent(Range{V(b + 400), 10}, 16, 0xFF, 0), kNoErr);
  ASSERT_EQ(map.AssignExtent(Range{V(b + 150), 5}, 17, 0, 0), kNoErr);

  // The middle of an extent: the owner keeps both ends, the after part at its owner block.
  ASSERT_EQ(map.ReleaseExtent(Range{V(b + 110), 20}), kNoErr);
  const std::vector<Segment<V>> afterMiddle = {{0, V(b + 100), 0, 0, 0},           {V(b + 100), 10, 16, 0, 0},
                                               {V(b + 110), 20, 0, 0, V(b + 110)}, {V(b + 130), 20, 16, 0, 30},
                                               {V(b + 150), 5, 17, 0, 0},          {V(b + 155), 145, 0, 0, V(b + 155)},
                                               {V(b + 300), 20, 16, 0, 50},        {V(b + 320), 80, 0, 0, V(b + 320)},
                                               {V(b + 400), 10, 16, 0xFF, 0},      {V(b + 410), 590, 0, 0, V(b + 410)}};
  EXPECT_TRUE(HoldsExactly(map, afterMiddle));
  // Refusals change nothing: free space, a range running out of its extent.
  EXPECT_EQ(map.ReleaseExtent(Range{V(b + 115), 2}), Map::Code(4303));
  EXPECT_EQ(map.ReleaseExtent(Range{V(b + 145), 10}), Map::Code(4306));
  EXPECT_EQ(map.ReleaseExtent(Range{V(b + 145), 0}), kNoErr);
  EXPECT_TRUE(HoldsExactly(map, afterMiddle));

  // A whole owner: the resource fork, then every data extent, merged into the free space around.
  ASSERT_EQ(map.ReleaseOwner(16), kNoErr);
  EXPECT_TRUE(HoldsExactly(
      map, {{0, V(b + 150), 0, 0, 0}, {V(b + 150), 5, 17, 0, 0}, {V(b + 155), 845, 0, 0, V(b + 155)}}));
  EXPECT_EQ(map.ReleaseOwner(16), kNoErr) << "nothing left to release";
  ASSERT_EQ(map.ReleaseOwnerExtents(17, 0), kNoErr);
  EXPECT_TRUE(HoldsExactly(map, {{0, total, 0, 0, 0}}));

  Map unindexed;
  ASSERT_EQ(unindexed.Init(true, total), kNoErr);
  EXPECT_EQ(unindexed.ReleaseOwner(16), Map::Code(4306));
}

TEST(ExtentOwnerMap64, IntersectRangesBeyond32Bits) {
  using R = ExtentDescriptor64;
  const uint64_t g = uint64_t(1) << 40;
  const uint64_t top = ~uint64_t(0);
  struct Case {
    R a, b;
    bool overlaps;
    R overlap, before, after;
  };
  const Case cases[] = {
      {{g, 10}, {g + 5, 10}, true, {g + 5, 5}, {g, 5}, {g + 10, 5}},
      {{g + 5, 10}, {g, 10}, true, {g + 5, 5}, {g, 5}, {g + 10, 5}},
      {{g, 5}, {g + 5, 5}, false, {0, 0}, {g, 5}, {g + 5, 5}},
      {{g, g}, {g + 3, 2}, true, {g + 3, 2}, {g, 3}, {g + 5, g - 5}},
      {{g, 0}, {g, 5}, false, {0, 0}, {g, 5}, {g, 5}},
      // Ends at the top of the width do not wrap into overlaps.
      {{top - 15, 16}, {top - 7, 8}, true, {top - 7, 8}, {top - 15, 8}, {0, 0}},
      {{top - 1, top}, {5, 10}, false, {0, 0}, {5, 10}, {top - 1, top}},
  };
  for (const Case& c : cases) {
    R overlap{1, 1}, before{1, 1}, after{1, 1};
    EXPECT_EQ(ExtentOwnerMap64::IntersectRanges(c.a, c.b, &overlap, &before, &after), c.overlaps);
    EXPECT_EQ(overlap, c.overlap);
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(after, c.after);
  }
}

// ---- Random claims and releases against a reference model ----

// The reference: every claimed run as it was claimed (never merged), keyed by disk start.
template <typename V>
class OwnershipModel {
 public:
  explicit OwnershipModel(V total) : mTotal(total) {}

  // Whether every block of the run is unclaimed and inside the volume.
  bool IsFree(V start, V count) const {
    if (static_cast<unsigned __int128>(start) + count > mTotal) return false;
    auto it = mRuns.upper_bound(start);
    if (it != mRuns.begin() && EndOf(std::prev(it)->second) > start) return false;
    return it == mRuns.end() || it->first >= static_cast<unsigned __int128>(start) + count;
  }
  // Whether another run of the same owner and fork holds any of this run's owner blocks.
  bool OwnerBlocksTaken(const Segment<V>& run) const {
    for (const auto& [start, r] : mRuns)
      if (r.owner == run.owner && r.fork == run.fork && r.ownerStart < run.ownerStart + __int128(run.count) &&
          run.ownerStart < r.ownerStart + __int128(r.count))
        return true;
    return false;
  }
  void Claim(const Segment<V>& run) { mRuns[run.start] = run; }
  // Gives the blocks [start, start + count) back, cutting the runs that hold them.
  void Release(V start, V count) {
    const unsigned __int128 end = static_cast<unsigned __int128>(start) + count;
    std::vector<Segment<V>> keep;
    for (auto it = mRuns.begin(); it != mRuns.end();) {
      const Segment<V>& r = it->second;
      if (EndOf(r) <= start || r.start >= end) {
        ++it;
        continue;
      }
      if (r.start < start) keep.push_back({r.start, V(start - r.start), r.owner, r.fork, r.ownerStart});
      if (EndOf(r) > end)
        keep.push_back({V(end), V(EndOf(r) - end), r.owner, r.fork, V(r.ownerStart + (V(end) - r.start))});
      it = mRuns.erase(it);
    }
    for (const auto& r : keep) mRuns[r.start] = r;
  }
  // What the map must hold: the runs with free space between them, every continuing pair joined.
  std::vector<Segment<V>> Expected() const {
    std::vector<Segment<V>> out;
    auto push = [&](const Segment<V>& s) {
      if (!out.empty() && Continues(out.back(), s)) {
        out.back().count += s.count;
      } else {
        out.push_back(s);
      }
    };
    unsigned __int128 next = 0;
    for (const auto& [start, r] : mRuns) {
      if (start > next) push({V(next), V(start - next), 0, 0, V(next)});
      push(r);
      next = EndOf(r);
    }
    if (next < mTotal) push({V(next), V(mTotal - next), 0, 0, V(next)});
    return out;
  }
  const std::map<V, Segment<V>>& Runs() const { return mRuns; }

 private:
  V mTotal;
  std::map<V, Segment<V>> mRuns;
};

template <typename V>
struct RandomVolume {
  const char* name;
  V total;
  std::vector<V> hotSpots;  // where claims crowd together
  std::vector<V> owners;
  std::vector<uint8_t> forks;
};

template <typename V>
std::vector<RandomVolume<V>> RandomVolumes() {
  if constexpr (sizeof(V) == 4) {
    return {
        {"1000 blocks", 1000, {0, 500, 1000}, {16, 17, 0x80000000u, 0xFFFFFFFFu}, {0, 0xFF}},
        {"the largest volume", 0xFFFFFFFFu, {0, 0x7FFFFFFFu, 0xFFFFFFFFu}, {16, 17, 0x80000000u, 0xFFFFFFFFu}, {0, 0xFF}},
    };
  } else {
    const uint64_t g32 = uint64_t(1) << 32;
    const std::vector<uint64_t> owners = {16, g32 + 7, 0x00007F0012345000ull, ~uint64_t(0)};
    return {
        {"2^33 + 3000 sectors", (g32 << 1) + 3000, {0, g32, (g32 << 1) + 3000}, owners, {0, 1, 0xFF}},
        {"the largest device", ~uint64_t(0), {0, g32 - 1, ~uint64_t(0)}, owners, {1}},
    };
  }
}

template <typename Map>
void RunRandomClaimsAndReleases(const RandomVolume<ValueOf<Map>>& volume, bool notIndexed, uint32_t seed) {
  using V = ValueOf<Map>;
  using Range = typename Map::Range;
  using Seg = Segment<V>;
  std::mt19937_64 rng(seed);
  auto pick = [&](auto& list) -> auto& { return list[rng() % list.size()]; };
  // A place near a hot spot, clamped into the volume.
  auto place = [&]() -> V {
    const V spot = pick(volume.hotSpots);
    const int64_t offset = int64_t(rng() % 4000) - 2000;
    if (offset < 0 && V(-offset) > spot) return 0;
    const unsigned __int128 at = static_cast<unsigned __int128>(spot) + offset;
    return at >= volume.total ? V(volume.total - 1 - rng() % 50) : V(at);
  };

  Map map;
  ASSERT_EQ(map.Init(notIndexed, volume.total), kNoErr);
  OwnershipModel<V> model(volume.total);
  int claims = 0, refusals = 0, releases = 0;

  for (int batch = 0; batch < 30; ++batch) {
    for (int op = 0; op < 80; ++op) {
      const auto& runs = model.Runs();
      const unsigned kind = unsigned(rng() % 100);
      if (kind < 65 || runs.empty()) {
        // Claim: often right behind an owner's run with its next owner blocks, so that it
        // should merge; otherwise anywhere near a hot spot with arbitrary owner blocks.
        Seg claim;
        claim.count = V(rng() % 8 == 0 ? rng() % 600 : 1 + rng() % 40);
        if (!runs.empty() && rng() % 2 == 0) {
          auto it = runs.begin();
          std::advance(it, rng() % runs.size());
          const Seg& r = it->second;
          claim.start = V(EndOf(r) >= volume.total ? r.start : EndOf(r));
          claim.owner = r.owner;
          claim.fork = rng() % 5 == 0 ? pick(volume.forks) : r.fork;
          claim.ownerStart = rng() % 5 == 0 ? V(rng() % 1000) : V(r.ownerStart + r.count);
        } else {
          claim.start = place();
          claim.owner = pick(volume.owners);
          claim.fork = pick(volume.forks);
          claim.ownerStart = rng() % 3 == 0 ? claim.start : V(rng() % 100000);
        }
        if (static_cast<unsigned __int128>(claim.ownerStart) + claim.count > ~V(0))
          claim.ownerStart = V(~V(0) - claim.count);
        // A fork's blocks belong to one extent each, as on a volume.
        if (model.OwnerBlocksTaken(claim)) continue;
        const bool free = claim.count == 0 || model.IsFree(claim.start, claim.count);
        ASSERT_EQ(map.AssignExtent(Range{claim.start, claim.count}, claim.owner, claim.fork, claim.ownerStart),
                  free ? kNoErr : Map::Code(4302))
            << claim;
        if (free && claim.count != 0) {
          model.Claim(claim);
          ++claims;
        } else if (!free) {
          ++refusals;
        }
      } else {
        // Release part of an owned extent through the map's own operations: take it out,
        // put back the owner's parts on either side, and add the blocks as free space merged
        // with free neighbours.
        const auto expected = model.Expected();
        std::vector<Seg> owned;
        for (const Seg& s : expected)
          if (s.owner != 0) owned.push_back(s);
        if (owned.empty()) continue;
        const Seg e = pick(owned);
        const V from = V(e.start + rng() % e.count);
        const V count = V(1 + rng() % (e.count - (from - e.start)));
        Range found{};
        V owner = 0, ownerStart = 0;
        uint8_t fork = 0;
        ASSERT_EQ(map.FindExtentAtBlock(from, &found, &owner, &fork, &ownerStart), kNoErr);
        ASSERT_EQ((Seg{found.startBlock, found.blockCount, owner, fork, ownerStart}), e);
        ASSERT_EQ(map.RemoveExtent(found, owner, fork, ownerStart), kNoErr);
        if (from > e.start) {
          Range before{e.start, V(from - e.start)};
          ASSERT_EQ(map.AddExtent(&before, owner, fork, ownerStart, false, false), kNoErr);
        }
        const unsigned __int128 end = static_cast<unsigned __int128>(from) + count;
        if (EndOf(e) > end) {
          Range after{V(end), V(EndOf(e) - end)};
          ASSERT_EQ(map.AddExtent(&after, owner, fork, V(ownerStart + (V(end) - e.start)), false, false), kNoErr);
        }
        Range freed{from, count};
        ASSERT_EQ(map.AddExtent(&freed, 0, 0, from, true, true), kNoErr);
        model.Release(from, count);
        ++releases;
      }
    }

    const auto expected = model.Expected();
    ASSERT_TRUE(HoldsExactly(map, expected)) << "after batch " << batch;
    // Look-ups agree with the expected extents: by block, and by owner block inside every
    // owned extent (found by scanning when owners are not indexed), and a fork's last extent.
    for (int probe = 0; probe < 40; ++probe) {
      const Seg& s = pick(expected);
      const V block = V(s.start + rng() % s.count);
      Range range{};
      V owner = 0, ownerStart = 0;
      uint8_t fork = 0;
      ASSERT_EQ(map.FindExtentAtBlock(block, &range, &owner, &fork, &ownerStart), kNoErr);
      ASSERT_EQ((Seg{range.startBlock, range.blockCount, owner, fork, ownerStart}), s);
      if (s.owner == 0) continue;
      const V ownerBlock = V(s.ownerStart + rng() % s.count);
      ASSERT_EQ(map.FindOwnerExtent(s.owner, s.fork, ownerBlock, &range, &owner, &fork, &ownerStart), kNoErr);
      ASSERT_EQ((Seg{range.startBlock, range.blockCount, owner, fork, ownerStart}), s);
      const Seg* last = nullptr;
      for (const Seg& t : expected)
        if (t.owner == s.owner && t.fork == s.fork && (last == nullptr || t.ownerStart > last->ownerStart)) last = &t;
      ASSERT_EQ(map.FindOwnerExtent(s.owner, s.fork, Map::kLastOwnerBlock, &range, &owner, &fork, &ownerStart),
                kNoErr);
      ASSERT_EQ((Seg{range.startBlock, range.blockCount, owner, fork, ownerStart}), *last);
    }
  }
  // The run must have exercised every path, not only one.
  EXPECT_GT(claims, 100);
  EXPECT_GT(refusals, 10);
  EXPECT_GT(releases, 100);
}

TYPED_TEST(ExtentOwnerMapTest, RandomClaimsAndReleasesKeepTheVolumePartitioned) {
  using Map = TypeParam;
  uint32_t seed = 1;
  for (const auto& volume : RandomVolumes<ValueOf<Map>>()) {
    for (bool notIndexed : {false, true}) {
      SCOPED_TRACE(std::string(volume.name) + (notIndexed ? ", owners not indexed" : ", owners indexed"));
      RunRandomClaimsAndReleases<Map>(volume, notIndexed, seed++);
    }
  }
}

}  // namespace
}  // namespace bwtest
