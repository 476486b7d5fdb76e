// The node scavenger's checks of single nodes, as tables of byte-array nodes: each damage is
// made once in host byte order (ValidateNode must refuse it) and once in disk byte order
// (TryRepairNode must refuse every interpretation and give the bytes back untouched).
#include <gtest/gtest.h>

#include <functional>

#include "CatNodeScavengerClass.h"
#include "CatalogNodes.h"
#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"

namespace scvtest {
namespace {

constexpr uint32_t kNode = 8192;   // the HFS Plus catalog's default node size
constexpr uint32_t kCount = 64;    // node count given to the checks

// A catalog scavenger on no file, for the checks alone (node size 8192, case rule open).
struct Checker {
  Checker(bool hfsPlus = true, bool hfsx = false) {
    StoreU16(header.bytes, hfsPlus ? (hfsx ? 0x4858 : 0x482B) : 0x4244);
    scavenger.Init(kVolumeBlocks, kBlockSize, 131072, &file, uint64_t(kNode) * kCount, &header, nullptr, false);
  }
  DiskFileIOClass file;
  VolumeInfoBlock header{};
  CatNodeScavengerClass scavenger;
};

void Put16(Bytes& n, size_t at, uint16_t v, bool disk) {
  if (disk) {
    PutBE16(n, at, v);
  } else {
    StoreU16(n.data() + at, v);
  }
}
void Put32(Bytes& n, size_t at, uint32_t v, bool disk) {
  if (disk) {
    PutBE32(n, at, v);
  } else {
    StoreU32(n.data() + at, v);
  }
}
uint16_t Get16(const Bytes& n, size_t at, bool disk) { return disk ? GetBE16(n, at) : LoadU16(n.data() + at); }

Bytes GoodLeaf() {
  NodeSpec leaf;
  leaf.fLink = 3;
  leaf.bLink = 1;
  leaf.records = {PlusFile(2, "alpha", 20), PlusFile(2, "beta", 21), PlusThread(false, 20, 2, "alpha")};
  return BuildNode(kNode, leaf);
}

Bytes GoodIndex() {
  NodeSpec index;
  index.kind = 0;
  index.height = 2;
  index.records = {PlusIndexRecord(PlusFile(2, "alpha", 20), 5), PlusIndexRecord(PlusFile(2, "gamma", 22), 6)};
  return BuildNode(kNode, index);
}

struct Damage {
  const char* name;
  bool index;                                   // damage the index node instead of the leaf
  std::function<void(Bytes&, bool disk)> apply;
  // An index node whose records still pass is accepted as read, but only as a lenient index
  // node (no salvageable leaf records lie in it): it never counts as validated.
  bool lenient = false;
};

const Damage kDamages[] = {
    {"forward link beyond the node count", false, [](Bytes& n, bool d) { Put32(n, 0, kCount, d); }},
    {"backward link beyond the node count", false, [](Bytes& n, bool d) { Put32(n, 4, kCount + 7, d); }},
    {"unknown node kind", false, [](Bytes& n, bool) { n[8] = 5; }},
    {"leaf of height 2", false, [](Bytes& n, bool) { n[9] = 2; }},
    {"index node of height 0", true, [](Bytes& n, bool) { n[9] = 0; }, true},
    {"index node of height 17", true, [](Bytes& n, bool) { n[9] = 17; }, true},
    {"no records", false, [](Bytes& n, bool d) { Put16(n, 10, 0, d); }},
    {"more records than the node holds", false, [](Bytes& n, bool d) { Put16(n, 10, 400, d); }},
    {"first record not at offset 14", false, [](Bytes& n, bool d) { Put16(n, kNode - 2, 16, d); }},
    {"odd record offset", false,
     [](Bytes& n, bool d) { Put16(n, kNode - 4, uint16_t(Get16(n, kNode - 4, d) + 1), d); }},
    {"offsets out of order", false,
     [](Bytes& n, bool d) {
       const uint16_t a = Get16(n, kNode - 4, d), b = Get16(n, kNode - 6, d);
       Put16(n, kNode - 4, b, d);
       Put16(n, kNode - 6, a, d);
     }},
    {"free space running into the offset table", false, [](Bytes& n, bool d) { Put16(n, kNode - 8, kNode - 6, d); }},
    {"key shorter than the smallest key", false, [](Bytes& n, bool d) { Put16(n, 14, 2, d); }},
    {"key longer than the largest key", false, [](Bytes& n, bool d) { Put16(n, 14, 600, d); }},
    {"key running into the next record", false, [](Bytes& n, bool d) { Put16(n, 14, 400, d); }},
    {"keys out of order under both rules", false,
     [](Bytes& n, bool d) {
       // The second file's name "beta" becomes "Aeta": before "alpha" under either rule.
       const uint16_t second = Get16(n, kNode - 4, d);
       Put16(n, second + 8, 'A', d);
     }},
};

TEST(NodeChecks, EveryStructuralDamageIsRefusedInBothByteOrders) {
  Checker c;
  const Bytes goodLeaf = GoodLeaf();
  const Bytes goodIndex = GoodIndex();
  ASSERT_EQ(c.scavenger.ValidateNode(HostOrder(goodLeaf, true).data(), kNode, kCount), kNoErr);
  ASSERT_EQ(c.scavenger.ValidateNode(HostOrder(goodIndex, true).data(), kNode, kCount), kNoErr);
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    const Bytes& good = damage.index ? goodIndex : goodLeaf;
    Bytes host = HostOrder(good, true);
    damage.apply(host, false);
    EXPECT_EQ(c.scavenger.ValidateNode(host.data(), kNode, kCount), kScavNodeCheckFailed);
    Bytes disk = good;
    damage.apply(disk, true);
    const Bytes asRead = disk;
    if (damage.lenient) {
      ASSERT_EQ(c.scavenger.TryRepairNode(disk.data(), kCount, 16, kNode, false), kNoErr);
      EXPECT_FALSE(c.scavenger.IsIndexNodeWithGeometry(disk.data(), kNode, kCount, true));
      EXPECT_TRUE(c.scavenger.IsIndexNodeWithGeometry(disk.data(), kNode, kCount, false));
      continue;
    }
    EXPECT_EQ(c.scavenger.TryRepairNode(disk.data(), kCount, 16, kNode, false), kScavNodeCheckFailed);
    EXPECT_EQ(disk, asRead);
  }
}

TEST(NodeChecks, AnAcceptedNodeIsLeftInHostOrder) {
  Checker c;
  for (const Bytes& good : {GoodLeaf(), GoodIndex()}) {
    Bytes node = good;
    ASSERT_EQ(c.scavenger.TryRepairNode(node.data(), kCount, 16, kNode, false), kNoErr);
    EXPECT_EQ(node, HostOrder(good, true));
  }
}

TEST(NodeChecks, HeaderAndMapNodesHoldExactlyTheirRecords) {
  Checker c;
  HeaderSpec h;
  h.nodeSize = kNode;
  h.nodeSizeField = kNode;
  h.totalNodes = kCount;
  Bytes header = BuildHeaderNode(h);
  Bytes host = header;
  ASSERT_EQ(c.scavenger.TryRepairNode(host.data(), kCount, 16, kNode, true), kNoErr);
  // The descriptor and the offsets are swapped with the header record.
  EXPECT_EQ(c.scavenger.ValidateNode(host.data(), kNode, kCount), kNoErr);
  Bytes two = host;
  StoreU16(two.data() + 10, 2);
  EXPECT_EQ(c.scavenger.ValidateNode(two.data(), kNode, kCount), kScavNodeCheckFailed);
  Bytes tall = host;
  tall[9] = 1;
  EXPECT_EQ(c.scavenger.ValidateNode(tall.data(), kNode, kCount), kScavNodeCheckFailed);
}

TEST(NodeChecks, KeyOrderWhileTheCaseRuleIsOpenAndOnceDecided) {
  // "B" before "a" rises only under the binary rule; "a" before "B" only case-insensitively.
  NodeSpec binaryOnly;
  binaryOnly.records = {PlusFile(2, "B", 20), PlusFile(2, "a", 21)};
  NodeSpec foldedOnly;
  foldedOnly.records = {PlusFile(2, "a", 21), PlusFile(2, "B", 20)};
  const Bytes binaryNode = HostOrder(BuildNode(kNode, binaryOnly), true);
  const Bytes foldedNode = HostOrder(BuildNode(kNode, foldedOnly), true);

  Checker open;
  EXPECT_EQ(open.scavenger.ValidateNode(binaryNode.data(), kNode, kCount), kNoErr);
  EXPECT_EQ(open.scavenger.ValidateNode(foldedNode.data(), kNode, kCount), kNoErr);
  bool binary = false, folded = false;
  EXPECT_EQ(open.scavenger.KeysInOrder(binaryNode.data(), &binary, &folded), kNoErr);
  EXPECT_TRUE(binary);
  EXPECT_FALSE(folded);

  // HFS keys always have their order: a node out of the HFS order is refused.
  Checker hfs(false);
  NodeSpec hfsLeaf;
  hfsLeaf.records = {HfsFile(2, "b", 20), HfsFile(2, "A", 21)};
  Bytes hfsNode(512);
  hfsNode = BuildNode(512, hfsLeaf);
  EXPECT_EQ(hfs.scavenger.ValidateNode(HostOrder(hfsNode, false).data(), 512, kCount), kScavNodeCheckFailed);
}

// Keys are compared through copies padded with zeros: a name that claims more characters than
// its key holds reads zeros past the key, never the bytes of a longer key compared before it.
TEST(NodeChecks, AKeyIsComparedAsIfPaddedWithZerosWhateverWasComparedBefore) {
  Checker c;
  NodeSpec longKeys;
  longKeys.records = {PlusFile(2, "a", 20), PlusFile(2, "bzzzzzzzzzzzzzzzzzzz", 21)};
  NodeSpec shortKeys;
  shortKeys.records = {PlusFile(2, "bm", 22), PlusFile(2, "b", 23)};
  const Bytes longNode = HostOrder(BuildNode(kNode, longKeys), true);
  Bytes shortNode = HostOrder(BuildNode(kNode, shortKeys), true);
  // The "b" says it has two characters; its key still holds one. Read as "b" and a zero it
  // sorts before "bm" in binary order (and after it when folded, where a zero sorts last);
  // read with a "z" left from the long key, it would sort after "bm" under both rules.
  const uint16_t second = LoadU16(shortNode.data() + kNode - 4);
  StoreU16(shortNode.data() + second + 6, 2);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bool binary = true, folded = true;
    EXPECT_EQ(c.scavenger.KeysInOrder(longNode.data(), &binary, &folded), kNoErr);
    EXPECT_TRUE(binary && folded);
    EXPECT_EQ(c.scavenger.KeysInOrder(shortNode.data(), &binary, &folded), kNoErr);
    EXPECT_FALSE(binary);
    EXPECT_TRUE(folded);
  }
}

