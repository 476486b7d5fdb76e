// Inserting, replacing and deleting: the first record, duplicates, size limits, append order,
// how a split divides a leaf, parent keys after deletes, what a same-size replace touches, the
// reservation of free nodes before any change, and failures passed up unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"
#include "MemoryTree.h"
#include "TreeChecker.h"

namespace bwtest {
namespace {

using namespace btnode;

// The flush comes first because the checker reads the stored file, and the header there is out of
// date until then. A fatal failure in here returns from this helper alone; a caller that must stop
// as well wraps the call in ASSERT_NO_FATAL_FAILURE.
void ExpectValid(MemoryTree& tree) {
  ASSERT_EQ(tree.Flush(), kNoErr);
  const TreeReport report = CheckTree(tree);
  EXPECT_TRUE(report.ok()) << report.Describe();
}

TEST(BTreeInsert, TheFirstRecordMakesAOneLeafTree) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 1, CompareIDKeysSmall), kNoErr);
  ASSERT_EQ(tree.BTCB()->freeNodes, 0u);  // the tree grows by one node for it
  BTreeIterator it;
  // The key is ID 42 followed by 3 filler bytes. After the insert the same iterator holds the
  // position of the new record, which the checks on node and index rely on.
  MakeIDKey(&it, false, 42, 3);
  ASSERT_EQ(BTreeInsertRecord(tree.GetFCB(), &it, "abcd", 4), kNoErr);
  BTreeControlBlock* btcb = tree.BTCB();
  EXPECT_EQ(btcb->treeDepth, 1);
  EXPECT_NE(btcb->rootNode, 0u);
  EXPECT_EQ(btcb->firstLeafNode, btcb->rootNode);
  EXPECT_EQ(btcb->lastLeafNode, btcb->rootNode);
  EXPECT_EQ(btcb->leafRecords, 1u);
  EXPECT_EQ(it.node, btcb->rootNode);
  EXPECT_EQ(it.index, 0);
  ExpectValid(tree);
}

TEST(BTreeInsert, ADuplicateKeyChangesNothing) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 8, CompareIDKeysSmall), kNoErr);
  for (uint32_t id = 1; id <= 30; ++id) ASSERT_EQ(InsertID(tree, id, "data"), kNoErr);
  ASSERT_EQ(tree.Flush(), kNoErr);
  // The snapshot is taken after a flush and compared after another one, so a header marked as
  // changed by the refused insert would show up in the bytes or in the list of changed releases.
  const std::string before = tree.Bytes();
  tree.changedReleases.clear();
  EXPECT_EQ(InsertID(tree, 17, "other"), kBTDuplicateRecordErr);
  ASSERT_EQ(tree.Flush(), kNoErr);
  EXPECT_TRUE(tree.Bytes() == before);
  EXPECT_TRUE(tree.changedReleases.empty());
  EXPECT_EQ(tree.BTCB()->leafRecords, 30u);
}

// The limit is half a node for key and data after padding. With 512-byte nodes 6 + 250 = 256 just
// fits, while 251 bytes are padded to 252 and give 258. In the same way 6 + 2042 = 2048 and 6 +
// 16378 = 16384 are the largest records of the other two sizes.
TEST(BTreeInsert, RecordsUpToHalfANodeAreAccepted) {
  struct Case {
    uint32_t nodeSize;
    uint32_t dataSize;
    StatusCode expected;
  };
  // A key of 6 bytes (2-byte length field, 4-byte ID) plus the data, each padded to even.
  const Case cases[] = {
      {512, 250, kNoErr},
      {512, 251, kBTRecordTooLargeErr},
      {512, 252, kBTRecordTooLargeErr},
      {4096, 2042, kNoErr},
      {4096, 2043, kBTRecordTooLargeErr},
      {32768, 16378, kNoErr},
      {32768, 16380, kBTRecordTooLargeErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.nodeSize) + "/" + std::to_string(c.dataSize));
    MemoryTree tree;
    ASSERT_EQ(tree.Create(c.nodeSize, 10, kBTBigKeysMask, 4, CompareIDKeysBig), kNoErr);
    EXPECT_EQ(InsertID(tree, 1, std::string(c.dataSize, 'r')), c.expected);
    ASSERT_EQ(InsertID(tree, 2, "small"), kNoErr);
    // Replacing obeys the same limit as inserting. A refused replacement leaves the small record
    // in place, so the tree must pass the check at the end in those rows too.
    EXPECT_EQ(ReplaceID(tree, 2, std::string(c.dataSize, 'r')), c.expected);
    // Large records in number force splits: every node still holds whole records.
    for (uint32_t id = 3; id < 12 && c.expected == kNoErr; ++id)
      ASSERT_EQ(InsertID(tree, id, std::string(c.dataSize, char('a' + id))), kNoErr);
    ExpectValid(tree);
  }
}

