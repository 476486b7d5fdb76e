// The final trees and the special files sized for them, on small volumes made in memory with
// working trees filled by hand: compaction into disk byte order with every record kept and the
// trees readable from their memory by the volume tree class, the two-second phase, the sizes
// given to the compaction, the forks trimmed or grown from free space (overflow records
// included), an extents file that cannot grow, the attributes file vanishing or kept, a full
// volume and an allocation file too small for the volume.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/BuilderReportItems.h"
#include "BuilderTestSupport.h"
#include "LoopDevice.h"
#include "SalvagedRecords.h"
#include "TempDir.h"
#include "btree/BTreeControlBlock.h"
#include "btree/HFSNodeCheck.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "names/KeyOrder.h"
#include "volume/CatalogLookup.h"
#include "volume/DiskFileBTreeClass.h"

using namespace buildertest;

namespace {

using Extents = std::vector<BuilderExtent>;

// Key and data are held as raw bytes, key length field included. The defaulted comparison looks at
// both, so whole trees can be compared as vectors, which checks order, count and content at once.
struct Record {
  std::string key;
  std::string data;
  bool operator==(const Record&) const = default;
};

// Every record of a tree in order, keys cut to their length (HFS catalog and extents keys have
// a one-byte length field).
std::vector<Record> Records(BTreeAbstractClass& tree, bool smallKeys) {
  // The walk starts with selector -0x7FFF for the first record and then steps by 1 from wherever
  // the last call left the tree. It therefore depends on nothing else moving through the same tree
  // in between.
  std::vector<Record> out;
  std::vector<uint8_t> key(kCatalogKeyRoom), data(32768);
  uint16_t size = 0;
  StatusCode status = tree.GetRecord(-0x7FFF, key.data(), data.data(), uint16_t(data.size() - 1), &size, nullptr,
                                     nullptr);
  while (status == kNoErr) {
    // The stored length leaves out the length field itself, so that is added back: an HFS extents
    // key starting with 7 takes 8 bytes, and an HFS Plus one starting with 10 takes 12. Without
    // the cut, stale bytes from a longer earlier key would spoil the comparison.
    const size_t keyBytes = smallKeys ? size_t(key[0]) + 1 : size_t(LoadU16(key.data())) + 2;
    out.push_back({std::string(key.begin(), key.begin() + keyBytes), std::string(data.begin(), data.begin() + size)});
    status = tree.GetRecord(1, key.data(), data.data(), uint16_t(data.size() - 1), &size, nullptr, nullptr);
  }
  // Only running off the end may stop the loop. With another error the list would simply be short,
  // and two equally short lists would compare as equal.
  EXPECT_EQ(status, kBTRecordNotFoundErr);
  return out;
}

// The logical size is passed in rather than derived from the extents, because one test needs a
// fork that has blocks but a size of zero. The total block count covers just the extents that fit
// in the record's eight slots.
void SetFork(uint8_t* fork, uint64_t logical, const Extents& extents, uint32_t clump = 0) {
  std::memset(fork, 0, hfsplusfork::kSize);
  uint32_t blocks = 0;
  for (size_t i = 0; i < extents.size() && i < 8; ++i) {
    StoreU32(fork + hfsplusfork::kExtents + 8 * i, extents[i].startBlock);
    StoreU32(fork + hfsplusfork::kExtents + 8 * i + 4, extents[i].blockCount);
    blocks += extents[i].blockCount;
  }
  StoreU64(fork + hfsplusfork::kLogicalSize, logical);
  StoreU32(fork + hfsplusfork::kClumpSize, clump);
  StoreU32(fork + hfsplusfork::kTotalBlocks, blocks);
}

// An HFS record has three slots of two 16-bit numbers, 12 bytes in all, and no field for a block
// count. The size is therefore computed from the blocks: {100, 40} with 4096-byte blocks gives
// 163840.
void SetHFSFork(uint8_t* header, bool catalog, const Extents& extents, uint32_t blockSize) {
  uint8_t* record = header + (catalog ? mdb::kCTExtRec : mdb::kXTExtRec);
  std::memset(record, 0, 12);
  uint32_t blocks = 0;
  for (size_t i = 0; i < extents.size() && i < 3; ++i) {
    StoreU16(record + 4 * i, uint16_t(extents[i].startBlock));
    StoreU16(record + 4 * i + 2, uint16_t(extents[i].blockCount));
    blocks += extents[i].blockCount;
  }
  StoreU32(header + (catalog ? mdb::kCTFlSize : mdb::kXTFlSize), blocks * blockSize);
}

// Dropping empty slots lets the result be compared directly with a literal list. The array has no
// initial values, so LoadBuilderExtents has to set all eight entries, for the three-slot HFS
// record too.
Extents ForkExtents(const uint8_t* extentData, bool hfsPlus) {
  BuilderExtent wide[8];
  LoadBuilderExtents(hfsPlus, extentData, wide);
  Extents out;
  for (const BuilderExtent& e : wide)
    if (e.blockCount) out.push_back(e);
  return out;
}

// The bitmap counts from the high bit of each byte: block 10 is in byte 1 under mask 0x20.
bool BitSet(const DirectoryBuilderClass& b, uint64_t block) {
  return b.AllocationBitmap()->Data()[block >> 3] & (0x80u >> (block & 7));
}

// Builds an overflow key, with a start block that says how many blocks of the fork come before the
// record. HFS Plus has a 16-bit length of 10, a zero pad byte after the fork type and a 32-bit
// start; HFS has a one-byte length of 7 and a 16-bit start.
std::vector<uint8_t> ExtentKey(bool hfsPlus, uint8_t forkType, uint32_t fileID, uint32_t start) {
  std::vector<uint8_t> key(12, 0);
  if (hfsPlus) {
    StoreU16(key.data(), 10);
    key[2] = forkType;
    StoreU32(key.data() + 4, fileID);
    StoreU32(key.data() + 8, start);
  } else {
    key.resize(8);
    key[0] = 7;
    key[1] = forkType;
    StoreU32(key.data() + 2, fileID);
    StoreU16(key.data() + 6, uint16_t(start));
  }
  return key;
}

// The record is for fork type 0, the data fork. Only the tree changes: the extents are not marked
// in the bitmap, so a test that needs them in use has to claim them itself. A failing ASSERT here
// ends this helper but not the test that called it.
void InsertExtents(RAMBTreeClass& tree, bool hfsPlus, uint32_t fileID, uint32_t start, const Extents& extents) {
  uint8_t data[64] = {};
  BuilderExtent wide[8] = {};
  for (size_t i = 0; i < extents.size() && i < 8; ++i) wide[i] = extents[i];
  StoreBuilderExtents(hfsPlus, wide, data);
  std::vector<uint8_t> key = ExtentKey(hfsPlus, 0, fileID, start);
  ASSERT_EQ(tree.InsertRecord(key.data(), data, uint16_t(hfsPlus ? 64 : 12), nullptr), kNoErr);
}

// An inline attribute {fileID, name} with a few bytes of data.
void InsertAttribute(RAMBTreeClass& tree, uint32_t fileID, const std::u16string& name) {
  // Fourteen bytes come before the name: key length, padding, file ID, a start block left at zero
  // and the name length. The length field leaves out its own two bytes, so the 15 characters of
  // "com.example.tag" give 42 in a key of 44 bytes.
  std::vector<uint8_t> key(14 + 2 * name.size(), 0);
  StoreU16(key.data(), uint16_t(12 + 2 * name.size()));
  StoreU32(key.data() + 4, fileID);
  StoreU16(key.data() + 12, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(key.data() + 14 + 2 * i, name[i]);
  std::vector<uint8_t> data(hfsplusattr::kInlineData + 8, 0);
  StoreU32(data.data(), hfsplusattr::kInlineDataRecord);
  StoreU32(data.data() + hfsplusattr::kInlineSize, 8);
  std::memcpy(data.data() + hfsplusattr::kInlineData, "contents", 8);
  ASSERT_EQ(tree.InsertRecord(key.data(), data.data(), uint16_t(data.size()), nullptr), kNoErr);
}

// The root folder and files named "file 0000" on in the working catalog.
void FillCatalog(DirectoryBuilderClass& b, bool hfsPlus, uint32_t files) {
  // For HFS, an item takes two records: the file or folder under {parent, name}, and a thread
  // under {cnid, empty name} that leads back to the parent and name.
  auto insert = [&](bool folder, uint32_t parent, uint32_t cnid, const std::string& name) {
    if (hfsPlus) {
      InsertItem(b, folder, parent, cnid, std::u16string(name.begin(), name.end()));
      return;
    }
    std::vector<uint8_t> key = HFSCatalogKey(parent, name);
    std::vector<uint8_t> record = folder ? FolderRecord(false, cnid) : FileRecord(false, cnid);
    ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(key.data(), record.data(), uint16_t(record.size()), nullptr), kNoErr);
    std::vector<uint8_t> threadKey = HFSCatalogKey(cnid, "");
    std::vector<uint8_t> thread = ThreadRecord(false, folder, parent, u"", name);
    ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(threadKey.data(), thread.data(), uint16_t(thread.size()), nullptr),
              kNoErr);
  };
  insert(true, 1, 2, "Volume");
  char name[32];
  for (uint32_t i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "file %04u", i);
    // IDs begin at 16, the first one HFS leaves to user files. The tests also add extents and
    // attributes from ID 16 up, so those mostly belong to files that exist here.
    insert(false, 2, 16 + i, name);
  }
}

