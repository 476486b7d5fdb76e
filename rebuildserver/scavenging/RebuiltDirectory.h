// What a directory build produces: the final catalog, extents and attributes trees, the new
// allocation bitmap, the rebuilt volume header, the counts and the folders the build made. The
// builder fills it in place while it builds and hands it over at the end; the session owns it
// from then on. Its trees and bitmap never move for as long as it lives (a preview reads them
// straight out of this process's memory), so handing it over moves ownership, not memory.
//
// Readers (the response to the build, a preview, a compare) see it through the const
// accessors. The write-back is the one reader that also changes it: it swaps the trees' nodes
// to disk order and grows them to their place on the volume, and the repairs after the write
// claim blocks in the bitmap; it reaches the trees and the bitmap through ForWriteBack().
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "btree/RAMBTreeClass.h"
#include "core/GrowableBuffer.h"

class DirectoryBuilderClass;

// The counts of a finished build.
struct RebuiltCounts {
  uint64_t fileInodes = 0;
  uint64_t dirInodes = 0;
  uint64_t fileHardLinks = 0;
  uint64_t dirHardLinks = 0;
  uint64_t dirHardLinkEntries = 0;  // directory links whose aliases the rewrite after the write visits
  uint32_t overlappedFiles = 0;
  uint64_t overlapPairs = 0;        // pairs of files that share blocks (0 without an overlap map)
  uint32_t missingFolders = 0;      // folders the build made up for parents it did not find
};

class RebuiltDirectory {
 public:
  RebuiltDirectory() = default;
  RebuiltDirectory(const RebuiltDirectory&) = delete;
  RebuiltDirectory& operator=(const RebuiltDirectory&) = delete;

  const RAMBTreeClass& CatalogTree() const { return mCatalogTree; }
  const RAMBTreeClass& ExtentsTree() const { return mExtentsTree; }
  // Null when the volume has no attributes tree (HFS).
  const RAMBTreeClass* AttributesTree() const { return mHasAttributesTree ? &mAttributesTree : nullptr; }
  // One bit per allocation block, block 0 the top bit of the first byte; null before a bitmap
  // was made.
  const GrowableBuffer* AllocationBitmap() const { return mAllocationBitmap.get(); }
  // The rebuilt header (512 bytes, host order): the buffer the build was given, which the
  // session keeps for as long as this lives.
  const uint8_t* VolumeHeader() const { return mVolumeHeader; }

  // The trees' sizes in memory when the build ended (node size x total nodes), and whether
  // the catalog compares names binary (HFSX, case-sensitive).
  struct TreeBytes {
    uint64_t catalog = 0;
    uint64_t extents = 0;
    uint64_t attributes = 0;
  };
  const TreeBytes& BuiltTreeBytes() const { return mBuiltTreeBytes; }
  bool CatalogComparesBinary() const { return mCatalogComparesBinary; }

  bool IsHFSPlus() const { return mIsHFSPlus; }
  bool HasAttributesTree() const { return mHasAttributesTree; }
  bool HasOverlapMap() const { return mHasOverlapMap; }
  const RebuiltCounts& Counts() const { return mCounts; }

  // The folders the build made or kept (0: none) and the names it gave the rescue folders
  // (UTF-8, NUL-terminated).
  static constexpr size_t kFolderNameBytes = 96;
  using FolderName = char[kFolderNameBytes];
  uint32_t RescuedItemsID() const { return mRescuedItemsID; }
  const FolderName& RescuedItemsName() const { return mRescuedItemsName; }
  uint32_t DamagedItemsID() const { return mDamagedItemsID; }
  const FolderName& DamagedItemsName() const { return mDamagedItemsName; }
  uint32_t FileLinkFolderID() const { return mFileLinkFolderID; }
  uint32_t DirLinkFolderID() const { return mDirLinkFolderID; }

  // What the build met.
  bool SevereAllocationDamage() const { return mSevereAllocationDamage; }
  bool UsedFreeSpace() const { return mUsedFreeSpace; }
  bool BuildIOErrors() const { return mBuildIOErrors; }
  bool DirLinkLoopFound() const { return mDirLinkLoopFound; }

  // The trees, the bitmap and the header for the write-back and the repairs after it (attributes null without an attributes tree).
  struct WriteBackParts {
    RAMBTreeClass* catalog = nullptr;
    RAMBTreeClass* extents = nullptr;
    RAMBTreeClass* attributes = nullptr;
    GrowableBuffer* bitmap = nullptr;
    uint8_t* header = nullptr;  // the rebuilt header, whose free count the repairs keep in step
  };
  WriteBackParts ForWriteBack() {
    return {&mCatalogTree, &mExtentsTree, mHasAttributesTree ? &mAttributesTree : nullptr, mAllocationBitmap.get(),
            mVolumeHeader};
  }

 private:
  // The builder builds the final trees and the bitmap here in place and sets the rest when it
  // hands the product over.
  friend class DirectoryBuilderClass;
  friend struct BuildState;  // the build makes the final trees and the bitmap in place

  RAMBTreeClass mCatalogTree;
  RAMBTreeClass mExtentsTree;
  RAMBTreeClass mAttributesTree;
  std::unique_ptr<GrowableBuffer> mAllocationBitmap;
  uint8_t* mVolumeHeader = nullptr;

  TreeBytes mBuiltTreeBytes;
  bool mCatalogComparesBinary = false;
  bool mIsHFSPlus = false;
  bool mHasAttributesTree = false;
  bool mHasOverlapMap = false;
  RebuiltCounts mCounts;
  uint32_t mRescuedItemsID = 0;
  FolderName mRescuedItemsName = {};
  uint32_t mDamagedItemsID = 0;
  FolderName mDamagedItemsName = {};
  uint32_t mFileLinkFolderID = 0;
  uint32_t mDirLinkFolderID = 0;
  bool mSevereAllocationDamage = false;
  bool mUsedFreeSpace = false;
  bool mBuildIOErrors = false;
  bool mDirLinkLoopFound = false;
};