TEST(BTreeInsert, AppendModeTakesOnlyKeysAfterTheLastRecord) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 1, CompareIDKeysSmall), kNoErr);
  // A record costs 6 + 40 bytes and a 2-byte offset, so ten fit a leaf and the forty records
  // spread over several. That gives the refused keys below an earlier leaf and a last leaf to fall
  // into.
  for (uint32_t id = 10; id <= 400; id += 10) ASSERT_EQ(InsertID(tree, id, std::string(40, 'x')), kNoErr);
  // The mode is switched on in the control block after the tree is built; it is not part of the
  // stored attributes. From here a key equal to the last one is reported as a duplicate, and a
  // smaller one as an order error.
  tree.BTCB()->attributes |= kBTAppendModeMask;
  EXPECT_EQ(InsertID(tree, 5, "x"), kBTAppendOrderErr);    // below everything
  EXPECT_EQ(InsertID(tree, 205, "x"), kBTAppendOrderErr);  // inside an earlier leaf
  EXPECT_EQ(InsertID(tree, 395, "x"), kBTAppendOrderErr);  // inside the last leaf
  EXPECT_EQ(InsertID(tree, 400, "x"), kBTDuplicateRecordErr);
  EXPECT_EQ(InsertID(tree, 401, "x"), kNoErr);
  EXPECT_EQ(tree.Outstanding(), 0);
  ExpectValid(tree);
}

// Records of ID keys laid out one after another in one buffer, each key followed directly by
// its data, as in a node (so bytes past a key's length are data, not zeros).
struct RecordRun {
  std::vector<uint8_t> bytes;
  std::vector<size_t> keyAt;
  std::vector<std::string> data;

  void Add(bool bigKeys, uint32_t id, const std::string& value, uint32_t filler = 0) {
    BTreeIterator it;
    MakeIDKey(&it, bigKeys, id, filler);
    // The key's size is its length field, 1 or 2 bytes, plus the 4-byte ID and the filler: a small
    // key with a filler of 3 takes 8 bytes.
    AddKey(it.key, (bigKeys ? 2 : 1) + 4 + filler, value);
  }
  void AddKey(const uint8_t* key, size_t keyBytes, const std::string& value) {
    keyAt.push_back(bytes.size());
    bytes.insert(bytes.end(), key, key + keyBytes);
    bytes.insert(bytes.end(), value.begin(), value.end());
    data.push_back(value);
  }
  std::vector<BTreeInsertKey> Records() const {
    std::vector<BTreeInsertKey> records(keyAt.size());
    for (size_t i = 0; i < keyAt.size(); ++i) {
      records[i].key = bytes.data() + keyAt[i];
      // The data pointer leads to the separate string copy, not to the bytes behind the key. Those
      // bytes serve to show whether a key is read past its length.
      records[i].data = reinterpret_cast<const uint8_t*>(data[i].data());
      records[i].dataSize = uint16_t(data[i].size());
    }
    return records;
  }
};

