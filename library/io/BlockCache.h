// BlockCache: fixed-size blocks of one block device kept in memory, least recently used first
// out, with pinning, dirty write-back, an optional direct index by block number, a read-ahead
// window for single-block reads, the journal overlay, and an optional per-sector fallback that
// salvages what it can of a block that cannot be read whole.
#pragma once
#include <cstdint>

#include "io/BlockIOAbstractClass.h"
#include "core/MemoryPool.h"
#include "core/StatusCodes.h"

class JournalOverlay;

constexpr uint32_t kBlockCacheEntrySignature = 0x424C434B;  // 'BLCK'

// Entry flags.
constexpr uint16_t kBlockEntryDirty = 0x80;
constexpr uint16_t kBlockEntryInUse = 0x40;
constexpr uint16_t kBlockEntryPartiallyRead = 0x100;

// GetBlock flags.
constexpr uint32_t kGetBlockReread = 0x01;        // read afresh, never through the read-ahead window
constexpr uint32_t kGetBlockCachedOnly = 0x02;    // status 3 when the block is not cached
constexpr uint32_t kGetBlockNoRead = 0x04;        // the caller fills the whole block
constexpr uint32_t kGetBlockDontPin = 0x08;       // do not mark in use (refused with separate buffers)
constexpr uint32_t kGetBlockFresh = 0x10;         // read afresh; the read-ahead window may serve it

// ReleaseBlock flags.
constexpr uint32_t kReleaseBlockWriteNow = 1;     // dirty, and every dirty block is written at once
constexpr uint32_t kReleaseBlockInvalidate = 2;   // drop the data, even when dirty (and the read-ahead window)
constexpr uint32_t kReleaseBlockWriteLater = 4;   // dirty, written by a later flush
// With kReleaseBlockInvalidate: the read-ahead window stays, for a block dropped only because
// it is not worth keeping (what the disk holds has not changed since the window was read).
constexpr uint32_t kReleaseBlockKeepWindow = 8;
// With kReleaseBlockInvalidate: a separate buffer goes back to the cache's memory too, in place of
// staying with its entry for the next block: for a cache whose blocks are done with for good, so
// that memory freed in whole chunks can serve others.
constexpr uint32_t kReleaseBlockFreeBuffer = 16;

// GetEntryByIndex flags.
constexpr uint32_t kEntryByIndexSkipFree = 0x02;  // status 3 for an entry that holds no block

// Statuses of the cache itself (others come from the block device).
constexpr StatusCode kBlockCacheAllInUse = 1;
constexpr StatusCode kBlockCacheNotCached = 3;

// The header of one cached block.
struct BlockCacheEntry {
  uint32_t mSignature;
  uint16_t mReserved1;
  uint16_t mReserved2;
  int64_t mBlockNumber;              // -1 when the entry is free
  uint16_t mFlags;
  uint32_t mBlockSize;               // the size with which the block was last asked for
  BlockCacheEntry* mNextPtr;         // towards the least recently used
  BlockCacheEntry* mPrevPtr;
  uint8_t* mSeparateBufferPtr;       // separate-buffers mode: 8-byte back pointer + data
  int32_t mUseCount;                 // separate-buffers mode
  int32_t mTag1;
  int32_t mTag2;
};

struct BlockCacheTable {
  BlockCacheEntry* mFirstPtr;        // most recently used
  BlockCacheEntry* mLastPtr;         // least recently used
  uint8_t* mEntriesPtr;
  int32_t mBlockSize;
  int64_t mEntryCount;
};

class BlockCache {
 public:
  BlockCache() = default;
  ~BlockCache() { Dispose(); }
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // Sets the cache up over blockIO (not owned) for blocks of blockSize bytes (a multiple of
  // 512). May be called again: every dirty entry is first written back through the block
  // device it was read from, and every entry freed; a table that is already large enough is
  // kept. perSectorFallback salvages the readable sectors of a block that cannot be read
  // whole, zero-filling the rest: only for caches whose blocks are never written back.
  // 0; kParamErr for a missing device or a bad block size; kMemFullErr without memory; the geometry
  // look-up's status; the status of a failed write-back (nothing else is changed then).
  StatusCode Setup(BlockIOAbstractClass* blockIO, uint32_t blockSize, int64_t entryCount, bool separateBuffers,
                   bool usePool, uint32_t readAheadBytes, bool directIndex, bool perSectorFallback);

