// The index of claimed extents by block: disjoint segments, each naming its owners.
#include "ClaimedExtentIndex.h"

#include <algorithm>

void ClaimedExtentIndex::SplitAt(uint64_t at) {
  auto it = mSegments.upper_bound(at);
  if (it == mSegments.begin()) return;
  --it;
  if (it->first == at || it->second.end <= at) return;
  Segment tail{it->second.end, it->second.owners};
  it->second.end = at;
  mSegments.emplace(at, std::move(tail));
}

void ClaimedExtentIndex::Add(uint32_t owner, uint64_t start, uint64_t count) {
  if (count == 0) return;
  const uint64_t end = start + count;
  SplitAt(start);
  SplitAt(end);
  uint64_t at = start;
  auto it = mSegments.lower_bound(start);
  // Walk the segments inside [start, end), filling the gaps between them with new ones.
  while (at < end) {
    if (it == mSegments.end() || it->first > at) {
      const uint64_t gapEnd = it == mSegments.end() ? end : std::min(end, it->first);
      it = mSegments.emplace_hint(it, at, Segment{gapEnd, {owner}});
      at = gapEnd;
      ++it;
      continue;
    }
    std::vector<uint32_t>& owners = it->second.owners;
    auto place = std::lower_bound(owners.begin(), owners.end(), owner);
    if (place == owners.end() || *place != owner) owners.insert(place, owner);
    at = it->second.end;
    ++it;
  }
}

std::vector<uint32_t> ClaimedExtentIndex::OwnersIn(uint64_t start, uint64_t count) const {
  std::vector<uint32_t> out;
  if (count == 0) return out;
  const uint64_t end = start + count;
  auto it = mSegments.upper_bound(start);
  if (it != mSegments.begin()) {
    auto before = std::prev(it);
    if (before->second.end > start) it = before;
  }
  for (; it != mSegments.end() && it->first < end; ++it)
    out.insert(out.end(), it->second.owners.begin(), it->second.owners.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}
