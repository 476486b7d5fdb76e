// The state of one build that the builder's stages share: the volume as the build found it,
// the working and final trees, the new bitmap, the builder's own folders and the records and
// counters the stages keep for one another. The builder holds it as a private base: its own
// members reach the state, and everything outside the builder reaches a build through the
// builder's methods.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "btree/RAMBTreeClass.h"
#include "core/GrowableBuffer.h"
#include "core/QFList.h"
#include "BuilderExtents.h"
#include "ClaimedExtentIndex.h"
#include "RebuiltDirectory.h"
#include "SystemFileCandidateList.h"

struct ScavengeResults;

// Room for the longest keys of the builder's trees, with their length fields.
constexpr size_t kCatalogKeyRoom = 520;    // HFS Plus: 2 + 6 + 2 x 255, rounded up
constexpr size_t kAttributeKeyRoom = 268;  // 2 + 266

// UTF-16 name with its count first (count + up to 255 units), as the special names are kept.
constexpr size_t kUnicodeNameUnits = 256;

// The pairs of files whose extents overlap (OverlapPair), and every CNID that appears in a pair.
struct OverlappedFileMap {
  RAMBTreeClass pairTree;
  RAMBTreeClass setTree;
  uint64_t pairCount = 0;
  bool created = false;
};

// The data of one hard-link inode met by the build.
struct InodeData {
  uint32_t inodeCNID = 0;
  uint32_t lastLink = 0;
  uint32_t linkCount = 0;
  uint32_t pendingFlags = 0;
  uint8_t visited = 0;
  uint8_t minusMark = 0;
};
constexpr uint16_t kInodeDataSize = 18;

struct InodeTree {
  RAMBTreeClass tree;
  bool created = false;
};

struct BuildState {
  void* mVolumeHeaderPtr = nullptr;
  uint8_t mOriginalVolumeHeader[512] = {};
  std::vector<uint8_t> mVolumeBitmap;  // the volume's own bitmap as found; empty: not known
  ScavengeResults* mScavengeResultsPtr = nullptr;
  bool mIsHFSPlus = false;
  bool mCaseSensitive = false;
  bool mConvertingCase = false;
  bool mHasAttributesTree = false;
  uint8_t mVolumeName[256] = {};
  uint16_t mUnicodeVolumeName[kUnicodeNameUnits] = {};
  uint32_t mVolumeOffset = 0;
  uint32_t mRootCreateDate = 0;
  uint32_t mBuildDate = 0;
  uint32_t mTextEncoding = 0;
  uint32_t mCNIDLimit = 0;
  uint32_t mMissingFolderNumber = 0;

  uint32_t mRescuedItemsID = 0;
  char mRescuedItemsName[96] = {};
  uint32_t mDamagedItemsID = 0;
  char mDamagedItemsName[96] = {};
  uint32_t mFileLinkFolderID = 0;
  uint32_t mDirLinkFolderID = 0;
  uint32_t mTrashesID = 0;
  uint32_t mVolumeSettingsFolderID = 0;

  uint8_t mFileLinkFolderKey[kCatalogKeyRoom] = {};
  uint8_t mDirLinkFolderKey[kCatalogKeyRoom] = {};
  uint8_t mTrashesKey[kCatalogKeyRoom] = {};
  uint8_t mVolumeSettingsFolderKey[kCatalogKeyRoom] = {};
  uint8_t mSecurityAttrKey[kAttributeKeyRoom] = {};
  uint8_t mExtendedSecurityAttrKey[kAttributeKeyRoom] = {};
  uint8_t mFirstLinkAttrKey[kAttributeKeyRoom] = {};

  // The working trees, then the final trees. While preview media serve the final trees from
  // this memory nothing may free or move them: the final trees and the bitmap belong to the
  // product (built there in place), freed with it.
  RAMBTreeClass mCatalogTree;
  // The working catalog's node that held the thread last found by HasThread: the files of one
  // folder come one after another, and their parent's thread is looked for there first.
  uint32_t mThreadHintNode = 0;
  // The last parent whose folder thread EnsureParent found, and the catalog's record-edit count
  // then: while no record was removed or changed since, the thread is still there.
  uint32_t mKnownParentCNID = 0;
  uint64_t mKnownParentEdits = 0;
  // Where the file stage inserted its last file record and its last thread: the next ones
  // usually go to the same leaves.
  uint32_t mFileInsertHintNode = 0;
  uint32_t mThreadInsertHintNode = 0;
  RAMBTreeClass mExtentsTree;
  RAMBTreeClass mAttributesTree;
  std::unique_ptr<RebuiltDirectory> mRebuilt = std::make_unique<RebuiltDirectory>();
  RebuiltDirectory& mProduct = *mRebuilt;  // stays valid once mRebuilt is handed over
  RAMBTreeClass& mFinalCatalogTree = mProduct.mCatalogTree;
  RAMBTreeClass& mFinalExtentsTree = mProduct.mExtentsTree;
  RAMBTreeClass& mFinalAttributesTree = mProduct.mAttributesTree;

  std::unique_ptr<GrowableBuffer>& mAllocationBitmapH = mProduct.mAllocationBitmap;
  std::unique_ptr<GrowableBuffer> mCNIDBitmapH;
  std::unique_ptr<OverlappedFileMap> mOverlapMapPtr;
  std::unique_ptr<GrowableBuffer> mTrimmedExtentsH;
  std::unique_ptr<GrowableBuffer> mOverflowCNIDBits;
  std::unique_ptr<QFList> mDeferredForkList;
  std::unique_ptr<RAMBTreeClass> mDeferredIDTree;
  std::unique_ptr<QFList> mDirHardLinkList;
  std::unique_ptr<InodeTree> mFileInodeTree;
  std::unique_ptr<InodeTree> mDirInodeTree;
  std::unique_ptr<SystemFileCandidateList> mSystemFileCandidatesPtr;
  std::unique_ptr<ClaimedExtentIndex> mClaimedExtentIndex;
  std::vector<BuilderExtent> mClaimedFileExtents;  // IndexClaimedFile's list, kept between files

  bool mSetAsideDesktopFiles = false;
  bool mSevereAllocationDamage = false;
  bool mGuessNameEncodings = false;
  bool mScavengeIOErrors = false;
  bool mBuildIOErrors = false;
  bool mLargeTreeReserve = false;
  bool mUsedFreeSpace = false;
  bool mDirLinkLoopFound = false;
  bool mMissingFolderMade = false;

  uint32_t mOverlappedFileCount = 0;
  uint32_t mOverlapReportedCount = 0;
  uint32_t mOverlapReportTick = 0;
  uint64_t mVolumeSectors = 0;
  uint64_t mRepairNoticeCount = 0;
  uint64_t mFileHardLinkCount = 0;
  uint64_t mDirHardLinkCount = 0;
  uint64_t mFileInodeCount = 0;
  uint64_t mDirInodeCount = 0;

  uint16_t* mSpecialNameCache[26] = {};
  uint32_t mSpecialNameEncodings[26] = {};

  bool mMakingRescuedItems = false;
};
