// The write-back space plan: copies of the new trees placed in free space, and the fit checks
// of the trees and the bitmap against the extents the rebuilt header gives them.
#include "WriteBackSpacePlan.h"

#include <algorithm>
#include <vector>

#include "FreeExtentSearch.h"
#include "VolumeForkExtents.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

namespace {

// Plans room for copies of the rebuilt trees and checks whether the trees and the bitmap fit the
// places the rebuilt header gives them. Both jobs take the geometry from the header and the node
// size and count from each tree. PlanDirectorySpace looks for free extents in the bitmap and
// clears the planned bits again before it returns. CheckDirectoryFits measures the existing forks,
// following overflow records through the rebuilt extents tree, and stops at the first one that is
// too small.
struct TreeSize {
  uint32_t nodeSize = 0;
  uint32_t totalNodes = 0;
  uint64_t blocks = 0;
  uint32_t granularity = 0;
};

// A null tree gives all zeros, so a volume without an attributes tree adds nothing to the totals.
TreeSize SizeOf(BTreeAbstractClass* tree, uint32_t blockSize) {
  TreeSize s;
  if (!tree) return s;
  GetBTreeNodeSize(tree, &s.nodeSize);
  GetBTreeTotalNodes(tree, &s.totalNodes);
  // Rounds up to whole blocks: 5 nodes of 4096 bytes in 8192-byte blocks need (20480 + 8191) /
  // 8192 = 3.
  s.blocks = (uint64_t(s.totalNodes) * s.nodeSize + blockSize - 1) / blockSize;
  s.granularity = s.nodeSize / blockSize;
  return s;
}

// The highest bit of a byte is its lowest block: block 10 is mask 0x20 in byte 1. Nothing is
// checked against the bitmap's size, so the extents must lie inside it.
void ClearExtents(GrowableBuffer* bitmap, const HFSPlusExtentRecord& extents) {
  uint8_t* bits = bitmap->Data();
  for (const auto& e : extents)
    for (uint64_t b = e.startBlock; b < uint64_t(e.startBlock) + e.blockCount; ++b)
      bits[b >> 3] &= uint8_t(~(0x80u >> (b & 7)));
}

}  // namespace

bool PlanDirectorySpace(BTreeAbstractClass* catalog, BTreeAbstractClass* extents, BTreeAbstractClass* attributes,
                        GrowableBuffer* bitmap, const void* header, DirectoryCopyPlan* plan) {
  *plan = DirectoryCopyPlan{};
  if (!catalog || !extents || !bitmap || !header) return false;
  ProgressIdle();
  VolumeGeometry g;
  if (!VolumeGeometryOf(header, &g)) return false;
  TreeSize cat = SizeOf(catalog, g.blockSize);
  TreeSize ext = SizeOf(extents, g.blockSize);
  TreeSize attr = SizeOf(attributes, g.blockSize);
  // Set before any placement, so the caller learns the space needed even when no room is found.
  plan->sectorsNeeded = (cat.blocks + ext.blocks + attr.blocks) * g.blockSize / 512;
  // The searches take 32-bit block counts; a larger value would be cut by the casts below.
  if (cat.blocks > UINT32_MAX || ext.blocks > UINT32_MAX || attr.blocks > UINT32_MAX) return false;

  bool catalogPlaced = FindFreeExtents(0, uint32_t(cat.blocks), cat.granularity, *bitmap, g.totalBlocks, true,
                                       plan->catalog, g.extentsAllowed);
  // Placement stops at the first tree that finds no room, and the flags of the later ones stay
  // false.
  bool extentsPlaced = false;
  bool attributesPlaced = false;
  if (catalogPlaced) {
    extentsPlaced = FindFreeExtents(0, uint32_t(ext.blocks), ext.granularity, *bitmap, g.totalBlocks, true,
                                    plan->extents, g.extentsAllowed);
    if (attributes && extentsPlaced)
      attributesPlaced = FindFreeExtents(0, uint32_t(attr.blocks), attr.granularity, *bitmap, g.totalBlocks, true,
                                         plan->attributes, g.extentsAllowed);
  }
  // The copies are only planned: the bitmap written later must not hold them.
  ClearExtents(bitmap, plan->catalog);
  ClearExtents(bitmap, plan->extents);
  ClearExtents(bitmap, plan->attributes);
  // A missing attributes tree does not count against the plan.
  return catalogPlaced && extentsPlaced && (!attributes || attributesPlaced);
}

