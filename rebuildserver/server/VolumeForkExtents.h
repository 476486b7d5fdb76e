// The extents of a special file on a volume being written back: the geometry the rebuilt header
// gives (block size, total blocks, extents per record), the extent record its fork holds in the
// header, and the whole list of its extents with the overflow records of the rebuilt extents tree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "btree/BTreeAbstractClass.h"
#include "core/StatusCodes.h"
#include "hfs/ExtentRecords.h"

struct VolumeGeometry {
  uint32_t blockSize = 0;
  uint32_t totalBlocks = 0;
  uint32_t extentsAllowed = 0;  // 8 for HFS Plus, 3 for HFS
  bool isHFSPlus = false;
};

// From an HFS master directory block or an HFS Plus / HFSX volume header in host order; false
// for another signature or a block size that is not a whole number of sectors.
bool VolumeGeometryOf(const void* header, VolumeGeometry* geometry);

// The extent record a fork has in the header: HFS Plus the fork data at hfsPlusFork, HFS the
// 16-bit record at hfsRecord (widened; the last five extents empty).
HFSPlusExtentRecord HeaderForkExtents(const void* header, bool isHFSPlus, size_t hfsPlusFork, size_t hfsRecord);

// Every extent of a fork in order: those of its first record up to the first empty one, then
// those of its overflow records in the extents tree (key forms of the data fork of fileID at
// the blocks found so far), until the blocks reach blockLimit (when not 0) or blocks x block
// size reach byteLimit. A record that is not found ends the list, or with notFoundFails is
// returned as a failure (the list then holds what was found). Other search failures are returned.
StatusCode CollectForkExtents(BTreeAbstractClass* extentsTree, const VolumeGeometry& geometry,
                              const HFSPlusExtentRecord& first, uint32_t fileID, uint64_t byteLimit,
                              uint64_t blockLimit, bool notFoundFails, std::vector<HFSPlusExtentDescriptor>* extents);

// The sum of the extents' blocks.
uint64_t ExtentBlocks(const std::vector<HFSPlusExtentDescriptor>& extents);