TEST(NodeChecks, RecordBoundsAndOffsets) {
  Checker c;
  const Bytes node = HostOrder(GoodLeaf(), true);
  const uint32_t minLeaf = c.scavenger.MinLeafRecordSize();
  uint32_t start = 0, end = 0;
  ASSERT_EQ(c.scavenger.GetRecordBounds(node.data(), 0, minLeaf, &start, &end), kNoErr);
  EXPECT_EQ(start, 14u);
  EXPECT_EQ(end - start, PlusFile(2, "alpha", 20).size());
  // The largest index the node can hold, and one beyond.
  const uint32_t maxIndex = (kNode - 16) / (minLeaf + 2);
  EXPECT_EQ(c.scavenger.GetRecordBounds(node.data(), maxIndex, minLeaf, &start, &end), kScavRecordIndexRange);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    uint32_t index;
  };
  const Case cases[] = {
      {"record 0 not at 14", [](Bytes& n) { StoreU16(n.data() + kNode - 2, 18); }, 0},
      {"odd start", [](Bytes& n) { StoreU16(n.data() + kNode - 4, 301); }, 1},
      {"start inside the records before it", [](Bytes& n) { StoreU16(n.data() + kNode - 6, 20); }, 2},
      {"end before start", [](Bytes& n) { StoreU16(n.data() + kNode - 6, 278); }, 1},
      {"offset beyond the node", [](Bytes& n) { StoreU16(n.data() + kNode - 8, kNode + 2); }, 2},
      {"entry lying before the offset it holds", [](Bytes& n) { StoreU16(n.data() + kNode - 8, kNode - 4); }, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes damaged = node;
    k.damage(damaged);
    EXPECT_EQ(c.scavenger.GetRecordBounds(damaged.data(), k.index, minLeaf, &start, &end), kScavRecordOffsets);
  }
}

