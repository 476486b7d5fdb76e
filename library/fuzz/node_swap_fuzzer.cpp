// Fuzz target of the node swapping and the engine's node validation. The first six bytes pick
// the tree (file ID, HFS or HFS Plus), the swap options, the node size, the height limit and
// the node count; the rest is the node as read from a disk. A node that converts to host order
// with validation must convert back to the same bytes, and the engine's record access on a
// node it accepts must stay inside the node.
#include <cstdint>
#include <cstring>
#include <vector>

#include "btree/BTreeControlBlock.h"
#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"
#include "FuzzKeyOrder.h"
#include "hfs/HFSSwap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const uint32_t kFileIDs[] = {3, 4, 8, 5};
  const uint32_t fileID = kFileIDs[data[0] & 3];
  const uint8_t flags = data[1];
  const bool hfsPlus = flags & 0x01;
  const bool validate = flags & 0x02;
  const bool headerOnly = flags & 0x04;
  const bool asHeader = flags & 0x08;
  const bool asIndex = flags & 0x10;
  const bool asLeaf = flags & 0x20;
  const uint32_t nodeSize = 512u << (data[2] % 7);
  const uint32_t heightLimit = data[3] & 0x1F;
  const uint32_t nodeCount = (uint32_t(data[4]) << 8) | data[5];
  data += 6;
  size -= 6;

  std::vector<uint8_t> node(nodeSize, 0);
  memcpy(node.data(), data, size < nodeSize ? size : nodeSize);
  const std::vector<uint8_t> original = node;
  const StatusCode toHost = SwapBTreeNode(node.data(), hfsPlus, fileID, nodeCount, heightLimit, nodeSize,
                                          validate, headerOnly, asHeader, asIndex, asLeaf, false);
  if (toHost != kNoErr || !(validate || headerOnly)) return 0;

  // The engine's view of the node in host order.
  BTreeControlBlock btcb;
  btcb.nodeSize = uint16_t(nodeSize);
  btcb.totalNodes = nodeCount == 0 ? 0xFFFF : nodeCount;
  btcb.treeDepth = uint16_t(heightLimit);
  btcb.maxKeyLength = fileID == 3 ? (hfsPlus ? 10 : 7) : fileID == 4 ? (hfsPlus ? 516 : 37) : 266;
  btcb.attributes = hfsPlus ? kBTBigKeysMask : 0;
  if (btcb.maxKeyLength > 40) btcb.attributes |= kBTVariableIndexKeysMask;
  btcb.keyCompareProc = CompareKeyBytes;
  gFuzzKeyFieldSize = hfsPlus ? 2 : 1;
  if (!headerOnly && IsValidNode(&btcb, node.data())) {
    uint8_t key[kBTreeMaxKeyBufferSize];
    for (uint32_t i = 0; i < btnode::NumRecords(node.data()); ++i) {
      const uint8_t* k = nullptr;
      const uint8_t* d = nullptr;
      uint16_t dataSize = 0;
      if (GetRecordByIndex(&btcb, node.data(), i, &k, &d, &dataSize) != kNoErr) continue;
      if (d + dataSize > node.data() + nodeSize) __builtin_trap();
      if (CopyKey(&btcb, k, key) != kNoErr) continue;
      bool found = false;
      uint16_t index = 0;
      SearchNode(&btcb, node.data(), key, &found, &index);
    }
  }

  const StatusCode toDisk = SwapBTreeNode(node.data(), hfsPlus, fileID, nodeCount, heightLimit, nodeSize,
                                          validate, headerOnly, asHeader, asIndex, asLeaf, true);
  if (toDisk != kNoErr || node != original) __builtin_trap();
  return 0;
}
