// How the write-back splits its transfers: the chunk of sectors each transfer moves (aligned to
// the device's native block size, within the transfer limit) and the zero-fill of a file's tail.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"
#include "volume/DiskFileIOClass.h"

// The limit used when the request gives none, in bytes.
constexpr uint64_t kDefaultTransferLimit = 1ull << 20;

struct TransferChunk {
  uint64_t sectors = 0;  // sectors per transfer (0 only for nothing to move)
  uint64_t count = 0;    // transfers, the last one possibly shorter
};

// The chunk for n sectors within limitBytes on a device of nativeBlockSize bytes: one transfer
// when all n fit; otherwise the first k = 2, 3, ... whose piece (n / k sectors, rounded up to
// whole native blocks) fits; 1 sector each once the pieces are below one native block.
TransferChunk ComputeTransferChunk(uint64_t sectors, uint64_t limitBytes, uint64_t nativeBlockSize);

// The same for a device, its native block size read first; that read's status when it fails.
StatusCode DeviceTransferChunk(const DiskDevice& device, uint64_t sectors, uint64_t limitBytes, TransferChunk* chunk);

// Writes zeros over the file from firstSector to its end, in transfers of at most limitBytes
// (the buffer shrinks when it cannot be had; kMemFullErr when not even one sector can), with one
// progress step per transfer when withProgress. Sectors beyond the file's extents end the fill
// without an error.
StatusCode ZeroFillFile(DiskFileIOClass& file, uint64_t firstSector, uint64_t limitBytes, bool withProgress);
