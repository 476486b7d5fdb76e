// In-memory trees through the class interface: random changes against a map in every storage
// layout (with the structural checker after each batch and blocks that never move), the
// storage settings, stepping with GetRecord, key checks, nodes written behind the tree's back
// still validated, byte-order conversion with its failure and cancel, truncation while deleting, storage cut and grown again coming back
// cleared, a block index past 1,250,000 blocks, hinted inserts, the known position, steps over
// known nodes and the record-edit count.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "btree/BTreeControlBlock.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "RAMTreeSupport.h"
#include "VirtualMemory.h"

namespace bwtest {
namespace {

struct StorageCase {
  const char* name;
  StorageOptions options;
};

std::vector<StorageCase> StorageCases(uint32_t nodeSize) {
  return {
      {"one buffer, exact growth", {}},
      {"one buffer growing by 8 nodes", {0, 8ull * nodeSize}},
      {"heap blocks of one node", {0, 0, true}},
      {"heap blocks of 4 nodes, 16 nodes at first", {16ull * nodeSize, 4ull * nodeSize, true}},
      {"virtual-memory pages", {0, 0, true, true}},
  };
}

std::vector<TreeRecord> Expected(const std::map<uint32_t, std::string>& records) {
  std::vector<TreeRecord> out;
  for (const auto& [id, data] : records) out.push_back({IDKeyBytes(true, id), data});
  return out;
}

::testing::AssertionResult SameRecords(const std::vector<TreeRecord>& a, const std::vector<TreeRecord>& b) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << a.size() << " records where " << b.size() << " were expected";
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].data != b[i].data)
      return ::testing::AssertionFailure() << "record " << i << " differs (key size " << a[i].key.size()
                                           << "/" << b[i].key.size() << ", data size " << a[i].data.size()
                                           << "/" << b[i].data.size() << ")";
  return ::testing::AssertionSuccess();
}

// Where every node of the file lives now.
std::vector<const uint8_t*> NodeAddresses(RAMBTreeClass& tree) {
  std::vector<const uint8_t*> addresses;
  const uint32_t nodeSize = tree.GetNodeSize();
  for (uint64_t offset = 0; offset < tree.GetFCB()->fcbEOF; offset += nodeSize)
    addresses.push_back(tree.GetStorageAt(offset, nullptr));
  return addresses;
}

TEST(RAMBTree, RandomChangesMatchAMapInEveryStorageLayout) {
  for (uint32_t nodeSize : {512u, 4096u}) {
    for (const StorageCase& c : StorageCases(nodeSize)) {
      SCOPED_TRACE(std::string(c.name) + ", node size " + std::to_string(nodeSize));
      RAMBTreeClass tree;
      ASSERT_EQ(CreateIDTree(tree, nodeSize, 4, c.options), kNoErr);
      std::map<uint32_t, std::string> expected;
      std::mt19937 rng(nodeSize ^ uint32_t(c.options.growSize));
      const uint32_t maxData = nodeSize == 512 ? 60 : 500;
      std::vector<const uint8_t*> addresses;
      for (int batch = 0; batch < 6; ++batch) {
        for (int op = 0; op < 400; ++op) {
          const uint32_t id = rng() % 1500;
          const std::string data = RecordData(id, uint32_t(op), rng() % (maxData + 1));
          const bool present = expected.count(id) != 0;
          switch (rng() % (batch < 3 ? 4 : 2)) {
            case 0:
              ASSERT_EQ(DeleteID(tree, id), present ? kNoErr : kBTRecordNotFoundErr) << id;
              expected.erase(id);
              break;
            case 1:
              ASSERT_EQ(ReplaceID(tree, id, data), present ? kNoErr : kBTRecordNotFoundErr) << id;
              if (present) expected[id] = data;
              break;
            default:
              ASSERT_EQ(InsertID(tree, id, data), present ? kBTDuplicateRecordErr : kNoErr) << id;
              if (!present) expected[id] = data;
          }
        }
        ASSERT_EQ(tree.Flush(), kNoErr);
        const TreeReport report = CheckRAMTree(tree);
        ASSERT_TRUE(report.ok()) << report.Describe();
        ASSERT_TRUE(SameRecords(report.records, Expected(expected)));
        ASSERT_TRUE(SameRecords(WalkForward(tree), Expected(expected)));
        std::vector<TreeRecord> backward = WalkBackward(tree);
        std::reverse(backward.begin(), backward.end());
        ASSERT_TRUE(SameRecords(backward, Expected(expected)));
        EXPECT_GE(tree.GetStorageSize(), tree.GetFCB()->fcbEOF);

        // Searches hand out the record inside its node, where the storage holds it.
        for (const auto& [id, data] : expected) {
          if (id % 7 != 0) continue;
          const std::string key = IDKeyBytes(true, id);
          std::string found(kBTreeMaxKeyBufferSize, '\0');
          std::string buffer(maxData, '\0');
          uint16_t size = 0;
          uint32_t node = 0;
          const void* pointer = nullptr;
          ASSERT_EQ(tree.SearchRecord(key.data(), 0, found.data(), buffer.data(), uint16_t(buffer.size()), &size,
                                      &node, &pointer),
                    kNoErr);
          EXPECT_EQ(found.substr(0, key.size()), key);
          EXPECT_EQ(buffer.substr(0, size), data);
          uint64_t contiguous = 0;
          const uint8_t* nodeBytes = tree.GetStorageAt(uint64_t(node) * nodeSize, &contiguous);
          ASSERT_NE(nodeBytes, nullptr);
          const auto* p = static_cast<const uint8_t*>(pointer);
          EXPECT_TRUE(p >= nodeBytes && p + size <= nodeBytes + nodeSize) << id;
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), size), data);
        }

        // Separate blocks never move: nodes that existed keep their addresses.
        const std::vector<const uint8_t*> now = NodeAddresses(tree);
        if (c.options.separateBlocks) {
          for (size_t n = 0; n < addresses.size() && n < now.size(); ++n) ASSERT_EQ(addresses[n], now[n]) << n;
        }
        addresses = now;
      }
      ASSERT_EQ(tree.CloseTree(), kNoErr);
      EXPECT_EQ(tree.Open(CompareIDKeysBig, NodeCheckWithoutRecords), kNoErr);
      EXPECT_TRUE(SameRecords(WalkForward(tree), Expected(expected)));
    }
  }
}

