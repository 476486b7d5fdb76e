// The chunked allocator: chunks of heap memory or whole pages, first-fit free lists kept in
// address order, neighbours merged when a block comes back, and the free-memory check.
#include "core/MemoryPool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "core/ByteOrder.h"
#include "core/Log.h"
#include "ProcessSelf.h"
#include "VirtualMemory.h"

bool gCheckMemory = false;

namespace {

constexpr uint64_t kInUseMark = ~uint64_t{0};  // next-free value of a block in use
constexpr uint64_t kReserveBytes = 10485760;    // kept free for the rest of the system
constexpr int kStatisticsAttempts = 11;
// A large block is a heap block whose header starts this many bytes in, so that the
// caller's data after the 28-byte header is 8-byte aligned like the data of pool blocks.
constexpr size_t kLargeBlockLead = 4;

// Chunk header fields.
constexpr size_t kChunkNext = 0;
constexpr size_t kChunkSizeField = 8;
constexpr size_t kChunkFreeList = 12;
// Block header fields.
constexpr size_t kBlockSizeField = 0;
constexpr size_t kBlockPrev = 4;
constexpr size_t kBlockNextFree = 12;
constexpr size_t kBlockOwner = 20;

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uint8_t* LoadPtr(const uint8_t* at) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(LoadU64(at))); }
void StorePtr(uint8_t* at, const void* p) { StoreU64(at, static_cast<uint64_t>(Addr(p))); }

uint8_t* NextChunk(const uint8_t* c) { return LoadPtr(c + kChunkNext); }
uint32_t SizeOfChunk(const uint8_t* c) { return LoadU32(c + kChunkSizeField); }
uint8_t* FreeListOf(const uint8_t* c) { return LoadPtr(c + kChunkFreeList); }
void SetFreeList(uint8_t* c, const void* b) { StorePtr(c + kChunkFreeList, b); }

uint32_t SizeOfBlock(const uint8_t* h) { return LoadU32(h + kBlockSizeField); }
uint8_t* PrevBlock(const uint8_t* h) { return LoadPtr(h + kBlockPrev); }
bool IsFree(const uint8_t* h) { return LoadU64(h + kBlockNextFree) != kInUseMark; }
uint8_t* NextFree(const uint8_t* h) { return LoadPtr(h + kBlockNextFree); }
void SetNextFree(uint8_t* h, const void* b) { StorePtr(h + kBlockNextFree, b); }

void WriteBlockHeader(uint8_t* h, uint32_t size, const void* prev, uint64_t nextFree, const void* owner) {
  StoreU32(h + kBlockSizeField, size);
  StorePtr(h + kBlockPrev, prev);
  StoreU64(h + kBlockNextFree, nextFree);
  StorePtr(h + kBlockOwner, owner);
}

uint32_t RoundedBlockSize(uint32_t n) {
  return (n + MemoryPool::kBlockHeaderSize + 7) & ~uint32_t{7};
}

}  // namespace

bool IsMemoryAvailable(uint64_t bytes) {
  if (!gCheckMemory) return true;
  uint64_t available = 0;
  int status = 0;
  for (int attempt = 0; attempt < kStatisticsAttempts; ++attempt) {
    status = HostAvailableMemory(&available);
    if (status == 0) break;
  }
  if (status != 0) {
    WriteLogMessage("Error %ld, %ld from host_stats().\n", static_cast<long>(status), static_cast<long>(LastSystemError()));
    return true;
  }
  uint64_t needed = bytes > UINT64_MAX - kReserveBytes ? UINT64_MAX : bytes + kReserveBytes;
  return available >= needed;
}

void MemoryPool::Init(bool useVMPages, int32_t pagesPerChunk, bool searchFromLast) {
  ReleaseAll();
  mChunkSize = kHeapChunkSize;
  mLargeThreshold = kHeapLargeThreshold;
  mUseVMPages = false;
  mSearchFromLast = searchFromLast;
  if (!useVMPages) return;
  uint32_t pageSize = 0;
  if (HostPageSize(&pageSize) != 0 || pageSize == 0 || pagesPerChunk <= 0) return;
  uint64_t chunkSize = uint64_t{pageSize} * static_cast<uint64_t>(pagesPerChunk);
  if (chunkSize < 1024 || chunkSize > 0x80000000u) return;
  mChunkSize = static_cast<uint32_t>(chunkSize);
  mLargeThreshold = mChunkSize - 128;
  mUseVMPages = true;
}

void* MemoryPool::AllocateZeroed(uint32_t n) {
  void* p = Allocate(n);
  if (p) std::memset(p, 0, n);
  return p;
}

