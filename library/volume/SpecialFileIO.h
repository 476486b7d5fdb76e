// A volume's geometry as its header gives it, allocation-block extents as 512-byte sectors,
// forks mapped into files of disk extents (inline extents, then the extents overflow tree),
// and the special files of a volume (catalog, extents overflow, allocation, attributes) opened
// as DiskFileIOClass objects and as on-disk B-trees.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "volume/DiskFileBTreeClass.h"
#include "volume/DiskFileIOClass.h"
#include "hfs/ExtentRecords.h"
#include "core/StatusCodes.h"
#include "volume/VolumeHeaderLocation.h"

// Block size and counts of a volume: from an HFS Plus or HFSX header (blockSize, totalBlocks,
// freeBlocks) or an HFS master directory block (drAlBlkSiz, drNmAlBlks, drFreeBks and the first
// allocation block's sector drAlBlSt, which HFS sector numbers are relative to).
struct VolumeGeometry {
  bool isHFSPlus = false;
  uint32_t blockSize = 0;
  uint32_t totalBlocks = 0;
  uint32_t freeBlocks = 0;
  uint16_t firstBlockSector = 0;  // HFS only
  uint64_t SectorsPerBlock() const { return blockSize / 512; }
};

// 0; kParamErr for a missing header, a signature other than 'BD', 'H+' and 'HX', or a block size
// that is 0 or not a multiple of 512.
StatusCode GetVolumeGeometry(const VolumeInfoBlock* header, VolumeGeometry* geometry);

// One allocation-block extent as sectors of the device: start = base + startBlock x
// (blockSize / 512) (plus drAlBlSt on HFS), count = blockCount x (blockSize / 512).
void HFSPlusExtentToSectors(const VolumeInfoBlock* header, uint64_t baseSector,
                            const HFSPlusExtentDescriptor& extent, DiskExtent* out);
void HFSExtentToSectors(const VolumeInfoBlock* header, uint64_t baseSector, const HFSExtentDescriptor& extent,
                        DiskExtent* out);

// A fork to map: its inline extents (HFS records widened to 8 with the last 5 empty), its file
// ID and fork type (0 data, 0xFF resource) for the overflow look-up, and how far to map.
struct ForkToMap {
  uint32_t fileID = 0;
  uint8_t forkType = 0;
  HFSPlusExtentRecord extents{};
  // Allocation blocks the fork owns: overflow records are looked up while fewer are mapped.
  uint64_t totalBlocks = 0;
  // With a value, the sectors mapped never exceed this many bytes rounded up to sectors.
  std::optional<uint64_t> clipBytes;
};

// Hands each extent of the fork, in file order, to append (first: the extent that opens the file).
// The inline extents come first, up to the first with a block count of 0; then, with an extents
// tree, the overflow records with the key {fork type, file ID, blocks mapped so far}, while fewer
// than totalBlocks are mapped and until a key is not found (kBTRecordNotFoundErr ends the mapping successfully).
// Every extent must lie inside the volume (start + count <= total blocks), and an overflow record
// must add blocks: kBTInvalidNodeErr otherwise. The first failure of append or of the tree is
// returned. *blocksMapped (optional) receives the allocation blocks mapped.
using AppendExtentProc = std::function<StatusCode(const DiskExtent& extent, bool first)>;
StatusCode MapForkExtents(const VolumeInfoBlock* header, uint64_t baseSector, const ForkToMap& fork,
                          BTreeAbstractClass* extentsTree, const AppendExtentProc& append,
                          uint64_t* blocksMapped);

// The special files of a volume as files of disk extents, mapped to their logical size, on the
// device (a volume handle's, read through copies of it; journal overlay off): HFS Plus from the header's fork data (catalog, allocation and
// attributes files with their overflow extents from extentsTree when one is given); HFS from
// drCTExtRec and drCTFlSize, drXTExtRec and drXTFlSize, and the bitmap sectors 3 .. drAlBlSt
// (base + 3, drAlBlSt - 3 sectors). The extents file never looks up overflow records. kParamErr for
// missing arguments, a bad geometry, or an attributes file asked of an HFS volume; the
// mapping's statuses.
StatusCode OpenCatalogFileIO(const VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                             BTreeAbstractClass* extentsTree, DiskFileIOClass* file);
StatusCode OpenExtentsFileIO(const VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                             DiskFileIOClass* file);
StatusCode OpenAllocationFileIO(const VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                                BTreeAbstractClass* extentsTree, DiskFileIOClass* file);
StatusCode OpenAttributesFileIO(const VolumeInfoBlock* header, uint64_t baseSector, const DiskDevice& device,
                                BTreeAbstractClass* extentsTree, DiskFileIOClass* file);

// True when the HFS Plus header names an attributes file (its fork has blocks).
bool HasAttributesFile(const VolumeInfoBlock* header);

// Attaches the tree of a special file (3 extents, 4 catalog, 8 attributes) to its open file and
// opens it with the volume kind's node check and key order: a catalog is opened first without
// an order, then with the order its header's key compare type names (binary for 0xBC,
// case-folding otherwise; the HFS order on HFS). The tree is closed again on failure.
StatusCode OpenSpecialFileTree(DiskFileIOClass* file, DiskFileBTreeClass* tree, uint32_t fileID, bool isHFSPlus);
