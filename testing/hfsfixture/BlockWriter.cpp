// Gathered block writes through the disk device.
#include "BlockWriter.h"

#include <cstring>
#include <string>

#include "PopulateError.h"

namespace {
// Gathers writes to ascending blocks in mPending, whose first byte belongs to block mStart, and
// sends them to the device as one transfer. A write that does not join the pending bytes, or a
// full buffer, triggers Flush. The caller has to call Flush after its last Write, since the class
// has no destructor that does it.
constexpr size_t kTransferBytes = 8u << 20;  // a transfer is written once it reaches this size
constexpr uint64_t kLargestZeroGap = 16;     // free blocks filled with zeros to join two writes
}  // namespace

BlockWriter::BlockWriter(DiskDevice& device, uint32_t blockSize, const BlockAllocator& allocation)
    : mDevice(device), mBlockSize(blockSize), mAllocation(allocation) {}

void BlockWriter::Write(uint32_t block, const void* data, size_t length) {
  if (!mPending.empty()) {
    const uint64_t end = PendingEnd();
    // A block below the pending end does not join. With the end at 100, block 103 joins if 100 to
    // 102 are free, while 117 leaves a gap of 17 and starts a new transfer.
    bool joins = block >= end && block - end <= kLargestZeroGap;
    for (uint64_t b = end; joins && b < block; ++b) joins = mAllocation.IsFree(uint32_t(b));
    if (!joins) {
      Flush();
    } else {
      mPending.resize(mPending.size() + size_t(block - end) * mBlockSize, 0);
    }
  }
  if (mPending.empty()) mStart = block;
  // Rounds up to whole blocks: 5000 bytes in blocks of 4096 take 2 blocks, the last 3192 bytes
  // zero.
  const size_t blocks = (length + mBlockSize - 1) / mBlockSize;
  const size_t at = mPending.size();
  mPending.resize(at + blocks * mBlockSize, 0);
  if (length) std::memcpy(mPending.data() + at, data, length);
  if (mPending.size() >= kTransferBytes) Flush();
}

void BlockWriter::Flush() {
  if (mPending.empty()) return;
  const uint64_t sectorsPerBlock = mBlockSize / kDiskSectorSize;
  const StatusCode status = mDevice.WriteSectors(mPending.data(), mStart * sectorsPerBlock,
                                                 mPending.size() / kDiskSectorSize, nullptr, false);
  ThrowOnError(status, "writing allocation blocks " + std::to_string(mStart) + " to " +
                           std::to_string(PendingEnd() - 1) + " failed");
  mPending.clear();
}