void* MemoryPool::Allocate(uint32_t n) {
  if (n == 0 || n > kMaxRequest) return nullptr;
  const uint32_t size = RoundedBlockSize(n);

  if (size >= mLargeThreshold) {
    auto* base = static_cast<uint8_t*>(std::calloc(1, size_t{size} + kLargeBlockLead));
    if (!base) return nullptr;
    uint8_t* h = base + kLargeBlockLead;
    WriteBlockHeader(h, kLargeBlockSize, nullptr, 0, nullptr);
    try {
      mLargeBlocks.insert(h + kBlockHeaderSize);
    } catch (const std::bad_alloc&) {
      std::free(base);
      return nullptr;
    }
    return h + kBlockHeaderSize;
  }

  if (!mFirstChunkPtr) {
    uint8_t* c = NewChunk();
    if (!c) return nullptr;
    mFirstChunkPtr = mLastChunkPtr = c;
  }
  for (uint8_t* c = mSearchFromLast ? mLastChunkPtr : mFirstChunkPtr; c; c = NextChunk(c)) {
    if (uint8_t* h = TakeFromChunk(c, size)) return h + kBlockHeaderSize;
  }
  uint8_t* c = NewChunk();
  if (!c) return nullptr;
  StorePtr(mLastChunkPtr + kChunkNext, c);
  mLastChunkPtr = c;
  uint8_t* h = TakeFromChunk(c, size);  // a fresh chunk always has room below the threshold
  return h ? h + kBlockHeaderSize : nullptr;
}

// First fit in the chunk's free list; a block with less than 32 bytes to spare is taken whole,
// any other is split and its tail stays free in its place in the list.
uint8_t* MemoryPool::TakeFromChunk(uint8_t* chunk, uint32_t size) {
  const uintptr_t end = Addr(chunk) + SizeOfChunk(chunk);
  uint8_t* prevFree = nullptr;
  for (uint8_t* h = FreeListOf(chunk); h; prevFree = h, h = NextFree(h)) {
    const uint32_t blockSize = SizeOfBlock(h);
    if (blockSize < size) continue;
    uint8_t* replacement = NextFree(h);
    if (blockSize >= size + kMinBlockSize) {
      uint8_t* rest = h + size;
      const uint32_t restSize = blockSize - size;
      WriteBlockHeader(rest, restSize, h, LoadU64(h + kBlockNextFree), chunk);
      if (Addr(rest) + restSize < end) StorePtr(rest + restSize + kBlockPrev, rest);
      StoreU32(h + kBlockSizeField, size);
      replacement = rest;
    }
    if (prevFree) {
      SetNextFree(prevFree, replacement);
    } else {
      SetFreeList(chunk, replacement);
    }
    StoreU64(h + kBlockNextFree, kInUseMark);
    StorePtr(h + kBlockOwner, chunk);
    return h;
  }
  return nullptr;
}

uint8_t* MemoryPool::NewChunkMemory() {
  if (mUseVMPages) {
    if (!IsMemoryAvailable(mChunkSize)) {
      WriteLogMessage("Memory exhausted. (%lu)\n", static_cast<unsigned long>(mChunkSize));
      return nullptr;
    }
    return static_cast<uint8_t*>(VMAllocate(mChunkSize));
  }
  return static_cast<uint8_t*>(std::calloc(1, mChunkSize));
}

void MemoryPool::ReleaseChunkMemory(uint8_t* chunk, uint32_t size) {
  if (mUseVMPages) {
    VMDeallocate(chunk, size);
  } else {
    std::free(chunk);
  }
}

uint8_t* MemoryPool::NewChunk() {
  if (mChunkSize < kChunkHeaderSize + kMinBlockSize) return nullptr;
  uint8_t* c = NewChunkMemory();
  if (!c) return nullptr;
  try {
    auto at = std::upper_bound(mChunksByAddress.begin(), mChunksByAddress.end(), c, std::less<uint8_t*>());
    mChunksByAddress.insert(at, c);
  } catch (const std::bad_alloc&) {
    ReleaseChunkMemory(c, mChunkSize);
    return nullptr;
  }
  StorePtr(c + kChunkNext, nullptr);
  StoreU32(c + kChunkSizeField, mChunkSize);
  uint8_t* first = c + kChunkHeaderSize;
  SetFreeList(c, first);
  WriteBlockHeader(first, mChunkSize - kChunkHeaderSize, nullptr, 0, c);
  return c;
}