namespace {

// The sectors of a fork: its extents in the header, then overflow records of the rebuilt
// extents tree, as CollectForkExtents finds them; *sectors also on a failure.
StatusCode ForkSectors(BTreeAbstractClass* extentsTree, const VolumeGeometry& g, const HFSPlusExtentRecord& first,
                       uint32_t fileID, uint64_t byteLimit, uint64_t blockLimit, bool notFoundFails,
                       uint64_t* sectors) {
  std::vector<HFSPlusExtentDescriptor> extents;
  StatusCode status = CollectForkExtents(extentsTree, g, first, fileID, byteLimit, blockLimit, notFoundFails, &extents);
  *sectors = ExtentBlocks(extents) * g.blockSize / 512;
  return status;
}

// Counts whole nodes only: 100 sectors with 4096-byte nodes hold 100 / 8 = 12. The minimum of 1
// avoids dividing by zero for a node size under 512.
bool Holds(uint64_t sectors, BTreeAbstractClass* tree) {
  uint32_t nodeSize = 0, totalNodes = 0;
  GetBTreeNodeSize(tree, &nodeSize);
  GetBTreeTotalNodes(tree, &totalNodes);
  uint32_t sectorsPerNode = std::max<uint32_t>(nodeSize / 512, 1);
  return sectors / sectorsPerNode >= totalNodes;
}

}  // namespace

// A tree that does not fit is a normal answer, kNoErr with *fits false. After a failed status
// *fits may still hold an earlier step's answer, so the status is looked at first.
StatusCode CheckDirectoryFits(BTreeAbstractClass* catalog, BTreeAbstractClass* extents,
                              BTreeAbstractClass* attributes, const GrowableBuffer* bitmap, const void* header,
                              bool* fits) {
  *fits = false;
  VolumeGeometry g;
  if (!catalog || !extents || !bitmap || !header || !VolumeGeometryOf(header, &g)) return kParamErr;
  const uint8_t* h = static_cast<const uint8_t*>(header);

  // Extents file: only the header's extents.
  HFSPlusExtentRecord record = HeaderForkExtents(h, g.isHFSPlus, vhdr::kExtentsFile, mdb::kXTExtRec);
  uint64_t sectors = 0;
  // The extents file cannot describe its own overflow, so the header's record is all it has.
  for (size_t i = 0; i < g.extentsAllowed; ++i) sectors += uint64_t(record[i].blockCount) * g.blockSize / 512;
  *fits = Holds(sectors, extents);
  if (!*fits) return kNoErr;

  // Catalog file.
  record = HeaderForkExtents(h, g.isHFSPlus, vhdr::kCatalogFile, mdb::kCTExtRec);
  uint64_t size = g.isHFSPlus ? LoadU64(h + vhdr::kCatalogFile + hfsplusfork::kLogicalSize) : LoadU32(h + mdb::kCTFlSize);
  // The fork's extents are followed until they cover its logical size; a missing overflow record
  // just ends the count.
  if (StatusCode status = ForkSectors(extents, g, record, hfsid::kCatalogFileID, size, 0, false, &sectors);
      status != kNoErr)
    return status;
  *fits = Holds(sectors, catalog);
  if (!*fits) return kNoErr;

  // Attributes file.
  if (attributes && g.isHFSPlus) {
    record = HeaderForkExtents(h, true, vhdr::kAttributesFile, 0);
    size = LoadU64(h + vhdr::kAttributesFile + hfsplusfork::kLogicalSize);
    if (StatusCode status = ForkSectors(extents, g, record, hfsid::kAttributesFileID, size, 0, false, &sectors);
        status != kNoErr)
      return status;
    *fits = Holds(sectors, attributes);
    if (!*fits) return kNoErr;
  }

  // Bitmap.
  uint64_t bitmapSectors = (uint64_t(bitmap->Size()) + 511) / 512;
  // On HFS the bitmap is no file but lies between its start sector and the first allocation block:
  // sectors 3 and 16 leave room for 13. A reversed pair gives 0 instead of wrapping.
  if (!g.isHFSPlus) {
    uint64_t room = LoadU16(h + mdb::kAlBlSt) >= LoadU16(h + mdb::kVBMSt)
                        ? uint64_t(LoadU16(h + mdb::kAlBlSt)) - LoadU16(h + mdb::kVBMSt)
                        : 0;
    *fits = room >= bitmapSectors;
    return kNoErr;
  }
  record = HeaderForkExtents(h, true, vhdr::kAllocationFile, 0);
  // This fork is measured by its block total, and here a missing overflow record is an error. Zero
  // is handled apart, because a block limit of 0 would switch to the byte limit.
  uint64_t forkBlocks = LoadU32(h + vhdr::kAllocationFile + hfsplusfork::kTotalBlocks);
  StatusCode status = kNoErr;
  if (forkBlocks != 0)
    status = ForkSectors(extents, g, record, hfsid::kAllocationFileID, 0, forkBlocks, true, &sectors);
  else
    sectors = 0;
  *fits = sectors >= bitmapSectors;
  return status;
}