struct SettingsCase {
  const char* name;
  uint32_t nodeSize;
  StorageOptions options;
  uint32_t initialNodes;
  uint64_t storageAfterCreate;
  uint64_t firstBlockBytes;  // contiguous bytes at offset 0
};

TEST(RAMBTree, StorageSettingsFollowNodeSizeAndPageSize) {
  uint32_t page = 0;
  ASSERT_EQ(HostPageSize(&page), 0);
  ASSERT_EQ(page, 4096u) << "the cases below assume 4 KiB pages";
  const SettingsCase cases[] = {
      {"initial size that is no multiple of the node size is ignored", 512, {1000}, 1, 512, 512},
      {"initial size of 4 nodes", 512, {2048}, 1, 2048, 512},
      {"growth step that is no multiple of the node size means exact growth", 512, {0, 1000}, 3, 1536, 1536},
      {"pages, no step: a step of one page, 8 nodes per block", 512, {0, 0, true, true}, 16, 8192, 4096},
      {"pages, 16384-byte nodes: one node per block", 16384, {0, 0, true, true}, 3, 3 * 16384, 16384},
      {"pages, a step of 3 nodes is raised to a page", 512, {0, 1536, true, true}, 9, 8192, 4096},
      {"heap blocks without a step: one node each", 4096, {0, 0, true}, 5, 5 * 4096, 4096},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    RAMBTreeClass tree;
    ASSERT_EQ(CreateIDTree(tree, c.nodeSize, c.initialNodes, c.options), kNoErr);
    EXPECT_EQ(tree.GetTotalNodes(), c.initialNodes);
    EXPECT_EQ(tree.GetStorageSize(), c.storageAfterCreate);
    uint64_t contiguous = 0;
    ASSERT_NE(tree.GetStorageAt(0, &contiguous), nullptr);
    EXPECT_EQ(contiguous, c.firstBlockBytes);
    EXPECT_EQ(tree.GetStoragePtr() != nullptr, !c.options.separateBlocks);
    const uint64_t end = tree.GetFCB()->fcbEOF;
    EXPECT_EQ(end, uint64_t(c.initialNodes) * c.nodeSize);
    EXPECT_NE(tree.GetStorageAt(end - 1, &contiguous), nullptr);
    EXPECT_EQ(contiguous, 1u);
    EXPECT_EQ(tree.GetStorageAt(end, &contiguous), nullptr);
    EXPECT_EQ(contiguous, 0u);
  }
}

// A tree of the IDs 2, 4, .. 100 in 512-byte nodes (several leaves).
void MakeEvenTree(RAMBTreeClass& tree) {
  ASSERT_EQ(CreateIDTree(tree, 512, 4, {}), kNoErr);
  for (uint32_t id = 2; id <= 100; id += 2) ASSERT_EQ(InsertID(tree, id, RecordData(id, 0, 24), 10), kNoErr);
}

uint32_t CurrentID(RAMBTreeClass& tree, int16_t move, StatusCode* status) {
  std::string key(kBTreeMaxKeyBufferSize, '\0');
  *status = tree.GetRecord(move, key.data(), nullptr, 0, nullptr, nullptr, nullptr);
  return *status == kNoErr ? LoadBE32(key.data() + 2) : 0;
}

