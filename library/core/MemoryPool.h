// MemoryPool: the chunked allocator behind pooled lists and the block cache, and the
// process-wide free-memory check that can stop a page-backed pool from growing.
//
// Layout of pool memory (host byte order, packed, read and written at these offsets):
//   chunk header, 20 bytes: next chunk (8), chunk size (4), first free block of the chunk (8);
//     blocks follow it and tile the rest of the chunk exactly.
//   block header, 28 bytes, in front of every block: size including the header (4), previous
//     block by address (8, null for the first), next free block (8; all ones while in use, null
//     at the end of the free list), owning chunk (8). The caller's bytes follow the header.
//   large block: an ordinary heap block whose header has size all ones and null pointers; the
//     pool remembers which it handed out, but does not release them itself.
//   packed chunk: a chunk of the same size with no header, carved from its start by
//     AllocatePacked one block after another (each rounded up to 8 bytes) with nothing between
//     them; the pool keeps its carved length and the count of its blocks not yet given back
//     outside it.
// Block sizes are multiples of 8 (only the last block of a chunk may carry the 4 odd bytes of
// the 20-byte chunk header), so every block's data is 8-byte aligned; so is a large block's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "core/StatusCodes.h"

// When true, page-backed pools ask IsMemoryAvailable before adding a chunk. False at start.
extern bool gCheckMemory;

// Whether the host can still hand out the given number of bytes and keep 10 MiB free.
// Always true while gCheckMemory is false, and true when the host's figure cannot be read.
bool IsMemoryAvailable(uint64_t bytes);

class MemoryPool {
 public:
  static constexpr uint32_t kChunkHeaderSize = 20;
  static constexpr uint32_t kBlockHeaderSize = 28;
  static constexpr uint32_t kMinBlockSize = 32;        // smallest block and smallest free fragment
  static constexpr uint32_t kMaxRequest = 0x7FFFFFF0;  // larger requests are refused
  static constexpr uint32_t kHeapChunkSize = 65536;
  static constexpr uint32_t kHeapLargeThreshold = 49152;
  static constexpr uint32_t kLargeBlockSize = 0xFFFFFFFF;

  // An empty pool with no sizes: until Init every request becomes a large block.
  MemoryPool() = default;
  ~MemoryPool() { ReleaseAll(); }
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // Heap mode: 64 KiB chunks, requests of 48 KiB and more are large blocks. VM mode: chunks of
  // pagesPerChunk whole pages, large from chunk size - 128; falls back to heap mode when the
  // page size is unknown or the chunk would not fit in 32 bits. Releases what the pool held.
  void Init(bool useVMPages, int32_t pagesPerChunk, bool searchFromLast);

  // n bytes, 8-byte aligned; null for n = 0, n > 0x7FFFFFF0 or no memory.
  void* Allocate(uint32_t n);
  // Same, with the n bytes cleared.
  void* AllocateZeroed(uint32_t n);
  // Gives a block back: 0; null is accepted (0). 14 (nothing changed) when the block is not a
  // block in use of one of this pool's chunks, which includes a block already given back.
  StatusCode Free(void* block);
  // Whether the pointer is the data of a block in use of one of this pool's chunks (the test
  // Free makes before it gives a block back) with room for at least bytes; nothing is changed.
  bool IsChunkBlockInUse(const void* block, uint32_t bytes) const;
  // Packed blocks, for callers that keep their own record of what they hand out and give it
  // back once: n bytes (8-byte aligned, not cleared) carved from a packed chunk with no block
  // header; null for n = 0, n above PackedLimit() or no memory. A packed chunk goes back to the
  // host as soon as every block carved from it has been given back (the chunk being carved is
  // kept and carved again from its start), so every packed block stays readable until then.
  void* AllocatePacked(uint32_t n);
  // The largest packed request: a quarter of the chunk size (0 before Init).
  uint32_t PackedLimit() const { return mChunkSize / 4; }
  // Whether bytes bytes from p lie in the carved part of a packed chunk, p on an 8-byte
  // boundary of it; nothing is read.
  bool HoldsPacked(const void* p, uint32_t bytes) const;
  // Gives back a packed block: 0, or 14 (nothing changed) when no packed chunk holds it. The
  // pool cannot tell a block's start from another address it carved, nor a block given back
  // from one in use: each block must come back once, at the address it was handed out at.
  StatusCode FreePacked(void* block);
  // Releases every chunk (packed ones too) and zeroes sizes and flags. Large blocks stay with their holders,
  // who give them back with Free while the pool exists.
  void ReleaseAll();

  // Read-only views for inspection.
  void* FirstChunk() const { return mFirstChunkPtr; }
  void* LastChunk() const { return mLastChunkPtr; }
  uint32_t ChunkSize() const { return mChunkSize; }
  uint32_t LargeBlockThreshold() const { return mLargeThreshold; }
  bool UsesVMPages() const { return mUseVMPages; }
  bool SearchesFromLast() const { return mSearchFromLast; }
  size_t PackedChunkCount() const { return mPackedChunks.size(); }

 private:
  uint8_t* NewChunk();
  void ReleaseChunk(uint8_t* chunk);
  uint8_t* TakeFromChunk(uint8_t* chunk, uint32_t size);
  uint8_t* ChunkHolding(const uint8_t* address) const;
  bool IsBlockInUse(const uint8_t* chunk, const uint8_t* header) const;
  uint8_t* NewChunkMemory();
  void ReleaseChunkMemory(uint8_t* chunk, uint32_t size);

  struct PackedChunk {
    uint8_t* base;
    uint32_t carved;  // bytes handed out from the start
    uint32_t live;    // blocks not yet given back
  };
  // The packed chunk holding the address, found without touching pool memory; null for none.
  const PackedChunk* PackedChunkHolding(const uint8_t* address) const;

  uint8_t* mFirstChunkPtr = nullptr;
  uint32_t mChunkSize = 0;
  uint32_t mLargeThreshold = 0;
  uint8_t* mLastChunkPtr = nullptr;
  bool mUseVMPages = false;
  bool mSearchFromLast = false;
  // Every chunk of the chain sorted by address, and every large block handed out and not yet
  // given back: a block given back is checked against these before any of its memory is read,
  // so that a block given back twice, even one whose chunk is gone, is refused safely.
  std::vector<uint8_t*> mChunksByAddress;
  std::unordered_set<const uint8_t*> mLargeBlocks;
  // Every packed chunk sorted by address, and the one being carved (null for none).
  std::vector<PackedChunk> mPackedChunks;
  uint8_t* mPackedCurrent = nullptr;
};
