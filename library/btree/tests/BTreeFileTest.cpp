// The node file: creating, opening and closing trees, the header checks, node validation and the
// allocation map with its map nodes.
#include <gtest/gtest.h>

#include <cstring>

#include "btree/BTreeAllocation.h"
#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"
#include "hfs/BitmapBits.h"
#include "hfs/HFSFormat.h"
#include "MemoryTree.h"
#include "TreeChecker.h"

namespace bwtest {
namespace {

using namespace btnode;

// One row of the creation table: the four arguments under test and the status they must give. The
// text in what names the row in the trace, so a failed expectation points at its row.
struct CreateCase {
  const char* what;
  uint32_t nodeSize;
  uint16_t maxKeyLength;
  uint32_t attributes;
  uint32_t clumpSize;
  StatusCode expected;
};

// The accepted and refused rows bracket each limit. Without big keys the length field is one byte,
// so 255 passes and 257 fails, and 36 fails because 1 + 36 bytes is odd while 1 + 37 is even. With
// big keys 520 passes and 521 fails. A clump must be a multiple of the node size: 3 * 4096 passes,
// 1000 with 512-byte nodes does not.
TEST(BTreeCreate, GeometryRulesTable) {
  const CreateCase cases[] = {
      {"node size 0 means 512", 0, 37, 0, 0, kNoErr},
      {"516 without big keys", 512, 516, 0, 0, kParamErr},
      {"516 with big keys", 4096, 516, kBTBigKeysMask, 0, kNoErr},
      {"clump 1000 with 512-byte nodes", 512, 37, 0, 1000, kParamErr},
      {"clump of whole nodes", 4096, 10, kBTBigKeysMask, 3 * 4096, kNoErr},
      {"key length 0", 512, 0, kBTBigKeysMask, 0, kParamErr},
      {"key length 521", 4096, 521, kBTBigKeysMask, 0, kParamErr},
      {"key length 520", 4096, 520, kBTBigKeysMask, 0, kNoErr},
      {"even key length without big keys", 512, 36, 0, 0, kParamErr},
      {"255 without big keys", 1024, 255, 0, 0, kNoErr},
      {"257 without big keys", 1024, 257, 0, 0, kParamErr},
      {"node size 1000", 1000, 37, 0, 0, kParamErr},
      {"node size 256", 256, 37, 0, 0, kParamErr},
      {"node size 65536", 65536, 37, 0, 0, kParamErr},
      {"node size 32768", 32768, 37, 0, 0, kNoErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own tree, because creating over a tree that is already open succeeds
    // without looking at the new geometry and would hide a refusal.
    MemoryTree tree;
    EXPECT_EQ(tree.Create(c.nodeSize, c.maxKeyLength, c.attributes, 1, CompareIDKeysBig, 0, 0, c.clumpSize),
              c.expected);
    if (c.expected == kNoErr) {
      EXPECT_EQ(tree.BTCB()->nodeSize, c.nodeSize == 0 ? 512 : c.nodeSize);
      EXPECT_EQ(tree.Outstanding(), 0);
    } else {
      // A refused creation must not leave a half-built control block attached to the file.
      EXPECT_EQ(tree.BTCB(), nullptr);
    }
  }
}

TEST(BTreeCreate, MissingArgumentsShortFileAndOpenTree) {
  const auto p = MemoryTree::Procs();
  MemoryTree tree;
  FileControlBlock* fcb = tree.GetFCB();
  // The arguments are passed by hand here instead of through MemoryTree::Create, so that one of
  // them can be null at a time: first the file, then the block-fetching callback.
  EXPECT_EQ(BTreeCreateFile(nullptr, 512, 37, 0, 0, 1, 0, 0, CompareIDKeysSmall, nullptr, p.getFCB,
                            p.getBlock, p.releaseBlock, p.setEndOfFork, p.setBlockSize, &tree),
            kParamErr);
  EXPECT_EQ(BTreeCreateFile(fcb, 512, 37, 0, 0, 1, 0, 0, CompareIDKeysSmall, nullptr, p.getFCB,
                            nullptr, p.releaseBlock, p.setEndOfFork, p.setBlockSize, &tree),
            kParamErr);
  fcb->fcbEOF = 511;  // shorter than one node
  EXPECT_EQ(BTreeCreateFile(fcb, 512, 37, 0, 0, 1, 0, 0, CompareIDKeysSmall, nullptr, p.getFCB,
                            p.getBlock, p.releaseBlock, p.setEndOfFork, p.setBlockSize, &tree),
            kBTNoTreeOpenErr);

  ASSERT_EQ(tree.Create(512, 37, 0, 3, CompareIDKeysSmall), kNoErr);
  const std::string before = tree.Bytes();
  // The file already has an open tree, so the call reports success but ignores the 1024-byte nodes
  // and the 9 nodes asked for. The snapshot taken just before proves that no byte of the file
  // changed.
  EXPECT_EQ(BTreeCreateFile(fcb, 1024, 37, 0, 0, 9, 0, 0, CompareIDKeysSmall, nullptr, p.getFCB,
                            p.getBlock, p.releaseBlock, p.setEndOfFork, p.setBlockSize, &tree),
            kNoErr);
  EXPECT_TRUE(tree.Bytes() == before);
  EXPECT_EQ(tree.BTCB()->nodeSize, 512);
}

TEST(BTreeCreate, FreshTreeHasOneNodeAndGrowsOnExtension) {
  MemoryTree tree;
  // The tree is created with a single node, which the header takes, so no node is free. The append
  // mode bit is passed in to show below that it stays out of the stored attributes.
  ASSERT_EQ(tree.Create(512, 37, kBTAppendModeMask, 1, CompareIDKeysSmall, 0, 0xCF, 1024), kNoErr);
  BTreeControlBlock* btcb = tree.BTCB();
  EXPECT_EQ(btcb->totalNodes, 1u);
  EXPECT_EQ(btcb->freeNodes, 0u);
  ASSERT_EQ(tree.Flush(), kNoErr);
  const uint8_t* h = tree.Storage().data();
  EXPECT_EQ(Kind(h), kHeaderNode);
  EXPECT_EQ(NumRecords(h), 3);
  // The header node's three records start at 14, 120 and 248, and the fourth offset, 504, marks
  // where the free space begins. The map record therefore spans 504 - 248 = 256 bytes, or 2048
  // node bits, and the last 8 bytes hold the four 2-byte offsets.
  EXPECT_EQ(RecordOffset(h, 512, 0), 14);
  EXPECT_EQ(RecordOffset(h, 512, 1), 120);
  EXPECT_EQ(RecordOffset(h, 512, 2), 248);
  EXPECT_EQ(RecordOffset(h, 512, 3), 512 - 8);
  EXPECT_EQ(h[bthdr::kMapRecordOffset], 0x80);  // only node 0 is in use
  for (uint32_t i = bthdr::kMapRecordOffset + 1; i < 512 - 8; ++i) ASSERT_EQ(h[i], 0) << i;
  EXPECT_EQ(LoadU32(h + bthdr::kClumpSize), 1024u);
  EXPECT_EQ(h[bthdr::kKeyCompareType], 0xCF);
  EXPECT_EQ(LoadU32(h + bthdr::kAttributes), 0u);  // append mode is never written

  // Extension takes the wanted total, not a number of nodes to add: from 1 node to 4 gives 3 free
  // ones and a file of 4 * 512 = 2048 bytes.
  ASSERT_EQ(ExtendTree(btcb, 4), kNoErr);
  EXPECT_EQ(btcb->totalNodes, 4u);
  EXPECT_EQ(btcb->freeNodes, 3u);
  EXPECT_EQ(tree.GetFCB()->fcbEOF, 4u * 512);
  ASSERT_EQ(tree.Flush(), kNoErr);
  EXPECT_TRUE(CheckTree(tree).ok()) << CheckTree(tree).Describe();
}

TEST(BTreeCreate, NodeFileOfInitialNodesOpensWithThirtyTwoBuffers) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(4096, 516, kBTBigKeysMask | kBTVariableIndexKeysMask, 20, CompareIDKeysBig), kNoErr);
  EXPECT_EQ(tree.lastBlockSize, 4096u);
  EXPECT_EQ(tree.lastBufferCount, 32u);
  EXPECT_EQ(tree.BTCB()->totalNodes, 20u);
  EXPECT_EQ(tree.BTCB()->freeNodes, 19u);
  ASSERT_EQ(tree.Close(), kNoErr);
  EXPECT_EQ(tree.BTCB(), nullptr);
  // Closing detaches the control block, so a second close and a flush find no tree. A null file is
  // a different error, kParamErr, because there is nothing to look for a tree in.
  EXPECT_EQ(tree.Close(), kBTNoTreeOpenErr);
  EXPECT_EQ(BTreeFlushFile(tree.GetFCB()), kBTNoTreeOpenErr);
  EXPECT_EQ(BTreeFlushFile(nullptr), kParamErr);
  ASSERT_EQ(tree.Open(CompareIDKeysBig), kNoErr);
  EXPECT_EQ(tree.BTCB()->totalNodes, 20u);
  EXPECT_EQ(tree.BTCB()->freeNodes, 19u);
}

// A valid node file of a small tree (header, records in a leaf) to damage.
std::string SmallTreeFile(uint32_t nodeSize = 512) {
  // Ten nodes of 512 bytes make a file of 5120 bytes, and the five short records fit one leaf. The
  // tree is closed before its bytes are taken, because the header record reaches the file on a
  // flush or close and not with each insert.
  MemoryTree tree;
  EXPECT_EQ(tree.Create(nodeSize, 37, 0, 10, CompareIDKeysSmall), kNoErr);
  for (uint32_t id = 1; id <= 5; ++id) EXPECT_EQ(InsertID(tree, id, "data"), kNoErr);
  EXPECT_EQ(tree.Close(), kNoErr);
  return tree.Bytes();
}

// One way to damage a closed node file and the status that opening it must then give. The lambdas
// in the table capture nothing, which is what lets them convert to this plain function pointer.
struct HeaderDamage {
  const char* what;
  void (*damage)(std::string& file);
  StatusCode expected;
};

// The limits follow from the ten-node file: node numbers run from 0 to 9, so a root of 10 is
// already out of range, and 10 free nodes would leave none for the header. Cutting the file to 9 *
// 512 bytes contradicts the stored total, while 511 bytes cannot hold even the smallest header
// node.
TEST(BTreeOpen, HeaderChecksTable) {
  const HeaderDamage cases[] = {
      {"intact", [](std::string&) {}, kNoErr},
      {"10 nodes in a file of 9", [](std::string& f) { f.resize(9 * 512); }, kBTInvalidHeaderErr},
      {"btreeType 1", [](std::string& f) { f[bthdr::kBTreeType] = 1; }, kBTUnknownTreeTypeErr},
      {"btreeType 128", [](std::string& f) { f[bthdr::kBTreeType] = char(128); }, kNoErr},
      {"btreeType 255", [](std::string& f) { f[bthdr::kBTreeType] = char(255); }, kNoErr},
      {"treeDepth 17", [](std::string& f) { StoreU16(f.data() + bthdr::kTreeDepth, 17); }, kBTInvalidHeaderErr},
      {"maxKeyLength 521", [](std::string& f) { StoreU16(f.data() + bthdr::kMaxKeyLength, 521); }, kBTInvalidHeaderErr},
      {"nodeSize 1000", [](std::string& f) { StoreU16(f.data() + bthdr::kNodeSize, 1000); }, kBTInvalidHeaderErr},
      {"nodeSize 256", [](std::string& f) { StoreU16(f.data() + bthdr::kNodeSize, 256); }, kBTInvalidHeaderErr},
      {"freeNodes = totalNodes", [](std::string& f) { StoreU32(f.data() + bthdr::kFreeNodes, 10); }, kBTInvalidHeaderErr},
      {"rootNode = totalNodes", [](std::string& f) { StoreU32(f.data() + bthdr::kRootNode, 10); }, kBTInvalidHeaderErr},
      {"firstLeafNode beyond", [](std::string& f) { StoreU32(f.data() + bthdr::kFirstLeafNode, 11); }, kBTInvalidHeaderErr},
      {"lastLeafNode beyond", [](std::string& f) { StoreU32(f.data() + bthdr::kLastLeafNode, 99); }, kBTInvalidHeaderErr},
      {"file of 511 bytes", [](std::string& f) { f.resize(511); }, kBTNoTreeOpenErr},
      {"node 0 not a header node", [](std::string& f) { f[kKind] = char(kLeafNode); }, kBTInvalidNodeErr},
      {"node 0 with a bLink", [](std::string& f) { StoreU32(f.data() + kBLink, 3); }, kBTInvalidNodeErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = SmallTreeFile();
    c.damage(f);
    MemoryTree tree;
    EXPECT_EQ(tree.Load(f, CompareIDKeysSmall), c.expected);
    // A control block may exist exactly when opening succeeded, and in both outcomes no block may
    // stay held, so the early error exits have to release the header node too.
    EXPECT_EQ(tree.BTCB() != nullptr, c.expected == kNoErr);
    EXPECT_EQ(tree.Outstanding(), 0);
  }
}

TEST(BTreeOpen, LongKeysBringBigAndVariableIndexKeys) {
  std::string f = SmallTreeFile(4096);
  // The file was made with one-byte key lengths. Storing a maximum of 516, which one byte cannot
  // express, together with cleared attributes forces the opening code to derive both bits from the
  // key length.
  StoreU16(f.data() + bthdr::kMaxKeyLength, 516);
  StoreU32(f.data() + bthdr::kAttributes, 0);
  MemoryTree tree;
  ASSERT_EQ(tree.Load(f, CompareIDKeysSmall), kNoErr);
  EXPECT_EQ(tree.BTCB()->attributes & (kBTBigKeysMask | kBTVariableIndexKeysMask),
            kBTBigKeysMask | kBTVariableIndexKeysMask);
}

TEST(BTreeOpen, ReopeningAnOpenTreeOnlyChangesItsKeyOrder) {
  MemoryTree tree;
  // The tree starts without a key order. The first insert has no other key to be compared with and
  // succeeds, but the second insert and the search need a comparison and fail with kParamErr.
  ASSERT_EQ(tree.Create(512, 37, 0, 4, nullptr), kNoErr);
  EXPECT_EQ(tree.BTCB()->keyCompareProc, nullptr);
  EXPECT_EQ(InsertID(tree, 1, "x"), kNoErr);     // an empty tree needs no order
  EXPECT_EQ(InsertID(tree, 2, "y"), kParamErr);  // without a key order nothing can be placed
  EXPECT_EQ(SearchID(tree, 1), kParamErr);
  ASSERT_EQ(tree.Open(CompareIDKeysSmall), kNoErr);
  EXPECT_EQ(tree.BTCB()->keyCompareProc, CompareIDKeysSmall);
  // A null order on a reopen means "keep the present one", so the order set by the previous call
  // survives and the insert that failed before now works.
  ASSERT_EQ(tree.Open(nullptr), kNoErr);
  EXPECT_EQ(tree.BTCB()->keyCompareProc, CompareIDKeysSmall);
  EXPECT_EQ(InsertID(tree, 2, "y"), kNoErr);
  EXPECT_EQ(SearchID(tree, 1), kNoErr);
  EXPECT_EQ(tree.Outstanding(), 0);
}

TEST(BTreeHeader, WrittenOnlyWhenChangedAndOnFlushOrClose) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 4, CompareIDKeysSmall), kNoErr);
  ASSERT_EQ(tree.Flush(), kNoErr);
  // Clearing the record of changed releases separates the two flushes: the first may write the
  // header, the second has nothing new and must release no block as changed.
  tree.changedReleases.clear();
  ASSERT_EQ(tree.Flush(), kNoErr);
  EXPECT_TRUE(tree.changedReleases.empty());
  ASSERT_EQ(InsertID(tree, 7, "seven"), kNoErr);
  // The leaf count lives in the control block until a flush or close, so the stored header still
  // says 0 after the insert and says 1 after the close.
  EXPECT_EQ(LoadU32(tree.Storage().data() + bthdr::kLeafRecords), 0u);  // not yet
  ASSERT_EQ(tree.Close(), kNoErr);
  EXPECT_EQ(LoadU32(tree.Storage().data() + bthdr::kLeafRecords), 1u);
  EXPECT_EQ(LoadU16(tree.Storage().data() + bthdr::kTreeDepth), 1u);
}

