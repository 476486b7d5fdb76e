// Writes allocation blocks of a volume through the library's disk device, gathering writes to
// neighbouring blocks into large transfers. A short stretch of free blocks between two writes
// is filled with zeros so that the transfers stay large; blocks in use are never written over.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "BlockAllocator.h"
#include "io/DiskDevice.h"

class BlockWriter {
 public:
  // The volume starts at the device's first sector.
  BlockWriter(DiskDevice& device, uint32_t blockSize, const BlockAllocator& allocation);

  // Writes length bytes from block on; the rest of the last block is zeros.
  void Write(uint32_t block, const void* data, size_t length);
  // Writes what is gathered. Throws PopulateError on a failed write.
  void Flush();

 private:
  uint64_t PendingEnd() const { return mStart + mPending.size() / mBlockSize; }

  DiskDevice& mDevice;
  uint32_t mBlockSize;
  const BlockAllocator& mAllocation;
  uint64_t mStart = 0;
  std::vector<uint8_t> mPending;
};