// A builder on a fresh volume whose special files have the given forks, claimed as the
// pipeline claims them, with empty working trees.
struct Forks {
  Extents catalog;
  Extents extents;
  Extents attributes;
  // Kept apart from the extents so that a test can give blocks without a size. The tests fill this
  // struct by position, so moving a member would silently change what their braces mean.
  uint64_t attributesLogical = 0;
  Extents allocation;
};

class Volume {
 public:
  // Forks are written to the header first, then the builder is attached, and only then are the
  // blocks claimed, since the claiming reads the forks from that header. EXPECT is used because
  // gtest's fatal assertions cannot be used in a constructor.
  Volume(bool hfsPlus, uint32_t blockSize, uint32_t totalBlocks, uint32_t catalogNodeSize, const Forks& forks)
      : vol(hfsPlus, blockSize, totalBlocks) {
    vol.results.mExtentRecords = NewRecordList(1);
    vol.results.mSalvagedExtentRecords = NewRecordList(1);
    vol.results.mCatalogNodeSize = int32_t(catalogNodeSize);
    uint8_t* h = vol.header.data();
    if (hfsPlus) {
      SetFork(h + vhdr::kCatalogFile, uint64_t(blockSize) * Sum(forks.catalog), forks.catalog);
      SetFork(h + vhdr::kExtentsFile, uint64_t(blockSize) * Sum(forks.extents), forks.extents);
      SetFork(h + vhdr::kAttributesFile, forks.attributesLogical, forks.attributes);
      SetFork(h + vhdr::kAllocationFile, uint64_t(blockSize) * Sum(forks.allocation), forks.allocation);
    } else {
      SetHFSFork(h, true, forks.catalog, blockSize);
      SetHFSFork(h, false, forks.extents, blockSize);
      // The bitmap starts at sector 3 and the allocation blocks follow it directly. One 512-byte
      // sector covers 4096 blocks, so 8192 blocks need two sectors and the first block is at
      // sector 5.
      StoreU16(h + mdb::kVBMSt, 3);
      StoreU16(h + mdb::kAlBlSt, uint16_t(3 + (totalBlocks + 4095) / 4096));
    }
    vol.AttachWithTrees(b);
    EXPECT_EQ(b.MarkReservedAreas(), kNoErr);
    ForkWalkResult r;
    if (hfsPlus) {
      // The numbers are the file IDs HFS Plus reserves: 3 for extents, 4 for catalog, 6 for
      // allocation and 8 for attributes. Each walk marks the fork's blocks as used, which the
      // free-block counts in the tests build on.
      for (size_t offset : {vhdr::kExtentsFile, vhdr::kCatalogFile, vhdr::kAllocationFile, vhdr::kAttributesFile}) {
        const uint32_t id = offset == vhdr::kExtentsFile    ? 3
                            : offset == vhdr::kCatalogFile  ? 4
                            : offset == vhdr::kAllocationFile ? 6
                                                              : 8;
        EXPECT_EQ(b.CheckHFSPlusFork(h + offset, id, id, -1, 0, false, &r), kNoErr);
      }
    } else {
      EXPECT_EQ(b.CheckHFSFork(h + mdb::kXTExtRec, h + mdb::kXTFlSize, nullptr, 3, 3, -1, 0, false, &r), kNoErr);
      EXPECT_EQ(b.CheckHFSFork(h + mdb::kCTExtRec, h + mdb::kCTFlSize, nullptr, 4, 4, -1, 0, false, &r), kNoErr);
    }
  }
  static uint32_t Sum(const Extents& extents) {
    uint32_t n = 0;
    for (const BuilderExtent& e : extents) n += e.blockCount;
    return n;
  }
  uint8_t* Header() { return vol.header.data(); }
  // A tree that is not open is recorded as a failure but does not stop the test, and the pointer
  // then stays null unless the call has set it. Callers that go on to use it check for null or
  // know that the tree is open.
  const BTreeControlBlock* Control(RAMBTreeClass& tree) {
    const BTreeControlBlock* control = nullptr;
    EXPECT_EQ(b.GetTreeControlBlock(tree, &control), kNoErr);
    return control;
  }

