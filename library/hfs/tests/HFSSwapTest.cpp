// Structure swapping: malformed nodes refused with their status, the limits of keys and records,
// the node checks as trees use them, and the volume headers, master directory blocks and
// resource-map entries converted and back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "hfs/ExtentRecords.h"
#include "Fixtures.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSSwap.h"
#include "hfs/HFSKeySwap.h"
#include "hfs/HFSRecordSwap.h"
#include "btree/HFSNodeCheck.h"
#include "MemoryTree.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

using namespace btnode;
using Bytes = std::string;

// The pointer goes stale when the string is resized or assigned anew.
uint8_t* U8(Bytes& b, size_t offset = 0) { return reinterpret_cast<uint8_t*>(b.data()) + offset; }

// Host-order builders of HFS Plus catalog keys and records.
Bytes CatalogKey(uint32_t parent, const std::u16string& name) {
  // The key has a 2-byte length, a 4-byte parent and a 2-byte name length before the name. The
  // length does not count itself: "Vol" makes a key of 14 bytes with length 12.
  Bytes k(8 + 2 * name.size(), '\0');
  StoreU16(U8(k), uint16_t(6 + 2 * name.size()));
  StoreU32(U8(k, hfskey::kPlusCatParentID), parent);
  StoreU16(U8(k, hfskey::kPlusCatNameLength), uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(U8(k, hfskey::kPlusCatName + 2 * i), name[i]);
  return k;
}

// Sets fields of both 16 and 32 bits to values that differ from their swapped form, so a field
// missed in one direction shows in the comparisons.
Bytes FolderRecord(uint32_t id) {
  Bytes r(hfspluscat::kFolderRecordSize, '\0');
  StoreU16(U8(r), uint16_t(hfspluscat::kFolderRecord));
  StoreU32(U8(r, hfspluscat::kFolderValence), 3);
  StoreU32(U8(r, hfspluscat::kFolderID), id);
  StoreU32(U8(r, hfspluscat::kCreateDate), 0xB0000001);
  StoreU16(U8(r, hfspluscat::kFileMode), 040755);
  StoreU16(U8(r, hfspluscat::kUserInfo + finderinfo::kFlags), 0x4000);
  return r;
}

// The data fork of 5000 bytes takes two blocks of 4096, starting at block 100.
Bytes FileRecord(uint32_t id) {
  Bytes r(hfspluscat::kFileRecordSize, '\0');
  StoreU16(U8(r), uint16_t(hfspluscat::kFileRecord));
  StoreU32(U8(r, hfspluscat::kFileID), id);
  StoreU32(U8(r, hfspluscat::kUserInfo + finderinfo::kFileType), FourCC("TEXT"));
  HFSPlusForkData fork;
  fork.logicalSize = 5000;
  fork.totalBlocks = 2;
  fork.extents[0] = {100, 2};
  StoreHFSPlusForkData(U8(r, hfspluscat::kDataFork), fork);
  return r;
}

// Ten fixed bytes and two per character, so the thread for "Vol" has 16 bytes. Building names that
// are too long is left possible for the tests of the limit.
Bytes ThreadRecord(int16_t type, uint32_t parent, const std::u16string& name) {
  Bytes r(hfspluscat::kThreadMinSize + 2 * name.size(), '\0');
  StoreU16(U8(r), uint16_t(type));
  StoreU32(U8(r, hfspluscat::kThreadParentID), parent);
  StoreU16(U8(r, hfspluscat::kThreadNameLength), uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(U8(r, hfspluscat::kThreadName + 2 * i), name[i]);
  return r;
}

constexpr uint32_t kNodeSize = 4096;

// A node in host order holding records (each key + data, keys of even size).
Bytes MakeNode(int8_t kind, uint8_t height, const std::vector<std::pair<Bytes, Bytes>>& records) {
  Bytes node(kNodeSize, '\0');
  InitNode(U8(node), kNodeSize, kind, height);
  for (const auto& [key, data] : records) {
    // Opening the gap at the current record count appends, so records keep the order given. The
    // loop relies on the call raising that count.
    uint8_t* p = OpenRecordGap(U8(node), kNodeSize, NumRecords(U8(node)), uint32_t(key.size() + data.size()));
    EXPECT_NE(p, nullptr);
    memcpy(p, key.data(), key.size());
    memcpy(p + key.size(), data.data(), data.size());
  }
  return node;
}

// The four records cover a folder, a file and both thread types. They start at 14, 116, 140 and
// 412, and free space at 446: the first, for example, is a 14-byte key and 88 bytes of folder. The
// damage cases address fields by these key sizes, so a changed name here moves their targets.
Bytes CatalogLeaf() {
  return MakeNode(kLeafNode, 1, {
      {CatalogKey(1, u"Vol"), FolderRecord(2)},
      {CatalogKey(2, u""), ThreadRecord(hfspluscat::kFolderThreadRecord, 1, u"Vol")},
      {CatalogKey(2, u"file.txt"), FileRecord(16)},
      {CatalogKey(16, u""), ThreadRecord(hfspluscat::kFileThreadRecord, 2, u"file.txt")},
  });
}

// The last argument of the swap chooses the direction, false for disk to host. Node count and
// height limit are what links and height are checked against.
StatusCode ToHost(Bytes& node, uint32_t fileID, bool validate = true, uint32_t nodeCount = 10,
                  uint32_t heightLimit = 2) {
  return SwapBTreeNode(node.data(), true, fileID, nodeCount, heightLimit, kNodeSize, validate, false, false,
                       false, false, false);
}

// The node must be sound in host order, as validation is on in this direction too.
StatusCode ToDisk(Bytes& node, uint32_t fileID) {
  return SwapBTreeNode(node.data(), true, fileID, 10, 2, kNodeSize, true, false, false, false, false, true);
}

// Offset of record i in a disk-order node.
uint32_t DiskOffset(const Bytes& node, uint32_t i) {
  // The offset table grows backwards from the node's end: record 0 has the last two bytes, record
  // 1 the two before. The entry after the last record gives the start of free space, for four
  // records at kNodeSize - 10.
  return LoadBE16(node.data() + kNodeSize - 2 * (i + 1));
}

struct Malformed {
  const char* what;
  // Works on big-endian fields, so offsets and lengths have to be read and written in disk order
  // here.
  std::function<void(Bytes&)> damage;  // applied to the disk-order node
  StatusCode expected;
};

TEST(SwapNodes, MalformedCatalogNodesAreRefused) {
  Bytes host = CatalogLeaf();
  Bytes disk = host;
  ASSERT_EQ(ToDisk(disk, hfsid::kCatalogFileID), kNoErr);
  // Ten nodes are numbered 0 to 9, so link 10 is the first bad one. 2042 records need 2043
  // offsets, 4086 bytes, but 4082 remain behind the 14-byte descriptor. Record 0 at 12 would lie
  // inside that descriptor. A longest name of 255 gives key length 6 + 510 = 516. The thread in
  // record 1 has 16 bytes of content, far short of a file record's 248, and a name of 40 in record
  // 3 would need 90 of its 26 bytes.
  const std::vector<Malformed> cases = {
      {"intact", [](Bytes&) {}, kNoErr},
      {"fLink beyond the node count", [](Bytes& n) { StoreBE32(U8(n, kFLink), 10); }, kBTInvalidNodeErr},
      {"bLink beyond the node count", [](Bytes& n) { StoreBE32(U8(n, kBLink), 99); }, kBTInvalidNodeErr},
      {"height above the tree depth", [](Bytes& n) { n[kHeight] = 3; }, kBTInvalidNodeErr},
      {"kind 3", [](Bytes& n) { n[kKind] = 3; }, kBTInvalidNodeErr},
      {"kind -2", [](Bytes& n) { n[kKind] = char(-2); }, kBTInvalidNodeErr},
      {"more records than the offset table holds", [](Bytes& n) { StoreBE16(U8(n, kNumRecords), 2042); }, kBTInvalidNodeErr},
      {"record 0 at 12", [](Bytes& n) { StoreBE16(U8(n, kNodeSize - 2), 12); }, kBTInvalidNodeErr},
      {"odd offset", [](Bytes& n) { StoreBE16(U8(n, kNodeSize - 4), uint16_t(DiskOffset(n, 1) + 1)); }, kBTInvalidNodeErr},
      {"offset at the node size", [](Bytes& n) { StoreBE16(U8(n, kNodeSize - 10), kNodeSize); }, kBTInvalidNodeErr},
      {"offsets not rising", [](Bytes& n) { StoreBE16(U8(n, kNodeSize - 6), uint16_t(DiskOffset(n, 0))); }, kBTInvalidNodeErr},
      {"key length above 516", [](Bytes& n) { StoreBE16(U8(n, DiskOffset(n, 0)), 518); }, kBTInvalidNodeErr},
      {"key length not 6 + 2 x name length", [](Bytes& n) { StoreBE16(U8(n, DiskOffset(n, 0)), 10); }, kBTInvalidNodeErr},
      {"name of 256 characters", [](Bytes& n) { StoreBE16(U8(n, DiskOffset(n, 0) + 6), 256); }, kBTInvalidNodeErr},
      {"unknown record type", [](Bytes& n) { StoreBE16(U8(n, DiskOffset(n, 0) + 14), 7); }, kBTInvalidNodeErr},
      {"thread read as a file record", [](Bytes& n) { StoreBE16(U8(n, DiskOffset(n, 1) + 8), 2); }, kBTInvalidNodeErr},
      {"thread name beyond its record", [](Bytes& n) { StoreBE16(U8(n, DiskOffset(n, 3) + 8 + 8), 40); }, kBTInvalidNodeErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, because a refused node may be left partly swapped.
    Bytes node = disk;
    c.damage(node);
    // The height limit is 1 here, just enough for a leaf.
    EXPECT_EQ(ToHost(node, hfsid::kCatalogFileID, true, 10, 1), c.expected);
    // The bytes are compared on success alone; after a failure nothing is promised about them.
    if (c.expected == kNoErr) {
      EXPECT_TRUE(node == host);
    }
  }
}

TEST(SwapNodes, OffsetsAreCheckedOnlyWhenAskedTo) {
  Bytes node = CatalogLeaf();
  ASSERT_EQ(ToDisk(node, hfsid::kCatalogFileID), kNoErr);
  // Puts record 0 at 12, inside the descriptor, where the offset check must object.
  StoreBE16(U8(node, kNodeSize - 2), 12);
  Bytes copy = node;
  EXPECT_EQ(SwapRecordOffsets(U8(copy), kNodeSize, 4, true, kSwapDiskToHost), kBTInvalidNodeErr);
  EXPECT_EQ(RecordOffset(U8(copy), kNodeSize, 0), 12);  // swapped all the same
  copy = node;
  // Without the check the same bad offset is converted and accepted.
  EXPECT_EQ(SwapRecordOffsets(U8(copy), kNodeSize, 4, false, kSwapDiskToHost), kNoErr);
  EXPECT_EQ(RecordOffset(U8(copy), kNodeSize, 0), 12);
  // The record count is tested even with the offset check off, since it decides how far the table
  // reaches and so which bytes are swapped.
  EXPECT_EQ(SwapRecordOffsets(U8(copy), kNodeSize, 2042, false, kSwapDiskToHost), kBTInvalidNodeErr);
  EXPECT_EQ(SwapRecordOffsets(U8(copy), kNodeSize, 4, false, 2), kInvalidArgumentErr);

  // The record walk refuses a record reaching past the node whatever the validation.
  Bytes host = CatalogLeaf();
  // Entry 4 is the free-space offset and thereby the end of record 3, which now lies past the 4096
  // bytes.
  SetRecordOffset(U8(host), kNodeSize, 4, 5000);
  EXPECT_EQ(SwapHFSPlusNodeRecords(host.data(), hfsid::kCatalogFileID, kNodeSize, false, false, false,
                                   kSwapHostToDisk),
            kBTInvalidNodeErr);
  // Records forced to be read as index records: key and child pointer only.
  host = CatalogLeaf();
  EXPECT_EQ(SwapHFSPlusNodeRecords(host.data(), hfsid::kCatalogFileID, kNodeSize, false, true, false,
                                   kSwapHostToDisk),
            kNoErr);
  // An untouched leaf to compare with, as the other one has been changed in place.
  Bytes leaf = CatalogLeaf();
  // 14 bytes of descriptor and 14 of key come before the content. A leaf swap would have treated
  // these four bytes as two 16-bit fields; here they are reversed as one word.
  EXPECT_EQ(LoadBE32(U8(host, 14 + 14)), LoadU32(U8(leaf, 14 + 14)));  // swapped as a pointer
  EXPECT_EQ(LoadU32(U8(host, 14 + 14 + 4)), 3u);  // the valence stays: not a pointer
}

TEST(SwapNodes, ExtentsAndAttributesNodesAreChecked) {
  // An extents leaf: key {10, data fork, file 20, start 0} and its 8 extents.
  Bytes extentKey(12, '\0');
  // Length 10 for a key of 12 bytes, the length field not counted.
  StoreU16(U8(extentKey), 10);
  StoreU32(U8(extentKey, hfskey::kPlusExtFileID), 20);
  // Eight extents of 8 bytes; those after the first are zero.
  Bytes extents(64, '\0');
  StoreU32(U8(extents), 300);
  StoreU32(U8(extents, 4), 7);
  const Bytes extentsLeaf = MakeNode(kLeafNode, 1, {{extentKey, extents}});
  // An attributes leaf: an inline attribute "ab" of 6 bytes.
  Bytes attrKey(18, '\0');
  // The length is 12 + 2 x 2 = 16, and with its own two bytes the key takes 18.
  StoreU16(U8(attrKey), 16);
  StoreU32(U8(attrKey, hfskey::kAttrFileID), 21);
  StoreU16(U8(attrKey, hfskey::kAttrNameLength), 2);
  StoreU16(U8(attrKey, hfskey::kAttrName), 'a');
  StoreU16(U8(attrKey, hfskey::kAttrName + 2), 'b');
  // A 16-byte head and six bytes of value. The value is a byte string and must come through
  // unswapped.
  Bytes inlineData(22, '\0');
  StoreU32(U8(inlineData), hfsplusattr::kInlineDataRecord);
  StoreU32(U8(inlineData, hfsplusattr::kInlineSize), 6);
  memcpy(U8(inlineData, 16), "value!", 6);
  const Bytes attributesLeaf = MakeNode(kLeafNode, 1, {{attrKey, inlineData}});

  struct Case {
    const char* what;
    const Bytes* node;
    uint32_t fileID;
    std::function<void(Bytes&)> damage;
    StatusCode expected;
  };
  const uint32_t r0 = 14;  // the first record starts right after the descriptor
  // The entry at kNodeSize - 4 ends record 0, so writing 14 + 12 + 62 there shortens its extents
  // to 62 bytes, where 64 are needed. Inline size 7 is one more than the six bytes present. In the
  // last row the bad record type goes unnoticed, because for file ID 5 the descriptor and offsets
  // are converted but the records are not looked at.
  const std::vector<Case> cases = {
      {"extents intact", &extentsLeaf, 3, [](Bytes&) {}, kNoErr},
      {"extents key length 11", &extentsLeaf, 3, [&](Bytes& n) { StoreBE16(U8(n, r0), 11); }, kBTInvalidNodeErr},
      {"extent record of 62 bytes", &extentsLeaf, 3, [&](Bytes& n) { StoreBE16(U8(n, kNodeSize - 4), 14 + 12 + 62); }, kBTInvalidNodeErr},
      {"attributes intact", &attributesLeaf, 8, [](Bytes&) {}, kNoErr},
      {"attribute name of 128 characters", &attributesLeaf, 8, [&](Bytes& n) { StoreBE16(U8(n, r0 + 12), 128); }, kBTInvalidNodeErr},
      {"attribute key length 11", &attributesLeaf, 8, [&](Bytes& n) { StoreBE16(U8(n, r0), 11); }, kBTInvalidNodeErr},
      {"inline data beyond its record", &attributesLeaf, 8, [&](Bytes& n) { StoreBE32(U8(n, r0 + 18 + 12), 7); }, kBTInvalidNodeErr},
      {"unknown attribute record type", &attributesLeaf, 8, [&](Bytes& n) { StoreBE32(U8(n, r0 + 18), 0x40); }, kBTInvalidNodeErr},
      {"other file IDs swap no records", &attributesLeaf, 5, [&](Bytes& n) { StoreBE32(U8(n, r0 + 18), 0x40); }, kNoErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes node = *c.node;
    // The same file ID is used both ways, so the records are either swapped twice or not at all.
    ASSERT_EQ(ToDisk(node, c.fileID), kNoErr);
    c.damage(node);
    EXPECT_EQ(ToHost(node, c.fileID), c.expected);
    // The row for other file IDs succeeds as well, but its node was changed and cannot equal the
    // original.
    if (std::string(c.what).find("intact") != std::string::npos) {
      EXPECT_TRUE(node == *c.node);
    }
  }
}

TEST(SwapNodes, IndexHeaderAndMapNodes) {
  // Index records: key and child pointer; forcing a leaf to be read as index swaps pointers.
  Bytes child(4, '\0');
  StoreU32(U8(child), 77);
  // Child 77 lies beyond the ten nodes that ToHost names and is still accepted: the node count
  // limits the sibling links, not the child pointers.
  const Bytes index = MakeNode(kIndexNode, 2, {{CatalogKey(1, u"Vol"), child}, {CatalogKey(2, u"b"), child}});
  Bytes node = index;
  ASSERT_EQ(ToDisk(node, hfsid::kCatalogFileID), kNoErr);
  EXPECT_EQ(LoadBE32(U8(node, 14 + 14)), 77u);
  ASSERT_EQ(ToHost(node, hfsid::kCatalogFileID), kNoErr);
  EXPECT_TRUE(node == index);
  // An index record without room for its pointer.
  ASSERT_EQ(ToDisk(node, hfsid::kCatalogFileID), kNoErr);
  // Ends record 0 two bytes after its key, where the child pointer needs four.
  StoreBE16(U8(node, kNodeSize - 4), 14 + 14 + 2);
  EXPECT_EQ(ToHost(node, hfsid::kCatalogFileID), kBTInvalidNodeErr);

  // A map node: descriptor and offsets only; its record is a byte string.
  Bytes map(kNodeSize, '\0');
  InitNode(U8(map), kNodeSize, kMapNode, 0);
  SetNumRecords(U8(map), 1);
  // The single record runs from 14 to 4090, which is 4076 bytes, the kNodeSize - 20 compared
  // below. Two offsets take the last four bytes of the node.
  SetRecordOffset(U8(map), kNodeSize, 1, kNodeSize - 6);
  // A changing pattern, so that a swap of any width inside the record would be noticed.
  for (uint32_t i = 14; i < kNodeSize - 6; ++i) map[i] = char(i * 7);
  node = map;
  ASSERT_EQ(ToDisk(node, hfsid::kCatalogFileID), kNoErr);
  EXPECT_EQ(memcmp(node.data() + 14, map.data() + 14, kNodeSize - 20), 0);
  EXPECT_EQ(LoadBE16(U8(node, kNumRecords)), 1);
  ASSERT_EQ(ToHost(node, hfsid::kCatalogFileID), kNoErr);
  EXPECT_TRUE(node == map);
}

// A host-order node file of one header node, for the node checks.
TEST(NodeChecks, ConvertWithTheOpenTreesGeometryAndSetTheState) {
  MemoryTree tree;
  // The checks take node size and node count from the open tree, here 4096 bytes and 10 nodes.
  ASSERT_EQ(tree.Create(kNodeSize, 516, kBTBigKeysMask | kBTVariableIndexKeysMask, 10, CompareIDKeysBig), kNoErr);
  ASSERT_EQ(tree.Flush(), kNoErr);
  // The first node of the storage is the header node.
  const Bytes header(tree.Storage().begin(), tree.Storage().begin() + kNodeSize);
  Bytes node = header;
  BlockDescriptor block;
  // The block points into the string's own bytes, so the node must not be resized or replaced
  // while the block uses it.
  block.buffer = node.data();
  block.blockSize = kNodeSize;

  EXPECT_EQ(HFSNodeCheckCatalog(&tree, &block, kNodeCheckToDisk), kNoErr);
  // The state tells in which order the buffer is now, and a check must set it on success and on
  // failure.
  EXPECT_EQ(block.nodeCheckState, kNodeInDiskOrder);
  EXPECT_EQ(LoadBE32(U8(node, bthdr::kTotalNodes)), 10u);
  EXPECT_EQ(LoadBE16(U8(node, kNumRecords)), 3);

  // The header record alone: the descriptor and offsets stay in disk order.
  Bytes headerOnly = node;
  // Copied from the disk-order node, so that one can still be converted in full further down.
  block.buffer = headerOnly.data();
  EXPECT_EQ(HFSNodeCheckCatalog(&tree, &block, kNodeCheckHeaderOnly), kNoErr);
  // The state says host order although the descriptor and offsets are not converted, so after this
  // request it vouches for the header record alone.
  EXPECT_EQ(block.nodeCheckState, kNodeInHostOrder);
  EXPECT_EQ(LoadU32(U8(headerOnly, bthdr::kTotalNodes)), 10u);
  EXPECT_EQ(LoadBE16(U8(headerOnly, kNumRecords)), 3);
  // The last 8 bytes are four offsets: three records and the free space.
  EXPECT_EQ(memcmp(headerOnly.data() + kNodeSize - 8, node.data() + kNodeSize - 8, 8), 0);

  // Back to the node still in disk order, for the full conversion.
  block.buffer = node.data();
  EXPECT_EQ(HFSNodeCheckCatalog(&tree, &block, kNodeCheckToHost), kNoErr);
  EXPECT_EQ(block.nodeCheckState, kNodeInHostOrder);
  EXPECT_TRUE(node == header);

  // An unknown request is refused before the buffer changes; the comparison at the end of the test
  // depends on it.
  EXPECT_EQ(HFSNodeCheckCatalog(&tree, &block, 2), kInvalidArgumentErr);
  EXPECT_EQ(block.nodeCheckState, kNodeCheckFailed);
  // The size of the block, not the real size of the buffer, is held against the tree's node size.
  block.blockSize = 512;  // smaller than a node
  EXPECT_EQ(HFSNodeCheckCatalog(&tree, &block, kNodeCheckToDisk), kBTInvalidNodeErr);

  // A tree that was never opened has no geometry to convert by.
  MemoryTree closed;
  block.blockSize = kNodeSize;
  // Set to a good state so that the first check has to record the failure itself.
  block.nodeCheckState = kNodeInHostOrder;
  for (NodeCheckProc check : {HFSNodeCheckAttributes, HFSNodeCheckExtents, HFSNodeCheckCatalog,
                              HFSNodeCheckExtentsHFS, HFSNodeCheckCatalogHFS}) {
    EXPECT_EQ(check(&closed, &block, kNodeCheckToHost), kBTNoTreeOpenErr);
    EXPECT_EQ(block.nodeCheckState, kNodeCheckFailed);
  }
  // Holds for all the refused calls since the full conversion: none of them touched the node.
  EXPECT_TRUE(node == header);
}

TEST(SwapKeys, LimitsOfEachKeyKind) {
  struct Case {
    const char* what;
    std::function<StatusCode(Bytes&, uint16_t*)> swap;
    Bytes key;
    StatusCode expected;
    // The size of the whole key with its length field. It is expected to stay 0 when the key is
    // refused.
    uint16_t size;
  };
  auto plusCatalog = [](Bytes& k, uint16_t* s) { return SwapHFSPlusCatalogKey(k.data(), uint32_t(k.size()), s, kSwapHostToDisk); };
  auto attribute = [](Bytes& k, uint16_t* s) { return SwapAttributeKey(k.data(), uint32_t(k.size()), s, kSwapHostToDisk); };
  auto plusExtent = [](Bytes& k, uint16_t* s) { return SwapHFSPlusExtentKey(k.data(), uint32_t(k.size()), s, kSwapHostToDisk); };
  // HFS keys start with a one-byte length, which reads the same in both orders, so these swaps
  // take no direction.
  auto hfsLeaf = [](Bytes& k, uint16_t* s) { return SwapHFSCatalogKey(k.data(), uint32_t(k.size()), false, s); };
  auto hfsIndex = [](Bytes& k, uint16_t* s) { return SwapHFSCatalogKey(k.data(), uint32_t(k.size()), true, s); };
  auto hfsExtent = [](Bytes& k, uint16_t* s) { return SwapHFSExtentKey(k.data(), uint32_t(k.size()), s); };
  // Name length and key length are set independently so that they can contradict each other; the
  // bytes always suffice for the name.
  auto attrKey = [](uint32_t nameLength, uint32_t keyLength) {
    Bytes k(14 + 2 * nameLength, '\0');
    StoreU16(U8(k), uint16_t(keyLength));
    StoreU16(U8(k, hfskey::kAttrNameLength), uint16_t(nameLength));
    return k;
  };
  // The first byte of the name field is its length. The size is given separately, to cut a key
  // short of what its length claims.
  auto hfsKey = [](uint8_t keyLength, uint8_t nameLength, size_t size) {
    Bytes k(size, '\0');
    k[0] = char(keyLength);
    k[hfskey::kHFSCatName] = char(nameLength);
    return k;
  };
  Bytes longName = CatalogKey(2, std::u16string(256, u'x'));
  Bytes shortKey = CatalogKey(2, u"ab");
  // One byte less than the fixed part of a catalog key.
  shortKey.resize(7);
  Bytes truncated = CatalogKey(2, u"abcdef");
  // The length still says 18, so the key claims 20 bytes where 12 remain.
  truncated.resize(12);
  Bytes extentKey(12, '\0');
  StoreU16(U8(extentKey), 10);
  Bytes badExtentKey = extentKey;
  StoreU16(U8(badExtentKey), 12);
  Bytes hfsExtentKey(8, '\0');
  hfsExtentKey[0] = 7;
  Bytes badHfsExtentKey = hfsExtentKey;
  badHfsExtentKey[0] = 8;
  // The longest names give 2 + 516 = 518 and 2 + 266 = 268 bytes. An attribute name of 3 needs
  // length 18, not 20. An HFS leaf key needs 6 + n: with a name of 3 that is 9, so 8 is too short,
  // and 31 gives the largest, 37. An HFS key's size is rounded up to even, so length 6 takes 8
  // bytes and 7 are not enough. HFS index keys have the fixed length 37 whatever the name, so 36
  // is refused.
  const std::vector<Case> cases = {
      {"catalog name of 255", plusCatalog, CatalogKey(2, std::u16string(255, u'x')), kNoErr, 518},
      {"catalog name of 256", plusCatalog, longName, kBTInvalidNodeErr, 0},
      {"catalog empty name", plusCatalog, CatalogKey(2, u""), kNoErr, 8},
      {"catalog key shorter than 8 bytes", plusCatalog, shortKey, kBTInvalidNodeErr, 0},
      {"catalog key beyond its bytes", plusCatalog, truncated, kBTInvalidNodeErr, 0},
      {"attribute name of 127", attribute, attrKey(127, 266), kNoErr, 268},
      {"attribute name of 128", attribute, attrKey(128, 268), kBTInvalidNodeErr, 0},
      {"attribute length not 12 + 2n", attribute, attrKey(3, 20), kBTInvalidNodeErr, 0},
      {"attribute key under 16 bytes", attribute, attrKey(0, 12), kBTInvalidNodeErr, 0},
      {"extent key", plusExtent, extentKey, kNoErr, 12},
      {"extent key length 12", plusExtent, badExtentKey, kBTInvalidNodeErr, 0},
      {"HFS leaf key with a name of 31", hfsLeaf, hfsKey(37, 31, 38), kNoErr, 38},
      {"HFS leaf key with a name of 32", hfsLeaf, hfsKey(37, 32, 38), kBTInvalidNodeErr, 0},
      {"HFS key length 38", hfsLeaf, hfsKey(38, 3, 40), kBTInvalidNodeErr, 0},
      {"HFS leaf key shorter than its name", hfsLeaf, hfsKey(8, 3, 10), kBTInvalidNodeErr, 0},
      {"HFS leaf key of 7 bytes", hfsLeaf, hfsKey(6, 0, 7), kBTInvalidNodeErr, 0},
      {"HFS leaf key of 8 bytes", hfsLeaf, hfsKey(6, 0, 8), kNoErr, 8},
      {"HFS index key of 37", hfsIndex, hfsKey(37, 3, 38), kNoErr, 38},
      {"HFS index key of 36", hfsIndex, hfsKey(36, 3, 38), kBTInvalidNodeErr, 0},
      {"HFS key beyond its bytes", hfsIndex, hfsKey(37, 3, 30), kBTInvalidNodeErr, 0},
      {"HFS extent key", hfsExtent, hfsExtentKey, kNoErr, 8},
      {"HFS extent key length 8", hfsExtent, badHfsExtentKey, kBTInvalidNodeErr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each swap works in place, so the case keeps its key and a copy is converted.
    Bytes key = c.key;
    uint16_t size = 0;
    EXPECT_EQ(c.swap(key, &size), c.expected);
    EXPECT_EQ(size, c.size);
  }
  uint16_t size = 0;
  Bytes key = CatalogKey(2, u"x");
  // The keys are valid here, so the direction alone causes the refusal.
  EXPECT_EQ(SwapHFSPlusCatalogKey(key.data(), uint32_t(key.size()), &size, 2), kInvalidArgumentErr);
  EXPECT_EQ(SwapAttributeKey(key.data(), uint32_t(key.size()), &size, 3), kInvalidArgumentErr);
  EXPECT_EQ(SwapHFSPlusExtentKey(key.data(), uint32_t(key.size()), &size, 2), kInvalidArgumentErr);
}

TEST(SwapRecords, MinimumSizesAndRoundTrips) {
  struct Case {
    const char* what;
    std::function<StatusCode(void*, uint32_t, int32_t)> swap;
    uint32_t minimum;
  };
  // The functions that choose by record type take it as first argument; binding it gives them the
  // same form as the others in the table.
  auto hfsThread = [](void* r, uint32_t l, int32_t d) { return SwapHFSCatalogRecord(hfscat::kFileThreadRecord, r, l, d); };
  auto attrExtents = [](void* r, uint32_t l, int32_t d) { return SwapAttributeRecord(hfsplusattr::kExtentsRecord, r, l, d); };
  const std::vector<Case> cases = {
      {"folder", SwapHFSPlusFolderRecord, 88},
      {"file", SwapHFSPlusFileRecord, 248},
      {"thread with an empty name", SwapHFSPlusThreadRecord, 10},
      {"HFS folder", SwapHFSFolderRecord, 70},
      {"HFS file", SwapHFSFileRecord, 102},
      {"HFS thread", hfsThread, 46},
      {"attribute fork data", SwapAttrForkData, 88},
      {"attribute extents", attrExtents, 72},
      {"inline attribute of no bytes", SwapAttrInlineData, 16},
      {"HFS Plus extent record", SwapHFSPlusExtentRecord, 64},
      {"HFS extent record", SwapHFSExtentRecord, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes record(c.minimum, '\0');
    // Neighbouring bytes differ, so a swapped field never looks unchanged. The pattern fills the
    // type field too, and the single-record swaps accept it: they leave the type to their callers.
    for (uint32_t i = 0; i < c.minimum; ++i) record[i] = char(i * 13 + 1);
    // The swap reads this length, and the pattern would announce a name that the ten bytes cannot
    // hold. The minimum size identifies the case, as 10 and 16 occur once each in the table.
    if (c.minimum == 10) StoreU16(U8(record, 8), 0);  // empty thread name
    if (c.minimum == 16) StoreU32(U8(record, 12), 0);  // inline size 0
    const Bytes original = record;
    EXPECT_EQ(c.swap(record.data(), c.minimum - 1, kSwapHostToDisk), kBTInvalidNodeErr);
    // The size is checked before the first write, so a record that is too short comes back
    // unchanged.
    EXPECT_TRUE(record == original);
    EXPECT_EQ(c.swap(record.data(), c.minimum, 2), kInvalidArgumentErr);
    // Host to disk comes first, because the lengths set above are in host order and are read
    // before they are swapped.
    EXPECT_EQ(c.swap(record.data(), c.minimum, kSwapHostToDisk), kNoErr);
    EXPECT_TRUE(record != original);
    EXPECT_EQ(c.swap(record.data(), c.minimum, kSwapDiskToHost), kNoErr);
    EXPECT_TRUE(record == original);
  }
  // A thread's name length counts: 10 + 2n bytes, n at most 255.
  Bytes thread = ThreadRecord(3, 2, u"abc");
  // Three characters need 10 + 6 = 16 bytes, so 15 fall short.
  EXPECT_EQ(SwapHFSPlusThreadRecord(thread.data(), 15, kSwapHostToDisk), kBTInvalidNodeErr);
  EXPECT_EQ(SwapHFSPlusThreadRecord(thread.data(), 16, kSwapHostToDisk), kNoErr);
  // The last character shows that the swap reached the end of the name.
  EXPECT_EQ(LoadBE16(U8(thread, hfspluscat::kThreadName + 4)), u'c');
  Bytes longThread = ThreadRecord(3, 2, std::u16string(256, u'n'));
  // The record has room for all 256 characters, so it is the limit of 255 that refuses it.
  EXPECT_EQ(SwapHFSPlusThreadRecord(longThread.data(), uint32_t(longThread.size()), kSwapHostToDisk), kBTInvalidNodeErr);
  // Inline data must fit its stated size.
  Bytes inlineData(20, '\0');
  StoreU32(U8(inlineData, hfsplusattr::kInlineSize), 5);
  // 16 + 5 = 21 bytes are needed, one more than stated here.
  EXPECT_EQ(SwapAttrInlineData(inlineData.data(), 20, kSwapHostToDisk), kBTInvalidNodeErr);
  EXPECT_EQ(SwapAttrInlineData(inlineData.data(), 21, kSwapHostToDisk), kNoErr);
  // Unknown types.
  EXPECT_EQ(SwapHFSPlusCatalogRecord(5, thread.data(), 16, kSwapDiskToHost), kBTInvalidNodeErr);
  EXPECT_EQ(SwapHFSCatalogRecord(0x0500, thread.data(), 16, kSwapDiskToHost), kBTInvalidNodeErr);
  EXPECT_EQ(SwapAttributeRecord(0x11, thread.data(), 16, kSwapDiskToHost), kBTInvalidNodeErr);
}

TEST(SwapRecords, AnHFSThreadAloneAndWholeKeyCopies) {
  Bytes thread(46, '\0');
  for (size_t i = 0; i < thread.size(); ++i) thread[i] = char(i * 7 + 3);
  const Bytes original = thread;
  // Being too short has its own status here, unlike in the other record swaps.
  EXPECT_EQ(SwapHFSCatalogThread(thread.data(), 45, kSwapHostToDisk), kNameTooLongErrno);
  EXPECT_EQ(SwapHFSCatalogThread(thread.data(), 46, 2), kInvalidArgumentErr);
  EXPECT_TRUE(thread == original);
  ASSERT_EQ(SwapHFSCatalogThread(thread.data(), 46, kSwapHostToDisk), kNoErr);
  EXPECT_EQ(LoadU16(U8(thread)), SwapU16(LoadU16(original.data())));
  EXPECT_EQ(LoadU32(U8(thread, hfscat::kThreadParentID)), SwapU32(LoadU32(original.data() + hfscat::kThreadParentID)));
  // Bytes 2 to 9, between the record type and the parent ID.
  EXPECT_EQ(thread.substr(2, 8), original.substr(2, 8)) << "reserved bytes stay";
  EXPECT_EQ(thread.substr(14), original.substr(14)) << "the name stays";

  // A big key starts with a 16-bit length, the other kind with one byte. Neither counts itself, so
  // length 10 means 12 bytes and length 6 means 7.
  struct KeyCase {
    Bytes key;
    bool big;
    size_t room;
    size_t copied;
  };
  Bytes bigKey(12, 'k');
  StoreU16(U8(bigKey), 10);
  Bytes smallKey(7, 's');
  smallKey[0] = 6;
  const KeyCase keys[] = {
      {bigKey, true, 12, 12},
      {bigKey, true, 11, 0},   // does not fit: nothing copied
      {smallKey, false, 7, 7},
      {smallKey, false, 64, 7},
  };
  for (const KeyCase& k : keys) {
    // Filled with a mark that the keys do not contain, so bytes written beyond the key can be
    // seen.
    Bytes destination(k.room, '-');
    EXPECT_EQ(CopyBTreeKey(k.key.data(), k.big, destination.data(), destination.size()), k.copied);
    EXPECT_EQ(destination.substr(0, k.copied), k.key.substr(0, k.copied));
    EXPECT_EQ(destination.substr(k.copied), Bytes(k.room - k.copied, '-')) << "nothing written past the key";
  }
}

TEST(SwapRecords, FinderInfoAndExtendedFinderInfo) {
  Bytes record = FileRecord(16);
  // The extended Finder info gets a pattern and a host-order word, and neither may be altered by
  // the swap.
  memset(U8(record, hfspluscat::kFinderInfo), 0xA5, 8);
  StoreU32(U8(record, hfspluscat::kFinderInfo + 8), 0x01020304);
  const Bytes original = record;
  ASSERT_EQ(SwapHFSPlusFileRecord(record.data(), uint32_t(record.size()), kSwapHostToDisk), kNoErr);
  EXPECT_EQ(LoadBE32(U8(record, hfspluscat::kUserInfo + finderinfo::kFileType)), FourCC("TEXT"));
  // All 16 bytes are compared, including the word that a swap would have reversed.
  EXPECT_EQ(memcmp(record.data() + hfspluscat::kFinderInfo, original.data() + hfspluscat::kFinderInfo, 16), 0);
  EXPECT_EQ(LoadBE64(U8(record, hfspluscat::kDataFork)), 5000u);
  EXPECT_EQ(LoadBE32(U8(record, hfspluscat::kDataFork + hfsplusfork::kExtents)), 100u);

  Bytes folderInfo(16, '\0');
  // Sixteen different bytes, so that 16-bit and 32-bit swaps leave different results.
  for (int i = 0; i < 16; ++i) folderInfo[i] = char(i + 1);
  Bytes words = folderInfo;
  SwapFinderInfoWords(words.data());
  Bytes folder = folderInfo;
  EXPECT_EQ(SwapFinderInfo(folder.data(), false, kSwapDiskToHost), kNoErr);
  EXPECT_TRUE(folder == words);  // rectangle, flags and location: seven 16-bit words
  // Seven words are 14 bytes; the last two stay as they were.
  EXPECT_EQ(folder.substr(14), folderInfo.substr(14));
  Bytes file = folderInfo;
  SwapFndrFileInfo(file.data());
  // For a file the first four bytes are one 32-bit type, where a folder has two 16-bit words of
  // its rectangle.
  EXPECT_EQ(LoadU32(U8(file)), LoadBE32(U8(folderInfo)));
  EXPECT_EQ(SwapFinderInfo(file.data(), true, 2), kInvalidArgumentErr);
}

TEST(SwapHeaders, VolumeHeadersOfTheMacMadeVolumesConvertAndBack) {
  TempDir dir;
  for (const MacImage& image : MacMadeImages()) {
    SCOPED_TRACE(image.name);
    const std::string path = UnpackImage(image, dir);
    Bytes header = ReadFileBytes(path).substr(vhdr::kOffsetInVolume, vhdr::kSize);
    const Bytes disk = header;
    // Still in disk order, so the host reads the signature reversed and the header is not
    // plausible.
    EXPECT_FALSE(IsPlausibleHFSPlusHeader(header.data()));
    ASSERT_EQ(SwapVolumeHeader(header.data(), kSwapDiskToHost), kNoErr);
    const uint16_t signature = LoadU16(U8(header));
    EXPECT_EQ(signature, image.caseSensitive ? vhdr::kHFSXSignature : vhdr::kHFSPlusSignature);
    EXPECT_EQ(LoadU32(U8(header, vhdr::kBlockSize)), 4096u);
    EXPECT_TRUE(IsPlausibleHFSPlusHeader(header.data()));
    const HFSPlusForkData catalog = LoadHFSPlusForkData(U8(header, vhdr::kCatalogFile));
    // The logical size is the first field of the fork, so it is read at the fork's own offset. The
    // untouched copy gives the value independently of the swap.
    EXPECT_EQ(catalog.logicalSize, LoadBE64(disk.data() + vhdr::kCatalogFile));
    EXPECT_EQ(catalog.extents[0].startBlock, LoadBE32(disk.data() + vhdr::kCatalogFile + hfsplusfork::kExtents));
    // Only the first Finder-info word is converted.
    EXPECT_EQ(memcmp(header.data() + vhdr::kFinderInfo + 4, disk.data() + vhdr::kFinderInfo + 4, 28), 0);
    // Must change nothing: the conversion back and the final comparison start from the host-order
    // header.
    EXPECT_EQ(SwapVolumeHeader(header.data(), 2), kInvalidArgumentErr);
    ASSERT_EQ(SwapVolumeHeader(header.data(), kSwapHostToDisk), kNoErr);
    EXPECT_TRUE(header == disk);
  }
}

TEST(SwapHeaders, MasterDirectoryBlockOfAClassicVolumeConvertsAndBack) {
  std::string why;
  // The volume is made with outside tools, so the test is skipped where they are missing.
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = dir / "classic.img";
  MakeClassicHFSWithFiles(path, 4ull << 20, "Classic Disk", {{"A", true, ""}, {"A:B", false, "bee"}});
  // The master directory block lies 1024 bytes into the volume.
  Bytes block = ReadFileBytes(path).substr(1024, 512);
  const Bytes disk = block;
  ASSERT_EQ(SwapMasterDirectoryBlock(block.data(), kSwapDiskToHost), kNoErr);
  EXPECT_EQ(LoadU16(U8(block, mdb::kSigWord)), mdb::kHFSSignature);
  EXPECT_EQ(LoadU32(U8(block, mdb::kAlBlkSiz)), LoadBE32(disk.data() + mdb::kAlBlkSiz));
  // This count covers the root folder alone, and the file is inside A. The two counts below cover
  // the whole volume, with A as the one folder.
  EXPECT_EQ(LoadU16(U8(block, mdb::kNmFls)), 0);  // no file in the root
  EXPECT_EQ(LoadU32(U8(block, mdb::kFilCnt)), 1u);
  EXPECT_EQ(LoadU32(U8(block, mdb::kDirCnt)), 1u);
  // The name is a length byte, 12, and the characters, 13 bytes in all. The literal is split
  // because the C of "Classic" is a hexadecimal digit and would become part of the escape.
  EXPECT_EQ(block.substr(mdb::kVN, 13), std::string("\x0C") + "Classic Disk");
  const HFSExtentRecord catalog = LoadHFSExtentRecord(U8(block, mdb::kCTExtRec));
  EXPECT_EQ(catalog[0].startBlock, LoadBE16(disk.data() + mdb::kCTExtRec));
  // Of the 32 bytes of Finder info, the first word is converted and these 28 are not.
  EXPECT_EQ(memcmp(block.data() + mdb::kFndrInfo + 4, disk.data() + mdb::kFndrInfo + 4, 28), 0);
  EXPECT_EQ(SwapMasterDirectoryBlock(block.data(), 2), kInvalidArgumentErr);
  ASSERT_EQ(SwapMasterDirectoryBlock(block.data(), kSwapHostToDisk), kNoErr);
  EXPECT_TRUE(block == disk);
}

TEST(SwapHeaders, ResourceMapEntries) {
  Bytes header(16, '\0');
  StoreBE32(U8(header), 256);
  StoreBE32(U8(header, 12), 0x1E);
  // The test writes 256 and 0x1E at both ends of the 16 bytes, so the first and last of the four
  // words are covered.
  ASSERT_EQ(SwapResourceHeader(header.data(), kSwapDiskToHost), kNoErr);
  EXPECT_EQ(LoadU32(U8(header)), 256u);
  EXPECT_EQ(LoadU32(U8(header, 12)), 0x1Eu);

  Bytes type(8, '\0');
  // The type is swapped as one 32-bit word, so it compares equal to the FourCC value in host
  // order.
  StoreBE32(U8(type), FourCC("ICN#"));
  StoreBE16(U8(type, 4), 2);
  StoreBE16(U8(type, 6), 0x0A);
  ASSERT_EQ(SwapResourceTypeEntry(type.data(), kSwapDiskToHost), kNoErr);
  EXPECT_EQ(LoadU32(U8(type)), FourCC("ICN#"));
  EXPECT_EQ(LoadU16(U8(type, 4)), 2);
  EXPECT_EQ(LoadU16(U8(type, 6)), 0x0A);

  Bytes ref(12, '\0');
  // The negative ID goes in through its unsigned 16-bit form and is cast back when read.
  StoreBE16(U8(ref), uint16_t(-16455));
  StoreBE16(U8(ref, 2), 0xFFFF);
  StoreBE32(U8(ref, 4), 0x20001234);  // attributes 0x20, data at 0x1234
  StoreBE32(U8(ref, 8), 0xDEADBEEF);  // reserved handle: left alone
  ASSERT_EQ(SwapResourceRefEntry(ref.data(), kSwapDiskToHost), kNoErr);
  EXPECT_EQ(int16_t(LoadU16(U8(ref))), -16455);
  // Attributes and data offset share one 32-bit word, so they can be told apart by shift and mask
  // only after the swap of the whole word.
  EXPECT_EQ(LoadU32(U8(ref, 4)) >> 24, 0x20u);
  EXPECT_EQ(LoadU32(U8(ref, 4)) & 0xFFFFFF, 0x1234u);
  EXPECT_EQ(LoadBE32(U8(ref, 8)), 0xDEADBEEFu);
  // The direction is tested before the bytes are used, so the 12-byte entry can stand in for the
  // 16-byte header as well.
  for (auto swap : {SwapResourceHeader, SwapResourceTypeEntry, SwapResourceRefEntry}) {
    EXPECT_EQ(swap(ref.data(), 2), kInvalidArgumentErr);
    EXPECT_EQ(swap(ref.data(), -1), kInvalidArgumentErr);
  }
}

}  // namespace
}  // namespace bwtest
