// Giving one file of an unmounted volume blocks of its own: each fork's blocks copied into free
// runs of the volume with verified raw transfers, then the file's record (and its overflow
// extent records) pointed at the copies, everything else of the file kept.
#pragma once
#include <cstdint>
#include <vector>

#include "BuildFindings.h"
#include "OfflineVolume.h"
#include "VerifiedCopyIO.h"

// What a duplication did and what it left to the bitmap repair that follows.
struct FileDuplicationResult {
  bool isSymlink = false;                 // the file record is a symbolic link
  // The blocks the file used before and the ones placed for it: the bitmap repair that follows
  // clears them and sets them again for their owners.
  std::vector<BuilderExtent> released;
};

// Duplicates the file record with that CNID (a file of either kind; a symbolic link keeps its
// target in its data fork like any file). Nothing is written before free space for every fork
// is found (kNoSpaceErrno otherwise); the old blocks are never written nor freed here. kParamErr
// for a record that is not a file, kBTInvalidNodeErr for fork data that does not fit the volume,
// kVerifyMismatchErr for transfers that disagree; the statuses of the trees and the device.
StatusCode DuplicateFileOffline(OfflineVolumeClass& volume, uint32_t cnid, CopyBuffers& buffers,
                                FileDuplicationResult* result);