  // The order of the members matters: the builder is attached to this volume and so must be
  // destroyed before it. The progress and the manual clock are also in place before the
  // constructor's body runs.
  TestVolume vol;
  DirectoryBuilderClass b;
  QuietProgress progress;
  ManualClockScope clock;
};

// Leaves a gap of one block between runs so that neighbours cannot be merged into one extent: 100
// and a count of 3 give blocks 100, 102 and 104, which fill an HFS record.
Extents OneBlockExtents(uint32_t first, uint32_t count) {
  Extents out;
  for (uint32_t i = 0; i < count; ++i) out.push_back({first + 2 * i, 1});
  return out;
}

// The node file of a final tree as its memory holds it.
std::string StoredNodeFile(RAMBTreeClass& tree) {
  // The memory may be in several pieces, so the copy goes on from wherever the last piece ended.
  // The last piece is cut at the end of the file. A null or empty piece leaves the loop instead of
  // spinning, and the size check below then reports the gap.
  const uint64_t length = tree.GetFCB()->fcbEOF;
  std::string out;
  while (out.size() < length) {
    uint64_t contiguous = 0;
    const uint8_t* at = tree.GetStorageAt(out.size(), &contiguous);
    if (!at || contiguous == 0) break;
    out.append(reinterpret_cast<const char*>(at), size_t(std::min<uint64_t>(contiguous, length - out.size())));
  }
  EXPECT_EQ(out.size(), length);
  return out;
}

// Takes a copy of the working trees' records, compacts, and compares that copy with the final
// trees twice: once through the memory tree class and once through the disk tree class on an image
// of the same bytes.
TEST(FinalTrees, CompactionKeepsEveryRecordInDiskOrderAndTheVolumeTreeClassReadsItBack) {
  BW_REQUIRE_LOOP_DEVICES();
  struct Case {
    const char* what;
    bool hfsPlus;
    uint32_t blockSize;
    uint32_t catalogNodeSize;
    uint32_t files;
  };
  for (const Case& c : {Case{"HFS Plus, node = block", true, 4096, 4096, 200},
                        Case{"HFS Plus, four nodes per block", true, 4096, 1024, 150},
                        Case{"HFS, eight nodes per block", false, 4096, 512, 60}}) {
    SCOPED_TRACE(c.what);
    // The braces give catalog, extents, attributes, attributes size and allocation in that order.
    // The HFS case ignores the last three, as its header has no such forks.
    Volume v(c.hfsPlus, c.blockSize, 4096, c.catalogNodeSize, {{{100, 40}}, {{200, 4}}, {{300, 4}}, 4 * 4096, {{1, 1}}});
    DirectoryBuilderClass& b = v.b;
    FillCatalog(b, c.hfsPlus, c.files);
    // Start block 8 makes these records continue a fork whose first eight blocks are in its HFS
    // Plus catalog record. Only their survival is tested here, so the blocks they name are never
    // claimed.
    for (uint32_t f = 0; f < 30; ++f) InsertExtents(b.StateForTests().mExtentsTree, c.hfsPlus, 16 + f, 8, {{1000 + f, 1}});
    if (c.hfsPlus)
      for (uint32_t f = 0; f < 40; ++f) InsertAttribute(b.StateForTests().mAttributesTree, 16 + f, u"com.example.tag");

    // Pairs a working tree with the final tree that replaces it. The order and check procedures
    // are what the disk class needs to open the same bytes, and they differ between HFS and HFS
    // Plus, as does the width of the key length.
    struct Tree {
      const char* name;
      RAMBTreeClass* working;
      RAMBTreeClass* final;
      NodeCheckProc check;
      KeyCompareProc order;
      bool smallKeys;
    };
    std::vector<Tree> trees = {
        {"catalog", &b.StateForTests().mCatalogTree, &b.StateForTests().mFinalCatalogTree, c.hfsPlus ? HFSNodeCheckCatalog : HFSNodeCheckCatalogHFS,
         c.hfsPlus ? CompareCatalogKeys : CompareHFSCatalogKeys, !c.hfsPlus},
        {"extents", &b.StateForTests().mExtentsTree, &b.StateForTests().mFinalExtentsTree, c.hfsPlus ? HFSNodeCheckExtents : HFSNodeCheckExtentsHFS,
         c.hfsPlus ? CompareHFSPlusExtentKeys : CompareHFSExtentKeys, !c.hfsPlus}};
    if (c.hfsPlus)
      trees.push_back({"attributes", &b.StateForTests().mAttributesTree, &b.StateForTests().mFinalAttributesTree, HFSNodeCheckAttributes,
                       CompareAttributeKeys, false});
    std::vector<std::vector<Record>> before;
    std::vector<uint32_t> nodeSizes;
    // The records and node sizes have to be taken now, because compaction leaves the working trees
    // closed.
    for (Tree& t : trees) {
      before.push_back(Records(*t.working, t.smallKeys));
      nodeSizes.push_back(v.Control(*t.working)->nodeSize);
    }
    // Guards against an empty comparison. With threads the catalog has about two records per item:
    // 60 HFS files and the root make 122.
    ASSERT_GT(before[0].size(), size_t(c.files));

    const double start = v.clock.clock.Now();
    ASSERT_EQ(b.CompactIntoFinalTrees(), kNoErr);
    // Time comes from the manual clock, so the two seconds pass without a real wait. The upper
    // bound catches a phase that overshoots its length by more than a small step.
    EXPECT_GE(v.clock.clock.Now() - start, 2.0);
    EXPECT_LT(v.clock.clock.Now() - start, 2.2);
    EXPECT_EQ(v.progress.phasesCompleted, 1);

    bwtest::TempDir dir;
    for (size_t i = 0; i < trees.size(); ++i) {
      Tree& t = trees[i];
      SCOPED_TRACE(t.name);
      // The working tree is consumed; the final one has its node size, at least a block of
      // nodes, and its nodes in disk byte order.
      const BTreeControlBlock* gone = nullptr;
      EXPECT_EQ(b.GetTreeControlBlock(*t.working, &gone), kBTNoTreeOpenErr);
      const BTreeControlBlock* control = v.Control(*t.final);
      ASSERT_NE(control, nullptr);
      EXPECT_EQ(control->nodeSize, nodeSizes[i]);
      EXPECT_GE(uint64_t(control->totalNodes) * control->nodeSize, c.blockSize);
      // The header's count is checked apart from the records themselves, since a tree could list
      // everything correctly and still carry a wrong count.
      EXPECT_EQ(control->leafRecords, before[i].size());
      EXPECT_EQ(t.final->GetNodeByteOrder(), kNodeByteOrderDisk);
      EXPECT_EQ(Records(*t.final, t.smallKeys), before[i]);
      const std::string stored = StoredNodeFile(*t.final);
      ASSERT_GE(stored.size(), size_t(control->nodeSize));
      EXPECT_EQ(stored.size(), uint64_t(control->totalNodes) * control->nodeSize);
      // The big-endian loaders read the raw bytes without help from the tree class, so a tree that
      // merely claims disk order while holding native numbers would fail here on a little-endian
      // machine.
      EXPECT_EQ(LoadBE16(stored.data() + bthdr::kNodeSize), control->nodeSize);
      EXPECT_EQ(LoadBE32(stored.data() + bthdr::kLeafRecords), before[i].size());

      // The volume's tree class reads the same records from those bytes on a device.
      const std::string image = dir / (std::string(c.what).substr(0, 3) + t.name + ".img");
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the loop device opens it. The three cases share the prefix "HFS" in their image
      // names, but each has its own directory.
      std::ofstream(image, std::ios::binary).write(stored.data(), std::streamsize(stored.size()));
      bwtest::LoopDevice loop(image, {.readOnly = true});
      DiskFileBTreeClass disk;
      // The range is given in 512-byte sectors. Nothing is lost in the division, because the
      // stored size is a whole number of nodes and the smallest node used here is 512 bytes.
      ASSERT_EQ(disk.OpenOnDevice(DiskDevice(loop.Name().c_str()), {0, stored.size() / 512}), kNoErr);
      ASSERT_EQ(disk.Open(t.order, t.check), kNoErr);
      EXPECT_EQ(Records(disk, t.smallKeys), before[i]);
      EXPECT_EQ(disk.Close(), kNoErr);
    }
  }
}

