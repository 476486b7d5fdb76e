// Where a volume image keeps its own header and the nodes of its B-tree files (catalog,
// extents overflow, attributes): every 512-byte sector of each file as a byte offset in the
// image, found through the volume header (an HFS wrapper's inner volume included) and the
// files' extents, the catalog's and attributes file's overflow extents included. Read once,
// while the volume is intact; the damage maker then edits the image file by these offsets.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hfsfixture {

enum class TreeFile { Catalog, Extents, Attributes };
const char* TreeFileName(TreeFile file);  // "catalog", "extents", "attributes"

constexpr uint64_t kUnmappedSector = ~uint64_t{0};

// One B-tree file of the volume.
struct TreeFileMap {
  TreeFile file = TreeFile::Catalog;
  std::vector<uint64_t> sectorOffsets;  // image byte offset of each sector of the file (kUnmappedSector in a hole)
  uint32_t nodeSize = 0;                // from the header node (512 on classic HFS)
  uint32_t nodeCount = 0;               // whole nodes the mapped sectors hold
  // The image byte offset of byte `offset` of node `node`.
  uint64_t ImageOffset(uint32_t node, uint32_t offset) const;
};

struct VolumeLayout {
  bool isHFSPlus = false;
  uint64_t headerOffset = 0;    // image byte offset of the volume's own header (HFS: master directory block)
  uint32_t blockSize = 0;
  uint32_t totalBlocks = 0;
  TreeFileMap catalog;
  TreeFileMap extents;
  std::optional<TreeFileMap> attributes;  // HFS Plus with an attributes file only
  const TreeFileMap* Tree(TreeFile file) const;
};

// Throws std::runtime_error when the image cannot be opened as a volume or a file's map is
// unusable.
VolumeLayout ReadVolumeLayout(const std::string& image);

// The image file, read and written at byte offsets; throws std::runtime_error on failure.
class ImageFile {
 public:
  ImageFile(const std::string& path, bool writable);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  void Read(uint64_t offset, void* buffer, size_t size) const;
  void Write(uint64_t offset, const void* buffer, size_t size);
  void Sync();
  std::vector<uint8_t> ReadNode(const TreeFileMap& map, uint32_t node) const;
  void WriteNode(const TreeFileMap& map, uint32_t node, const std::vector<uint8_t>& bytes);

 private:
  int mFd = -1;
};

}  // namespace hfsfixture
