// The pool: block sizes and alignment, where blocks are split and where taken whole, merging
// of neighbours and the return of empty chunks, blocks given back twice, large blocks, page
// chunks and the free-memory check. Pool memory is read through its documented layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/ByteOrder.h"
#include "core/MemoryPool.h"
#include "SharedLogCapture.h"
#include "SimulatedHostMemory.h"

namespace bwtest {
namespace {

// Drives a pool through its public calls and then judges it by the raw bytes it leaves behind.
// CheckPool walks the chunk chain, the blocks in each chunk and each chunk's free list, and Chunks
// hands that walk to tests as a snapshot of sizes, order and neighbours. The walk covers ordinary
// chunks only, so large blocks are judged by their own headers and packed blocks by the pool's
// answers about them. Hole and FillIntoSecondChunk first bring a pool into a known shape. The
// MemoryCheck tests steer the global gCheckMemory and a simulated host, and set both before asking
// for memory.
constexpr uint64_t kInUse = ~uint64_t{0};

// Links are stored as 64-bit values whatever the pointer width, so they pass through uintptr_t on
// the way back to a pointer; a stored 0 becomes the null that ends the walks.
const uint8_t* Ptr(uint64_t v) { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(v)); }
uint64_t Val(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
// A block header is 28 bytes: size at 0 (4 bytes), previous block at 4, next free block or the
// in-use mark at 12, owning chunk at 20 (8 bytes each). The caller's data starts right behind it.
const uint8_t* HeaderOf(const void* block) { return static_cast<const uint8_t*>(block) - 28; }
// The stored size counts the header too, so a block of 32 has room for 4 bytes of data.
uint32_t BlockSize(const void* block) { return LoadU32(HeaderOf(block)); }
// A chunk header is 20 bytes: next chunk at 0, chunk size at 8, head of the free list at 12. The
// first block header follows at 20.
const uint8_t* NextChunk(const uint8_t* c) { return Ptr(LoadU64(c)); }

struct BlockView {
  const uint8_t* header;
  uint32_t size;
  bool free;
};

// blocks is in address order and freeList in link order, which is what makes comparing the two
// meaningful. The pointers lead into live pool memory, so a snapshot's headers may be stale after
// the next call on the pool.
struct ChunkView {
  const uint8_t* chunk;
  std::vector<BlockView> blocks;
  std::vector<const uint8_t*> freeList;
};

// Walks every chunk by the layout and checks everything the pool promises about it: blocks
// tile the chunk, link back to their predecessors, name their chunk, sit 8-byte aligned; free
// blocks are never neighbours nor smaller than 32 bytes; the free list holds exactly the free
// blocks in address order; only the first chunk may be wholly free.
::testing::AssertionResult CheckPool(const MemoryPool& pool, std::vector<ChunkView>* out = nullptr) {
  std::vector<ChunkView> chunks;
  const uint8_t* last = nullptr;
  for (const uint8_t* c = static_cast<const uint8_t*>(pool.FirstChunk()); c; c = NextChunk(c)) {
    // Bounds the walk, so a chain that loops back on itself fails the test instead of hanging it.
    if (chunks.size() > 100000) return ::testing::AssertionFailure() << "chunk chain does not end";
    ChunkView view{c, {}, {}};
    const uint32_t chunkSize = LoadU32(c + 8);
    if (chunkSize != pool.ChunkSize()) return ::testing::AssertionFailure() << "chunk size " << chunkSize;
    const uint8_t* end = c + chunkSize;
    const uint8_t* prev = nullptr;
    bool prevFree = false;
    for (const uint8_t* h = c + 20; h < end;) {
      const uint32_t size = LoadU32(h);
      // Free is told by the absence of the all-ones mark, not by a null link: the last block on
      // the free list has 0 here and is still free.
      const bool isFree = LoadU64(h + 12) != kInUse;
      // Has to come before h moves on: a size of 0 would keep the loop in place forever, and one
      // beyond the rest of the chunk would lead the next reads outside it.
      if (size < 32 || size > uint64_t(end - h)) return ::testing::AssertionFailure() << "block size " << size;
      // Only the block that ends the chunk may have an odd size. In a 65536-byte chunk 65516 bytes
      // follow the chunk header, which is 4 more than a multiple of 8, and the last block absorbs
      // them.
      if (size % 8 != 0 && h + size != end) return ::testing::AssertionFailure() << "odd block size " << size;
      if (Ptr(LoadU64(h + 4)) != prev) return ::testing::AssertionFailure() << "previous-block link broken";
      if (Ptr(LoadU64(h + 20)) != c) return ::testing::AssertionFailure() << "owner is not the chunk";
      // Headers therefore sit 4 bytes past an 8-byte boundary: the first is at chunk + 20 and its
      // data at chunk + 48.
      if ((Val(h) + 28) % 8 != 0) return ::testing::AssertionFailure() << "block data not 8-byte aligned";
      if (isFree && prevFree) return ::testing::AssertionFailure() << "two free neighbours left unmerged";
      view.blocks.push_back({h, size, isFree});
      prev = h;
      prevFree = isFree;
      h += size;
    }
    std::vector<const uint8_t*> freeBlocks;
    for (const auto& b : view.blocks) {
      if (b.free) freeBlocks.push_back(b.header);
    }
    for (const uint8_t* f = Ptr(LoadU64(c + 12)); f; f = Ptr(LoadU64(f + 12))) {
      // A sound list cannot have more entries than the chunk has blocks, so exceeding that count
      // means a cycle or foreign entries.
      if (view.freeList.size() > view.blocks.size()) return ::testing::AssertionFailure() << "free list loops";
      view.freeList.push_back(f);
    }
    // Comparing whole vectors catches a missing entry, an extra one and a wrong order at once,
    // since freeBlocks was gathered in address order.
    if (view.freeList != freeBlocks) return ::testing::AssertionFailure() << "free list differs from the free blocks";
    // A single free block means the chunk is empty. It is tolerated while chunks is still empty,
    // that is, for the first chunk in the chain.
    if (!chunks.empty() && view.blocks.size() == 1 && view.blocks[0].free) {
      return ::testing::AssertionFailure() << "a wholly free chunk other than the first was kept";
    }
    chunks.push_back(view);
    last = c;
  }
  // For a pool without chunks last is still null, so LastChunk() has to be null as well.
  if (last != pool.LastChunk()) return ::testing::AssertionFailure() << "last chunk is not the end of the chain";
  // Written only on success. After a failure the caller's vector keeps its old contents, so Chunks
  // returns an empty one and tests assert the size before indexing.
  if (out) *out = chunks;
  return ::testing::AssertionSuccess();
}

std::vector<ChunkView> Chunks(const MemoryPool& pool) {
  std::vector<ChunkView> chunks;
  EXPECT_TRUE(CheckPool(pool, &chunks));
  return chunks;
}

uint32_t PageSize() { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }

TEST(MemoryPool, InitSetsHeapAndPageModeSizes) {
  MemoryPool heap;
  // The page count is ignored in heap mode: 512 is passed, yet the chunk size is the fixed 65536
  // and the threshold three quarters of it.
  heap.Init(false, 512, false);
  EXPECT_FALSE(heap.UsesVMPages());
  EXPECT_EQ(heap.ChunkSize(), 65536u);
  EXPECT_EQ(heap.LargeBlockThreshold(), 49152u);

  for (int32_t pages : {4, 64, 512}) {
    MemoryPool vm;
    vm.Init(true, pages, true);
    EXPECT_TRUE(vm.UsesVMPages());
    EXPECT_TRUE(vm.SearchesFromLast());
    EXPECT_EQ(vm.ChunkSize(), pages * PageSize());
    EXPECT_EQ(vm.LargeBlockThreshold(), pages * PageSize() - 128);
    // Init alone takes no chunk; one allocation is needed before FirstChunk() has an address to
    // check.
    void* b = vm.Allocate(8);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Val(vm.FirstChunk()) % PageSize(), 0u) << "chunks are whole pages";
    EXPECT_EQ(vm.Free(b), 0);
  }

  // A chunk that cannot be expressed falls back to the heap-mode sizes.
  MemoryPool odd;
  odd.Init(true, 0, false);
  EXPECT_FALSE(odd.UsesVMPages());
  EXPECT_EQ(odd.ChunkSize(), 65536u);

  // ReleaseAll also zeroes the sizes that Init had set, not just the chunk chain.
  heap.ReleaseAll();
  EXPECT_EQ(heap.ChunkSize(), 0u);
  EXPECT_EQ(heap.LargeBlockThreshold(), 0u);
  EXPECT_FALSE(heap.UsesVMPages());
  EXPECT_FALSE(heap.SearchesFromLast());
}

TEST(MemoryPool, RequestsAreRoundedToBlocksOfEightBytesWithAlignedData) {
  struct Case {
    uint32_t n;
    uint32_t blockSize;
  };
  // The block size is (n + 28 + 7) rounded down to a multiple of 8. For n = 4 that is 39, giving
  // 32; for n = 5 it is 40, so one more byte costs 8.
  const Case cases[] = {{1, 32}, {4, 32}, {5, 40}, {12, 40}, {13, 48}, {20, 48}, {21, 56}, {100, 128}, {1000, 1032}};
  for (bool vm : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "vm " << vm << " n " << c.n);
      MemoryPool pool;
      pool.Init(vm, 4, false);
      auto* a = static_cast<uint8_t*>(pool.Allocate(c.n));
      auto* b = static_cast<uint8_t*>(pool.Allocate(c.n));
      ASSERT_TRUE(a && b);
      EXPECT_EQ(BlockSize(a), c.blockSize);
      // Both blocks are cut from the front of the same free tail, so their distance is exactly the
      // first block's size, header included.
      EXPECT_EQ(b - a, ptrdiff_t(c.blockSize)) << "the next block follows right behind";
      EXPECT_EQ(Val(a) % 8, 0u);
      EXPECT_EQ(Val(b) % 8, 0u);
      EXPECT_EQ(HeaderOf(a), static_cast<const uint8_t*>(pool.FirstChunk()) + 20);
      EXPECT_TRUE(CheckPool(pool));
    }
  }
}