// Feeds the records as runs of at most runLength, each record a run leaves over going through
// BTreeInsertRecord; returns the first failure.
StatusCode AppendInRuns(MemoryTree& tree, const std::vector<BTreeInsertKey>& records, uint32_t runLength) {
  // With ten records and runs of seven, a call that takes 3 sends record 3 through the single
  // insert, and the next run starts at record 4 with the six that remain. Each pass moves forward
  // by at least one record or returns, so the loop ends even if every run takes nothing.
  for (size_t i = 0; i < records.size();) {
    uint32_t taken = 0;
    const uint32_t run = uint32_t(std::min<size_t>(runLength, records.size() - i));
    StatusCode err = BTreeAppendRecords(tree.GetFCB(), &records[i], run, &taken);
    if (err != kNoErr) return err;
    // A count above the run length would push the index past the records, so it is turned into a
    // failure here.
    if (taken > run) return kBTInvalidNodeErr;
    i += taken;
    // A run taken whole leaves nothing over. After the last run the index equals the number of
    // records, and reading on would go past the end.
    if (taken == run) continue;
    BTreeIterator it;
    const BTreeControlBlock* btcb = tree.BTCB();
    const uint32_t keyBytes = KeyFieldSize(btcb) + KeyLength(btcb, records[i].key);
    // The single insert takes its key from the iterator, so the key is copied there with its
    // length field. The copy is bounded by the iterator's key buffer, whatever length the record
    // claims.
    std::memcpy(it.key, records[i].key, std::min<uint32_t>(keyBytes, sizeof(it.key)));
    err = BTreeInsertRecord(tree.GetFCB(), &it, records[i].data, records[i].dataSize);
    if (err != kNoErr) return err;
    ++i;
  }
  return kNoErr;
}

