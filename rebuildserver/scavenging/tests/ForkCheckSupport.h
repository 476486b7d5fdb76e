// What the hard-link and resource-fork check tests share: an HFS Plus image made by
// mkfs.hfsplus whose free blocks receive fork bytes written here, file records of the builder's
// working catalog whose forks lie there, resource forks in the Resource Manager layout, and
// file and inode records of hard links.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "BuilderTestSupport.h"
#include "TempDir.h"

namespace forkchecktest {

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kTotalBlocks = 2048;  // 8 MiB
constexpr uint32_t kVolumeCreateDate = 0xC0FFEE01;

// The image and the blocks handed out so far (from the second half of the volume, which
// mkfs.hfsplus leaves free).
class ForkImage {
 public:
  ForkImage();
  const std::string& Path() const { return mPath; }
  // Writes bytes into fresh blocks and sets the fork data (80 bytes, host order) to them, with
  // logicalSize (the byte count when -1) as its logical size.
  void PlaceFork(const std::string& bytes, uint8_t* forkData, uint64_t logicalSize = ~uint64_t{0});
  // Where a fork placed here lies in the image, in bytes.
  uint64_t ForkOffset(const uint8_t* forkData) const;

 private:
  bwtest::TempDir mDir;
  std::string mPath;
  uint32_t mNextBlock = kTotalBlocks / 2;
};

// A TestVolume header that describes the image, with its creation date.
void DescribeImage(buildertest::TestVolume& volume);

struct Resource {
  uint32_t type;
  int16_t id;
  std::string data;
};
// A resource fork holding the resources, grouped by type in the order given.
std::string ResourceFork(const std::vector<Resource>& resources);

// Link and inode records (host order).
std::vector<uint8_t> FileLinkRecord(uint32_t cnid, uint32_t inodeNumber, uint32_t createDate, bool chainFlag = true);
std::vector<uint8_t> DirLinkRecord(uint32_t cnid, uint32_t inodeNumber, uint32_t createDate, bool chainFlag = true);
std::vector<uint8_t> FileInodeRecord(uint32_t cnid, uint32_t linkCount);

}  // namespace forkchecktest
