// Randomised insert, replace, delete and search against std::map across node sizes, key
// layouts, storage orders and append mode, with the structural checker after every batch.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"
#include "MemoryTree.h"
#include "TreeChecker.h"

namespace bwtest {
namespace {

// Runs random operations on a MemoryTree and on a std::map in parallel and compares the two.
// Harness owns both: each of its calls performs one tree operation, predicts the status from the
// map, and changes the map only when the tree was meant to change. Check then flushes, runs the
// structural checker and compares the records one by one, keeping the report for later questions
// about levels and map nodes. One parameterised test mixes operations in phases, the other appends
// in key order; both end by deleting down to an empty tree.
enum class KeyStyle { CatalogLike, ExtentsLike, HFSLike };

// bigKeys, the big-keys attribute and the compare function must agree on the width of the key
// length field; LayoutOf sets them together.
struct KeyLayout {
  bool bigKeys;
  uint16_t maxKeyLength;
  uint32_t attributes;
  uint32_t maxFiller;
  KeyCompareProc compare;
};

// Catalog-like filler grows with the node: up to 32 bytes in a 512-byte node, 256 in 4096, and 500
// from 8192 on. This keeps keys small next to small nodes while large nodes still see long ones.
KeyLayout LayoutOf(KeyStyle style, uint32_t nodeSize) {
  switch (style) {
    case KeyStyle::CatalogLike:  // long keys, variable-length index keys
      return {true, 516, kBTBigKeysMask | kBTVariableIndexKeysMask, std::min(500u, nodeSize / 16), CompareIDKeysBig};
    case KeyStyle::ExtentsLike:  // short keys, index keys of the maximum length
      return {true, 10, kBTBigKeysMask, 6, CompareIDKeysBig};
    case KeyStyle::HFSLike:      // one-byte key lengths, index keys zero-filled to 37
      return {false, 37, 0, 33, CompareIDKeysSmall};
  }
  // Not reached for the three listed styles, which return inside the switch.
  return {};
}

const char* StyleName(KeyStyle style) {
  switch (style) {
    case KeyStyle::CatalogLike: return "catalog";
    case KeyStyle::ExtentsLike: return "extents";
    case KeyStyle::HFSLike: return "hfs";
  }
  return "?";
}

// The model: ID -> data as inserted.
using Model = std::map<uint32_t, std::string>;

class Harness {
 public:
  // The node check is passed just for disk order, where nodes are converted on their way in and
  // out.
  Harness(uint32_t nodeSize, KeyStyle style, MemoryTree::Order order, uint32_t seed)
      : mNodeSize(nodeSize),
        mLayout(LayoutOf(style, nodeSize)),
        mTree(order, order == MemoryTree::Order::Disk ? NodeCheckWithoutRecords : nullptr),
        mRandom(seed) {}

  // Kept out of the constructor because ASSERT macros return from the function, which a
  // constructor does not allow.
  void Create() {
    ASSERT_EQ(mTree.Create(mNodeSize, mLayout.maxKeyLength, mLayout.attributes, 1, mLayout.compare), 0);
  }

  MemoryTree& Tree() { return mTree; }
  Model& Records() { return mModel; }
  std::mt19937& Random() { return mRandom; }

  // Filler depends on the ID alone, so a later search or delete rebuilds exactly the key that was
  // inserted. The product wraps at 32 bits and the remainder keeps the result within 0 to
  // maxFiller: for ID 1 and a maximum of 6, 2654435761 >> 7 is 20737779, and modulo 7 that gives
  // 6.
  uint32_t Filler(uint32_t id) const { return mLayout.maxFiller ? (id * 2654435761u >> 7) % (mLayout.maxFiller + 1) : 0; }
  void Key(BTreeIterator* it, uint32_t id) const { MakeIDKey(it, mLayout.bigKeys, id, Filler(id)); }
  std::string Data(uint32_t maxSize) {
    std::string d(std::uniform_int_distribution<uint32_t>(0, maxSize)(mRandom), '\0');
    for (auto& c : d) c = char(mRandom());
    return d;
  }
  // A quarter of a node keeps several records per node possible, and at 32768 bytes gives 8192,
  // well within the 16-bit data size.
  uint32_t MaxData() const { return mNodeSize / 4; }

