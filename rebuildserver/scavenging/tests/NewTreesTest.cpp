// The new trees: clump sizes by the table (and as mkfs.hfsplus writes them into volumes of
// several sizes), header clump sizes kept when they fit, the trees' shapes, the attributes node
// size default, the auxiliary trees and the first-link attribute.
#include <gtest/gtest.h>

#include <fstream>

#include "BuilderTestSupport.h"
#include "ClumpSizes.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

using namespace buildertest;

namespace {

// Checks how the builder sizes, shapes and uses the trees it makes. The clump size rule is
// compared with worked values and with what mkfs.hfsplus stored in image files, then run against
// clump sizes already present in a volume header. The other tests drive the builder's trees
// through its own calls and read the outcome from those calls or from StateForTests. Overlap and
// inode trees are made explicitly before entries go in, while deferred IDs are used without such a
// call.
struct ClumpCase {
  ClumpColumn column;
  uint32_t blockSize, nodeSize;
  uint64_t sectors;
  uint32_t expected;
};

TEST(ClumpSizeTest, FollowsTheTableByVolumeSize) {
  // For 1,000,000 sectors the product is 4,000,000 bytes; 976 whole units of 4096 fit, giving
  // 3,997,696. For 1,000 sectors it is only 4,000 bytes, so the floor of eight 4096-byte nodes,
  // 32,768, applies. The pair 0x3FFFFF and 0x400000 lies on both sides of a row's edge, where 4 MB
  // becomes 6 MB.
  const ClumpCase cases[] = {
      // About 100 GB: row 6, 74 MB of catalog.
      {ClumpColumn::Catalog, 4096, 8192, 209715200, 74u << 20},
      {ClumpColumn::Attributes, 4096, 8192, 209715200, 111u << 20},
      {ClumpColumn::Extents, 4096, 4096, 209715200, 7u << 20},
      // Below 2^21 sectors: 4 bytes a sector, rounded down to the larger of node and block.
      {ClumpColumn::Catalog, 4096, 4096, 1000000, 3997696},
      // ... but never below eight nodes.
      {ClumpColumn::Catalog, 512, 4096, 1000, 32768},
      // 2^21 to 2^22 - 1 sectors is row 0.
      {ClumpColumn::Catalog, 4096, 8192, 0x200000, 4u << 20},
      {ClumpColumn::Catalog, 4096, 8192, 0x3FFFFF, 4u << 20},
      {ClumpColumn::Catalog, 4096, 8192, 0x400000, 6u << 20},
      // Volumes beyond the table's last row use its last row.
      {ClumpColumn::Catalog, 4096, 8192, uint64_t(1) << 40, 512u << 20},
      // A block larger than the clump: the clump is one block.
      {ClumpColumn::Extents, 65536, 512, 0x200000, 4u << 20},
  };
  for (const ClumpCase& c : cases)
    EXPECT_EQ(ComputeHFSPlusClumpSize(c.column, c.blockSize, c.nodeSize, c.sectors), c.expected)
        << "sectors " << c.sectors << " column " << int(c.column);
}

// Reads what mkfs.hfsplus wrote: the header's clump size of a special file and its B-tree's
// node size.
struct MadeTree {
  uint32_t clump = 0;
  // Stays 0 for a file the volume doesn't have; the caller skips the comparison then.
  uint32_t nodeSize = 0;
};

// Goes from the volume header at byte 1024 to the fork's first extent, and from there to the
// B-tree's header node. Values are loaded big-endian because they come straight from the disk
// image.
MadeTree ReadMadeTree(const std::string& image, size_t forkOffset) {
  std::ifstream in(image, std::ios::binary);
  uint8_t header[512];
  in.seekg(1024);
  in.read(reinterpret_cast<char*>(header), 512);
  MadeTree t;
  t.clump = LoadBE32(header + forkOffset + hfsplusfork::kClumpSize);
  const uint32_t blockSize = LoadBE32(header + vhdr::kBlockSize);
  // Held in 64 bits, since block number times block size can pass 4 GB on the larger images.
  const uint64_t start = LoadBE32(header + forkOffset + hfsplusfork::kExtents);
  uint8_t node[64];
  // A fork without extents has start block 0. The read then falls on the image's first bytes,
  // before the volume header, which are zero on a newly made volume, and so the node size comes
  // out as 0.
  in.seekg(std::streamoff(start * blockSize));
  in.read(reinterpret_cast<char*>(node), sizeof node);
  t.nodeSize = LoadBE16(node + bthdr::kNodeSize);
  return t;
}

TEST(ClumpSizeTest, AgreesWithMkfsAtSeveralVolumeSizes) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const unsigned long long kMB = 1ull << 20;
  // The first two sizes are below 2^21 sectors (1 GB) and test the bytes-per-sector rule; from
  // 1536 MB on the table's rows are used.
  for (unsigned long long size : {40 * kMB, 700 * kMB, 1536 * kMB, 3 * 1024 * kMB, 20 * 1024 * kMB, 100 * 1024 * kMB}) {
    const std::string image = dir / ("v" + std::to_string(size / kMB) + ".img");
    bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = size});
    std::ifstream in(image, std::ios::binary);
    uint8_t header[512];
    in.seekg(1024);
    in.read(reinterpret_cast<char*>(header), 512);
    const uint32_t blockSize = LoadBE32(header + vhdr::kBlockSize);
    const uint64_t sectors = size / 512;
    for (auto [fork, column] : {std::pair{vhdr::kCatalogFile, ClumpColumn::Catalog},
                                std::pair{vhdr::kExtentsFile, ClumpColumn::Extents},
                                std::pair{vhdr::kAttributesFile, ClumpColumn::Attributes}}) {
      const MadeTree made = ReadMadeTree(image, fork);
      if (made.nodeSize == 0) continue;  // no such file on this volume
      // The node size is the one mkfs chose, because the rule depends on it: a different node size
      // could give a different clump on the same volume.
      EXPECT_EQ(ComputeHFSPlusClumpSize(column, blockSize, made.nodeSize, sectors), made.clump)
          << (size / kMB) << " MB, column " << int(column) << ", node size " << made.nodeSize;
    }
    // Removed before the next one is made, so that the images, up to 100 GB in nominal size, don't
    // pile up in the temporary folder.
    std::remove(image.c_str());
  }
}

