// An index of the extents that files have claimed in the new bitmap, by block: for any range
// of blocks it names every owner that claimed a block of it, without walking the catalog. The
// blocks are kept as disjoint segments, each with the owners of all its blocks, so a look-up
// costs the segments it meets and not the number of files on the volume. Claims made before
// the first look-up are gathered and laid out in one sweep by block at that look-up; later
// ones go into the segments one by one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class ClaimedExtentIndex {
 public:
  // Records that owner claimed [start, start + count). An empty extent is ignored.
  void Add(uint32_t owner, uint64_t start, uint64_t count);
  // Every owner of a block of [start, start + count), each once, in increasing order.
  std::vector<uint32_t> OwnersIn(uint64_t start, uint64_t count) const;
  void Clear() {
    mSegments.clear();
    mWaiting.Clear();
  }
  size_t SegmentCount() const {
    LayOutWaitingClaims();
    return mSegments.size();
  }

 private:
  // Most blocks have one owner: it is kept in the segment itself, any others beside it.
  struct Segment {
    uint64_t end = 0;             // one past the segment's last block
    uint32_t first = 0;           // the lowest owner
    std::vector<uint32_t> more;   // the other owners: above first, sorted, no repeats
  };
  struct Claim {
    uint64_t start = 0, end = 0;
    uint32_t owner = 0;
  };
  // Claims in blocks of pages from the system that never move: a small first block, then one
  // large page each, so that a volume's claims (one per fork extent of every file) cost one
  // page fault per large page where the host has them, not one per page and allocation.
  class WaitingClaims {
   public:
    WaitingClaims() = default;
    ~WaitingClaims() { Clear(); }
    WaitingClaims(const WaitingClaims&) = delete;
    WaitingClaims& operator=(const WaitingClaims&) = delete;
    bool Empty() const { return mCount == 0; }
    size_t Size() const { return mCount; }
    // Throws std::bad_alloc when the system has no pages for a new block.
    void Append(const Claim& claim);
    // Every claim in the order of Append.
    template <typename Visit>
    void ForEach(Visit visit) const {
      size_t left = mCount;
      for (const Block& block : mBlocks)
        for (size_t i = 0; i < block.capacity && left != 0; ++i, --left) visit(block.claims[i]);
    }
    // Gives every block back.
    void Clear();

   private:
    struct Block {
      Claim* claims = nullptr;
      size_t capacity = 0;  // claims the block holds
      size_t bytes = 0;     // as allocated
    };
    std::vector<Block> mBlocks;
    size_t mCount = 0;      // claims in all blocks
    size_t mLastUsed = 0;   // claims in the last block
  };
  static void AddOwner(Segment& segment, uint32_t owner);
  // Puts the waiting claims into the segments: in one sweep while there are none yet.
  void LayOutWaitingClaims() const;
  void SweepWaitingClaims() const;
  void AddNow(uint32_t owner, uint64_t start, uint64_t end) const;
  // Splits the segment that holds block at (if any) so that one begins there.
  void SplitAt(uint64_t at) const;
  mutable std::map<uint64_t, Segment> mSegments;  // by first block; segments never overlap
  // Claims not yet in the segments.
  mutable WaitingClaims mWaiting;
};