TEST(BTreeInsert, AppendedRunsBuildTheSameNodeFileAsSingleAppends) {
  struct Case {
    const char* name;
    MemoryTree::Order order;
    uint32_t nodeSize;
    bool bigKeys;
    uint32_t runLength;
    uint32_t records;
  };
  const Case cases[] = {
      {"512-byte nodes, runs of one", MemoryTree::Order::Host, 512, false, 1, 300},
      {"512-byte nodes, runs of seven", MemoryTree::Order::Host, 512, false, 7, 1500},
      {"4096-byte nodes, whole runs, three levels", MemoryTree::Order::Host, 4096, true, 1000, 6000},
      {"disk order, runs longer than a leaf holds", MemoryTree::Order::Disk, 512, true, 64, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t attributes = (c.bigKeys ? kBTBigKeysMask : 0) | kBTVariableIndexKeysMask;
    const KeyCompareProc compare = c.bigKeys ? CompareIDKeysBig : CompareIDKeysSmall;
    const NodeCheckProc check = c.order == MemoryTree::Order::Disk ? NodeCheckWithoutRecords : nullptr;
    // Both trees share byte order, node check and geometry, so a difference between their files
    // can come only from the way the records were added.
    MemoryTree single(c.order, check), runs(c.order, check);
    for (MemoryTree* tree : {&single, &runs}) {
      ASSERT_EQ(tree->Create(c.nodeSize, 37, attributes, 1, compare), kNoErr);
      // The trees are still empty here. A run takes nothing from an empty tree, so the first
      // record of the second tree also goes through the single insert.
      tree->BTCB()->attributes |= kBTAppendModeMask;
    }
    // Records of many sizes with fillers of many lengths, so leaves end at every kind of gap.
    RecordRun run;
    for (uint32_t i = 0; i < c.records; ++i) {
      // Keys rise by 3, as append mode demands, and sizes vary with them. ID 5 gets 35 % 23 = 12,
      // so 24 bytes of 'f' and a filler of 5; ID 8 gets 20 bytes and a filler of 8.
      const uint32_t id = 5 + i * 3;
      const std::string value(2 * ((id * 7) % 23), char('a' + id % 26));
      run.Add(c.bigKeys, id, value, id % 9);
      ASSERT_EQ(InsertID(single, id, value, id % 9), kNoErr) << id;
    }
    ASSERT_EQ(AppendInRuns(runs, run.Records(), c.runLength), kNoErr);
    ASSERT_EQ(runs.Outstanding(), 0);
    // With a single leaf the comparison would say nothing about splits or parent keys, so at least
    // one index level is required.
    ASSERT_GE(single.BTCB()->treeDepth, 2);
    for (MemoryTree* tree : {&single, &runs}) ASSERT_EQ(tree->Flush(), kNoErr);
    EXPECT_EQ(runs.BTCB()->leafRecords, c.records);
    EXPECT_TRUE(runs.Bytes() == single.Bytes()) << "the node files differ";
    ExpectValid(runs);
  }
}

TEST(BTreeInsert, AnAppendedRunStopsWhereASingleAppendWouldNotAppend) {
  // A tree of keys 10 .. 200; a run of 30, 40, 50, <the record>, 70, 80.
  struct Case {
    const char* name;
    std::vector<uint8_t> key;  // with its 1-byte length field; followed by the data in the run
    std::string data;
    StatusCode single;         // what BTreeInsertRecord says of the record
  };
  // Returns the stored form of a small key without filler: one length byte of 4 and the four ID
  // bytes.
  auto idKey = [](uint32_t id) {
    BTreeIterator it;
    MakeIDKey(&it, false, id, 0);
    return std::vector<uint8_t>(it.key, it.key + 5);
  };
  const Case cases[] = {
      {"the key of the record before", idKey(250), "x", kBTDuplicateRecordErr},
      {"a key below the last", idKey(245), "x", kBTAppendOrderErr},
      {"a key below the whole tree", idKey(5), "x", kBTAppendOrderErr},
      // Read past its one byte the key would be 0x00FFFFFF; as the insert reads it, 0.
      {"a key shorter than its order reads", {1, 0}, std::string(8, '\xFF'), kBTAppendOrderErr},
      {"a key of length 0", {0}, "xy", kBTAppendOrderErr},
      {"a key over the tree's maximum", std::vector<uint8_t>(39, 0x7F), "x", kParamErr},
      {"a record over half a node", idKey(300), std::string(300, 'r'), kBTRecordTooLargeErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTree tree;
    ASSERT_EQ(tree.Create(512, 37, kBTVariableIndexKeysMask, 1, CompareIDKeysSmall), kNoErr);
    for (uint32_t id = 10; id <= 200; id += 10) ASSERT_EQ(InsertID(tree, id, std::string(12, 'o')), kNoErr);
    tree.BTCB()->attributes |= kBTAppendModeMask;
    std::vector<uint8_t> key = c.key;
    // Makes the length byte match the key's real size. It changes just the 39-byte key, whose
    // first byte becomes 38, one over the tree's maximum of 37. The key of length 0 has no bytes
    // after its length field and is left alone.
    if (key.size() > 1 && key[0] != key.size() - 1) key[0] = uint8_t(key.size() - 1);
    RecordRun run;
    // The tree ends at 200, so 230, 240 and 250 can be appended. The tested record comes fourth,
    // and 270 and 280 after it must not be taken although they would be in order.
    for (uint32_t id : {230u, 240u, 250u}) run.Add(false, id, "ab");
    run.AddKey(key.data(), key.size(), c.data);
    for (uint32_t id : {270u, 280u}) run.Add(false, id, "ab");
    const std::vector<BTreeInsertKey> records = run.Records();

    // Starts at a value that no run here can give, so a call that forgets to set the count is
    // noticed.
    uint32_t taken = 99;
    // Stopping early is not an error: the call succeeds and reports 3, which brings the 20 records
    // to 23. The reason for the stop comes out when the fourth record is sent alone through the
    // single insert, which must refuse it and leave the count at 23.
    ASSERT_EQ(BTreeAppendRecords(tree.GetFCB(), records.data(), uint32_t(records.size()), &taken), kNoErr);
    EXPECT_EQ(taken, 3u);
    EXPECT_EQ(tree.BTCB()->leafRecords, 23u);
    EXPECT_EQ(tree.Outstanding(), 0);
    EXPECT_EQ(AppendInRuns(tree, {records[3]}, 1), c.single);
    EXPECT_EQ(tree.BTCB()->leafRecords, 23u);
    ExpectValid(tree);
  }
}

TEST(BTreeInsert, AnAppendedRunTakesNothingOutsideAppendModeOrFromAnEmptyTree) {
  RecordRun run;
  run.Add(false, 7, "ab");
  const std::vector<BTreeInsertKey> records = run.Records();
  // The two passes each lack one condition. The first tree has a record but not the mode, although
  // key 7 would follow key 1; the second has the mode but no last record to append to. Both calls
  // succeed and take nothing.
  for (bool append : {false, true}) {
    MemoryTree tree;
    ASSERT_EQ(tree.Create(512, 37, 0, 1, CompareIDKeysSmall), kNoErr);
    if (append) tree.BTCB()->attributes |= kBTAppendModeMask;
    else ASSERT_EQ(InsertID(tree, 1, "ab"), kNoErr);
    uint32_t taken = 99;
    ASSERT_EQ(BTreeAppendRecords(tree.GetFCB(), records.data(), 1, &taken), kNoErr);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(tree.BTCB()->leafRecords, append ? 0u : 1u);
  }
}

TEST(BTreeInsert, ASplitInDefaultModeLeavesTwoLeavesAboutEvenlyFilled) {
  for (uint32_t dataSize : {100u, 37u, 300u}) {
    SCOPED_TRACE(dataSize);
    MemoryTree tree;
    ASSERT_EQ(tree.Create(4096, 10, kBTBigKeysMask, 4, CompareIDKeysBig), kNoErr);
    // Keys rise by 2 without append mode, and the loop stops at the first split, when a root
    // appears above two leaves.
    uint32_t id = 0;
    while (tree.BTCB()->treeDepth < 2) ASSERT_EQ(InsertID(tree, ++id * 2, std::string(dataSize, 'p')), kNoErr);
    ASSERT_EQ(tree.Flush(), kNoErr);
    const TreeReport report = CheckTree(tree);
    ASSERT_TRUE(report.ok()) << report.Describe();
    const auto& leaves = report.levels.back();
    ASSERT_EQ(leaves.size(), 2u);
    const auto left = tree.HostNode(leaves[0]);   // the new node, on the left
    const auto right = tree.HostNode(leaves[1]);
    const uint32_t leftUsed = UsedBytes(left.data(), 4096);
    const uint32_t rightUsed = UsedBytes(right.data(), 4096);
    // The cost of a record includes its 2-byte offset: 6 + 100 + 2 = 108 for 100 bytes of data, so
    // the leaves may differ by less than 216 bytes. The left one must be at least as full, which
    // also keeps the unsigned subtraction from wrapping.
    const uint32_t recordCost = RecordSize(right.data(), 4096, 0) + 2;
    EXPECT_GE(leftUsed, rightUsed);
    EXPECT_LT(leftUsed - rightUsed, 2 * recordCost);
  }
}

TEST(BTreeDelete, DeletingTheFirstRecordOfALeafReplacesItsKeyInTheParent) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 1, CompareIDKeysSmall), kNoErr);
  for (uint32_t id = 10; id <= 300; id += 10) ASSERT_EQ(InsertID(tree, id, std::string(40, 'x')), kNoErr);
  ASSERT_EQ(tree.Flush(), kNoErr);
  TreeReport report = CheckTree(tree);
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report.levels.size(), 2u);
  // Level 0 is the root and level 1 the leaves, from left to right. The third leaf is used because
  // its key in the root is record 2, away from both ends of the tree.
  const uint32_t leaf = report.levels[1][2];
  const auto before = tree.HostNode(leaf);
  const uint8_t* first = nullptr;
  const uint8_t* second = nullptr;
  ASSERT_EQ(GetRecordByIndex(tree.BTCB(), before.data(), 0, &first, nullptr, nullptr), 0);
  ASSERT_EQ(GetRecordByIndex(tree.BTCB(), before.data(), 1, &second, nullptr, nullptr), 0);
  // Both IDs are read before the delete; the second is what the parent must hold once the first
  // record is gone.
  const uint32_t firstID = KeyID(first, false);
  const uint32_t secondID = KeyID(second, false);

  ASSERT_EQ(DeleteID(tree, firstID), kNoErr);
  const auto root = tree.HostNode(tree.BTCB()->rootNode);
  const uint8_t* parentKey = nullptr;
  ASSERT_EQ(GetRecordByIndex(tree.BTCB(), root.data(), 2, &parentKey, nullptr, nullptr), 0);
  EXPECT_EQ(KeyID(parentKey, false), secondID);
  EXPECT_EQ(parentKey[0], 37);  // index keys of this tree keep the maximum length
  ExpectValid(tree);
}