TEST(NewTreesTest, HeaderClumpSizesAreKeptOnlyWhenTheyFit) {
  // A clump size fits when it is a whole number of nodes: 81,920 is ten nodes of 8192 and stays.
  // 12,288 is three blocks but only one and a half nodes, so it gives way to the rule's value, as
  // do 0 and 1000.
  struct Case {
    uint32_t headerClump;
    uint32_t expected;
  };
  // 4096-byte blocks, 8192-byte catalog nodes, 1,000,000 sectors (rule: 3,997,696 bytes).
  for (const Case& c : {Case{0, 3997696}, Case{8192 * 10, 8192 * 10}, Case{4096 * 3, 3997696}, Case{1000, 3997696}}) {
    TestVolume volume(true, 4096, 125000);
    StoreU32(volume.header.data() + vhdr::kCatalogFile + hfsplusfork::kClumpSize, c.headerClump);
    DirectoryBuilderClass b;
    volume.Attach(b);
    b.StateForTests().mVolumeSectors = 1000000;
    EXPECT_EQ(b.GetCatalogClumpSize(8192), c.expected);
    // The chosen size is also written back into the volume header, so header and tree agree.
    EXPECT_EQ(LoadU32(volume.header.data() + vhdr::kCatalogFile + hfsplusfork::kClumpSize), c.expected);
  }
  // HFS takes the master directory block's clump sizes as they are.
  TestVolume hfs(false, 512, 1000);
  StoreU32(hfs.header.data() + mdb::kCTClpSiz, 1234);
  StoreU32(hfs.header.data() + mdb::kXTClpSiz, 5678);
  DirectoryBuilderClass h;
  hfs.Attach(h);
  // 1234 is no multiple of the 512-byte node, so on HFS Plus it would have been replaced.
  EXPECT_EQ(h.GetCatalogClumpSize(512), 1234u);
  EXPECT_EQ(h.GetExtentsClumpSize(512), 5678u);
}