TEST(MemoryPool, RefusesZeroAndOversizedRequests) {
  MemoryPool pool;
  pool.Init(false, 0, false);
  EXPECT_EQ(pool.Allocate(0), nullptr);
  EXPECT_EQ(pool.Allocate(0x7FFFFFF1), nullptr);
  // Adding 35 to this in 32 bits would wrap to 34 and round to a 32-byte block, so the size has to
  // be refused before it is rounded.
  EXPECT_EQ(pool.Allocate(0xFFFFFFFF), nullptr);
  EXPECT_EQ(pool.AllocateZeroed(0), nullptr);
  EXPECT_EQ(pool.AllocateZeroed(0x7FFFFFF1), nullptr);
  // A refused request must not leave a chunk behind.
  EXPECT_EQ(pool.FirstChunk(), nullptr);
  EXPECT_EQ(pool.Free(nullptr), 0);
}

TEST(MemoryPool, LargeBlocksStartWhereTheRoundedSizeReachesTheThreshold) {
  for (bool vm : {false, true}) {
    MemoryPool pool;
    pool.Init(vm, 4, false);
    const uint32_t threshold = pool.LargeBlockThreshold();
    // 28 bytes of header, rounded up to 8: the first large request is threshold - 35.
    const uint32_t firstLarge = vm ? threshold - 35 : 49117;
    // The threshold - 35 formula holds only for a threshold that is a multiple of 8.
    ASSERT_EQ(threshold % 8, 0u);
    for (uint32_t n : {firstLarge - 8, firstLarge - 1, firstLarge, firstLarge + 1, firstLarge + 1000}) {
      SCOPED_TRACE(testing::Message() << "vm " << vm << " n " << n);
      const bool large = n >= firstLarge;
      auto* b = static_cast<uint8_t*>(pool.AllocateZeroed(n));
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(Val(b) % 8, 0u);
      const uint8_t* h = HeaderOf(b);
      if (large) {
        // A large block carries the same 28-byte header but belongs to no chunk: its size is all
        // ones and its three links are 0. The real size cannot be read from it.
        EXPECT_EQ(LoadU32(h), 0xFFFFFFFFu);
        EXPECT_EQ(LoadU64(h + 4), 0u);
        EXPECT_EQ(LoadU64(h + 12), 0u);
        EXPECT_EQ(LoadU64(h + 20), 0u);
      } else {
        EXPECT_EQ(LoadU32(h), (n + 35) & ~7u);
        EXPECT_EQ(Ptr(LoadU64(h + 20)), pool.FirstChunk());
      }
      EXPECT_TRUE(std::all_of(b, b + n, [](uint8_t v) { return v == 0; }));
      // Writes every requested byte after the zero check, so a block that is too short would
      // damage what lies behind it before CheckPool runs.
      std::fill(b, b + n, 0x5A);
      EXPECT_EQ(pool.Free(b), 0);
      if (large) {
        EXPECT_EQ(pool.Free(b), kPoolBlockNotOwned) << "a large block given back twice";
      }
      EXPECT_TRUE(CheckPool(pool));
    }
  }
}