TEST(BTreeDelete, EmptiedLeavesAreUnlinkedAndAnIndexRootWithOneChildGivesWay) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 1, CompareIDKeysSmall), kNoErr);
  // A record costs 38 bytes with its offset, so a leaf holds at most 13 and 400 records need at
  // least 31 leaves, enough for the three levels required below.
  for (uint32_t id = 1; id <= 400; ++id) ASSERT_EQ(InsertID(tree, id, std::string(30, 'q')), kNoErr);
  ASSERT_GE(tree.BTCB()->treeDepth, 3);
  // From the right end down to what fits one leaf: the depth falls back level by level.
  for (uint32_t id = 400; id > 3; --id) {
    ASSERT_EQ(DeleteID(tree, id), kNoErr);
    // A full check after each delete would be slow, so it runs at the multiples of 37, from 370
    // down to 37, while the tree shrinks.
    if (id % 37 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectValid(tree));
    }
  }
  EXPECT_EQ(tree.BTCB()->treeDepth, 1);
  EXPECT_EQ(tree.BTCB()->firstLeafNode, tree.BTCB()->rootNode);
  EXPECT_EQ(tree.BTCB()->lastLeafNode, tree.BTCB()->rootNode);
  ExpectValid(tree);
  // Key 77 went with the others in the loop, so this is a miss in a tree that still has records.
  // The second delete of key 1 below tests the same error in an empty one.
  EXPECT_EQ(DeleteID(tree, 77), kBTRecordNotFoundErr);
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(DeleteID(tree, id), kNoErr);
  EXPECT_EQ(DeleteID(tree, 1), kBTRecordNotFoundErr);
  EXPECT_EQ(tree.BTCB()->treeDepth, 0);
  ExpectValid(tree);
}

