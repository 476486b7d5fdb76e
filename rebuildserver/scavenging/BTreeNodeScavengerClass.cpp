// The node scavenger's run: set-up, the whole scavenge with its trust level, the header node,
// cached-node access, the search of a leaf record through the validated leaves, and closing.
#include "BTreeNodeScavengerClass.h"

#include <cstring>
#include <new>

#include "SalvagedRecords.h"
#include "ScavengerStatusCodes.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "core/CExceptionCodes.h"
#include "core/ProgressUpdater.h"
#include "hfs/HFSFormat.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSSwap.h"

// Runs the scavenge of a damaged B-tree file from its raw nodes to lists of recovered records.
// Init must come first; Scavenge then reads the header, settles the node size and count, loads the
// nodes into the cache, walks the leaf chain and harvests the records. The trust level starts
// intact and is lowered as damage turns up. Deeper steps report fatal errors by throwing, and
// Scavenge turns those into a status and deletes the lists. Node pointers from the cache stay
// pinned until one of the release methods gives them back.
BTreeNodeScavengerClass::BTreeNodeScavengerClass() = default;

BTreeNodeScavengerClass::~BTreeNodeScavengerClass() {
  // The cache goes before the block I/O because it was set up on top of mBlockIO.
  mNodeCache.Dispose();
  mBlockIO.Close();
}

// Resets the state of an earlier run. Scavenge itself does not restore the trust level or
// mHarvestDone, so a second run needs a new Init. A null specialFile is refused after the fields
// have been reset.
StatusCode BTreeNodeScavengerClass::Init(uint32_t volumeBlockCount, uint32_t allocationBlockSize,
                                         uint64_t cacheBudget, DiskFileIOClass* specialFile, uint64_t fileSize,
                                         uint32_t defaultNodeSize, uint32_t minimumNodeSize, bool nodeSizeFixed,
                                         uint32_t keyFlags, uint32_t logIdentifier) {
  mVolumeBlockCount = volumeBlockCount;
  mAllocationBlockSize = allocationBlockSize;
  mCacheBudget = cacheBudget;
  mSpecialFilePtr = specialFile;
  mFileSize = fileSize;
  mNodeSize = defaultNodeSize;
  mMinimumNodeSize = minimumNodeSize;
  mNodeSizeFixed = nodeSizeFixed;
  mKeyFlags = keyFlags;
  mLogIdentifier = logIdentifier;
  mTotalNodeCount = 0;
  mReadableNodeCount = 0;
  std::memset(mHeaderCopy, 0, sizeof mHeaderCopy);
  mTrustLevel = kTrustIntact;
  mIOError = false;
  mForced = false;
  mPrimaryList = mSecondaryList = mSalvageList = mSecondarySalvageList = nullptr;
  mHarvestedRecordCount = 0;
  mHarvestDone = false;
  mScanCheckSize = mScanCheckCount = 0;
  mScanCheckRules = -1;
  if (specialFile == nullptr) return kParamErr;
  return mBlockIO.UseFileIO(specialFile);
}

// Trust can only fall: a call with a level above the current one changes nothing, so the order in
// which damage is found does not matter.
void BTreeNodeScavengerClass::LowerTrust(int32_t level) {
  if (mTrustLevel > level) mTrustLevel = level;
}

