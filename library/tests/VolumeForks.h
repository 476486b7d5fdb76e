// Test-only look-up of the forks of a volume image's files, as disk extents in 512-byte
// sectors, and placing a volume image into a GUID-partitioned disk image.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "DiskFileIOClass.h"
#include "SpecialFileTrees.h"

namespace bwtest {

struct VolumeFork {
  uint32_t fileID = 0;
  uint64_t logicalSize = 0;
  std::vector<DiskExtent> extents;   // from the catalog record's own extents
};

// The extents of a header's special file, in sectors of the volume.
std::vector<DiskExtent> SpecialFileExtents(const VolumeLayout& layout, const SpecialFile& file);
// The data forks of every file record of an HFS Plus volume image's catalog.
std::vector<VolumeFork> DataForks(const std::string& image);

// Writes a GUID-partitioned disk image holding the volume image as partition 1, starting at
// sector 2048; returns that start sector.
uint64_t MakePartitionedImage(const std::string& diskPath, const std::string& volumePath);

}  // namespace bwtest
