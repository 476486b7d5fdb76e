// A file given as a list of extents on one device, read and written as if it were one
// contiguous run of 512-byte sectors: holes read as zeros and are skipped on writes, and reads
// may be served from newer copies of the sectors that still sit in the volume's journal.
#pragma once
#include <cstdint>
#include <memory>

#include "io/DiskDevice.h"
#include "io/JournalOverlay.h"
#include "core/StatusCodes.h"

// File sector or disk sector outside the extent map, or no map at all.
constexpr StatusCode kFileExtentsErr = 4100;

// One extent in 512-byte sectors of the device; a start of all ones is a hole.
struct DiskExtent {
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
};
constexpr uint64_t kHoleSector = ~uint64_t{0};

// A stretch of a file or of a disk: first sector and number of sectors.
struct SectorRun {
  uint64_t sector = 0;
  uint64_t count = 0;
};

constexpr int32_t kExtentsPerMapChunk = 10;

struct ExtentMapChunk {
  ExtentMapChunk* mNextPtr = nullptr;
  DiskExtent mExtents[kExtentsPerMapChunk] = {};
};

struct ExtentMapHead {
  int32_t mExtentCount = 0;
  ExtentMapChunk* mFirstChunkPtr = nullptr;
};

class DiskFileIOClass {
 public:
  DiskFileIOClass() = default;
  ~DiskFileIOClass() { Close(); }
  DiskFileIOClass(const DiskFileIOClass&) = delete;
  DiskFileIOClass& operator=(const DiskFileIOClass&) = delete;

  // Opens the file with its first extent on a copy of the device (a volume handle's), which
  // shares its error counters; with journalOverlay, reads are served from the volume's journal
  // where it holds newer copies. To be called on a closed object (an open one is closed first).
  // 0, or kMemFullErr when the map cannot be made. Journal problems only leave the overlay off.
  StatusCode Open(const DiskDevice& device, const DiskExtent& firstExtent, bool journalOverlay);
  // 0, or kMemFullErr when a chunk could not be had (the map unchanged); kFileExtentsErr on a closed file.
  StatusCode AppendExtent(const DiskExtent& extent);
  // The sum of the extents' sector counts, holes included.
  uint64_t GetSectorCount() const;
  // Turns {file sector, count} into the disk stretch where it begins: the count is cut at the
  // end of the extent holding the file sector, and the sector becomes the disk sector (or
  // kHoleSector in a hole). kFileExtentsErr beyond the last extent or without a map.
  StatusCode ConvertExtentToDiskBlocks(SectorRun* run) const;
  // The disk sector of one file sector; kHoleSector in a hole or outside the file.
  uint64_t DiskSectorOf(uint64_t fileSector) const;

  // Transfers sectorCount sectors from firstSector on, run by run along the extents; the
  // second buffer (or scratch buffer) is optional and moves along with the first.
  StatusCode ReadSectors(void* buffer, void* secondBuffer, uint64_t firstSector, uint64_t sectorCount,
                         bool verify);
  StatusCode WriteSectors(const void* source, void* scratch, uint64_t firstSector, uint64_t sectorCount,
                          bool verify);

  // The device's native geometry (defaults 1 and 512 with the look-up's status on failure).
  StatusCode GetDeviceGeometry(uint64_t* nativeBlockCount, uint64_t* nativeBlockSize);

  // Frees the map, turns the overlay off and drops the journal. Always 0.
  StatusCode Close();

  bool IsOpen() const { return mExtentsMapPtr != nullptr; }
  bool IsJournalOverlayOn() const { return mJournalOverlay; }
  JournalOverlay* GetJournal() const { return mJournalPtr.get(); }
  const ExtentMapHead* GetExtentMap() const { return mExtentsMapPtr; }
  const char* BSDName() const { return mDevice.BSDName(); }
  const DiskDevice& Device() const { return mDevice; }

 private:
  // A new map holding the first extent: 0, or kMemFullErr with no map.
  StatusCode StartMap(const DiskExtent& firstExtent);
  StatusCode Transfer(bool write, void* buffer, const void* source, void* second, uint64_t firstSector,
                      uint64_t sectorCount, bool verify);

  ExtentMapHead* mExtentsMapPtr = nullptr;
  DiskDevice mDevice;
  bool mJournalOverlay = false;
  std::unique_ptr<JournalOverlay> mJournalPtr;
};
