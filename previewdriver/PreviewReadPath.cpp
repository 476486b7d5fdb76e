// Composing reads of a preview medium from the extents map.
#include "PreviewReadPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DirectDeviceReads.h"
#include "ProcessMemory.h"
#include "ReadOnlyMedia.h"
#include "core/Log.h"

namespace {

// Logs the range as whole sectors touched. With 512-byte sectors, 1000 bytes at position 700 start
// 188 bytes into sector 1, and (188 + 1000 + 511) / 512 gives a count of 3. Using the remainder
// avoids adding the full position to the length, which could overflow for a refused range.
void LogReadFailure(int status, uint64_t position, uint64_t length) {
  const uint64_t firstSector = position / kPreviewSectorSize;
  const uint64_t endSector = position / kPreviewSectorSize +
                             (position % kPreviewSectorSize + length + kPreviewSectorSize - 1) / kPreviewSectorSize;
  WriteLogMessage("Preview read error %d: sector %llu, count %llu\n", status,
                  static_cast<unsigned long long>(firstSector),
                  static_cast<unsigned long long>(endSector - firstSector));
}

}  // namespace

// A preview takes the sender's map; a locked original gets one record that covers the whole
// original. The sources are kept as pointers and must outlive the reads.
PreviewReadPath::PreviewReadPath(const PreviewStartCommand& start, PreviewMediaKind kind, PreviewReadSources sources)
    : mSources(sources) {
  if (kind == PreviewMediaKind::kPreview) {
    mMap = start.map;
    mPatchOffset = start.previewPatchOffset;
    mPatchOr = (start.flags & kPreviewPatchOrPreview) != 0;
    mPatchAnd = (start.flags & kPreviewPatchAndPreview) != 0;
  } else {
    // Rounds down, so a part sector at the end is not mapped; without an original the map stays
    // empty and reads of any bytes fail.
    const uint64_t sectors = sources.original ? sources.original->SizeBytes() / kPreviewSectorSize : 0;
    if (sectors > 0) mMap.push_back({0, sectors, kPreviewSourceOriginal});
    mPatchOffset = start.originalPatchOffset;
    mPatchOr = (start.flags & kPreviewPatchOrOriginal) != 0;
    mPatchAnd = false;
  }
  // Only the records that continue from sector 0 without a gap, and whose byte positions and
  // memory addresses fit, are served (all of a checked map); reads beyond them fail.
  uint64_t end = 0;
  size_t served = 0;
  for (const PreviewExtentRecord64& record : mMap) {
    // end is a multiple of the sector size, so the division is exact. Records of 8 sectors at 0
    // and 4 at 8 bring it to sector 12; a third starting at 16 leaves a gap and ends the loop. The
    // limit is tested by division because the product itself could overflow.
    if (record.sectorCount == 0 || record.startSector != end / kPreviewSectorSize ||
        record.sectorCount > (~uint64_t(0) - end) / kPreviewSectorSize) {
      break;
    }
    const bool fromMemory = record.source != kPreviewSourceOriginal && record.source != kPreviewSourceZeros;
    if (fromMemory && record.sectorCount * kPreviewSectorSize > ~uint64_t(0) - record.source) break;
    end += record.sectorCount * kPreviewSectorSize;
    ++served;
  }
  // Cutting at the first bad record leaves a sorted map without gaps, which the binary search in
  // RecordAt relies on, and lets later code multiply sectors into bytes without overflow.
  mMap.resize(served);
  mSizeBytes = end;
}

// With records starting at sectors 0, 8 and 12, a position in sector 9 finds the third as the
// first one after it and returns index 1. An empty map returns its size, which Read treats as a
// failure.
size_t PreviewReadPath::RecordAt(uint64_t position) const {
  // The last record starting at or before position.
  auto after = std::upper_bound(mMap.begin(), mMap.end(), position, [](uint64_t p, const PreviewExtentRecord64& r) {
    return p < r.startSector * kPreviewSectorSize;
  });
  if (after == mMap.begin()) return mMap.size();
  return static_cast<size_t>(after - mMap.begin()) - 1;
}

