// Finding records and stepping through them: positions below, above and between the keys,
// hints that are stale, iteration at both ends, truncated copies and over-long keys on disk.
#include <gtest/gtest.h>

#include <cstring>

#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeSearch.h"
#include "btree/BTreeNodeLayout.h"
#include "MemoryTree.h"
#include "TreeChecker.h"

namespace bwtest {
namespace {

using namespace btnode;

// IDs 10, 20, ..., 1000 in 512-byte nodes: many leaves under one or two index levels.
class SearchTree : public testing::Test {
 protected:
  // The depth check keeps the tests meaningful: in a tree of one leaf, wrong hints and right
  // neighbours could not occur. The report kept in mReport is a snapshot, so later deletes and
  // replaces do not show in Leaves().
  void SetUp() override {
    ASSERT_EQ(mTree.Create(512, 37, 0, 1, CompareIDKeysSmall), kNoErr);
    for (uint32_t id = 10; id <= 1000; id += 10) ASSERT_EQ(InsertID(mTree, id, Data(id)), kNoErr);
    ASSERT_GE(mTree.BTCB()->treeDepth, 2);
    ASSERT_EQ(mTree.Flush(), kNoErr);
    mReport = CheckTree(mTree);
    ASSERT_TRUE(mReport.ok()) << mReport.Describe();
  }

  // The fill letter follows id % 26, so adjacent records differ in content as well as in number:
  // 450 gives 'i' and 460 gives 's'. The longest result, for 1000, is 41 bytes.
  static std::string Data(uint32_t id) { return "record " + std::to_string(id) + std::string(30, char('a' + id % 26)); }
  uint32_t ID(const BTreeIterator& it) const { return KeyID(it.key, false); }
  const std::vector<uint32_t>& Leaves() const { return mReport.levels.back(); }
  // The search gets no hint. A failure is reported with EXPECT because ASSERT can't be used in a
  // function that returns a value.
  uint32_t LeafOf(uint32_t id) {
    BTreeIterator result;
    EXPECT_EQ(SearchID(mTree, id, nullptr, &result), kNoErr);
    return result.node;
  }
  // Runs one step with a 256-byte buffer, ample for the fixture's own records. Since size is the
  // whole record length even when the copy is cut, data is right only for records that fit the
  // buffer. Each step also checks that no node is left held, whether it succeeded or failed.
  StatusCode Iterate(uint32_t operation, BTreeIterator* it, std::string* data = nullptr) {
    char buffer[256];
    BTreeRecordBuffer record;
    record.bufferAddress = buffer;
    record.itemSize = sizeof(buffer);
    record.itemCount = 1;
    uint16_t size = 0;
    StatusCode err = BTreeIterateRecord(mTree.GetFCB(), operation, it, &record, &size);
    if (data) data->assign(buffer, size);
    EXPECT_EQ(mTree.Outstanding(), 0);
    return err;
  }

  MemoryTree mTree;
  TreeReport mReport;
};

TEST(SearchEmptyTree, ReportsNotFoundWithoutAPosition) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 4, CompareIDKeysSmall), kNoErr);
  BTreeIterator result;
  // A non-zero start value, so that the 0 expected below must have been written by the failed
  // search.
  result.node = 99;
  EXPECT_EQ(SearchID(tree, 5, nullptr, &result), kBTRecordNotFoundErr);
  EXPECT_EQ(result.node, 0u);
  BTreeIterator it;
  for (uint32_t op : {kBTreeFirstRecord, kBTreeLastRecord, kBTreeNextRecord, kBTreeCurrentRecord}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(BTreeIterateRecord(tree.GetFCB(), op, &it, nullptr, nullptr), kBTRecordNotFoundErr);
  }
  EXPECT_EQ(tree.Outstanding(), 0);
}

TEST_F(SearchTree, KeysBelowAboveAndBetweenGiveTheirInsertionPositions) {
  BTreeIterator result;
  EXPECT_EQ(SearchID(mTree, 5, nullptr, &result), kBTRecordNotFoundErr);
  EXPECT_EQ(result.node, mTree.BTCB()->firstLeafNode);
  EXPECT_EQ(result.index, 0);
  EXPECT_EQ(ID(result), 5u);  // the search key

  EXPECT_EQ(SearchID(mTree, 5000, nullptr, &result), kBTRecordNotFoundErr);
  const uint32_t last = mTree.BTCB()->lastLeafNode;
  EXPECT_EQ(result.node, last);
  // One past the last valid index, which is where a key above all others would be inserted.
  EXPECT_EQ(result.index, NumRecords(mTree.HostNode(last).data()));

  // Between two keys of one leaf: inserting there lands exactly at that position.
  const uint32_t leaf = LeafOf(500);
  EXPECT_EQ(SearchID(mTree, 505, nullptr, &result), kBTRecordNotFoundErr);
  BTreeIterator found;
  ASSERT_EQ(SearchID(mTree, 500, nullptr, &found), kNoErr);
  EXPECT_EQ(result.node, leaf);
  // 505 belongs directly after 500, so its position is the one that 510 holds if both share the
  // leaf, or the leaf's record count if 500 is its last record.
  EXPECT_EQ(result.index, found.index + 1);
}