TEST(MemoryPool, LargeBlocksOutliveReleaseAll) {
  MemoryPool pool;
  pool.Init(false, 0, false);
  void* small = pool.Allocate(10);
  auto* large = static_cast<uint8_t*>(pool.Allocate(60000));
  ASSERT_TRUE(small && large);
  // Takes the chunk that small lies in, so small must not be touched or given back from here on.
  pool.ReleaseAll();
  EXPECT_EQ(pool.FirstChunk(), nullptr);
  large[59999] = 1;  // still the holder's
  // The pool still accepts the large block as its own after ReleaseAll, so the holder can return
  // it without another Init.
  EXPECT_EQ(pool.Free(large), 0);
}

// Three blocks in use with a hole of holeSize bytes in the middle, followed by the rest of
// the chunk: [a 32][hole][c 32][tail].
struct Hole {
  // holeSize has to be a multiple of 8 and at least 32: Allocate(200 - 28) computes 172 + 35 = 207
  // and rounds down to 200. The blocks a and c stay in use on both sides, so the freed hole cannot
  // merge with anything.
  explicit Hole(uint32_t holeSize) {
    pool.Init(false, 0, false);
    a = pool.Allocate(4);
    hole = pool.Allocate(holeSize - 28);
    c = pool.Allocate(4);
    EXPECT_EQ(BlockSize(hole), holeSize);
    EXPECT_EQ(pool.Free(hole), 0);
  }
  // Declared first because the constructor body allocates the three blocks from it.
  MemoryPool pool;
  void* a;
  void* hole;
  void* c;
};

