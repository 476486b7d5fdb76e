// A file as a list of disk extents: the extent map in chunks of ten, the mapping of file
// sectors to disk sectors, and the run-by-run transfer loop with holes and the journal overlay.
#include "volume/DiskFileIOClass.h"

#include <new>

#include "core/Log.h"

// Closes whatever was open before taking the new device, so an earlier map is freed rather than
// leaked. The journal is looked for once the map stands; a null result from OpenJournalOverlay
// leaves the overlay off and the open still succeeds.
StatusCode DiskFileIOClass::Open(const DiskDevice& device, const DiskExtent& firstExtent, bool journalOverlay) {
  Close();
  mDevice = device;
  StatusCode status = StartMap(firstExtent);
  if (status != kNoErr) return status;
  if (journalOverlay) {
    mJournalPtr = OpenJournalOverlay(device);
    mJournalOverlay = mJournalPtr != nullptr;
  }
  return kNoErr;
}

// Makes the empty head and lets AppendExtent create the first chunk. If that fails, the head is
// freed and the pointer cleared, so IsOpen stays false.
StatusCode DiskFileIOClass::StartMap(const DiskExtent& firstExtent) {
  mExtentsMapPtr = new (std::nothrow) ExtentMapHead;
  if (!mExtentsMapPtr) return kMemFullErr;
  if (AppendExtent(firstExtent) != kNoErr) {
    delete mExtentsMapPtr;
    mExtentsMapPtr = nullptr;
    return kMemFullErr;
  }
  return kNoErr;
}

// The slot within the last chunk is the extent count modulo ten. With 10 extents the slot is 0,
// the chunks are full and a new one is needed; with 13 it is 3, in the second chunk.
StatusCode DiskFileIOClass::AppendExtent(const DiskExtent& extent) {
  if (!mExtentsMapPtr) return kFileExtentsErr;
  ExtentMapHead& map = *mExtentsMapPtr;
  if (map.mExtentCount == INT32_MAX) return kMemFullErr;
  const int32_t slot = map.mExtentCount % kExtentsPerMapChunk;
  ExtentMapChunk** link = &map.mFirstChunkPtr;
  ExtentMapChunk* last = nullptr;
  // After the walk, link is the null pointer that ends the chain, where a new chunk is hung, and
  // last is the final chunk, or null while the map is empty.
  while (*link) {
    last = *link;
    link = &last->mNextPtr;
  }
  if (slot == 0) {
    ExtentMapChunk* chunk = new (std::nothrow) ExtentMapChunk;
    if (!chunk) return kMemFullErr;
    *link = chunk;
    last = chunk;
  }
  last->mExtents[slot] = extent;
  ++map.mExtentCount;
  return kNoErr;
}

uint64_t DiskFileIOClass::GetSectorCount() const {
  if (!mExtentsMapPtr) return 0;
  uint64_t total = 0;
  int32_t n = 0;
  for (const ExtentMapChunk* chunk = mExtentsMapPtr->mFirstChunkPtr; chunk; chunk = chunk->mNextPtr) {
    for (int32_t slot = 0; slot < kExtentsPerMapChunk && n < mExtentsMapPtr->mExtentCount; ++slot, ++n) {
      const uint64_t count = chunk->mExtents[slot].sectorCount;
      // The sum stops at the largest 64-bit value instead of wrapping round to a small one.
      total = count > UINT64_MAX - total ? UINT64_MAX : total + count;
    }
  }
  return total;
}

// Walks the extents, taking each passed length off the position. With extents of 8 and 16 sectors,
// {10, 20} skips the first, leaving position 2 in the second, where 14 sectors remain, so the
// result is its start plus 2 and a count of 14.
StatusCode DiskFileIOClass::ConvertExtentToDiskBlocks(SectorRun* run) const {
  if (!mExtentsMapPtr) {
    WriteLogMessage("DiskFileIOClass::ConvertExtentToDiskBlocks has NULL mExtentsMapPtr\n");
    return kFileExtentsErr;
  }
  if (!run) return kParamErr;
  uint64_t position = run->sector;
  int32_t n = 0;
  for (const ExtentMapChunk* chunk = mExtentsMapPtr->mFirstChunkPtr; chunk; chunk = chunk->mNextPtr) {
    // The counter n ends the walk at the last extent in use, since the final chunk may have slots
    // that were not filled.
    for (int32_t slot = 0; slot < kExtentsPerMapChunk && n < mExtentsMapPtr->mExtentCount; ++slot, ++n) {
      const DiskExtent& extent = chunk->mExtents[slot];
      if (position >= extent.sectorCount) {
        position -= extent.sectorCount;
        continue;
      }
      const uint64_t left = extent.sectorCount - position;
      if (run->count > left) run->count = left;
      run->sector = extent.startSector == kHoleSector ? kHoleSector : extent.startSector + position;
      return kNoErr;
    }
  }
  return kFileExtentsErr;
}

