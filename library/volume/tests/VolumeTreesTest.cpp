// The trees of real volumes: every node of the catalog, extents and attributes files of the
// Mac-made volumes and of an hfsutils volume converts to host order and back to the same bytes;
// the engine opens, walks and searches them through the node checks; and trees the engine
// rebuilds from their records, written back into the volume, satisfy fsck.hfsplus and list the
// same files to an independent reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"
#include "hfs/BitmapBits.h"
#include "core/ByteOrder.h"
#include "Fixtures.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "btree/HFSNodeCheck.h"
#include "Judges.h"
#include "names/KeyOrder.h"
#include "MemoryTree.h"
#include "SpecialFileTrees.h"
#include "TreeChecker.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// What the rebuilt tree copies from the header beyond what ParseBTreeHeader reads.
uint32_t HeaderClumpSize(const std::string& file) { return LoadBE32(file.data() + bthdr::kClumpSize); }
// A single byte, so unlike the clump size it needs no byte order conversion.
uint8_t HeaderBTreeType(const std::string& file) { return uint8_t(file[bthdr::kBTreeType]); }

// Nodes marked in use in the map (header map record, then the map nodes), read in disk order.
std::vector<bool> NodesInUse(const std::string& file, const BTreeHeader& g) {
  // The caller must have made sure that the file holds totalNodes whole nodes, because the map is
  // read through raw pointers. Nodes that no map record covers stay false.
  std::vector<bool> used(g.totalNodes, false);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  uint32_t node = 0;
  uint64_t firstBit = 0;
  // The step limit ends the walk even if the links between the map nodes form a loop.
  for (uint32_t steps = 0; steps <= g.totalNodes; ++steps) {
    const uint8_t* n = bytes + uint64_t(node) * g.nodeSize;
    // The map is the third record of the header node, but the first record of a map node.
    const uint32_t record = node == 0 ? 2 : 0;
    // Record offsets are two-byte values stored backwards from the end of the node. For record 2
    // in a 4096-byte node the start is read at 4090 and the end, which is the next record's
    // offset, at 4088.
    const uint32_t start = LoadBE16(n + g.nodeSize - 2 * (record + 1));
    const uint32_t end = LoadBE16(n + g.nodeSize - 2 * (record + 2));
    for (uint64_t bit = 0; bit < uint64_t(end - start) * 8 && firstBit + bit < g.totalNodes; ++bit)
      used[firstBit + bit] = TestBit(n + start, bit);
    // Advances by the full capacity of the record, so the next map node continues the numbering:
    // after a 256-byte record its first bit stands for node 2048.
    firstBit += uint64_t(end - start) * 8;
    node = LoadBE32(n + btnode::kFLink);
    // A zero link ends the chain, and a link outside the tree ends it before anything past the
    // file is read.
    if (node == 0 || node >= g.totalNodes) break;
  }
  return used;
}

// The three B-tree special files and how they are read.
struct SpecialTree {
  const char* name;
  // A pointer to member, so one table entry can pick its file out of the layout of whichever
  // volume is being read.
  SpecialFile VolumeLayout::*file;
  uint32_t fileID;
  NodeCheckProc plusCheck;
  // Used when the volume is classic HFS. It is null for the attributes file, which that format
  // does not have.
  NodeCheckProc hfsCheck;
};

// The order matters: the classic HFS tests take the catalog as entry 1.
const SpecialTree kSpecialTrees[] = {
    {"extents", &VolumeLayout::extentsFile, hfsid::kExtentsFileID, HFSNodeCheckExtents, HFSNodeCheckExtentsHFS},
    {"catalog", &VolumeLayout::catalogFile, hfsid::kCatalogFileID, HFSNodeCheckCatalog, HFSNodeCheckCatalogHFS},
    {"attributes", &VolumeLayout::attributesFile, hfsid::kAttributesFileID, HFSNodeCheckAttributes, nullptr},
};

// The order has to match the one the volume's tree was built with, or searches would go down the
// wrong branch. Case sensitivity matters just for the HFS Plus catalog; the other trees have one
// order per format.
KeyCompareProc OrderFor(const SpecialTree& tree, bool hfsPlus, bool caseSensitive) {
  switch (tree.fileID) {
    case hfsid::kCatalogFileID:
      if (!hfsPlus) return CompareHFSCatalogKeys;
      return caseSensitive ? CompareBinaryCatalogKeys : CompareCatalogKeys;
    case hfsid::kExtentsFileID:
      return hfsPlus ? CompareHFSPlusExtentKeys : CompareHFSExtentKeys;
    default:
      return CompareAttributeKeys;
  }
}

