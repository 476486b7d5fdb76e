// Copy buffers and verified raw transfers for the duplication of overlapped files. The device
// layer reads with direct I/O (or drops the cached pages first), so a read-back sees the medium.
#include "VerifiedCopyIO.h"

#include <cstring>
#include <new>

#include "io/DiskDevice.h"

namespace {

// Provides paired buffers and checked sector transfers for copying blocks on a raw device.
// AllocateCopyBuffers yields a data half and a verify half of equal size, which suit the two
// buffers each transfer needs. Both transfers move the sectors, compare the two halves and start
// over on a mismatch, whereas a device error ends them at once. On success the caller's length is
// left as it was.
constexpr size_t kReserveBytes = 128 * 1024;
constexpr int kAttempts = 3;

}  // namespace

StatusCode AllocateCopyBuffers(uint64_t unit, uint64_t wanted, CopyBuffers* buffers) {
  if (buffers == nullptr || unit == 0 || unit > kMaxCopyChunk) return kMemFullErr;
  // Taken first and freed on return, so this much heap is available again once the buffers exist.
  std::unique_ptr<uint8_t[]> reserve(new (std::nothrow) uint8_t[kReserveBytes]);
  if (!reserve) return kMemFullErr;
  uint64_t chunk = wanted > unit ? wanted : unit;
  if (chunk > kMaxCopyChunk) chunk = kMaxCopyChunk;
  // With a unit of 12288 and 1048576 wanted, the remainder 4096 is dropped, leaving 1044480, or 85
  // units.
  chunk -= chunk % unit;
  // The chunk stays a multiple of unit, so it reaches exactly 0 and the unsigned subtraction
  // cannot wrap.
  for (; chunk >= unit; chunk -= unit) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[2 * chunk]);
    if (!block) continue;
    buffers->data = block.get();
    buffers->verify = block.get() + chunk;
    buffers->chunk = chunk;
    buffers->block = std::move(block);
    return kNoErr;
  }
  return kMemFullErr;
}

StatusCode VerifiedRead(DiskDevice& device, uint64_t firstSector, uint64_t* length, uint8_t* buffer,
                        uint8_t* secondBuffer) {
  if (length == nullptr || buffer == nullptr || secondBuffer == nullptr || *length % kDiskSectorSize != 0)
    return kParamErr;
  const uint64_t sectors = *length / kDiskSectorSize;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    StatusCode status = device.ReadSectors(buffer, firstSector, sectors, nullptr, false);
    if (status == kNoErr) status = device.ReadSectors(secondBuffer, firstSector, sectors, nullptr, false);
    if (status != kNoErr) {
      *length = 0;
      return status;
    }
    // The two buffers must not overlap, or the comparison proves nothing. A mismatch does not tell
    // which reading is wrong, so both are repeated.
    if (std::memcmp(buffer, secondBuffer, size_t(*length)) == 0) return kNoErr;
  }
  *length = 0;
  return kVerifyMismatchErr;
}

StatusCode VerifiedWrite(DiskDevice& device, uint64_t firstSector, uint64_t* length, const uint8_t* data,
                         uint8_t* readBack) {
  if (length == nullptr || data == nullptr || readBack == nullptr || *length % kDiskSectorSize != 0)
    return kParamErr;
  const uint64_t sectors = *length / kDiskSectorSize;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    StatusCode status = device.WriteSectors(data, firstSector, sectors, nullptr, false);
    if (status == kNoErr) status = device.ReadSectors(readBack, firstSector, sectors, nullptr, false);
    if (status != kNoErr) {
      *length = 0;
      return status;
    }
    // After a mismatch the data is written again, not just reread.
    if (std::memcmp(data, readBack, size_t(*length)) == 0) return kNoErr;
  }
  *length = 0;
  return kVerifyMismatchErr;
}