TEST(NewTreesTest, WorkingTreesTakeTheirShapes) {
  struct Case {
    bool hfsPlus, caseSensitive;
    // An HFS Plus catalog key is at most 516 bytes after its length field: 4 for the parent, 2 for
    // the name's length and 510 for 255 UTF-16 units. Compare type 0xCF folds case and 0xBC is
    // binary; classic HFS leaves the field 0.
    uint16_t catalogKey;
    uint8_t compareType;
  };
  for (const Case& c : {Case{true, false, 516, 0xCF}, Case{true, true, 516, 0xBC}, Case{false, false, 37, 0}}) {
    TestVolume volume(c.hfsPlus, 4096, 4096, c.caseSensitive);
    volume.results.mAttributesNodeSize = 0;
    DirectoryBuilderClass b;
    volume.AttachWithTrees(b);
    const BTreeControlBlock* control = nullptr;
    ASSERT_EQ(b.GetTreeControlBlock(b.StateForTests().mCatalogTree, &control), kNoErr);
    EXPECT_EQ(control->maxKeyLength, c.catalogKey);
    EXPECT_EQ(control->keyCompareType, c.compareType);
    EXPECT_GE(control->totalNodes, 4u);
    ASSERT_EQ(b.GetTreeControlBlock(b.StateForTests().mExtentsTree, &control), kNoErr);
    // HFS Plus extents keys have 32-bit start blocks and a pad byte (1 + 1 + 4 + 4); classic keys
    // have 16-bit starts and no pad (1 + 4 + 2).
    EXPECT_EQ(control->maxKeyLength, c.hfsPlus ? 10 : 7);
    if (c.hfsPlus) {
      // An attributes node size of 0 becomes 8192, in the results too.
      ASSERT_EQ(b.GetTreeControlBlock(b.StateForTests().mAttributesTree, &control), kNoErr);
      EXPECT_EQ(control->nodeSize, 8192);
      EXPECT_EQ(control->btreeType, 0xFF);
      // Attribute names are compared binary even on the volume whose catalog folds case.
      EXPECT_EQ(control->keyCompareType, 0xBC);
      EXPECT_EQ(volume.results.mAttributesNodeSize, 8192);
    } else {
      EXPECT_EQ(b.GetTreeControlBlock(b.StateForTests().mAttributesTree, &control), kBTNoTreeOpenErr);
    }
  }
}

TEST(AuxiliaryTreesTest, OverlapPairsAndTheirCNIDs) {
  DirectoryBuilderClass b;
  ASSERT_EQ(b.MakeOverlapMap(), kNoErr);
  const OverlapPair pair{4096, 20, 21, 8192};
  ASSERT_EQ(b.AddPair(pair), kNoErr);
  ASSERT_EQ(b.AddPair({100, 20, 30, 50}), kNoErr);  // 20 is in the set already: fine
  EXPECT_EQ(b.StateForTests().mOverlapMapPtr->pairCount, 2u);
  bool present = false, kept = false, duplicate = false;
  ASSERT_EQ(b.FindPair(pair, &present, &kept, &duplicate), kNoErr);
  EXPECT_TRUE(present);
  // A pair not in the map: each CNID looked up in the set.
  ASSERT_EQ(b.FindPair({1, 30, 99, 1}, &present, &kept, &duplicate), kNoErr);
  EXPECT_FALSE(present);
  EXPECT_TRUE(kept);
  EXPECT_FALSE(duplicate);
  OverlapPair first;
  // Position -0x7FFF gives the first record in key order. The pair of size 100 comes before the
  // one of 4096, although it was added later.
  ASSERT_EQ(b.GetPairAt(-0x7FFF, &first), kNoErr);
  EXPECT_EQ(first.duplicateSize, 100u);  // ordered by size first
  ASSERT_EQ(b.RemovePair(pair), kNoErr);
  EXPECT_EQ(b.StateForTests().mOverlapMapPtr->pairCount, 1u);
  EXPECT_EQ(b.RemovePair(pair), kBTRecordNotFoundErr);
  // A removal that finds nothing must leave the count alone, or it would no longer match the tree.
  EXPECT_EQ(b.StateForTests().mOverlapMapPtr->pairCount, 1u);
}

