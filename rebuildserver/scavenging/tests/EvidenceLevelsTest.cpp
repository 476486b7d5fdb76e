// The harvest's grading of leaf nodes by evidence, on catalog files built node by node: an
// intact chain, broken, looping and cross-linked chains, damaged index parents, weak leaves and
// rejected descriptors.
#include <gtest/gtest.h>

#include <map>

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
