// The block cache over files on faulty disks (bwfaultydisk under a loop device), whose
// transfer log shows every read and write that reached the disk: eviction order, pinning,
// the read-ahead window and its end at the end of the file, write-back of dirty blocks,
// failed writes reported by the flush, and the per-sector fallback on unreadable sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/BlockCache.h"
#include "volume/DiskFileBlockIOClass.h"
#include "DiskTestSupport.h"
#include "FaultyDisk.h"
#include "TempDir.h"

namespace bwtest {
namespace {

// Each test sets up a BlockCache over a file on a freshly made pattern image, drives it with
// GetBlock and ReleaseBlock, then judges it from three sides: the returned bytes, the disk's
// transfer log and the bytes in the image. Because each sector's expected content follows from its
// number, PatternBlock tells whether the right stretch of the disk was served. A successful
// pinning GetBlock is paired with a release, or the entry could not be evicted later. The log is
// cleared right before a step whose transfers are counted, so that earlier reads do not blur the
// count.
constexpr uint64_t kImageBytes = 1 << 20;
constexpr uint32_t kBlock = 4096;
// 4096 / 512 = 8, so block b of a file that starts at disk sector 0 covers sectors 8b to 8b + 7.
constexpr uint64_t kSectorsPerBlock = kBlock / 512;

// What block b of a file that starts at disk sector firstSector holds on a pattern image.
std::string PatternBlock(uint64_t b, uint64_t firstSector = 0, uint32_t blockSize = kBlock) {
  std::string out;
  for (uint64_t s = 0; s < blockSize / 512; ++s) out += PatternSector(firstSector + b * (blockSize / 512) + s);
  return out;
}

// Copies n bytes, zeros included, so a whole block can be compared as a string. A block got with a
// size below kBlock must pass that size, or the copy would run past the bytes asked for.
std::string Data(void* p, size_t n = kBlock) { return std::string(static_cast<const char*>(p), n); }

// A pattern image served by bwfaultydisk, and a file on it.
struct CacheDisk {
  // fileSectors shortens only the file, not the image: with 160 sectors the file ends after block
  // 19 while pattern bytes go on behind it, so a read past the end of the file would succeed on
  // the disk and show in the log. A failed Open is reported with EXPECT because a constructor
  // cannot use the ASSERT macros, which return.
  explicit CacheDisk(uint64_t fileSectors = kImageBytes / 512, bool sector4096 = false) : image(dir / "disk.img") {
    MakePatternImage(image, kImageBytes);
    LoopOptions options;
    options.sector4096 = sector4096;
    disk = std::make_unique<FaultyDisk>(image, options);
    EXPECT_EQ(io.Open(DiskDevice(disk->Name().c_str()), {0, fileSectors}), 0);
  }
  // Adds up both read kinds of the log over the whole image, so a test that expects no read
  // catches either kind.
  int Reads() const { return disk->CountTransfers('R', 0, kImageBytes) + disk->CountTransfers('r', 0, kImageBytes); }
  int Writes(uint64_t block) const { return disk->CountTransfers('W', block * kBlock, kBlock); }
  // Reads the image file itself instead of asking the cache, so changes that are still only in
  // memory do not show up here.
  std::string OnDisk(uint64_t block) const { return ReadRange(image, block * kBlock, kBlock); }