// The primary and salvage outputs are required, the two secondary ones optional. On success the
// caller takes over the lists; on failure they are deleted and the outputs are null again.
StatusCode BTreeNodeScavengerClass::Scavenge(bool force, QFList** primary, QFList** secondary, QFList** salvage,
                                             QFList** secondarySalvage, int32_t* nodeCount, uint64_t* recordCount,
                                             int32_t* nodeSize, int32_t* privateCode) {
  QFList** outputs[4] = {primary, secondary, salvage, secondarySalvage};
  // Cleared before the parameter check, so the outputs hold null or zero even when kParamErr is
  // returned.
  for (QFList** out : outputs)
    if (out != nullptr) *out = nullptr;
  if (nodeCount != nullptr) *nodeCount = 0;
  if (recordCount != nullptr) *recordCount = 0;
  if (nodeSize != nullptr) *nodeSize = 0;
  if (privateCode != nullptr) *privateCode = 0;
  if (primary == nullptr || salvage == nullptr) return kParamErr;

  StatusCode result = kNoErr;
  int32_t privateResult = 0;
  try {
    mForced = force;
    mPrimaryList = NewRecordList(kRecordListPoolPages);
    mSalvageList = NewRecordList(kSalvageListPoolPages);
    if (secondary != nullptr) mSecondaryList = NewRecordList(kRecordListPoolPages);
    if (secondarySalvage != nullptr) mSecondarySalvageList = NewRecordList(kSalvageListPoolPages);
    *primary = mPrimaryList;
    *salvage = mSalvageList;
    if (secondary != nullptr) *secondary = mSecondaryList;
    if (secondarySalvage != nullptr) *secondarySalvage = mSecondarySalvageList;
    // Checked once all the lists have been tried. The throw leads to the common cleanup below,
    // which finds those that were made through the members.
    if (mPrimaryList == nullptr || mSalvageList == nullptr || (secondary != nullptr && mSecondaryList == nullptr) ||
        (secondarySalvage != nullptr && mSecondarySalvageList == nullptr))
      THROW_EXCEPTION_CODE(kMemFullErr, kMemFullErr);

    // An unreadable header is not fatal: the run goes on with less trust, and mHeaderCopy keeps
    // the zeros from Init. Memory and cache failures do not return here but throw.
    if (ReadHeaderNode() != kNoErr) LowerTrust(kTrustNoHeader);

    bool headerValid = false;
    uint32_t valid = 0, bad = 0, empty = 0;
    bool probed = false;
    if (!mNodeSizeFixed) {
      ProbeNodeSize(&headerValid, &valid, &bad, &empty);
      // One valid node is enough for the counts of the probe to stand, and the full scan below is
      // then skipped.
      probed = valid != 0;
    }

    // Two independent counts: what the file size claims and what the block I/O can reach. With
    // 8192-byte nodes, a size of 1 MiB claims 128 nodes, while 1024 sectors hold just 64. A
    // partial node at the end is dropped by the division.
    const uint64_t bySize = mFileSize / mNodeSize;
    const uint64_t byExtent = mBlockIO.GetSectorCount() * 512 / mNodeSize;
    uint64_t total = bySize;
    uint64_t readable = byExtent;
    // Without force the file size is the limit: if it claims 128 nodes and the disk space holds
    // 192, 128 are read. With force the total is raised to 192 instead. In both cases fewer
    // readable nodes than the total ends all trust.
    if (!force) {
      if (total < readable) readable = total;
      if (readable < total) LowerTrust(kTrustNone);
    } else {
      if (total < readable) total = readable;
      if (readable < total) LowerTrust(kTrustNone);
    }
    mTotalNodeCount = uint32_t(std::min<uint64_t>(total, UINT32_MAX));
    mReadableNodeCount = uint32_t(std::min<uint64_t>(readable, UINT32_MAX));

    if (mNodeSizeFixed || !probed)
      ScanNodes(mNodeSize, mTotalNodeCount, mReadableNodeCount, &headerValid, &valid, &bad, &empty);

    // Also true when no node is readable at all, since 0 >= 0. Past this check at least one node
    // is not empty, so the subtraction passed to LoadNodes cannot wrap.
    if (empty >= mReadableNodeCount) THROW_EXCEPTION_CODE(kScavAllNodesEmpty, kScavAllNodesEmpty);

    bool chainIntact = false;
    bool chainAndCountIntact = false;
    // An intact tree without records: the header node is the one node in use, as with 255 empty
    // nodes out of 256, and the header names no leaves. Loading and walking are skipped and the
    // chain counts as intact. The test for a total of 0 keeps the subtraction from wrapping.
    if (!force && mTrustLevel == kTrustIntact && mTotalNodeCount != 0 && empty == mTotalNodeCount - 1 &&
        HeaderFirstLeaf() == 0 && HeaderLastLeaf() == 0 && headerValid) {
      chainIntact = chainAndCountIntact = true;
    } else {
      const uint32_t leafLike = LoadNodes(mNodeSize, mReadableNodeCount, mReadableNodeCount - empty);
      NodesLoaded();
      if (!force) {
        WalkLeafChain(leafLike, true, &chainIntact, &chainAndCountIntact);
      } else {
        // A forced run does not follow the chain, so both chain flags stay false and trust drops
        // to match.
        LowerTrust(kTrustChainDamaged);
      }
    }
    LeafChainWalked();
    HarvestRecords(chainIntact, chainAndCountIntact);
  } catch (const CExceptionCodes& e) {
    privateResult = e.mPrivateErrCode;
    // An exception may carry a private code alone; using it here keeps the failure from being
    // returned as kNoErr.
    result = e.mOSErrCode != 0 ? e.mOSErrCode : e.mPrivateErrCode;
  } catch (const std::bad_alloc&) {
    privateResult = kMemFullErr;
    result = kMemFullErr;
  }

  // Partial results are not handed out: a cancel or a late error also discards the records
  // harvested so far.
  if (result != kNoErr) {
    DeleteRecordList(mPrimaryList);
    DeleteRecordList(mSecondaryList);
    DeleteRecordList(mSalvageList);
    DeleteRecordList(mSecondarySalvageList);
    for (QFList** out : outputs)
      if (out != nullptr) *out = nullptr;
    mHarvestedRecordCount = 0;
  }
  if (privateCode != nullptr) *privateCode = privateResult;
  // When all nodes are empty the caller still learns the node count and size, although the result
  // is an error. The record count is 0 then, having been reset with the lists.
  if (result == kNoErr || privateResult == kScavAllNodesEmpty) {
    if (nodeCount != nullptr) *nodeCount = int32_t(std::min<uint32_t>(mReadableNodeCount, INT32_MAX));
    if (recordCount != nullptr) *recordCount = mHarvestedRecordCount;
    if (nodeSize != nullptr) *nodeSize = int32_t(mNodeSize);
  }
  // The lists now belong to the caller or are already deleted, so the members must not keep
  // pointing to them.
  mPrimaryList = mSecondaryList = mSalvageList = mSecondarySalvageList = nullptr;
  return result;
}