TEST(BTreeHeader, AFailedHeaderWriteKeepsTheTreeOpenAndReportsTheError) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 4, CompareIDKeysSmall), kNoErr);
  ASSERT_EQ(InsertID(tree, 7, "seven"), kNoErr);
  // The close has to write the changed header, and that release now fails. The control block must
  // survive with its changes, since otherwise the second close would have nothing left to write.
  tree.failChangedRelease = kIOErr;
  EXPECT_EQ(tree.Close(), kIOErr);
  EXPECT_NE(tree.BTCB(), nullptr);
  tree.failChangedRelease = kNoErr;
  EXPECT_EQ(tree.Close(), kNoErr);
}

TEST(BTreeMap, HeaderMapOf512ByteNodesCovers2048NodesThenAMapNodeFollows) {
  MemoryTree tree;
  // The header's map record is 256 bytes, so 2048 nodes use up its bits exactly and no map node is
  // needed yet. Node 2049 of the file, number 2048, has no bit there; it becomes the map node
  // itself, which is why the free count stays at 2047.
  ASSERT_EQ(tree.Create(512, 37, 0, 2048, CompareIDKeysSmall), kNoErr);
  BTreeControlBlock* btcb = tree.BTCB();
  EXPECT_EQ(btcb->freeNodes, 2047u);
  ASSERT_EQ(ExtendTree(btcb, 2049), kNoErr);
  EXPECT_EQ(btcb->totalNodes, 2049u);
  EXPECT_EQ(btcb->freeNodes, 2047u);  // the new node is the map node
  EXPECT_EQ(btcb->lastUsedNode, 2048u);
  ASSERT_EQ(tree.Flush(), kNoErr);
  const uint8_t* header = tree.Storage().data();
  EXPECT_EQ(FLink(header), 2048u);
  const uint8_t* map = header + 2048 * 512;
  EXPECT_EQ(Kind(map), kMapNode);
  EXPECT_EQ(NumRecords(map), 1);
  EXPECT_EQ(RecordOffset(map, 512, 0), 14);
  // The map record runs from 14 to 506, so one map node of this size covers 492 * 8 = 3936 nodes.
  // Its first bit stands for node 2048.
  EXPECT_EQ(RecordOffset(map, 512, 1), 512 - 6);
  EXPECT_EQ(map[14], 0x80);  // its own bit, the first of its record
  const TreeReport report = CheckTree(tree);
  EXPECT_TRUE(report.ok()) << report.Describe();
  EXPECT_EQ(report.mapNodes, 1u);
}

