// Byte-order conversion and validation of whole B-tree nodes: the node descriptor, the record
// offset table, the header record and the records of each special file's tree.
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/BTreeNodeSwap.h"
#include "hfs/HFSSwap.h"
#include "hfs/SwapFields.h"

using namespace swapfields;

namespace {

// The direction is a plain int32_t, so some third value can arrive; the functions that use this
// test make it before they touch the node.
bool BadDirection(int32_t direction) {
  return direction != kSwapDiskToHost && direction != kSwapHostToDisk;
}

using TreeRecordSwap = StatusCode (*)(void* record, uint32_t length, bool isIndex, int32_t direction);

// Swaps every record of a leaf or index node, from the last to the first, with the swapper of
// the node's file (none: nothing to swap). Offsets are in host order at this point.
StatusCode SwapNodeRecords(void* node, uint32_t nodeSize, bool asIndex, bool asLeaf,
                           int32_t direction, TreeRecordSwap swapRecord) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  uint8_t* n = static_cast<uint8_t*>(node);
  const uint32_t count = LoadU16(n + btnode::kNumRecords);
  if (nodeSize < btnode::kDescriptorSize || nodeSize - btnode::kDescriptorSize < 2 * count)
    return kBTInvalidNodeErr;
  // A file without a swapper still gets the direction and count checks above, then succeeds with
  // its records unchanged.
  if (swapRecord == nullptr) return kNoErr;
  // asLeaf wins over both asIndex and the node's own kind; without either flag the kind byte
  // decides.
  const bool isIndex = !asLeaf && (asIndex || int8_t(n[btnode::kKind]) == btnode::kIndexNode);
  for (uint32_t i = count; i-- > 0;) {
    // Entry i sits 2 * (i + 1) bytes before the node's end, and the entry below it in memory tells
    // where the record stops. In a 512-byte node, record 0 runs from the offset at byte 510 to the
    // one at 508.
    const uint32_t offset = LoadU16(n + nodeSize - 2 * (i + 1));
    const uint32_t next = LoadU16(n + nodeSize - 2 * (i + 2));
    // Tested before the subtraction, which would otherwise wrap to a huge unsigned length.
    if (next < offset) return kBTInvalidNodeErr;
    const uint32_t length = next - offset;
    // These bounds hold even when the caller turned validation off, since SwapRecordOffsets then
    // accepts whatever offsets the table contains.
    if (length > nodeSize - btnode::kDescriptorSize || offset + length > nodeSize)
      return kBTInvalidNodeErr;
    StatusCode err = swapRecord(n + offset, length, isIndex, direction);
    // Records after this one are already converted by now, so an error leaves the node in mixed
    // byte order.
    if (err != kNoErr) return err;
  }
  return kNoErr;
}

}  // namespace

// The links are tested while they are in host order: after their swap on the way in, before it on
// the way out. A nodeCount of 0 turns off the link test alone; height and kind are still checked
// when validate is set.
StatusCode SwapNodeDescriptor(void* node, uint32_t nodeCount, uint32_t heightLimit, bool validate,
                              int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  uint8_t* n = static_cast<uint8_t*>(node);
  auto linksValid = [&] {
    return !validate || nodeCount == 0 ||
           (LoadU32(n + btnode::kFLink) < nodeCount && LoadU32(n + btnode::kBLink) < nodeCount);
  };
  if (direction == kSwapDiskToHost) {
    SwapInPlace32(n + btnode::kFLink);
    SwapInPlace32(n + btnode::kBLink);
    if (!linksValid()) return kBTInvalidNodeErr;
  } else {
    if (!linksValid()) return kBTInvalidNodeErr;
    SwapInPlace32(n + btnode::kFLink);
    SwapInPlace32(n + btnode::kBLink);
  }
  if (validate) {
    // Kind and height are single bytes, so they read the same in both directions. The signed cast
    // matters: a leaf's 0xFF must become -1 to lie in the range -1 to 2.
    const int8_t kind = int8_t(n[btnode::kKind]);
    if (n[btnode::kHeight] > heightLimit || kind < btnode::kLeafNode || kind > btnode::kMapNode)
      return kBTInvalidNodeErr;
  }
  // Swapped last, so a node rejected above keeps its record count in the order it came in.
  SwapInPlace16(n + btnode::kNumRecords);
  return kNoErr;
}

// Converts recordCount + 1 entries, the extra one being the free-space offset, so recordCount must
// be in host order. A 512-byte node has 498 bytes after the descriptor, which admits at most 248
// records.
StatusCode SwapRecordOffsets(void* node, uint32_t nodeSize, uint32_t recordCount, bool validate,
                             int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (nodeSize < btnode::kDescriptorSize || nodeSize - btnode::kDescriptorSize < 2 * recordCount + 2)
    return kBTInvalidNodeErr;
  uint8_t* n = static_cast<uint8_t*>(node);
  // A bad offset is only noted, not returned at once, so the whole table ends up in one byte order
  // even when the result is an error.
  bool bad = false;
  uint32_t previous = 0;
  // In memory order: the free-space offset first, record 0's offset last.
  for (uint32_t i = recordCount + 1; i-- > 0;) {
    uint8_t* p = n + nodeSize - 2 * (i + 1);
    if (direction == kSwapDiskToHost) SwapInPlace16(p);
    // Read after the swap on the way in and before it on the way out, so the checks see host order
    // both ways.
    const uint32_t offset = LoadU16(p);
    if (direction == kSwapHostToDisk) SwapInPlace16(p);
    if (validate) {
      if ((offset & 1) || (offset != 0 && offset < btnode::kDescriptorSize) || offset >= nodeSize)
        bad = true;
      // Offsets must strictly fall towards record 0, so an empty record fails too. With free space
      // at 248 and records at 120 and 14, the loop sees 248, 120, 14 and accepts; the first entry
      // has no predecessor to compare with.
      if (i < recordCount && offset >= previous) bad = true;
    }
    previous = offset;
  }
  return bad ? kBTInvalidNodeErr : kNoErr;
}