  // Hands out the block's data (see the GetBlock flags). 0; 1 every entry in use; 3 not
  // cached / refused; kParamErr not set up, a negative block or a block size above the cache's;
  // kMemFullErr; a failed read's status (the entry freed); a failed write-back's status when the
  // entry to reuse could not be written.
  StatusCode GetBlock(int64_t blockNumber, uint32_t blockSize, uint32_t flags, void** data, bool* notFound,
                      bool* partiallyRead);
  // Gives a block back (see the ReleaseBlock flags); a null pointer is ignored. 0; the write
  // status with kReleaseBlockWriteNow; kParamErr for a pointer this cache did not hand out; kIOErr
  // when a block that could be read only in part is released as changed (it is dropped
  // instead of being written: its zero-filled sectors never reach the disk).
  StatusCode ReleaseBlock(void* data, uint32_t flags);
  // Writes back every dirty entry; with invalidate also frees every entry. 0, or the first
  // write's failure (that entry stays dirty unless it was freed).
  StatusCode Flush(bool invalidate);

  // Entry n of the table (array order). kBlockCacheNotCached outside the table, or with
  // kEntryByIndexSkipFree when free; kMemFullErr when a separate buffer cannot be had. Nothing
  // is read from the disk.
  StatusCode GetEntryByIndex(int64_t n, uint32_t flags, void** data, int64_t* blockNumber, uint32_t* blockSize,
                             int32_t* tag1, int32_t* tag2, bool* partiallyRead);
  int64_t GetEntryCount() const;
  int32_t GetBlockSize() const;
  uint64_t DiskSectorOfBlock(uint64_t block);

  int32_t GetBlockTag(void* data);
  void SetBlockTag(void* data, int32_t value);
  void SetBlockTag2(void* data, int32_t value);
  void UnpinBlock(void* data);

  // Writes back and frees everything. 0, or the status of a failed write-back.
  StatusCode Dispose();

  bool IsDirty() const { return mDirty; }
  bool UsesSeparateBuffers() const { return mSeparateBuffers; }
  bool HasReadAhead() const { return mReadAheadPtr != nullptr; }
  bool HasDirectIndex() const { return mDirectIndexPtr != nullptr; }
  bool IsJournalOverlayOn() const { return mJournalOverlay; }
  uint32_t DeviceSectorSize() const { return mDeviceSectorSize; }

 private:
  void* Allocate(uint64_t bytes, bool zeroed);
  void Release(void* block);
  uint64_t EntryStride() const;
  BlockCacheEntry* EntryAt(int64_t n) const;
  BlockCacheEntry* EntryOf(void* data) const;
  uint8_t* DataOf(BlockCacheEntry* entry) const;
  bool UsesIndexFor(int64_t block, uint32_t blockSize) const;
  BlockCacheEntry* Find(int64_t block, uint32_t blockSize);
  BlockCacheEntry* ChooseEntry(int64_t block, uint32_t blockSize, bool reread);
  // Takes an entry out of the LRU list, leaving its links empty.
  void Unlink(BlockCacheEntry* entry);
  void MoveToHead(BlockCacheEntry* entry);
  void MoveToTail(BlockCacheEntry* entry);
  void ForgetIndexSlot(BlockCacheEntry* entry);
  void FreeEntry(BlockCacheEntry* entry, bool releaseBuffer);
  StatusCode WriteEntry(BlockCacheEntry* entry);
  StatusCode ReadInto(uint8_t* buffer, int64_t first, uint32_t blockSize, uint32_t flags, bool* partial);
  StatusCode ReadThroughWindow(uint8_t* buffer, int64_t block, uint32_t blockSize);
  bool ReadFromJournal(uint8_t* buffer, int64_t block, uint32_t blockSize);
  StatusCode ReadSectorBySector(uint8_t* buffer, int64_t first, uint32_t blockSize, StatusCode failure,
                                bool* partial);
  void EmptyWindow() { mWindowCount = 0; }
  void FreeTable();

  BlockIOAbstractClass* mBlockIOPtr = nullptr;
  BlockCacheTable* mTablePtr = nullptr;
  bool mDirty = false;
  bool mSeparateBuffers = false;
  uint8_t* mReadAheadPtr = nullptr;
  uint32_t mReadAheadSize = 0;
  int64_t mWindowFirst = 0;
  uint32_t mWindowCount = 0;
  BlockCacheEntry** mDirectIndexPtr = nullptr;
  uint64_t mDirectIndexSize = 0;
  MemoryPool* mPoolPtr = nullptr;
  bool mPerSectorFallback = false;
  bool mJournalOverlay = false;
  JournalOverlay* mJournalPtr = nullptr;
  uint32_t mDeviceSectorSize = 512;
  uint64_t mDeviceSectorCount = 0;
};