TEST(MemoryPool, AFreeBlockIsTakenWholeWhenLessThan32BytesWouldRemain) {
  constexpr uint32_t kHole = 200;
  struct Case {
    uint32_t n;
    bool inHole;
    uint32_t takenSize;      // the block's size once taken
    uint32_t fragmentSize;   // free fragment left in the hole, 0 when none
  };
  // With a hole of 200, n = 148 needs 176 and would leave 24, too little for a block, so all 200
  // are taken. n = 140 needs 168 and leaves 32, which becomes a free block of its own.
  const Case cases[] = {
      {kHole - 28, true, kHole, 0},        // exact fit
      {kHole - 28 - 8, true, kHole, 0},    // 8 bytes to spare: taken whole
      {kHole - 28 - 24, true, kHole, 0},   // 24 bytes to spare: taken whole
      {kHole - 28 - 32, true, kHole - 32, 32},  // 32 to spare: split, smallest fragment
      {kHole - 28 - 40, true, kHole - 40, 40},
      {1, true, 32, kHole - 32},
      {kHole - 28 + 1, false, kHole + 8, 0},  // does not fit: taken from the tail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n);
    Hole h(kHole);
    void* b = h.pool.Allocate(c.n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b == h.hole, c.inHole);
    EXPECT_EQ(BlockSize(b), c.takenSize);
    auto chunks = Chunks(h.pool);
    ASSERT_EQ(chunks.size(), 1u);
    const auto& blocks = chunks[0].blocks;
    // The free list now: the fragment in the hole (if any), then the tail of the chunk.
    std::vector<const uint8_t*> expectedFree;
    // At most one of this and the next line applies: either the hole was split and its rest is
    // free, or the request went to the tail and the untouched hole still heads the list.
    if (c.fragmentSize) expectedFree.push_back(HeaderOf(h.hole) + c.takenSize);
    if (!c.inHole) expectedFree.insert(expectedFree.begin(), HeaderOf(h.hole));
    for (const auto& bv : blocks) {
      // Finds the tail by its place behind c, since its start moves when the request was served
      // from it.
      if (bv.free && bv.header > HeaderOf(h.c)) expectedFree.push_back(bv.header);
    }
    EXPECT_EQ(chunks[0].freeList, expectedFree);
    if (c.fragmentSize) {
      auto it = std::find_if(blocks.begin(), blocks.end(),
                             [&](const BlockView& v) { return v.header == HeaderOf(h.hole) + c.takenSize; });
      ASSERT_NE(it, blocks.end());
      EXPECT_EQ(it->size, c.fragmentSize);
      EXPECT_TRUE(it->free);
    }
  }
}

TEST(MemoryPool, GivenBackBlocksMergeWithFreeNeighboursInAnyOrder) {
  // next_permutation stops after the last order in sorted sequence, so starting from ascending
  // values is what makes the loop cover all 24 orders.
  std::vector<size_t> order = {0, 1, 2, 3};
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2] << order[3]);
    MemoryPool pool;
    pool.Init(false, 0, false);
    void* blocks[4];
    // Block sizes 72, 80, 88 and 96 differ, so a merge that adds up the wrong neighbour's size
    // breaks the tiling that CheckPool verifies after each step.
    for (uint32_t i = 0; i < 4; ++i) blocks[i] = pool.Allocate(40 + 8 * i);
    for (size_t i : order) {
      ASSERT_EQ(pool.Free(blocks[i]), 0);
      ASSERT_TRUE(CheckPool(pool));
    }
    auto chunks = Chunks(pool);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].blocks.size(), 1u);
    EXPECT_EQ(chunks[0].blocks[0].size, 65536u - 20);
    EXPECT_TRUE(chunks[0].blocks[0].free);
  } while (std::next_permutation(order.begin(), order.end()));
}

// Fills the pool's chunks with equal blocks until a second chunk has the given number of them.
std::vector<void*> FillIntoSecondChunk(MemoryPool& pool, uint32_t n, size_t inSecond) {
  std::vector<void*> blocks;
  size_t second = 0;
  while (second < inSecond) {
    void* b = pool.Allocate(n);
    EXPECT_NE(b, nullptr);
    if (!b) break;
    blocks.push_back(b);
    // The block that forces the second chunk already lies in it and is counted too. The blocks are
    // equal, so once one no longer fits the first chunk, later ones go to the second.
    if (pool.FirstChunk() != pool.LastChunk()) ++second;
  }
  return blocks;
}