TEST(BTreeReplace, SameSizeTouchesOnlyTheLeafOtherSizesMoveRecords) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 1, CompareIDKeysSmall), kNoErr);
  for (uint32_t id = 1; id <= 200; ++id) ASSERT_EQ(InsertID(tree, id, std::string(20, 'a')), kNoErr);
  ASSERT_EQ(tree.Flush(), kNoErr);
  BTreeIterator found;
  ASSERT_EQ(SearchID(tree, 150, nullptr, &found), kNoErr);
  tree.changedReleases.clear();
  ASSERT_EQ(ReplaceID(tree, 150, std::string(20, 'b')), kNoErr);
  ASSERT_EQ(tree.Flush(), kNoErr);
  // Exactly one block was released as changed, and once: the leaf that holds the record. Keys and
  // counts stay the same, so neither a parent nor the header may be written.
  EXPECT_EQ(tree.changedReleases, std::multiset<uint32_t>{found.node});

  // Odd sizes are stored padded; growing records move into siblings or split.
  for (uint32_t id = 100; id <= 140; ++id) ASSERT_EQ(ReplaceID(tree, id, std::string(id % 2 ? 121 : 70, 'c')), kNoErr);
  // Shrinking records to one byte follows the growing ones, so the leaves are tested in both
  // directions before the tree is checked.
  for (uint32_t id = 1; id <= 60; ++id) ASSERT_EQ(ReplaceID(tree, id, "s"), kNoErr);
  EXPECT_EQ(ReplaceID(tree, 999, "none"), kBTRecordNotFoundErr);
  ExpectValid(tree);
  std::string data;
  ASSERT_EQ(SearchID(tree, 101, &data), kNoErr);
  // 121 bytes is an odd size, so the record comes back with 122, the last one a zero byte. The
  // stored size does not tell the original length.
  EXPECT_EQ(data, std::string(121, 'c') + std::string(1, '\0'));
  ASSERT_EQ(SearchID(tree, 7, &data), kNoErr);
  EXPECT_EQ(data, std::string("s") + std::string(1, '\0'));
}