TEST(NodeChecks, IndexRuleRefusesANodeWhoseBytesHoldLeafRecords) {
  Checker c;
  // A leaf whose kind byte says index: as an index node its first record would still pass
  // the lenient test, but its raw bytes hold salvageable leaf records.
  Bytes node = GoodLeaf();
  node[8] = 0;
  node[9] = 2;
  const Bytes asRead = node;
  EXPECT_EQ(c.scavenger.TryRepairNode(node.data(), kCount, 16, kNode, false), kScavNodeCheckFailed);
  EXPECT_EQ(node, asRead);
  uint32_t recovered = 0;
  EXPECT_TRUE(c.scavenger.SalvageNodeWithGeometry(node.data(), false, kNode, kCount, 0, nullptr, nullptr, nullptr,
                                                  nullptr, &recovered));
  EXPECT_EQ(recovered, 3u);
}

TEST(NodeChecks, SearchFindsKeysAndInsertionPoints) {
  Checker c;
  // Once the case rule is decided the search is binary; a missing key answers where it goes.
  NodeSpec leaf;
  for (const char* name : {"b", "d", "f", "h"}) leaf.records.push_back(PlusFile(2, name, 30));
  const Bytes node = HostOrder(BuildNode(kNode, leaf), true);
  struct Case {
    const char* name;
    bool found;
    uint32_t index;
  };
  const Case cases[] = {{"b", true, 0}, {"f", true, 2}, {"a", false, 0}, {"e", false, 2}, {"z", false, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes key = PlusKey(2, k.name);
    StoreU16(key.data(), GetBE16(key, 0));
    StoreU32(key.data() + 2, 2);
    StoreU16(key.data() + 6, 1);
    StoreU16(key.data() + 8, uint16_t(k.name[0]));
    uint32_t index = 99;
    bool searched = false;
    // Open case rule: the linear scan finds equal keys too.
    EXPECT_EQ(c.scavenger.SearchNode(node.data(), key.data(), &index, &searched), k.found);
    if (k.found) {
      EXPECT_EQ(index, k.index);
    }
  }
}

}  // namespace
}  // namespace scvtest
