// BlockCache: set-up, look-up and eviction along the LRU list, the read path (direct, journal
// copy, read-ahead window, per-sector fallback), release and write-back.
#include "io/BlockCache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ByteOrder.h"
#include "io/JournalOverlay.h"
#include "VirtualMemory.h"

namespace {

// Keeps blocks of one device in memory and moves them between an entry table, a read-ahead window
// and the device. Setup must succeed before GetBlock, which looks a block up, or on a miss evicts
// an entry and fills it through ReadInto; ReleaseBlock then makes the entry evictable again and
// may mark it dirty. Dirty data reaches the device through Flush, which eviction, Setup and
// Dispose also call. The LRU list, the direct index and the entries describe the same blocks, so a
// change to an entry's block number has to be matched in the index.
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kLargestDeviceSector = 262144;
constexpr uint32_t kPoolBlocksPerChunk = 256;
// A pool chunk holds at least this much, so that it can be served with huge pages.
constexpr uint64_t kPoolChunkBytes = uint64_t{4} << 20;
// Eight bytes whatever the pointer width, so the data behind the back pointer keeps the 8-byte
// alignment of the buffer.
constexpr uint64_t kBackPointerSize = 8;

// The entry header rounded up so that the data after it stays 8-byte aligned.
constexpr uint64_t kHeaderSize = (sizeof(BlockCacheEntry) + 7) / 8 * 8;

// Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, while 6144 &
// 6143 is 4096. Zero is ruled out first because it would pass the bit test.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// ---- memory ----

void* BlockCache::Allocate(uint64_t bytes, bool zeroed) {
  if (bytes == 0) return nullptr;
  // The presence of the pool decides where memory comes from, here and in Release. A block must
  // therefore be given back under the same pool state it was allocated in, which is why Setup
  // creates a pool only while the cache holds no memory.
  if (mPoolPtr) {
    // Checked before the size is narrowed to 32 bits. Callers treat the null like exhausted
    // memory: the read-ahead window and the direct index are optional and stay off, while a
    // missing table makes Setup fail.
    if (bytes > MemoryPool::kMaxRequest) return nullptr;
    const uint32_t n = static_cast<uint32_t>(bytes);
    return zeroed ? mPoolPtr->AllocateZeroed(n) : mPoolPtr->Allocate(n);
  }
  // Matters where size_t is narrower than 64 bits; the cast below would otherwise cut the size
  // short.
  if (bytes > SIZE_MAX) return nullptr;
  return zeroed ? calloc(1, static_cast<size_t>(bytes)) : malloc(static_cast<size_t>(bytes));
}

void BlockCache::Release(void* block) {
  if (!block) return;
  if (mPoolPtr) {
    mPoolPtr->Free(block);
  } else {
    free(block);
  }
}

// ---- entries ----

uint64_t BlockCache::EntryStride() const {
  // With separate buffers the table is an array of bare headers; otherwise each header is followed
  // directly by its data. The result depends on mBlockSize, so it is meaningful only once that is
  // set.
  return kHeaderSize + (mSeparateBuffers ? 0 : static_cast<uint64_t>(mTablePtr->mBlockSize));
}

BlockCacheEntry* BlockCache::EntryAt(int64_t n) const {
  // With 8-byte pointers the header takes 64 bytes, so 4096-byte blocks give a stride of 4160 and
  // entry 3 starts at byte 12480. The caller checks the range of n.
  return reinterpret_cast<BlockCacheEntry*>(mTablePtr->mEntriesPtr + static_cast<uint64_t>(n) * EntryStride());
}

uint8_t* BlockCache::DataOf(BlockCacheEntry* entry) const {
  // A separate buffer is allocated on first use, so null here means that the entry has never
  // needed one or that it was released.
  if (mSeparateBuffers)
    return entry->mSeparateBufferPtr ? entry->mSeparateBufferPtr + kBackPointerSize : nullptr;
  return reinterpret_cast<uint8_t*>(entry) + kHeaderSize;
}

// The entry whose data pointer this is, or null when the pointer is none this cache handed
// out. Only addresses inside the table are ever read as entries.
BlockCacheEntry* BlockCache::EntryOf(void* data) const {
  if (!data || !mTablePtr || !mTablePtr->mEntriesPtr) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(mTablePtr->mEntriesPtr);
  const uint64_t stride = EntryStride();
  const uint64_t tableBytes = static_cast<uint64_t>(mTablePtr->mEntryCount) * stride;
  uintptr_t entryAddress = 0;
  if (mSeparateBuffers) {
    const uint8_t* buffer = static_cast<uint8_t*>(data) - kBackPointerSize;
    // The back pointer is trusted only after the entry it names points back at this buffer.
    uintptr_t back = 0;
    std::memcpy(&back, buffer, sizeof back);
    entryAddress = back;
    // Range and stride are checked on the plain number before it becomes a pointer, so a value
    // that is not the start of an entry is rejected without reading through it.
    if (entryAddress < base || entryAddress - base >= tableBytes || (entryAddress - base) % stride != 0)
      return nullptr;
    BlockCacheEntry* entry = reinterpret_cast<BlockCacheEntry*>(entryAddress);
    if (entry->mSeparateBufferPtr != buffer) return nullptr;
    return entry;
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(data);
  // Keeps the subtraction below from landing before the table, where the unsigned offset would
  // wrap.
  if (address < base + kHeaderSize) return nullptr;
  entryAddress = address - kHeaderSize;
  // Only the exact start of a block's data is accepted. With a stride of 4160, the data of entry 2
  // gives offset 8320 and remainder 0; a pointer 100 bytes further in leaves remainder 100 and
  // yields null.
  if (entryAddress - base >= tableBytes || (entryAddress - base) % stride != 0) return nullptr;
  BlockCacheEntry* entry = reinterpret_cast<BlockCacheEntry*>(entryAddress);
  return entry->mSignature == kBlockCacheEntrySignature ? entry : nullptr;
}

void BlockCache::Unlink(BlockCacheEntry* entry) {
  BlockCacheTable& table = *mTablePtr;
  // The neighbours are joined first, then the list ends are moved inward if the entry was one of
  // them. The entry's own links are cleared last because the steps before still read them.
  if (entry->mPrevPtr) entry->mPrevPtr->mNextPtr = entry->mNextPtr;
  if (entry->mNextPtr) entry->mNextPtr->mPrevPtr = entry->mPrevPtr;
  if (table.mFirstPtr == entry) table.mFirstPtr = entry->mNextPtr;
  if (table.mLastPtr == entry) table.mLastPtr = entry->mPrevPtr;
  entry->mPrevPtr = entry->mNextPtr = nullptr;
}

void BlockCache::MoveToHead(BlockCacheEntry* entry) {
  BlockCacheTable& table = *mTablePtr;
  // Returning early also covers a list of one entry, which is both head and tail.
  if (table.mFirstPtr == entry) return;
  Unlink(entry);
  entry->mNextPtr = table.mFirstPtr;
  if (table.mFirstPtr) table.mFirstPtr->mPrevPtr = entry;
  table.mFirstPtr = entry;
  if (!table.mLastPtr) table.mLastPtr = entry;
}

// Puts a dropped entry where ChooseEntry looks first, so it is reused before a block that still
// holds data.
void BlockCache::MoveToTail(BlockCacheEntry* entry) {
  BlockCacheTable& table = *mTablePtr;
  if (table.mLastPtr == entry) return;
  Unlink(entry);
  entry->mPrevPtr = table.mLastPtr;
  if (table.mLastPtr) table.mLastPtr->mNextPtr = entry;
  table.mLastPtr = entry;
  if (!table.mFirstPtr) table.mFirstPtr = entry;
}

bool BlockCache::UsesIndexFor(int64_t block, uint32_t blockSize) const {
  // Slots are numbered in blocks of the table's size, so a request of another size has no slot. In
  // a 4096-byte cache, block 3 starts at byte 12288, but block 3 asked for with 512 bytes starts
  // at byte 1536.
  return mDirectIndexPtr && blockSize == static_cast<uint32_t>(mTablePtr->mBlockSize) && block >= 0 &&
         static_cast<uint64_t>(block) < mDirectIndexSize;
}

void BlockCache::ForgetIndexSlot(BlockCacheEntry* entry) {
  // The slot is cleared only while it still names this entry. If block 7 is pinned in one entry
  // and read afresh into a second, the slot moves to the second and must survive the freeing of
  // the first.
  if (entry->mBlockNumber >= 0 && UsesIndexFor(entry->mBlockNumber, entry->mBlockSize) &&
      mDirectIndexPtr[entry->mBlockNumber] == entry)
    mDirectIndexPtr[entry->mBlockNumber] = nullptr;
}

void BlockCache::FreeEntry(BlockCacheEntry* entry, bool releaseBuffer) {
  // Has to come before the block number is reset, since the number is what locates the slot.
  ForgetIndexSlot(entry);
  // Clearing the flags also drops the dirty mark, so unsaved changes are discarded; callers that
  // want them kept write first. The place in the LRU list is left alone, which lets Flush free
  // entries while it walks the list.
  entry->mFlags = 0;
  entry->mBlockNumber = -1;
  entry->mUseCount = 0;
  entry->mTag1 = 0;
  entry->mTag2 = 0;
  // A buffer that is not released stays with the entry and serves its next block without a new
  // allocation.
  if (releaseBuffer && entry->mSeparateBufferPtr) {
    Release(entry->mSeparateBufferPtr);
    entry->mSeparateBufferPtr = nullptr;
  }
}

// A cached block matches by number and by the size it was asked for with: the same number
// with another size is another stretch of the file.
BlockCacheEntry* BlockCache::Find(int64_t block, uint32_t blockSize) {
  if (!mTablePtr || mTablePtr->mEntryCount == 0 || !mTablePtr->mEntriesPtr) return nullptr;
  BlockCacheEntry* found = nullptr;
  if (UsesIndexFor(block, blockSize)) {
    BlockCacheEntry* slot = mDirectIndexPtr[block];
    if (slot && slot->mBlockNumber == block && slot->mBlockSize == blockSize) found = slot;
    // An empty or mismatched slot settles the miss without a walk of the list, because GetBlock
    // records each block it loads in its slot.
    if (!found) return nullptr;
  } else {
    // Used without an index, for sizes other than the table's and for blocks past the end of the
    // index. The walk starts at the most recently used entry, and its cost grows with the entry
    // count.
    for (BlockCacheEntry* e = mTablePtr->mFirstPtr; e; e = e->mNextPtr) {
      if (e->mBlockNumber == block && e->mBlockSize == blockSize) {
        found = e;
        break;
      }
    }
    if (!found) return nullptr;
    if (UsesIndexFor(block, blockSize)) mDirectIndexPtr[block] = found;
  }
  MoveToHead(found);
  return found;
}

// The entry to fill for a miss: the least recently used one not in use. A block read afresh
// reuses its own entry when that is free to take, so that no stale second copy stays behind.
BlockCacheEntry* BlockCache::ChooseEntry(int64_t block, uint32_t blockSize, bool reread) {
  if (reread) {
    for (BlockCacheEntry* e = mTablePtr->mFirstPtr; e; e = e->mNextPtr)
      if (e->mBlockNumber == block && e->mBlockSize == blockSize && !(e->mFlags & kBlockEntryInUse)) return e;
  }
  // Walks from the least recently used end. A dirty entry may be chosen; GetBlock writes it out
  // before reusing it. Null means that every entry is in use.
  for (BlockCacheEntry* e = mTablePtr->mLastPtr; e; e = e->mPrevPtr)
    if (!(e->mFlags & kBlockEntryInUse)) return e;
  return nullptr;
}

// ---- set-up and disposal ----

StatusCode BlockCache::Setup(BlockIOAbstractClass* blockIO, uint32_t blockSize, int64_t entryCount,
                             bool separateBuffers, bool usePool, uint32_t readAheadBytes, bool directIndex,
                             bool perSectorFallback) {
  // The upper limit on blockSize exists because the table stores it as a signed 32-bit number.
  if (!blockIO || blockSize == 0 || blockSize % kSectorSize != 0 || blockSize > INT32_MAX || entryCount < 0)
    return kParamErr;

  // Pending writes go to the device they were read from, before anything changes.
  StatusCode status = Flush(true);
  if (status != kNoErr) return status;

  // A pool is created only while nothing is allocated, since Release would otherwise hand malloc
  // memory to the pool. It then stays until Dispose, even if a later set-up does not ask for one.
  if (usePool && !mPoolPtr && !mTablePtr && !mReadAheadPtr && !mDirectIndexPtr) {
    uint32_t pageSize = 0;
    if (HostPageSize(&pageSize) != 0 || pageSize == 0) pageSize = 4096;
    // A chunk is sized in whole blocks and then grown block by block to a whole number of pages.
    // For 4096-byte blocks, 256 of them make 1 MiB, which is raised to 4 MiB; with 4096-byte pages
    // that is 1024 pages, and Init gets 1025.
    uint64_t chunkBytes = uint64_t{kPoolBlocksPerChunk} * blockSize;
    if (chunkBytes < kPoolChunkBytes) chunkBytes = kPoolChunkBytes / blockSize * blockSize;
    while (chunkBytes % pageSize != 0) chunkBytes += blockSize;
    mPoolPtr = new (std::nothrow) MemoryPool;
    if (!mPoolPtr) return kMemFullErr;
    mPoolPtr->Init(true, static_cast<int32_t>(chunkBytes / pageSize + 1), true);
  }

  mBlockIOPtr = blockIO;
  mPerSectorFallback = perSectorFallback;
  mJournalPtr = blockIO->GetJournal();
  mJournalOverlay = mJournalPtr != nullptr && blockIO->IsJournalOverlayOn();
  // After this, an overlay that is on implies a journal pointer that is not null.
  if (!mJournalOverlay) mJournalPtr = nullptr;

  uint64_t nativeCount = 0, nativeSize = 0;
  status = blockIO->GetDeviceGeometry(&nativeCount, &nativeSize);
  if (status != kNoErr) return status;
  // Sizes that do not suit sector arithmetic fall back to 512-byte units, with the count
  // converted. 1000 sectors of 4096 bytes become 8000 of 512; a zero size or a product that would
  // overflow gives a count of 0.
  if (!IsPowerOfTwo(blockSize) || !IsPowerOfTwo(nativeSize) || nativeSize > kLargestDeviceSector) {
    nativeCount = nativeSize != 0 && nativeCount <= UINT64_MAX / nativeSize ? nativeCount * nativeSize / kSectorSize : 0;
    nativeSize = kSectorSize;
  }
  mDeviceSectorSize = static_cast<uint32_t>(nativeSize);
  mDeviceSectorCount = nativeCount;

  if (!mTablePtr) {
    mTablePtr = static_cast<BlockCacheTable*>(Allocate(sizeof(BlockCacheTable), true));
    if (!mTablePtr) return kMemFullErr;
  }
  // The window may hold blocks of the previous device, so it must not serve reads for the new one.
  EmptyWindow();
  if (entryCount == 0) entryCount = 1;

  // Rounded up to whole blocks: 10000 bytes with 4096-byte blocks become 3 blocks, 12288 bytes.
  // The 64-bit arithmetic keeps the rounding from wrapping.
  const uint64_t aheadBytes = (uint64_t{readAheadBytes} + blockSize - 1) / blockSize * blockSize;
  if (aheadBytes != mReadAheadSize || (aheadBytes != 0 && !mReadAheadPtr)) {
    Release(mReadAheadPtr);
    mReadAheadPtr = nullptr;
    mReadAheadSize = 0;
    // Failing to get this buffer is no error; reads then go straight to the device, and a later
    // set-up tries again.
    if (aheadBytes != 0 && aheadBytes <= UINT32_MAX) {
      mReadAheadPtr = static_cast<uint8_t*>(Allocate(aheadBytes, true));
      if (mReadAheadPtr) mReadAheadSize = static_cast<uint32_t>(aheadBytes);
    }
  }

  if (!directIndex) {
    Release(mDirectIndexPtr);
    mDirectIndexPtr = nullptr;
    mDirectIndexSize = 0;
  }

  BlockCacheTable& table = *mTablePtr;
  // A large enough table is kept with its own block size, buffer mode and index. If it was built
  // for 8192 bytes and is now used with 4096, those requests work but bypass both the index and
  // the window, which need the table's exact size.
  if (table.mBlockSize != 0 && static_cast<uint32_t>(table.mBlockSize) >= blockSize &&
      table.mEntryCount >= entryCount && table.mEntriesPtr)
    return kNoErr;

  mSeparateBuffers = separateBuffers;
  if (directIndex) {
    Release(mDirectIndexPtr);
    mDirectIndexPtr = nullptr;
    mDirectIndexSize = 0;
    // One slot per whole block of the device: 1000000 sectors with 4096-byte blocks give 125000
    // slots. Without memory for them the cache still works, by walking the list.
    const uint64_t blocks = blockIO->GetSectorCount() / (blockSize / kSectorSize);
    if (blocks != 0 && blocks <= UINT64_MAX / sizeof(BlockCacheEntry*)) {
      mDirectIndexPtr = static_cast<BlockCacheEntry**>(Allocate(blocks * sizeof(BlockCacheEntry*), true));
      if (mDirectIndexPtr) mDirectIndexSize = blocks;
    }
  }

  // Flush(true) above has already released the separate buffers. Their only pointers lie in these
  // entries, so the order matters.
  Release(table.mEntriesPtr);
  table.mEntriesPtr = nullptr;
  table.mFirstPtr = table.mLastPtr = nullptr;
  table.mEntryCount = 0;
  table.mBlockSize = 0;
  // Worked out here instead of through EntryStride, because the table's block size has just been
  // set to 0.
  const uint64_t stride = kHeaderSize + (mSeparateBuffers ? 0 : blockSize);
  if (static_cast<uint64_t>(entryCount) <= UINT64_MAX / stride)
    table.mEntriesPtr = static_cast<uint8_t*>(Allocate(static_cast<uint64_t>(entryCount) * stride, true));
  // Without entries the cache is of no use, so the optional parts and the table go as well.
  // GetBlock then returns kParamErr until a set-up succeeds.
  if (!table.mEntriesPtr) {
    Release(mReadAheadPtr);
    mReadAheadPtr = nullptr;
    mReadAheadSize = 0;
    Release(mDirectIndexPtr);
    mDirectIndexPtr = nullptr;
    mDirectIndexSize = 0;
    Release(mTablePtr);
    mTablePtr = nullptr;
    return kMemFullErr;
  }
  // Must be set before the loop, as EntryAt takes its stride from it.
  table.mBlockSize = static_cast<int32_t>(blockSize);
  table.mEntryCount = entryCount;
  // The allocation is zeroed, so only the fields that differ from zero are filled in. The entries
  // are chained in array order, entry 0 at the head.
  for (int64_t n = 0; n < entryCount; ++n) {
    BlockCacheEntry* e = EntryAt(n);
    e->mSignature = kBlockCacheEntrySignature;
    e->mBlockNumber = -1;
    e->mBlockSize = blockSize;
    e->mPrevPtr = n > 0 ? EntryAt(n - 1) : nullptr;
    e->mNextPtr = n + 1 < entryCount ? EntryAt(n + 1) : nullptr;
  }
  table.mFirstPtr = EntryAt(0);
  table.mLastPtr = EntryAt(entryCount - 1);
  mDirty = false;
  return kNoErr;
}

void BlockCache::FreeTable() {
  if (mTablePtr) {
    // The entries go first, since their address is stored in the table.
    Release(mTablePtr->mEntriesPtr);
    Release(mTablePtr);
    mTablePtr = nullptr;
  }
}

StatusCode BlockCache::Dispose() {
  // The write-back needs the device pointer and the table, so it precedes all clean-up. A failure
  // is reported, but the memory is freed regardless. A second call finds no table and does nothing
  // more, so the destructor may follow an explicit Dispose.
  const StatusCode status = Flush(true);
  FreeTable();
  Release(mReadAheadPtr);
  mReadAheadPtr = nullptr;
  mReadAheadSize = 0;
  Release(mDirectIndexPtr);
  mDirectIndexPtr = nullptr;
  mDirectIndexSize = 0;
  // Deleted only after each Release above, because those calls hand their blocks back to this
  // pool.
  delete mPoolPtr;
  mPoolPtr = nullptr;
  mBlockIOPtr = nullptr;
  mJournalPtr = nullptr;
  mJournalOverlay = false;
  mDirty = false;
  mSeparateBuffers = false;
  mPerSectorFallback = false;
  EmptyWindow();
  return status;
}

// ---- blocks ----

StatusCode BlockCache::GetBlock(int64_t blockNumber, uint32_t blockSize, uint32_t flags, void** data,
                                bool* notFound, bool* partiallyRead) {
  if (!data || !mTablePtr || !mTablePtr->mEntriesPtr || !mBlockIOPtr || blockNumber < 0 || blockSize == 0 ||
      blockSize > static_cast<uint32_t>(mTablePtr->mBlockSize))
    return kParamErr;
  // Both flags skip the look-up and force a read; they differ in ReadInto, where only
  // kGetBlockFresh may still be served by the journal or the window.
  const bool reread = flags & (kGetBlockReread | kGetBlockFresh);
  const bool dontPin = flags & kGetBlockDontPin;
  BlockCacheEntry* entry = nullptr;

  if (!reread) entry = Find(blockNumber, blockSize);
  if (entry) {
    if (notFound) *notFound = false;
    if (dontPin && mSeparateBuffers) return kBlockCacheNotCached;
    if (!dontPin) entry->mFlags |= kBlockEntryInUse;
    if (mSeparateBuffers) ++entry->mUseCount;
  } else {
    if (flags & kGetBlockCachedOnly) return kBlockCacheNotCached;
    if (notFound) *notFound = true;
    entry = ChooseEntry(blockNumber, blockSize, reread);
    if (!entry) return kBlockCacheAllInUse;
    if (entry->mFlags & kBlockEntryDirty) {
      // Flush writes all dirty entries, not just this one. Its status counts only if this entry is
      // still dirty; when another entry failed, that one remains dirty and this one can be reused.
      const StatusCode status = Flush(false);
      if (entry->mFlags & kBlockEntryDirty) return status;
    }
    if (mSeparateBuffers) {
      if (!entry->mSeparateBufferPtr) {
        const uint32_t room = static_cast<uint32_t>(mTablePtr->mBlockSize);
        // A new buffer starts as zeros. The read below writes every byte of the block when it
        // succeeds, and with the per-sector fallback every byte it cannot read becomes a zero
        // (also when nothing can be read): then only the bytes past the block need clearing.
        const bool readDefinesBlock =
            !(flags & kGetBlockNoRead) && mPerSectorFallback && mDeviceSectorSize < blockSize;
        // Sized for the table's full block even when a smaller one is asked for, since the buffer
        // stays with the entry. In an 8192-byte cache it takes 8200 bytes.
        uint8_t* buffer = static_cast<uint8_t*>(Allocate(uint64_t{room} + kBackPointerSize, !readDefinesBlock));
        if (!buffer) return kMemFullErr;
        if (readDefinesBlock && blockSize < room)
          std::memset(buffer + kBackPointerSize + blockSize, 0, room - blockSize);
        const uintptr_t back = reinterpret_cast<uintptr_t>(entry);
        std::memcpy(buffer, &back, sizeof back);
        entry->mSeparateBufferPtr = buffer;
      }
      entry->mUseCount = 1;
    }
    // The entry's old contents are about to be replaced.
    ForgetIndexSlot(entry);
    if (!(flags & kGetBlockNoRead)) {
      entry->mFlags = static_cast<uint16_t>((entry->mFlags | kBlockEntryInUse) & ~kBlockEntryPartiallyRead);
      bool partial = false;
      const StatusCode status = ReadInto(DataOf(entry), blockNumber, blockSize, flags, &partial);
      if (status != kNoErr) {
        // The buffer may be partly overwritten, so the entry must no longer answer for any block.
        // Its separate buffer is kept for reuse.
        FreeEntry(entry, false);
        MoveToTail(entry);
        return status;
      }
      if (partial) entry->mFlags |= kBlockEntryPartiallyRead;
    } else {
      entry->mFlags &= static_cast<uint16_t>(~kBlockEntryPartiallyRead);
    }
    // Tags belong to the block, not to the entry: they are reset when the entry takes on another
    // block and survive a fresh read of the same one.
    if (entry->mBlockNumber != blockNumber || entry->mBlockSize != blockSize) {
      entry->mBlockNumber = blockNumber;
      entry->mBlockSize = blockSize;
      entry->mTag1 = 0;
      entry->mTag2 = 0;
    }
    if (UsesIndexFor(blockNumber, blockSize)) mDirectIndexPtr[blockNumber] = entry;
    MoveToHead(entry);
    if (dontPin) {
      if (mSeparateBuffers) return kBlockCacheNotCached;
      entry->mFlags &= static_cast<uint16_t>(~kBlockEntryInUse);
    } else {
      entry->mFlags |= kBlockEntryInUse;
    }
  }
  if (partiallyRead) *partiallyRead = entry->mFlags & kBlockEntryPartiallyRead;
  *data = DataOf(entry);
  return kNoErr;
}

StatusCode BlockCache::ReleaseBlock(void* data, uint32_t flags) {
  if (!data) return kNoErr;
  BlockCacheEntry* entry = EntryOf(data);
  if (!entry) return kParamErr;
  // Checked before the write flags, so a release that asks for both drops the data without writing
  // it.
  if (flags & kReleaseBlockInvalidate) {
    // The next read of the block goes to the disk, not to the read-ahead window, unless the
    // caller says the disk is unchanged.
    if (!(flags & kReleaseBlockKeepWindow)) EmptyWindow();
    FreeEntry(entry, (flags & kReleaseBlockFreeBuffer) != 0);
    MoveToTail(entry);
    return kNoErr;
  }
  // In use is a single flag, not a count: one release makes the entry evictable, however often the
  // block was handed out.
  entry->mFlags &= static_cast<uint16_t>(~kBlockEntryInUse);
  if (mSeparateBuffers && entry->mUseCount > 0) --entry->mUseCount;
  if (!(flags & (kReleaseBlockWriteNow | kReleaseBlockWriteLater))) return kNoErr;
  if (entry->mFlags & kBlockEntryPartiallyRead) {
    // Its unreadable sectors were filled with zeros: writing it would put those zeros on the disk.
    FreeEntry(entry, false);
    MoveToTail(entry);
    return kIOErr;
  }
  entry->mFlags |= kBlockEntryDirty;
  // Flush settles mDirty itself, so it is set by hand only for the deferred case below.
  if (flags & kReleaseBlockWriteNow) return Flush(false);
  mDirty = true;
  return kNoErr;
}

StatusCode BlockCache::WriteEntry(BlockCacheEntry* entry) {
  // The write may change blocks that the window holds. It is emptied beforehand, so a failed write
  // leaves no old copy to be served either.
  EmptyWindow();
  return mBlockIOPtr->WriteBlocks(DataOf(entry), nullptr, static_cast<uint64_t>(entry->mBlockNumber), 1,
                                  entry->mBlockSize, false);
}

StatusCode BlockCache::Flush(bool invalidate) {
  if (!mTablePtr || !mTablePtr->mEntriesPtr) return kNoErr;
  StatusCode first = kNoErr;
  bool stillDirty = false;
  // Goes from the least to the most recently used entry and carries on after a failure, so that
  // one bad block does not hold back the others. Only the first failure is returned.
  for (BlockCacheEntry* e = mTablePtr->mLastPtr; e; e = e->mPrevPtr) {
    if (e->mFlags & kBlockEntryDirty) {
      StatusCode status = kParamErr;
      if (mBlockIOPtr && e->mBlockNumber >= 0 && DataOf(e)) status = WriteEntry(e);
      if (status == kNoErr) {
        e->mFlags &= static_cast<uint16_t>(~kBlockEntryDirty);
      } else {
        if (first == kNoErr) first = status;
        stillDirty = true;
      }
    }
    // Also applies to an entry whose write has just failed: its data is gone, and the returned
    // status is the only trace.
    if (invalidate) FreeEntry(e, true);
  }
  mDirty = stillDirty && !invalidate;
  return first;
}

// ---- reading ----

StatusCode BlockCache::ReadInto(uint8_t* buffer, int64_t first, uint32_t blockSize, uint32_t flags, bool* partial) {
  *partial = false;
  StatusCode status = kNoErr;
  // The window is measured in blocks of the table's size, so other sizes are read directly, as are
  // forced rereads. Otherwise the journal's copy is tried first, then the window.
  if ((flags & kGetBlockReread) || !mReadAheadPtr || blockSize != static_cast<uint32_t>(mTablePtr->mBlockSize)) {
    EmptyWindow();
    status = mBlockIOPtr->ReadBlocks(buffer, nullptr, static_cast<uint64_t>(first), 1, blockSize, false);
  } else if (mJournalOverlay && ReadFromJournal(buffer, first, blockSize)) {
    return kNoErr;
  } else {
    status = ReadThroughWindow(buffer, first, blockSize);
  }
  // Retrying in smaller pieces needs a device sector smaller than the block; with 4096-byte blocks
  // on 4096-byte sectors the first status stands.
  if (status != kNoErr && mPerSectorFallback && mDeviceSectorSize < blockSize)
    status = ReadSectorBySector(buffer, first, blockSize, status, partial);
  return status;
}

// The journal's copy of the block, used only when the block lies in one piece on the disk.
bool BlockCache::ReadFromJournal(uint8_t* buffer, int64_t block, uint32_t blockSize) {
  if (!mJournalPtr) return false;
  const uint64_t sectors = blockSize / kSectorSize;
  const uint64_t firstSector = mBlockIOPtr->SectorOfBlock(static_cast<uint64_t>(block), blockSize);
  // All ones is taken as no disk position, and the second test keeps the sum below from wrapping.
  if (firstSector == ~uint64_t{0} || firstSector > UINT64_MAX - sectors) return false;
  // Compares the disk positions of the block's two ends. Block 10 of 4096 bytes covers file
  // sectors 80 to 87; if it starts at disk sector 5000, sector 87 must lie at 5007.
  const uint64_t lastFileSector = static_cast<uint64_t>(block) * sectors + sectors - 1;
  if (mBlockIOPtr->SectorOfBlock(lastFileSector, kSectorSize) != firstSector + sectors - 1) return false;
  if (!mJournalPtr->IsRangeInJournal(firstSector, sectors)) return false;
  // A failed journal read counts as no copy, so the caller goes on to the window and the journal's
  // status is not passed on.
  return mJournalPtr->ReadFromJournal(firstSector, sectors, buffer) == kNoErr;
}

StatusCode BlockCache::ReadThroughWindow(uint8_t* buffer, int64_t block, uint32_t blockSize) {
  // With a window of 16 blocks from block 100, blocks 100 to 115 are served from memory; block 103
  // is copied from offset 3 * 4096 = 12288.
  if (mWindowCount != 0 && block >= mWindowFirst && block - mWindowFirst < mWindowCount) {
    std::memcpy(buffer, mReadAheadPtr + static_cast<uint64_t>(block - mWindowFirst) * blockSize, blockSize);
    return kNoErr;
  }
  // Done before the buffer is read into, since a failed read may leave it half overwritten.
  EmptyWindow();
  const uint64_t fileBlocks = mBlockIOPtr->GetSectorCount() / (blockSize / kSectorSize);
  uint64_t count = mReadAheadSize / blockSize;
  if (static_cast<uint64_t>(block) < fileBlocks) {
    // Cuts the read at the end of the device: with 1000 blocks and room for 16, a miss on block
    // 995 reads 5. A block past the end is left to a plain single read, whose status decides.
    if (count > fileBlocks - static_cast<uint64_t>(block)) count = fileBlocks - static_cast<uint64_t>(block);
  } else {
    count = 0;
  }
  if (count == 0) return mBlockIOPtr->ReadBlocks(buffer, nullptr, static_cast<uint64_t>(block), 1, blockSize, false);
  const StatusCode status =
      mBlockIOPtr->ReadBlocks(mReadAheadPtr, nullptr, static_cast<uint64_t>(block), count, blockSize, false);
  if (status == kNoErr) {
    mWindowFirst = block;
    mWindowCount = static_cast<uint32_t>(count);
    std::memcpy(buffer, mReadAheadPtr, blockSize);
    return kNoErr;
  }
  // Read-ahead stays off until the next set-up; the block alone may still be readable.
  Release(mReadAheadPtr);
  // With no buffer, ReadInto sends later requests straight to the device. The size of 0 makes a
  // later set-up that asks for read-ahead allocate it again.
  mReadAheadPtr = nullptr;
  mReadAheadSize = 0;
  return mBlockIOPtr->ReadBlocks(buffer, nullptr, static_cast<uint64_t>(block), 1, blockSize, false);
}

// Reads the block again one device sector at a time (512 bytes when the block does not start
// on a device sector), zero-filling what cannot be read.
StatusCode BlockCache::ReadSectorBySector(uint8_t* buffer, int64_t first, uint32_t blockSize, StatusCode failure,
                                          bool* partial) {
  uint64_t unit = mDeviceSectorSize;
  const uint64_t startByte = static_cast<uint64_t>(first) * blockSize;
  // Sector numbers must come out whole. A 6144-byte request on 4096-byte sectors leaves remainder
  // 2048, so it is read as 12 pieces of 512 bytes.
  if (unit == 0 || startByte % unit != 0 || blockSize % unit != 0) unit = kSectorSize;
  bool anyRead = false;
  for (uint64_t done = 0; done < blockSize; done += unit) {
    const StatusCode status =
        mBlockIOPtr->ReadBlocks(buffer + done, nullptr, (startByte + done) / unit, 1, static_cast<uint32_t>(unit), false);
    if (status == kNoErr) {
      anyRead = true;
    } else {
      std::memset(buffer + done, 0, unit);
    }
  }
  // When nothing could be read, the status of the original whole-block read is returned, and
  // GetBlock frees the entry.
  if (!anyRead) return failure;
  *partial = true;
  return kNoErr;
}

// ---- table access ----

StatusCode BlockCache::GetEntryByIndex(int64_t n, uint32_t flags, void** data, int64_t* blockNumber,
                                       uint32_t* blockSize, int32_t* tag1, int32_t* tag2, bool* partiallyRead) {
  if (!mTablePtr || !mTablePtr->mEntriesPtr || n < 0 || n >= mTablePtr->mEntryCount) return kBlockCacheNotCached;
  // Looking at an entry this way neither moves it in the LRU list nor marks it in use, so a later
  // miss may still evict it.
  BlockCacheEntry* entry = EntryAt(n);
  if ((flags & kEntryByIndexSkipFree) && entry->mBlockNumber < 0) return kBlockCacheNotCached;
  if (mSeparateBuffers) {
    if (!entry->mSeparateBufferPtr) {
      uint8_t* buffer = static_cast<uint8_t*>(
          Allocate(uint64_t{static_cast<uint32_t>(mTablePtr->mBlockSize)} + kBackPointerSize, true));
      if (!buffer) return kMemFullErr;
      const uintptr_t back = reinterpret_cast<uintptr_t>(entry);
      std::memcpy(buffer, &back, sizeof back);
      entry->mSeparateBufferPtr = buffer;
    }
    // Balanced by UnpinBlock or ReleaseBlock, which each lower the count by one.
    ++entry->mUseCount;
  }
  if (data) *data = DataOf(entry);
  if (blockNumber) *blockNumber = entry->mBlockNumber;
  if (blockSize) *blockSize = entry->mBlockSize;
  if (tag1) *tag1 = entry->mTag1;
  if (tag2) *tag2 = entry->mTag2;
  if (partiallyRead) *partiallyRead = entry->mFlags & kBlockEntryPartiallyRead;
  return kNoErr;
}

int64_t BlockCache::GetEntryCount() const { return mTablePtr ? mTablePtr->mEntryCount : 0; }

int32_t BlockCache::GetBlockSize() const { return mTablePtr ? mTablePtr->mBlockSize : 0; }

uint64_t BlockCache::DiskSectorOfBlock(uint64_t block) {
  if (!mBlockIOPtr || !mTablePtr) return ~uint64_t{0};
  // Counts in blocks of the table's size, even where entries were asked for with a smaller one.
  return mBlockIOPtr->SectorOfBlock(block, static_cast<uint32_t>(mTablePtr->mBlockSize));
}

int32_t BlockCache::GetBlockTag(void* data) {
  BlockCacheEntry* entry = EntryOf(data);
  // An unknown pointer gives 0, the same as a block whose tag was never set.
  return entry ? entry->mTag1 : 0;
}

void BlockCache::SetBlockTag(void* data, int32_t value) {
  if (BlockCacheEntry* entry = EntryOf(data)) entry->mTag1 = value;
}

void BlockCache::SetBlockTag2(void* data, int32_t value) {
  // The second tag is read back through GetEntryByIndex.
  if (BlockCacheEntry* entry = EntryOf(data)) entry->mTag2 = value;
}

void BlockCache::UnpinBlock(void* data) {
  if (!mSeparateBuffers) return;
  BlockCacheEntry* entry = EntryOf(data);
  // Lowers only the use count and never below zero. The in-use flag stays, so the entry cannot be
  // evicted until ReleaseBlock clears it.
  if (entry && entry->mUseCount > 0) --entry->mUseCount;
}