  DiskStateReset reset;
  TempDir dir;
  std::string image;
  std::unique_ptr<FaultyDisk> disk;
  DiskFileBlockIOClass io;
};

// The modes in which the look-up and eviction paths differ.
struct CacheMode {
  const char* name;
  // The three switches are handed to Setup as they stand. The pool is only combined with separate
  // buffers here.
  bool separateBuffers;
  bool usePool;
  bool directIndex;
};
constexpr CacheMode kModes[] = {
    {"blocks after their headers", false, false, false},
    {"direct index", false, false, true},
    {"separate buffers from a pool, direct index", true, true, true},
};

// Gets the block and releases it unchanged; false when that failed.
bool Touch(BlockCache& cache, int64_t block) {
  void* data = nullptr;
  if (cache.GetBlock(block, kBlock, 0, &data, nullptr, nullptr) != 0) return false;
  return cache.ReleaseBlock(data, 0) == 0;
}

// Asks with kGetBlockCachedOnly so that the question cannot itself bring the block in. A hit is
// released again, since a pin left behind would change what can be evicted next.
bool IsCached(BlockCache& cache, int64_t block) {
  void* data = nullptr;
  const StatusCode status = cache.GetBlock(block, kBlock, kGetBlockCachedOnly, &data, nullptr, nullptr);
  if (status == 0) cache.ReleaseBlock(data, 0);
  return status == 0;
}

TEST(BlockCache, EvictsTheLeastRecentlyUsedBlock) {
  BW_REQUIRE_FAULTY_DISK();
  struct Case {
    const char* name;
    std::vector<int64_t> touches;   // blocks got and released, in order, before block 5
    int64_t evicted;
  };
  // With four entries, the block whose last use lies furthest back must make room for block 5. In
  // the third case the last uses run 3, 1, 4, 2, so block 3 goes although block 1 was read first.
  const Case cases[] = {
      {"in order", {1, 2, 3, 4}, 1},
      {"a hit moves the block to the front", {1, 2, 3, 4, 1}, 2},
      {"hits on every block", {1, 2, 3, 4, 3, 1, 4, 2}, 3},
  };
  CacheDisk d;
  for (const CacheMode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new cache for each case starts with no entries, so the order depends on this case's
      // touches alone while the disk is shared.
      BlockCache cache;
      ASSERT_EQ(cache.Setup(&d.io, kBlock, 4, mode.separateBuffers, mode.usePool, 0, mode.directIndex, false), 0);
      for (int64_t b : c.touches) ASSERT_TRUE(Touch(cache, b));
      void* data = nullptr;
      bool notFound = false;
      ASSERT_EQ(cache.GetBlock(5, kBlock, 0, &data, &notFound, nullptr), 0);
      // A miss still returns status 0 with the data; only the flag tells it from a hit.
      EXPECT_TRUE(notFound);
      EXPECT_EQ(Data(data), PatternBlock(5));
      ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
      // Checks the survivors as well as the victim, so evicting more than one block fails too. It
      // runs after block 5 is in, when these look-ups can no longer influence which block was
      // chosen.
      for (int64_t b = 1; b <= 4; ++b) EXPECT_EQ(IsCached(cache, b), b != c.evicted) << "block " << b;

      // A hit is served from memory.
      d.disk->ResetTransfers();
      ASSERT_EQ(cache.GetBlock(5, kBlock, 0, &data, &notFound, nullptr), 0);
      EXPECT_FALSE(notFound);
      EXPECT_EQ(Data(data), PatternBlock(5));
      EXPECT_EQ(d.Reads(), 0);
      ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
    }
  }
}

TEST(BlockCache, PinnedBlocksStayAndAFullCacheAnswers1) {
  BW_REQUIRE_FAULTY_DISK();
  CacheDisk d;
  for (const CacheMode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    BlockCache cache;
    ASSERT_EQ(cache.Setup(&d.io, kBlock, 4, mode.separateBuffers, mode.usePool, 0, mode.directIndex, false), 0);
    void* pinned[4] = {};
    // pinned[b] holds block b + 1, so index 2 is block 3 and the indexes 0, 1 and 3 released at
    // the end are blocks 1, 2 and 4.
    for (int64_t b = 0; b < 4; ++b) ASSERT_EQ(cache.GetBlock(b + 1, kBlock, 0, &pinned[b], nullptr, nullptr), 0);
    void* data = nullptr;
    // All four entries are pinned, so there is none to reuse and the call must fail instead of
    // taking a block away from its holder.
    EXPECT_EQ(cache.GetBlock(5, kBlock, 0, &data, nullptr, nullptr), kBlockCacheAllInUse);

    // Only the released block can go, although block 1 is older.
    ASSERT_EQ(cache.ReleaseBlock(pinned[2], 0), 0);
    ASSERT_EQ(cache.GetBlock(5, kBlock, 0, &data, nullptr, nullptr), 0);
    EXPECT_EQ(Data(data), PatternBlock(5));
    // The pointers handed out before the eviction must still show their own blocks: a pin keeps
    // the memory in place as well as the entry.
    for (int64_t b : {1, 2, 4}) EXPECT_EQ(Data(pinned[b - 1]), PatternBlock(b));
    EXPECT_FALSE(IsCached(cache, 3));

    // A block got without pinning: refused in separate-buffers mode, else left unpinned.
    ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
    void* unpinned = nullptr;
    const StatusCode status = cache.GetBlock(5, kBlock, kGetBlockDontPin, &unpinned, nullptr, nullptr);
    if (mode.separateBuffers) {
      EXPECT_EQ(status, kBlockCacheNotCached);
    } else {
      ASSERT_EQ(status, 0);
      // Blocks 1, 2 and 4 are still pinned, so the entry of block 5 is the only one block 6 can
      // take. That it can be taken proves the last get of block 5 left no pin, which is also why
      // that get has no matching release.
      ASSERT_EQ(cache.GetBlock(6, kBlock, 0, &data, nullptr, nullptr), 0);  // may evict block 5
      EXPECT_FALSE(IsCached(cache, 5));
      ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
    }
    for (int b : {0, 1, 3}) ASSERT_EQ(cache.ReleaseBlock(pinned[b], 0), 0);
  }
}

TEST(BlockCache, ALookUpInTheCacheAloneNeverReadsTheDisk) {
  BW_REQUIRE_FAULTY_DISK();
  CacheDisk d;
  BlockCache cache;
  ASSERT_EQ(cache.Setup(&d.io, kBlock, 8, false, false, 65536, true, false), 0);
  // Cleared after Setup so that the look-up alone is judged. Read-ahead is on, so a miss that went
  // to the disk would show up as a read.
  d.disk->ResetTransfers();
  void* data = nullptr;
  EXPECT_EQ(cache.GetBlock(7, kBlock, kGetBlockCachedOnly, &data, nullptr, nullptr), kBlockCacheNotCached);
  EXPECT_EQ(d.Reads(), 0);
}

TEST(BlockCache, ReadAheadFillsAWindowThatEndsAtTheEndOfTheFile) {
  BW_REQUIRE_FAULTY_DISK();
  struct Case {
    const char* name;
    uint64_t fileBlocks;
    int64_t first;
    uint64_t windowBlocks;
  };
  // The window is 65536 / 4096 = 16 blocks, cut to what the file has left: from block 10 of 256 it
  // takes all 16, from block 10 of 20 it takes 20 - 10 = 10, and from block 19 of 20 just 1.
  const Case cases[] = {
      {"a whole window", 256, 10, 16},
      {"cut at the end of the file", 20, 10, 10},
      {"the last block", 20, 19, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheDisk d(c.fileBlocks * kSectorsPerBlock);
    BlockCache cache;
    // Eight entries are fewer than the 16 blocks of a whole window, so the single disk read
    // checked below can only hold if blocks without an entry are served from the window's own
    // memory.
    ASSERT_EQ(cache.Setup(&d.io, kBlock, 8, false, false, 65536, false, false), 0);
    d.disk->ResetTransfers();
    void* data = nullptr;
    ASSERT_EQ(cache.GetBlock(c.first, kBlock, 0, &data, nullptr, nullptr), 0);
    EXPECT_EQ(Data(data), PatternBlock(c.first));
    ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
    const auto transfers = d.disk->Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].offset, c.first * kBlock);
    EXPECT_EQ(transfers[0].length, c.windowBlocks * kBlock);

    // Every block of the window comes from memory; read afresh with 0x10 the window serves it.
    for (uint64_t b = c.first; b < c.first + c.windowBlocks; ++b) {
      for (uint32_t flags : {0u, uint32_t(kGetBlockFresh)}) {
        ASSERT_EQ(cache.GetBlock(b, kBlock, flags, &data, nullptr, nullptr), 0);
        EXPECT_EQ(Data(data), PatternBlock(b));
        ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
      }
    }
    EXPECT_EQ(d.Reads(), 1);
    // Past the end of the file there is nothing to read.
    EXPECT_EQ(cache.GetBlock(c.fileBlocks, kBlock, 0, &data, nullptr, nullptr), kFileExtentsErr);
  }
}

