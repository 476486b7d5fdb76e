// Allocation of the blocks of the forks and special files populate writes.
#include "BlockAllocator.h"

#include <algorithm>

#include "PopulateError.h"

// Hands out blocks from an in-memory bitmap in which a set bit is a used block. AllocateFork takes
// free runs at a cursor that moves forward, while Grow searches from block 0 and leaves the cursor
// alone. Both measure a run with FreeRunAt and claim it with MarkUsed, so the bitmap and the free
// count change together.
BlockAllocator::BlockAllocator(std::vector<uint8_t> bitmap, uint32_t totalBlocks, uint32_t fragmentBlocks)
    : mBitmap(std::move(bitmap)), mTotalBlocks(totalBlocks), mFragmentBlocks(fragmentBlocks) {
  if (uint64_t(mBitmap.size()) * 8 < totalBlocks)
    throw PopulateError("the allocation file is too short for the volume's blocks");
  for (uint32_t b = 0; b < mTotalBlocks; ++b)
    if (IsFree(b)) ++mFreeBlocks;
}

// The range must be free, as a run from FreeRunAt is: the count is subtracted without looking at
// the bits, so marking a block twice would make mFreeBlocks too small.
void BlockAllocator::MarkUsed(uint32_t start, uint32_t count) {
  for (uint32_t b = start; b < start + count; ++b) SetBit(mBitmap.data(), b);
  mFreeBlocks -= count;
}

// Gives 0 for a used block, a block past the end or a limit of 0.
uint32_t BlockAllocator::FreeRunAt(uint32_t block, uint32_t limit) const {
  uint32_t n = 0;
  while (n < limit && block + n < mTotalBlocks && IsFree(block + n)) ++n;
  return n;
}

void BlockAllocator::TooFull(uint64_t blocksNeeded, const std::string& what) const {
  throw PopulateError("the volume is too full: " + what + " needs " + std::to_string(blocksNeeded) +
                      " more allocation blocks and " + std::to_string(mFreeBlocks) + " are free" +
                      (mFragmentBlocks ? " (fragmented forks leave a free block after each extent)" : ""));
}

ExtentList BlockAllocator::AllocateFork(uint64_t blockCount, const std::string& what) {
  ExtentList extents;
  uint64_t remaining = blockCount;
  while (remaining > 0) {
    while (mCursor < mTotalBlocks && !IsFree(mCursor)) ++mCursor;
    if (mCursor >= mTotalBlocks) TooFull(remaining, what);
    uint32_t limit = uint32_t(std::min<uint64_t>(remaining, UINT32_MAX));
    if (mFragmentBlocks) limit = std::min(limit, mFragmentBlocks);
    // The run is at least 1, since the cursor stands on a free block and limit is not 0. With
    // fragments of 4 on an empty volume, 10 blocks become {0,4}, {5,4}, {10,2} and the cursor ends
    // at 13.
    const uint32_t run = FreeRunAt(mCursor, limit);
    MarkUsed(mCursor, run);
    extents.push_back({mCursor, run});
    remaining -= run;
    mCursor += run;
    // The block after a fragment stays free, so that no two extents of a fork touch.
    if (mFragmentBlocks) ++mCursor;
  }
  return extents;
}

ExtentList BlockAllocator::Grow(const ExtentList& extents, uint32_t blockCount, size_t maxExtents,
                                const std::string& what) {
  ExtentList grown = extents;
  uint32_t remaining = blockCount;
  if (!grown.empty()) {
    HFSPlusExtentDescriptor& last = grown.back();
    // Lengthening the last extent adds no descriptor, so this works even when the list already has
    // maxExtents entries.
    const uint32_t run = FreeRunAt(last.startBlock + last.blockCount, remaining);
    MarkUsed(last.startBlock + last.blockCount, run);
    last.blockCount += run;
    remaining -= run;
  }
  if (remaining == 0) return grown;
  // The first free run that holds all the rest, else the runs found first.
  uint32_t whole = mTotalBlocks;
  for (uint32_t b = 0; b < mTotalBlocks && whole == mTotalBlocks;) {
    const uint32_t run = FreeRunAt(b, remaining);
    if (run == remaining) whole = b;
    // The block that ended the run is known not to be free, so the search can step over it.
    b += run + 1;
  }
  if (whole != mTotalBlocks && grown.size() < maxExtents) {
    MarkUsed(whole, remaining);
    grown.push_back({whole, remaining});
    return grown;
  }
  for (uint32_t b = 0; b < mTotalBlocks && remaining > 0 && grown.size() < maxExtents;) {
    const uint32_t run = FreeRunAt(b, remaining);
    if (run > 0) {
      MarkUsed(b, run);
      grown.push_back({b, run});
      remaining -= run;
    }
    b += run + 1;
  }
  if (remaining > 0) TooFull(remaining, what);
  return grown;
}
