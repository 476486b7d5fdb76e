// The header and B-tree file sectors of a volume image, read through the library's volume
// header location and special-file mapping on a read-only loop device.
#include "VolumeLayout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "CatalogView.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/SpecialFileIO.h"

namespace hfsfixture {

const char* TreeFileName(TreeFile file) {
  switch (file) {
    case TreeFile::Catalog: return "catalog";
    case TreeFile::Extents: return "extents";
    case TreeFile::Attributes: return "attributes";
  }
  return "?";
}

uint64_t TreeFileMap::ImageOffset(uint32_t node, uint32_t offset) const {
  const uint64_t fileByte = uint64_t(node) * nodeSize + offset;
  const uint64_t sector = fileByte / 512;
  if (sector >= sectorOffsets.size() || sectorOffsets[sector] == kUnmappedSector)
    throw std::runtime_error(std::string("byte outside the mapped ") + TreeFileName(file) + " file");
  return sectorOffsets[sector] + fileByte % 512;
}

const TreeFileMap* VolumeLayout::Tree(TreeFile file) const {
  switch (file) {
    case TreeFile::Catalog: return &catalog;
    case TreeFile::Extents: return &extents;
    case TreeFile::Attributes: return attributes ? &*attributes : nullptr;
  }
  return nullptr;
}

namespace {

using OpenProc = StatusCode (*)(const VolumeInfoBlock*, uint64_t, const char*, BTreeAbstractClass*, DiskFileIOClass*);

StatusCode OpenExtents(const VolumeInfoBlock* header, uint64_t base, const char* device, BTreeAbstractClass*,
                       DiskFileIOClass* file) {
  return OpenExtentsFileIO(header, base, device, file);
}

// The file's sectors as image offsets, up to its logical size, and its node size from the
// header node (a classic HFS tree always has 512-byte nodes).
TreeFileMap MapTreeFile(ImageVolume& volume, TreeFile which, OpenProc open, uint64_t logicalSize,
                        const std::string& image) {
  DiskFileIOClass file;
  const StatusCode err = open(volume.Trees().Header(), volume.Trees().EmbeddedOffset(), volume.DeviceName().c_str(),
                              volume.Trees().Extents(), &file);
  if (err != kNoErr)
    throw std::runtime_error(std::string("cannot map the ") + TreeFileName(which) + " file (status " +
                             std::to_string(err) + ")");
  TreeFileMap map;
  map.file = which;
  const uint64_t sectors = std::min<uint64_t>(file.GetSectorCount(), logicalSize / 512);
  map.sectorOffsets.reserve(sectors);
  for (uint64_t s = 0; s < sectors; ++s) {
    const uint64_t disk = file.DiskSectorOf(s);
    map.sectorOffsets.push_back(disk == kHoleSector ? kUnmappedSector : disk * 512);
  }
  if (!volume.IsHFSPlus()) {
    map.nodeSize = 512;
  } else {
    if (map.sectorOffsets.empty() || map.sectorOffsets[0] == kUnmappedSector)
      throw std::runtime_error(std::string("the ") + TreeFileName(which) + " file has no header node");
    uint8_t first[512];
    ImageFile(image, false).Read(map.sectorOffsets[0], first, sizeof first);
    map.nodeSize = LoadBE16(first + bthdr::kNodeSize);
    if (map.nodeSize < 512 || map.nodeSize > 32768 || (map.nodeSize & (map.nodeSize - 1)) != 0)
      throw std::runtime_error(std::string("the ") + TreeFileName(which) + " file's node size " +
                               std::to_string(map.nodeSize) + " is not usable");
  }
  map.nodeCount = uint32_t(std::min<uint64_t>(sectors * 512 / map.nodeSize, UINT32_MAX));
  return map;
}

}  // namespace

VolumeLayout ReadVolumeLayout(const std::string& image) {
  ImageVolume volume(image);
  VolumeLayout layout;
  const VolumeInfoBlock* header = volume.Trees().Header();
  layout.isHFSPlus = volume.IsHFSPlus();
  layout.headerOffset = (uint64_t(volume.Trees().EmbeddedOffset()) + kPrimaryHeaderSector) * 512;
  VolumeGeometry geometry;
  if (GetVolumeGeometry(header, &geometry) != kNoErr) throw std::runtime_error("the volume header's geometry is unusable");
  layout.blockSize = geometry.blockSize;
  layout.totalBlocks = geometry.totalBlocks;
  const uint8_t* h = header->bytes;
  if (layout.isHFSPlus) {
    layout.catalog = MapTreeFile(volume, TreeFile::Catalog, OpenCatalogFileIO,
                                 LoadU64(h + vhdr::kCatalogFile + hfsplusfork::kLogicalSize), image);
    layout.extents = MapTreeFile(volume, TreeFile::Extents, OpenExtents,
                                 LoadU64(h + vhdr::kExtentsFile + hfsplusfork::kLogicalSize), image);
    if (HasAttributesFile(header))
      layout.attributes = MapTreeFile(volume, TreeFile::Attributes, OpenAttributesFileIO,
                                      LoadU64(h + vhdr::kAttributesFile + hfsplusfork::kLogicalSize), image);
  } else {
    layout.catalog = MapTreeFile(volume, TreeFile::Catalog, OpenCatalogFileIO, LoadU32(h + mdb::kCTFlSize), image);
    layout.extents = MapTreeFile(volume, TreeFile::Extents, OpenExtents, LoadU32(h + mdb::kXTFlSize), image);
  }
  return layout;
}

ImageFile::ImageFile(const std::string& path, bool writable) {
  mFd = open(path.c_str(), writable ? O_RDWR : O_RDONLY);
  if (mFd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
}

ImageFile::~ImageFile() {
  if (mFd >= 0) close(mFd);
}

void ImageFile::Read(uint64_t offset, void* buffer, size_t size) const {
  if (pread(mFd, buffer, size, off_t(offset)) != ssize_t(size))
    throw std::runtime_error("cannot read the image at byte " + std::to_string(offset));
}

void ImageFile::Write(uint64_t offset, const void* buffer, size_t size) {
  if (pwrite(mFd, buffer, size, off_t(offset)) != ssize_t(size))
    throw std::runtime_error("cannot write the image at byte " + std::to_string(offset));
}

void ImageFile::Sync() {
  if (fsync(mFd) != 0) throw std::runtime_error(std::string("cannot flush the image: ") + std::strerror(errno));
}

std::vector<uint8_t> ImageFile::ReadNode(const TreeFileMap& map, uint32_t node) const {
  std::vector<uint8_t> bytes(map.nodeSize);
  for (uint32_t at = 0; at < map.nodeSize; at += 512) Read(map.ImageOffset(node, at), bytes.data() + at, 512);
  return bytes;
}

void ImageFile::WriteNode(const TreeFileMap& map, uint32_t node, const std::vector<uint8_t>& bytes) {
  for (uint32_t at = 0; at < map.nodeSize; at += 512) Write(map.ImageOffset(node, at), bytes.data() + at, 512);
}

}  // namespace hfsfixture
