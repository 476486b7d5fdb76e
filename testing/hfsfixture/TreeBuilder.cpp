// Building a special file's B-tree in memory and laying it out as a node file.
#include "TreeBuilder.h"

#include <algorithm>

#include "btree/BTreeMaintenance.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "PopulateError.h"

namespace {
// Builds the new contents of a B-tree special file. ReadTreeGeometry takes the settings from the
// volume's existing header node, and the constructor creates an empty tree in memory with them.
// Insert fills that tree, and LayOut compacts it into a second one, sizes it for the file and
// copies it out in disk order. All inserts must come before LayOut, which uses the tree up.
// Failures are thrown as PopulateError with the tree's description in the message.
constexpr uint32_t kInitialNodes = 16;
}  // namespace

TreeGeometry ReadTreeGeometry(DiskDevice& device, const HFSPlusForkData& fork, uint32_t blockSize,
                              const std::string& what) {
  if (fork.extents[0].blockCount == 0 || fork.logicalSize < kDiskSectorSize)
    throw PopulateError("the volume has no " + what);
  uint8_t node[kDiskSectorSize];
  // Allocation block 10 with 4096-byte blocks is sector 10 * 8 = 80. One sector is enough whatever
  // the node size, because the header fields read below lie in the node's first 512 bytes.
  const uint64_t sector = uint64_t(fork.extents[0].startBlock) * (blockSize / kDiskSectorSize);
  ThrowOnError(device.ReadSectors(node, sector, 1, nullptr, false), "reading the header node of the " + what);
  if (int8_t(node[btnode::kKind]) != btnode::kHeaderNode) throw PopulateError("the " + what + " has no header node");
  TreeGeometry g;
  g.leafRecords = LoadBE32(node + bthdr::kLeafRecords);
  g.nodeSize = LoadBE16(node + bthdr::kNodeSize);
  g.maxKeyLength = LoadBE16(node + bthdr::kMaxKeyLength);
  g.totalNodes = LoadBE32(node + bthdr::kTotalNodes);
  g.clumpSize = LoadBE32(node + bthdr::kClumpSize);
  g.btreeType = node[bthdr::kBTreeType];
  g.keyCompareType = node[bthdr::kKeyCompareType];
  g.attributes = LoadBE32(node + bthdr::kAttributes);
  // The node size must be a power of two: 6144 & 6143 leaves 4096 and is refused. The node count
  // times the node size must match the fork's logical size exactly, multiplied in 64 bits so that
  // it cannot overflow.
  if (g.nodeSize < kBTreeMinNodeSize || g.nodeSize > kBTreeMaxNodeSize || (g.nodeSize & (g.nodeSize - 1)) ||
      uint64_t(g.totalNodes) * g.nodeSize != fork.logicalSize || g.maxKeyLength == 0 ||
      g.maxKeyLength > kBTreeMaxKeyLength)
    throw PopulateError("the header of the " + what + " does not fit its file");
  return g;
}

TreeBuilder::TreeBuilder(const TreeGeometry& geometry, KeyCompareProc keyCompare, NodeCheckProc nodeCheck,
                         std::string what)
    : mGeometry(geometry), mWhat(std::move(what)) {
  // The messages use mWhat because the parameter has already been moved from.
  ThrowOnError(mTree.CreateInMemory(geometry.nodeSize, geometry.maxKeyLength, geometry.attributes,
                                    geometry.clumpSize, kInitialNodes, geometry.btreeType,
                                    geometry.keyCompareType, keyCompare, 0, 0, false, false, false, 0, nodeCheck),
               "creating the " + mWhat + " in memory");
}

void TreeBuilder::Insert(const TreeBytes& key, const TreeBytes& data, const std::string& description) {
  const StatusCode status = mTree.InsertRecord(key.data(), data.data(), uint16_t(data.size()), nullptr);
  // A duplicate key gets its own message, since it means two inserted items clash rather than that
  // the tree failed.
  if (status == kBTDuplicateRecordErr)
    throw PopulateError(description + " has the key of a record already in the " + mWhat);
  ThrowOnError(status, "inserting " + description + " into the " + mWhat);
  // Only reached on success, so the count matches the records the tree accepted.
  ++mRecords;
}

std::vector<uint8_t> TreeBuilder::LayOut(uint64_t existingBytes, uint64_t growthBytes) {
  const uint32_t nodeSize = mGeometry.nodeSize;
  const uint32_t existingNodes = uint32_t(existingBytes / nodeSize);
  RAMBTreeClass compacted;
  ThrowOnError(CompactBTreeInto(&mTree, &compacted, existingNodes, 0, 0, false, false, kNodeByteOrderHost),
               "compacting the " + mWhat);
  uint64_t fileBytes = existingBytes;
  const uint64_t neededBytes = uint64_t(compacted.GetTotalNodes()) * nodeSize;
  if (neededBytes > existingBytes) {
    // The granule is at least one node, so a growthBytes of 0 does not divide by zero. With 300000
    // bytes needed and a growth of 65536, the file becomes 5 * 65536 = 327680 bytes. A tree that
    // fits keeps the existing length, so the file never shrinks.
    const uint64_t granule = std::max<uint64_t>(growthBytes, nodeSize);
    fileBytes = (neededBytes + granule - 1) / granule * granule;
  }
  if (fileBytes / nodeSize > UINT32_MAX) throw PopulateError("the " + mWhat + " would need too many nodes");
  // The order matters: the nodes are extended before the header is flushed, so the header can
  // carry the final count, and the change to disk order comes after both.
  ThrowOnError(compacted.ExtendNodes(uint32_t(fileBytes / nodeSize)), "extending the " + mWhat);
  ThrowOnError(compacted.Flush(), "writing the header of the " + mWhat);
  ThrowOnError(compacted.SetNodeByteOrder(kNodeByteOrderDisk, false), "converting the " + mWhat + " to disk order");

  // The stored nodes, then zeros for the free nodes the extension did not store.
  std::vector<uint8_t> bytes;
  bytes.reserve(size_t(fileBytes));
  const uint64_t stored = std::min<uint64_t>(compacted.GetFCB()->fcbEOF, fileBytes);
  // The storage may come in several pieces. The size of bytes doubles as the next offset to ask
  // for, and a piece of length zero has to throw because the loop would otherwise never advance.
  while (bytes.size() < stored) {
    uint64_t contiguous = 0;
    const uint8_t* at = compacted.GetStorageAt(bytes.size(), &contiguous);
    if (at == nullptr || contiguous == 0) throw PopulateError("the " + mWhat + " storage ends early");
    const uint64_t take = std::min<uint64_t>(contiguous, stored - bytes.size());
    bytes.insert(bytes.end(), at, at + take);
  }
  bytes.resize(size_t(fileBytes), 0);
  return bytes;
}
