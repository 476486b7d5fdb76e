// The build's findings record: its look-ups.
#include "BuildFindings.h"

#include <algorithm>
#include <map>
#include <utility>

namespace {

// Sorts the overlap CNIDs once, at construction, so that the later membership test can be a binary
// search over the read-only record. The other look-ups total the blocks that duplicating
// overlapped files may take and hand out special names by index.
constexpr uint32_t kFirstUserCNID = 16;
const uint16_t kEmptyName[1] = {0};

}  // namespace

BuildFindings::BuildFindings(Contents contents) : mContents(std::move(contents)) {
  std::sort(mContents.overlapCNIDs.begin(), mContents.overlapCNIDs.end());
}

bool BuildFindings::InOverlapPair(uint32_t cnid) const {
  return std::binary_search(mContents.overlapCNIDs.begin(), mContents.overlapCNIDs.end(), cnid);
}

StatusCode BuildFindings::OverlapDuplicationBlocks(uint32_t blockSize, uint64_t* blocks) const {
  *blocks = 0;
  if (blockSize == 0) return kParamErr;
  std::map<uint32_t, uint64_t> sizes;
  for (const OverlapPair& pair : mContents.overlapPairs) {
    if (pair.duplicateCNID < kFirstUserCNID) continue;
    uint64_t& size = sizes[pair.duplicateCNID];
    size = std::max(size, pair.duplicateSize);
  }
  // Rounds up by quotient and remainder, so a size near the 64-bit limit cannot wrap: 4097 bytes
  // in blocks of 4096 give 1 + 1 = 2.
  for (const auto& [cnid, size] : sizes) *blocks += size / blockSize + (size % blockSize != 0 ? 1 : 0);
  return kNoErr;
}

const uint16_t* BuildFindings::SpecialName(uint32_t index) const {
  if (index < findingsname::kFirst || index > findingsname::kLast) return kEmptyName;
  return mContents.specialNames[index - findingsname::kFirst];
}
