// Test-only reading of the B-tree special files of an HFS or HFS Plus volume image: the files
// are found through the volume header (or master directory block), the nodes read with the
// byte-order helpers, and the keys of leaf records handed out in host order for the key orders.
// It reads whole images into memory and throws on anything it does not expect; the writer puts
// a rebuilt special file back over the same extents.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bwtest {

struct FileExtent {
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
};

struct SpecialFile {
  uint64_t logicalSize = 0;
  std::vector<FileExtent> extents;  // only the header's own extents (no overflow records)
};

struct VolumeLayout {
  bool hfsPlus = false;
  uint16_t signature = 0;        // 'H+', 'HX' or 'BD'
  uint32_t blockSize = 0;
  uint64_t firstBlockOffset = 0;  // byte offset of allocation block 0
  SpecialFile extentsFile, catalogFile, attributesFile;
};

struct BTreeHeader {
  uint16_t depth = 0;
  uint32_t rootNode = 0;
  uint32_t leafRecords = 0;
  uint32_t firstLeafNode = 0;
  uint32_t lastLeafNode = 0;
  uint16_t nodeSize = 0;
  uint16_t maxKeyLength = 0;
  uint32_t totalNodes = 0;
  uint32_t freeNodes = 0;
  uint8_t keyCompareType = 0;
  uint32_t attributes = 0;
};

enum class TreeKind { Catalog, Extents, Attributes };

VolumeLayout ReadVolumeLayout(const std::string& image);
// The bytes of a special file (its logical size), from the extents the header names.
std::string ReadSpecialFile(const std::string& image, const VolumeLayout& layout, const SpecialFile& file);
// Writes bytes (at most the logical size) over the extents of a special file in the image file.
void WriteSpecialFile(const std::string& imagePath, const VolumeLayout& layout, const SpecialFile& file,
                      const std::string& bytes);
BTreeHeader ParseBTreeHeader(const std::string& treeFile);
// The records of every leaf node, in leaf-chain order, as they are on disk. Checks the chain
// against the header (kinds, heights, record counts, offsets) and throws where it is broken.
std::vector<std::string> LeafRecords(const std::string& treeFile, const BTreeHeader& header);
// The key of a leaf record converted to host order, in the layout the key orders read.
std::vector<uint8_t> HostKey(const std::string& record, TreeKind kind, bool hfsPlus);

}  // namespace bwtest