void MemoryPool::ReleaseChunk(uint8_t* chunk) {
  uint8_t* before = nullptr;
  for (uint8_t* c = mFirstChunkPtr; c && c != chunk; c = NextChunk(c)) before = c;
  if (before) {
    StorePtr(before + kChunkNext, NextChunk(chunk));
  } else {
    mFirstChunkPtr = NextChunk(chunk);
  }
  if (mLastChunkPtr == chunk) mLastChunkPtr = before;
  auto at = std::lower_bound(mChunksByAddress.begin(), mChunksByAddress.end(), chunk, std::less<uint8_t*>());
  if (at != mChunksByAddress.end() && *at == chunk) mChunksByAddress.erase(at);
  ReleaseChunkMemory(chunk, SizeOfChunk(chunk));
}

void MemoryPool::ReleaseAll() {
  uint8_t* c = mFirstChunkPtr;
  while (c) {
    uint8_t* next = NextChunk(c);
    ReleaseChunkMemory(c, SizeOfChunk(c));
    c = next;
  }
  mChunksByAddress.clear();
  for (const PackedChunk& packed : mPackedChunks) ReleaseChunkMemory(packed.base, mChunkSize);
  mPackedChunks.clear();
  mPackedCurrent = nullptr;
  mFirstChunkPtr = mLastChunkPtr = nullptr;
  mChunkSize = 0;
  mLargeThreshold = 0;
  mUseVMPages = false;
  mSearchFromLast = false;
}

// The chunk whose address range holds the address, found without touching pool memory.
uint8_t* MemoryPool::ChunkHolding(const uint8_t* address) const {
  auto at = std::upper_bound(mChunksByAddress.begin(), mChunksByAddress.end(), address,
                             std::less<const uint8_t*>());
  if (at == mChunksByAddress.begin()) return nullptr;
  uint8_t* c = *(at - 1);
  return Addr(address) < Addr(c) + SizeOfChunk(c) ? c : nullptr;
}

// Whether the header is that of a block in use of this chunk: on a block boundary, marked in
// use, owned by the chunk, with a size inside the chunk, and linked both ways to its neighbours.
// A block given back (whether still on its own or merged into a neighbour) fails this test.
bool MemoryPool::IsBlockInUse(const uint8_t* chunk, const uint8_t* header) const {
  const uintptr_t first = Addr(chunk) + kChunkHeaderSize;
  const uintptr_t end = Addr(chunk) + SizeOfChunk(chunk);
  const uintptr_t h = Addr(header);
  if (h < first || end - h < kBlockHeaderSize || (h - first) % 8 != 0) return false;
  if (IsFree(header)) return false;
  if (LoadPtr(header + kBlockOwner) != chunk) return false;
  const uint32_t size = SizeOfBlock(header);
  if (size < kMinBlockSize || size > end - h) return false;
  if (size % 8 != 0 && h + size != end) return false;

  const uintptr_t prev = Addr(PrevBlock(header));
  if (h == first) {
    if (prev != 0) return false;
  } else {
    if (prev < first || prev >= h || (prev - first) % 8 != 0) return false;
    if (SizeOfBlock(reinterpret_cast<const uint8_t*>(prev)) != h - prev) return false;
  }
  const uintptr_t next = h + size;
  if (next < end) {
    if (end - next < kBlockHeaderSize) return false;
    if (Addr(PrevBlock(reinterpret_cast<const uint8_t*>(next))) != h) return false;
  }
  return true;
}

bool MemoryPool::IsChunkBlockInUse(const void* block, uint32_t bytes) const {
  if (!block) return false;
  const auto* p = static_cast<const uint8_t*>(block);
  const uint8_t* chunk = ChunkHolding(p);
  if (!chunk || Addr(p) < Addr(chunk) + kChunkHeaderSize + kBlockHeaderSize) return false;
  const uint8_t* header = p - kBlockHeaderSize;
  return IsBlockInUse(chunk, header) && SizeOfBlock(header) - kBlockHeaderSize >= bytes;
}

