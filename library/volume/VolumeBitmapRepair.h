// Repairing the allocation bitmap of an unmounted HFS or HFS Plus volume so that every block
// in use is marked, optionally after freeing the blocks of one file.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"
#include "hfs/ExtentRecords.h"
#include "io/DiskDevice.h"
#include "volume/VolumeHeaderLocation.h"

// Opens the volume's extents, catalog, attributes (HFS Plus) and allocation files on the device
// from the header (host order; the volume starts at baseSector) and reads the bitmap. With a
// file to free (fileIDToFree not 0), that file's forks are emptied in its catalog record and
// its overflow extent records deleted, their blocks cleared first. Then the blocks of every
// catalog fork, every overflow extent record, the attributes' fork data and extent records and
// the special files (with the reserved areas at both ends of an HFS Plus volume) are set. A
// bitmap that changed is written back, after every pass succeeded. The free blocks are counted
// afresh into the header copy, which the caller writes back. Outputs: whether any bit changed,
// and whether the free count differs from the header's value before.
//
// Only allocations are added: a block is cleared only for the file being freed, and blocks it
// shared with another file stay marked because the others are marked after it.
//
// kVolumeMountedErr when the volume is mounted; kParamErr for missing arguments or an unusable header; the
// statuses of the trees, the lookups and the file I/O.
// The files read and write through copies of the device (a volume handle's); an image file
// opened in this process is not mounted by the system, and is not checked.
StatusCode RepairVolumeBitmap(VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                              bool* bitmapChanged, bool* freeCountChanged, uint32_t fileIDToFree);

// The same repair without a file to free, where released extents (blocks a file has stopped
// using after its data was copied elsewhere) are cleared first; every owner is marked after
// that, so that a released block another owner still uses stays allocated.
StatusCode RepairVolumeBitmapReleasing(VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                                       const HFSPlusExtentDescriptor* released, size_t releasedCount,
                                       bool* bitmapChanged, bool* freeCountChanged);
