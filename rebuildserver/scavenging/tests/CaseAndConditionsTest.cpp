// Whole catalog scavenges under particular conditions: the case rule of HFS Plus catalogs,
// leaving out the hard-link private items, read errors, and how the file is read.
#include <gtest/gtest.h>

#include <set>

#include "ScavengeHarness.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace scvtest {
namespace {

std::set<uint32_t> FileIDs(const std::vector<Entry>& entries) {
  std::set<uint32_t> ids;
  for (const Entry& e : entries)
    if (e.Type() == 2) ids.insert(e.OwnID());
  return ids;
}

std::vector<Bytes> RootWithFiles(const std::vector<std::string>& names) {
  std::vector<Bytes> r = {PlusFolder(1, "Vol", 2), PlusThread(true, 2, 1, "Vol")};
  uint32_t id = 16;
  for (const std::string& name : names) r.push_back(PlusFile(2, name, id++));
  return r;
}

TEST(CaseRule, DecidedFromTheOrderOfTheLeaves) {
  struct Case {
    const char* name;
    std::vector<std::string> names;   // in the order they are stored
    uint8_t headerCompareType;
    bool sensitive, decided;
    uint16_t signature, version;
  };
  const std::vector<std::string> both = {"A0", "A1", "b0", "b1", "C0"};
  const Case cases[] = {
      {"both orders hold, header says case-folding", both, 0xCF, false, false, 0x482B, 4},
      {"both orders hold, header says binary", both, 0xBC, true, false, 0x4858, 5},
      {"binary order only", {"B0", "B1", "a0", "a1"}, 0xCF, true, true, 0x4858, 5},
      {"case-insensitive order only", {"a0", "a1", "B0", "B1"}, 0xBC, false, true, 0x482B, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFile cat = PackCatalog(RootWithFiles(c.names), 4096, 3, true, 2, c.headerCompareType);
    CatalogScavenge run(cat.Image());
    ASSERT_EQ(run.Run(), kNoErr);
    EXPECT_EQ(run.scavenger.IsCaseSensitive(), c.sensitive);
    EXPECT_EQ(run.scavenger.IsCaseDecided(), c.decided);
    EXPECT_EQ(LoadU16(run.header.bytes + vhdr::kSignature), c.signature);
    EXPECT_EQ(LoadU16(run.header.bytes + vhdr::kVersion), c.version);
    EXPECT_EQ(run.scavenger.HeaderCopy()[bthdr::kKeyCompareType], c.sensitive ? 0xBC : 0xCF);
    EXPECT_EQ(FileIDs(run.All()).size(), c.names.size());
  }
}

TEST(ExcludedLinkItems, LeavesOfPrivateItemsAndIndexNodesLeaveTheCache) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("a" + std::to_string(i));
  for (int i = 0; i < 10; ++i) names.push_back("iNode" + std::to_string(100 + i));
  CatalogFile cat = PackCatalog(RootWithFiles(names), 4096, 10);
  for (bool exclude : {false, true}) {
    SCOPED_TRACE(exclude ? "excluded" : "kept");
    ScavengeOptions options;
    options.excludeLinkItems = exclude;
    CatalogScavenge run(cat.Image(), options);
    ASSERT_EQ(run.Run(), kNoErr);
    const auto all = run.All();
    EXPECT_EQ(FileIDs(all).size(), exclude ? 10u : 20u);
    if (exclude) {
      // The last leaf holds only inode files and is dropped, so the chain is broken, and the
      // index node gave no evidence: no leaf reaches the levels a parent gives.
      EXPECT_EQ(run.scavenger.TrustLevel(), 2);
      for (const Entry& e : all) EXPECT_GE(e.level, 3);
    }
  }
}

TEST(ScanReading, TheFileIsReadInLargeTransfersAndReadErrorsAreTolerated) {
  BW_REQUIRE_FAULTY_DISK();
  CatalogFile cat = PackCatalog(SampleRecords(600), 4096, 12);
  const uint64_t nodes = cat.nodes.size();
  ScavengeOptions options;
  options.faultyDisk = true;
  options.cacheBudget = 1 << 20;
  {
    CatalogScavenge run(cat.Image(), options);
    run.Faulty()->ResetTransfers();
    ASSERT_EQ(run.Run(), kNoErr);
    const int reads = run.Faulty()->CountTransfers('R', 0, nodes * 4096);
    EXPECT_LT(uint64_t(reads), nodes / 8) << reads << " reads for " << nodes << " nodes";
    EXPECT_EQ(FileIDs(run.All()).size(), 600u);
  }
  {
    // Leaf 7 cannot be read at all: its records are lost, everything else comes back, and the
    // scavenger says it met a read error.
    CatalogScavenge run(cat.Image(), options);
    run.Faulty()->FailReads(7 * 4096, 4096, -1);
    ASSERT_EQ(run.Run(), kNoErr);
    EXPECT_TRUE(run.scavenger.HadIOError());
    const auto ids = FileIDs(run.All());
    EXPECT_GE(ids.size(), 600u - 12u);
    EXPECT_LT(ids.size(), 600u);
  }
}

}  // namespace
}  // namespace scvtest
