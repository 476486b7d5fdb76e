// The index of claimed extents by block: disjoint segments, each naming its owners.
#include "ClaimedExtentIndex.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "VirtualMemory.h"

namespace {

// The first block of waiting claims: enough for a small volume without a large page.
constexpr size_t kFirstClaimBlockBytes = 64 * 1024;
constexpr size_t kLargeClaimBlockBytes = size_t(2) << 20;  // where the host names no large page

}  // namespace

void ClaimedExtentIndex::WaitingClaims::Append(const Claim& claim) {
  if (mBlocks.empty() || mLastUsed == mBlocks.back().capacity) {
    const size_t large = VMLargePageSize() != 0 ? VMLargePageSize() : kLargeClaimBlockBytes;
    const size_t bytes = mBlocks.empty() ? kFirstClaimBlockBytes : large;
    mBlocks.reserve(mBlocks.size() + 1);
    void* pages = VMAllocate(bytes);
    if (!pages) throw std::bad_alloc();
    mBlocks.push_back(Block{static_cast<Claim*>(pages), bytes / sizeof(Claim), bytes});
    mLastUsed = 0;
  }
  new (&mBlocks.back().claims[mLastUsed++]) Claim(claim);
  ++mCount;
}

void ClaimedExtentIndex::WaitingClaims::Clear() {
  for (const Block& block : mBlocks) VMDeallocate(block.claims, block.bytes);
  mBlocks.clear();
  mBlocks.shrink_to_fit();
  mCount = 0;
  mLastUsed = 0;
}

void ClaimedExtentIndex::SplitAt(uint64_t at) const {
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
  mWaiting.Append(Claim{start, start + count, owner});
}

void ClaimedExtentIndex::LayOutWaitingClaims() const {
  if (mWaiting.Empty()) return;
  if (mSegments.empty()) {
    SweepWaitingClaims();
  } else {
    mWaiting.ForEach([this](const Claim& c) { AddNow(c.owner, c.start, c.end); });
  }
  mWaiting.Clear();
}

// The claims' starts and ends in block order; between two neighbouring ones every block has
// the same owners, those whose claims began and have not ended: one segment each, unless none.
void ClaimedExtentIndex::SweepWaitingClaims() const {
  struct Edge {
    uint64_t at;
    uint32_t owner;
    bool begins;
  };
  std::vector<Edge> edges;
  edges.reserve(2 * mWaiting.Size());
  mWaiting.ForEach([&edges](const Claim& c) {
    if (c.end <= c.start) return;  // a range past the last block number holds no block
    edges.push_back({c.start, c.owner, true});
    edges.push_back({c.end, c.owner, false});
  });
  std::sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.at < y.at; });
  std::map<uint32_t, uint32_t> active;  // owner -> claims of it that cover the current block
  for (size_t i = 0; i < edges.size();) {
    const uint64_t at = edges[i].at;
    for (; i < edges.size() && edges[i].at == at; ++i) {
      if (edges[i].begins) {
        ++active[edges[i].owner];
      } else if (auto it = active.find(edges[i].owner); it != active.end() && --it->second == 0) {
        active.erase(it);
      }
    }
    if (active.empty() || i == edges.size()) continue;
    Segment segment{edges[i].at, active.begin()->first, {}};
    segment.more.reserve(active.size() - 1);
    for (auto it = std::next(active.begin()); it != active.end(); ++it) segment.more.push_back(it->first);
    mSegments.emplace_hint(mSegments.end(), at, std::move(segment));
  }
}

void ClaimedExtentIndex::AddNow(uint32_t owner, uint64_t start, uint64_t end) const {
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
  LayOutWaitingClaims();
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