StatusCode MemoryPool::Free(void* block) {
  if (!block) return kNoErr;
  auto* p = static_cast<uint8_t*>(block);
  uint8_t* chunk = ChunkHolding(p);
  if (!chunk) {
    // Not inside a chunk: a large block handed out by this pool, or nothing of it.
    auto large = mLargeBlocks.find(p);
    if (large == mLargeBlocks.end()) return kPoolBlockNotOwned;
    mLargeBlocks.erase(large);
    std::free(p - kBlockHeaderSize - kLargeBlockLead);
    return kNoErr;
  }

  if (Addr(p) < Addr(chunk) + kChunkHeaderSize + kBlockHeaderSize) return kPoolBlockNotOwned;
  uint8_t* h = p - kBlockHeaderSize;
  if (!IsBlockInUse(chunk, h)) return kPoolBlockNotOwned;
  const uintptr_t end = Addr(chunk) + SizeOfChunk(chunk);
  const uint32_t size = SizeOfBlock(h);

  uint8_t* merged = h;
  uint8_t* prev = PrevBlock(h);
  if (prev && IsFree(prev)) {
    // The free block just before it by address is also just before it in the free list:
    // it grows over this block and keeps its place in the list.
    StoreU32(prev + kBlockSizeField, SizeOfBlock(prev) + size);
    if (Addr(h) + size < end) StorePtr(h + size + kBlockPrev, prev);
    std::memset(h, 0, kBlockHeaderSize);
    merged = prev;
  } else {
    uint8_t* before = nullptr;
    uint8_t* after = FreeListOf(chunk);
    while (after && Addr(after) < Addr(h)) {
      before = after;
      after = NextFree(after);
    }
    SetNextFree(h, after);
    StorePtr(h + kBlockOwner, chunk);
    if (before) {
      SetNextFree(before, h);
    } else {
      SetFreeList(chunk, h);
    }
  }

  const uint32_t mergedSize = SizeOfBlock(merged);
  if (Addr(merged) + mergedSize < end) {
    uint8_t* next = merged + mergedSize;
    if (IsFree(next)) {
      const uint32_t nextSize = SizeOfBlock(next);
      StoreU32(merged + kBlockSizeField, mergedSize + nextSize);
      SetNextFree(merged, NextFree(next));
      if (Addr(next) + nextSize < end) StorePtr(next + nextSize + kBlockPrev, merged);
      std::memset(next, 0, kBlockHeaderSize);
    }
  }

  if (chunk != mFirstChunkPtr) {
    const uint8_t* head = FreeListOf(chunk);
    if (head && SizeOfBlock(head) == SizeOfChunk(chunk) - kChunkHeaderSize) ReleaseChunk(chunk);
  }
  return kNoErr;
}

// ---- packed chunks ----

const MemoryPool::PackedChunk* MemoryPool::PackedChunkHolding(const uint8_t* address) const {
  auto at = std::upper_bound(mPackedChunks.begin(), mPackedChunks.end(), address,
                             [](const uint8_t* a, const PackedChunk& c) { return std::less<const uint8_t*>()(a, c.base); });
  if (at == mPackedChunks.begin()) return nullptr;
  const PackedChunk& c = *(at - 1);
  return Addr(address) - Addr(c.base) < mChunkSize ? &c : nullptr;
}

void* MemoryPool::AllocatePacked(uint32_t n) {
  if (n == 0 || n > PackedLimit()) return nullptr;
  const uint32_t size = (n + 7) & ~uint32_t{7};
  auto* current = const_cast<PackedChunk*>(mPackedCurrent ? PackedChunkHolding(mPackedCurrent) : nullptr);
  if (!current || mChunkSize - current->carved < size) {
    // The chunk being carved is left to its blocks (it has some: an emptied one is carved again
    // from its start); a new one is carved from now on.
    uint8_t* c = NewChunkMemory();
    if (!c) return nullptr;
    try {
      auto at = std::upper_bound(mPackedChunks.begin(), mPackedChunks.end(), c,
                                 [](const uint8_t* a, const PackedChunk& p) { return std::less<const uint8_t*>()(a, p.base); });
      current = &*mPackedChunks.insert(at, PackedChunk{c, 0, 0});
    } catch (const std::bad_alloc&) {
      ReleaseChunkMemory(c, mChunkSize);
      return nullptr;
    }
    mPackedCurrent = c;
  }
  uint8_t* block = current->base + current->carved;
  current->carved += size;
  ++current->live;
  return block;
}

bool MemoryPool::HoldsPacked(const void* p, uint32_t bytes) const {
  const auto* address = static_cast<const uint8_t*>(p);
  const PackedChunk* c = address ? PackedChunkHolding(address) : nullptr;
  if (!c) return false;
  const uintptr_t offset = Addr(address) - Addr(c->base);
  return offset % 8 == 0 && offset < c->carved && c->carved - offset >= bytes;
}

StatusCode MemoryPool::FreePacked(void* block) {
  auto* address = static_cast<uint8_t*>(block);
  auto* c = const_cast<PackedChunk*>(address ? PackedChunkHolding(address) : nullptr);
  if (!c || Addr(address) - Addr(c->base) >= c->carved || c->live == 0) return kPoolBlockNotOwned;
  if (--c->live != 0) return kNoErr;
  if (c->base == mPackedCurrent) {
    c->carved = 0;  // carved again from its start
  } else {
    ReleaseChunkMemory(c->base, mChunkSize);
    mPackedChunks.erase(mPackedChunks.begin() + (c - mPackedChunks.data()));
  }
  return kNoErr;
}