TEST(BTreeMap, AllocationTakesTheLowestFreeNodeAndStopsAtTotalNodes) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 4, CompareIDKeysSmall), kNoErr);
  BTreeControlBlock* btcb = tree.BTCB();
  uint32_t n = 0;
  // Node 0 is the header, so a tree of four nodes hands out 1, 2 and 3. The map still has clear
  // bits after them, but they lie beyond totalNodes and count as no free node.
  for (uint32_t expected : {1u, 2u, 3u}) {
    ASSERT_EQ(AllocateNode(btcb, &n), kNoErr);
    EXPECT_EQ(n, expected);
  }
  EXPECT_EQ(btcb->freeNodes, 0u);
  EXPECT_EQ(AllocateNode(btcb, &n), kBTNoFreeNodeErr);
  // Freeing a node in the middle makes it the lowest clear bit again, so the next allocation
  // returns 2.
  ASSERT_EQ(FreeNode(btcb, 2), kNoErr);
  EXPECT_EQ(btcb->freeNodes, 1u);
  ASSERT_EQ(AllocateNode(btcb, &n), kNoErr);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(tree.Outstanding(), 0);
}

TEST(BTreeMap, AFullMapEndsTheWalk) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 2048, CompareIDKeysSmall), kNoErr);
  BTreeControlBlock* btcb = tree.BTCB();
  uint32_t n = 0;
  // With 2048 nodes every bit of the header's map belongs to a real node. Once all are set, the
  // search runs off the end of the chain and finds no further map node, which is a different error
  // from meeting a clear bit beyond totalNodes.
  for (uint32_t i = 1; i < 2048; ++i) ASSERT_EQ(AllocateNode(btcb, &n), kNoErr);
  EXPECT_EQ(AllocateNode(btcb, &n), kBTNoMoreMapNodesErr);
  EXPECT_EQ(tree.Outstanding(), 0);
}

