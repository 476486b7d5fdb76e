// The intersection of two extents {startBlock, blockCount} of any unsigned width: the run
// they share and the parts before and after it. Ends are computed in a wider type, so an
// extent that runs to the top of its width never wraps.
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace extentintersection {
__extension__ typedef unsigned __int128 UInt128;
}  // namespace extentintersection

// When a and b both have blocks and share some, overlap is the shared run, before the part of
// the lower-starting extent ahead of it and after the part of the higher-ending one behind it,
// and the result is true. Otherwise overlap is {0, 0}, before the extent with the lower start
// and after the one with the higher start (both b on a tie), and the result is false.
// Every output may be null.
template <typename Extent>
bool IntersectExtentRuns(const Extent& a, const Extent& b, Extent* overlap, Extent* before, Extent* after) {
  using Value = decltype(a.startBlock);
  static_assert(std::is_unsigned_v<Value> && sizeof(Value) <= 8);
  using Wide = std::conditional_t<(sizeof(Value) < 8), uint64_t, extentintersection::UInt128>;
  const Wide aEnd = Wide(a.startBlock) + a.blockCount;
  const Wide bEnd = Wide(b.startBlock) + b.blockCount;
  const Wide start = std::max<Wide>(a.startBlock, b.startBlock);
  const Wide end = std::min(aEnd, bEnd);
  if (a.blockCount != 0 && b.blockCount != 0 && start < end) {
    const Wide low = std::min<Wide>(a.startBlock, b.startBlock);
    const Wide high = std::max(aEnd, bEnd);
    if (overlap) *overlap = Extent{Value(start), Value(end - start)};
    if (before) *before = Extent{Value(low), Value(start - low)};
    if (after) *after = Extent{Value(end), Value(high - end)};
    return true;
  }
  if (overlap) *overlap = Extent{0, 0};
  if (before) *before = a.startBlock < b.startBlock ? a : b;
  if (after) *after = a.startBlock > b.startBlock ? a : b;
  return false;
}