// A tree whose file cannot grow: a change that may need new nodes fails before any node changes.
TEST(BTreeInsert, ReservationFailsBeforeTheTreeIsTouched) {
  for (StatusCode failure : {kDiskFullErr, kIOErr}) {
    SCOPED_TRACE(failure);
    MemoryTree tree;
    ASSERT_EQ(tree.Create(512, 37, 0, 1, CompareIDKeysSmall), kNoErr);
    std::mt19937 rnd(7);
    std::vector<uint32_t> ids;
    // The IDs are 1, 4, 7 and so on up to 898, which leaves gaps for the keys 2, 5, 8 inserted
    // later. The fixed seed keeps the shuffled order the same in each run.
    for (uint32_t i = 0; i < 300; ++i) ids.push_back(i * 3 + 1);
    std::shuffle(ids.begin(), ids.end(), rnd);
    for (uint32_t id : ids) ASSERT_EQ(InsertID(tree, id, std::string(30, 'x')), kNoErr);
    // Two ways to stop growth. With the physical length equal to the end of file there is no space
    // left to extend into; otherwise the callback that sets the end of the fork fails with the
    // given error.
    if (failure == kDiskFullErr) tree.GetFCB()->fcbPLen = tree.GetFCB()->fcbEOF;
    else tree.failSetEndOfFork = failure;

    StatusCode err = kNoErr;
    uint32_t id = 2;
    for (; id < 2000 && err == kNoErr; id += 3) {
      // Flushing before the snapshot and again after the failure makes both contain the current
      // header, so the byte comparison covers the tree's counts as well as its nodes.
      ASSERT_EQ(tree.Flush(), kNoErr);
      const std::string before = tree.Bytes();
      const uint32_t records = tree.BTCB()->leafRecords;
      // Inserts go on as long as free nodes suffice. The first one whose reservation needs a
      // larger file must return the cause unchanged, with no node or record count altered.
      err = InsertID(tree, id, std::string(30, 'y'));
      if (err != kNoErr) {
        EXPECT_EQ(err, failure);
        ASSERT_EQ(tree.Flush(), kNoErr);
        EXPECT_TRUE(tree.Bytes() == before);
        EXPECT_EQ(tree.BTCB()->leafRecords, records);
      }
    }
    // Without this check the test would pass even if no insert had ever needed a new node.
    EXPECT_NE(err, kNoErr) << "the tree never needed to grow";
    EXPECT_EQ(tree.Outstanding(), 0);
    ExpectValid(tree);
  }
}

TEST(BTreeInsert, AFailedWriteIsPassedUp) {
  MemoryTree tree(MemoryTree::Order::Disk, NodeCheckWithoutRecords);
  ASSERT_EQ(tree.Create(512, 37, 0, 8, CompareIDKeysSmall), kNoErr);
  for (uint32_t id = 1; id <= 10; ++id) ASSERT_EQ(InsertID(tree, id, "x"), kNoErr);
  // From here on a release of a changed block fails. Insert, delete and replace must each return
  // that very error and still give back the blocks they hold.
  tree.failChangedRelease = kIOErr;
  EXPECT_EQ(InsertID(tree, 11, "x"), kIOErr);
  EXPECT_EQ(DeleteID(tree, 3), kIOErr);
  EXPECT_EQ(ReplaceID(tree, 4, "longer data"), kIOErr);
  EXPECT_EQ(tree.Outstanding(), 0);
}