// Both steps run even if the first fails, and the cache's error takes precedence over that of the
// I/O.
StatusCode BTreeNodeScavengerClass::Close() {
  const StatusCode cacheStatus = mNodeCache.Dispose();
  const StatusCode ioStatus = mBlockIO.Close();
  return cacheStatus != kNoErr ? cacheStatus : ioStatus;
}

StatusCode BTreeNodeScavengerClass::ReadHeaderNode() {
  mNodeCache.Dispose();
  // The node size may not be settled yet, so the header is read as a 512-byte block, through a
  // cache set up for that size.
  StatusCode status = mNodeCache.Setup(&mBlockIO, 512, 1, false, false, 0, false, false);
  if (status != kNoErr) THROW_EXCEPTION_CODE(kScavNodeCacheSetupErr, status);
  void* data = nullptr;
  bool notFound = false, partial = false;
  status = mNodeCache.GetBlock(0, 512, 0, &data, &notFound, &partial);
  // Running out of memory or cache buffers says nothing about the disk, so these throw. Other
  // errors count as damage: they set mIOError and return, and Scavenge continues.
  if (status == kMemFullErr) THROW_EXCEPTION_CODE(kMemFullErr, kMemFullErr);
  if (status == kBlockCacheAllInUse) THROW_EXCEPTION_CODE(kScavNodeCacheFullErr, kBlockCacheAllInUse);
  if (status != kNoErr) {
    mIOError = true;
    return status;
  }
  uint8_t* node = static_cast<uint8_t*>(data);
  // The swap is done just for a block fresh from the disk; swapping one that was already in host
  // order would turn it back.
  if (notFound) SwapHeaderRecord(node, kSwapDiskToHost);
  std::memcpy(mHeaderCopy, node, kHeaderCopySize);
  // The copy must be taken before this, as the buffer belongs to the cache. Invalidating keeps the
  // altered block from being found there later.
  mNodeCache.ReleaseBlock(data, kReleaseBlockInvalidate);
  return kNoErr;
}