TEST(BTreeMap, ChainToANodeThatIsNoMapNodeIsRefused) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 3000, CompareIDKeysSmall), kNoErr);
  ASSERT_EQ(InsertID(tree, 1, "leaf"), kNoErr);
  ASSERT_EQ(tree.Flush(), kNoErr);
  // Extending a one-node file to 3000 nodes put the map node at node 1.
  EXPECT_EQ(FLink(tree.Storage().data()), 1u);
  // The header's forward link now leads to the leaf. Freeing node 2500 needs the second map
  // record, since the header covers 0 to 2047, so the walk has to follow the link and check the
  // kind of node it reaches.
  SetFLink(tree.Storage().data(), tree.BTCB()->rootNode);
  EXPECT_EQ(FreeNode(tree.BTCB(), 2500), kBTBadMapNodeErr);
  EXPECT_EQ(tree.Outstanding(), 0);
}

TEST(BTreeMap, ALoopInTheMapChainEndsWithAnErrorInsteadOfWalkingForever) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 2049, CompareIDKeysSmall), kNoErr);
  ASSERT_EQ(tree.Flush(), kNoErr);
  uint8_t* file = tree.Storage().data();
  const uint32_t mapNode = FLink(file);
  ASSERT_NE(mapNode, 0u);
  // The damage is written straight into the storage behind the open tree, after a flush, so the
  // next walk of the chain meets it.
  SetFLink(file + mapNode * 512, mapNode);  // the map node names itself as the next one
  BTreeControlBlock* btcb = tree.BTCB();
  // Walks to the end of the map: the last used node, the extension, the reservation.
  EXPECT_EQ(BTreeFindLastUsedNode(tree.GetFCB()), kBTInvalidNodeErr);
  // The extension has to fail before it raises the node count; the total checked next is still the
  // old one.
  EXPECT_EQ(ExtendTree(btcb, 3000), kBTInvalidNodeErr);
  EXPECT_EQ(btcb->totalNodes, 2049u);
  // A full map whose chain loops: allocation ends as well.
  memset(file + bthdr::kMapRecordOffset, 0xFF, 512 - 8 - bthdr::kMapRecordOffset);
  // 512 - 20 = 492 bytes is the whole map record of the map node, from offset 14 up to 506, so no
  // clear bit can stop the search before it goes round the loop.
  memset(file + mapNode * 512 + 14, 0xFF, 512 - 20);
  uint32_t n = 0;
  EXPECT_EQ(AllocateNode(btcb, &n), kBTInvalidNodeErr);
  EXPECT_EQ(tree.Outstanding(), 0);
}

