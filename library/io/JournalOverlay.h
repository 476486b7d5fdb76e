// The journal overlay: newer copies of a volume's sectors that still sit in its HFS Plus
// journal, served in place of what the disk holds. File and block reads consult it per run.
#pragma once
#include <cstdint>
#include <memory>

#include "core/StatusCodes.h"

class DiskDevice;

class JournalOverlay {
 public:
  virtual ~JournalOverlay() = default;

  // Whether one journal copy covers every sector of [diskSector, diskSector + sectorCount)
  // (512-byte sectors of the volume's device).
  virtual bool IsRangeInJournal(uint64_t diskSector, uint64_t sectorCount) = 0;
  // Fills buffer (sectorCount × 512 bytes) with the newest journal copy of the range: 0, or a
  // status after which the caller reads the disk instead.
  virtual StatusCode ReadFromJournal(uint64_t diskSector, uint64_t sectorCount, void* buffer) = 0;
};

// The overlay of the volume on the device bsdName when its journal header is usable and the
// journal holds transactions not yet replayed; null otherwise. Never fails otherwise: a
// journal that cannot be read only means no overlay.
std::unique_ptr<JournalOverlay> OpenJournalOverlay(const char* bsdName);
// The same for the volume on a device given (a volume handle's).
std::unique_ptr<JournalOverlay> OpenJournalOverlay(const DiskDevice& device);
