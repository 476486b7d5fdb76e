// Test-only look-up of the forks of a volume image's files, as disk extents in 512-byte
// sectors, placing a volume image into a GUID-partitioned disk image, and the read-only devices
// through which tests reach a volume.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "volume/DiskFileIOClass.h"
#include "LoopDevice.h"
#include "SpecialFileTrees.h"
#include "TempDir.h"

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

// A disk image whose partition 1 (GUID partition table, unique UUID as given, 1 MiB from sector
// 2048) starts with the journal's bytes, attached with its partitions: a journal on another
// device, found by its UUID.
class JournalPartition {
 public:
  JournalPartition(const std::string& diskImage, const std::string& uuid, const std::string& journal);
  const std::string& Name() const { return mName; }   // the partition's kernel name

 private:
  std::unique_ptr<LoopDevice> mDisk;
  std::string mName;
};

// Opens file on the device with the extents (journal overlay off).
StatusCode OpenWith(DiskFileIOClass& file, const std::string& device, const std::vector<DiskExtent>& extents);

// How a volume is reached: the volume image on a loop device, the volume as a partition of a
// disk image, or the volume image on a device with 4096-byte sectors.
enum class Route { LoopDevice, DiskImagePartition, Sector4096 };

struct RouteCase {
  const char* name;
  Route route;
};

constexpr RouteCase kRoutes[] = {
    {"volume image on a loop device", Route::LoopDevice},
    {"partition of a disk image", Route::DiskImagePartition},
    {"device with 4096-byte sectors", Route::Sector4096},
};

// A read-only device holding the volume by the chosen route.
class VolumeDevice {
 public:
  VolumeDevice(const std::string& volume, Route route, const TempDir& dir);
  const std::string& Name() const { return mName; }

 private:
  std::unique_ptr<LoopDevice> mLoop;
  std::string mName;
};

}  // namespace bwtest