TEST(BTreeMap, LastUsedNodeFollowsTheMap) {
  MemoryTree tree;
  ASSERT_EQ(tree.Create(512, 37, 0, 40, CompareIDKeysSmall), kNoErr);
  BTreeControlBlock* btcb = tree.BTCB();
  uint32_t n = 0;
  // Nine allocations take nodes 1 to 9. Freeing node 4 leaves 9 as the last used node, but freeing
  // 9 itself only marks the value as unknown instead of searching for the new one.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(AllocateNode(btcb, &n), kNoErr);
  EXPECT_EQ(btcb->lastUsedNode, 9u);
  ASSERT_EQ(FreeNode(btcb, 4), kNoErr);
  EXPECT_FALSE(btcb->flags & kBTLastUsedUnknown);
  ASSERT_EQ(FreeNode(btcb, 9), kNoErr);
  EXPECT_TRUE(btcb->flags & kBTLastUsedUnknown);
  // The stored value is spoiled first, so the 8 found below can come only from reading the map,
  // where nodes 5 to 8 are still set.
  btcb->lastUsedNode = 0;
  ASSERT_EQ(BTreeFindLastUsedNode(tree.GetFCB()), kNoErr);
  EXPECT_EQ(btcb->lastUsedNode, 8u);
  EXPECT_EQ(BTreeFindLastUsedNode(nullptr), kParamErr);
}

