// The harvest's grading of leaf nodes by evidence, on catalog files built node by node: an
// intact chain, broken, looping and cross-linked chains, damaged index parents, weak leaves and
// rejected descriptors.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/ByteOrder.h"

#include "ScavengeHarness.h"

namespace scvtest {
namespace {

std::map<uint32_t, uint16_t> LevelsByID(const std::vector<Entry>& entries) {
  std::map<uint32_t, uint16_t> levels;
  for (const Entry& e : entries)
    if (e.Type() == 1 || e.Type() == 2) levels[e.OwnID()] = e.level;
  return levels;
}

TEST(EvidenceLevels, IntactChainGivesEveryRecordAtLevelSixAndIgnoresOrphans) {
  CatalogFile cat = PackCatalog(SampleRecords(40), 4096, 10);
  // An orphan leaf outside the chain (in a free node) holding a record of its own.
  NodeSpec orphan;
  orphan.records = {PlusFile(2, "zzz", 900)};
  cat.nodes.back() = BuildNode(4096, orphan);
  CatalogScavenge run(cat.Image());
  ASSERT_EQ(run.Run(), kNoErr);
  EXPECT_EQ(run.scavenger.TrustLevel(), 3);
  const auto all = run.All();
  for (const Entry& e : all) EXPECT_EQ(e.level, 6);
  EXPECT_TRUE(Entries(run.salvagedFiles).empty());
  EXPECT_TRUE(Entries(run.salvagedFolders).empty());
  const auto levels = LevelsByID(all);
  EXPECT_EQ(levels.size(), 41u);  // 40 files and the root folder
  EXPECT_EQ(levels.count(900), 0u);
  EXPECT_EQ(run.nodeSize, 4096);
  // Files, the root folder and its thread; file threads are not kept.
  EXPECT_EQ(run.recordCount, 42u);
  EXPECT_NE(run.scavenger.RootFinderFlagsPosition(), 0u);
}

}  // namespace
}  // namespace scvtest

