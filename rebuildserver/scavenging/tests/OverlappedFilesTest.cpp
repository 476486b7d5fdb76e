// Overlapped files on a small volume made in memory: partners found through the index of
// claimed extents, the pair ordered with the smaller file to duplicate and both files counted
// and reported once, a file overlapping the catalog file or itself, and a volume with many
// overlapped files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BuilderTestSupport.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

using namespace buildertest;

namespace {

// Lays the extents out as 8-byte pairs of start and count and derives the totals from them, so the
// logical size is a whole number of blocks: {100, 10} gives 40960 bytes. A fork record has room
// for eight extents; slots beyond those given keep what they held.
void SetFork(uint8_t* fork, uint32_t blockSize, const std::vector<BuilderExtent>& extents) {
  uint32_t blocks = 0;
  for (size_t i = 0; i < extents.size(); ++i) {
    StoreU32(fork + hfsplusfork::kExtents + 8 * i, extents[i].startBlock);
    StoreU32(fork + hfsplusfork::kExtents + 8 * i + 4, extents[i].blockCount);
    blocks += extents[i].blockCount;
  }
  StoreU32(fork + hfsplusfork::kTotalBlocks, blocks);
  StoreU64(fork + hfsplusfork::kLogicalSize, uint64_t(blocks) * blockSize);
}

std::vector<uint8_t> File(uint32_t cnid, const std::vector<BuilderExtent>& data,
                          const std::vector<BuilderExtent>& resource = {}) {
  std::vector<uint8_t> r = FileRecord(true, cnid);
  SetFork(r.data() + hfspluscat::kDataFork, 4096, data);
  SetFork(r.data() + hfspluscat::kResourceFork, 4096, resource);
  return r;
}

class OverlappedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { vol.AttachWithTrees(b); }

  // Claims the file's forks for real, indexes them and inserts the file.
  void Place(std::vector<uint8_t>& file, bool* overlapped) {
    ForkWalkResult data, resource;
    const uint32_t id = LoadU32(file.data() + hfspluscat::kFileID);
    ASSERT_EQ(b.CheckFileForks(file.data(), id, id, -1, -1, false, &data, &resource), kNoErr);
    *overlapped = data.overlap || resource.overlap;
    ASSERT_EQ(b.IndexClaimedFile(file.data()), kNoErr);
    // The last digit followed by id / 10 letters makes the name unique for each ID: 21 gives f1xx
    // and 30 gives f0xxx.
    InsertItem(b, false, 2, id, u"f" + std::u16string(1, char16_t(u'0' + id % 10)) + std::u16string(id / 10, u'x'),
               file);
  }
  bool HasPair(uint32_t kept, uint32_t duplicate, uint64_t keptSize, uint64_t duplicateSize) {
    bool present = false, keptKnown = false, duplicateKnown = false;
    OverlapPair pair{duplicateSize, kept, duplicate, keptSize};
    return b.FindPair(pair, &present, &keptKnown, &duplicateKnown) == kNoErr && present;
  }
  // Compares whole lines, so a report for file 200 is not counted for file 20.
  size_t Reports(const std::string& fileLine) {
    return size_t(std::count(sink.lines.begin(), sink.lines.end(), fileLine));
  }

  TestVolume vol{true, 4096, 4096};
  DirectoryBuilderClass b;
  RecordingSink sink;
  QuietProgress progress;
};

// Blocks 105 to 108 lie inside 100 to 109, so the smaller file is wholly shared. One lookup from
// it must count and report both files, including the one that was not flagged when placed.
TEST_F(OverlappedFilesTest, TwoFilesSharingBlocksGiveOnePairWithTheSmallerToDuplicate) {
  std::vector<uint8_t> large = File(20, {{100, 10}});
  std::vector<uint8_t> small = File(21, {{105, 4}});
  std::vector<uint8_t> apart = File(22, {{200, 4}});
  bool overlapped = false;
  Place(large, &overlapped);
  EXPECT_FALSE(overlapped);
  Place(apart, &overlapped);
  Place(small, &overlapped);
  EXPECT_TRUE(overlapped);
  ASSERT_EQ(b.FindOverlapPartners(small.data()), kNoErr);
  EXPECT_TRUE(HasPair(20, 21, 10 * 4096, 4 * 4096));
  EXPECT_EQ(b.StateForTests().mOverlapMapPtr->pairCount, 1u);
  EXPECT_EQ(b.StateForTests().mOverlappedFileCount, 2u);
  EXPECT_EQ(Reports("file 20"), 1u);
  EXPECT_EQ(Reports("file 21"), 1u);
  EXPECT_EQ(Reports("file 22"), 0u);
  // Looking again adds nothing.
  ASSERT_EQ(b.FindOverlapPartners(small.data()), kNoErr);
  EXPECT_EQ(b.StateForTests().mOverlapMapPtr->pairCount, 1u);
  EXPECT_EQ(b.StateForTests().mOverlappedFileCount, 2u);
}