TEST(RAMBTree, GetRecordMovesFromTheCurrentPosition) {
  RAMBTreeClass tree;
  ASSERT_NO_FATAL_FAILURE(MakeEvenTree(tree));
  ASSERT_GE(tree.GetFCB()->fcbBTCBPtr->treeDepth, 2);
  struct Case {
    const char* name;
    int32_t searchFor;  // -1: start from the first record
    int16_t move;
    StatusCode status;
    uint32_t id;
  };
  const Case cases[] = {
      {"three forward from the first record gives the fourth", -1, 3, kNoErr, 8},
      {"-0x7FFF gives the first record", 50, -0x7FFF, kNoErr, 2},
      {"0x7FFF gives the last record", 10, 0x7FFF, kNoErr, 100},
      {"0 stays", 40, 0, kNoErr, 40},
      {"one back", 40, -1, kNoErr, 38},
      {"seven forward across leaves", 40, 7, kNoErr, 54},
      {"nineteen back to the first", 40, -19, kNoErr, 2},
      {"twenty back passes the first", 40, -20, kBTRecordNotFoundErr, 0},
      {"one past the last", 100, 1, kBTRecordNotFoundErr, 0},
      {"three forward from 96 passes the end", 96, 3, kBTRecordNotFoundErr, 0},
      {"next after a key that is not there", 25, 1, kNoErr, 26},
      {"current after a key that is not there", 25, 0, kNoErr, 26},
      {"previous before a key that is not there", 25, -1, kNoErr, 24},
      {"next after a key below every key", 1, 1, kNoErr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode status = kNoErr;
    if (c.searchFor < 0) {
      ASSERT_EQ(CurrentID(tree, -0x7FFF, &status), 2u);
    } else {
      const std::string key = IDKeyBytes(true, uint32_t(c.searchFor), 10);
      const StatusCode found = tree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
      ASSERT_EQ(found, c.searchFor % 2 == 0 ? kNoErr : kBTRecordNotFoundErr);
    }
    EXPECT_EQ(CurrentID(tree, c.move, &status), c.id);
    EXPECT_EQ(status, c.status);
  }
}

TEST(RAMBTree, KeysOfBadLengthAndMissingTreesAreRefused) {
  RAMBTreeClass tree;
  ASSERT_NO_FATAL_FAILURE(MakeEvenTree(tree));
  const std::string empty = std::string(2, '\0');              // length field 0
  std::string tooLong = IDKeyBytes(true, 7, 37);                // 41 bytes: one over the maximum
  const std::string data = "data";
  using Operation = std::function<StatusCode(RAMBTreeClass&, const std::string&)>;
  const std::vector<std::pair<const char*, Operation>> operations = {
      {"search", [](RAMBTreeClass& t, const std::string& k) {
         return t.SearchRecord(k.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
       }},
      {"insert", [&](RAMBTreeClass& t, const std::string& k) { return t.InsertRecord(k.data(), data.data(), 4, nullptr); }},
      {"delete", [](RAMBTreeClass& t, const std::string& k) { return t.DeleteRecord(k.data()); }},
      {"replace", [&](RAMBTreeClass& t, const std::string& k) {
         return t.ReplaceRecord(k.data(), 0, data.data(), 4, nullptr);
       }},
      {"check", [](RAMBTreeClass& t, const std::string& k) { return t.CheckKey(k.data()); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(operation(tree, empty), kBTBadKeyLengthErr);
    EXPECT_EQ(operation(tree, tooLong), kBTBadKeyLengthErr);
  }
  ASSERT_EQ(tree.Flush(), kNoErr);
  const TreeReport report = CheckRAMTree(tree);
  EXPECT_TRUE(report.ok()) << report.Describe();
  EXPECT_EQ(WalkForward(tree).size(), 50u);

  RAMBTreeClass closed;
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(operation(closed, IDKeyBytes(true, 2)), kBTNoTreeOpenErr);
  }
  uint8_t type = 0;
  uint32_t node = 0;
  BlockDescriptor block;
  EXPECT_EQ(closed.GetKeyCompareType(&type), kBTNoTreeOpenErr);
  EXPECT_EQ(closed.CallNodeCheck(&block, kNodeCheckToHost), kBTNoTreeOpenErr);
  EXPECT_EQ(closed.FindLastUsedNode(&node), kBTNoTreeOpenErr);
  EXPECT_EQ(closed.GetRecord(1, nullptr, nullptr, 0, nullptr, nullptr, nullptr), kBTNoTreeOpenErr);
  EXPECT_EQ(closed.GetTotalNodes(), 0u);
  EXPECT_EQ(closed.GetNodeSize(), 0u);
}

TEST(RAMBTree, ANodeWrittenBehindTheTreesBackIsValidatedOnItsNextFetch) {
  // The tree skips validating nodes its own code validated or wrote since; bytes that came any
  // other way must still be judged. The leaf holding ID 40 gets a forward link past the file's
  // end, which only the validation looks at: a search that reaches the leaf is refused, twice
  // (the refusal drops the node), while the other leaves still answer.
  struct Case {
    const char* name;
    // Breaks the leaf of tree, which has been walked; returns the tree to search.
    std::function<RAMBTreeClass&(RAMBTreeClass& tree, RAMBTreeClass& spare, uint32_t leaf)> corrupt;
  };
  auto breakLink = [](uint8_t* node) { btnode::SetFLink(node, 0xFFFFFF00u); };
  const Case cases[] = {
      {"written through an address taken after the tree's own writes",
       [&](RAMBTreeClass& tree, RAMBTreeClass&, uint32_t leaf) -> RAMBTreeClass& {
         breakLink(tree.GetStorageAt(uint64_t(leaf) * 512, nullptr));
         return tree;
       }},
      {"written while the tree was closed, through an address kept from before",
       [&](RAMBTreeClass& tree, RAMBTreeClass&, uint32_t leaf) -> RAMBTreeClass& {
         uint8_t* node = tree.GetStorageAt(uint64_t(leaf) * 512, nullptr);
         EXPECT_EQ(WalkForward(tree).size(), 50u);  // the leaf is judged good again
         EXPECT_EQ(tree.CloseTree(), kNoErr);
         breakLink(node);
         EXPECT_EQ(tree.Open(CompareIDKeysBig, NodeCheckWithoutRecords), kNoErr);
         return tree;
       }},
      {"loaded into another tree's storage before its first fetch",
       [&](RAMBTreeClass& tree, RAMBTreeClass& spare, uint32_t leaf) -> RAMBTreeClass& {
         EXPECT_EQ(tree.Flush(), kNoErr);
         std::string image = StoredBytes(tree);
         breakLink(reinterpret_cast<uint8_t*>(image.data()) + uint64_t(leaf) * 512);
         EXPECT_EQ(CreateIDTree(spare, 512, 1, {0, 0, true}), kNoErr);
         EXPECT_EQ(spare.CloseTree(), kNoErr);
         EXPECT_EQ(spare.SetEndOfFork(image.size()), kNoErr);
         for (uint64_t offset = 0; offset < image.size(); offset += 512) {
           uint8_t* at = spare.GetStorageAt(offset, nullptr);
           if (at != nullptr) std::memcpy(at, image.data() + offset, 512);
         }
         EXPECT_EQ(spare.Open(CompareIDKeysBig, NodeCheckWithoutRecords), kNoErr);
         return spare;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In heap blocks of one node, which never move, so that an address may be kept.
    RAMBTreeClass tree, spare;
    ASSERT_EQ(CreateIDTree(tree, 512, 4, {0, 0, true}), kNoErr);
    for (uint32_t id = 2; id <= 100; id += 2) ASSERT_EQ(InsertID(tree, id, RecordData(id, 0, 24), 10), kNoErr);
    ASSERT_EQ(WalkForward(tree).size(), 50u);
    const std::string key40 = IDKeyBytes(true, 40, 10);
    const std::string key2 = IDKeyBytes(true, 2, 10);
    uint32_t leaf = 0, firstLeaf = 0;
    ASSERT_EQ(tree.SearchRecord(key40.data(), 0, nullptr, nullptr, 0, nullptr, &leaf, nullptr), kNoErr);
    ASSERT_EQ(tree.SearchRecord(key2.data(), 0, nullptr, nullptr, 0, nullptr, &firstLeaf, nullptr), kNoErr);
    ASSERT_NE(leaf, firstLeaf);
    RAMBTreeClass& searched = c.corrupt(tree, spare, leaf);
    for (int attempt = 0; attempt < 2; ++attempt)
      EXPECT_EQ(searched.SearchRecord(key40.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
                kBTInvalidNodeErr) << "attempt " << attempt;
    EXPECT_EQ(searched.SearchRecord(key2.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr), kNoErr);
  }
}

TEST(RAMBTree, AnEmptyTreeAnswersNotFound) {
  RAMBTreeClass tree;
  ASSERT_EQ(CreateIDTree(tree, 512, 1, {}), kNoErr);
  const std::string key = IDKeyBytes(true, 9);
  EXPECT_EQ(tree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr), kBTRecordNotFoundErr);
  for (int16_t move : {int16_t(0), int16_t(1), int16_t(-1), int16_t(0x7FFF), int16_t(-0x7FFF)})
    EXPECT_EQ(tree.GetRecord(move, nullptr, nullptr, 0, nullptr, nullptr, nullptr), kBTRecordNotFoundErr) << move;
  EXPECT_EQ(tree.DeleteRecord(key.data()), kBTRecordNotFoundErr);
  EXPECT_EQ(tree.ReplaceRecord(key.data(), 0, "x", 1, nullptr), kBTRecordNotFoundErr);
}

TEST(RAMBTree, FindLastUsedNodeFollowsFreedNodesAtTheTop) {
  RAMBTreeClass tree;
  ASSERT_EQ(CreateIDTree(tree, 512, 8, {}), kNoErr);
  for (uint32_t id = 0; id < 300; ++id) ASSERT_EQ(InsertID(tree, id, RecordData(id, 0, 20)), kNoErr);
  uint32_t last = 0;
  ASSERT_EQ(tree.FindLastUsedNode(&last), kNoErr);
  EXPECT_GT(last, 10u);
  for (uint32_t id = 0; id < 300; ++id) ASSERT_EQ(DeleteID(tree, id), kNoErr);
  ASSERT_EQ(tree.FindLastUsedNode(&last), kNoErr);
  EXPECT_EQ(last, 0u);  // only the header is left
  uint8_t type = 1;
  EXPECT_EQ(tree.GetKeyCompareType(&type), kNoErr);
  EXPECT_EQ(type, 0);
}

// ---- Byte order ----

struct ConversionCase {
  const char* name;
  uint32_t nodeSize;
  StorageOptions options;
};

const ConversionCase kConversionCases[] = {
    {"one buffer, 512-byte nodes", 512, {}},
    {"heap blocks, 4096-byte nodes", 4096, {0, 0, true}},
    {"pages holding 8 nodes", 512, {0, 0, true, true}},
};

TEST(RAMBTree, ConvertingToDiskOrderAndBackGivesTheSameBytes) {
  for (const ConversionCase& c : kConversionCases) {
    SCOPED_TRACE(c.name);
    RAMBTreeClass tree;
    ASSERT_EQ(CreateIDTree(tree, c.nodeSize, 4, c.options), kNoErr);
    std::map<uint32_t, std::string> expected;
    for (uint32_t id = 0; id < 3000; id += 3) {
      expected[id] = RecordData(id, 1, id % 50);
      ASSERT_EQ(InsertID(tree, id, expected[id]), kNoErr);
    }
    ASSERT_EQ(tree.Flush(), kNoErr);
    const std::string hostBytes = StoredBytes(tree);
    const uint32_t nodes = tree.GetTotalNodes();
    std::vector<std::vector<uint8_t>> hostNodes;
    for (uint32_t n = 0; n < nodes; ++n) hostNodes.push_back(HostNodeOf(tree, n));

    CountingProgress progress;
    ASSERT_EQ(tree.SetNodeByteOrder(kNodeByteOrderDisk, true), kNoErr);
    EXPECT_EQ(tree.GetNodeByteOrder(), kNodeByteOrderDisk);
    EXPECT_EQ(progress.steps, expected.size());
    EXPECT_GE(progress.idles, int(nodes));
    const std::string diskBytes = StoredBytes(tree);
    ASSERT_EQ(diskBytes.size(), hostBytes.size());
    EXPECT_NE(diskBytes, hostBytes);
    // Node 0's descriptor and header record are big-endian now.
    EXPECT_EQ(LoadBE16(reinterpret_cast<const uint8_t*>(diskBytes.data()) + bthdr::kNodeSize), c.nodeSize);
    for (uint32_t n = 0; n < nodes; ++n) ASSERT_EQ(HostNodeOf(tree, n), hostNodes[n]) << n;

    // In disk order the engine works on converted copies: reading and changing still work.
    EXPECT_TRUE(SameRecords(WalkForward(tree), Expected(expected)));
    EXPECT_EQ(tree.SetNodeByteOrder(kNodeByteOrderDisk, false), kNoErr);  // already there
    ASSERT_EQ(tree.SetNodeByteOrder(kNodeByteOrderHost, false), kNoErr);
    EXPECT_EQ(StoredBytes(tree), hostBytes);
  }
}

TEST(RAMBTree, ATreeStoredInDiskOrderIsChangedReopenedAndConvertedBack) {
  for (const ConversionCase& c : kConversionCases) {
    SCOPED_TRACE(c.name);
    RAMBTreeClass tree;
    ASSERT_EQ(CreateIDTree(tree, c.nodeSize, 4, c.options), kNoErr);
    std::map<uint32_t, std::string> expected;
    for (uint32_t id = 0; id < 1000; ++id) {
      expected[id] = RecordData(id, 0, 30);
      ASSERT_EQ(InsertID(tree, id, expected[id]), kNoErr);
    }
    CountingProgress progress;
    ASSERT_EQ(tree.SetNodeByteOrder(kNodeByteOrderDisk, false), kNoErr);
    std::mt19937 rng(c.nodeSize);
    for (int op = 0; op < 1500; ++op) {
      const uint32_t id = rng() % 2000;
      if (expected.count(id) && op % 2) {
        ASSERT_EQ(DeleteID(tree, id), kNoErr);
        expected.erase(id);
      } else if (expected.count(id)) {
        expected[id] = RecordData(id, uint32_t(op), rng() % 60);
        ASSERT_EQ(ReplaceID(tree, id, expected[id]), kNoErr);
      } else {
        expected[id] = RecordData(id, uint32_t(op), rng() % 60);
        ASSERT_EQ(InsertID(tree, id, expected[id]), kNoErr);
      }
    }
    ASSERT_EQ(tree.Flush(), kNoErr);
    TreeReport report = CheckRAMTree(tree);
    ASSERT_TRUE(report.ok()) << report.Describe();
    ASSERT_TRUE(SameRecords(report.records, Expected(expected)));

    // Opened again while the node size is still unknown: node 0 converts by its header alone.
    ASSERT_EQ(tree.CloseTree(), kNoErr);
    ASSERT_EQ(tree.Open(CompareIDKeysBig, NodeCheckWithoutRecords), kNoErr);
    EXPECT_TRUE(SameRecords(WalkForward(tree), Expected(expected)));
    ASSERT_EQ(tree.SetNodeByteOrder(kNodeByteOrderHost, true), kNoErr);
    report = CheckRAMTree(tree);
    ASSERT_TRUE(report.ok()) << report.Describe();
    EXPECT_TRUE(SameRecords(report.records, Expected(expected)));
  }
}

// A node check that refuses to convert node 3 for writing.
StatusCode FailingOnNode3(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction) {
  if (direction == kNodeCheckToDisk && block->blockNumber == 3) return kBTInvalidNodeErr;
  return NodeCheckWithoutRecords(tree, block, direction);
}

TEST(RAMBTree, AFailedOrCancelledConversionLeavesTheTreeUnusable) {
  struct Case {
    const char* name;
    NodeCheckProc check;
    int cancelAfterPolls;
    StatusCode status;
  };
  const Case cases[] = {
      {"a node fails its conversion", FailingOnNode3, -1, kBTInvalidNodeErr},
      {"the user cancels", NodeCheckWithoutRecords, 2, kUserCanceledErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RAMBTreeClass tree;
    ASSERT_EQ(CreateIDTree(tree, 512, 4, {}, c.check), kNoErr);
    for (uint32_t id = 0; id < 200; ++id) ASSERT_EQ(InsertID(tree, id, RecordData(id, 0, 30)), kNoErr);
    CountingProgress progress;
    progress.cancelAfterPolls = c.cancelAfterPolls;
    EXPECT_EQ(tree.SetNodeByteOrder(kNodeByteOrderDisk, true), c.status);
    EXPECT_EQ(tree.GetNodeByteOrder(), kNodeByteOrderUnknown);
    const std::string key = IDKeyBytes(true, 5);
    EXPECT_EQ(tree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
              kBTNodeByteOrderUnknownErr);
    EXPECT_EQ(InsertID(tree, 1000, "x"), kBTNodeByteOrderUnknownErr);
    EXPECT_EQ(tree.SetNodeByteOrder(kNodeByteOrderHost, false), kBTNodeByteOrderUnknownErr);
    // Created anew, the object is usable again.
    ASSERT_EQ(CreateIDTree(tree, 512, 4, {}), kNoErr);
    EXPECT_EQ(InsertID(tree, 1, "x"), kNoErr);
    EXPECT_EQ(tree.GetNodeByteOrder(), kNodeByteOrderHost);
  }
  RAMBTreeClass tree;
  ASSERT_EQ(CreateIDTree(tree, 512, 4, {}), kNoErr);
  EXPECT_EQ(tree.ConvertNodeByteOrder(2, false), kParamErr);
  EXPECT_EQ(tree.SetNodeByteOrder(3, false), kParamErr);
  EXPECT_EQ(tree.GetNodeByteOrder(), kNodeByteOrderHost);
}

// ---- Growth and shrinking ----

TEST(RAMBTree, DeletingWithTruncationGivesStorageBack) {
  struct Case {
    const char* name;
    StorageOptions options;
  };
  const Case cases[] = {
      {"one buffer", {0, 0, false, false, true, 6}},
      {"heap blocks", {0, 0, true, false, true, 6}},
      {"pages", {0, 0, true, true, true, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RAMBTreeClass tree;
    ASSERT_EQ(CreateIDTree(tree, 512, 4, c.options), kNoErr);
    for (uint32_t id = 0; id < 3000; ++id) ASSERT_EQ(InsertID(tree, id, RecordData(id, 0, 16)), kNoErr);
    const uint64_t peak = tree.GetStorageSize();
    ASSERT_GT(tree.GetTotalNodes(), 100u);
    // Deleting from the end frees the nodes at the top first.
    for (uint32_t id = 3000; id-- > 1500;) ASSERT_EQ(DeleteID(tree, id), kNoErr);
    ASSERT_EQ(tree.Flush(), kNoErr);
    TreeReport report = CheckRAMTree(tree);
    ASSERT_TRUE(report.ok()) << report.Describe();
    EXPECT_LT(tree.GetStorageSize(), peak * 3 / 4);
    // Free nodes are kept only where a change may still need them.
    uint32_t last = 0;
    ASSERT_EQ(tree.FindLastUsedNode(&last), kNoErr);
    EXPECT_LE(tree.GetTotalNodes(), last + 1 + tree.GetFCB()->fcbBTCBPtr->treeDepth + 2);
    for (uint32_t id = 0; id < 1500; ++id) ASSERT_EQ(DeleteID(tree, id), kNoErr);
    ASSERT_EQ(tree.Flush(), kNoErr);
    report = CheckRAMTree(tree);
    ASSERT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(tree.GetTotalNodes(), 6u);  // never below the minimum
    EXPECT_EQ(tree.GetFCB()->fcbEOF, 6u * 512);
    EXPECT_LE(tree.GetStorageSize(), c.options.vmPages ? 8192u : 6u * 512);
  }
}

TEST(RAMBTree, StorageCutAndGrownAgainComesBackCleared) {
  // Pages cut from the end may stay mapped with their run; bytes written there before the cut
  // must not come back when the file grows again. The file is cut to its header node, which
  // every layout keeps within its first page.
  const uint64_t kept = 4096;
  const uint64_t grown = 24 * 4096;
  for (const StorageCase& c : StorageCases(512)) {
    SCOPED_TRACE(c.name);
    RAMBTreeClass tree;
    ASSERT_EQ(CreateIDTree(tree, 512, 1, c.options), kNoErr);
    ASSERT_EQ(tree.SetEndOfFork(grown), kNoErr);
    for (uint64_t offset = kept; offset < grown; offset += 512) {
      uint8_t* at = tree.GetStorageAt(offset, nullptr);
      ASSERT_NE(at, nullptr);
      std::memset(at, 0xA5, 512);
    }
    ASSERT_EQ(tree.SetEndOfFork(512), kNoErr);
    ASSERT_EQ(tree.CloseTree(), kNoErr);
    EXPECT_LE(tree.GetStorageSize(), kept);
    ASSERT_EQ(tree.Open(CompareIDKeysBig, NodeCheckWithoutRecords), kNoErr);
    ASSERT_EQ(tree.SetEndOfFork(grown), kNoErr);
    for (uint64_t offset = kept; offset < grown; offset += 512) {
      const uint8_t* at = tree.GetStorageAt(offset, nullptr);
      ASSERT_NE(at, nullptr);
      ASSERT_TRUE(std::all_of(at, at + 512, [](uint8_t b) { return b == 0; })) << "offset " << offset;
    }
    for (uint32_t id = 0; id < 300; ++id) ASSERT_EQ(InsertID(tree, id, RecordData(id, 0, 16)), kNoErr);
    EXPECT_EQ(WalkForward(tree).size(), 300u);
  }
}

TEST(RAMBTree, TheBlockIndexGrowsPastTwelveHundredFiftyThousandBlocks) {
  // Pages of 8 nodes each: 1,250,003 blocks of address space that is never touched but twice.
  RAMBTreeClass tree;
  ASSERT_EQ(CreateIDTree(tree, 512, 1, {0, 0, true, true}), kNoErr);
  const uint64_t blocks = 1250003;
  const uint64_t bytes = blocks * 4096;
  ASSERT_EQ(tree.SetEndOfFork(bytes), kNoErr);
  EXPECT_EQ(tree.GetStorageSize(), bytes);
  EXPECT_EQ(tree.GetFCB()->fcbPLen, bytes);
  uint64_t contiguous = 0;
  uint8_t* first = tree.GetStorageAt(0, &contiguous);
  uint8_t* last = tree.GetStorageAt(bytes - 512, &contiguous);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(contiguous, 512u);
  uint8_t* previous = tree.GetStorageAt(bytes - 4096 - 512, &contiguous);
  ASSERT_NE(previous, nullptr);
  last[0] = 0xA5;
  previous[0] = 0x5A;
  EXPECT_EQ(tree.GetStorageAt(bytes - 512, nullptr)[0], 0xA5);
  EXPECT_EQ(tree.GetStorageAt(bytes, nullptr), nullptr);

  // Back to one node: the storage is cut at the next CloseTree and the tree works as before.
  ASSERT_EQ(tree.SetEndOfFork(512), kNoErr);
  ASSERT_EQ(tree.CloseTree(), kNoErr);
  EXPECT_EQ(tree.GetStorageSize(), 4096u);
  EXPECT_EQ(tree.GetStorageAt(0, nullptr), first);
  ASSERT_EQ(tree.Open(CompareIDKeysBig, NodeCheckWithoutRecords), kNoErr);
  for (uint32_t id = 0; id < 100; ++id) ASSERT_EQ(InsertID(tree, id, "record"), kNoErr);
  EXPECT_EQ(WalkForward(tree).size(), 100u);
}

// A hint only saves the search from the root, and what the engine knows of its own nodes (the
// place after the previous insert, the full part of the allocation map) only saves reading:
// whatever leaf the hint names (the previous insert's, any node, a freed one, none or one past
// the end), the tree comes out byte for byte as a tree whose storage was handed out builds it
// with plain inserts, searching from the root and scanning the map from its first bit; a key
// already there is a duplicate. Deletes free nodes below the ones allocated since, and the
// large records fill more nodes than the header's map record describes.
TEST(RAMBTree, HintedInsertsBuildTheSameTreeAsPlainOnes) {
  struct Pattern {
    const char* name;
    std::function<uint32_t(std::mt19937&, int)> id;
  };
  const Pattern patterns[] = {
      {"ascending", [](std::mt19937&, int i) { return uint32_t(i) * 3; }},
      {"descending", [](std::mt19937&, int i) { return uint32_t(6000 - i * 3); }},
      {"interleaved runs", [](std::mt19937&, int i) { return uint32_t((i % 4) * 1000 + i / 4); }},
      {"random", [](std::mt19937& rng, int) { return uint32_t(rng() % 3000); }},
  };
  struct Size {
    uint32_t nodeSize;
    int inserts;
    uint32_t dataLimit;
  };
  const Size sizes[] = {{512, 1500, 40}, {4096, 1500, 300}, {512, 5000, 240}};
  for (const Size& size : sizes) {
    for (const Pattern& pattern : patterns) {
      SCOPED_TRACE(std::string(pattern.name) + ", node size " + std::to_string(size.nodeSize) + ", data below " +
                   std::to_string(size.dataLimit));
      // Both trees' storage grows 64 nodes at a time: the node file they build is the same as with
      // growth by single nodes, without a reallocation and copy of the whole storage for every node
      // (which a sanitizer build does in full each time).
      const StorageOptions storage{0, 64 * uint64_t(size.nodeSize)};
      RAMBTreeClass plain, hinted;
      ASSERT_EQ(CreateIDTree(plain, size.nodeSize, 4, storage), kNoErr);
      ASSERT_EQ(CreateIDTree(hinted, size.nodeSize, 4, storage), kNoErr);
      // Bytes that may come from elsewhere: the engine takes no node of this tree as its own.
      ASSERT_NE(plain.GetStorageAt(0, nullptr), nullptr);
      std::mt19937 rng(size.nodeSize + size.dataLimit + 7);
      uint32_t last = 0;
      for (int i = 0; i < size.inserts; ++i) {
        const uint32_t id = pattern.id(rng, i);
        const std::string key = IDKeyBytes(true, id);
        const std::string data = RecordData(id, 1, rng() % size.dataLimit);
        if (i % 9 == 8) {
          // Deletes free and clear nodes that later hints may still name.
          const uint32_t gone = pattern.id(rng, int(rng() % uint32_t(i)));
          ASSERT_EQ(DeleteID(plain, gone), DeleteID(hinted, gone));
        }
        uint32_t hint = last;
        switch (rng() % 4) {
          case 0: hint = rng() % (hinted.GetTotalNodes() + 2); break;
          case 1: hint = 0; break;
          default: break;
        }
        const StatusCode expected = plain.InsertRecord(key.data(), data.data(), uint16_t(data.size()), nullptr);
        uint32_t node = 0;
        ASSERT_EQ(hinted.InsertRecordNear(key.data(), hint, data.data(), uint16_t(data.size()), &node), expected)
            << "id " << id << ", hint " << hint;
        if (expected == kNoErr) last = node;
      }
      ASSERT_EQ(plain.Flush(), kNoErr);
      ASSERT_EQ(hinted.Flush(), kNoErr);
      const TreeReport report = CheckRAMTree(hinted);
      EXPECT_TRUE(report.ok()) << report.Describe();
      EXPECT_EQ(StoredBytes(hinted), StoredBytes(plain));
    }
  }
}

// The position is where a search for its key would leave it only until the tree changes or
// another search or step moves it.
TEST(RAMBTree, PositionIsKnownOnlyUntilTheTreeChangesOrMoves) {
  RAMBTreeClass tree;
  ASSERT_EQ(CreateIDTree(tree, 512, 4, {}), kNoErr);
  for (uint32_t id = 10; id < 400; id += 2) ASSERT_EQ(InsertID(tree, id, RecordData(id, 1, 20)), kNoErr);
  const std::string key10 = IDKeyBytes(true, 10), key12 = IDKeyBytes(true, 12), key11 = IDKeyBytes(true, 11);
  auto search = [&](const std::string& key) {
    return tree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  };
  EXPECT_FALSE(tree.IsPositionAt(key10.data())) << "after inserts";
  ASSERT_EQ(tree.GetRecord(-0x7FFF, nullptr, nullptr, 0, nullptr, nullptr, nullptr), kNoErr);
  EXPECT_TRUE(tree.IsPositionAt(key10.data()));
  EXPECT_FALSE(tree.IsPositionAt(key12.data()));
  ASSERT_EQ(tree.GetRecord(1, nullptr, nullptr, 0, nullptr, nullptr, nullptr), kNoErr);
  EXPECT_TRUE(tree.IsPositionAt(key12.data())) << "after a step";
  ASSERT_EQ(ReplaceID(tree, 300, RecordData(300, 2, 20)), kNoErr);
  EXPECT_FALSE(tree.IsPositionAt(key12.data())) << "after a replace elsewhere";
  ASSERT_EQ(search(key12), kNoErr);
  EXPECT_TRUE(tree.IsPositionAt(key12.data())) << "after a search";
  ASSERT_EQ(search(key11), kBTRecordNotFoundErr);
  EXPECT_FALSE(tree.IsPositionAt(key11.data())) << "at an insertion position";
  EXPECT_FALSE(tree.IsPositionAt(key12.data())) << "after a search that moved";
  ASSERT_EQ(search(key10), kNoErr);
  ASSERT_EQ(InsertID(tree, 401, RecordData(401, 1, 20)), kNoErr);
  EXPECT_FALSE(tree.IsPositionAt(key10.data())) << "after an insert";
  ASSERT_EQ(search(key10), kNoErr);
  ASSERT_NE(tree.GetStorageAt(0, nullptr), nullptr);
  EXPECT_FALSE(tree.IsPositionAt(key10.data())) << "after the storage was handed out";
}

// A walk steps over nodes it knows (leaf to leaf, without fetching them) in a tree of the
// engine's own nodes: whatever it meets (keys of every length, leaf ends both ways, multi-steps,
// searches, inserts, the ends of the tree), each GetRecord answers, and leaves the position
// (its key buffer included), exactly as the whole step does in the same tree made foreign by
// an address taken to its storage.
TEST(RAMBTree, StepsOverKnownNodesAnswerAsTheWholeStep) {
  struct Move {
    int16_t move;
    int32_t search = -1;  // a key searched for before the move, or -1
    int32_t insert = -1;  // an ID inserted before the move, or -1
  };
  std::vector<Move> moves = {{-0x7FFF}};
  for (int i = 0; i < 130; ++i) moves.push_back({1});       // past the end
  moves.push_back({0x7FFF});
  for (int i = 0; i < 130; ++i) moves.push_back({-1});      // past the first record
  moves.push_back({1, 200});
  for (int i = 0; i < 20; ++i) moves.push_back({int16_t(i % 3 == 0 ? -1 : 1)});
  moves.push_back({2, 90});
  moves.push_back({-3});
  moves.push_back({1, -1, 301});                           // an insert between two steps
  for (int i = 0; i < 20; ++i) moves.push_back({1});
  moves.push_back({0, 151});                               // a search that finds nothing
  moves.push_back({-1});
  for (const StorageCase& storage : StorageCases(512)) {
    SCOPED_TRACE(storage.name);
    RAMBTreeClass own, foreign;
    for (RAMBTreeClass* tree : {&own, &foreign}) {
      ASSERT_EQ(CreateIDTree(*tree, 512, 4, storage.options), kNoErr);
      // Keys of 4 to 40 bytes, so that a short key follows a long one in the position.
      for (uint32_t id = 2; id <= 240; id += 2) {
        ASSERT_EQ(InsertID(*tree, id, RecordData(id, 0, 8 + id % 37), (id * 7) % 37), kNoErr);
      }
    }
    ASSERT_NE(foreign.GetStorageAt(0, nullptr), nullptr);
    struct Answer {
      StatusCode status = kNoErr;
      std::string key, data, pointed;
      uint16_t size = 0;
      uint32_t node = 0;
      std::string position;
    };
    auto take = [](RAMBTreeClass& tree, const Move& m) {
      if (m.search >= 0) {
        const std::string key = IDKeyBytes(true, uint32_t(m.search), (uint32_t(m.search) * 7) % 37);
        tree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
      }
      if (m.insert >= 0) {
        EXPECT_EQ(InsertID(tree, uint32_t(m.insert), RecordData(1, 1, 30), 3), kNoErr);
      }
      Answer a;
      std::string key(kBTreeMaxKeyBufferSize, '\x5A');
      std::string data(64, '\x5A');
      const void* pointer = nullptr;
      a.status = tree.GetRecord(m.move, key.data(), data.data(), 20, &a.size, &a.node, &pointer);
      a.key = key;
      a.data = data;
      if (a.status == kNoErr) a.pointed.assign(static_cast<const char*>(pointer), a.size);
      const BTreeIterator& it = tree.GetFCB()->fcbBTCBPtr->iterator;
      a.position.assign(reinterpret_cast<const char*>(&it), sizeof it);
      return a;
    };
    int found = 0;
    for (size_t i = 0; i < moves.size(); ++i) {
      const Answer a = take(own, moves[i]);
      const Answer b = take(foreign, moves[i]);
      ASSERT_EQ(a.status, b.status) << "move " << i;
      ASSERT_EQ(a.key, b.key) << "move " << i;
      ASSERT_EQ(a.data, b.data) << "move " << i;
      ASSERT_EQ(a.pointed, b.pointed) << "move " << i;
      ASSERT_EQ(a.size, b.size) << "move " << i;
      ASSERT_EQ(a.node, b.node) << "move " << i;
      ASSERT_EQ(a.position, b.position) << "move " << i;
      if (a.status == kNoErr) ++found;
    }
    EXPECT_GT(found, 250);
  }
}

// Inserts keep every record as it was (splits only move them); deletes, replaces and storage
// handed out may not.
TEST(RAMBTree, RecordEditCountMovesOnlyWhenARecordMayHaveChanged) {
  RAMBTreeClass tree;
  ASSERT_EQ(CreateIDTree(tree, 512, 4, {}), kNoErr);
  uint64_t count = tree.RecordEditCount();
  for (uint32_t id = 0; id < 300; ++id) ASSERT_EQ(InsertID(tree, id, RecordData(id, 1, 40)), kNoErr);
  ASSERT_EQ(InsertID(tree, 5, RecordData(5, 2, 40)), kBTDuplicateRecordErr);
  EXPECT_EQ(tree.RecordEditCount(), count) << "after inserts that split nodes";
  const std::function<StatusCode()> edits[] = {
      [&] { return ReplaceID(tree, 7, RecordData(7, 2, 40)); },
      [&] { return DeleteID(tree, 8); },
      [&] { return tree.GetStorageAt(0, nullptr) != nullptr ? kNoErr : kParamErr; },
  };
  for (const auto& edit : edits) {
    ASSERT_EQ(edit(), kNoErr);
    EXPECT_NE(tree.RecordEditCount(), count);
    count = tree.RecordEditCount();
  }
}

}  // namespace
}  // namespace bwtest