TEST_F(SearchTree, StaleHintsAreIgnoredAndAGoodHintCostsOneNode) {
  const uint32_t leaf = LeafOf(730);
  const uint32_t otherLeaf = LeafOf(10);
  ASSERT_NE(leaf, otherLeaf);
  std::string data;
  // In order: a leaf without the key, an index node (the root, as the tree has at least two
  // levels), a number just past the file's nodes and one far beyond them.
  const uint32_t hints[] = {otherLeaf, mTree.BTCB()->rootNode, mTree.BTCB()->totalNodes + 5, 0xFFFFFFF0u};
  for (uint32_t hint : hints) {
    SCOPED_TRACE(hint);
    BTreeIterator result;
    EXPECT_EQ(SearchID(mTree, 730, &data, &result, hint), kNoErr);
    EXPECT_EQ(data, Data(730));
    EXPECT_EQ(result.node, leaf);
    // A wrong hint is no sign of a damaged node, so nothing may be discarded on its account.
    EXPECT_EQ(mTree.discards, 0);
  }
  // The second hint, given apart from the iterator.
  BTreeIterator it, result;
  MakeIDKey(&it, false, 730, 0);
  EXPECT_EQ(BTreeSearchRecord(mTree.GetFCB(), &it, otherLeaf, nullptr, nullptr, &result), kNoErr);
  EXPECT_EQ(result.node, leaf);

  // Reset here because the searches above fetched nodes too. One fetch proves that the hint was
  // used, since a descent from the root reads at least two nodes in this tree.
  mTree.fetches = 0;
  EXPECT_EQ(SearchID(mTree, 730, &data, &result, leaf), kNoErr);
  EXPECT_EQ(mTree.fetches, 1);
  mTree.fetches = 0;
  MakeIDKey(&it, false, 730, 0);
  EXPECT_EQ(BTreeSearchRecord(mTree.GetFCB(), &it, leaf, nullptr, nullptr, &result), kNoErr);
  EXPECT_EQ(mTree.fetches, 1);
}

TEST_F(SearchTree, ARecordLargerThanTheBufferIsTruncatedButReportedWhole) {
  const std::string big(200, 'Z');
  ASSERT_EQ(ReplaceID(mTree, 300, big), kNoErr);
  char buffer[16];
  memset(buffer, '.', sizeof(buffer));
  BTreeRecordBuffer record;
  record.bufferAddress = buffer;
  // 5 * 2 gives a capacity of 10 in a 16-byte buffer. The last six bytes act as a guard that must
  // keep their dots.
  record.itemSize = 5;
  record.itemCount = 2;  // capacity 10
  uint16_t size = 0;
  BTreeIterator it, result;
  MakeIDKey(&it, false, 300, 0);
  ASSERT_EQ(BTreeSearchRecord(mTree.GetFCB(), &it, 0xFFFFFFFFu, &record, &size, &result), kNoErr);
  EXPECT_EQ(size, 200);
  EXPECT_EQ(std::string(buffer, 10), std::string(10, 'Z'));
  EXPECT_EQ(std::string(buffer + 10, 6), "......");
  // In a tree kept in host order the data pointer points into the node itself.
  const uint8_t* storage = mTree.Storage().data();
  const auto* p = static_cast<const uint8_t*>(record.dataPtr);
  // An ASSERT, because the next line reads 200 bytes through the pointer and must not run if it
  // lies outside the storage.
  ASSERT_TRUE(p >= storage && p + 200 <= storage + mTree.Storage().size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 200), big);

  // Buffer and size are reset so that the second call can't pass on what the search left behind.
  memset(buffer, '.', sizeof(buffer));
  size = 0;
  ASSERT_EQ(BTreeIterateRecord(mTree.GetFCB(), kBTreeCurrentRecord, &result, &record, &size), kNoErr);
  EXPECT_EQ(size, 200);
  EXPECT_EQ(std::string(buffer, 16), "ZZZZZZZZZZ......");
}

