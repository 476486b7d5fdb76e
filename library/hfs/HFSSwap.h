// Conversion of HFS and HFS Plus structures between disk (big-endian) and host byte order, in
// place, with validation of what is converted: keys, catalog, extents and attributes records,
// whole B-tree nodes, the HFS master directory block, the HFS Plus volume header, resource-fork
// map entries. Each kind has its header beside its source (HFSKeySwap.h, HFSRecordSwap.h,
// BTreeNodeSwap.h, VolumeHeaderSwap.h); this one gathers them with the directions they share.
//
// Direction 0 is disk to host (lengths are swapped before they are used), 1 host to disk (lengths
// are read before they are swapped). Results: 0, kBTInvalidNodeErr malformed or too short,
// kInvalidArgumentErr bad direction. After a failure a structure may be partly swapped; callers
// that need the bytes as found work on copies.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

constexpr int32_t kSwapDiskToHost = 0;
constexpr int32_t kSwapHostToDisk = 1;

#include "hfs/BTreeNodeSwap.h"
#include "hfs/HFSKeySwap.h"
#include "hfs/HFSRecordSwap.h"
#include "hfs/VolumeHeaderSwap.h"