// The source field is either one of two markers or the address in the sender's memory where the
// record's data begins.
int PreviewReadPath::FillChunk(const PreviewExtentRecord64& record, uint64_t position, uint8_t* out,
                               size_t length) const {
  if (record.source == kPreviewSourceZeros) {
    std::memset(out, 0, length);
    return 0;
  }
  if (record.source == kPreviewSourceOriginal) {
    if (!mSources.original) return kNoDeviceErrno;
    if (mSources.originalDirect && mSources.originalDirect->Fits(out, length, position)) {
      const int status = mSources.originalDirect->ReadAt(out, length, position);
      // Only EINVAL, a read the kernel will not take as direct, falls back to the buffered read;
      // success and other errors are final.
      if (status != EINVAL) return status;
    }
    return mSources.original->ReadAt(out, length, position);
  }
  if (!mSources.sender) return kNoSuchEntryErr;
  // The address advances with the position: 100 bytes into a record whose source is 0x10000,
  // reading starts at 0x10064.
  const uint64_t inRecord = position - record.startSector * kPreviewSectorSize;
  return mSources.sender->Read(record.source + inRecord, out, length);
}

void PreviewReadPath::ApplyPatch(uint64_t position, uint8_t* chunk, size_t length) const {
  // Offset 0 means no patch. The order matters: the subtraction is reached only when the patch
  // does not lie before the chunk, so it cannot wrap. For offset 1030 and a chunk at 1024, byte 6
  // is changed, in the reader's buffer only.
  if (mPatchOffset == 0 || mPatchOffset < position || mPatchOffset - position >= length) return;
  uint8_t& byte = chunk[mPatchOffset - position];
  if (mPatchOr) byte |= kPreviewPatchOrMask;
  // Applied after the OR, so with both flags set a bit that the AND mask clears stays clear.
  if (mPatchAnd) byte &= kPreviewPatchAndMask;
}

StatusCode PreviewReadPath::Read(uint64_t offset, void* buffer, size_t length) {
  if (length == 0) return kNoErr;
  // Compared by subtraction, since offset + length could overflow; past this check the sum below
  // fits.
  if (!buffer || offset > mSizeBytes || length > mSizeBytes - offset) {
    LogReadFailure(kIOErrno, offset, length);
    return kIOErrno;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t position = offset;
  const uint64_t end = offset + length;
  size_t index = RecordAt(position);
  // Each turn delivers at least one byte or ends the read, and the records only move forward.
  while (position < end) {
    if (index >= mMap.size()) {
      LogReadFailure(kIOErrno, position, end - position);
      return kIOErrno;
    }
    const PreviewExtentRecord64& record = mMap[index];
    const uint64_t recordFirst = record.startSector * kPreviewSectorSize;
    const uint64_t recordEnd = recordFirst + record.sectorCount * kPreviewSectorSize;
    if (position < recordFirst || position >= recordEnd) {
      LogReadFailure(kIOErrno, position, end - position);
      return kIOErrno;
    }
    const bool fromMemory = record.source != kPreviewSourceOriginal && record.source != kPreviewSourceZeros;
    const uint64_t cap = fromMemory ? kPreviewMemoryChunkBytes : kPreviewMediaChunkBytes;
    // A chunk never crosses a record's end. With 512-byte sectors, a 4096-byte read at 2048 takes
    // at most 2048 bytes from a record ending at sector 8 and goes on in the next.
    const size_t chunk = static_cast<size_t>(std::min({end - position, recordEnd - position, cap}));
    uint8_t* at = out + (position - offset);
    const int status = FillChunk(record, position, at, chunk);
    if (status != 0) {
      LogReadFailure(status, position, chunk);
      // The log keeps the exact status while the caller gets only EIO; chunks before this one may
      // already be in the buffer.
      return kIOErrno;
    }
    ApplyPatch(position, at, chunk);
    position += chunk;
    // A chunk cut short by the cap stays in the same record for the next turn.
    if (position == recordEnd) ++index;
  }
  return kNoErr;
}