TEST(MemoryPool, AWhollyFreeChunkGoesBackExceptTheFirst) {
  for (bool vm : {false, true}) {
    SCOPED_TRACE(vm);
    MemoryPool pool;
    pool.Init(vm, 4, false);
    std::vector<void*> blocks = FillIntoSecondChunk(pool, 100, 5);
    auto chunks = Chunks(pool);
    ASSERT_EQ(chunks.size(), 2u);
    const void* second = pool.LastChunk();
    std::vector<void*> inFirst, inSecond;
    // Sorts the blocks by the owner link at offset 20 of their headers.
    for (void* b : blocks) (Ptr(LoadU64(HeaderOf(b) + 20)) == second ? inSecond : inFirst).push_back(b);
    ASSERT_EQ(inSecond.size(), 5u);

    for (size_t i = 0; i < inSecond.size(); ++i) {
      // Gives them back in the order 0, 3, 1, 4, 2, so that blocks with free neighbours on neither
      // side, one side and both sides occur before the chunk empties.
      ASSERT_EQ(pool.Free(inSecond[(i * 3) % 5]), 0);
      ASSERT_TRUE(CheckPool(pool));
    }
    EXPECT_EQ(pool.FirstChunk(), pool.LastChunk()) << "the emptied second chunk should be gone";
    // Its blocks were all given back; once more each is refused and nothing breaks.
    for (void* b : inSecond) EXPECT_EQ(pool.Free(b), kPoolBlockNotOwned);

    for (void* b : inFirst) ASSERT_EQ(pool.Free(b), 0);
    chunks = Chunks(pool);
    ASSERT_EQ(chunks.size(), 1u) << "the first chunk stays";
    ASSERT_EQ(chunks[0].blocks.size(), 1u);
    EXPECT_EQ(chunks[0].blocks[0].size, pool.ChunkSize() - 20);
    EXPECT_TRUE(chunks[0].blocks[0].free);
  }
}

TEST(MemoryPool, SearchFromLastLeavesHolesInEarlierChunks) {
  for (bool fromLast : {false, true}) {
    SCOPED_TRACE(fromLast);
    MemoryPool pool;
    pool.Init(true, 4, fromLast);
    // One block in the second chunk leaves it plenty of room, so both the hole and the second
    // chunk could serve the next request and only the search direction decides.
    std::vector<void*> blocks = FillIntoSecondChunk(pool, 100, 1);
    ASSERT_EQ(pool.Free(blocks[3]), 0);  // a hole in the first chunk
    void* b = pool.Allocate(100);
    EXPECT_EQ(b == blocks[3], !fromLast);
    EXPECT_EQ(Ptr(LoadU64(HeaderOf(b) + 20)), fromLast ? pool.LastChunk() : pool.FirstChunk());
    EXPECT_TRUE(CheckPool(pool));
  }
}

TEST(MemoryPool, ABlockGivenBackTwiceIsRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    std::vector<size_t> freeFirst;  // given back once, in this order
    size_t again;                   // then given back a second time
  };
  // Blocks 0..4 of 48 bytes in a row, then the free tail of the chunk.
  const Case cases[] = {
      {"lone block", {2}, 2},
      {"first block of the chunk", {0}, 0},
      {"merged into the free block before it", {1, 2}, 2},
      {"merged with the free block after it", {3, 2}, 2},
      {"merged on both sides", {1, 3, 2}, 2},
      {"merged into the free tail", {4}, 4},
      {"whole chunk free again", {0, 1, 2, 3, 4}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPool pool;
    pool.Init(false, 0, false);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(pool.Allocate(20));
    for (size_t i : c.freeFirst) ASSERT_EQ(pool.Free(blocks[i]), 0);
    auto before = Chunks(pool);
    // Copies the first 288 bytes: the chunk header (20), five blocks of 48 and the header of the
    // tail (28). That covers the free-list head and every link a wrong second release could touch.
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(pool.FirstChunk()),
                               static_cast<const uint8_t*>(pool.FirstChunk()) + 20 + 5 * 48 + 28);
    EXPECT_EQ(pool.Free(blocks[c.again]), kPoolBlockNotOwned);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), static_cast<const uint8_t*>(pool.FirstChunk())))
        << "the refused call changed pool memory";
    auto after = Chunks(pool);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].freeList, before[0].freeList);
    // The pool still hands out every byte exactly once.
    std::vector<void*> again;
    // If the second release had put a block on the free list twice, the same address would come
    // out twice; sorting places equal addresses side by side for adjacent_find.
    for (int i = 0; i < 5; ++i) again.push_back(pool.Allocate(20));
    std::sort(again.begin(), again.end());
    EXPECT_EQ(std::adjacent_find(again.begin(), again.end()), again.end());
    EXPECT_TRUE(CheckPool(pool));
  }
}