namespace scvtest {
namespace {

// A catalog of five leaves of ten records under one index node: the root folder and its
// thread, then files f000.. with IDs from 16 (leaf 1: 16-23, leaf 2: 24-33, leaf 3: 34-43 ...).
CatalogFile FiveLeaves() {
  std::vector<Bytes> records = SampleRecords(48);
  records.resize(50);  // without the file threads
  return PackCatalog(records, 4096, 10);
}

// Levels of the file records of each leaf (leaf n holds the files of its records).
std::map<uint32_t, std::set<uint16_t>> LevelsByLeaf(const CatalogFile& cat, const std::vector<Entry>& entries) {
  std::map<uint32_t, uint32_t> leafOfID;
  for (uint32_t leaf : cat.leaves) {
    const Bytes& n = cat.nodes[leaf];
    const uint16_t count = GetBE16(n, 10);
    for (uint16_t i = 0; i < count; ++i) {
      const uint16_t at = GetBE16(n, 4096 - 2 * (i + 1));
      const uint16_t keyLength = GetBE16(n, at);
      const uint16_t type = GetBE16(n, at + keyLength + 2);
      if (type == 2) leafOfID[GetBE32(n, at + keyLength + 2 + 8)] = leaf;
    }
  }
  std::map<uint32_t, std::set<uint16_t>> levels;
  for (const Entry& e : entries)
    if (e.Type() == 2) levels[leafOfID[e.OwnID()]].insert(e.level);
  return levels;
}

void BreakRecordCount(CatalogFile& c) { PutBE32(c.nodes[0], 14 + 6, c.leafRecords + 3); }

TEST(EvidenceLevels, LeavesAreGradedByTheirNeighboursAndParents) {
  using Levels = std::map<uint32_t, std::set<uint16_t>>;
  struct Case {
    const char* name;
    std::function<void(CatalogFile&)> damage;
    Levels expected;
  };
  const Case cases[] = {
      {"every link and the index agree: level 1",
       [](CatalogFile& c) { BreakRecordCount(c); },
       {{1, {1}}, {2, {1}}, {3, {1}}, {4, {1}}, {5, {1}}}},
      {"index node zeroed: no parent, level 3",
       [](CatalogFile& c) {
         BreakRecordCount(c);
         c.nodes[c.indexNode].assign(4096, 0);
       },
       {{1, {3}}, {2, {3}}, {3, {3}}, {4, {3}}, {5, {3}}}},
      {"index node only leniently valid: named by an unvalidated parent, level 2",
       [](CatalogFile& c) {
         BreakRecordCount(c);
         c.nodes[c.indexNode][9] = 17;
       },
       {{1, {2}}, {2, {2}}, {3, {2}}, {4, {2}}, {5, {2}}}},
      {"cross-linked: leaf 2 skips leaf 3",
       [](CatalogFile& c) { PutBE32(c.nodes[2], 0, 4); },
       {{1, {1}}, {2, {5}}, {3, {6}}, {4, {1}}, {5, {1}}}},
      {"looping chain: the last leaf leads back to leaf 2",
       [](CatalogFile& c) { PutBE32(c.nodes[5], 0, 2); },
       {{1, {1}}, {2, {1}}, {3, {1}}, {4, {1}}, {5, {5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFile cat = FiveLeaves();
    c.damage(cat);
    CatalogScavenge run(cat.Image());
    ASSERT_EQ(run.Run(), kNoErr);
    EXPECT_EQ(run.scavenger.TrustLevel(), 2);
    EXPECT_EQ(LevelsByLeaf(cat, run.All()), c.expected);
  }
}

TEST(EvidenceLevels, FirstLeafIsHarvestedLastWithinItsLevel) {
  CatalogFile cat = FiveLeaves();
  BreakRecordCount(cat);
  CatalogScavenge run(cat.Image());
  ASSERT_EQ(run.Run(), kNoErr);
  const auto files = Entries(run.files);
  ASSERT_FALSE(files.empty());
  // Entries go to the head: the last node harvested gives the first entries, in record order.
  EXPECT_EQ(files.front().OwnID(), 16u);
}

TEST(EvidenceLevels, RecordCountMismatchAlsoSalvagesTheFreeSpaceOfHarvestedLeaves) {
  for (bool mismatch : {false, true}) {
    SCOPED_TRACE(mismatch ? "count differs" : "count matches");
    CatalogFile cat = FiveLeaves();
    // A record left behind the last live record of leaf 5, as a deletion leaves it.
    Bytes& leaf = cat.nodes[5];
    const uint16_t count = GetBE16(leaf, 10);
    const uint16_t freeAt = GetBE16(leaf, 4096 - 2 * (count + 1));
    const Bytes stale = PlusFile(2, "gone", 900);
    std::copy(stale.begin(), stale.end(), leaf.begin() + freeAt);
    if (mismatch) BreakRecordCount(cat);
    CatalogScavenge run(cat.Image());
    ASSERT_EQ(run.Run(), kNoErr);
    const auto salvaged = Entries(run.salvagedFiles);
    if (!mismatch) {
      EXPECT_TRUE(salvaged.empty());
      continue;
    }
    ASSERT_EQ(salvaged.size(), 1u);
    EXPECT_EQ(salvaged[0].OwnID(), 900u);
    EXPECT_EQ(salvaged[0].level, 0);
    EXPECT_EQ(salvaged[0].flags, 0);
  }
}

std::set<uint32_t> FileIDs(const std::vector<Entry>& entries, uint16_t level) {
  std::set<uint32_t> ids;
  for (const Entry& e : entries)
    if (e.Type() == 2 && e.level == level) ids.insert(e.OwnID());
  return ids;
}

TEST(EvidenceLevels, LeavesThatFailTheStrictTestsAreSalvagedAtLevelZero) {
  // Leaf 3 holds the files with IDs 34 .. 43; the weakened record is f020 (ID 36).
  const std::set<uint32_t> leafThree = {34, 35, 36, 37, 38, 39, 40, 41, 42, 43};
  struct Case {
    const char* name;
    std::function<void(CatalogFile&)> damage;                        // to the bytes on disk
    std::function<bool(const uint8_t* key)> weakened;                // records failing after the scan
  };
  const Case cases[] = {
      {"descriptor rejected (unknown kind)", [](CatalogFile& c) { c.nodes[3][8] = 0x55; }, nullptr},
      {"weak leaf: accepted by the scan, failing the strict test afterwards", [](CatalogFile&) {},
       [](const uint8_t* key) {
         return LoadU32(key + 2) == 2 && LoadU16(key + 8) == 'f' && LoadU16(key + 12) == '2' &&
                LoadU16(key + 14) == '0';
       }},
      {"untagged node with an accepted descriptor: every record fails after the scan", [](CatalogFile&) {},
       [](const uint8_t* key) {
         if (LoadU32(key + 2) != 2 || LoadU16(key + 6) != 4 || LoadU16(key + 8) != 'f') return false;
         const int n = (LoadU16(key + 10) - '0') * 100 + (LoadU16(key + 12) - '0') * 10 + (LoadU16(key + 14) - '0');
         return n >= 18 && n <= 27;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFile cat = FiveLeaves();
    c.damage(cat);
    CatalogScavenge scavenge(cat.Image());
    CatalogScavenge* run = &scavenge;
    scavenge.scavenger.weakened = c.weakened;
    ASSERT_EQ(run->Run(), kNoErr);
    const auto all = run->All();
    EXPECT_EQ(FileIDs(all, 0), leafThree);
    for (uint32_t id = 16; id < 64; ++id) {
      const bool found = FileIDs(all, 0).count(id) || FileIDs(all, 1).count(id) || FileIDs(all, 2).count(id) ||
                         FileIDs(all, 3).count(id) || FileIDs(all, 4).count(id) || FileIDs(all, 5).count(id) ||
                         FileIDs(all, 6).count(id);
      EXPECT_TRUE(found) << id;
    }
    for (const Entry& e : Entries(run->salvagedFiles)) EXPECT_EQ(e.flags, 0);
  }
}

}  // namespace
}  // namespace scvtest

namespace scvtest {
namespace {

TEST(EvidenceLevels, FreeSpaceRecordWithADamagedKeyTakesItsKeyFromItsThread) {
  std::vector<Bytes> records = SampleRecords(48);
  records.resize(50);
  records.push_back(PlusThread(false, 70, 2, "lost"));  // sorts last: leaf 6
  CatalogFile cat = PackCatalog(records, 4096, 10);
  // The file's own record survives only behind leaf 3's records, with its key length broken.
  // Leaf 3 skips leaf 4 in the chain, so it is harvested (and its free space salvaged) in an
  // earlier pass than leaf 6, whose thread is then still at hand.
  Bytes stale = PlusFile(2, "lost", 70);
  PutBE16(stale, 0, 0xFFFF);
  PutBE32(cat.nodes[3], 0, 5);
  Bytes& leaf = cat.nodes[3];
  const uint16_t count = GetBE16(leaf, 10);
  const uint16_t freeAt = GetBE16(leaf, 4096 - 2 * (count + 1));
  std::copy(stale.begin(), stale.end(), leaf.begin() + freeAt);
  PutBE32(cat.nodes[0], 14 + 6, cat.leafRecords + 1);  // the header's count differs
  CatalogScavenge run(cat.Image());
  ASSERT_EQ(run.Run(), kNoErr);
  const auto salvaged = Entries(run.salvagedFiles);
  ASSERT_EQ(salvaged.size(), 1u);
  const Entry& e = salvaged[0];
  EXPECT_EQ(e.OwnID(), 70u);
  EXPECT_EQ(e.level, 0);
  EXPECT_EQ(e.flags, 0);  // the key came whole from the thread: nothing repaired
  ASSERT_EQ(e.key.size(), 16u);
  EXPECT_EQ(LoadU16(e.key.data()), 14);
  EXPECT_EQ(LoadU32(e.key.data() + 2), 2u);
  EXPECT_EQ(LoadU16(e.key.data() + 6), 4);
  EXPECT_EQ(LoadU16(e.key.data() + 8), 'l');
}

TEST(EvidenceLevels, ClassicHFSLeavesAreGradedAndSalvagedToo) {
  CatalogFile cat = PackCatalog(SampleHfsRecords(20), 512, 3, false);
  ASSERT_GE(cat.leaves.size(), 6u);
  for (bool rejected : {false, true}) {
    SCOPED_TRACE(rejected ? "leaf 3 rejected" : "intact");
    CatalogFile damaged = cat;
    if (rejected) damaged.nodes[3][8] = 0x55;
    ScavengeOptions options;
    options.hfsPlus = false;
    CatalogScavenge run(damaged.Image(), options);
    ASSERT_EQ(run.Run(), kNoErr);
    EXPECT_EQ(run.nodeSize, 512);
    std::map<uint32_t, uint16_t> levels;
    for (const Entry& e : run.All())
      if (e.Type() == 0x0200) levels[e.OwnID(false)] = e.level;
    EXPECT_EQ(levels.size(), 20u);
    for (const auto& [id, level] : levels) {
      // Leaf 3 holds records 6 to 8, the files with IDs 20 to 22; its neighbours (IDs 17 to 19
      // and 23 to 25) lose the link evidence it would have given.
      const uint16_t expected = !rejected ? 6 : (id >= 20 && id <= 22) ? 0 : (id >= 17 && id <= 25) ? 6 : 1;
      EXPECT_EQ(level, expected) << id;
    }
  }
}

}  // namespace
}  // namespace scvtest

namespace scvtest {
namespace {

// A classic HFS catalog of 2100 nodes of 512 bytes: more than the header node's map record
// covers (2048 nodes), so the map goes on in a map node (node 7). A leaf left in node 2070,
// beyond the header's map, is no part of the tree when that map node marks it free, and is
// harvested when the map node marks it in use.
TEST(EvidenceLevels, LeavesThatTheMapNodesMarkFreeAreIgnoredToo) {
  constexpr uint32_t kNodeSize = 512;
  constexpr uint32_t kHeaderMapNodes = (kNodeSize - 256) * 8;
  constexpr uint32_t kTotal = 2100;
  constexpr uint32_t kOrphan = 2070;
  for (bool markedFree : {true, false}) {
    SCOPED_TRACE(markedFree ? "marked free" : "marked in use");
    CatalogFile cat = PackCatalog(SampleHfsRecords(13), kNodeSize, 3, false, 1);  // nodes 0 .. 6, then node 7
    ASSERT_EQ(cat.nodes.size(), 8u);
    HeaderSpec h;
    h.nodeSize = kNodeSize;
    h.nodeSizeField = uint16_t(kNodeSize);
    h.root = cat.indexNode;
    h.depth = 2;
    h.leafRecords = cat.leafRecords;
    h.firstLeaf = cat.leaves.front();
    h.lastLeaf = cat.leaves.back();
    h.totalNodes = kTotal;
    h.freeNodes = kTotal - 8;
    h.keyCompareType = 0;
    h.attributes = 0;
    cat.nodes[0] = BuildHeaderNode(h);
    PutBE32(cat.nodes[0], 0, 7);  // the first map node
    NodeSpec map;
    map.kind = 2;
    map.height = 0;
    Bytes bits(kNodeSize - 20, 0);
    const uint32_t bit = kOrphan - kHeaderMapNodes;
    if (!markedFree) bits[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    map.records.push_back(bits);
    cat.nodes[7] = BuildNode(kNodeSize, map);
    NodeSpec orphan;
    orphan.records = {HfsFile(2, "zzz", 900)};
    SparseImage image;
    image.size = uint64_t(kTotal) * kNodeSize;
    image.pieces.push_back({0, cat.Image()});
    image.pieces.push_back({uint64_t(kOrphan) * kNodeSize, BuildNode(kNodeSize, orphan)});
    ScavengeOptions options;
    options.hfsPlus = false;
    CatalogScavenge run(image, options);
    ASSERT_EQ(run.Run(), kNoErr);
    EXPECT_EQ(run.nodeSize, int32_t(kNodeSize));
    EXPECT_EQ(run.scavenger.TrustLevel(), markedFree ? 3 : 2);
    bool orphanHarvested = false;
    for (const Entry& e : run.All()) orphanHarvested |= e.Type() == 0x0200 && e.OwnID(false) == 900;
    EXPECT_EQ(orphanHarvested, !markedFree);
  }
}

}  // namespace
}  // namespace scvtest

namespace scvtest {
namespace {

// A damaged length inside one record (a thread's name length of 196 units, say) must not make
// the salvage walk take the records after it as that record's bytes: the offset table still
// says where each begins. The file records behind the thread are sound and come back.
TEST(EvidenceLevels, ARecordWhoseLengthIsDamagedDoesNotSwallowTheRecordsAfterIt) {
  const std::vector<Bytes> records = {
      PlusFolder(1, "Vol", 2),         PlusThread(true, 2, 1, "Vol"),    PlusFolder(2, "dir", 20),
      PlusFile(2, "f", 16),            PlusThread(false, 16, 2, "f"),    PlusThread(true, 20, 2, "dir"),
      PlusFile(20, "a", 21),           PlusFile(20, "b", 22),            PlusFile(20, "c", 23),
      PlusThread(false, 21, 20, "a"),  PlusThread(false, 22, 20, "b"),  PlusThread(false, 23, 20, "c")};
  struct Case {
    const char* what;
    uint16_t nameLength;  // written into the thread of file 16
  };
  const Case cases[] = {{"a name running over the next three records", 0x00C4},
                        {"a name of the most units a name can have", 0x00FF},
                        {"a name longer than a name can be", 0x0130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogFile cat = PackCatalog(records, 4096, 12);
    Bytes& leaf = cat.nodes[cat.leaves.at(0)];
    // Record 4 is the thread of file 16: an 8-byte key, then type, reserved, parent, name length.
    const uint16_t threadAt = GetBE16(leaf, 4096 - 2 * (4 + 1));
    PutBE16(leaf, threadAt + 8 + 8, c.nameLength);
    CatalogScavenge run(cat.Image());
    ASSERT_EQ(run.Run(), kNoErr);
    std::set<uint32_t> files;
    for (uint16_t level = 0; level <= 6; ++level)
      for (uint32_t id : FileIDs(run.All(), level)) files.insert(id);
    EXPECT_EQ(files, (std::set<uint32_t>{16, 21, 22, 23}));
  }
}

}  // namespace
}  // namespace scvtest
