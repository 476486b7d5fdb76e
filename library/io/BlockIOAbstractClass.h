// The abstract block device under the block cache and the on-disk B-trees: a file read and
// written in blocks whose size is a multiple of 512 bytes.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

class JournalOverlay;

class BlockIOAbstractClass {
 public:
  virtual ~BlockIOAbstractClass() = default;

  virtual StatusCode Close() = 0;
  // Reads blockCount blocks of blockSize bytes from firstBlock into buffer; secondBuffer (same
  // size, optional) takes a second reading when verify is set.
  virtual StatusCode ReadBlocks(void* buffer, void* secondBuffer, uint64_t firstBlock, uint64_t blockCount,
                                uint32_t blockSize, bool verify) = 0;
  // Writes the blocks from source; scratch (same size, optional) reads them back when verify
  // is set.
  virtual StatusCode WriteBlocks(const void* source, void* scratch, uint64_t firstBlock, uint64_t blockCount,
                                 uint32_t blockSize, bool verify) = 0;
  // The size in 512-byte sectors.
  virtual uint64_t GetSectorCount() = 0;
  // The disk sector (512-byte units) where the block starts.
  virtual uint64_t SectorOfBlock(uint64_t block, uint32_t blockSize) = 0;
  virtual StatusCode GetDeviceGeometry(uint64_t* nativeBlockCount, uint64_t* nativeBlockSize) = 0;
  virtual bool IsJournalOverlayOn() = 0;
  // The journal in use, or null.
  virtual JournalOverlay* GetJournal() = 0;
};