// The file is the larger one here, 50 blocks against 20, and is still the one to duplicate: being
// a special file outweighs size. The catalog file is claimed under CNID 4 but not passed to
// IndexClaimedFile, and must be found as the owner of blocks 310 to 319 all the same.
TEST_F(OverlappedFilesTest, AFileOverlappingTheCatalogFileIsTheOneToDuplicate) {
  uint8_t* catalog = vol.header.data() + vhdr::kCatalogFile;
  SetFork(catalog, 4096, {{300, 20}});
  ForkWalkResult r;
  ASSERT_EQ(b.CheckHFSPlusFork(catalog, 4, 4, -1, 0, false, &r), kNoErr);
  std::vector<uint8_t> file = File(30, {{310, 50}});
  bool overlapped = false;
  Place(file, &overlapped);
  EXPECT_TRUE(overlapped);
  ASSERT_EQ(b.FindOverlapPartners(file.data()), kNoErr);
  EXPECT_TRUE(HasPair(4, 30, 20 * 4096, 50 * 4096));
  EXPECT_EQ(b.StateForTests().mOverlapMapPtr->pairCount, 1u);
}

TEST_F(OverlappedFilesTest, AFileOverlappingItselfIsReportedAndPairedWithNone) {
  // The resource fork's blocks 504 and 505 lie inside the data fork's 500 to 507.
  std::vector<uint8_t> file = File(40, {{500, 8}}, {{504, 2}});
  bool overlapped = false;
  Place(file, &overlapped);
  EXPECT_TRUE(overlapped);
  // Another file that overlaps itself shares a block: two such files are never paired.
  std::vector<uint8_t> other = File(41, {{507, 3}}, {{508, 1}});
  Place(other, &overlapped);
  ASSERT_EQ(b.FindOverlapPartners(file.data()), kNoErr);
  // The one map entry goes with an overlapped file count of 1, so file 41 was not brought in
  // although both files hold block 507.
  EXPECT_EQ(b.StateForTests().mOverlapMapPtr->pairCount, 1u);
  // rfind from position 0 matches only at the start, so the rest of the line may vary.
  EXPECT_EQ(std::count_if(sink.lines.begin(), sink.lines.end(),
                          [](const std::string& line) { return line.rfind("start 11270", 0) == 0; }),
            1);
  EXPECT_EQ(b.StateForTests().mOverlappedFileCount, 1u);
  EXPECT_EQ(Reports("file 40"), 1u);
}

TEST_F(OverlappedFilesTest, ManyOverlappedFilesEachFindOnlyTheirPartner) {
  // Pairs of files side by side, each pair sharing one block.
  constexpr uint32_t kPairs = 300;
  std::vector<std::vector<uint8_t>> seconds;
  for (uint32_t i = 0; i < kPairs; ++i) {
    // For i = 0 the first file holds blocks 10 to 14 and the second 14 and 15. The next pair
    // begins at 20, so no block is shared between pairs.
    std::vector<uint8_t> first = File(100 + 2 * i, {{10 + 10 * i, 5}});
    std::vector<uint8_t> second = File(101 + 2 * i, {{14 + 10 * i, 2}});
    bool overlapped = false;
    Place(first, &overlapped);
    Place(second, &overlapped);
    ASSERT_TRUE(overlapped);
    seconds.push_back(second);
  }
  // All 600 files are placed before the first lookup, so a search that also returned a neighbour
  // would push the count above one entry per pair.
  for (const auto& second : seconds) ASSERT_EQ(b.FindOverlapPartners(second.data()), kNoErr);
  EXPECT_EQ(b.StateForTests().mOverlapMapPtr->pairCount, kPairs);
  EXPECT_EQ(b.StateForTests().mOverlappedFileCount, 2 * kPairs);
  for (uint32_t i = 0; i < kPairs; i += 37) EXPECT_TRUE(HasPair(100 + 2 * i, 101 + 2 * i, 5 * 4096, 2 * 4096));
}

}  // namespace