TEST(MemoryPool, BlocksThatAreNotItsOwnAreRefused) {
  MemoryPool pool, other;
  pool.Init(false, 0, false);
  other.Init(false, 0, false);
  auto* mine = static_cast<uint8_t*>(pool.Allocate(100));
  void* theirs = other.Allocate(100);
  void* theirsLarge = other.Allocate(60000);
  // The pointer passed below lies 64 bytes into this buffer, so a header read 28 bytes before it
  // stays within the vector.
  std::vector<uint8_t> heap(256);
  ASSERT_TRUE(mine && theirs && theirsLarge);
  auto before = Chunks(pool);
  // Covers a block of another pool, another pool's large block, plain heap memory, addresses 8
  // bytes to either side of a real block, and the chunk's own start. Being inside a chunk is thus
  // not enough; the address must be that of a block.
  for (void* p : {theirs, theirsLarge, static_cast<void*>(heap.data() + 64), static_cast<void*>(mine + 8),
                  static_cast<void*>(mine - 8), static_cast<void*>(const_cast<void*>(pool.FirstChunk()))}) {
    EXPECT_EQ(pool.Free(p), kPoolBlockNotOwned);
  }
  EXPECT_EQ(Chunks(pool)[0].freeList, before[0].freeList);
  // The block next to the refused addresses must still be accepted, which shows that the refusals
  // did not alter its header.
  EXPECT_EQ(pool.Free(mine), 0);
  EXPECT_EQ(other.Free(theirs), 0);
  EXPECT_EQ(other.Free(theirsLarge), 0);
}

TEST(MemoryPool, AllocateZeroedClearsReusedMemory) {
  MemoryPool pool;
  pool.Init(true, 4, true);
  auto* a = static_cast<uint8_t*>(pool.Allocate(300));
  std::fill(a, a + 300, 0xEE);
  ASSERT_EQ(pool.Free(a), 0);
  auto* b = static_cast<uint8_t*>(pool.AllocateZeroed(300));
  // Getting the same address back proves that the 0xEE bytes were there, so the zeros below come
  // from clearing and not from fresh memory.
  ASSERT_EQ(a, b);
  EXPECT_TRUE(std::all_of(b, b + 300, [](uint8_t v) { return v == 0; }));
}

// Random allocations and frees against the pool's invariants, with every block's contents
// checked before it is given back.
TEST(MemoryPool, RandomUseKeepsEveryBlockIntactAndThePoolConsistent) {
  struct Config {
    bool vm;
    int32_t pages;
    bool fromLast;
  };
  for (const Config& cfg : {Config{false, 0, false}, Config{false, 0, true}, Config{true, 1, true},
                            Config{true, 4, false}}) {
    SCOPED_TRACE(testing::Message() << "vm " << cfg.vm << " pages " << cfg.pages << " fromLast " << cfg.fromLast);
    MemoryPool pool;
    pool.Init(cfg.vm, cfg.pages, cfg.fromLast);
    // A fixed seed repeats the same sequence in each run, so a failing step can be reproduced.
    std::mt19937 rng(1234);
    std::map<uint8_t*, std::pair<uint32_t, uint8_t>> live;  // block -> size, fill byte
    for (int step = 0; step < 20000; ++step) {
      // With 55 allocations in 100 steps the number of live blocks drifts upwards, by about 2000
      // over the run, so several chunks come into play.
      const bool allocate = live.empty() || rng() % 100 < 55;
      if (allocate) {
        uint32_t n;
        switch (rng() % 10) {
          case 0: n = 1 + rng() % 8; break;
          // Ranges from threshold - 40 to threshold - 25, which straddles threshold - 35, the
          // first size served as a large block.
          case 1: n = pool.LargeBlockThreshold() - 40 + rng() % 16; break;
          case 2: n = 1 + rng() % 3000; break;
          default: n = 1 + rng() % 200; break;
        }
        auto* b = static_cast<uint8_t*>(pool.Allocate(n));
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(Val(b) % 8, 0u);
        const uint8_t fill = static_cast<uint8_t>(rng());
        std::fill(b, b + n, fill);
        // The map is keyed by address, so an address that is already live makes emplace fail.
        // Blocks that merely overlap show up later as damaged fill bytes.
        ASSERT_TRUE(live.emplace(b, std::make_pair(n, fill)).second) << "block handed out twice";
      } else {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        const uint32_t n = it->second.first;
        const uint8_t fill = it->second.second;
        ASSERT_TRUE(std::all_of(it->first, it->first + n, [fill](uint8_t v) { return v == fill; }))
            << "a block's contents were overwritten";
        ASSERT_EQ(pool.Free(it->first), 0);
        live.erase(it);
      }
      // The walk visits every block of every chunk, so it runs only on each 250th step.
      if (step % 250 == 0) {
        ASSERT_TRUE(CheckPool(pool)) << "step " << step;
      }
    }
    for (auto& [b, info] : live) ASSERT_EQ(pool.Free(b), 0);
    auto chunks = Chunks(pool);
    // Large blocks were given back too but never appear here; the one remaining chunk is the
    // first, which is kept even when empty.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].blocks.size(), 1u);
  }
}

