// The repairs after the write-back: what they are made over, the rebuilt header's block fields
// they keep in step, and the mark of the trimmed extents. The extents trimmed from the special
// files' forks are marked in or out of the rebuilt bitmap: they stay off limits while free space
// is planned or handed out, since the old trees still lie there until the new directory is
// written.
#include "AfterWriteRepairs.h"

#include <algorithm>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

AfterWriteRepairs::AfterWriteRepairs(VolumeHandle& volume, RebuiltDirectory& rebuilt, const BuildFindings& findings)
    : mVolume(volume), mRebuilt(rebuilt), mFindings(findings), mPairsLeft(findings.OverlapPairs()) {}

uint32_t AfterWriteRepairs::TotalBlocks() const {
  const uint8_t* h = mRebuilt.VolumeHeader();
  if (!h) return 0;
  return mFindings.IsHFSPlus() ? LoadU32(h + vhdr::kTotalBlocks) : LoadU16(h + mdb::kNmAlBlks);
}

uint32_t AfterWriteRepairs::FreeBlocks() const {
  const uint8_t* h = mRebuilt.VolumeHeader();
  if (!h) return 0;
  return mFindings.IsHFSPlus() ? LoadU32(h + vhdr::kFreeBlocks) : LoadU16(h + mdb::kFreeBks);
}

void AfterWriteRepairs::SetFreeBlocks(uint32_t value) {
  uint8_t* h = mRebuilt.ForWriteBack().header;
  if (!h) return;
  if (mFindings.IsHFSPlus()) {
    StoreU32(h + vhdr::kFreeBlocks, value);
  } else {
    StoreU16(h + mdb::kFreeBks, uint16_t(std::min<uint32_t>(value, 0xFFFF)));
  }
}

StatusCode AfterWriteRepairs::MarkTrimmedExtents(bool set) {
  const std::vector<BuilderExtent>& trimmed = mFindings.TrimmedExtents();
  if (trimmed.empty()) return kNoErr;
  GrowableBuffer* bitmap = mRebuilt.ForWriteBack().bitmap;
  if (!bitmap) return kParamErr;
  uint8_t* bits = bitmap->Data();
  // The bitmap covers every block of the header; a block past either is left alone.
  const uint64_t limit = std::min<uint64_t>(TotalBlocks(), uint64_t(bitmap->Size()) * 8);
  for (const BuilderExtent& extent : trimmed) {
    const uint64_t end = std::min<uint64_t>(uint64_t(extent.startBlock) + extent.blockCount, limit);
    for (uint64_t b = extent.startBlock; b < end; ++b) {
      const uint8_t bit = uint8_t(0x80u >> (b & 7));
      if (set) {
        bits[b >> 3] |= bit;
      } else {
        bits[b >> 3] &= uint8_t(~bit);
      }
    }
  }
  return kNoErr;
}
