// Transfer chunks and the zero-fill of a file's tail.
#include "TransferChunks.h"

#include <algorithm>
#include <memory>
#include <new>

#include "core/ProgressUpdater.h"
#include "io/DiskDevice.h"

namespace {

// One k-th of the sectors, rounded down, then up to whole native blocks. With 8 sectors to a
// block, 5000 sectors and k = 3 give 1666, which becomes 1672.
uint64_t PieceBytes(uint64_t sectors, uint64_t k, uint64_t nativeBlockSize) {
  const uint64_t raw = sectors / k * kDiskSectorSize;
  return (raw + nativeBlockSize - 1) / nativeBlockSize * nativeBlockSize;
}

}  // namespace

TransferChunk ComputeTransferChunk(uint64_t sectors, uint64_t limitBytes, uint64_t nativeBlockSize) {
  if (sectors == 0) return {};
  // An unusable block size, 0 included, falls back to one sector, which also keeps the divisions
  // below from dividing by zero.
  if (nativeBlockSize < kDiskSectorSize || nativeBlockSize % kDiskSectorSize != 0) nativeBlockSize = kDiskSectorSize;
  if (limitBytes == 0) limitBytes = kDefaultTransferLimit;
  // Comparing in sectors avoids a product that could overflow.
  if (sectors <= limitBytes / kDiskSectorSize) return {sectors, 1};
  // The pieces only shrink as k grows: the first k whose piece fits, or whose piece falls below
  // one native block, is found by halving the range [2, sectors + 1].
  auto settles = [&](uint64_t k) {
    const uint64_t raw = sectors / k * kDiskSectorSize;
    return raw < nativeBlockSize || PieceBytes(sectors, k, nativeBlockSize) <= limitBytes;
  };
  uint64_t low = 2, high = sectors + 1;  // settles(sectors + 1): the piece is empty
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (settles(mid)) high = mid;
    else low = mid + 1;
  }
  const uint64_t raw = sectors / low * kDiskSectorSize;
  // For example 10 sectors, a limit of 4 and blocks of 8: k = 2 gives 5, less than a block, so the
  // result is 10 transfers of 1 sector.
  if (raw < nativeBlockSize) return {1, sectors};
  const uint64_t chunk = PieceBytes(sectors, low, nativeBlockSize) / kDiskSectorSize;
  // 5000 sectors with a limit of 2048 and blocks of 8 settle at k = 3: chunks of 1672, 3
  // transfers, the last of 1656.
  return {chunk, (sectors + chunk - 1) / chunk};
}

StatusCode DeviceTransferChunk(const DiskDevice& device, uint64_t sectors, uint64_t limitBytes, TransferChunk* chunk) {
  uint64_t blockCount = 0, blockSize = 0;
  // When this read fails, *chunk is left unchanged.
  StatusCode status = device.GetBlockInfo(&blockCount, &blockSize);
  if (status != kNoErr) return status;
  *chunk = ComputeTransferChunk(sectors, limitBytes, blockSize);
  return kNoErr;
}

StatusCode ZeroFillFile(DiskFileIOClass& file, uint64_t firstSector, uint64_t limitBytes, bool withProgress) {
  const uint64_t total = file.GetSectorCount();
  // This test also keeps the subtraction below from wrapping.
  if (firstSector >= total) return kNoErr;
  const uint64_t remaining = total - firstSector;
  uint64_t blockCount = 0, blockSize = 0;
  StatusCode status = file.GetDeviceGeometry(&blockCount, &blockSize);
  if (status != kNoErr) return status;
  uint64_t chunk = ComputeTransferChunk(remaining, limitBytes, blockSize).sectors;
  std::unique_ptr<uint8_t[]> zeros;
  for (;;) {
    // The trailing parentheses zero the buffer, and every transfer reuses it.
    zeros.reset(new (std::nothrow) uint8_t[chunk * kDiskSectorSize]());
    if (zeros || chunk == 1) break;
    // Smaller pieces, still whole native blocks while they can be.
    const uint64_t blockSectors = std::max<uint64_t>(blockSize / kDiskSectorSize, 1);
    // With blocks of 8 sectors, 2048 becomes 1024, while 8 would round to 0 and becomes 1, which
    // ends the loop.
    uint64_t smaller = chunk / 2 / blockSectors * blockSectors;
    chunk = smaller == 0 ? 1 : smaller;
  }
  if (!zeros) return kMemFullErr;
  for (uint64_t done = 0; done < remaining;) {
    const uint64_t count = std::min(chunk, remaining - done);
    status = file.WriteSectors(zeros.get(), nullptr, firstSector + done, count, false);
    if (status == kFileExtentsErr) return kNoErr;
    if (status != kNoErr) return status;
    done += count;
    if (withProgress) ProgressAddSteps(1);
  }
  return kNoErr;
}