// Packed blocks: carved back to back from chunks of their own, held until the last block of
// their chunk is given back, and kept apart from the pool's ordinary blocks.
TEST(MemoryPool, PackedBlocksLieBackToBackAndTheirChunkGoesWithItsLastBlock) {
  MemoryPool unset;
  EXPECT_EQ(unset.AllocatePacked(8), nullptr) << "no chunk size before Init";
  for (const bool vm : {false, true}) {
    SCOPED_TRACE(vm ? "page chunks" : "heap chunks");
    MemoryPool pool;
    pool.Init(vm, 1, true);
    const uint32_t limit = pool.PackedLimit();
    ASSERT_EQ(limit, pool.ChunkSize() / 4);
    EXPECT_EQ(pool.AllocatePacked(0), nullptr);
    EXPECT_EQ(pool.AllocatePacked(limit + 1), nullptr);
    EXPECT_EQ(pool.PackedChunkCount(), 0u);

    // Requests of every remainder mod 8 up to the limit, each filled with its own byte, until a
    // third chunk is in use.
    struct Made {
      uint8_t* block;
      uint32_t size;
      bool startsChunk;
    };
    std::vector<Made> made;
    for (uint32_t i = 0; pool.PackedChunkCount() < 3; ++i) {
      // Every fifth request is the largest allowed, so chunks fill quickly. The others run 1, 38,
      // 75, 112, 186 and so on, leaving different remainders mod 8.
      const uint32_t n = i % 5 == 4 ? limit : 1 + (i * 37) % 300;
      const size_t chunksBefore = pool.PackedChunkCount();
      auto* b = static_cast<uint8_t*>(pool.AllocatePacked(n));
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(Val(b) % 8, 0u);
      // Neighbours can only be compared within one chunk, so the check is skipped when this
      // request opened a new one. A block of 38 bytes takes 40, and the next must start 40 further
      // on.
      if (!made.empty() && pool.PackedChunkCount() == chunksBefore) {
        EXPECT_EQ(Val(b) - Val(made.back().block), (made.back().size + 7) / 8 * 8) << "a gap between packed blocks";
      }
      // Stores the low 8 bits of i. Each pass adds one entry, so i is also the block's index in
      // made, and the check further down recomputes the byte from that index.
      std::memset(b, int(i), n);
      made.push_back({b, n, pool.PackedChunkCount() != chunksBefore});
    }
    for (const Made& m : made) {
      EXPECT_TRUE(pool.HoldsPacked(m.block, (m.size + 7) / 8 * 8));
      EXPECT_FALSE(pool.HoldsPacked(m.block + 4, 1)) << "not on an 8-byte boundary";
    }
    const Made& last = made.back();
    EXPECT_FALSE(pool.HoldsPacked(last.block + (last.size + 7) / 8 * 8, 1)) << "past the carved part";
    EXPECT_EQ(pool.FirstChunk(), nullptr) << "packed blocks take no ordinary chunk";

    // An ordinary block and a packed one are each refused by the other's give-back.
    void* ordinary = pool.Allocate(40);
    ASSERT_NE(ordinary, nullptr);
    EXPECT_FALSE(pool.HoldsPacked(ordinary, 1));
    // Packed blocks have no place in the ordinary chunks and vice versa, so a block must go back
    // through the call that matches how it was obtained.
    EXPECT_EQ(pool.FreePacked(ordinary), kPoolBlockNotOwned);
    EXPECT_EQ(pool.Free(made[0].block), kPoolBlockNotOwned);
    EXPECT_EQ(pool.Free(ordinary), 0);

    // Given back newest first, as the record lists' readers mostly do: the chunk being carved
    // stays, every other one goes with its last block, and the blocks still held keep their bytes.
    uint8_t* current = nullptr;  // the start of the chunk being carved
    for (const Made& m : made)
      if (m.startsChunk) current = m.block;
    for (size_t k = made.size(); k-- > 0;) {
      const size_t before = pool.PackedChunkCount();
      ASSERT_EQ(pool.FreePacked(made[k].block), 0);
      // Going backwards, the block that starts a chunk is the last of that chunk to be returned,
      // so the count may drop only there, and not for the chunk still being carved.
      const bool goes = made[k].startsChunk && made[k].block != current;
      EXPECT_EQ(pool.PackedChunkCount(), goes ? before - 1 : before) << "block " << k;
      // Samples every seventh step the block that is returned next, to see that giving back its
      // younger neighbours left its bytes alone.
      if (k > 0 && k % 7 == 0) {
        const uint8_t fill = uint8_t(k - 1);
        EXPECT_TRUE(std::all_of(made[k - 1].block, made[k - 1].block + made[k - 1].size,
                                [fill](uint8_t v) { return v == fill; }));
      }
    }
    EXPECT_EQ(pool.PackedChunkCount(), 1u);
    // The emptied chunk is carved again from its start.
    EXPECT_EQ(pool.AllocatePacked(16), current);
    pool.ReleaseAll();
    EXPECT_EQ(pool.PackedChunkCount(), 0u);
    EXPECT_FALSE(pool.HoldsPacked(current, 1));
    // After ReleaseAll the address is stale, so it may only be compared and not read.
    EXPECT_EQ(pool.FreePacked(current), kPoolBlockNotOwned);
  }
}

class MemoryCheck : public ::testing::Test {
 protected:
  // Stands in for the host's memory statistics, so each test chooses what IsMemoryAvailable gets
  // to see.
  SimulatedHostMemory mHost;
};

