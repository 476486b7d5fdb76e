// Node counts of in-memory trees (truncating, extending, fitting to a file) and compaction:
// dense destinations with the same records in the same order, bounded memory on the way,
// cancels, broken leaf chains, and the catalog of a Mac-made volume compacted, converted to
// disk order, written back and judged by fsck.hfsplus and The Sleuth Kit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "btree/BTreeMaintenance.h"
#include "btree/BTreeAllocation.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "Fixtures.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "btree/HFSNodeCheck.h"
#include "Judges.h"
#include "names/KeyOrder.h"
#include "RAMTreeSupport.h"
#include "SpecialFileTrees.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

using namespace btnode;

// Exercises the operations that change a tree's node count or rebuild it more tightly, on trees of
// numbered ID records and finally on real catalog records. Most tests create a tree, insert
// records, run one operation, flush, and let CheckRAMTree report levels, map nodes and records.
// The flush comes before the check because it brings the stored header in line with the control
// block. Compaction has two stages, and the failure tests aim at one or the other: leaves are
// renumbered so that the first has the highest number, then copied in key order while the source
// is cut from its top.
BTreeControlBlock* BTCB(RAMBTreeClass& tree) { return tree.GetFCB()->fcbBTCBPtr; }

// Inserts IDs 0, 1, .. until the highest node in use is target.
void FillUpToNode(RAMBTreeClass& tree, uint32_t target) {
  uint32_t last = 0;
  // One insert can take more than one node when a split reaches the parent, so last may jump past
  // target; the comparison after the loop catches that instead of letting a test run on the wrong
  // node count.
  for (uint32_t id = 0; last < target; ++id) {
    ASSERT_EQ(InsertID(tree, id, RecordData(id, 0, 40)), kNoErr);
    ASSERT_EQ(tree.FindLastUsedNode(&last), kNoErr);
  }
  ASSERT_EQ(last, target);
}