TEST(BlockCache, ReadingAfreshBypassesTheWindowAndReplacesTheCachedCopy) {
  BW_REQUIRE_FAULTY_DISK();
  CacheDisk d;
  BlockCache cache;
  ASSERT_EQ(cache.Setup(&d.io, kBlock, 8, false, false, 65536, false, false), 0);
  void* data = nullptr;
  ASSERT_EQ(cache.GetBlock(3, kBlock, 0, &data, nullptr, nullptr), 0);
  std::memset(data, 'x', 64);  // changed in memory only
  // Released without a write flag, so the cache keeps the changed bytes as if they were the
  // disk's. The pattern coming back below therefore proves a real read.
  ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);

  d.disk->ResetTransfers();
  // Unlike kGetBlockFresh, which the window may answer, kGetBlockReread has to reach the disk even
  // though the window already covers block 3.
  ASSERT_EQ(cache.GetBlock(3, kBlock, kGetBlockReread, &data, nullptr, nullptr), 0);
  EXPECT_EQ(Data(data), PatternBlock(3));
  ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
  EXPECT_EQ(d.disk->CountTransfers('R', 3 * kBlock, kBlock), 1);
  EXPECT_EQ(d.disk->Transfers().at(0).length, kBlock);  // one block, not a window
  // Counts the entries that hold block 3. A second entry for it would leave two copies that could
  // differ, and which one a later look-up found would be a matter of chance.
  int holders = 0;
  for (int64_t n = 0; n < cache.GetEntryCount(); ++n) {
    int64_t block = -1;
    if (cache.GetEntryByIndex(n, 2, nullptr, &block, nullptr, nullptr, nullptr, nullptr) == 0 && block == 3) ++holders;
  }
  EXPECT_EQ(holders, 1);

  // The same number asked for with another size is another stretch of the file.
  ASSERT_EQ(cache.GetBlock(1, 512, 0, &data, nullptr, nullptr), 0);
  EXPECT_EQ(Data(data, 512), PatternSector(1));
  ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
  bool notFound = false;
  ASSERT_EQ(cache.GetBlock(1, kBlock, 0, &data, &notFound, nullptr), 0);
  EXPECT_TRUE(notFound);
  EXPECT_EQ(Data(data), PatternBlock(1));
  ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
}