// A special file as it lies in a volume image.
struct VolumeTree {
  const SpecialTree* kind = nullptr;
  VolumeLayout layout;
  SpecialFile file;
  std::string bytes;
  // A file of logical size zero counts as absent. Its bytes stay empty, so callers test this
  // before they parse a header.
  bool Present() const { return file.logicalSize > 0; }
};

// The special file of kind in contents, a whole volume image's bytes.
VolumeTree TreeOf(const std::string& contents, const SpecialTree& kind) {
  VolumeTree t;
  t.kind = &kind;
  t.layout = ReadVolumeLayout(contents);
  t.file = t.layout.*kind.file;
  if (t.Present()) t.bytes = ReadSpecialFile(contents, t.layout, t.file);
  return t;
}

// Reads the image anew on each call, so a tree written a moment ago is seen as it now lies on
// disk.
VolumeTree ReadTree(const std::string& image, const SpecialTree& kind) { return TreeOf(ReadFileBytes(image), kind); }

// Writes a special file's bytes back over its extents in the image.
void WriteTree(const std::string& image, const VolumeTree& t, const std::string& bytes) {
  // The bytes go into the extents the file already has, and neither its size nor its allocation is
  // updated here, so the new contents must have exactly the old length. The assertion only leaves
  // this function; callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(bytes.size(), t.file.logicalSize);
  WriteSpecialFile(image, t.layout, t.file, bytes);
}

// One volume image to look at: a Mac-made one, or a classic HFS volume made by hfsutils.
struct Volume {
  std::string name;
  std::string path;
  bool caseSensitive = false;
};

// Ten folders with eight files each give 90 items, and each folder is listed before the files
// inside it. The contents identify the file: folder 7, file 3 holds "data 73".
std::vector<HfsItem> ClassicItems() {
  std::vector<HfsItem> items;
  for (int f = 1; f <= 10; ++f) {
    const std::string folder = "FOLDER" + std::to_string(f);
    items.push_back({folder, true, ""});
    for (int i = 1; i <= 8; ++i)
      items.push_back({folder + ":FILE" + std::to_string(i), false, "data " + std::to_string(f * 10 + i)});
  }
  return items;
}

// The returned paths lie inside dir, which must therefore outlive the list.
std::vector<Volume> MacVolumes(const TempDir& dir) {
  std::vector<Volume> volumes;
  for (const MacImage& image : MacMadeImages())
    volumes.push_back({image.name, UnpackImage(image, dir), image.caseSensitive});
  return volumes;
}

// Swaps node n of a disk-order file to host order and back; reports both results.
struct RoundTrip {
  // Both codes start at -1, so a conversion that was not reached cannot pass for a success.
  StatusCode toHost = -1;
  StatusCode toDisk = -1;
  bool sameBytes = false;
  bool engineValid = false;
};

// Stops after the first conversion if that fails, leaving the later fields at their defaults. The
// node is copied out of the file first, so the original bytes remain for the comparison.
RoundTrip SwapNode(const std::string& file, uint32_t n, const BTreeHeader& g, bool hfsPlus, uint32_t fileID) {
  RoundTrip r;
  const std::string original = file.substr(uint64_t(n) * g.nodeSize, g.nodeSize);
  std::string node = original;
  r.toHost = SwapBTreeNode(node.data(), hfsPlus, fileID, g.totalNodes, g.depth, g.nodeSize, true, false,
                           false, false, false, false);
  if (r.toHost != kNoErr) return r;
  BTreeControlBlock btcb;
  btcb.nodeSize = uint16_t(g.nodeSize);
  btcb.totalNodes = g.totalNodes;
  btcb.treeDepth = g.depth;
  btcb.maxKeyLength = g.maxKeyLength;
  // A maximum key length above 40 adds the flags for two-byte key lengths and variable index keys
  // to what the header says: 516 adds both, while 37 leaves the header's attributes as they are.
  btcb.attributes = g.attributes | (g.maxKeyLength > 40 ? kBTBigKeysMask | kBTVariableIndexKeysMask : 0);
  // Must run between the two conversions, while the node is in host order. The control block holds
  // just the header values set above; no tree is opened.
  r.engineValid = IsValidNode(&btcb, reinterpret_cast<const uint8_t*>(node.data()));
  // The same call with the last argument true converts in the other direction, back to disk order.
  r.toDisk = SwapBTreeNode(node.data(), hfsPlus, fileID, g.totalNodes, g.depth, g.nodeSize, true, false,
                           false, false, false, true);
  r.sameBytes = node == original;
  return r;
}

