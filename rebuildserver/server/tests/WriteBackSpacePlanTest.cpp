// The write-back space plan: copies placed in free space without changing the bitmap, the
// sectors they need, no attributes tree, no room, and the fit checks against the header.
#include <gtest/gtest.h>

#include "WriteBackSpacePlan.h"
#include "btree/RAMBTreeClass.h"
#include "btree/BTreeTypes.h"
#include "btree/IDKeys.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

// A tree of nodeSize nodes grown to at least `nodes` nodes.
void MakeTree(RAMBTreeClass& tree, uint32_t nodeSize, uint32_t nodes) {
  ASSERT_EQ(tree.CreateInMemory(nodeSize, kIDKeyLength, kBTBigKeysMask, nodeSize, nodes, 0, 0, CompareIDKeys, 0, 0,
                                false, false, false, 0, nullptr),
            kNoErr);
  ASSERT_EQ(tree.GetTotalNodes(), nodes);
}

struct Volume {
  Volume(uint32_t blockSize, uint32_t totalBlocks, std::vector<std::pair<uint32_t, uint32_t>> used) {
    StoreU16(header, vhdr::kHFSPlusSignature);
    StoreU32(header + vhdr::kBlockSize, blockSize);
    StoreU32(header + vhdr::kTotalBlocks, totalBlocks);
    EXPECT_EQ(bitmap.Allocate((totalBlocks + 4095) / 4096 * 512), kNoErr);
    for (auto [start, count] : used)
      for (uint32_t b = start; b < start + count; ++b) bitmap.Data()[b >> 3] |= uint8_t(0x80u >> (b & 7));
  }
  std::vector<uint8_t> Bits() const { return {bitmap.Data(), bitmap.Data() + bitmap.Size()}; }
  alignas(8) uint8_t header[512] = {};
  GrowableBuffer bitmap;
};

TEST(PlanDirectorySpaceTest, PlacesThreeCopiesAndLeavesTheBitmapAsItWas) {
  Volume v(4096, 1000, {{0, 100}, {150, 50}, {300, 700}});
  RAMBTreeClass catalog, extents, attributes;
  MakeTree(catalog, 8192, 10);    // 20 blocks, granularity 2
  MakeTree(extents, 4096, 6);     // 6 blocks
  MakeTree(attributes, 8192, 4);  // 8 blocks
  const auto before = v.Bits();
  DirectoryCopyPlan plan;
  ASSERT_TRUE(PlanDirectorySpace(&catalog, &extents, &attributes, &v.bitmap, v.header, &plan));
  EXPECT_EQ(v.Bits(), before);
  EXPECT_EQ(plan.sectorsNeeded, (20u + 6 + 8) * 8);
  // The catalog takes the smallest run that holds it (100-149 has 50, 200-299 has 100).
  EXPECT_EQ(plan.catalog[0].startBlock, 100u);
  EXPECT_EQ(plan.catalog[0].blockCount, 20u);
  // The other copies never land on the catalog copy.
  EXPECT_GE(plan.extents[0].startBlock, 120u);
  EXPECT_GE(plan.attributes[0].startBlock, plan.extents[0].startBlock + 6);
}

TEST(PlanDirectorySpaceTest, WithoutAttributesTreeAndWithoutRoom) {
  Volume v(4096, 1000, {{0, 100}, {130, 870}});
  RAMBTreeClass catalog, extents, attributes;
  MakeTree(catalog, 4096, 20);
  MakeTree(extents, 4096, 10);
  MakeTree(attributes, 4096, 10);
  DirectoryCopyPlan plan;
  EXPECT_TRUE(PlanDirectorySpace(&catalog, &extents, nullptr, &v.bitmap, v.header, &plan));
  EXPECT_EQ(plan.sectorsNeeded, 30u * 8);
  EXPECT_EQ(plan.attributes[0].blockCount, 0u);
  // With the attributes tree the 30 free blocks are not enough; the sectors are still told.
  const auto before = v.Bits();
  EXPECT_FALSE(PlanDirectorySpace(&catalog, &extents, &attributes, &v.bitmap, v.header, &plan));
  EXPECT_EQ(plan.sectorsNeeded, 40u * 8);
  EXPECT_EQ(v.Bits(), before);
  // An unknown signature or a missing tree: no plan.
  StoreU16(v.header, 0x1234);
  EXPECT_FALSE(PlanDirectorySpace(&catalog, &extents, nullptr, &v.bitmap, v.header, &plan));
  EXPECT_FALSE(PlanDirectorySpace(nullptr, &extents, nullptr, &v.bitmap, v.header, &plan));
}

TEST(CheckDirectoryFitsTest, TreesAndBitmapAgainstTheHeaderExtents) {
  RAMBTreeClass catalog, extents;
  MakeTree(catalog, 4096, 20);
  MakeTree(extents, 4096, 4);
  struct Case {
    uint32_t extentsBlocks, catalogBlocks, allocationBlocks;
    bool fits;
  };
  for (const Case& c : {Case{4, 20, 1, true}, Case{3, 20, 1, false}, Case{4, 19, 1, false}, Case{4, 20, 0, false}}) {
    Volume v(4096, 1000, {});
    auto fork = [&](size_t offset, uint32_t start, uint32_t blocks) {
      StoreU64(v.header + offset + hfsplusfork::kLogicalSize, uint64_t(blocks) * 4096);
      StoreU32(v.header + offset + hfsplusfork::kTotalBlocks, blocks);
      StoreU32(v.header + offset + hfsplusfork::kExtents, start);
      StoreU32(v.header + offset + hfsplusfork::kExtents + 4, blocks);
    };
    fork(vhdr::kExtentsFile, 10, c.extentsBlocks);
    fork(vhdr::kCatalogFile, 100, c.catalogBlocks);
    fork(vhdr::kAllocationFile, 1, c.allocationBlocks);
    bool fits = !c.fits;
    const StatusCode status = CheckDirectoryFits(&catalog, &extents, nullptr, &v.bitmap, v.header, &fits);
    EXPECT_EQ(fits, c.fits) << c.extentsBlocks << "/" << c.catalogBlocks << "/" << c.allocationBlocks;
    EXPECT_EQ(status, kNoErr);
  }
}

}  // namespace