TEST(BlockCache, DirtyBlocksAreWrittenBackTogether) {
  BW_REQUIRE_FAULTY_DISK();
  enum class Trigger { Eviction, WriteNow, Flush, Dispose, SetupAgain };
  struct Case {
    const char* name;
    Trigger trigger;
  };
  const Case cases[] = {
      {"evicting any entry", Trigger::Eviction},
      {"a release that writes at once", Trigger::WriteNow},
      {"a flush", Trigger::Flush},
      {"disposal", Trigger::Dispose},
      {"setting up again", Trigger::SetupAgain},
  };
  for (const CacheMode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      CacheDisk d;
      BlockCache cache;
      // Three entries are filled by the dirty blocks 1 and 2 and the clean block 3, so one more
      // block forces an eviction, and block 1 is the oldest.
      ASSERT_EQ(cache.Setup(&d.io, kBlock, 3, mode.separateBuffers, mode.usePool, 0, mode.directIndex, false), 0);
      for (int64_t b : {1, 2}) {
        void* data = nullptr;
        ASSERT_EQ(cache.GetBlock(b, kBlock, 0, &data, nullptr, nullptr), 0);
        // Block 1 is filled with 'b' and block 2 with 'c', so a block written to the other's place
        // would be noticed.
        std::memset(data, 'a' + int(b), kBlock);
        ASSERT_EQ(cache.ReleaseBlock(data, kReleaseBlockWriteLater), 0);
      }
      ASSERT_TRUE(Touch(cache, 3));
      EXPECT_TRUE(cache.IsDirty());
      d.disk->ResetTransfers();
      EXPECT_EQ(d.Writes(1) + d.Writes(2), 0);

      switch (c.trigger) {
        case Trigger::Eviction:
          ASSERT_TRUE(Touch(cache, 4));  // takes block 1's entry
          // Block 2 keeps its entry although its changes were written along with block 1's: being
          // written back does not evict a block.
          EXPECT_TRUE(IsCached(cache, 2));
          break;
        case Trigger::WriteNow: {
          void* data = nullptr;
          ASSERT_EQ(cache.GetBlock(3, kBlock, 0, &data, nullptr, nullptr), 0);
          // Block 3 was not changed, yet the flag writes it, and the waiting blocks 1 and 2 go out
          // with it.
          ASSERT_EQ(cache.ReleaseBlock(data, kReleaseBlockWriteNow), 0);
          EXPECT_EQ(d.Writes(3), 1);
          break;
        }
        case Trigger::Flush:
          ASSERT_EQ(cache.Flush(false), 0);
          EXPECT_TRUE(IsCached(cache, 1));
          break;
        case Trigger::Dispose:
          ASSERT_EQ(cache.Dispose(), 0);
          break;
        case Trigger::SetupAgain:
          ASSERT_EQ(cache.Setup(&d.io, kBlock, 3, mode.separateBuffers, mode.usePool, 0, mode.directIndex, false), 0);
          EXPECT_FALSE(IsCached(cache, 1));
          break;
      }
      EXPECT_FALSE(cache.IsDirty());
      EXPECT_EQ(d.Writes(1), 1);
      EXPECT_EQ(d.Writes(2), 1);
      EXPECT_EQ(d.OnDisk(1), std::string(kBlock, 'b'));
      EXPECT_EQ(d.OnDisk(2), std::string(kBlock, 'c'));
      EXPECT_EQ(d.OnDisk(3), PatternBlock(3));
      // Written once: a second flush has nothing to do.
      EXPECT_EQ(cache.Flush(false), 0);
      EXPECT_EQ(d.Writes(1), 1);
    }
  }
}