  // Each call leaves no node held and never fetches a node twice.
  void ExpectQuiet(const char* what) {
    EXPECT_EQ(mTree.Outstanding(), 0) << what;
    EXPECT_FALSE(mTree.sawDoubleFetch) << what;
    EXPECT_FALSE(mTree.sawGrowthWhileHeld) << what;
  }

  void Insert(uint32_t id, const std::string& data) {
    BTreeIterator it;
    Key(&it, id);
    StatusCode err = BTreeInsertRecord(mTree.GetFCB(), &it, data.data(), uint16_t(data.size()));
    ExpectQuiet("insert");
    // A duplicate must be refused and leave the old data in place. The model keeps its entry, so
    // the next Check would notice an overwrite.
    if (mModel.count(id)) {
      EXPECT_EQ(err, kBTDuplicateRecordErr) << id;
      return;
    }
    ASSERT_EQ(err, 0) << "insert " << id;
    mModel[id] = data;
    // The iterator names the leaf that received the record.
    const auto node = mTree.HostNode(it.node);
    ASSERT_FALSE(node.empty());
    const uint8_t* key = nullptr;
    ASSERT_EQ(GetRecordByIndex(mTree.BTCB(), node.data(), it.index, &key, nullptr, nullptr), 0);
    EXPECT_EQ(KeyID(key, mLayout.bigKeys), id);
  }

  void Replace(uint32_t id, const std::string& data) {
    BTreeIterator it;
    Key(&it, id);
    // About half the calls on a non-empty tree carry a wrong position, which the tree has to see
    // through. The range is 1 to totalNodes, and its upper end is one past the last node number:
    // with 20 nodes, a hint of 20 names no node.
    if (mRandom() % 2 && !mModel.empty()) it.node = 1 + mRandom() % mTree.BTCB()->totalNodes;  // stale hint
    StatusCode err = BTreeReplaceRecord(mTree.GetFCB(), &it, data.data(), uint16_t(data.size()));
    ExpectQuiet("replace");
    if (!mModel.count(id)) {
      EXPECT_EQ(err, kBTRecordNotFoundErr) << id;
      return;
    }
    ASSERT_EQ(err, 0) << "replace " << id;
    mModel[id] = data;
  }

  void Delete(uint32_t id) {
    BTreeIterator it;
    Key(&it, id);
    StatusCode err = BTreeDeleteRecord(mTree.GetFCB(), &it);
    ExpectQuiet("delete");
    if (!mModel.count(id)) {
      EXPECT_EQ(err, kBTRecordNotFoundErr) << id;
      return;
    }
    ASSERT_EQ(err, 0) << "delete " << id;
    // After a delete the iterator must not keep pointing at a leaf that may have changed or been
    // freed.
    EXPECT_EQ(it.node, 0u);
    mModel.erase(id);
  }

  void Search(uint32_t id) {
    BTreeIterator it, result;
    Key(&it, id);
    // Two bytes beyond the largest data leave room for padding.
    std::string buffer(MaxData() + 2, '\0');
    BTreeRecordBuffer record;
    record.bufferAddress = buffer.data();
    record.itemSize = uint32_t(buffer.size());
    record.itemCount = 1;
    uint16_t size = 0;
    StatusCode err = BTreeSearchRecord(mTree.GetFCB(), &it, 0xFFFFFFFFu, &record, &size, &result);
    ExpectQuiet("search");
    auto found = mModel.find(id);
    if (found == mModel.end()) {
      EXPECT_EQ(err, kBTRecordNotFoundErr) << id;
      return;
    }
    ASSERT_EQ(err, 0) << "search " << id;
    EXPECT_EQ(std::string(buffer.data(), size), Padded(found->second));
    EXPECT_EQ(KeyID(result.key, mLayout.bigKeys), id);
  }

  // Records take an even number of bytes in a node, so 5 bytes of data read back as 6 with a zero
  // at the end. The model keeps the data as inserted and is padded for comparison.
  static std::string Padded(std::string data) {
    if (data.size() & 1) data.push_back('\0');
    return data;
  }

