// The free-run search: one scan of the bitmap, 64 blocks at a time over runs that are wholly
// used or wholly free.
#include "FreeExtentSearch.h"

#include <algorithm>
#include <array>

#include "core/ByteOrder.h"

namespace {

// One pass over the bitmap works in two modes. Until a free run can hold the whole request, the
// longest runs are gathered in a sorted list; the first run that can hold it replaces the list,
// and from then on only a shorter run that still fits takes its place. The pieces are then cut
// from the list into a local result, and the caller's extents are filled and the bitmap marked
// only once that result covers the request exactly.
constexpr size_t kListSize = 8;

bool InUse(const uint8_t* bitmap, uint64_t block) { return bitmap[block >> 3] & (0x80u >> (block & 7)); }

// The 64 bits from block (a multiple of 8) on.
uint64_t Bits64(const uint8_t* bitmap, uint64_t block) { return LoadBE64(bitmap + (block >> 3)); }

struct Run {
  uint64_t start = 0;
  uint64_t length = 0;
};

// Keeps the longest runs in descending order of length; a run goes after runs as long as it.
void InsertRun(std::array<Run, kListSize>& list, Run run) {
  size_t at = 0;
  while (at < kListSize && list[at].length >= run.length) ++at;
  if (at == kListSize) return;
  for (size_t i = kListSize - 1; i > at; --i) list[i] = list[i - 1];
  list[at] = run;
}

}  // namespace

bool FindFreeExtents(uint32_t firstBlock, uint32_t wanted, uint32_t granularity, GrowableBuffer& bitmapBuffer,
                     uint32_t searchEnd, bool markInUse, HFSPlusExtentRecord& extents, uint32_t extentsAllowed) {
  extents = {};
  const uint8_t* bitmap = bitmapBuffer.Data();
  // Never past the bitmap itself.
  const uint64_t end = std::min<uint64_t>(searchEnd, uint64_t(bitmapBuffer.Size()) * 8);
  // Below this limit a 64-bit read, and a jump of 64 blocks, stays short of end; with 64 blocks or
  // fewer it is 0 and the scan goes bit by bit.
  const uint64_t fastLimit = end >= 64 ? end - 64 : 0;
  std::array<Run, kListSize> list{};
  bool single = false;

  uint64_t block = firstBlock;
  while (block < end) {
    if (InUse(bitmap, block)) {
      block += (block < fastLimit && block % 8 == 0 && Bits64(bitmap, block) == ~uint64_t(0)) ? 64 : 1;
      continue;
    }
    Run run{block, 0};
    while (block < end && !InUse(bitmap, block))
      block += (block < fastLimit && block % 8 == 0 && Bits64(bitmap, block) == 0) ? 64 : 1;
    run.length = block - run.start;
    if (!single) {
      if (run.length >= wanted) {
        list = {};
        list[0] = run;
        single = true;
        if (run.length == wanted) break;
        continue;
      }
      // Only whole multiples count towards a split request: with a granularity of 4, a run of 10
      // enters as 8 and a run of 3 is dropped.
      if (granularity > 1) run.length -= run.length % granularity;
      if (run.length > 0) InsertRun(list, run);
    } else if (run.length >= wanted && run.length < list[0].length) {
      list[0] = run;
      if (run.length == wanted) break;
    }
  }

  uint64_t total = 0;
  for (const Run& run : list) total += run.length;
  if (!single && total < wanted) return false;
  const size_t allowed = std::min<size_t>({extentsAllowed, kListSize, extents.size()});
  uint64_t kept = 0;
  HFSPlusExtentRecord result{};
  for (size_t i = 0; i < allowed && kept < wanted; ++i) {
    uint64_t take = std::min<uint64_t>(list[i].length, wanted - kept);
    if (take == 0) break;
    result[i] = {uint32_t(list[i].start), uint32_t(take)};
    kept += take;
  }
  // The total can suffice while the allowed pieces do not: for 10 blocks, runs of 4, 3, 2 and 1
  // add up to 10, but three extents hold only 9.
  if (kept != wanted) return false;
  extents = result;
  if (markInUse) {
    uint8_t* bits = bitmapBuffer.Data();
    for (const auto& extent : extents)
      for (uint64_t b = extent.startBlock; b < uint64_t(extent.startBlock) + extent.blockCount; ++b)
        bits[b >> 3] |= uint8_t(0x80u >> (b & 7));
  }
  return true;
}
