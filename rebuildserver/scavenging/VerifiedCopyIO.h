// The copy buffers and the verified transfers with which an overlapped file's blocks are
// copied on the raw device: a read is made twice and compared, a write is read back from the
// device itself (never from a cache) and compared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/StatusCodes.h"

class DiskDevice;

// A transfer whose readings or read-back disagree three times.
constexpr StatusCode kVerifyMismatchErr = 5;
// The largest chunk a copy buffer holds, whatever transfer size a request names.
constexpr uint64_t kMaxCopyChunk = 8ull << 20;

// Two buffers of one chunk each in one block: the data and its verification.
struct CopyBuffers {
  std::unique_ptr<uint8_t[]> block;
  uint8_t* data = nullptr;
  uint8_t* verify = nullptr;
  uint64_t chunk = 0;
};

// The chunk is the larger of unit and wanted (at most kMaxCopyChunk) rounded down to a
// multiple of unit; when two chunks cannot be had it shrinks by one unit at a time. A reserve
// of 128 KB is held while the buffers are taken. kMemFullErr when not even one unit fits, or
// for a unit of 0.
StatusCode AllocateCopyBuffers(uint64_t unit, uint64_t wanted, CopyBuffers* buffers);

// Reads the sectors twice (into buffer and secondBuffer) and compares; up to three attempts.
// *length (bytes) becomes 0 on a mismatch (kVerifyMismatchErr) and on a device failure, whose
// status is returned as it is (the device's own read-back of a write fails with 5 as well).
StatusCode VerifiedRead(DiskDevice& device, uint64_t firstSector, uint64_t* length, uint8_t* buffer,
                        uint8_t* secondBuffer);
// Writes the sectors, reads them back from the device into readBack and compares; up to three
// attempts, as VerifiedRead.
StatusCode VerifiedWrite(DiskDevice& device, uint64_t firstSector, uint64_t* length, const uint8_t* data,
                         uint8_t* readBack);