void ExpectEveryNodeRoundTrips(const Volume& v) {
  SCOPED_TRACE(v.name);
  const std::string contents = ReadFileBytes(v.path);
  for (const SpecialTree& kind : kSpecialTrees) {
    const VolumeTree t = TreeOf(contents, kind);
    if (!t.Present()) continue;
    SCOPED_TRACE(kind.name);
    const BTreeHeader g = ParseBTreeHeader(t.bytes);
    // The nodes must fill the file exactly. This also keeps the map walk and the cutting of single
    // nodes below within the bytes that were read.
    ASSERT_EQ(uint64_t(g.totalNodes) * g.nodeSize, t.bytes.size());
    const std::vector<bool> used = NodesInUse(t.bytes, g);
    uint32_t inUse = 0;
    for (uint32_t n = 0; n < g.totalNodes; ++n) {
      // Free nodes are tried too. They may hold anything, so a refusal is accepted, but one that
      // converts must still come back unchanged. A node marked in use has to convert and be valid.
      const RoundTrip r = SwapNode(t.bytes, n, g, t.layout.hfsPlus, kind.fileID);
      if (used[n]) {
        ++inUse;
        EXPECT_EQ(r.toHost, kNoErr) << "node " << n;
        EXPECT_TRUE(r.engineValid) << "node " << n;
      }
      if (r.toHost == kNoErr) {
        EXPECT_EQ(r.toDisk, kNoErr) << "node " << n;
        EXPECT_TRUE(r.sameBytes) << "node " << n;
      }
    }
    // The header node is in use even in an empty tree, and a tree with any depth has at least a
    // root as well. This catches a map that was read as all free, which would let the loop pass
    // without demanding anything.
    EXPECT_GE(inUse, 1u + (g.depth > 0 ? 1u : 0u));
  }
}

TEST(VolumeTrees, EveryNodeOfTheMacMadeVolumesSwapsToHostAndBackToTheSameBytes) {
  TempDir dir;
  for (const Volume& v : MacVolumes(dir)) ExpectEveryNodeRoundTrips(v);
}

// A special file's tree opened in memory (stored in disk order, converted by its node check).
struct OpenedTree {
  VolumeTree source;
  BTreeHeader geometry;
  std::unique_ptr<MemoryTree> tree;
};

// Returns a value, so it can only use EXPECT; callers check that BTCB() is not null before they go
// on. The file must be present, since its header is parsed without a further test.
OpenedTree OpenTree(const Volume& v, const SpecialTree& kind, const std::string& contents) {
  OpenedTree t;
  t.source = TreeOf(contents, kind);
  t.geometry = ParseBTreeHeader(t.source.bytes);
  const bool hfsPlus = t.source.layout.hfsPlus;
  t.tree = std::make_unique<MemoryTree>(MemoryTree::Order::Disk, hfsPlus ? kind.plusCheck : kind.hfsCheck);
  EXPECT_EQ(t.tree->Load(t.source.bytes, OrderFor(kind, hfsPlus, v.caseSensitive)), kNoErr);
  return t;
}

// Every leaf record in order, through the iterator.
std::vector<TreeRecord> AllRecords(MemoryTree& tree) {
  std::vector<TreeRecord> records;
  BTreeIterator it;
  // 32768 bytes is the largest node size HFS Plus allows, so any record fits.
  std::string buffer(32768, '\0');
  BTreeRecordBuffer record;
  record.bufferAddress = buffer.data();
  record.itemSize = uint32_t(buffer.size());
  record.itemCount = 1;
  uint16_t size = 0;
  // The length field in front of a key takes two bytes in trees with big keys and one byte
  // otherwise.
  const uint32_t field = (tree.BTCB()->attributes & kBTBigKeysMask) ? 2 : 1;
  StatusCode err = BTreeIterateRecord(tree.GetFCB(), kBTreeFirstRecord, &it, &record, &size);
  while (err == kNoErr) {
    // The field is part of the stored key. A big key of length 6 is kept as 8 bytes, which is the
    // form that can be copied straight into an iterator to search or insert.
    const uint32_t keyLength = field == 2 ? LoadU16(it.key) : it.key[0];
    records.push_back({std::string(reinterpret_cast<const char*>(it.key), field + keyLength), buffer.substr(0, size)});
    err = BTreeIterateRecord(tree.GetFCB(), kBTreeNextRecord, &it, &record, &size);
  }
  // The loop ends on any error, so this tells the normal end of the records from a read that
  // failed halfway.
  EXPECT_EQ(err, kBTRecordNotFoundErr);
  return records;
}