TEST(AuxiliaryTreesTest, InodesFoundByNumberOrByCNID) {
  DirectoryBuilderClass b;
  ASSERT_EQ(b.MakeDirInodeTree(), kNoErr);
  ASSERT_EQ(b.MakeFileInodeTree(), kNoErr);
  // Inode 40 named with its own CNID; inode number 7 whose CNID is 500.
  ASSERT_EQ(b.AddInode(false, 40, {40, 0, 0, 0, 0, 0}), kNoErr);
  ASSERT_EQ(b.AddInode(false, 7, {500, 0, 0, 0, 0, 0}), kNoErr);
  uint32_t number = 0;
  InodeData data;
  // The tree is keyed by inode number, so a lookup by CNID has to give the number back: 500 leads
  // to 7.
  ASSERT_EQ(b.FindInode(b.StateForTests().mDirInodeTree.get(), 500, &number, &data), kNoErr);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(b.FindInode(b.StateForTests().mDirInodeTree.get(), 501, &number, &data), kBTRecordNotFoundErr);
  // Starts as true so that the false expected from the first call must have been written by it.
  // Each call reports the state before it and leaves the inode marked.
  bool visited = true;
  ASSERT_EQ(b.MarkDirInodeVisited(500, &visited), kNoErr);
  EXPECT_FALSE(visited);
  ASSERT_EQ(b.MarkDirInodeVisited(500, &visited), kNoErr);
  EXPECT_TRUE(visited);

  uint32_t all = 0;
  EXPECT_TRUE(b.AddInodeReportFlags(false, 7, 1u << 3, &all));
  EXPECT_TRUE(b.AddInodeReportFlags(false, 7, 1u << 5, &all));
  // The flags add up in the inode's record, and each call hands back the union so far.
  EXPECT_EQ(all, (1u << 3) | (1u << 5));
  EXPECT_FALSE(b.AddInodeReportFlags(true, 7, 1, &all));  // not in the file tree
  uint32_t previous = 1, flags = 0, inodeCNID = 0;
  // Each call returns the link noted before it, 0 for the first, and stores the new one as the
  // last. That is what lets links met one after another be chained backwards.
  ASSERT_TRUE(b.NoteInodeLink(false, 7, 600, &previous, &flags, &inodeCNID));
  EXPECT_EQ(previous, 0u);
  ASSERT_TRUE(b.NoteInodeLink(false, 7, 601, &previous, &flags, &inodeCNID));
  EXPECT_EQ(previous, 600u);
  EXPECT_EQ(flags, all);
  EXPECT_EQ(inodeCNID, 500u);
  ASSERT_EQ(b.GetInodeAt(b.StateForTests().mDirInodeTree.get(), -0x7FFF, &number, &data), kNoErr);
  // Inode 7 is first because 7 sorts before 40, although 40 was added earlier.
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(data.linkCount, 2u);
  EXPECT_EQ(data.lastLink, 601u);
  b.FreeDirInodeTree();
  // With the tree freed the call answers false, the same as for an inode it can't find.
  EXPECT_FALSE(b.AddInodeReportFlags(false, 7, 1, &all));
}

TEST(AuxiliaryTreesTest, DeferredIDs) {
  DirectoryBuilderClass b;
  // Asked before any ID was added, the answer is a plain not found.
  EXPECT_EQ(b.HasDeferredID(5), kBTRecordNotFoundErr);
  ASSERT_EQ(b.AddDeferredID(5), kNoErr);
  EXPECT_EQ(b.HasDeferredID(5), kNoErr);
  EXPECT_EQ(b.AddDeferredID(5), kBTDuplicateRecordErr);
  ASSERT_EQ(b.RemoveDeferredID(5), kNoErr);
  EXPECT_EQ(b.HasDeferredID(5), kBTRecordNotFoundErr);
  EXPECT_EQ(b.FreeDeferredIDTree(), kNoErr);
}

