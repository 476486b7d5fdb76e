// The scan of a catalog file: which node size is tried first and which wins, all-zero files,
// files whose extents cover less than their size, trust levels, and a cancel during the scan.
#include <gtest/gtest.h>

#include "SharedLogCapture.h"
#include "ScavengeHarness.h"
#include "ScavengerStatusCodes.h"

namespace scvtest {
namespace {

// Each test packs a small catalog in memory, damages its header node, a link or the stated file
// size, and runs a whole scavenge over the image. The outcome is read from the run object: the
// node size that won, the counts, the trust level and the lists handed over. Edits to the nodes
// have to come before Image() is called. The log line below is the only sign of whether the first
// guess at the node size was enough or the sizes had to be probed.
constexpr char kProbeLine[] = "SCVG Continuing to test boundaries...(4)";

TEST(NodeSizeProbe, HeaderSizeIsTriedFirstOnlyWhenUsable) {
  struct Case {
    const char* name;
    uint16_t headerField;
    bool probesEverySize;  // the first guess found nothing: every size is counted
  };
  const Case cases[] = {
      {"4096 in the header: tried first and kept", 4096, false},
      {"3000: not a node size, 8192 tried first", 3000, true},
      {"2048: below the catalog's minimum, 8192 tried first", 2048, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFile cat = PackCatalog(SampleRecords(30), 4096, 10);
    // The header record follows the 14-byte node descriptor and holds its node size at offset 18,
    // so this writes bytes 32 and 33 of node 0, big-endian as on disk. The nodes stay packed at
    // 4096, so with 3000 or 2048 the first try at 8192 finds nothing and 4096 has to come from the
    // probe.
    PutBE16(cat.nodes[0], 14 + 18, c.headerField);
    bwtest::SharedLogCapture log;
    CatalogScavenge run(cat.Image());
    ASSERT_EQ(run.Run(), kNoErr);
    EXPECT_EQ(run.nodeSize, 4096);
    EXPECT_EQ(log.Text().find(kProbeLine) != std::string::npos, c.probesEverySize) << log.Text();
    EXPECT_EQ(run.recordCount, 32u);
  }
}

TEST(NodeSizeProbe, AnEightKilobyteCatalogIsFoundWithoutAHeader) {
  CatalogFile cat = PackCatalog(SampleRecords(60), 8192, 20);
  cat.nodes[0].assign(8192, 0);  // the header node zeroed
  CatalogScavenge run(cat.Image());
  ASSERT_EQ(run.Run(), kNoErr);
  EXPECT_EQ(run.nodeSize, 8192);
  // Only an upper bound is checked: without a header the scan must not reach 3, the level of an
  // intact tree.
  EXPECT_LE(run.scavenger.TrustLevel(), 2);
  // Every file still comes back (no header: no chain, the evidence grades the leaves).
  uint32_t files = 0;
  for (const Entry& e : Entries(run.files)) files += e.Type() == 2;
  EXPECT_EQ(files, 60u);
}

TEST(NodeSizeProbe, AllZeroCatalogEndsWith3004AndNoLists) {
  CatalogScavenge run(Bytes(16 * 4096, 0));
  EXPECT_EQ(run.Run(), kScavAllNodesEmpty);
  EXPECT_EQ(run.privateCode, kScavAllNodesEmpty);
  EXPECT_EQ(run.files, nullptr);
  EXPECT_EQ(run.folders, nullptr);
  EXPECT_EQ(run.salvagedFiles, nullptr);
  EXPECT_EQ(run.salvagedFolders, nullptr);
  EXPECT_EQ(run.nodeCount, 8);   // counts are set: 16 x 4096 bytes read as 8192-byte nodes
  EXPECT_EQ(run.recordCount, 0u);
  EXPECT_EQ(run.scavenger.TrustLevel(), 0);
}

TEST(NodeSizeProbe, TrustLevels) {
  struct Case {
    const char* name;
    std::function<void(CatalogFile&, ScavengeOptions&)> setUp;
    int32_t trust;
  };
  // Each setUp changes one thing on an otherwise intact catalog. Offset 14 + 6 is the header
  // record's leaf record count, and offset 0 of a node is its forward link, so writing 3 into node
  // 1 passes over node 2.
  const Case cases[] = {
      {"intact tree", [](CatalogFile&, ScavengeOptions&) {}, 3},
      {"forced run", [](CatalogFile&, ScavengeOptions& o) { o.force = true; }, 2},
      {"leaf record count differs from the header",
       [](CatalogFile& c, ScavengeOptions&) { PutBE32(c.nodes[0], 14 + 6, c.leafRecords + 1); }, 2},
      {"chain broken: a leaf's forward link skips a leaf",
       [](CatalogFile& c, ScavengeOptions&) { PutBE32(c.nodes[1], 0, 3); }, 2},
      {"file larger than its extents cover",
       [](CatalogFile& c, ScavengeOptions& o) { o.fileSize = uint64_t(c.nodes.size() + 4) * 4096; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFile cat = PackCatalog(SampleRecords(40), 4096, 10);
    ScavengeOptions options;
    c.setUp(cat, options);
    CatalogScavenge run(cat.Image(), options);
    ASSERT_EQ(run.Run(), kNoErr);
    EXPECT_EQ(run.scavenger.TrustLevel(), c.trust);
    // Whatever the trust, every file record is handed over.
    uint32_t files = 0;
    for (const Entry& e : run.All()) files += e.Type() == 2;
    EXPECT_EQ(files, 40u);
  }
}

TEST(NodeSizeProbe, ExtentsShorterThanTheFileAreReadOnlyAsFarAsTheyReach) {
  CatalogFile cat = PackCatalog(SampleRecords(40), 4096, 10);
  const uint32_t nodes = uint32_t(cat.nodes.size());
  ScavengeOptions options;
  options.fileSize = uint64_t(nodes + 8) * 4096;
  CatalogScavenge run(cat.Image(), options);
  ASSERT_EQ(run.Run(), kNoErr);
  // The two counts differ on purpose: nodeCount stops where the extents end, while
  // TotalNodeCount() follows the stated file size and is 8 higher.
  EXPECT_EQ(run.nodeCount, int32_t(nodes));
  EXPECT_EQ(run.scavenger.TotalNodeCount(), nodes + 8);
  EXPECT_EQ(run.scavenger.TrustLevel(), 0);
}

// Unlike the all-zero file, a tree with a header but no records is a success with nothing in it,
// not kScavAllNodesEmpty.
TEST(NodeSizeProbe, EmptyTreeSkipsTheChainWalkAndStaysTrusted) {
  CatalogFile cat = PackCatalog({}, 4096, 10, true, 7);
  CatalogScavenge run(cat.Image());
  ASSERT_EQ(run.Run(), kNoErr);
  EXPECT_EQ(run.scavenger.TrustLevel(), 3);
  EXPECT_TRUE(run.All().empty());
}

TEST(NodeSizeProbe, CancelDuringTheScanLeavesNoLists) {
  // Even the largest value must be reached while the run is still going, or Run() would not return
  // the cancel code; a smaller catalog could break that.
  for (int64_t after : {1, 5, 40, 200}) {
    SCOPED_TRACE(after);
    CatalogFile cat = PackCatalog(SampleRecords(200), 4096, 10);
    CatalogScavenge run(cat.Image());
    run.progress.cancelAfter = after;
    EXPECT_EQ(run.Run(), kUserCanceledErr);
    EXPECT_EQ(run.privateCode, kUserCanceledErr);
    EXPECT_EQ(run.files, nullptr);
    EXPECT_EQ(run.folders, nullptr);
    EXPECT_EQ(run.salvagedFiles, nullptr);
    EXPECT_EQ(run.salvagedFolders, nullptr);
  }
}

}  // namespace
}  // namespace scvtest
