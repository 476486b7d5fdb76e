// The engine that writes the rebuilt directory over the old one: complete copies of the new
// trees in free space and the header switched to them (the safe way), or the final trees
// written straight over the old ones (in place); then the final header and the new bitmap.
#pragma once
#include <cstdint>
#include <functional>

#include "btree/RAMBTreeClass.h"
#include "core/GrowableBuffer.h"
#include "core/StatusCodes.h"
#include "DirectoryCopyStatusCodes.h"
#include "hfs/ExtentRecords.h"

class VolumeHandle;

// Where an HFS Plus volume sits inside its HFS wrapper (wrapped false: no wrapper).
struct WrapperGeometry {
  bool wrapped = false;
  uint64_t firstSector = 0;       // the sector of the wrapper's first allocation block
  uint32_t blockSize = 0;         // the wrapper's allocation block size in bytes
  uint16_t embeddedStartBlock = 0;
  uint16_t embeddedBlockCount = 0;
  // The same place in sectors of the device, as the volume handle keeps it; when
  // embeddedSectors is not 0 these are used and the block fields above are not.
  uint64_t embeddedStart = 0;
  uint64_t embeddedSectors = 0;
};

// Called once the complete copies are written and before the header is switched to them.
using CopyPhaseOneProc = std::function<void()>;

class DirectoryCopyClass {
 public:
  // The largest transfers the device takes, in bytes (0: no limit given).
  DirectoryCopyClass(uint64_t maxReadTransfer, uint64_t maxWriteTransfer);
  ~DirectoryCopyClass() = default;
  DirectoryCopyClass(const DirectoryCopyClass&) = delete;
  DirectoryCopyClass& operator=(const DirectoryCopyClass&) = delete;

  // Every call takes the volume's handle (every transfer goes through copies of its device), the rebuilt trees (attributes null when the
  // volume has none), the rebuilt allocation bitmap, the rebuilt volume header or master
  // directory block (512 bytes, host order; the engine changes some of its fields) and the
  // wrapper geometry.

  // Copies into the copies' extents (as PlanDirectorySpace placed them), the phase-one
  // callback, the switch header, the final trees and the final header. A cancel
  // (ProgressIsCancelRequested) is honoured until the header is switched: kUserCanceledErr with
  // the old directory untouched.
  StatusCode WriteDirectorySafely(VolumeHandle& volume, RAMBTreeClass* catalog, RAMBTreeClass* extents,
                                  RAMBTreeClass* attributes, const GrowableBuffer* bitmap, void* header,
                                  const WrapperGeometry& wrapper, const HFSPlusExtentRecord& catalogCopy,
                                  const HFSPlusExtentRecord& extentsCopy, const HFSPlusExtentRecord& attributesCopy,
                                  const CopyPhaseOneProc& copiesWritten);
  // Both headers on the disk marked inconsistent and not cleanly unmounted (each written
  // synchronously and read back), then the final trees straight over the old ones, then the
  // final header; only the completion update marks the volume clean.
  StatusCode WriteDirectoryInPlace(VolumeHandle& volume, RAMBTreeClass* catalog, RAMBTreeClass* extents,
                                   RAMBTreeClass* attributes, const GrowableBuffer* bitmap, void* header,
                                   const WrapperGeometry& wrapper);
  // The rebuilt allocation bitmap over the old one.
  StatusCode WriteVolumeBitmap(VolumeHandle& volume, RAMBTreeClass* catalog, RAMBTreeClass* extents,
                               RAMBTreeClass* attributes, const GrowableBuffer* bitmap, void* header,
                               const WrapperGeometry& wrapper);

  uint64_t MaxReadTransfer() const { return mMaxReadTransfer; }
  uint64_t MaxWriteTransfer() const { return mMaxWriteTransfer; }

 private:
  // The bytes one write may move.
  uint64_t WriteLimit() const;

  uint64_t mMaxReadTransfer = 0;
  uint64_t mMaxWriteTransfer = 0;
};