TEST(BlockCache, AnInvalidatedBlockIsDroppedEvenWhenDirty) {
  BW_REQUIRE_FAULTY_DISK();
  CacheDisk d;
  BlockCache cache;
  ASSERT_EQ(cache.Setup(&d.io, kBlock, 4, false, false, 0, false, false), 0);
  void* data = nullptr;
  ASSERT_EQ(cache.GetBlock(2, kBlock, 0, &data, nullptr, nullptr), 0);
  std::memset(data, 'z', kBlock);
  ASSERT_EQ(cache.ReleaseBlock(data, kReleaseBlockWriteLater), 0);
  // Got a second time because the flag belongs to a release, and the block was already released
  // with its write pending. The invalidating release then throws that pending write away.
  ASSERT_EQ(cache.GetBlock(2, kBlock, 0, &data, nullptr, nullptr), 0);
  ASSERT_EQ(cache.ReleaseBlock(data, kReleaseBlockInvalidate), 0);
  EXPECT_FALSE(IsCached(cache, 2));
  d.disk->ResetTransfers();
  EXPECT_EQ(cache.Flush(false), 0);
  EXPECT_EQ(d.Writes(2), 0);
  EXPECT_EQ(d.OnDisk(2), PatternBlock(2));
}

TEST(BlockCache, AnInvalidatedBlockIsReadFromTheDiskAgainUnlessTheWindowIsKept) {
  BW_REQUIRE_FAULTY_DISK();
  struct Case {
    const char* name;
    uint32_t flags;
    int reads;  // disk reads for blocks 2 to 5 after block 2 was dropped
  };
  // The first get reads blocks 2 to 17 as one window. Plain invalidation drops that window too, so
  // blocks 2 to 5 cost one new window read; with the window kept they cost none, whether or not
  // the entry's buffer was given back.
  const Case cases[] = {
      {"invalidated", kReleaseBlockInvalidate, 1},
      {"invalidated, the window kept", kReleaseBlockInvalidate | kReleaseBlockKeepWindow, 0},
      {"invalidated with its buffer given back, the window kept",
       kReleaseBlockInvalidate | kReleaseBlockKeepWindow | kReleaseBlockFreeBuffer, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheDisk d;
    BlockCache cache;
    ASSERT_EQ(cache.Setup(&d.io, kBlock, 8, true, true, 65536, true, false), 0);
    void* data = nullptr;
    ASSERT_EQ(cache.GetBlock(2, kBlock, 0, &data, nullptr, nullptr), 0);
    std::memset(data, 'v', 64);  // changed in memory only: the window keeps the disk's bytes
    ASSERT_EQ(cache.ReleaseBlock(data, c.flags), 0);
    EXPECT_FALSE(IsCached(cache, 2));
    d.disk->ResetTransfers();
    for (int64_t b = 2; b <= 5; ++b) {
      ASSERT_EQ(cache.GetBlock(b, kBlock, 0, &data, nullptr, nullptr), 0);
      // For block 2 this also shows that the 'v' bytes went away with the dropped entry and never
      // got into the window.
      EXPECT_EQ(Data(data), PatternBlock(b));
      ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
    }
    EXPECT_EQ(d.Reads(), c.reads);
  }
}

TEST(BlockCache, AFailedWriteBackIsReportedAndTheBlockStaysDirty) {
  BW_REQUIRE_FAULTY_DISK();
  enum class Trigger { Flush, WriteNow, Eviction, Dispose, SetupAgain };
  struct Case {
    const char* name;
    Trigger trigger;
    // Where the cache lives on, the changed block must survive the failure. Disposal and a new
    // Setup empty the cache regardless, so the returned status is the only sign that the changes
    // were lost.
    bool keptForRetry;   // the changed block is still in the cache to be written later
  };
  const Case cases[] = {
      {"a flush", Trigger::Flush, true},
      {"a release that writes at once", Trigger::WriteNow, true},
      {"an eviction that needs the entry", Trigger::Eviction, true},
      {"disposal", Trigger::Dispose, false},
      {"setting up again", Trigger::SetupAgain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheDisk d;
    BlockCache cache;
    ASSERT_EQ(cache.Setup(&d.io, kBlock, 2, false, false, 0, false, false), 0);
    d.disk->FailWrites(1 * kBlock, kBlock, -1);
    void* data = nullptr;
    ASSERT_EQ(cache.GetBlock(1, kBlock, 0, &data, nullptr, nullptr), 0);
    std::memset(data, 'w', kBlock);
    const std::string changed(kBlock, 'w');
    StatusCode status = 0;
    if (c.trigger == Trigger::WriteNow) {
      status = cache.ReleaseBlock(data, kReleaseBlockWriteNow);
    } else {
      ASSERT_EQ(cache.ReleaseBlock(data, kReleaseBlockWriteLater), 0);
      switch (c.trigger) {
        case Trigger::Flush:
          status = cache.Flush(false);
          break;
        case Trigger::Eviction: {
          // Fills the second of two entries, so block 3 needs the entry of block 1, whose write
          // fails. The get has to report that failure rather than hand over the entry and lose the
          // changes.
          ASSERT_TRUE(Touch(cache, 2));
          void* other = nullptr;
          status = cache.GetBlock(3, kBlock, 0, &other, nullptr, nullptr);
          if (status == 0) cache.ReleaseBlock(other, 0);
          break;
        }
        case Trigger::Dispose:
          status = cache.Dispose();
          break;
        case Trigger::SetupAgain:
          status = cache.Setup(&d.io, kBlock, 2, false, false, 0, false, false);
          break;
        // WriteNow was dealt with before the switch, since its write happens in the release
        // itself.
        default:
          break;
      }
    }
    EXPECT_NE(status, 0);
    EXPECT_EQ(d.OnDisk(1), PatternBlock(1));
    EXPECT_EQ(cache.IsDirty(), c.keptForRetry);
    if (!c.keptForRetry) continue;

    // Still cached with its changes; once the disk takes writes again the next flush writes it.
    ASSERT_EQ(cache.GetBlock(1, kBlock, kGetBlockCachedOnly, &data, nullptr, nullptr), 0);
    EXPECT_EQ(Data(data), changed);
    ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
    d.disk->ClearFaults();
    EXPECT_EQ(cache.Flush(false), 0);
    EXPECT_FALSE(cache.IsDirty());
    EXPECT_EQ(d.OnDisk(1), changed);
  }
}

TEST(BlockCache, SettingUpAgainWritesPendingBlocksToTheFileTheyCameFrom) {
  BW_REQUIRE_FAULTY_DISK();
  CacheDisk d(64);
  DiskFileBlockIOClass other;
  // A second file on the same disk, at sectors 1024 to 1087, clear of the first file's sectors 0
  // to 63. It is declared before the cache that goes on to use it, so it outlives that cache.
  ASSERT_EQ(other.Open(DiskDevice(d.disk->Name().c_str()), {1024, 64}), 0);
  BlockCache cache;
  ASSERT_EQ(cache.Setup(&d.io, kBlock, 4, false, false, 0, false, false), 0);
  void* data = nullptr;
  ASSERT_EQ(cache.GetBlock(2, kBlock, 0, &data, nullptr, nullptr), 0);
  std::memset(data, 'p', kBlock);
  ASSERT_EQ(cache.ReleaseBlock(data, kReleaseBlockWriteLater), 0);
  // Pending blocks must go out before the cache changes files. Block 2 is byte 8192 of the disk in
  // the first file but byte 524288 + 8192 = 532480 in the second, so a late write would overwrite
  // the wrong file.
  ASSERT_EQ(cache.Setup(&other, kBlock, 4, false, false, 0, false, false), 0);
  EXPECT_EQ(d.OnDisk(2), std::string(kBlock, 'p'));
  EXPECT_EQ(ReadRange(d.image, 1024 * 512 + 2 * kBlock, kBlock), PatternBlock(2, 1024));
  // The block number and size are those used for the first file, so an entry that survived Setup
  // would answer here with the 'p' bytes.
  ASSERT_EQ(cache.GetBlock(2, kBlock, 0, &data, nullptr, nullptr), 0);
  EXPECT_EQ(Data(data), PatternBlock(2, 1024));
  ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);
}

TEST(BlockCache, PerSectorFallbackSalvagesTheReadableSectors) {
  BW_REQUIRE_FAULTY_DISK();
  struct Case {
    const char* name;
    bool sector4096;
    uint32_t blockSize;
    uint32_t readAhead;
    uint64_t badOffset, badLength;   // inside the block
    bool fallback;
    bool salvaged;                   // status 0 with the bad part zeroed
    bool pooledBuffers = false;      // separate buffers carved from pool memory another block used
  };
  // Salvage works in device sectors and needs at least one that can be read. In the 16 KiB case
  // the block has four sectors of 4096 bytes and loses the third, bytes 8192 to 12287. A block of
  // a single device sector has no smaller part to try, so it fails like one that is wholly
  // unreadable.
  const Case cases[] = {
      {"third sector unreadable", false, 4096, 0, 1024, 512, true, true},
      {"through a failed read-ahead window", false, 4096, 65536, 1024, 512, true, true},
      {"a 4096-byte device sector of a 16 KiB block", true, 16384, 0, 8192, 4096, true, true},
      {"without the fallback", false, 4096, 0, 1024, 512, false, false},
      {"the whole block unreadable", false, 4096, 0, 0, 4096, true, false},
      {"a block no larger than a device sector", true, 4096, 0, 0, 4096, true, false},
      {"a reused pool buffer, third sector unreadable", false, 4096, 0, 1024, 512, true, true, true},
      {"a reused pool buffer, through a failed window", false, 4096, 65536, 1024, 512, true, true, true},
      {"a reused pool buffer without the fallback", false, 4096, 0, 1024, 512, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheDisk d(kImageBytes / 512, c.sector4096);
    const int64_t block = 5;
    // Block 5 of 4096 bytes starts at byte 20480, so a bad offset of 1024 hits disk sector 42.
    // Block 5 of 16384 bytes starts at 81920, and its bad part at 90112.
    const uint64_t blockStart = block * c.blockSize;
    BlockCache cache;
    ASSERT_EQ(cache.Setup(&d.io, c.blockSize, 4, c.pooledBuffers, c.pooledBuffers, c.readAhead, false, c.fallback), 0);
    EXPECT_EQ(cache.DeviceSectorSize(), c.sector4096 ? 4096u : 512u);
    if (c.pooledBuffers) {
      // Another block's bytes are left in the pool memory the next buffer is carved from.
      void* other = nullptr;
      ASSERT_EQ(cache.GetBlock(9, c.blockSize, 0, &other, nullptr, nullptr), 0);
      // Gives the buffer back so that block 5 can receive the same memory. If the unreadable part
      // were not cleared, block 9's bytes would appear there instead of zeros.
      ASSERT_EQ(cache.ReleaseBlock(other, kReleaseBlockInvalidate | kReleaseBlockFreeBuffer), 0);
    }
    // Set after block 9 was read, so only the get of block 5 meets the fault. A read-ahead window
    // from block 9 runs forward and does not cover block 5.
    d.disk->FailReads(blockStart + c.badOffset, c.badLength, -1);
    void* data = nullptr;
    bool partial = false;
    const StatusCode status = cache.GetBlock(block, c.blockSize, 0, &data, nullptr, &partial);
    if (!c.salvaged) {
      EXPECT_NE(status, 0);
      // A failed read must not leave an entry behind, or a later look-up would serve bytes that
      // never came from the disk.
      EXPECT_FALSE(IsCached(cache, block));
      continue;
    }
    ASSERT_EQ(status, 0);
    // Status 0 alone does not mean a whole block: the caller learns from this flag that part of it
    // is zeros.
    EXPECT_TRUE(partial);
    std::string expected = PatternBlock(block, 0, c.blockSize);
    expected.replace(c.badOffset, c.badLength, std::string(c.badLength, '\0'));
    EXPECT_EQ(Data(data, c.blockSize), expected);

    // The salvaged block is never written: its zeros would replace whatever the disk holds.
    d.disk->ClearFaults();
    d.disk->ResetTransfers();
    EXPECT_EQ(cache.ReleaseBlock(data, kReleaseBlockWriteNow), kIOErr);
    EXPECT_EQ(cache.Flush(false), 0);
    EXPECT_EQ(d.disk->CountTransfers('W', 0, kImageBytes), 0);
    // The salvaged copy is gone after its release, so the next get reads the disk again instead of
    // serving the zeros.
    EXPECT_FALSE(IsCached(cache, block));
  }
}

TEST(BlockCache, SettingUpAgainWithFewerEntriesKeepsTheLargerTable) {
  BW_REQUIRE_FAULTY_DISK();
  CacheDisk d;
  BlockCache cache;
  ASSERT_EQ(cache.Setup(&d.io, kBlock, 16, false, false, 0, false, false), 0);
  ASSERT_TRUE(Touch(cache, 1));
  ASSERT_EQ(cache.Setup(&d.io, 2048, 4, false, false, 0, false, false), 0);
  // The table of 16 entries of 4096 bytes already covers 4 entries of 2048, so it is kept with its
  // own numbers, though its blocks are dropped. The 8192-byte blocks asked for next do not fit its
  // entries, so it is replaced by exactly what was asked.
  EXPECT_EQ(cache.GetEntryCount(), 16);
  EXPECT_EQ(cache.GetBlockSize(), int32_t(kBlock));
  EXPECT_FALSE(IsCached(cache, 1));
  ASSERT_EQ(cache.Setup(&d.io, 8192, 4, false, false, 0, false, false), 0);
  EXPECT_EQ(cache.GetEntryCount(), 4);
  EXPECT_EQ(cache.GetBlockSize(), 8192);
  void* data = nullptr;
  // A get may ask for less than the entry size but not for more: 16384 bytes do not fit an entry
  // of 8192.
  EXPECT_EQ(cache.GetBlock(0, 16384, 0, &data, nullptr, nullptr), kParamErr);
}

TEST(BlockCache, EntriesCarryTagsAndAnswerForTheirDataPointers) {
  BW_REQUIRE_FAULTY_DISK();
  CacheDisk d;
  for (const CacheMode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    BlockCache cache;
    ASSERT_EQ(cache.Setup(&d.io, kBlock, 4, mode.separateBuffers, mode.usePool, 0, mode.directIndex, false), 0);
    void* data = nullptr;
    ASSERT_EQ(cache.GetBlock(9, kBlock, 0, &data, nullptr, nullptr), 0);
    cache.SetBlockTag(data, 77);
    cache.SetBlockTag2(data, -5);
    EXPECT_EQ(cache.GetBlockTag(data), 77);
    EXPECT_EQ(cache.DiskSectorOfBlock(9), 9 * kSectorsPerBlock);
    ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);

    int found = 0;
    for (int64_t n = 0; n < cache.GetEntryCount(); ++n) {
      void* entryData = nullptr;
      int64_t block = -2;
      uint32_t size = 0;
      int32_t tag1 = 0, tag2 = 0;
      const StatusCode status = cache.GetEntryByIndex(n, 2, &entryData, &block, &size, &tag1, &tag2, nullptr);
      // Entries that hold no block answer this and are passed over, so found counts only filled
      // ones.
      if (status == kBlockCacheNotCached) continue;
      ASSERT_EQ(status, 0);
      ++found;
      EXPECT_EQ(block, 9);
      EXPECT_EQ(size, kBlock);
      EXPECT_EQ(tag1, 77);
      EXPECT_EQ(tag2, -5);
      EXPECT_EQ(entryData, data);
      // In separate-buffers mode the look-up is followed by an unpin. A pin left on block 9 would
      // keep the four touches below from taking its entry.
      if (mode.separateBuffers) cache.UnpinBlock(entryData);
    }
    EXPECT_EQ(found, 1);
    // Four entries have indexes 0 to 3, so index 4 is the first one past the table.
    EXPECT_EQ(cache.GetEntryByIndex(4, 0, &data, nullptr, nullptr, nullptr, nullptr, nullptr), kBlockCacheNotCached);

    // Filled for another block, an entry starts with fresh tags.
    for (int64_t b = 10; b < 14; ++b) ASSERT_TRUE(Touch(cache, b));
    ASSERT_EQ(cache.GetBlock(9, kBlock, 0, &data, nullptr, nullptr), 0);
    EXPECT_EQ(cache.GetBlockTag(data), 0);
    ASSERT_EQ(cache.ReleaseBlock(data, 0), 0);

    // Pointers the cache did not hand out are refused.
    std::vector<char> foreign(kBlock + 64);
    EXPECT_EQ(cache.ReleaseBlock(foreign.data() + 16, kReleaseBlockWriteNow), kParamErr);
    // Only the exact start of a block's data is accepted; a pointer 8 bytes into it is refused,
    // while null counts as nothing to release.
    EXPECT_EQ(cache.ReleaseBlock(static_cast<char*>(data) + 8, 0), kParamErr);
    EXPECT_EQ(cache.ReleaseBlock(nullptr, kReleaseBlockWriteNow), 0);
  }
}

}  // namespace
}  // namespace bwtest
