// Part of DirectoryBuilderClass: the new trees (working trees).
// The three working trees of the new directory: node sizes, key limits, key orders, clump
// sizes and storage, as the first three stages of the build create them.
#include <algorithm>

#include "btree/HFSNodeCheck.h"
#include "ClumpSizes.h"
#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "names/KeyOrder.h"

namespace {

constexpr uint32_t kInitialNodes = 4;
constexpr uint64_t kLargeCatalogRecords = 4999999;
constexpr uint64_t kLargeAttributeRecords = 9999999;
constexpr uint64_t kLargeTreeStepNodes = 512;
constexpr uint32_t kDefaultAttributesNodeSize = 8192;
constexpr uint32_t kMinExtentsNodeSize = 512;
constexpr uint32_t kMinAttributesNodeSize = 4096;
constexpr uint32_t kMaxNodeSize = 32768;

// The bytes the old fork's own extent record holds (HFS Plus), at most the fork's logical size
// when that is set: the room the rebuilt tree has without free space.
uint64_t OldForkBytes(const uint8_t* header, size_t forkOffset) {
  const uint64_t blockSize = LoadU32(header + vhdr::kBlockSize);
  const uint8_t* extents = header + forkOffset + hfsplusfork::kExtents;
  uint64_t blocks = 0;
  for (size_t i = 0; i < hfsplusext::kExtentsPerRecord; ++i) blocks += LoadU32(extents + 8 * i + 4);
  const uint64_t held = blockSize != 0 && blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize;
  const uint64_t logical = LoadU64(header + forkOffset + hfsplusfork::kLogicalSize);
  return logical != 0 && logical < held ? logical : held;
}

// The node size the scavenger gave when a whole number of its nodes fits the old fork's bytes;
// else the largest smaller size, down to minimum, that does. A size no tree takes, or one with
// nothing smaller that fits, is given back as it is (the tree's creation judges it).
uint32_t NodeSizeFittingFork(uint32_t scavenged, uint32_t minimum, uint64_t forkBytes) {
  const auto valid = [&](uint64_t size) {
    return size >= minimum && size <= kMaxNodeSize && (size & (size - 1)) == 0;
  };
  const auto fits = [&](uint64_t size) { return size <= forkBytes && forkBytes % size == 0; };
  if (forkBytes == 0 || !valid(scavenged) || fits(scavenged)) return scavenged;
  for (uint32_t size = scavenged / 2; size >= minimum; size /= 2)
    if (fits(size)) return size;
  return scavenged;
}

}  // namespace

StatusCode DirectoryBuilderClass::CreateWorkingTree(RAMBTreeClass& tree, uint32_t nodeSize, uint16_t maxKeyLength,
                                                    uint32_t attributes, uint32_t clumpSize, uint8_t btreeType,
                                                    uint8_t keyCompareType, KeyCompareProc keyCompare,
                                                    uint64_t storageStep, NodeCheckProc nodeCheck) {
  return tree.CreateInMemory(nodeSize, maxKeyLength, attributes, clumpSize, kInitialNodes, btreeType, keyCompareType,
                             keyCompare, storageStep, storageStep, true, true, false, 0, nodeCheck);
}

StatusCode DirectoryBuilderClass::CreateCatalogTree() {
  uint32_t nodeSize = uint32_t(std::max<int32_t>(mScavengeResultsPtr->mCatalogNodeSize, 0));
  if (!mIsHFSPlus) {
    uint32_t clump = LoadU32(static_cast<uint8_t*>(mVolumeHeaderPtr) + mdb::kCTClpSiz);
    return CreateWorkingTree(mCatalogTree, nodeSize, 37, 0, clump, bthdr::kHFSBTreeType, 0, CompareHFSCatalogKeys, 0,
                             HFSNodeCheckCatalogHFS);
  }
  uint64_t step = mScavengeResultsPtr->mCatalogRecordCount > kLargeCatalogRecords ? nodeSize * kLargeTreeStepNodes : 0;
  return CreateWorkingTree(mCatalogTree, nodeSize, 516, bthdr::kBigKeysMask | bthdr::kVariableIndexKeysMask,
                           GetCatalogClumpSize(nodeSize), bthdr::kHFSBTreeType,
                           mCaseSensitive ? bthdr::kBinaryCompare : bthdr::kCaseFoldingCompare,
                           mCaseSensitive ? CompareBinaryCatalogKeys : CompareCatalogKeys, step, HFSNodeCheckCatalog);
}

