// The index of claimed extents by block: disjoint segments, each naming its owners.
#include "ClaimedExtentIndex.h"

#include <algorithm>
#include <iterator>

void ClaimedExtentIndex::SplitAt(uint64_t at) {
  auto it = mSegments.upper_bound(at);
  if (it == mSegments.begin()) return;
  --it;
  if (it->first == at || it->second.end <= at) return;
  Segment tail{it->second.end, it->second.first, it->second.more};
  it->second.end = at;
  mSegments.emplace(at, std::move(tail));
}

void ClaimedExtentIndex::AddOwner(Segment& segment, uint32_t owner) {
  if (owner == segment.first) return;
  if (owner < segment.first) {
    segment.more.insert(segment.more.begin(), segment.first);
    segment.first = owner;
    return;
  }
  auto place = std::lower_bound(segment.more.begin(), segment.more.end(), owner);
  if (place == segment.more.end() || *place != owner) segment.more.insert(place, owner);
}

void ClaimedExtentIndex::Add(uint32_t owner, uint64_t start, uint64_t count) {
  if (count == 0) return;
  const uint64_t end = start + count;
  // Files laid out one after another arrive in block order: a range past every segment is a
  // segment of its own at the end.
  if (mSegments.empty() || std::prev(mSegments.end())->second.end <= start) {
    mSegments.emplace_hint(mSegments.end(), start, Segment{end, owner, {}});
    return;
  }
  SplitAt(start);
  SplitAt(end);
  uint64_t at = start;
  auto it = mSegments.lower_bound(start);
  // Walk the segments inside [start, end), filling the gaps between them with new ones.
  while (at < end) {
    if (it == mSegments.end() || it->first > at) {
      const uint64_t gapEnd = it == mSegments.end() ? end : std::min(end, it->first);
      it = mSegments.emplace_hint(it, at, Segment{gapEnd, owner, {}});
      at = gapEnd;
      ++it;
      continue;
    }
    AddOwner(it->second, owner);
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
  for (; it != mSegments.end() && it->first < end; ++it) {
    out.push_back(it->second.first);
    out.insert(out.end(), it->second.more.begin(), it->second.more.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}