StatusCode BTreeNodeScavengerClass::SwapHeaderRecord(uint8_t* node, int32_t direction) {
  if (direction != kSwapDiskToHost && direction != kSwapHostToDisk) return kInvalidArgumentErr;
  return SwapBTreeHeaderRecord(node, direction);
}

// These getters read the saved copy and return 0 unless ReadHeaderNode has succeeded since Init.
uint32_t BTreeNodeScavengerClass::HeaderFirstLeaf() const { return LoadU32(mHeaderCopy + bthdr::kFirstLeafNode); }
uint32_t BTreeNodeScavengerClass::HeaderLastLeaf() const { return LoadU32(mHeaderCopy + bthdr::kLastLeafNode); }
uint32_t BTreeNodeScavengerClass::HeaderLeafRecords() const { return LoadU32(mHeaderCopy + bthdr::kLeafRecords); }
uint32_t BTreeNodeScavengerClass::HeaderRootNode() const { return LoadU32(mHeaderCopy + bthdr::kRootNode); }
uint8_t BTreeNodeScavengerClass::HeaderKeyCompareType() const { return mHeaderCopy[bthdr::kKeyCompareType]; }
uint16_t BTreeNodeScavengerClass::HeaderNodeSize() const { return LoadU16(mHeaderCopy + bthdr::kNodeSize); }

void BTreeNodeScavengerClass::IdleAndCheckCancel() {
  ProgressIdle();
  // Cancelling travels as an exception to the handler in Scavenge, which deletes the lists and
  // returns kUserCanceledErr.
  if (ProgressIsCancelRequested()) THROW_EXCEPTION_CODE(kUserCanceledErr, kUserCanceledErr);
}

// Looks in the cache alone and does not read the disk. On success the node is pinned, and the
// caller must give it back with UnpinNode, DropNode or DiscardNode.
StatusCode BTreeNodeScavengerClass::LookUpNode(uint32_t nodeNumber, uint8_t** node, bool* partiallyRead) {
  void* data = nullptr;
  bool notFound = false, partial = false;
  const StatusCode status =
      mNodeCache.GetBlock(nodeNumber, mNodeSize, kGetBlockCachedOnly, &data, &notFound, &partial);
  if (status != kNoErr) return status;
  *node = static_cast<uint8_t*>(data);
  if (partiallyRead != nullptr) *partiallyRead = partial;
  return kNoErr;
}

// Releases without flags, so the node stays cached for later lookups.
void BTreeNodeScavengerClass::UnpinNode(void* data) { mNodeCache.ReleaseBlock(data, 0); }

void BTreeNodeScavengerClass::DropNode(void* data) {
  // Nothing on the disk changed: the nodes after this one still come from the read-ahead window.
  mNodeCache.ReleaseBlock(data, kReleaseBlockInvalidate | kReleaseBlockKeepWindow);
}

void BTreeNodeScavengerClass::DiscardNode(void* data) {
  // Does what DropNode does and also gives up the buffer's memory.
  mNodeCache.ReleaseBlock(data, kReleaseBlockInvalidate | kReleaseBlockKeepWindow | kReleaseBlockFreeBuffer);
}

// Goes past the cache straight to the block I/O, so a cached copy of the node that was swapped or
// mended is neither used nor changed.
bool BTreeNodeScavengerClass::ReadDiskOrderNode(uint32_t nodeNumber, std::vector<uint8_t>* bytes) {
  bytes->assign(mNodeSize, 0);
  return mBlockIO.ReadBlocks(bytes->data(), nullptr, nodeNumber, 1, mNodeSize, false) == kNoErr;
}

