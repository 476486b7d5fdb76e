// The B-tree special files of a volume image, found through the volume header (HFS Plus) or the
// master directory block (HFS) at byte 1024 and read or written through their extents.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bwtest {

struct SpecialFile {
  uint32_t fileID = 0;
  uint64_t logicalSize = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // byte offset and length in the image
  bool Present() const { return logicalSize > 0; }
};

struct VolumeFiles {
  bool hfsPlus = true;
  uint32_t blockSize = 0;
  SpecialFile extents;
  SpecialFile catalog;
  SpecialFile attributes;  // HFS Plus only
};

// Throws when byte 1024 holds neither an HFS Plus or HFSX header nor an HFS master block.
VolumeFiles FindSpecialFiles(const std::string& image);
std::string ReadSpecialFile(const std::string& image, const SpecialFile& file);
// Writes bytes (the file's logical length) back where the file lives.
void WriteSpecialFile(const std::string& image, const SpecialFile& file, const std::string& bytes);

}  // namespace bwtest