TEST(FirstLinkTest, ReadsDigitsUpToTheirLimit) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  ASSERT_EQ(b.SetFirstLink(77, 4123), kNoErr);
  uint32_t link = 0;
  ASSERT_EQ(b.GetFirstLink(77, &link), kNoErr);
  EXPECT_EQ(link, 4123u);
  ASSERT_EQ(b.SetFirstLink(77, 9), kNoErr);  // replaced
  ASSERT_EQ(b.GetFirstLink(77, &link), kNoErr);
  EXPECT_EQ(link, 9u);
  EXPECT_EQ(b.GetFirstLink(78, &link), kBTRecordNotFoundErr);

  // Stored texts as a damaged volume may hold them.
  struct Case {
    std::string text;  // the data, NUL included where there is one
    uint32_t size;     // the record's size field
    uint32_t expected;
  };
  // The size field is set apart from the text, so that the two can disagree: "42" with size 2
  // leaves one character to count, and the link reads as 4.
  const Case cases[] = {
      {std::string("12a\0", 4), 4, 0},               // a non-digit reads as 0
      {std::string("12345678901234\0", 15), 15, 0},  // 14 digits overflow 32 bits: no CNID
      {std::string("4294967295\0", 11), 11, 4294967295u},
      {std::string("42\0", 3), 2, 4},               // only size - 1 characters count
      {std::string("", 0), 0, 0},
  };
  for (const Case& c : cases) {
    // A header of 16 bytes, then the text padded to an even length: the 15 bytes of the 14-digit
    // case take 16. Type 0x10 marks data stored inline.
    std::vector<uint8_t> record(16 + ((c.text.size() + 1) & ~size_t(1)), 0);
    StoreU32(record.data(), 0x10);
    StoreU32(record.data() + 12, c.size);
    std::copy(c.text.begin(), c.text.end(), record.begin() + 16);
    // The builder's own prepared key is reused, with only the file's CNID at offset 4 changed, so
    // the record lies exactly where GetFirstLink looks.
    StoreU32(b.StateForTests().mFirstLinkAttrKey + 4, 90);
    // The status is ignored, since the first round has nothing to delete. Later rounds must clear
    // the previous record before inserting under the same key.
    b.StateForTests().mAttributesTree.DeleteRecord(b.StateForTests().mFirstLinkAttrKey);
    ASSERT_EQ(b.StateForTests().mAttributesTree.InsertRecord(b.StateForTests().mFirstLinkAttrKey, record.data(), uint16_t(record.size()), nullptr), kNoErr);
    // Unusable text is not an error: the call succeeds and the link reads as 0.
    ASSERT_EQ(b.GetFirstLink(90, &link), kNoErr);
    EXPECT_EQ(link, c.expected) << c.text;
  }

  // Without an attributes tree.
  b.StateForTests().mHasAttributesTree = false;
  // The flag alone decides: the tree still holds the link stored for 77, yet both calls refuse.
  EXPECT_EQ(b.GetFirstLink(77, &link), kBuilderNoAttributesTree);
  EXPECT_EQ(b.SetFirstLink(77, 1), kBuilderNoAttributesTree);
}

TEST(RenumberAttributesTest, MovesEveryRecordOfTheFile) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  auto insert = [&](uint32_t file, char16_t letter) {
    uint8_t key[kAttributeKeyRoom] = {};
    // The length leaves out its own two bytes: 2 of padding, 4 for the file's CNID, 4 for the
    // start block, 2 for the name's length and 2 for its single letter make 14.
    StoreU16(key, 14);
    StoreU32(key + 4, file);
    StoreU16(key + 12, 1);
    StoreU16(key + 14, letter);
    uint8_t record[20] = {};
    StoreU32(record, 0x10);
    StoreU32(record + 12, 2);
    record[16] = uint8_t(letter);
    ASSERT_EQ(b.StateForTests().mAttributesTree.InsertRecord(key, record, sizeof record, nullptr), kNoErr);
  };
  insert(10, u'a');
  insert(20, u'a');
  insert(20, u'b');
  insert(30, u'c');
  // 5 is lower than every CNID in the tree, so the records of 20 must move to the front, ahead of
  // those of 10. The neighbours 10 and 30 show that no other file's records are touched.
  ASSERT_EQ(b.RenumberAttributes(20, 5), kNoErr);
  std::vector<std::pair<uint32_t, char16_t>> seen;
  for (const Leaf& leaf : Leaves(b.StateForTests().mAttributesTree)) seen.push_back({LoadU32(leaf.key.data() + 4), LoadU16(leaf.key.data() + 14)});
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, char16_t>>{{5, u'a'}, {5, u'b'}, {10, u'a'}, {30, u'c'}}));
}

}  // namespace