// Steps through the cache's entries from *entryIndex, which the caller starts at 0 and passes back
// unchanged. The returned node is pinned and must be released before the walk goes on.
bool BTreeNodeScavengerClass::NextCachedNode(int64_t* entryIndex, CachedNode* out) {
  const int64_t count = mNodeCache.GetEntryCount();
  while (*entryIndex < count) {
    // Advanced before the checks, so a skipped entry is not met again.
    const int64_t n = (*entryIndex)++;
    void* data = nullptr;
    int64_t block = 0;
    uint32_t blockSize = 0;
    int32_t tag1 = 0, tag2 = 0;
    bool partial = false;
    const StatusCode status =
        mNodeCache.GetEntryByIndex(n, kEntryByIndexSkipFree, &data, &block, &blockSize, &tag1, &tag2, &partial);
    if (status == kBlockCacheNotCached) continue;
    if (status == kMemFullErr) THROW_EXCEPTION_CODE(kMemFullErr, kMemFullErr);
    if (status != kNoErr) continue;
    // Skips blocks of another size and numbers that would be cut off by the 32-bit cast below. The
    // entry is already pinned here, hence the release before continuing.
    if (blockSize != mNodeSize || block < 0 || block > int64_t(UINT32_MAX)) {
      UnpinNode(data);
      continue;
    }
    out->node = static_cast<uint8_t*>(data);
    out->number = uint32_t(block);
    out->flags = tag1;
    out->kind = tag2;
    out->partiallyRead = partial;
    return true;
  }
  return false;
}

StatusCode BTreeNodeScavengerClass::FindLeafRecord(const void* key, std::vector<uint8_t>* record) {
  // Every validated leaf is harvested and dropped by the harvest; after it nothing can match.
  if (mHarvestDone || key == nullptr || record == nullptr) return kBTRecordNotFoundErr;
  int64_t cursor = 0;
  CachedNode cached;
  while (NextCachedNode(&cursor, &cached)) {
    bool found = false;
    // Restricted to leaves that passed validation with a sound descriptor, since the search relies
    // on the node's own layout.
    if (cached.kind == kNodeTagLeaf && (cached.flags & kNodeValidated) && (cached.flags & kNodeDescriptorValid)) {
      uint32_t index = 0;
      bool searched = false;
      if (SearchNode(cached.node, key, &index, &searched)) {
        const uint8_t* data = nullptr;
        uint32_t dataLength = 0;
        uint32_t start = 0, end = 0;
        // Finding the key is not enough: the record's contents and bounds must also hold up. If
        // they do not, the walk continues with the next leaf.
        if (CheckLeafRecord(cached.node, index, &data, &dataLength) == kNoErr &&
            GetRecordBounds(cached.node, index, MinLeafRecordSize(), &start, &end) == kNoErr) {
          record->assign(cached.node + start, cached.node + end);
          found = true;
        }
      }
    }
    // Can be released before returning, because the record's bytes were copied out.
    UnpinNode(cached.node);
    // Idles without testing for a cancel, so this search does not throw kUserCanceledErr itself.
    ProgressIdle();
    if (found) return kNoErr;
  }
  return kBTRecordNotFoundErr;
}

bool BTreeNodeScavengerClass::SalvageNodeWithGeometry(const uint8_t* node, bool descriptorValid, uint32_t nodeSize,
                                                      uint32_t nodeCount, uint32_t startIndex, QFList* salvage,
                                                      QFList* secondarySalvage, QFList* primary, QFList* secondary,
                                                      uint32_t* recovered) {
  // The scope must be a named object: it has to last until SalvageLeafRecords is done, and a
  // temporary would be destroyed before that call.
  const GeometryScope geometry(this, nodeSize, nodeCount);
  return SalvageLeafRecords(node, descriptorValid, startIndex, salvage, secondarySalvage, primary, secondary,
                            recovered);
}

// The key is rounded up to an even size, then 4 bytes are added for the child node number: a
// 7-byte key gives 8 + 4 = 12, and so does an 8-byte key.
uint32_t BTreeNodeScavengerClass::IndexRecordSize() { return ((MinIndexKeySize() + 1) & ~1u) + 4; }

// The lower limit FindLeafRecord passes to GetRecordBounds; unlike the index size, the key is not
// rounded here.
uint32_t BTreeNodeScavengerClass::MinLeafRecordSize() { return MinLeafKeySize() + MinDataSize(); }