// The offsets count from the start of the node, not of the record. Swapping is its own inverse, so
// the direction is only checked; single-byte and reserved fields are left alone, and no value is
// validated.
StatusCode SwapBTreeHeaderRecord(void* node, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  SwapInPlace16(At(node, bthdr::kTreeDepth));
  Swap32s(node, bthdr::kRootNode, 4);  // root, leaf records, first and last leaf
  SwapInPlace16(At(node, bthdr::kNodeSize));
  SwapInPlace16(At(node, bthdr::kMaxKeyLength));
  SwapInPlace32(At(node, bthdr::kTotalNodes));
  SwapInPlace32(At(node, bthdr::kFreeNodes));
  SwapInPlace32(At(node, bthdr::kClumpSize));
  SwapInPlace32(At(node, bthdr::kAttributes));
  return kNoErr;
}

StatusCode SwapHFSPlusNodeRecords(void* node, uint32_t fileID, uint32_t nodeSize, bool validate,
                                  bool asIndex, bool asLeaf, int32_t direction) {
  (void)validate;
  TreeRecordSwap swapRecord = nullptr;
  switch (fileID) {
    case hfsid::kExtentsFileID: swapRecord = SwapHFSPlusExtentsRecord; break;
    case hfsid::kCatalogFileID: swapRecord = SwapHFSPlusCatalogTreeRecord; break;
    case hfsid::kAttributesFileID: swapRecord = SwapAttributesTreeRecord; break;
    default: break;
  }
  return SwapNodeRecords(node, nodeSize, asIndex, asLeaf, direction, swapRecord);
}

// There is no attributes case here, so file ID 8 succeeds without changing a record.
StatusCode SwapHFSNodeRecords(void* node, uint32_t fileID, uint32_t nodeSize, bool validate,
                              bool asIndex, bool asLeaf, int32_t direction) {
  (void)validate;
  TreeRecordSwap swapRecord = nullptr;
  switch (fileID) {
    case hfsid::kExtentsFileID: swapRecord = SwapHFSExtentsRecord; break;
    case hfsid::kCatalogFileID: swapRecord = SwapHFSCatalogTreeRecord; break;
    default: break;
  }
  return SwapNodeRecords(node, nodeSize, asIndex, asLeaf, direction, swapRecord);
}

StatusCode SwapBTreeNode(void* node, bool isHFSPlus, uint32_t fileID, uint32_t nodeCount,
                         uint32_t heightLimit, uint32_t nodeSize, bool validate, bool headerOnly,
                         bool asHeader, bool asIndex, bool asLeaf, bool hostToDisk) {
  const int32_t direction = hostToDisk ? kSwapHostToDisk : kSwapDiskToHost;
  // A whole node is at least as large as the smallest node size; the header record alone
  // lies within the first 512 bytes.
  if (!headerOnly && nodeSize < 512) return kBTInvalidNodeErr;
  uint8_t* n = static_cast<uint8_t*>(node);
  StatusCode err = kNoErr;
  if (!hostToDisk && !headerOnly) {
    err = SwapNodeDescriptor(n, nodeCount, heightLimit, validate, direction);
    // The record count is usable only now that the descriptor is in host order.
    if (err == kNoErr) err = SwapRecordOffsets(n, nodeSize, LoadU16(n + btnode::kNumRecords), validate, direction);
    if (err != kNoErr) return err;
  }
  if (headerOnly) {
    err = SwapBTreeHeaderRecord(n, direction);
  } else {
    const int8_t kind = int8_t(n[btnode::kKind]);
    // The header test comes first, so asHeader wins over asIndex and asLeaf.
    if (kind == btnode::kHeaderNode || asHeader) {
      err = SwapBTreeHeaderRecord(n, direction);
    } else if (asIndex || asLeaf || kind == btnode::kIndexNode || kind == btnode::kLeafNode) {
      err = isHFSPlus ? SwapHFSPlusNodeRecords(n, fileID, nodeSize, validate, asIndex, asLeaf, direction)
                      : SwapHFSNodeRecords(n, fileID, nodeSize, validate, asIndex, asLeaf, direction);
    } else if (kind != btnode::kMapNode) {
      // Without a forcing flag an unknown kind is refused even when validate is off. A map node
      // passes with its record unswapped.
      err = kBTInvalidNodeErr;
    }
  }
  if (err != kNoErr) return err;
  if (hostToDisk && !headerOnly) {
    // The reverse of the way in: the records needed host-order offsets, and the offsets need the
    // host-order count, so the descriptor that holds the count goes last.
    err = SwapRecordOffsets(n, nodeSize, LoadU16(n + btnode::kNumRecords), validate, direction);
    if (err == kNoErr) err = SwapNodeDescriptor(n, nodeCount, heightLimit, validate, direction);
  }
  return err;
}
