// The sector map of a preview disk: for every sector of the original device, whether the
// preview reads it from the original, as zeros, or from this process's memory (the rebuilt
// volume header, allocation bitmap, extents, catalog and attributes trees). Also the byte
// offset, on the device, of the root folder's Finder flags, which the preview patches, and
// the sizing of the rebuilt trees to their forks before they are mapped, with their trimming
// after the preview has gone.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "btree/RAMBTreeClass.h"
#include "core/GrowableBuffer.h"
#include "core/StatusCodes.h"
#include "protocol/PreviewCommands.h"
#include "volume/VolumeHandle.h"

// The map could not be built.
constexpr StatusCode kPreviewMapErr = 2307;

using PreviewSectorBuffer = std::array<uint8_t, 512>;

struct PreviewMapInput {
  uint64_t deviceSectors = 0;
  // The rebuilt volume header or master directory block, host order (512 bytes).
  const uint8_t* header = nullptr;
  // The HFS wrapper's master directory block, host order (162 bytes), for a wrapped volume.
  const uint8_t* wrapperMDB = nullptr;
  bool wrapped = false;
  uint32_t wrapperFirstSector = 0;  // the wrapper's first allocation-block sector
  uint32_t wrapperBlockSize = 0;    // bytes
  uint16_t embedStartBlock = 0;     // the embedded volume's extent in the wrapper
  uint16_t embedBlockCount = 0;
  RAMBTreeClass* extentsTree = nullptr;
  RAMBTreeClass* catalogTree = nullptr;
  RAMBTreeClass* attributesTree = nullptr;  // optional
  const GrowableBuffer* bitmap = nullptr;
  // The header keeps its journal fields (a locked original whose journal is inside the
  // volume reads the same journal).
  bool keepJournal = false;
};

struct PreviewMap {
  // The records, without the terminating one, ascending and contiguous from sector 0.
  std::vector<PreviewExtentRecord64> records;
  // Byte offset on the device of the high byte of the root folder's Finder flags; 0: none.
  uint64_t previewPatchOffset = 0;
  // What memory records point into besides the trees and the bitmap: they never move while
  // this lives.
  std::unique_ptr<PreviewSectorBuffer> headerBuffer;
  std::unique_ptr<PreviewSectorBuffer> wrapperBuffer;
};

// The wrapper fields of the input from the wrapper the volume's handle found: wrapped, the
// wrapper's first allocation-block sector and block size, and the embedded extent in the
// wrapper's blocks. Without a wrapper they are all cleared.
void SetPreviewWrapper(const EmbeddedVolumeGeometry& wrapper, PreviewMapInput* input);

// The volume of the header is HFS Plus or HFSX (else plain HFS, 'BD').
bool PreviewHeaderIsHFSPlus(const uint8_t* header);

// Grows each rebuilt tree (extents, catalog, attributes when there is one) to the node count
// its fork in the header holds, so that the map covers each whole fork, and keeps the trees
// in host order. The first failure is returned. Nodes beyond what the tree stores read as
// zeros, as a written-back tree's free nodes do.
StatusCode SizePreviewTrees(const PreviewMapInput& input);

// Builds the map; kPreviewMapErr (logged with the cause) on any failure, kMemFullErr when
// memory runs out. The trees must be in host order.
StatusCode BuildPreviewMap(const PreviewMapInput& input, PreviewMap* map);

// Puts the trees into disk byte order for the preview (after the map, before the start).
StatusCode PreparePreviewTrees(const PreviewMapInput& input);

// After the preview has gone: trims each tree's unused nodes again (keeping at least one
// allocation block of nodes). The first failure is returned; the trees stay in disk order.
StatusCode RestorePreviewTrees(const PreviewMapInput& input);