  // Structure and contents against the model.
  void Check(const char* when) {
    // Without the flush, the checker could read a stored header that lags behind the control
    // block.
    ASSERT_EQ(mTree.Flush(), 0);
    TreeReport report = CheckTree(mTree);
    ASSERT_TRUE(report.ok()) << when << "\n" << report.Describe();
    ASSERT_EQ(report.records.size(), mModel.size()) << when;
    auto m = mModel.begin();
    for (const auto& r : report.records) {
      ASSERT_EQ(KeyID(reinterpret_cast<const uint8_t*>(r.key.data()), mLayout.bigKeys), m->first) << when;
      ASSERT_EQ(r.data, Padded(m->second)) << when << " id " << m->first;
      ++m;
    }
    // Stored last, so a failed check leaves the previous report in place.
    mLastReport = std::move(report);
  }

  // Walks the whole tree with the iterator, forwards and backwards.
  void CheckIteration() {
    std::vector<uint32_t> forward, backward;
    BTreeIterator it;
    StatusCode err = BTreeIterateRecord(mTree.GetFCB(), kBTreeFirstRecord, &it, nullptr, nullptr);
    while (err == 0) {
      forward.push_back(KeyID(it.key, mLayout.bigKeys));
      err = BTreeIterateRecord(mTree.GetFCB(), kBTreeNextRecord, &it, nullptr, nullptr);
    }
    EXPECT_EQ(err, kBTRecordNotFoundErr);
    err = BTreeIterateRecord(mTree.GetFCB(), kBTreeLastRecord, &it, nullptr, nullptr);
    while (err == 0) {
      // Inserting at the front turns the descending walk into ascending order, so both walks
      // compare with the same list.
      backward.insert(backward.begin(), KeyID(it.key, mLayout.bigKeys));
      err = BTreeIterateRecord(mTree.GetFCB(), kBTreePrevRecord, &it, nullptr, nullptr);
    }
    // The two directions end differently: stepping back past the first record has its own status,
    // while an empty tree has no last record to start from and reports not found.
    EXPECT_EQ(err, mModel.empty() ? kBTRecordNotFoundErr : kBTBeforeFirstRecordErr);
    std::vector<uint32_t> expected;
    for (auto& [id, d] : mModel) expected.push_back(id);
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, expected);
    ExpectQuiet("iterate");
  }

  const TreeReport& LastReport() const { return mLastReport; }
  const KeyLayout& Layout() const { return mLayout; }