// Damage to one field of the leaf of a one-leaf tree, found when the leaf is fetched.
struct NodeDamage {
  const char* what;
  void (*damage)(uint8_t* leaf);
};

TEST(BTreeNodes, ANodeThatFailsValidationIsDiscardedAndReportedInvalid) {
  const uint32_t size = 512;
  // Each record here takes 10 bytes: a 5-byte key padded to 6 and 4 bytes of data. That makes a
  // stored key length of 30 overrun its record. With five records the offset table starts at 512 -
  // 12 = 500, so a free space offset of 502 lies inside it, and the record count of 63 is one more
  // than 498 / 8 allows.
  const NodeDamage cases[] = {
      {"fLink beyond the file", [](uint8_t* n) { SetFLink(n, 10); }},
      {"bLink beyond the file", [](uint8_t* n) { SetBLink(n, 77); }},
      {"unknown kind", [](uint8_t* n) { SetKind(n, 5); }},
      {"leaf of height 2", [](uint8_t* n) { SetHeight(n, 2); }},
      {"no records", [](uint8_t* n) { SetNumRecords(n, 0); }},
      {"more records than fit", [](uint8_t* n) { SetNumRecords(n, (512 - 14) / 8 + 1); }},
      {"odd offset", [](uint8_t* n) { SetRecordOffset(n, size, 1, uint16_t(RecordOffset(n, size, 1) + 1)); }},
      {"record 0 below the descriptor", [](uint8_t* n) { SetRecordOffset(n, size, 0, 12); }},
      {"offsets out of order", [](uint8_t* n) { SetRecordOffset(n, size, 2, RecordOffset(n, size, 1)); }},
      {"free space inside the offset table",
       [](uint8_t* n) { SetRecordOffset(n, size, NumRecords(n), uint16_t(size - 2 * NumRecords(n))); }},
      {"offset past the node", [](uint8_t* n) { SetRecordOffset(n, size, NumRecords(n), 0xFFFE); }},
      {"record shorter than its key", [](uint8_t* n) { n[RecordOffset(n, size, 1)] = 30; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryTree tree;
    ASSERT_EQ(tree.Create(size, 37, 0, 10, CompareIDKeysSmall), kNoErr);
    for (uint32_t id = 1; id <= 5; ++id) ASSERT_EQ(InsertID(tree, id, "data"), kNoErr);
    const uint32_t leaf = tree.BTCB()->rootNode;
    c.damage(tree.Storage().data() + leaf * size);
    EXPECT_EQ(SearchID(tree, 3), kBTInvalidNodeErr);
    // Checked right after the search and before the two fetches below, which would each meet the
    // same damaged leaf again.
    EXPECT_EQ(tree.discards, 1);
    BTreeIterator it;
    EXPECT_EQ(BTreeIterateRecord(tree.GetFCB(), kBTreeFirstRecord, &it, nullptr, nullptr), kBTInvalidNodeErr);
    EXPECT_EQ(it.node, 0u);
    BTreeNode node;
    EXPECT_EQ(GetNode(tree.BTCB(), leaf, &node), kBTInvalidNodeErr);
    EXPECT_EQ(tree.Outstanding(), 0);
  }
  MemoryTree tree;
  ASSERT_EQ(tree.Create(size, 37, 0, 10, CompareIDKeysSmall), kNoErr);
  BTreeNode node;
  EXPECT_EQ(GetNode(tree.BTCB(), 10, &node), kBTInvalidNodeErr);  // beyond totalNodes
}

}  // namespace
}  // namespace bwtest
