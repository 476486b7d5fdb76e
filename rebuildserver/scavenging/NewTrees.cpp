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
  uint32_t nodeSize = uint32_t(std::max<int32_t>(mScavengeResultsPtr->mAttributesNodeSize, 0));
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