 private:
  uint32_t mNodeSize;
  KeyLayout mLayout;
  MemoryTree mTree;
  std::mt19937 mRandom;
  Model mModel;
  TreeReport mLastReport;
};

struct RandomCase {
  uint32_t nodeSize;
  KeyStyle style;
  MemoryTree::Order order;
};

// Test names must be unique and limited to letters, digits and underscores, for example
// 512_catalog_host.
std::string CaseName(const testing::TestParamInfo<RandomCase>& info) {
  return std::to_string(info.param.nodeSize) + "_" + StyleName(info.param.style) + "_" +
         (info.param.order == MemoryTree::Order::Host ? "host" : "disk");
}

std::vector<RandomCase> AllCases() {
  std::vector<RandomCase> cases;
  // Seven sizes, doubling from 512 to 32768, times three styles give 21 host-order cases; the
  // loops below add 6 in disk order.
  for (uint32_t size = 512; size <= 32768; size *= 2)
    for (KeyStyle style : {KeyStyle::CatalogLike, KeyStyle::ExtentsLike, KeyStyle::HFSLike})
      cases.push_back({size, style, MemoryTree::Order::Host});
  // Trees whose nodes are converted to disk order on every write and back on every read.
  for (uint32_t size : {512u, 4096u, 32768u})
    for (KeyStyle style : {KeyStyle::CatalogLike, KeyStyle::HFSLike})
      cases.push_back({size, style, MemoryTree::Order::Disk});
  return cases;
}

class RandomTree : public testing::TestWithParam<RandomCase> {};

TEST_P(RandomTree, MatchesAMapThroughGrowthChurnAndDeletionOfEverything) {
  const RandomCase c = GetParam();
  // Deriving the seed from the case makes a failure repeatable while size and style vary the
  // sequence.
  Harness h(c.nodeSize, c.style, c.order, c.nodeSize * 31 + uint32_t(c.style) * 7 + uint32_t(c.order));
  ASSERT_NO_FATAL_FAILURE(h.Create());
  auto& rnd = h.Random();
  const uint32_t idSpace = 6000;
  // IDs run from 1 to 6000. With roughly a thousand records present, operations meet both existing
  // and missing keys, so the error paths are exercised as well.
  auto randomId = [&] { return 1 + rnd() % idSpace; };

  struct Phase {
    const char* name;
    int batches;
    int insert, replace, erase, search;  // weights
  };
  uint32_t maxDepth = 0;
  size_t maxRecords = 0;
  const Phase phases[] = {
      {"grow", 10, 70, 10, 10, 10},
      {"churn", 6, 30, 30, 30, 10},
      {"shrink", 8, 5, 15, 70, 10},
  };
  for (const Phase& phase : phases) {
    for (int batch = 0; batch < phase.batches; ++batch) {
      for (int op = 0; op < 150; ++op) {
        const int total = phase.insert + phase.replace + phase.erase + phase.search;
        // Subtracting each weight in turn selects the operation. In the grow phase a pick of 75
        // becomes 5 after insert's 70, then -5 after replace's 10, so it replaces.
        int pick = int(rnd() % total);
        const uint32_t id = randomId();
        if ((pick -= phase.insert) < 0) {
          ASSERT_NO_FATAL_FAILURE(h.Insert(id, h.Data(h.MaxData())));
        } else if ((pick -= phase.replace) < 0) {
          ASSERT_NO_FATAL_FAILURE(h.Replace(id, h.Data(h.MaxData())));
        } else if ((pick -= phase.erase) < 0) {
          ASSERT_NO_FATAL_FAILURE(h.Delete(id));
        } else {
          ASSERT_NO_FATAL_FAILURE(h.Search(id));
        }
      }
      ASSERT_NO_FATAL_FAILURE(h.Check(phase.name));
      // Peaks are recorded batch by batch because the shrink phase would hide them at the end.
      maxDepth = std::max<uint32_t>(maxDepth, h.Tree().BTCB()->treeDepth);
      maxRecords = std::max<size_t>(maxRecords, h.Records().size());
    }
    h.CheckIteration();
  }

  // The runs are large enough for splits and merges of parent records on several levels.
  EXPECT_GE(maxDepth, c.style == KeyStyle::CatalogLike || c.nodeSize <= 2048 ? 3u : 2u);
  EXPECT_GT(maxRecords, 1000u);
  // Delete everything, in random order.
  std::vector<uint32_t> ids;
  // IDs are copied out first because Delete erases from the very map being read.
  for (auto& [id, d] : h.Records()) ids.push_back(id);
  std::shuffle(ids.begin(), ids.end(), rnd);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(h.Delete(ids[i]));
    // A full check reads the whole tree, so it runs on the first delete and then every 200th.
    if (i % 200 == 0) {
      ASSERT_NO_FATAL_FAILURE(h.Check("delete all"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(h.Check("empty"));
  BTreeControlBlock* btcb = h.Tree().BTCB();
  EXPECT_EQ(btcb->treeDepth, 0);
  EXPECT_EQ(btcb->rootNode, 0u);
  EXPECT_EQ(btcb->leafRecords, 0u);
  EXPECT_EQ(btcb->firstLeafNode, 0u);
  EXPECT_EQ(btcb->lastLeafNode, 0u);
  // An empty tree still uses its header node and any map nodes it gained while growing: with 100
  // nodes, two of them map nodes, 97 must be free. The report from the check just above supplies
  // the map count.
  EXPECT_EQ(btcb->freeNodes, btcb->totalNodes - 1 - h.LastReport().mapNodes);
  h.CheckIteration();
}

INSTANTIATE_TEST_SUITE_P(NodeSizesAndLayouts, RandomTree, testing::ValuesIn(AllCases()), CaseName);

// Bytes a record takes in a node, offset entry included.
uint32_t RecordCost(const std::vector<uint8_t>& node, uint32_t nodeSize, uint32_t i) {
  return btnode::RecordSize(node.data(), nodeSize, i) + 2;
}

// In append mode every node but the last of its level is full: the next node's first record
// would not have fitted.
void ExpectDenselyPacked(MemoryTree& tree, const TreeReport& report) {
  const uint32_t nodeSize = tree.BTCB()->nodeSize;
  for (const auto& level : report.levels) {
    // Index levels are held to the same rule as leaves, and a level with a single node has nothing
    // to compare.
    for (size_t i = 0; i + 1 < level.size(); ++i) {
      const auto node = tree.HostNode(level[i]);
      const auto next = tree.HostNode(level[i + 1]);
      EXPECT_LT(btnode::FreeBytes(node.data(), nodeSize), RecordCost(next, nodeSize, 0))
          << "node " << level[i] << " is not full";
    }
  }
}

class AppendTree : public testing::TestWithParam<RandomCase> {};

TEST_P(AppendTree, RecordsInKeyOrderFillEveryNodeButTheLast) {
  const RandomCase c = GetParam();
  Harness h(c.nodeSize, c.style, c.order, c.nodeSize + 17 * uint32_t(c.style));
  ASSERT_NO_FATAL_FAILURE(h.Create());
  auto& rnd = h.Random();
  // Set before the first insert, so that no leaf is ever split in the middle and left partly
  // filled.
  h.Tree().BTCB()->attributes |= kBTAppendModeMask;

  uint32_t id = 10;
  for (int batch = 0; batch < 12; ++batch) {
    for (int op = 0; op < 200; ++op) {
      // Steps of 1 to 5 keep the keys ascending and leave unused IDs between them for the refusal
      // test below.
      id += 1 + rnd() % 5;
      ASSERT_NO_FATAL_FAILURE(h.Insert(id, h.Data(h.MaxData())));
    }
    // A new key that is not after the last record is refused.
    uint32_t gap = id - 1;
    while (h.Records().count(gap)) --gap;
    BTreeIterator it;
    h.Key(&it, gap);
    std::string data = "x";
    // Called directly because Harness::Insert would expect success. The model stays as it was, so
    // the following Check also proves that the refused insert changed nothing.
    EXPECT_EQ(BTreeInsertRecord(h.Tree().GetFCB(), &it, data.data(), 1), kBTAppendOrderErr);
    ASSERT_NO_FATAL_FAILURE(h.Check("append"));
    ExpectDenselyPacked(h.Tree(), h.LastReport());
  }
  EXPECT_GE(h.Tree().BTCB()->treeDepth, c.nodeSize <= 2048 ? 3 : 2);

  // Back in the default mode the tree takes any order, down to nothing.
  h.Tree().BTCB()->attributes &= ~kBTAppendModeMask;
  std::vector<uint32_t> ids;
  for (auto& [k, d] : h.Records()) ids.push_back(k);
  std::shuffle(ids.begin(), ids.end(), rnd);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(h.Delete(ids[i]));
    // Every third step puts a new record back, so merges and splits alternate. ID 11 leads to 78,
    // for instance; if that key is still present, Insert expects the duplicate error.
    if (i % 3 == 0) {
      ASSERT_NO_FATAL_FAILURE(h.Insert(ids[i] * 7 + 1, h.Data(h.MaxData())));
    }
    if (i % 300 == 0) {
      ASSERT_NO_FATAL_FAILURE(h.Check("after append"));
    }
  }
  // The list is rebuilt because the loop above left reinserted records behind. This pass deletes
  // in ascending order, emptying the tree from its first leaf.
  ids.clear();
  for (auto& [k, d] : h.Records()) ids.push_back(k);
  for (uint32_t k : ids) ASSERT_NO_FATAL_FAILURE(h.Delete(k));
  ASSERT_NO_FATAL_FAILURE(h.Check("empty"));
  EXPECT_EQ(h.Tree().BTCB()->treeDepth, 0);
  EXPECT_EQ(h.Tree().BTCB()->freeNodes, h.Tree().BTCB()->totalNodes - 1 - h.LastReport().mapNodes);
}

// Fourteen host-order cases and a single disk-order one: packing does not depend on the stored
// byte order, so one size covers the conversion.
std::vector<RandomCase> AppendCases() {
  std::vector<RandomCase> cases;
  for (uint32_t size = 512; size <= 32768; size *= 2)
    for (KeyStyle style : {KeyStyle::CatalogLike, KeyStyle::HFSLike})
      cases.push_back({size, style, MemoryTree::Order::Host});
  cases.push_back({4096, KeyStyle::CatalogLike, MemoryTree::Order::Disk});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(NodeSizes, AppendTree, testing::ValuesIn(AppendCases()), CaseName);

}  // namespace
}  // namespace bwtest