void ExpectTreesReadWhole(const Volume& v) {
  SCOPED_TRACE(v.name);
  const std::string contents = ReadFileBytes(v.path);
  for (const SpecialTree& kind : kSpecialTrees) {
    if (!TreeOf(contents, kind).Present()) continue;
    SCOPED_TRACE(kind.name);
    OpenedTree t = OpenTree(v, kind, contents);
    MemoryTree& tree = *t.tree;
    ASSERT_NE(tree.BTCB(), nullptr);
    // The checker collects the records on its own, which gives the iterator's list something to be
    // compared with besides the count in the header.
    const TreeReport report = CheckTree(tree);
    ASSERT_TRUE(report.ok()) << report.Describe();
    const std::vector<TreeRecord> records = AllRecords(tree);
    ASSERT_EQ(records.size(), t.geometry.leafRecords);
    ASSERT_EQ(records.size(), report.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i].key, report.records[i].key) << i;
      ASSERT_EQ(records[i].data, report.records[i].data) << i;
      // Each search begins with a fresh iterator that holds just the key, so it has to find the
      // record through the tree and not from the position left by the walk.
      BTreeIterator it, result;
      memcpy(it.key, records[i].key.data(), records[i].key.size());
      std::string buffer(records[i].data.size(), '\0');
      BTreeRecordBuffer record;
      record.bufferAddress = buffer.data();
      record.itemSize = uint32_t(buffer.size());
      record.itemCount = 1;
      uint16_t size = 0;
      ASSERT_EQ(BTreeSearchRecord(tree.GetFCB(), &it, 0xFFFFFFFFu, &record, &size, &result), kNoErr) << i;
      ASSERT_EQ(buffer, records[i].data) << i;
    }
    // Checked before Close, so that it speaks for the walk and the searches alone.
    EXPECT_EQ(tree.Outstanding(), 0);
    EXPECT_FALSE(tree.sawDoubleFetch);
    // Closed before the bytes are compared, so anything that closing writes would show up as a
    // difference too.
    ASSERT_EQ(tree.Close(), kNoErr);
    EXPECT_TRUE(tree.Bytes() == t.source.bytes);  // reading changes nothing
  }
}

TEST(VolumeTrees, TheEngineReadsEveryTreeOfTheMacMadeVolumesWhole) {
  TempDir dir;
  for (const Volume& v : MacVolumes(dir)) ExpectTreesReadWhole(v);
}

TEST(VolumeTrees, ClassicHFSTreesSwapAndReadWhole) {
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const Volume v{"classic", dir / "classic.img", false};
  MakeClassicHFSWithFiles(v.path, 8ull << 20, "Classic", ClassicItems());
  ExpectEveryNodeRoundTrips(v);
  ExpectTreesReadWhole(v);
  const VolumeTree catalog = ReadTree(v.path, kSpecialTrees[1]);
  EXPECT_FALSE(catalog.layout.hfsPlus);
  // A depth of at least 2 means that there are index nodes above the leaves, so the checks above
  // did not run on a single-leaf catalog.
  EXPECT_GE(ParseBTreeHeader(catalog.bytes).depth, 2);
}

// Rebuilds a tree from the records of the volume's own tree, in random order or appended in key
// order, into a node file of the same size, and writes it over the original.
enum class Fill { RandomOrder, Append };

