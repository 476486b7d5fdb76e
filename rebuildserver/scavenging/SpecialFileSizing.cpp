// Part of DirectoryBuilderClass: fork space and the final trees (special-file sizing).
// The special files' forks sized for the final trees: blocks beyond what a tree needs are
// trimmed, missing ones come from free space (never for the extents file), the fork's sizes are
// set from the blocks it holds, and the allocation file is checked against the volume's size.
#include <algorithm>

#include "protocol/BuilderReportItems.h"
#include "DirectoryBuilderClass.h"
#include "btree/BTreeControlBlock.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

// Blocks of the volume one 512-byte sector of the bitmap covers.
constexpr uint64_t kBlocksPerBitmapSector = 4096;

}  // namespace

StatusCode DirectoryBuilderClass::SizeSpecialFile(uint32_t fileID, RAMBTreeClass& finalTree, uint64_t* blocks) {
  uint8_t* h = static_cast<uint8_t*>(mVolumeHeaderPtr);
  const BTreeControlBlock* control = nullptr;
  if (StatusCode status = GetTreeControlBlock(finalTree, &control); status != kNoErr) return status;
  const uint64_t nodeSize = control->nodeSize;
  const uint64_t blockSize = BlockSize();
  if (blockSize == 0 || nodeSize == 0) return kParamErr;
  const bool attributes = fileID == hfsid::kAttributesFileID;

  // Where the fork lives: HFS Plus fork data, or HFS size and extent record in the MDB.
  uint8_t* fork = nullptr;
  uint8_t* extentData = nullptr;
  uint8_t* physicalSize = nullptr;
  if (mIsHFSPlus) {
    fork = h + (fileID == hfsid::kCatalogFileID    ? vhdr::kCatalogFile
                : fileID == hfsid::kExtentsFileID  ? vhdr::kExtentsFile
                                                   : vhdr::kAttributesFile);
    extentData = fork + hfsplusfork::kExtents;
  } else {
    const bool catalog = fileID == hfsid::kCatalogFileID;
    extentData = h + (catalog ? mdb::kCTExtRec : mdb::kXTExtRec);
    physicalSize = h + (catalog ? mdb::kCTFlSize : mdb::kXTFlSize);
  }
  const uint64_t logicalBefore = fork ? LoadU64(fork + hfsplusfork::kLogicalSize) : 0;
  const uint32_t clumpBefore = fork ? LoadU32(fork + hfsplusfork::kClumpSize) : 0;

  // The blocks the tree needs (node counts are u32 and node sizes at most 32 KiB: no overflow).
  const uint64_t bytes =
      attributes && control->leafRecords == 0 && logicalBefore == 0 ? 0 : uint64_t(control->totalNodes) * nodeSize;
  const uint64_t wanted = (bytes + blockSize - 1) / blockSize;

  BuilderExtent record[8];
  LoadBuilderExtents(mIsHFSPlus, extentData, record);
  uint64_t kept = 0;
  if (StatusCode status = TrimFork(fileID, 0, record, wanted, &kept); status != kNoErr) return status;
  StoreBuilderExtents(mIsHFSPlus, record, extentData);
  uint64_t held = kept;
  if (kept < wanted && fileID != hfsid::kExtentsFileID) {
    StatusCode status = AllocateForkSpace(fileID, 0, uint32_t(nodeSize), record, wanted, &held);
    if (status == kDiskFullErr) return kBuilderNoSpecialFileSpace;
    if (status != kNoErr) return status;
    StoreBuilderExtents(mIsHFSPlus, record, extentData);
    // An attributes file that only carries the directory inodes' first-link attributes is
    // made without a word.
    const bool quiet = attributes && control->leafRecords == mDirInodeCount && logicalBefore == 0;
    if (held > kept && !quiet) {
      mUsedFreeSpace = true;
      if (mIsHFSPlus) ReportFileItem(MessageCodeFor(reportitem::kSpecialFileGrew), fileID);
    }
  }
  if (held < wanted) return kBuilderNoSpecialFileSpace;
  if (held > TotalBlocks()) return kBuilderNoSpecialFileSpace;

  if (attributes) {
    if (held == 0) {
      StoreU32(fork + hfsplusfork::kClumpSize, 0);
    } else if (logicalBefore == 0 && clumpBefore == 0 && held > kept) {
      StoreU32(fork + hfsplusfork::kClumpSize, GetAttributesClumpSize(uint32_t(nodeSize)));
    }
  }
  const uint64_t size = held * blockSize;
  if (mIsHFSPlus) {
    StoreU32(fork + hfsplusfork::kTotalBlocks, uint32_t(held));
    StoreU64(fork + hfsplusfork::kLogicalSize, size / nodeSize * nodeSize);
  } else {
    if (size > UINT32_MAX) return kBuilderNoSpecialFileSpace;
    StoreU32(physicalSize, uint32_t(size));
  }
  *blocks = held;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::SizeSpecialFiles() {
  uint8_t* h = static_cast<uint8_t*>(mVolumeHeaderPtr);
  uint64_t blocks = 0;
  if (StatusCode status = SizeSpecialFile(hfsid::kCatalogFileID, mFinalCatalogTree, &blocks); status != kNoErr)
    return status;
  if (mIsHFSPlus && mHasAttributesTree) {
    if (StatusCode status = SizeSpecialFile(hfsid::kAttributesFileID, mFinalAttributesTree, &blocks);
        status != kNoErr)
      return status;
    if (LoadU64(h + vhdr::kAttributesFile + hfsplusfork::kLogicalSize) == 0) {
      mHasAttributesTree = false;
      if (StatusCode status = mFinalAttributesTree.Close(); status != kNoErr) return status;
    }
  }
  if (StatusCode status = SizeSpecialFile(hfsid::kExtentsFileID, mFinalExtentsTree, &blocks); status != kNoErr)
    return status;

  const uint64_t blockSize = BlockSize();
  if (mIsHFSPlus) {
    uint8_t* allocation = h + vhdr::kAllocationFile;
    const uint64_t size = uint64_t(LoadU32(allocation + hfsplusfork::kTotalBlocks)) * blockSize;
    StoreU64(allocation + hfsplusfork::kLogicalSize, size);
    const uint64_t needed = (uint64_t(TotalBlocks()) + kBlocksPerBitmapSector - 1) / kBlocksPerBitmapSector;
    if (size / 512 < needed) return kBuilderAllocationFileTooSmall;
  } else {
    const uint64_t needed = (uint64_t(LoadU16(h + mdb::kNmAlBlks)) + kBlocksPerBitmapSector - 1) / kBlocksPerBitmapSector;
    const uint16_t bitmapStart = LoadU16(h + mdb::kVBMSt);
    const uint16_t firstBlock = LoadU16(h + mdb::kAlBlSt);
    // A first allocation block before the bitmap leaves it no room at all.
    const uint64_t room = firstBlock > bitmapStart ? uint64_t(firstBlock - bitmapStart) : 0;
    if (needed > room) return kBuilderAllocationFileTooSmall;
  }
  return kNoErr;
}