TEST(BTreeInsert, ArgumentAndStateErrors) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 8, CompareIDKeysSmall), kNoErr);
  BTreeIterator it;
  MakeIDKey(&it, false, 1, 0);
  EXPECT_EQ(BTreeInsertRecord(nullptr, &it, "x", 1), kParamErr);
  EXPECT_EQ(BTreeInsertRecord(tree.GetFCB(), nullptr, "x", 1), kParamErr);
  // Null data with a size of 4 is refused, since there would be nothing to copy from.
  EXPECT_EQ(BTreeInsertRecord(tree.GetFCB(), &it, nullptr, 4), kParamErr);
  EXPECT_EQ(BTreeDeleteRecord(tree.GetFCB(), nullptr), kParamErr);
  EXPECT_EQ(BTreeReplaceRecord(tree.GetFCB(), nullptr, "x", 1), kParamErr);
  // The key length is the 4-byte ID plus 40 filler bytes, 44 in all.
  MakeIDKey(&it, false, 1, 40);  // longer than the tree's 37
  EXPECT_EQ(BTreeInsertRecord(tree.GetFCB(), &it, "x", 1), kParamErr);
  EXPECT_EQ(DeleteID(tree, 1), kBTRecordNotFoundErr);  // empty tree
  // A file without a control block: the arguments are valid, so the missing tree is what gets
  // reported.
  FileControlBlock closed;
  MakeIDKey(&it, false, 1, 0);
  EXPECT_EQ(BTreeInsertRecord(&closed, &it, "x", 1), kBTNoTreeOpenErr);
  EXPECT_EQ(BTreeDeleteRecord(&closed, &it), kBTNoTreeOpenErr);
  EXPECT_EQ(BTreeReplaceRecord(&closed, &it, "x", 1), kBTNoTreeOpenErr);
}

// Trees of 512-byte nodes that outgrow the header's map get map nodes between their tree nodes.
TEST(BTreeInsert, GrowingPastTheHeaderMapAddsMapNodes) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 10, kBTBigKeysMask, 1, CompareIDKeysBig), kNoErr);
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i <= 10000; ++i) ids.push_back(i);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(11));
  for (size_t i = 0; i < ids.size(); ++i) {
    // Records of 206 bytes plus an offset fit two to a leaf, so 10000 of them need at least 5000
    // leaves besides the index nodes.
    ASSERT_EQ(InsertID(tree, ids[i], std::string(200, char(ids[i]))), kNoErr);
    if (i % 3000 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectValid(tree));
    }
  }
  ASSERT_EQ(tree.Flush(), kNoErr);
  TreeReport report = CheckTree(tree);
  ASSERT_TRUE(report.ok()) << report.Describe();
  // The header's map covers 2048 nodes and the first map node 492 * 8 = 3936 more. A total above
  // 5984 therefore needs a second map node, which the next check counts.
  EXPECT_GT(tree.BTCB()->totalNodes, 2048u + 3936u);
  EXPECT_EQ(report.mapNodes, 2u);
  for (uint32_t id : ids) ASSERT_EQ(DeleteID(tree, id), kNoErr);
  ASSERT_EQ(tree.Flush(), kNoErr);
  report = CheckTree(tree);
  ASSERT_TRUE(report.ok()) << report.Describe();
  // Deleting every record gives back all leaves and index nodes. The header and the map nodes stay
  // in use, so the free count falls short of the total by 1 + 2.
  EXPECT_EQ(tree.BTCB()->freeNodes, tree.BTCB()->totalNodes - 1 - report.mapNodes);
}

}  // namespace
}  // namespace bwtest