TEST(FinalTrees, TheCompactionPhaseLastsTwoSecondsWhateverItsResult) {
  // The failing run ends its work immediately, yet the phase must still last two seconds and count
  // as completed, and the error must come through unchanged afterwards.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    Volume v(true, 4096, 4096, 4096, {{{100, 4}}, {{200, 2}}, {{300, 2}}, 2 * 4096, {{1, 1}}});
    FillCatalog(v.b, true, 3);
    // Without a working extents tree the compaction fails at once.
    if (fail) {
      ASSERT_EQ(v.b.StateForTests().mExtentsTree.Close(), kNoErr);
    }
    const double start = v.clock.clock.Now();
    EXPECT_EQ(v.b.CompactIntoFinalTrees(), fail ? kBTNoTreeOpenErr : kNoErr);
    EXPECT_GE(v.clock.clock.Now() - start, 2.0);
    EXPECT_LT(v.clock.clock.Now() - start, 2.2);
    EXPECT_EQ(v.progress.phasesCompleted, 1);
  }
}

TEST(FinalTrees, TheCompactionGetsSizesForTheVolumeFromTheTreesCounts) {
  struct Case {
    const char* what;
    bool hfsPlus;
    uint32_t blockSize;
    uint32_t nodeSize;
    uint16_t depth;
    // The expected sizes follow from nodes in use plus depth plus 2. With 20000 nodes, 995 free
    // and depth 3 that is 19010; a 500th part is 38 nodes for HFS Plus. The small tree gives 94 /
    // 500 = 0 and gets the minimum of sixteen nodes instead.
    uint32_t total;
    // A free count above the total must not turn into a huge number of nodes in use: a subtraction
    // that wrapped in 64 bits would ask for an enormous tree where sixteen nodes are expected.
    uint32_t free;
    uint32_t leafRecords;
    // The reserve of 512 nodes needs both this option and a tree that qualifies for it. The three
    // rows with ten million leaf records switch one condition off at a time.
    bool largeOption;
    bool largeReserve;  // catalog or attributes tree
    // In order: minimum nodes, initial size, grow size, separate blocks, pages. The minimum is the
    // number of nodes in a block but at least one, so 4096 / 512 gives 8, while a node of 8192 in
    // a 4096-byte block gives 1.
    DirectoryBuilderClass::FinalTreeSize expected;
  };
  // HFS takes the node sum directly: 26 in use, depth 2 and 2 more make 30 nodes. Five nodes of
  // 512 are less than a block, so that row rises to 4096. The large HFS row has a grow size of
  // 1536002560 / 100 / 262144 = 58. The row with every node in use comes to about 281 billion
  // bytes, so the sizes must be computed in 64 bits.
  const Case cases[] = {
      {"small tree: sixteen nodes", true, 4096, 4096, 2, 100, 10, 500, false, true, {1, 16 * 4096, 16 * 4096, true, true}},
      {"per 500 nodes in use", true, 4096, 4096, 3, 20000, 995, 1, false, true, {1, 38 * 4096, 38 * 4096, true, true}},
      {"a block is more than sixteen nodes", true, 65536, 512, 1, 4, 0, 1, false, false,
       {128, 65536, 65536, true, true}},
      {"large reserve", true, 4096, 8192, 4, 1000, 0, 10000000, true, true, {1, 512 * 8192, 512 * 8192, true, true}},
      {"large reserve not asked", true, 4096, 8192, 4, 1000, 0, 10000000, false, true, {1, 16 * 8192, 16 * 8192, true, true}},
      {"large reserve only for catalog and attributes", true, 4096, 8192, 4, 1000, 0, 10000000, true, false,
       {1, 16 * 8192, 16 * 8192, true, true}},
      {"hostile counts: free above total", true, 4096, 4096, 9, 10, 0xFFFFFFFF, 0, false, true,
       {1, 16 * 4096, 16 * 4096, true, true}},
      {"hostile counts: every node", true, 4096, 32768, 0xFFFF, 0xFFFFFFFF, 0, 0, false, true,
       {1, 32768 * ((0xFFFFull + 0xFFFFFFFFull + 2) / 500), 32768 * ((0xFFFFull + 0xFFFFFFFFull + 2) / 500), true, true}},
      {"HFS", false, 4096, 512, 2, 30, 4, 100, false, true, {8, 512 * 30, 0, false, false}},
      {"HFS, a block of nodes", false, 4096, 512, 1, 3, 1, 1, false, true, {8, 4096, 0, false, false}},
      {"HFS, large tree grows by a step", false, 4096, 512, 3, 3000000, 0, 1, false, true,
       {8, 512 * 3000005ull, 512 * 3000005ull / 100 / (512 * 512), false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestVolume vol(c.hfsPlus, c.blockSize, 4096);
    // The extents tree serves for all rows, whichever tree a row is about, so its node size is set
    // before the trees are made.
    vol.results.mExtentsNodeSize = int32_t(c.nodeSize);
    DirectoryBuilderClass b;
    vol.AttachWithTrees(b);
    b.StateForTests().mLargeTreeReserve = c.largeOption;
    const BTreeControlBlock* control = nullptr;
    ASSERT_EQ(b.GetTreeControlBlock(b.StateForTests().mExtentsTree, &control), kNoErr);
    // The counts a damaged or huge tree would have; only read by the sizing.
    BTreeControlBlock* counts = const_cast<BTreeControlBlock*>(control);
    // The forged counts do not match the real nodes, so the true ones are put back as soon as the
    // sizing returns, before the tree is used or torn down again. The status is asserted only
    // after that, since a failing ASSERT would leave the test with the forged counts in place.
    const BTreeControlBlock saved = *counts;
    counts->treeDepth = c.depth;
    counts->totalNodes = c.total;
    counts->freeNodes = c.free;
    counts->leafRecords = c.leafRecords;
    DirectoryBuilderClass::FinalTreeSize size;
    const StatusCode status = b.FinalTreeSizes(b.StateForTests().mExtentsTree, c.largeReserve, &size);
    *counts = saved;
    ASSERT_EQ(status, kNoErr);
    EXPECT_EQ(size.minimumNodes, c.expected.minimumNodes);
    EXPECT_EQ(size.initialSize, c.expected.initialSize);
    EXPECT_EQ(size.growSize, c.expected.growSize);
    EXPECT_EQ(size.separateBlocks, c.expected.separateBlocks);
    EXPECT_EQ(size.vmPages, c.expected.vmPages);
  }
}

// ---- Sizing the special files ----

TEST(FinalTrees, ACatalogThatNeedsMoreBlocksGetsThemFromFreeSpace) {
  struct Case {
    const char* what;
    bool hfsPlus;
    uint32_t blockSize;
    uint32_t nodeSize;
    Extents catalog;
    uint32_t files;
    Extents overflowAt;  // an overflow record of the catalog already in the extents tree
  };
  // HFS Plus: blocks of 512 bytes and nodes of 4096, so that runs are multiples of 8 blocks.
  const Case cases[] = {
      {"room in the fork's record", true, 512, 4096, {{100, 8}}, 60, {}},
      {"the record is full: a new overflow record", true, 512, 4096, OneBlockExtents(100, 8), 60, {}},
      {"the record is full: the overflow record has room", true, 512, 4096, OneBlockExtents(100, 8), 60,
       {{200, 8}}},
      {"HFS: room in the record", false, 512, 512, {{100, 1}}, 40, {}},
      {"HFS: the record is full", false, 512, 512, OneBlockExtents(100, 3), 40, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The forks of the extents and attributes files are roomy, so that the catalog is the only
    // file that has to grow and the change in free blocks belongs to it alone.
    Volume v(c.hfsPlus, c.blockSize, 8192, c.nodeSize, {c.catalog, {{1000, 64}}, {{1100, 64}}, 64 * 512, {{3, 4}}});
    DirectoryBuilderClass& b = v.b;
    RecordingSink sink;
    const size_t perRecord = c.hfsPlus ? 8 : 3;
    const uint32_t inRecord = Volume::Sum(c.catalog);
    if (!c.overflowAt.empty()) {
      InsertExtents(b.StateForTests().mExtentsTree, c.hfsPlus, 4, inRecord, c.overflowAt);
      uint64_t counted = 0;
      bool o = false, bad = false, cut = false, ended = false;
      // The volume setup claims only what the header's forks name. This extent is in the extents
      // tree alone, so without the claim the allocator could hand out its blocks a second time.
      BuilderExtent claim[8] = {c.overflowAt[0]};
      ASSERT_EQ(b.ClaimExtentRecord(claim, 8, 1 << 20, false, false, &counted, &o, &bad, &cut, &ended), kNoErr);
    }
    FillCatalog(b, c.hfsPlus, c.files);
    ASSERT_EQ(b.CompactIntoFinalTrees(), kNoErr);
    const BTreeControlBlock* control = v.Control(b.StateForTests().mFinalCatalogTree);
    // Node bytes are rounded up to whole blocks: sixteen nodes of 4096 bytes would be 128 blocks
    // of 512.
    const uint64_t wanted = (uint64_t(control->totalNodes) * control->nodeSize + c.blockSize - 1) / c.blockSize;
    // Overflow blocks count as already owned; leaving them out would make the expected drop in
    // free blocks too large.
    const uint32_t existing = inRecord + Volume::Sum(c.overflowAt);
    ASSERT_GT(wanted, existing) << "the catalog must outgrow its fork";
    const uint32_t freeBefore = b.FreeBlocks();

    ASSERT_EQ(b.SizeSpecialFiles(), kNoErr);
    EXPECT_TRUE(b.StateForTests().mUsedFreeSpace);
    EXPECT_EQ(b.FreeBlocks(), freeBefore - (wanted - existing));
    // Only HFS Plus reports it.
    if (c.hfsPlus) {
      EXPECT_EQ(sink.lines, (std::vector<std::string>{"start 21149", "file 4", "end"}));
    } else {
      EXPECT_TRUE(sink.lines.empty());
    }
    uint8_t* h = v.Header();
    Extents all = ForkExtents(c.hfsPlus ? h + vhdr::kCatalogFile + hfsplusfork::kExtents : h + mdb::kCTExtRec,
                              c.hfsPlus);
    if (c.hfsPlus) {
      EXPECT_EQ(LoadU32(h + vhdr::kCatalogFile + hfsplusfork::kTotalBlocks), wanted);
      EXPECT_EQ(LoadU64(h + vhdr::kCatalogFile + hfsplusfork::kLogicalSize), wanted * c.blockSize);
    } else {
      EXPECT_EQ(LoadU32(h + mdb::kCTFlSize), wanted * c.blockSize);
    }
    // A full record means that the rest of the fork is in the extents tree. The lookup uses the
    // block count from before the growth, which is the right key only because these records were
    // full from the start: eight single blocks give start block 8.
    if (all.size() == perRecord) {
      // The fork goes on in the final extents tree, under the blocks before the record.
      std::vector<uint8_t> key = ExtentKey(c.hfsPlus, 0, 4, inRecord);
      uint8_t data[64] = {};
      ASSERT_EQ(b.StateForTests().mFinalExtentsTree.SearchRecord(key.data(), 0, nullptr, data, sizeof data, nullptr, nullptr, nullptr),
                kNoErr);
      Extents more = ForkExtents(data, c.hfsPlus);
      ASSERT_FALSE(more.empty());
      if (!c.overflowAt.empty()) {
        // Extents are in file order, so new space has to come after the old overflow extent.
        // Putting it first would move the contents of the file.
        EXPECT_EQ(more[0], c.overflowAt[0]);
      }
      all.insert(all.end(), more.begin(), more.end());
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      sum += all[i].blockCount;
      // Checking the bitmap block by block, together with the free count above, shows that the new
      // runs are really marked and not just counted.
      for (uint32_t k = 0; k < all[i].blockCount; ++k) EXPECT_TRUE(BitSet(b, all[i].startBlock + k));
    }
    EXPECT_EQ(sum, wanted);
    // New runs come in whole nodes.
    const BuilderExtent& last = all.back();
    // With 4096-byte nodes on 512-byte blocks a run has to be a multiple of 8, or a node would be
    // split between two extents. In the HFS cases a node is one block, so there is nothing to
    // check.
    if (c.nodeSize > c.blockSize) {
      EXPECT_EQ(last.blockCount % (c.nodeSize / c.blockSize), 0u);
    }
  }
}

TEST(FinalTrees, AForkThatCannotGetItsBlocksStopsTheBuild) {
  struct Case {
    const char* what;
    Extents catalog;
    Extents extents;
    bool fillVolume;
    StatusCode expected;
  };
  // Thirty extent records take 30 * (12 + 64 + 2) = 2340 bytes and fit in one 4096-byte leaf. With
  // the header node the tree needs two blocks, so a file of one block fails and a file of two is
  // enough.
  const Case cases[] = {
      {"the extents tree outgrows the extents file", {{100, 8}}, {{200, 1}}, false, kBuilderNoSpecialFileSpace},
      {"the extents file holds it", {{100, 8}}, {{200, 2}}, false, kNoErr},
      {"no free space for the catalog", {{100, 1}}, {{200, 2}}, true, kBuilderNoSpecialFileSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v(true, 4096, 4096, 4096, {c.catalog, c.extents, {}, 0, {{1, 1}}});
    DirectoryBuilderClass& b = v.b;
    FillCatalog(b, true, 20);
    for (uint32_t f = 0; f < 30; ++f) InsertExtents(b.StateForTests().mExtentsTree, true, 16 + f, 8, {{3000 + f, 1}});
    ASSERT_EQ(b.CompactIntoFinalTrees(), kNoErr);
    if (c.fillVolume) {
      // Marks the whole volume as used, including blocks that were already claimed, so the
      // catalog's single block cannot be extended.
      ASSERT_EQ(b.SetBlocks({0, 4096}, true, true), kNoErr);
    }
    const uint32_t freeBefore = b.FreeBlocks();
    RecordingSink sink;
    EXPECT_EQ(b.SizeSpecialFiles(), c.expected);
    // The extents file is never grown: its fork keeps what it had.
    EXPECT_EQ(ForkExtents(v.Header() + vhdr::kExtentsFile + hfsplusfork::kExtents, true), c.extents);
    EXPECT_FALSE(b.StateForTests().mUsedFreeSpace);
    EXPECT_TRUE(sink.lines.empty());
    if (c.expected != kNoErr) {
      // A failed sizing must take nothing from the free space.
      EXPECT_EQ(b.FreeBlocks(), freeBefore);
    }
  }
}

TEST(FinalTrees, TheAttributesFileVanishesOnlyWhenItHadNoneAndStaysEmpty) {
  struct Case {
    const char* what;
    Extents attributes;
    uint64_t logical;
    uint32_t records;
    uint64_t dirInodes;
    bool keeps;
    Extents keptExtents;   // when it had blocks to trim
    Extents freed;
    bool grows;
    bool reported;
  };
  // Whether the file stays depends on the logical size it had as well as on the records: two
  // blocks with size zero are given back, while a file with a size stays even for an empty tree.
  // That tree needs one block, so {300, 1} is kept and {310, 1} is freed.
  const Case cases[] = {
      {"no attributes file and no attributes", {}, 0, 0, 0, false, {}, {}, false, false},
      {"blocks without a size and no attributes", {{300, 2}}, 0, 0, 0, false, {}, {{300, 2}}, false, false},
      {"an attributes file stays for the empty tree", {{300, 1}, {310, 1}}, 2 * 4096, 0, 0, true, {{300, 1}},
       {{310, 1}}, false, false},
      {"attributes without a file: one is made", {}, 0, 3, 0, true, {}, {}, true, true},
      {"only the first-link attributes of directory inodes", {}, 0, 3, 3, true, {}, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v(true, 4096, 4096, 4096, {{{100, 8}}, {{200, 2}}, c.attributes, c.logical, {{1, 1}}});
    DirectoryBuilderClass& b = v.b;
    // The count is compared with the attributes present: three records and three directory inodes
    // mean that the file is still made, but without a message.
    b.StateForTests().mDirInodeCount = c.dirInodes;
    FillCatalog(b, true, 2);
    for (uint32_t f = 0; f < c.records; ++f) InsertAttribute(b.StateForTests().mAttributesTree, 16 + f, u"com.apple.system.x");
    ASSERT_EQ(b.CompactIntoFinalTrees(), kNoErr);
    uint8_t* fork = v.Header() + vhdr::kAttributesFile;
    // Making the working tree gave the header a clump size; a volume may have none.
    StoreU32(fork + hfsplusfork::kClumpSize, 0);
    RecordingSink sink;
    ASSERT_EQ(b.SizeSpecialFiles(), kNoErr);
    EXPECT_EQ(b.StateForTests().mHasAttributesTree, c.keeps);
    for (const BuilderExtent& e : c.freed) {
      EXPECT_FALSE(BitSet(b, e.startBlock));
      EXPECT_FALSE(BitSet(b, e.startBlock + e.blockCount - 1));
    }
    if (!c.freed.empty()) {
      ASSERT_TRUE(b.StateForTests().mTrimmedExtentsH);
      // An entry takes 8 bytes, the start block being the first 32-bit number, so one freed extent
      // gives a size of 8.
      EXPECT_EQ(b.StateForTests().mTrimmedExtentsH->Size(), 8 * c.freed.size());
      EXPECT_EQ(LoadU32(b.StateForTests().mTrimmedExtentsH->Data()), c.freed[0].startBlock);
    }
    if (!c.keeps) {
      // The fork has to be zero in full, clump size included, and the final tree closed, so that
      // nothing still refers to an attributes file.
      EXPECT_EQ(std::vector<uint8_t>(fork, fork + hfsplusfork::kSize), std::vector<uint8_t>(hfsplusfork::kSize, 0));
      const BTreeControlBlock* control = nullptr;
      EXPECT_EQ(b.GetTreeControlBlock(b.StateForTests().mFinalAttributesTree, &control), kBTNoTreeOpenErr);
      continue;
    }
    const BTreeControlBlock* control = v.Control(b.StateForTests().mFinalAttributesTree);
    ASSERT_NE(control, nullptr);
    const uint64_t blocks = (uint64_t(control->totalNodes) * control->nodeSize + 4095) / 4096;
    EXPECT_EQ(LoadU32(fork + hfsplusfork::kTotalBlocks), blocks);
    EXPECT_EQ(LoadU64(fork + hfsplusfork::kLogicalSize), blocks * 4096);
    if (!c.keptExtents.empty()) {
      EXPECT_EQ(ForkExtents(fork + hfsplusfork::kExtents, true), c.keptExtents);
    }
    // A new attributes file gets the clump size for its node size.
    EXPECT_EQ(LoadU32(fork + hfsplusfork::kClumpSize) != 0, c.grows);
    // This follows the message and not the growth: in the last case the file takes new blocks, yet
    // the flag stays false.
    EXPECT_EQ(b.StateForTests().mUsedFreeSpace, c.reported);
    const std::vector<std::string> expectedLines =
        c.reported ? std::vector<std::string>{"start 21149", "file 8", "end"} : std::vector<std::string>{};
    EXPECT_EQ(sink.lines, expectedLines);
  }
}

TEST(FinalTrees, BlocksTrimmedFromOneSpecialFileAreNotGivenToAnother) {
  // The catalog's second extent is more than its tree needs; the attributes file needs two
  // blocks, and besides the trimmed ones (an exact fit) only 600-603 are free.
  Volume v(true, 4096, 4096, 4096, {{{100, 8}, {500, 2}}, {{200, 2}}, {}, 0, {{1, 1}}});
  DirectoryBuilderClass& b = v.b;
  FillCatalog(b, true, 2);
  for (uint32_t f = 0; f < 3; ++f) InsertAttribute(b.StateForTests().mAttributesTree, 16 + f, u"com.example.tag");
  ASSERT_EQ(b.CompactIntoFinalTrees(), kNoErr);
  // Together the two calls mark everything but blocks 600 to 603. The catalog's blocks 500 and 501
  // are in use at this point and become free only when the sizing trims them.
  ASSERT_EQ(b.SetBlocks({0, 600}, true, true), kNoErr);
  ASSERT_EQ(b.SetBlocks({604, 4096 - 604}, true, true), kNoErr);
  RecordingSink sink;
  ASSERT_EQ(b.SizeSpecialFiles(), kNoErr);
  EXPECT_EQ(ForkExtents(v.Header() + vhdr::kCatalogFile + hfsplusfork::kExtents, true), (Extents{{100, 8}}));
  // The trimmed run at 500 would fit exactly, so getting 600 shows that it was held back and not
  // just passed over for its size.
  EXPECT_EQ(ForkExtents(v.Header() + vhdr::kAttributesFile + hfsplusfork::kExtents, true), (Extents{{600, 2}}));
  EXPECT_FALSE(BitSet(b, 500));
  EXPECT_FALSE(BitSet(b, 501));

  // Around the session's planning the trimmed blocks are marked and cleared again; the
  // free-block count stays.
  const uint32_t freeBlocks = b.FreeBlocks();
  // The bits are set without touching the free-block count, so setting and clearing have to come
  // in pairs; the blocks given to the attributes file must keep their bits through both.
  ASSERT_EQ(b.MarkTrimmedExtents(true), kNoErr);
  EXPECT_TRUE(BitSet(b, 500) && BitSet(b, 501));
  EXPECT_EQ(b.FreeBlocks(), freeBlocks);
  ASSERT_EQ(b.MarkTrimmedExtents(false), kNoErr);
  EXPECT_FALSE(BitSet(b, 500) || BitSet(b, 501));
  EXPECT_TRUE(BitSet(b, 600) && BitSet(b, 601));
  EXPECT_EQ(b.FreeBlocks(), freeBlocks);
}

TEST(FinalTrees, ForkSpaceComesInOneRecordOrNotAtAll) {
  struct Case {
    const char* what;
    Extents fork;
    uint64_t wanted;
    bool fragment;  // every other block of the volume in use
    bool full;
    StatusCode expected;
    size_t pieces;
  };
  // The wanted number includes the two blocks the fork has. For 9, seven single blocks fill the
  // seven free slots and make 8 pieces; for 10, an eighth would be needed and the call fails. The
  // request of 2^40 blocks would become 0 if it were cut to 32 bits, and so must be refused before
  // any narrowing.
  const Case cases[] = {
      {"one free run", {{100, 2}}, 7, false, false, kNoErr, 2},
      {"pieces into the free slots", {{100, 2}}, 9, true, false, kNoErr, 8},
      {"more pieces than free slots", {{100, 2}}, 10, true, false, kDiskFullErr, 1},
      {"a full volume", {{100, 2}}, 3, false, true, kDiskFullErr, 1},
      {"more blocks than the volume has", {{100, 2}}, uint64_t(1) << 40, false, false, kDiskFullErr, 1},
      {"enough already", {{100, 2}}, 2, false, false, kNoErr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v(true, 4096, 4096, 4096, {c.fork, {{200, 1}}, {}, 0, {{1, 1}}});
    DirectoryBuilderClass& b = v.b;
    ASSERT_EQ(b.CompactIntoFinalTrees(), kNoErr);
    if (c.fragment) {
      // Marking the even blocks leaves only single odd blocks free, so each new extent can cover
      // just one block.
      for (uint32_t block = 2; block < 4096; block += 2) ASSERT_EQ(b.SetBlocks({block, 1}, true, true), kNoErr);
    }
    if (c.full) {
      ASSERT_EQ(b.SetBlocks({0, 4096}, true, true), kNoErr);
    }
    // A copy is needed because the free count alone would not show a failed call that released
    // different blocks from those it had taken.
    const std::vector<uint8_t> bitmap(b.AllocationBitmap()->Data(),
                                      b.AllocationBitmap()->Data() + b.AllocationBitmap()->Size());
    const uint32_t freeBefore = b.FreeBlocks();
    BuilderExtent record[8] = {c.fork[0]};
    uint64_t blocks = 0;
    EXPECT_EQ(b.AllocateForkSpace(4, 0, 4096, record, c.wanted, &blocks), c.expected);
    Extents got;
    for (const BuilderExtent& e : record)
      if (e.blockCount) got.push_back(e);
    EXPECT_EQ(got.size(), c.pieces);
    if (c.expected != kNoErr) {
      EXPECT_EQ(b.FreeBlocks(), freeBefore);
      EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), b.AllocationBitmap()->Data()));
      continue;
    }
    EXPECT_EQ(blocks, c.wanted);
    // Only the blocks beyond the fork's own two are taken; when two are wanted the count does not
    // change.
    EXPECT_EQ(b.FreeBlocks(), freeBefore - (c.wanted - 2));
    for (const BuilderExtent& e : got)
      for (uint32_t k = 0; k < e.blockCount; ++k) EXPECT_TRUE(BitSet(b, e.startBlock + k));
  }
}

TEST(FinalTrees, TheAllocationFileMustCoverTheVolume) {
  struct Case {
    const char* what;
    bool hfsPlus;
    uint32_t totalBlocks;
    Extents allocation;      // HFS Plus
    uint16_t bitmapStart;    // HFS
    uint16_t firstBlock;
    StatusCode expected;
  };
  // A 512-byte sector covers 4096 blocks: 40000 blocks need 9.8 and so 10 sectors, and 8 sectors
  // reach only 32768. For HFS the room is the gap between bitmap start and first block, 4 - 3 = 1
  // sector. A start of 5 before a first block of 4 must be refused and not wrap round to a huge
  // gap.
  const Case cases[] = {
      {"HFS Plus: 40000 blocks need 10 sectors, 8 there", true, 40000, {{20, 8}}, 0, 0, kBuilderAllocationFileTooSmall},
      {"HFS Plus: 10 sectors", true, 40000, {{20, 10}}, 0, 0, kNoErr},
      {"HFS: one sector for 4096 blocks", false, 4096, {}, 3, 4, kNoErr},
      {"HFS: 5000 blocks need two", false, 5000, {}, 3, 4, kBuilderAllocationFileTooSmall},
      {"HFS: first block before the bitmap", false, 1000, {}, 5, 4, kBuilderAllocationFileTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v(c.hfsPlus, 512, c.totalBlocks, c.hfsPlus ? 4096 : 512, {{{100, 16}}, {{200, 16}}, {}, 0, c.allocation});
    if (!c.hfsPlus) {
      // The volume setup has written a layout that fits, so the one under test replaces it
      // afterwards.
      StoreU16(v.Header() + mdb::kVBMSt, c.bitmapStart);
      StoreU16(v.Header() + mdb::kAlBlSt, c.firstBlock);
    }
    ASSERT_EQ(v.b.CompactIntoFinalTrees(), kNoErr);
    EXPECT_EQ(v.b.SizeSpecialFiles(), c.expected);
    if (c.hfsPlus) {
      // The allocation file is checked but not resized, so its size stays the same whether the
      // check passes or fails: 8 blocks remain 4096 bytes.
      EXPECT_EQ(LoadU64(v.Header() + vhdr::kAllocationFile + hfsplusfork::kLogicalSize),
                uint64_t(Volume::Sum(c.allocation)) * 512);
    }
  }
}

}  // namespace
