// The volume's allocation bitmap in memory and the way populate hands out allocation blocks:
// forks are laid out forward from a cursor, either as long runs as the free space allows or,
// with a fragment size, in extents of at most that many blocks with a free block left after
// each, so that long forks need extents-overflow records. The B-tree files grow by runs placed
// anywhere, kept within the extents their fork data can hold.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hfs/BitmapBits.h"
#include "hfs/ExtentRecords.h"

using ExtentList = std::vector<HFSPlusExtentDescriptor>;

class BlockAllocator {
 public:
  // bitmap: the allocation file's bytes (at least totalBlocks bits). fragmentBlocks 0: no limit.
  BlockAllocator(std::vector<uint8_t> bitmap, uint32_t totalBlocks, uint32_t fragmentBlocks);

  // The extents of a new fork of blockCount blocks. Throws PopulateError when the free space
  // runs out (what names the fork in the message).
  ExtentList AllocateFork(uint64_t blockCount, const std::string& what);
  // Adds blockCount blocks to a special file: right after its last extent where that is
  // free, else in the fewest runs found first; at most maxExtents extents in all. Throws
  // PopulateError when that cannot be done.
  ExtentList Grow(const ExtentList& extents, uint32_t blockCount, size_t maxExtents, const std::string& what);

  bool IsFree(uint32_t block) const { return !TestBit(mBitmap.data(), block); }
  uint32_t FreeBlocks() const { return mFreeBlocks; }
  uint32_t TotalBlocks() const { return mTotalBlocks; }
  // Where the next fork would start: the volume header's next allocation.
  uint32_t NextAllocation() const { return mCursor < mTotalBlocks ? mCursor : 0; }
  const std::vector<uint8_t>& Bitmap() const { return mBitmap; }

 private:
  void MarkUsed(uint32_t start, uint32_t count);
  // Length of the free run starting at block, at most limit.
  uint32_t FreeRunAt(uint32_t block, uint32_t limit) const;
  [[noreturn]] void TooFull(uint64_t blocksNeeded, const std::string& what) const;

  std::vector<uint8_t> mBitmap;
  uint32_t mTotalBlocks;
  uint32_t mFragmentBlocks;
  uint32_t mFreeBlocks = 0;
  uint32_t mCursor = 0;
};