void RebuildTree(const Volume& v, const SpecialTree& kind, Fill fill) {
  SCOPED_TRACE(kind.name);
  OpenedTree t = OpenTree(v, kind, ReadFileBytes(v.path));
  // OpenTree reports a failed load without stopping the test, so it has to stop here.
  ASSERT_NE(t.tree->BTCB(), nullptr);
  std::vector<TreeRecord> records = AllRecords(*t.tree);
  ASSERT_EQ(records.size(), t.geometry.leafRecords);
  const BTreeHeader& g = t.geometry;
  const VolumeTree& source = t.source;
  const bool hfsPlus = source.layout.hfsPlus;

  // The third argument is the original's logical size, because WriteTree accepts nothing longer or
  // shorter.
  MemoryTree rebuilt(MemoryTree::Order::Disk, hfsPlus ? kind.plusCheck : kind.hfsCheck, source.file.logicalSize);
  // Node size, key length, attributes, node count and the other header values are taken from the
  // original, so the new tree differs in how its records are laid out and not in its parameters.
  ASSERT_EQ(rebuilt.Create(g.nodeSize, g.maxKeyLength, g.attributes, g.totalNodes,
                           OrderFor(kind, hfsPlus, v.caseSensitive), HeaderBTreeType(source.bytes), g.keyCompareType,
                           HeaderClumpSize(source.bytes)),
            kNoErr);
  // Append mode relies on the records being in key order, which is how AllRecords returned them.
  // Otherwise they are shuffled with their count as the seed, so a failing order comes back on the
  // next run.
  if (fill == Fill::Append) rebuilt.BTCB()->attributes |= kBTAppendModeMask;
  else std::shuffle(records.begin(), records.end(), std::mt19937(uint32_t(records.size())));
  for (const TreeRecord& r : records) {
    BTreeIterator it;
    memcpy(it.key, r.key.data(), r.key.size());
    ASSERT_EQ(BTreeInsertRecord(rebuilt.GetFCB(), &it, r.data.data(), uint16_t(r.data.size())), kNoErr);
  }
  // Cleared before the flush, so the flag that was added for the filling is no longer set when the
  // tree is written out and checked.
  rebuilt.BTCB()->attributes &= ~kBTAppendModeMask;
  ASSERT_EQ(rebuilt.Flush(), kNoErr);
  const TreeReport report = CheckTree(rebuilt);
  ASSERT_TRUE(report.ok()) << report.Describe();
  ASSERT_EQ(rebuilt.Close(), kNoErr);
  // Shuffled inserts should split nodes at other places than the original did, which shows that
  // the tree was really rebuilt. Ten records or fewer may well end up in the same layout, so they
  // are not held to this.
  if (fill == Fill::RandomOrder && records.size() > 10) {
    EXPECT_TRUE(rebuilt.Bytes() != source.bytes);
  }
  ASSERT_NO_FATAL_FAILURE(WriteTree(v.path, source, rebuilt.Bytes()));
  // Found again through the image's own layout, which shows that the whole tree landed where a
  // reader will look for it.
  ASSERT_TRUE(ReadTree(v.path, kind).bytes == rebuilt.Bytes());
}

struct RebuildCase {
  const char* image;
  Fill fill;
};

TEST(VolumeTrees, RebuiltMacTreesPassFsckAndListTheSameFiles) {
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  const RebuildCase cases[] = {
      {"hfsp-small.img", Fill::RandomOrder},
      {"hfsplus_zlib.partition4.hfs", Fill::RandomOrder},
      {"test-disk-image-hfsp-c.partition4.hfsx", Fill::RandomOrder},
      {"hfsp-many2.img", Fill::Append},
  };
  for (const RebuildCase& c : cases) {
    SCOPED_TRACE(c.image);
    // Each case unpacks into its own directory, because the rebuild overwrites the image.
    TempDir dir;
    const MacImage image = MacMadeImage(c.image);
    const Volume v{image.name, UnpackImage(image, dir), image.caseSensitive};
    for (const SpecialTree& kind : kSpecialTrees) {
      const VolumeTree t = ReadTree(v.path, kind);
      // A missing file has no header to parse, and a tree without leaf records has nothing to
      // insert again.
      if (!t.Present() || ParseBTreeHeader(t.bytes).leafRecords == 0) continue;
      ASSERT_NO_FATAL_FAILURE(RebuildTree(v, kind, c.fill));
    }
    // Judged once, after the trees of the volume have been replaced, so that they must also agree
    // with each other.
    const FsckVerdict verdict = Fsck(v.path);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    // The expected listing is the one stored for the original image, so a lost or renamed file
    // shows even if the volume is consistent in itself.
    EXPECT_EQ(FlsLines(v.path), StoredListing(image));
  }
}

TEST(VolumeTrees, RebuiltClassicHFSCatalogPassesFsckAndListsTheSameFiles) {
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const Volume v{"classic", dir / "classic.img", false};
  MakeClassicHFSWithFiles(v.path, 8ull << 20, "Classic", ClassicItems());
  // Taken before the rebuild, as there is no stored listing for a volume made during the test.
  const std::vector<std::string> before = HfsList(v.path);
  ASSERT_NO_FATAL_FAILURE(RebuildTree(v, kSpecialTrees[1], Fill::RandomOrder));
  const FsckVerdict verdict = Fsck(v.path);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  EXPECT_EQ(HfsList(v.path), before);
  // Reads the contents through the rebuilt catalog: file 3 of folder 7 was written with 7 * 10 +
  // 3, so a record attached to the wrong name would give another number.
  EXPECT_EQ(HfsCat(v.path, "FOLDER7:FILE3"), "data 73");
}

}  // namespace
}  // namespace bwtest