TEST_F(SearchTree, IterationStopsAtBothEnds) {
  BTreeIterator it;
  ASSERT_EQ(Iterate(kBTreeLastRecord, &it), kNoErr);
  EXPECT_EQ(ID(it), 1000u);
  EXPECT_EQ(Iterate(kBTreeNextRecord, &it), kBTRecordNotFoundErr);
  EXPECT_EQ(it.node, 0u);  // a failed step clears the iterator

  // A position past the last record of the last leaf.
  MakeIDKey(&it, false, 5000, 0);
  // 5000 is above every key, so the position in this leaf is its record count, and there is no
  // leaf to the right to go on to.
  it.node = mTree.BTCB()->lastLeafNode;
  EXPECT_EQ(Iterate(kBTreeNextRecord, &it), kBTRecordNotFoundErr);

  ASSERT_EQ(Iterate(kBTreeFirstRecord, &it), kNoErr);
  EXPECT_EQ(ID(it), 10u);
  EXPECT_EQ(it.node, mTree.BTCB()->firstLeafNode);
  // Running off the front has its own error code, unlike running off the end.
  EXPECT_EQ(Iterate(kBTreePrevRecord, &it), kBTBeforeFirstRecordErr);

  // Between keys, next and previous are the neighbours of the position.
  std::string data;
  MakeIDKey(&it, false, 455, 0);
  ASSERT_EQ(Iterate(kBTreeNextRecord, &it, &data), kNoErr);
  EXPECT_EQ(ID(it), 460u);
  EXPECT_EQ(data, Data(460));
  // Each successful step moves the iterator to the record it found, so the key 455 has to be set
  // again before the next call.
  MakeIDKey(&it, false, 455, 0);
  ASSERT_EQ(Iterate(kBTreePrevRecord, &it), kNoErr);
  EXPECT_EQ(ID(it), 450u);
  MakeIDKey(&it, false, 455, 0);
  ASSERT_EQ(Iterate(kBTreeCurrentRecord, &it), kNoErr);
  EXPECT_EQ(ID(it), 460u);
}

TEST_F(SearchTree, CurrentOnADeletedKeyGivesTheRecordAfterIt) {
  // Inside a leaf.
  BTreeIterator it;
  // The iterator keeps key and position of 500 across the delete, so the next call starts from a
  // place that now belongs to another record.
  ASSERT_EQ(SearchID(mTree, 500, nullptr, &it), kNoErr);
  ASSERT_EQ(DeleteID(mTree, 500), kNoErr);
  ASSERT_EQ(Iterate(kBTreeCurrentRecord, &it), kNoErr);
  EXPECT_EQ(ID(it), 510u);

  // The last record of a leaf that has a right neighbour: with the leaf as hint, and without.
  const uint32_t leaf = Leaves()[1];
  const auto node = mTree.HostNode(leaf);
  const uint8_t* key = nullptr;
  ASSERT_EQ(GetRecordByIndex(mTree.BTCB(), node.data(), NumRecords(node.data()) - 1, &key, nullptr, nullptr), 0);
  const uint32_t lastOfLeaf = KeyID(key, false);
  ASSERT_EQ(DeleteID(mTree, lastOfLeaf), kNoErr);
  // With the leaf as hint, the position falls behind its last remaining record and the step has to
  // cross to the right neighbour. With 0, the place must be found without the help of a leaf.
  for (uint32_t hint : {leaf, 0u}) {
    SCOPED_TRACE(hint);
    MakeIDKey(&it, false, lastOfLeaf, 0);
    it.node = hint;
    ASSERT_EQ(Iterate(kBTreeCurrentRecord, &it), kNoErr);
    // IDs are 10 apart, so this holds as long as the leaf doesn't end at 490, whose successor 500
    // was deleted above.
    EXPECT_EQ(ID(it), lastOfLeaf + 10);
  }

  // No record after it.
  ASSERT_EQ(SearchID(mTree, 1000, nullptr, &it), kNoErr);
  ASSERT_EQ(DeleteID(mTree, 1000), kNoErr);
  EXPECT_EQ(Iterate(kBTreeCurrentRecord, &it), kBTRecordNotFoundErr);
}

