// The final trees and the special files' sizes over what the scavenging stage salvaged from
// real volumes (mkfs.hfsplus with a catalog fragmented into overflow records, hfsutils): the
// working trees as the built stages leave them are compacted, the special files' forks are cut
// to what the final trees need, the cut blocks freed and listed, the catalog's overflow records
// leaving the final extents tree with them, and nothing is reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "BuilderTestSupport.h"
#include "DirectoryScavengerClass.h"
#include "FolderStageSupport.h"
#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "btree/BTreeControlBlock.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/VolumeHeaderLocation.h"

using namespace buildertest;

namespace {

using foldertest::ScavengedImage;
using foldertest::ScavengeImage;

bool BitSet(const DirectoryBuilderClass& b, uint64_t block) {
  return b.AllocationBitmap()->Data()[block >> 3] & (0x80u >> (block & 7));
}

// A fork's extents: its record, then its overflow records in the final extents tree.
std::vector<BuilderExtent> AllExtents(DirectoryBuilderClass& b, bool hfsPlus, uint32_t fileID,
                                      const uint8_t* extentData) {
  std::vector<BuilderExtent> out;
  BuilderExtent record[8];
  LoadBuilderExtents(hfsPlus, extentData, record);
  for (const BuilderExtent& e : record)
    if (e.blockCount) out.push_back(e);
  for (const Leaf& leaf : Leaves(b.StateForTests().mFinalExtentsTree)) {
    const uint32_t id = hfsPlus ? LoadU32(leaf.key.data() + 4) : LoadU32(leaf.key.data() + 2);
    const uint8_t fork = hfsPlus ? leaf.key[2] : leaf.key[1];
    if (id != fileID || fork != 0) continue;
    LoadBuilderExtents(hfsPlus, leaf.data.data(), record);
    for (const BuilderExtent& e : record)
      if (e.blockCount) out.push_back(e);
  }
  return out;
}

TEST(FinalTreesVolume, TheSpecialFilesAreCutToTheirFinalTreesOnRealVolumes) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  for (bool hfsPlus : {true, false}) {
    SCOPED_TRACE(hfsPlus ? "HFS Plus, fragmented catalog" : "HFS");
    const std::string image = dir / (hfsPlus ? "plus.img" : "classic.img");
    if (hfsPlus) {
      bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 24ull << 20});
      const std::string tree = dir / "tree";
      mkdir(tree.c_str(), 0755);
      for (int i = 0; i < 400; ++i)
        std::ofstream(tree + "/a file with a fairly long name to fill catalog nodes " + std::to_string(i)) << i;
      const bwtest::CommandResult populate = bwtest::RunHfsFixture({"populate", image, tree, "--fragment", "1"});
      ASSERT_EQ(populate.exitCode, 0) << populate.err;
    } else {
      bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", {{"Folder", true, ""}, {"Folder:Note", false, "hi"}});
    }
    ScavengedImage s;
    ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &s));

    DirectoryBuilderClass b;
    ManualClockScope clock;
    QuietProgress progress;
    RecordingSink sink;
    const uint8_t name[] = {4, 'T', 'e', 's', 't'};
    const uint16_t unicodeName[] = {4, u'T', u'e', u's', u't'};
    // The build runs every stage of its pipeline; the compaction and sizing are done here, one
    // step at a time, as the build does them after the pipeline.
    b.StopBuildAfter(DirectoryBuilderClass::Stage::FlushWorkingTrees);
    BuildOptions options;
    options.pascalVolumeName = name;
    options.unicodeVolumeName = unicodeName;
    options.volumeSectors = s.sectors;
    ASSERT_EQ(b.BuildDirectory(s.header.bytes, &s.results, options), kNoErr);
    uint8_t* h = s.header.bytes;
    const uint32_t catalogBefore = hfsPlus ? LoadU32(h + vhdr::kCatalogFile + hfsplusfork::kTotalBlocks)
                                           : LoadU32(h + mdb::kCTFlSize) / b.BlockSize();
    const uint64_t attributesBefore = hfsPlus ? LoadU64(h + vhdr::kAttributesFile + hfsplusfork::kLogicalSize) : 0;
    sink.lines.clear();

    ASSERT_EQ(b.CompactIntoFinalTrees(), kNoErr);
    // The fragmented catalog goes on in overflow records, now in the final extents tree.
    const size_t catalogExtentsBefore =
        AllExtents(b, hfsPlus, 4, hfsPlus ? h + vhdr::kCatalogFile + hfsplusfork::kExtents : h + mdb::kCTExtRec).size();
    if (hfsPlus) {
      EXPECT_GT(catalogExtentsBefore, 8u);
    }
    ASSERT_EQ(b.SizeSpecialFiles(), kNoErr);
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_FALSE(b.StateForTests().mUsedFreeSpace);

    const uint32_t blockSize = b.BlockSize();
    struct Special {
      uint32_t id;
      RAMBTreeClass* tree;
      const uint8_t* extents;
    };
    std::vector<Special> specials = {
        {4, &b.StateForTests().mFinalCatalogTree, hfsPlus ? h + vhdr::kCatalogFile + hfsplusfork::kExtents : h + mdb::kCTExtRec},
        {3, &b.StateForTests().mFinalExtentsTree, hfsPlus ? h + vhdr::kExtentsFile + hfsplusfork::kExtents : h + mdb::kXTExtRec}};
    // An attributes tree without records stays only where the volume had an attributes file.
    EXPECT_EQ(b.StateForTests().mHasAttributesTree, attributesBefore != 0);
    if (b.StateForTests().mHasAttributesTree)
      specials.push_back({8, &b.StateForTests().mFinalAttributesTree, h + vhdr::kAttributesFile + hfsplusfork::kExtents});
    for (const Special& f : specials) {
      SCOPED_TRACE(f.id);
      const BTreeControlBlock* control = nullptr;
      ASSERT_EQ(b.GetTreeControlBlock(*f.tree, &control), kNoErr);
      const uint64_t wanted = (uint64_t(control->totalNodes) * control->nodeSize + blockSize - 1) / blockSize;
      uint64_t held = 0;
      for (const BuilderExtent& e : AllExtents(b, hfsPlus, f.id, f.extents)) {
        held += e.blockCount;
        EXPECT_TRUE(BitSet(b, e.startBlock) && BitSet(b, e.startBlock + e.blockCount - 1));
      }
      // Whole extents are kept: the last one kept reaches the blocks the tree needs.
      EXPECT_GE(held, wanted);
      if (hfsPlus) {
        const size_t fork = f.id == 4 ? vhdr::kCatalogFile : f.id == 3 ? vhdr::kExtentsFile : vhdr::kAttributesFile;
        EXPECT_EQ(LoadU32(h + fork + hfsplusfork::kTotalBlocks), held);
        EXPECT_EQ(LoadU64(h + fork + hfsplusfork::kLogicalSize), held * blockSize / control->nodeSize * control->nodeSize);
      } else {
        EXPECT_EQ(LoadU32(h + (f.id == 4 ? mdb::kCTFlSize : mdb::kXTFlSize)), held * blockSize);
      }
    }
    // The empty catalog needs far fewer blocks than the populated one had: the rest were cut,
    // freed and listed for the session's planning.
    if (hfsPlus) {
      EXPECT_LT(LoadU32(h + vhdr::kCatalogFile + hfsplusfork::kTotalBlocks), catalogBefore);
      EXPECT_LT(AllExtents(b, true, 4, h + vhdr::kCatalogFile + hfsplusfork::kExtents).size(), catalogExtentsBefore);
      ASSERT_TRUE(b.StateForTests().mTrimmedExtentsH);
      const uint8_t* list = b.StateForTests().mTrimmedExtentsH->Data();
      for (size_t i = 0; i < b.StateForTests().mTrimmedExtentsH->Size() / 8; ++i)
        EXPECT_FALSE(BitSet(b, LoadU32(list + 8 * i)));
      EXPECT_EQ(LoadU64(h + vhdr::kAllocationFile + hfsplusfork::kLogicalSize),
                uint64_t(LoadU32(h + vhdr::kAllocationFile + hfsplusfork::kTotalBlocks)) * blockSize);
    }
  }
}

}  // namespace
