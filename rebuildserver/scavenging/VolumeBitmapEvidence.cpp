// Part of DirectoryBuilderClass: the volume's own allocation bitmap as evidence.
// The bitmap the volume held when the build began, read once: a file's extent on blocks it
// marks free, while the file's other extents lie on blocks it marks in use, points at a
// damaged start block (a sound volume never keeps a file in free space).
#include <cstring>
#include <new>
#include <vector>

#include "DirectoryBuilderClass.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/DiskFileIOClass.h"
#include "volume/SpecialFileIO.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

// The volume attribute of a journaled HFS Plus volume: its bitmap on disk may lag behind what
// the journal holds, so it tells nothing.
constexpr uint32_t kJournaledAttribute = 0x2000;

bool BitSet(const std::vector<uint8_t>& bitmap, uint64_t block) {
  return (bitmap[block >> 3] & (0x80u >> (block & 7))) != 0;
}

}  // namespace

void DirectoryBuilderClass::LoadVolumeBitmap() {
  mVolumeBitmap.clear();
  const uint8_t* h = mOriginalVolumeHeader;
  if (mIsHFSPlus && (LoadU32(h + vhdr::kAttributes) & kJournaledAttribute) != 0) return;
  VolumeInfoBlock header{};
  std::memcpy(header.bytes, h, sizeof header.bytes);
  // Only the allocation file's own extents: one that needs overflow records maps too few
  // sectors and is left unread.
  DiskFileIOClass file;
  if (OpenAllocationFileIO(&header, mVolumeOffset, Volume().Device(), nullptr, &file) != kNoErr) return;
  const uint64_t total = TotalBlocks();
  const uint64_t sectors = (total + 8 * kDiskSectorSize - 1) / (8 * kDiskSectorSize);
  if (total == 0 || file.GetSectorCount() < sectors) return;
  try {
    std::vector<uint8_t> bitmap(sectors * kDiskSectorSize), scratch(bitmap.size());
    if (file.ReadSectors(bitmap.data(), scratch.data(), 0, sectors, true) != kNoErr) return;
    mVolumeBitmap = std::move(bitmap);
  } catch (const std::bad_alloc&) {
    mVolumeBitmap.clear();
  }
}

bool DirectoryBuilderClass::VolumeBitmapMarks(const BuilderExtent& extent, bool inUse) const {
  const uint64_t end = uint64_t(extent.startBlock) + extent.blockCount;
  if (extent.blockCount == 0 || end > uint64_t(mVolumeBitmap.size()) * 8) return false;
  for (uint64_t block = extent.startBlock; block < end; ++block)
    if (BitSet(mVolumeBitmap, block) != inUse) return false;
  return true;
}

bool DirectoryBuilderClass::ForkLiesPartlyInFreeSpace(const std::vector<BuilderExtent>& extents) const {
  if (mVolumeBitmap.empty()) return false;
  bool free = false, inUse = false;
  for (const BuilderExtent& e : extents) {
    free = free || VolumeBitmapMarks(e, false);
    inUse = inUse || VolumeBitmapMarks(e, true);
  }
  return free && inUse;
}