StatusCode DirectoryBuilderClass::CreateExtentsTree() {
  uint32_t nodeSize = uint32_t(std::max<int32_t>(mScavengeResultsPtr->mExtentsNodeSize, 0));
  if (mIsHFSPlus) {
    // The extents file never grows into free space: a node size the scavenger could not read
    // from a lost header node (its default) must still fit the blocks the file holds.
    nodeSize = NodeSizeFittingFork(nodeSize, kMinExtentsNodeSize,
                                   OldForkBytes(static_cast<uint8_t*>(mVolumeHeaderPtr), vhdr::kExtentsFile));
    mScavengeResultsPtr->mExtentsNodeSize = int32_t(nodeSize);
  }
  if (!mIsHFSPlus) {
    uint32_t clump = LoadU32(static_cast<uint8_t*>(mVolumeHeaderPtr) + mdb::kXTClpSiz);
    return CreateWorkingTree(mExtentsTree, nodeSize, 7, 0, clump, bthdr::kHFSBTreeType, 0, CompareHFSExtentKeys, 0,
                             HFSNodeCheckExtentsHFS);
  }
  return CreateWorkingTree(mExtentsTree, nodeSize, 10, bthdr::kBigKeysMask, GetExtentsClumpSize(nodeSize), bthdr::kHFSBTreeType, 0,
                           CompareHFSPlusExtentKeys, 0, HFSNodeCheckExtents);
}

StatusCode DirectoryBuilderClass::CreateAttributesTree() {
  if (!mHasAttributesTree) return kNoErr;
  if (mScavengeResultsPtr->mAttributesNodeSize == 0)
    mScavengeResultsPtr->mAttributesNodeSize = int32_t(kDefaultAttributesNodeSize);
  // Likewise the attributes file's, so that on a full volume the tree can stay in its old blocks.
  uint32_t nodeSize = NodeSizeFittingFork(uint32_t(std::max<int32_t>(mScavengeResultsPtr->mAttributesNodeSize, 0)),
                                          kMinAttributesNodeSize,
                                          OldForkBytes(static_cast<uint8_t*>(mVolumeHeaderPtr), vhdr::kAttributesFile));
  mScavengeResultsPtr->mAttributesNodeSize = int32_t(nodeSize);
  bool large = mScavengeResultsPtr->mCatalogRecordCount > kLargeCatalogRecords ||
               mScavengeResultsPtr->mAttributesRecordCount > kLargeAttributeRecords;
  uint64_t step = large ? nodeSize * kLargeTreeStepNodes : 0;
  return CreateWorkingTree(mAttributesTree, nodeSize, 266, bthdr::kBigKeysMask | bthdr::kVariableIndexKeysMask,
                           GetAttributesClumpSize(nodeSize), bthdr::kReservedBTreeType, bthdr::kBinaryCompare, CompareAttributeKeys,
                           step, HFSNodeCheckAttributes);
}

namespace {

// The header's clump size of a special file is kept when it is a multiple of the node size
// and of the block size; otherwise the rule gives one, which is stored back.
uint32_t ClumpFor(void* header, size_t forkOffset, ClumpColumn column, uint32_t nodeSize, uint64_t sectors) {
  uint8_t* h = static_cast<uint8_t*>(header);
  uint32_t blockSize = LoadU32(h + vhdr::kBlockSize);
  uint32_t current = LoadU32(h + forkOffset + hfsplusfork::kClumpSize);
  if (current != 0 && nodeSize != 0 && blockSize != 0 && current % nodeSize == 0 && current % blockSize == 0)
    return current;
  uint32_t clump = ComputeHFSPlusClumpSize(column, blockSize, nodeSize, sectors);
  StoreU32(h + forkOffset + hfsplusfork::kClumpSize, clump);
  return clump;
}

}  // namespace

uint32_t DirectoryBuilderClass::GetCatalogClumpSize(uint32_t nodeSize) {
  if (!mIsHFSPlus) return LoadU32(static_cast<uint8_t*>(mVolumeHeaderPtr) + mdb::kCTClpSiz);
  return ClumpFor(mVolumeHeaderPtr, vhdr::kCatalogFile, ClumpColumn::Catalog, nodeSize, mVolumeSectors);
}

uint32_t DirectoryBuilderClass::GetExtentsClumpSize(uint32_t nodeSize) {
  if (!mIsHFSPlus) return LoadU32(static_cast<uint8_t*>(mVolumeHeaderPtr) + mdb::kXTClpSiz);
  return ClumpFor(mVolumeHeaderPtr, vhdr::kExtentsFile, ClumpColumn::Extents, nodeSize, mVolumeSectors);
}

uint32_t DirectoryBuilderClass::GetAttributesClumpSize(uint32_t nodeSize) {
  return ClumpFor(mVolumeHeaderPtr, vhdr::kAttributesFile, ClumpColumn::Attributes, nodeSize, mVolumeSectors);
}

StatusCode DirectoryBuilderClass::GetTreeControlBlock(RAMBTreeClass& tree, const BTreeControlBlock** control) {
  FileControlBlock* fcb = tree.GetFCB();
  if (!fcb || !fcb->fcbBTCBPtr) return kBTNoTreeOpenErr;
  *control = fcb->fcbBTCBPtr;
  return kNoErr;
}