// The map is tested first so that a closed file gives kHoleSector without the log message
// ConvertExtentToDiskBlocks would write.
uint64_t DiskFileIOClass::DiskSectorOf(uint64_t fileSector) const {
  SectorRun run{fileSector, 1};
  if (!mExtentsMapPtr || ConvertExtentToDiskBlocks(&run) != kNoErr) return kHoleSector;
  return run.sector;
}

StatusCode DiskFileIOClass::ReadSectors(void* buffer, void* secondBuffer, uint64_t firstSector,
                                        uint64_t sectorCount, bool verify) {
  return Transfer(false, buffer, nullptr, secondBuffer, firstSector, sectorCount, verify);
}

StatusCode DiskFileIOClass::WriteSectors(const void* source, void* scratch, uint64_t firstSector,
                                         uint64_t sectorCount, bool verify) {
  return Transfer(true, nullptr, source, scratch, firstSector, sectorCount, verify);
}

// Shared loop behind ReadSectors and WriteSectors. Each round maps the rest of the request and
// handles the stretch lying in one extent, at least one sector, so the loop ends. A failure midway
// leaves the earlier runs transferred.
StatusCode DiskFileIOClass::Transfer(bool write, void* buffer, const void* source, void* second,
                                     uint64_t firstSector, uint64_t sectorCount, bool verify) {
  if (write ? !source : !buffer) return kParamErr;
  uint8_t* into = static_cast<uint8_t*>(buffer);
  const uint8_t* from = static_cast<const uint8_t*>(source);
  uint8_t* other = static_cast<uint8_t*>(second);
  uint64_t remaining = sectorCount;
  uint64_t position = firstSector;
  StatusCode status = kNoErr;
  while (status == kNoErr && remaining > 0) {
    SectorRun run{position, remaining};
    if (ConvertExtentToDiskBlocks(&run) != kNoErr) {
      status = kFileExtentsErr;
      break;
    }
    if (run.sector == kHoleSector) {
      if (!write) FillSectors(into, run.count, 0);
    } else if (write) {
      status = mDevice.WriteSectors(from, run.sector, run.count, other, verify);
    } else {
      bool done = false;
      if (mJournalOverlay && mJournalPtr && mJournalPtr->IsRangeInJournal(run.sector, run.count))
        done = mJournalPtr->ReadFromJournal(run.sector, run.count, into) == kNoErr;
      // Reached when the overlay does not cover the run, and also when reading from the journal
      // failed.
      if (!done) status = mDevice.ReadSectors(into, run.sector, run.count, other, verify);
    }
    remaining -= run.count;
    if (remaining > 0) {
      const uint64_t bytes = run.count * kDiskSectorSize;
      if (into) into += bytes;
      if (from) from += bytes;
      if (other) other += bytes;
      position += run.count;
    }
  }
  return status;
}

StatusCode DiskFileIOClass::GetDeviceGeometry(uint64_t* nativeBlockCount, uint64_t* nativeBlockSize) {
  return mDevice.GetBlockInfo(nativeBlockCount, nativeBlockSize);
}

// Can be called repeatedly, as Open and the destructor both do. Each chunk's next pointer is read
// before the chunk is deleted.
StatusCode DiskFileIOClass::Close() {
  if (mExtentsMapPtr) {
    ExtentMapChunk* chunk = mExtentsMapPtr->mFirstChunkPtr;
    while (chunk) {
      ExtentMapChunk* next = chunk->mNextPtr;
      delete chunk;
      chunk = next;
    }
    delete mExtentsMapPtr;
    mExtentsMapPtr = nullptr;
  }
  mJournalOverlay = false;
  mJournalPtr.reset();
  return kNoErr;
}