TEST_F(MemoryCheck, AnswersByAvailableMemoryLessTenMebibytes) {
  constexpr uint64_t kReserve = 10485760;
  struct Case {
    bool check;
    uint64_t available;
    uint64_t asked;
    bool answer;
  };
  // The fifth case has less than the reserve available, so subtracting without a check would wrap
  // to a huge amount. The last asks for so much that adding the reserve to it would wrap to
  // 10485754 and look small. The sizes above 4 GiB need 64-bit arithmetic.
  const Case cases[] = {
      {false, 0, 1 << 20, true},
      {true, kReserve + 16384, 16384, true},
      {true, kReserve + 16384 - 1024, 16384, false},
      {true, kReserve, 0, true},
      {true, 0, 0, false},
      {true, uint64_t{64} << 30, uint64_t{1} << 35, true},
      {true, uint64_t{64} << 30, uint64_t{80} << 30, false},
      {true, uint64_t{64} << 30, ~uint64_t{0} - 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.check << " " << c.available << " " << c.asked);
    gCheckMemory = c.check;
    mHost.SetAvailableBytes(c.available);
    EXPECT_EQ(IsMemoryAvailable(c.asked), c.answer);
  }
}

TEST_F(MemoryCheck, UnreadableStatisticsAnswerYesAndAreLogged) {
  SharedLogCapture log("MemoryPoolTest");
  gCheckMemory = true;
  // The first case has no statistics at all; the second has readable text that lacks what the
  // check needs. Both must let the allocation go ahead.
  for (const char* text : {static_cast<const char*>(nullptr), "MemTotal: 1 kB\nMemFree: 1 kB\n"}) {
    if (text) {
      mHost.SetStatistics(text);
    } else {
      mHost.SetMissing();
    }
    EXPECT_TRUE(IsMemoryAvailable(1));
  }
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u) << log.Text();
  EXPECT_EQ(messages[0], "Error 2, 2 from host_stats().");
  // Only the beginning and the end of the second message are fixed; the number between them is
  // left open.
  EXPECT_EQ(messages[1].rfind("Error 2, ", 0), 0u);
  const std::string tail = " from host_stats().";
  // Keeps the subtraction in the next line from wrapping below zero.
  ASSERT_GT(messages[1].size(), tail.size());
  EXPECT_EQ(messages[1].substr(messages[1].size() - tail.size()), tail);
}

TEST_F(MemoryCheck, APagePoolCannotGrowWhenMemoryRunsShortButAHeapPoolCan) {
  SharedLogCapture log("MemoryPoolTest");
  MemoryPool vm, heap;
  vm.Init(true, 4, true);
  heap.Init(false, 0, true);
  const uint32_t chunk = vm.ChunkSize();
  gCheckMemory = true;

  // One KiB less than the reserve plus one chunk. It is the whole chunk that has to fit, so even a
  // request for 10 bytes is refused.
  mHost.SetAvailableBytes(10485760 + chunk - 1024);
  EXPECT_EQ(vm.Allocate(10), nullptr);
  EXPECT_EQ(vm.FirstChunk(), nullptr);
  EXPECT_NE(heap.Allocate(10), nullptr) << "heap pools are not held back";
  // Large blocks are heap blocks and are not held back either.
  void* large = vm.Allocate(chunk);
  EXPECT_NE(large, nullptr);
  EXPECT_EQ(vm.Free(large), 0);

  // Exactly the reserve plus one chunk is enough; the limit itself is included.
  mHost.SetAvailableBytes(10485760 + chunk);
  void* b = vm.Allocate(10);
  EXPECT_NE(b, nullptr);
  // A single message proves that only the refused page chunk was logged, not the heap pool's
  // request or the large block.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Memory exhausted. (" + std::to_string(chunk) + ")"});

  // Packed chunks are page chunks too, held back alike.
  mHost.SetAvailableBytes(10485760 + chunk - 1024);
  // The ordinary chunk has plenty of room left, yet the packed block is refused, because packed
  // blocks need a chunk of their own.
  EXPECT_EQ(vm.AllocatePacked(10), nullptr);
  EXPECT_EQ(vm.PackedChunkCount(), 0u);
  mHost.SetAvailableBytes(10485760 + chunk);
  EXPECT_NE(vm.AllocatePacked(10), nullptr);
  // The log accumulates, so the second refusal adds the same text again. The parentheses select
  // the constructor that makes two copies.
  EXPECT_EQ(log.Messages(), std::vector<std::string>(2, "Memory exhausted. (" + std::to_string(chunk) + ")"));

  gCheckMemory = false;
  // Nothing is available now, so growth can only succeed because the check is off.
  mHost.SetAvailableBytes(0);
  std::vector<void*> more = FillIntoSecondChunk(vm, 1000, 1);
  EXPECT_NE(vm.FirstChunk(), vm.LastChunk()) << "without the check the pool grows";
}

}  // namespace
}  // namespace bwtest
