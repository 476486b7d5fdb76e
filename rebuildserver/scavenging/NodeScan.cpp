// The node scavenger's scan of a special file: probing the node size, reading every node once
// through the node cache's read-ahead, sorting the nodes into valid, bad and empty, and loading
// the nodes worth keeping for the evidence tagging.
#include <cstring>

#include "BTreeNodeScavengerClass.h"
#include "ScavengerStatusCodes.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"

namespace {

// Reads a special file node by node, finds the node size that yields the most valid nodes among
// those tried, and loads the nodes worth keeping. Probing runs ScanNodes once for each size tried,
// while mTotalNodeCount is still zero; a scan with the count known then sorts more strictly, and
// LoadNodes picks up the blocks and tags a scan left in mNodeCache. Each block that GetBlock hands
// out must go back through UnpinNode, which leaves it cached, or DropNode. Read errors collect in
// mIOError.
constexpr uint32_t kCandidateSizes[] = {512, 1024, 2048, 4096, 8192, 16384, 32768};
constexpr uint32_t kMaxReadAheadNodes = 100;

bool AllZero(const uint8_t* bytes, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool IsCandidate(uint32_t size) {
  for (uint32_t candidate : kCandidateSizes)
    if (candidate == size) return true;
  return false;
}

}  // namespace

// Blocks and tags of the earlier cache are lost. Read-ahead is the smallest of the budget, 100
// nodes and the nodes to read: 300 nodes of 8192 bytes give 819200 bytes if the budget allows.
// After an I/O error it is zero, though a cache already set up keeps its own.
void BTreeNodeScavengerClass::SetUpNodeCache(uint32_t size, uint32_t entryCount, uint32_t nodesToRead) {
  mNodeCache.Dispose();
  uint64_t aheadNodes = std::min<uint64_t>({mCacheBudget / size, kMaxReadAheadNodes, uint64_t(nodesToRead)});
  if (mIOError) aheadNodes = 0;
  const StatusCode status =
      mNodeCache.Setup(&mBlockIO, size, entryCount, true, true, uint32_t(aheadNodes * size), true, true);
  if (status != kNoErr) THROW_EXCEPTION_CODE(kScavNodeCacheSetupErr, status);
}

// Tries the header's size first if it is usable, otherwise the default, and goes on to other sizes
// only while the result is poor or when mProbeAllSizes asks for it without a usable header.
// mNodeSize changes only if the chosen size has valid nodes.
void BTreeNodeScavengerClass::ProbeNodeSize(bool* headerValid, uint32_t* valid, uint32_t* bad, uint32_t* empty) {
  struct Result {
    bool tried = false;
    bool header = false;
    uint32_t valid = 0, bad = 0, empty = 0;
  };
  Result results[std::size(kCandidateSizes)];
  auto slot = [](uint32_t size) {
    for (size_t i = 0; i < std::size(kCandidateSizes); ++i)
      if (kCandidateSizes[i] == size) return i;
    return size_t(0);
  };
  auto count = [&](uint32_t size) {
    Result& r = results[slot(size)];
    CountNodesOfSize(size, &r.header, &r.valid, &r.bad, &r.empty);
    r.tried = true;
  };

  const uint32_t headerSize = HeaderNodeSize();
  const bool headerUsable = IsCandidate(headerSize) && headerSize >= mMinimumNodeSize;
  const uint32_t defaultSize = IsCandidate(mNodeSize) ? mNodeSize : 4096;
  const uint32_t guess = headerUsable ? headerSize : defaultSize;
  uint32_t best = guess;
  count(guess);
  {
    const Result& g = results[slot(guess)];
    // If the header's 8192 gives 40 valid and 60 bad nodes, the default 4096 is tried too; with 90
    // valid and 10 bad it wins, and the loop over all sizes is skipped.
    if (guess != defaultSize && (g.valid == 0 || g.valid < g.bad)) {
      count(defaultSize);
      if (results[slot(defaultSize)].valid > g.valid) best = defaultSize;
    }
  }
  const Result& b = results[slot(best)];
  if (b.valid == 0 || b.valid < b.bad || (!headerUsable && mProbeAllSizes)) {
    WriteLogMessage("SCVG Continuing to test boundaries...(%u)\n", mLogIdentifier);
    for (uint32_t size : kCandidateSizes) {
      if (size < mMinimumNodeSize || results[slot(size)].tried) continue;
      count(size);
      // Only a larger count replaces the best, so on a tie the size tried earlier stays.
      if (results[slot(size)].valid > results[slot(best)].valid) best = size;
    }
  }
  const Result& chosen = results[slot(best)];
  // The counts go back as zero even when bad nodes were seen.
  if (chosen.valid == 0) {
    LowerTrust(kTrustNone);
    *headerValid = false;
    *valid = *bad = *empty = 0;
    return;
  }
  mNodeSize = best;
  *headerValid = chosen.header;
  *valid = chosen.valid;
  *bad = chosen.bad;
  *empty = chosen.empty;
}

// The limit bounds the node links, toScan the nodes read. With 4096-byte nodes, a file size of 1
// MiB and 2 MiB of sectors, a forced scan uses 512 for both and a normal one 256. If the sizes are
// the other way round, a forced scan still allows links up to 512 but reads 256 nodes.
void BTreeNodeScavengerClass::CountNodesOfSize(uint32_t size, bool* headerValid, uint32_t* valid, uint32_t* bad,
                                               uint32_t* empty) {
  const uint64_t bySize = mFileSize / size;
  const uint64_t byExtent = mBlockIO.GetSectorCount() * 512 / size;
  uint64_t limit = 0, toScan = 0;
  if (mForced) {
    limit = std::max(bySize, byExtent);
    toScan = byExtent;
  } else {
    limit = bySize;
    toScan = std::min(bySize, byExtent);
  }
  ScanNodes(size, uint32_t(std::min<uint64_t>(limit, UINT32_MAX)), uint32_t(std::min<uint64_t>(toScan, UINT32_MAX)),
            headerValid, valid, bad, empty);
}

void BTreeNodeScavengerClass::ScanNodes(uint32_t size, uint32_t nodeCountLimit, uint32_t nodesToScan,
                                        bool* headerValid, uint32_t* valid, uint32_t* bad, uint32_t* empty) {
  *headerValid = false;
  *valid = *bad = *empty = 0;
  // One entry for each node, so that the whole scan can stay cached for LoadNodes.
  SetUpNodeCache(size, nodesToScan, nodesToScan);
  // While the node count is unknown the node size is still being probed; afterwards the scan
  // runs with the chosen size, which the leaf and index tests use.
  const bool probing = mTotalNodeCount == 0;
  // The leaf and index tests below use the tree's geometry, TryRepairNode this scan's.
  const bool testsLikeRepair = size == mNodeSize && nodeCountLimit == mTotalNodeCount;
  // FlagsProveValid and IsStrictLeaf compare these with the current values before they rely on a
  // tag from this scan.
  mScanCheckSize = size;
  mScanCheckCount = nodeCountLimit;
  mScanCheckRules = ValidationRules();
  mScanLeafRecordRules = LeafRecordRules();
  for (uint32_t i = 0; i < nodesToScan; ++i) {
    void* data = nullptr;
    bool notFound = false, partial = false;
    const StatusCode status = mNodeCache.GetBlock(i, size, 0, &data, &notFound, &partial);
    if (status == kMemFullErr) THROW_EXCEPTION_CODE(kMemFullErr, kMemFullErr);
    if (status == kBlockCacheAllInUse) THROW_EXCEPTION_CODE(kScavNodeCacheFullErr, kBlockCacheAllInUse);
    if (status != kNoErr) {
      // An unreadable node counts as bad, and there is no block to give back.
      ++*bad;
      mIOError = true;
      IdleAndCheckCancel();
      continue;
    }
    if (partial) mIOError = true;
    uint8_t* node = static_cast<uint8_t*>(data);
    if (AllZero(node, size)) {
      ++*empty;
      DropNode(data);
      IdleAndCheckCancel();
      continue;
    }
    // Cleared before the repair, so that a node no reading accepts carries no verdict.
    mNodeCache.SetBlockTag(data, 0);
    mNodeCache.SetBlockTag2(data, 0);
    mRepairPassedStrictTest = false;
    const StatusCode repaired = TryRepairNode(node, nodeCountLimit, kScavengeHeightLimit, size, i == 0);
    if (repaired == kMemFullErr) THROW_EXCEPTION_CODE(kMemFullErr, kMemFullErr);
    const bool accepted = repaired == kNoErr;
    if (accepted) mNodeCache.SetBlockTag(data, kNodeDescriptorValid);
    // Accepted by the strict leaf or index test with this size and count: the node has passed
    // ValidateNode with them (the header node, accepted without the test, never has).
    const bool validated = accepted && mRepairPassedStrictTest;
    // A leaf so accepted has passed the strict leaf test: its records are checked, and its
    // validation may have ordered its keys.
    int32_t learnt = kNodeDescriptorValid | kNodePassedScanValidation;
    if (validated && btnode::Kind(node) == btnode::kLeafNode)
      learnt |= kNodeLeafRecordsChecked | mValidatedKeyOrderBits;

    if (validated) mNodeCache.SetBlockTag(data, learnt);

    if (probing) {
      if (accepted && (validated || ValidateNode(node, size, nodeCountLimit) == kNoErr)) {
        mNodeCache.SetBlockTag(data, validated ? learnt : kNodeDescriptorValid | kNodePassedScanValidation);
        if (i == 0) {
          ++*valid;
          *headerValid = true;
          UnpinNode(data);
        } else if (btnode::Kind(node) == btnode::kHeaderNode) {
          ++*bad;
          UnpinNode(data);
        } else {
          ++*valid;
          // A node that fails CheckNodeRecords is still counted as valid; only its block is let
          // go.
          if (!CheckNodeRecords(node, size, nodeCountLimit)) {
            DropNode(data);
          } else {
            UnpinNode(data);
          }
        }
      } else {
        ++*bad;
        UnpinNode(data);
      }
    } else {
      // Node 0 needs only ValidateNode. Other nodes need a strict leaf or index test, which is not
      // repeated when TryRepairNode has already passed it with the tree's own size and count.
      if (accepted && ((i == 0 && ValidateNode(node, size, nodeCountLimit) == kNoErr) ||
                       (i != 0 && validated && testsLikeRepair) || IsLeafNode(node, true) ||
                       IsIndexNode(node, true))) {
        ++*valid;
        if (i == 0) *headerValid = true;
        if (i != 0 && !CheckNodeRecords(node, size, nodeCountLimit)) {
          DropNode(data);
        } else {
          UnpinNode(data);
        }
      } else {
        // A map node stays cached as in the probing scan: the node map goes on in it, and the
        // loading reads it from the cache.
        uint32_t recovered = 0;
        // Bad here means damaged but with something left to use. A node with bytes in it but
        // nothing to recover is counted as empty, like a zeroed one.
        if (i == 0 || (accepted && (IsLeafNode(node, false) || IsIndexNode(node, false))) ||
            int8_t(node[btnode::kKind]) == btnode::kMapNode ||
            SalvageLeafRecords(node, accepted, 0, nullptr, nullptr, nullptr, nullptr, &recovered)) {
          ++*bad;
          UnpinNode(data);
        } else {
          ++*empty;
          DropNode(data);
        }
      }
    }
    IdleAndCheckCancel();
  }
}

// Record 2 of the header node is the node bitmap, one bit to a node. If it runs from 248 to 504,
// its 256 bytes cover 2048 nodes. When the header fails validation the map stays empty, and
// MapSaysFree then calls no node free.
void BTreeNodeScavengerClass::KeepHeaderMap(const uint8_t* node, uint32_t nodeSize) {
  mHeaderMap.clear();
  mFirstMapNode = 0;
  if (btnode::Kind(node) != btnode::kHeaderNode || ValidateNode(node, nodeSize, mTotalNodeCount) != kNoErr) return;
  const uint32_t start = btnode::RecordOffset(node, nodeSize, 2);
  const uint32_t end = btnode::RecordOffset(node, nodeSize, 3);
  if (start < end && end <= nodeSize) mHeaderMap.assign(node + start, node + end);
  mFirstMapNode = btnode::FLink(node);
}

// The two offsets at the node's end bound the single record; it must start right after the
// descriptor and end before the table. Nodes of another kind are passed over, so LoadNodes can
// offer whatever it does not keep.
void BTreeNodeScavengerClass::KeepMapNode(uint32_t nodeNumber, const uint8_t* node, uint32_t nodeSize) {
  // Map nodes are never accepted as leaf or index nodes: their bytes are still in disk order.
  if (int8_t(node[btnode::kKind]) != btnode::kMapNode || LoadBE16(node + btnode::kNumRecords) != 1) return;
  const uint32_t start = LoadBE16(node + nodeSize - 2);
  const uint32_t end = LoadBE16(node + nodeSize - 4);
  if (start != btnode::kDescriptorSize || end <= start || end > nodeSize - 4) return;
  MapNode& kept = mMapNodes[nodeNumber];
  kept.next = LoadBE32(node + btnode::kFLink);
  kept.bits.assign(node + start, node + end);
}

// The bits must be appended in chain order, as a bit's position is its node number. Erasing each
// used node also ends a chain that loops back, and a missing map node ends the map there.
void BTreeNodeScavengerClass::ChainMapNodes() {
  // The map goes on in the map nodes chained from the header node; each is used once.
  uint32_t next = mFirstMapNode;
  while (next != 0 && !mHeaderMap.empty()) {
    auto found = mMapNodes.find(next);
    if (found == mMapNodes.end()) break;
    mHeaderMap.insert(mHeaderMap.end(), found->second.bits.begin(), found->second.bits.end());
    next = found->second.next;
    mMapNodes.erase(found);
  }
  mMapNodes.clear();
}

// The highest bit comes first: node 10 is tested in byte 1 with mask 0x20. A node beyond the map's
// end counts as in use.
bool BTreeNodeScavengerClass::MapSaysFree(uint32_t nodeNumber) const {
  const uint32_t byte = nodeNumber / 8;
  return byte < mHeaderMap.size() && (mHeaderMap[byte] & (0x80u >> (nodeNumber % 8))) == 0;
}

// Returns how many loaded nodes look like leaves and are not free in the map. If the cache still
// has this node size and enough entries, it is read without going to disk; otherwise it is set up
// anew and the nodes are read again.
uint32_t BTreeNodeScavengerClass::LoadNodes(uint32_t nodeSize, uint32_t scanLimit, uint32_t nonEmptyCount) {
  const bool reuse = uint32_t(mNodeCache.GetBlockSize()) == nodeSize && mNodeCache.GetEntryCount() >= nonEmptyCount;
  if (!reuse) SetUpNodeCache(nodeSize, nonEmptyCount, scanLimit);
  uint32_t kept = 0;
  std::vector<uint32_t> leafLikeNodes;
  mHeaderMap.clear();
  mMapNodes.clear();
  for (uint32_t i = 0; i < scanLimit && kept < nonEmptyCount; ++i) {
    void* data = nullptr;
    bool notFound = false, partial = false;
    const StatusCode status =
        mNodeCache.GetBlock(i, nodeSize, reuse ? kGetBlockCachedOnly : 0, &data, &notFound, &partial);
    if (status == kMemFullErr) THROW_EXCEPTION_CODE(kMemFullErr, kMemFullErr);
    if (status == kBlockCacheAllInUse) THROW_EXCEPTION_CODE(kScavNodeCacheFullErr, kBlockCacheAllInUse);
    if (status == kBlockCacheNotCached) {
      IdleAndCheckCancel();
      continue;
    }
    if (status != kNoErr) {
      mIOError = true;
      IdleAndCheckCancel();
      continue;
    }
    if (partial) mIOError = true;
    uint8_t* node = static_cast<uint8_t*>(data);
    if (AllZero(node, nodeSize)) {
      DropNode(data);
      IdleAndCheckCancel();
      continue;
    }
    int32_t flags = notFound ? 0 : mNodeCache.GetBlockTag(data);
    // A block read anew is still in disk order and has no tag from the scan, so it must be
    // repaired before the tests below.
    if (notFound || (flags & kNodeDescriptorValid) == 0) {
      const StatusCode repaired = TryRepairNode(node, mTotalNodeCount, kScavengeHeightLimit, nodeSize, i == 0);
      if (repaired == kMemFullErr) THROW_EXCEPTION_CODE(kMemFullErr, kMemFullErr);
      flags &= ~kNodeCheckBits;  // the bytes are read and swapped anew
      flags = repaired == kNoErr ? (flags | kNodeDescriptorValid) : (flags & ~kNodeDescriptorValid);
    }
    const bool descriptorValid = (flags & kNodeDescriptorValid) != 0;
    bool keep = false;
    if (i == 0) {
      keep = true;
      if (descriptorValid) KeepHeaderMap(node, nodeSize);
    } else if (descriptorValid && IsLeafNode(node, false)) {
      keep = true;
      leafLikeNodes.push_back(i);
    } else if (descriptorValid && IsIndexNode(node, false)) {
      keep = true;
    } else {
      uint32_t recovered = 0;
      if (SalvageLeafRecords(node, descriptorValid, 0, nullptr, nullptr, nullptr, nullptr, &recovered)) {
        keep = true;
        leafLikeNodes.push_back(i);
      }
    }
    if (!keep) {
      // Must come before DropNode, since the bits are copied out of the block.
      KeepMapNode(i, node, nodeSize);
      DropNode(data);
      IdleAndCheckCancel();
      continue;
    }
    mNodeCache.SetBlockTag(data, flags);
    mNodeCache.SetBlockTag2(data, kNodeTagNone);
    ++kept;
    if (i != 0 && descriptorValid && !CheckNodeRecords(node, nodeSize, mTotalNodeCount)) {
      DropNode(data);
    } else {
      UnpinNode(data);
    }
    IdleAndCheckCancel();
  }
  ChainMapNodes();
  uint32_t leafLike = 0;
  for (uint32_t n : leafLikeNodes)
    if (!MapSaysFree(n)) ++leafLike;
  return leafLike;
}