TEST_F(SearchTree, WalkingEveryRecordBothWaysTouchesOneNodePerStep) {
  BTreeIterator it;
  std::vector<uint32_t> seen;
  StatusCode err = Iterate(kBTreeFirstRecord, &it);
  while (err == kNoErr) {
    seen.push_back(ID(it));
    // Reset before each step, so the limit applies to every single step and not to an average.
    mTree.fetches = 0;
    err = Iterate(kBTreeNextRecord, &it);
    EXPECT_LE(mTree.fetches, 2);  // the node, and its right neighbour at a leaf's end
  }
  // The loop ends on any error; this tells the end of the tree from a real failure.
  EXPECT_EQ(err, kBTRecordNotFoundErr);
  ASSERT_EQ(seen.size(), 100u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 10 * (i + 1));
}

TEST_F(SearchTree, ArgumentAndStateErrors) {
  BTreeIterator it;
  EXPECT_EQ(BTreeIterateRecord(mTree.GetFCB(), 5, &it, nullptr, nullptr), kBTUnknownOperationErr);
  EXPECT_EQ(BTreeIterateRecord(nullptr, kBTreeFirstRecord, &it, nullptr, nullptr), kParamErr);
  EXPECT_EQ(BTreeIterateRecord(mTree.GetFCB(), kBTreeNextRecord, nullptr, nullptr, nullptr), kBTNoIteratorErr);
  EXPECT_EQ(BTreeSearchRecord(mTree.GetFCB(), nullptr, 0, nullptr, nullptr, nullptr), kParamErr);
  // A control block that was never given a tree.
  FileControlBlock closed;
  EXPECT_EQ(BTreeSearchRecord(&closed, &it, 0, nullptr, nullptr, nullptr), kBTNoTreeOpenErr);
  EXPECT_EQ(BTreeIterateRecord(&closed, kBTreeFirstRecord, &it, nullptr, nullptr), kBTNoTreeOpenErr);
  // A key longer than the tree allows is refused before anything is compared.
  MakeIDKey(&it, false, 10, 200);
  EXPECT_EQ(BTreeSearchRecord(mTree.GetFCB(), &it, 0, nullptr, nullptr, nullptr), kParamErr);
  EXPECT_EQ(mTree.Outstanding(), 0);
}

// A record on disk whose key length exceeds the tree's maximum (but fits its record) must not
// be copied into an iterator's key buffer.
struct LongKeyCase {
  // In each case damagedLength must be above maxKeyLength but below the 1500 data bytes of the
  // damaged record. Otherwise the key would be legal, or would run out of its record and be a
  // different kind of damage.
  uint16_t maxKeyLength;
  uint16_t damagedLength;
};

class OverlongKeyOnDisk : public testing::TestWithParam<LongKeyCase> {};

TEST_P(OverlongKeyOnDisk, IsRefusedAsAnInvalidNode) {
  const LongKeyCase c = GetParam();
  MemoryTree tree;
  // Only the cases with a maximum of 516 get variable index keys; the one with 10 does not.
  const uint32_t attributes = kBTBigKeysMask | (c.maxKeyLength > 40 ? kBTVariableIndexKeysMask : 0);
  ASSERT_EQ(tree.Create(4096, c.maxKeyLength, attributes, 4, CompareIDKeysBig), kNoErr);
  ASSERT_EQ(InsertID(tree, 1, std::string(1500, 'd')), kNoErr);
  ASSERT_EQ(InsertID(tree, 2, "two"), kNoErr);
  // Two records of about 1500 and a few bytes fit one 4096-byte node, so the root is also the only
  // leaf, and its number times the node size is its place in the storage.
  uint8_t* leaf = tree.Storage().data() + tree.BTCB()->rootNode * 4096;
  // Record 0 is ID 1, the lowest key. Only its two-byte length field changes; the ID and data stay
  // as inserted.
  StoreU16(leaf + RecordOffset(leaf, 4096, 0), c.damagedLength);

  BTreeIterator it;
  EXPECT_EQ(BTreeIterateRecord(tree.GetFCB(), kBTreeFirstRecord, &it, nullptr, nullptr), kBTInvalidNodeErr);
  BTreeIterator result;
  EXPECT_EQ(SearchID(tree, 1, nullptr, &result), kBTInvalidNodeErr);
  // A refused record must not leave a position that a later step could start from.
  EXPECT_EQ(result.node, 0u);
  // The other record of the node is still read.
  EXPECT_EQ(SearchID(tree, 2, nullptr, &result), kNoErr);
  EXPECT_EQ(tree.Outstanding(), 0);
}

// The lengths cover a small maximum far exceeded, a large one exceeded slightly, and one close to
// the record's own size.
INSTANTIATE_TEST_SUITE_P(Lengths, OverlongKeyOnDisk,
                         testing::Values(LongKeyCase{10, 1000}, LongKeyCase{516, 600}, LongKeyCase{516, 1400}));

}  // namespace
}  // namespace bwtest