TEST(BTreeMaintenance, TruncateNodesCutsOnlyFreeNodesAtTheTop) {
  struct Case {
    const char* name;
    uint32_t minimum;
    uint32_t expectedTotal;
    uint32_t expectedMapNodes;
  };
  // Two of the cases turn on map coverage. With 512-byte nodes the header's map covers 2048 nodes
  // and a map node 3936 more, so 5000 needs one map node (2048 + 3936 = 5984), while 12000 is
  // beyond two (9920) and needs three (13856).
  const Case cases[] = {
      {"highest used node 9, no minimum", 0, 10, 0},
      {"a minimum above the highest node", 25, 25, 0},
      {"a minimum beyond what the header's map covers adds map nodes", 5000, 5000, 1},
      {"a minimum needing several map nodes", 12000, 12000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RAMBTreeClass tree;
    ASSERT_EQ(CreateIDTree(tree, 512, 60, {}), kNoErr);
    // A failed ASSERT inside the helper leaves the helper alone, so the wrapper is what stops this
    // test.
    ASSERT_NO_FATAL_FAILURE(FillUpToNode(tree, 9));
    const uint32_t records = BTCB(tree)->leafRecords;
    ASSERT_EQ(tree.TruncateNodes(c.minimum), kNoErr);
    EXPECT_EQ(tree.GetTotalNodes(), c.expectedTotal);
    // The node file follows the count the way the deleting truncation sets it.
    ASSERT_EQ(tree.SetEndOfFork(uint64_t(tree.GetTotalNodes()) * 512), kNoErr);
    ASSERT_EQ(tree.Flush(), kNoErr);
    TreeReport report = CheckRAMTree(tree);
    ASSERT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(report.mapNodes, c.expectedMapNodes);
    EXPECT_EQ(report.records.size(), records);
    uint32_t last = 0;
    ASSERT_EQ(tree.FindLastUsedNode(&last), kNoErr);
    // New map nodes take the numbers from the old total of 60 upwards: one map node makes 60 the
    // highest node in use, three make it 62. Without map nodes, the highest is still the 9 reached
    // by the fill.
    EXPECT_EQ(last, c.expectedMapNodes > 0 ? 60 + c.expectedMapNodes - 1 : 9);
    // The tree grows again from there.
    for (uint32_t id = 10000; id < 10400; ++id) ASSERT_EQ(InsertID(tree, id, RecordData(id, 1, 40)), kNoErr);
    ASSERT_EQ(tree.Flush(), kNoErr);
    report = CheckRAMTree(tree);
    ASSERT_TRUE(report.ok()) << report.Describe();
  }
}

TEST(BTreeMaintenance, ExtendNodesStoresOnlyTheNewMapNodes) {
  RAMBTreeClass tree;
  ASSERT_EQ(CreateIDTree(tree, 512, 8, {}), kNoErr);
  for (uint32_t id = 0; id < 100; ++id) ASSERT_EQ(InsertID(tree, id, RecordData(id, 0, 20)), kNoErr);
  BTreeControlBlock* btcb = BTCB(tree);
  // Both counts are saved now because btcb points at the live control block, whose fields
  // ExtendNodes changes.
  const uint32_t oldTotal = btcb->totalNodes;
  const uint32_t oldFree = btcb->freeNodes;
  ASSERT_EQ(tree.ExtendNodes(10000), kNoErr);
  EXPECT_EQ(btcb->totalNodes, 10000u);
  // The header's map covers 2048 nodes and each map node of 512 bytes 3936 more: 2048 + 2 x 3936
  // falls short of 10000, so three map nodes are added, and only they are stored.
  EXPECT_EQ(tree.GetFCB()->fcbEOF, uint64_t(oldTotal + 3) * 512);
  // The added nodes start out free except for the three that hold the map, which are in use at
  // once.
  EXPECT_EQ(btcb->freeNodes, oldFree + (10000 - oldTotal) - 3);
  uint64_t covered = 0;
  // Here the coverage comes to 2048 + 3 x 3936 = 13856 nodes. It may exceed the node count, but a
  // count above it would leave nodes without a map bit.
  ASSERT_EQ(MapCoverage(btcb, &covered), kNoErr);
  EXPECT_GE(covered, 10000u);
  EXPECT_EQ(tree.ExtendNodes(500), kNoErr);  // never lowers the count
  EXPECT_EQ(btcb->totalNodes, 10000u);
  // Conversion stops at the end of the node file.
  ASSERT_EQ(tree.SetNodeByteOrder(kNodeByteOrderDisk, false), kNoErr);
  ASSERT_EQ(tree.SetNodeByteOrder(kNodeByteOrderHost, false), kNoErr);
  EXPECT_EQ(WalkForward(tree).size(), 100u);
}

TEST(BTreeMaintenance, ResizeFitsTheNodeCountToTheFile) {
  struct Case {
    const char* name;
    uint32_t nodeSize;
    uint32_t usedNodes;        // nodes 0 .. usedNodes - 1 in use
    uint32_t initialNodes;
    uint64_t sectors;
    uint32_t allocationBlock;
    uint32_t expectedTotal;
  };
  // Worked sizes: 64 sectors of 512 bytes hold 8 nodes of 4096, yet only used nodes are kept,
  // hence 3. An allocation block of 16384 bytes is 4 such nodes, which beats the 2 in use. 6000
  // sectors hold 6000 small nodes; one map node reaches 5984, so two are needed, and they stay in
  // use after the trim: 3 + 2 = 5.
  const Case cases[] = {
      {"64 sectors, 3 nodes of 4096 bytes in use: trimmed back to 3", 4096, 3, 3, 64, 4096, 3},
      {"never below one allocation block", 4096, 2, 2, 64, 16384, 4},
      {"a larger file of 512-byte nodes keeps the map nodes it needed", 512, 3, 3, 6000, 512, 5},
      {"a tree larger than the file is cut to its used nodes", 4096, 3, 40, 64, 4096, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RAMBTreeClass tree;
    ASSERT_EQ(CreateIDTree(tree, c.nodeSize, c.initialNodes, {}), kNoErr);
    ASSERT_EQ(InsertID(tree, 1, "one record"), kNoErr);  // node 1
    BTreeControlBlock* btcb = BTCB(tree);
    // Nodes are claimed one by one to push the highest used number up without needing enough
    // records to split leaves. The loop relies on the allocator handing out the lowest free node.
    for (uint32_t n = 2; n < c.usedNodes; ++n) {
      uint32_t allocated = 0;
      ASSERT_EQ(AllocateNode(btcb, &allocated), kNoErr);
      ASSERT_EQ(allocated, n);
    }
    ASSERT_EQ(ResizeRAMBTreeFile(&tree, c.sectors, c.allocationBlock), kNoErr);
    EXPECT_EQ(tree.GetTotalNodes(), c.expectedTotal);
    EXPECT_EQ(tree.GetFCB()->fcbEOF, uint64_t(c.expectedTotal) * c.nodeSize);
    TreeReport report = CheckRAMTree(tree);
    // The nodes claimed above are marked in use but linked into no level, so the report's ok() is
    // not asserted; the surviving record is what counts.
    EXPECT_EQ(report.records.size(), 1u);
  }
  RAMBTreeClass closed;
  EXPECT_EQ(ResizeRAMBTreeFile(&closed, 64, 4096), kBTNoTreeOpenErr);
}

// ---- Compaction ----

// Every node but the last of each level is full: the next node's first record would not fit.
::testing::AssertionResult Dense(RAMBTreeClass& tree, const TreeReport& report) {
  const uint32_t nodeSize = tree.GetNodeSize();
  for (const std::vector<uint32_t>& level : report.levels) {
    // Writing the bound as i + 1 < size keeps an empty level from wrapping the unsigned size below
    // zero, and exempts the last node, which may be partly filled.
    for (size_t i = 0; i + 1 < level.size(); ++i) {
      const std::vector<uint8_t> node = HostNodeOf(tree, level[i]);
      const std::vector<uint8_t> next = HostNodeOf(tree, level[i + 1]);
      // The 2 is the record's entry in the offset table at the node's end. With a 60-byte record,
      // a node with 62 bytes free is not dense, while one with 61 is.
      const uint32_t needed = RecordSize(next.data(), nodeSize, 0) + 2;
      if (FreeBytes(node.data(), nodeSize) >= needed)
        return ::testing::AssertionFailure() << "node " << level[i] << " has " << FreeBytes(node.data(), nodeSize)
                                             << " bytes free, enough for the next record (" << needed << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Nodes 0 .. used - 1 are in use and no other.
::testing::AssertionResult UsedNodesFirst(RAMBTreeClass& tree) {
  BTreeControlBlock* btcb = BTCB(tree);
  const uint32_t used = btcb->totalNodes - btcb->freeNodes;
  uint32_t highest = 0;
  if (HighestMarkedNode(btcb, btcb->totalNodes, &highest) != kNoErr) return ::testing::AssertionFailure() << "map";
  // Used nodes without gaps end at used - 1. With 12 in use and 14 as the highest, three numbers
  // at or below 14 would be free. The test also fails when the free count and the map disagree.
  if (highest + 1 != used) return ::testing::AssertionFailure() << used << " used, highest " << highest;
  return ::testing::AssertionSuccess();
}

// Peak memory of both trees, sampled whenever the compaction reports progress.
class MemoryWatch : public CountingProgress {
 public:
  // The trees are held by reference, so both must outlive the watch; the test declares them first.
  MemoryWatch(RAMBTreeClass& a, RAMBTreeClass& b) : mA(a), mB(b) {}
  // Calling the base first keeps its counting intact. The sum of both trees is sampled, because
  // one shrinks while the other grows and neither size alone shows the peak.
  void Idle() override {
    CountingProgress::Idle();
    peak = std::max(peak, mA.GetStorageSize() + mB.GetStorageSize());
  }
  uint64_t peak = 0;

 private:
  RAMBTreeClass& mA;
  RAMBTreeClass& mB;
};

TEST(BTreeMaintenance, CompactionGivesADenseTreeWithTheSameRecords) {
  struct Case {
    const char* name;
    uint32_t nodeSize;
    StorageOptions source;
    bool separateBlocks;
    bool vmPages;
    // A floor for the destination's node count. It has no effect when the records need more nodes,
    // as with 3 in the last case.
    uint32_t minimumNodes;
    int32_t byteOrder;
    uint32_t records;
  };
  const Case cases[] = {
      {"one leaf", 512, {}, false, false, 0, kNodeByteOrderHost, 5},
      {"512-byte nodes in one buffer, host order", 512, {}, false, false, 0, kNodeByteOrderHost, 4000},
      {"4096-byte nodes in heap blocks, disk order", 4096, {0, 0, true}, true, false, 0, kNodeByteOrderDisk, 6000},
      {"pages, room for more nodes than used", 512, {0, 0, true, true}, true, true, 900, kNodeByteOrderDisk, 3000},
      {"from pages into one buffer", 4096, {0, 0, true, true}, false, false, 3, kNodeByteOrderHost, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RAMBTreeClass source;
    ASSERT_EQ(CreateIDTree(source, c.nodeSize, 4, c.source), kNoErr);
    std::vector<uint32_t> ids(c.records);
    // Multiples of 3 leave gaps: ID 1 is free for the insert near the end, and ID 3 exists for the
    // delete.
    for (uint32_t i = 0; i < c.records; ++i) ids[i] = i * 3;
    // Random insertion order splits leaves all over the key range, leaving them partly filled and
    // their numbers unrelated to key order. The fixed seed repeats the same order on each run.
    std::shuffle(ids.begin(), ids.end(), std::mt19937(c.records));
    std::map<uint32_t, std::string> expected;
    for (uint32_t id : ids) {
      expected[id] = RecordData(id, 0, 10 + id % 70);
      ASSERT_EQ(InsertID(source, id, expected[id]), kNoErr);
    }
    ASSERT_EQ(source.Flush(), kNoErr);
    // Size and node count must be taken before the compaction, which uses up the source and leaves
    // it at zero nodes and zero bytes.
    const uint32_t sourceNodes = source.GetTotalNodes();
    const uint64_t sourceStorage = source.GetStorageSize();

    RAMBTreeClass destination;
    // CompactBTreeInto takes no progress argument, so the watch has to exist before the call to be
    // told of the steps.
    MemoryWatch watch(source, destination);
    ASSERT_EQ(CompactBTreeInto(&source, &destination, c.minimumNodes, 0, 0, c.separateBlocks, c.vmPages,
                               c.byteOrder),
              kNoErr);
    EXPECT_EQ(destination.GetNodeByteOrder(), c.byteOrder);
    EXPECT_EQ(source.GetTotalNodes(), 0u);
    EXPECT_EQ(source.GetStorageSize(), 0u);
    EXPECT_GE(watch.steps, expected.size());

    const TreeReport report = CheckRAMTree(destination);
    ASSERT_TRUE(report.ok()) << report.Describe();
    ASSERT_EQ(report.records.size(), expected.size());
    // The map iterates in ascending ID and the report lists leaf records in key order, so one pass
    // compares both and also proves the order.
    auto e = expected.begin();
    for (const TreeRecord& r : report.records) {
      ASSERT_EQ(r.key, IDKeyBytes(true, e->first));
      ASSERT_EQ(r.data, e->second);
      ++e;
    }
    EXPECT_TRUE(Dense(destination, report));
    EXPECT_TRUE(UsedNodesFirst(destination));
    BTreeControlBlock* btcb = BTCB(destination);
    const uint32_t used = btcb->totalNodes - btcb->freeNodes;
    // When the minimum is the larger value, the surplus nodes are free nodes above the used ones.
    EXPECT_EQ(btcb->totalNodes, std::max(c.minimumNodes, used));
    EXPECT_LE(used, sourceNodes);
    if (c.records == 5) {
      EXPECT_EQ(btcb->treeDepth, 1);
    }
    // Both trees together stayed near the size of one (plus the nodes the minimum asks for).
    EXPECT_LE(watch.peak, sourceStorage + sourceStorage / 8 + uint64_t(c.minimumNodes + 16) * c.nodeSize + 8192);

    // The result is an ordinary tree: it takes changes, also after converting back.
    if (c.byteOrder == kNodeByteOrderDisk) {
      ASSERT_EQ(destination.SetNodeByteOrder(kNodeByteOrderHost, false), kNoErr);
    }
    ASSERT_EQ(InsertID(destination, 1, "new"), kNoErr);
    ASSERT_EQ(DeleteID(destination, 3), kNoErr);
    ASSERT_EQ(destination.Flush(), kNoErr);
    const TreeReport after = CheckRAMTree(destination);
    ASSERT_TRUE(after.ok()) << after.Describe();
    EXPECT_EQ(after.records.size(), expected.size());
  }
}

TEST(BTreeMaintenance, CompactingAnEmptyTreeGivesAnEmptyTree) {
  RAMBTreeClass source, destination;
  ASSERT_EQ(CreateIDTree(source, 512, 10, {}), kNoErr);
  CountingProgress progress;
  ASSERT_EQ(CompactBTreeInto(&source, &destination, 4, 0, 0, true, false, kNodeByteOrderHost), kNoErr);
  // With no leaves to copy, the requested minimum alone sets the count, although the source had 10
  // nodes.
  EXPECT_EQ(destination.GetTotalNodes(), 4u);
  EXPECT_EQ(BTCB(destination)->treeDepth, 0);
  const TreeReport report = CheckRAMTree(destination);
  EXPECT_TRUE(report.ok()) << report.Describe();
}

TEST(BTreeMaintenance, CancellingDuringTheRenumberingStops) {
  RAMBTreeClass source, destination;
  ASSERT_EQ(CreateIDTree(source, 512, 4, {}), kNoErr);
  for (uint32_t id = 0; id < 500; ++id) ASSERT_EQ(InsertID(source, id, RecordData(id, 0, 30)), kNoErr);
  CountingProgress progress;
  // Three polls let the work go on and the fourth cancels. That falls within the renumbering: 500
  // records span far more than four leaves, and ascending inserts number them opposite to the
  // order the copy needs.
  progress.cancelAfterPolls = 3;
  EXPECT_EQ(CompactBTreeInto(&source, &destination, 0, 0, 0, false, false, kNodeByteOrderHost), kUserCanceledErr);
  EXPECT_EQ(progress.polls, 4);  // the fourth swap's poll
  EXPECT_GT(source.GetTotalNodes(), 0u);  // nothing was copied or cut
  EXPECT_EQ(BTCB(destination)->leafRecords, 0u);
}

TEST(BTreeMaintenance, ALoopInTheLeafChainEndsTheRenumberingWithAnError) {
  RAMBTreeClass source, destination;
  ASSERT_EQ(CreateIDTree(source, 512, 4, {}), kNoErr);
  std::vector<uint32_t> ids(400);
  for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(3));
  for (uint32_t id : ids) ASSERT_EQ(InsertID(source, id, RecordData(id, 0, 30)), kNoErr);
  ASSERT_EQ(source.Flush(), kNoErr);
  const TreeReport report = CheckRAMTree(source);
  ASSERT_TRUE(report.ok());
  const std::vector<uint32_t>& leaves = report.levels.back();
  // The chain must be long enough for the renumbering to have real work before it comes back to a
  // leaf it has already handled.
  ASSERT_GE(leaves.size(), 6u);
  // The first leaf's back link names the last leaf: walking back from the end never reaches 0.
  SetBLink(source.GetStorageAt(uint64_t(leaves.front()) * 512, nullptr), leaves.back());
  CountingProgress progress;
  EXPECT_EQ(CompactBTreeInto(&source, &destination, 0, 0, 0, false, false, kNodeByteOrderHost), kBTInvalidNodeErr);
  // The poll count shows the walk is bounded by the number of nodes, so a looping chain ends in an
  // error instead of running on.
  EXPECT_LE(progress.polls, int(source.GetTotalNodes()));
}

TEST(BTreeMaintenance, CopyingNeverCutsALeafThatWasNotCopied) {
  // A tree whose first leaf is not its highest node (not renumbered): the copy stops at once.
  RAMBTreeClass source, destination;
  ASSERT_EQ(CreateIDTree(source, 512, 4, {}), kNoErr);
  for (uint32_t id = 0; id < 400; ++id) ASSERT_EQ(InsertID(source, id, RecordData(id, 0, 30)), kNoErr);
  // CopyLeafRecords is called directly here, so the test creates the destination that
  // CompactBTreeInto otherwise sets up.
  ASSERT_EQ(CreateIDTree(destination, 512, 4, {}), kNoErr);
  const uint32_t total = source.GetTotalNodes();
  // Precondition of the test: were the first leaf already the top node, the copy could rightly
  // start.
  ASSERT_NE(BTCB(source)->firstLeafNode + 1, total);
  CountingProgress progress;
  EXPECT_EQ(CopyLeafRecords(&source, &destination), kBTInvalidNodeErr);
  EXPECT_EQ(source.GetTotalNodes(), total);
  EXPECT_EQ(BTCB(destination)->leafRecords, 0u);
  // Append mode has to be off again after a failure too, since a tree left in it refuses new keys
  // that do not follow its last record.
  EXPECT_EQ(BTCB(destination)->attributes & kBTAppendModeMask, 0u);
  ASSERT_EQ(source.Flush(), kNoErr);
  EXPECT_EQ(CheckRAMTree(source).records.size(), 400u);
}

// ---- A Mac-made catalog ----

// A leaf record as read from the volume, converted to host order and split into key and data.
TreeRecord HostCatalogRecord(const std::string& diskRecord) {
  // The swap works in place, so it gets a copy. It must run before the length is read, because
  // LoadU16 expects host order.
  std::string record = diskRecord;
  EXPECT_EQ(SwapHFSPlusCatalogTreeRecord(record.data(), uint32_t(record.size()), false, kSwapDiskToHost), kNoErr);
  // Data starts at an even offset after the 2-byte length and the key. A length of 6 gives (2 + 6
  // + 1) & ~1 = 8, and a length of 7 gives 10, which skips one pad byte. The returned key leaves
  // that byte out.
  const size_t keySize = (2 + size_t(LoadU16(reinterpret_cast<const uint8_t*>(record.data()))) + 1) & ~size_t(1);
  return {record.substr(0, 2 + LoadU16(reinterpret_cast<const uint8_t*>(record.data()))), record.substr(keySize)};
}

TEST(BTreeMaintenance, TheCatalogOfAMacVolumeCompactsIntoATreeThatFsckAccepts) {
  TempDir dir;
  const MacImage image = MacMadeImage("hfsp-many2.img");
  const std::string path = UnpackImage(image, dir);
  const std::string contents = ReadFileBytes(path);
  const VolumeLayout layout = ReadVolumeLayout(contents);
  const std::string catalog = ReadSpecialFile(contents, layout, layout.catalogFile);
  const BTreeHeader header = ParseBTreeHeader(catalog);
  std::vector<TreeRecord> records;
  for (const std::string& r : LeafRecords(catalog, header)) records.push_back(HostCatalogRecord(r));
  ASSERT_EQ(records.size(), 31178u);
  // Clump size and tree type are read straight from the stored header, which is big-endian; the
  // type is a single byte and needs no conversion.
  const uint32_t clumpSize = LoadBE32(reinterpret_cast<const uint8_t*>(catalog.data()) + bthdr::kClumpSize);
  const uint8_t btreeType = uint8_t(catalog[bthdr::kBTreeType]);

  // Filled in random order: loosely packed, nodes anywhere.
  RAMBTreeClass working;
  ASSERT_EQ(working.CreateInMemory(header.nodeSize, header.maxKeyLength, header.attributes, clumpSize, 16, btreeType,
                                   header.keyCompareType, CompareCatalogKeys, 0, 0, true, true, false, 0,
                                   HFSNodeCheckCatalog),
            kNoErr);
  // Indices are shuffled instead of the records, which stay in key order for the comparison after
  // compaction.
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (size_t i : order) {
    const TreeRecord& r = records[i];
    ASSERT_EQ(working.InsertRecord(r.key.data(), r.data.data(), uint16_t(r.data.size()), nullptr), kNoErr) << i;
  }
  // This makes the fit below meaningful: the random fill needs more nodes than the volume's
  // catalog file has.
  ASSERT_GT(working.GetTotalNodes(), header.totalNodes);  // it does not fit the volume's file yet

  RAMBTreeClass compacted;
  CountingProgress progress;
  // Passing the volume's node count as the minimum makes the result exactly as long as the catalog
  // file, provided the packed records fit into it.
  ASSERT_EQ(CompactBTreeInto(&working, &compacted, header.totalNodes, 0, 0, true, true, kNodeByteOrderDisk), kNoErr);
  ASSERT_EQ(compacted.GetNodeByteOrder(), kNodeByteOrderDisk);
  const TreeReport report = CheckRAMTree(compacted);
  ASSERT_TRUE(report.ok()) << report.Describe();
  ASSERT_EQ(report.records.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(report.records[i].key, records[i].key) << i;
    ASSERT_EQ(report.records[i].data, records[i].data) << i;
  }
  EXPECT_TRUE(Dense(compacted, report));
  EXPECT_TRUE(UsedNodesFirst(compacted));
  EXPECT_EQ(compacted.GetTotalNodes(), header.totalNodes);

  // Written over the volume's catalog file, in disk order as it is stored.
  const std::string bytes = StoredBytes(compacted);
  // The bytes go over the existing file using the layout read earlier, so a different length would
  // not match the space the volume records for it.
  ASSERT_EQ(bytes.size(), catalog.size());
  WriteSpecialFile(path, layout, layout.catalogFile, bytes);
  std::string why;
  // The skip comes after the structural checks, so these still run on machines without the volume
  // tools.
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  const FsckVerdict verdict = Fsck(path);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  // The file listing must be unchanged, which shows that lookups through the new nodes find the
  // same entries.
  EXPECT_EQ(FlsLines(path), StoredListing(image));
}

}  // namespace
}  // namespace bwtest
