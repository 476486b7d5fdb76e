// The header and B-tree file sectors of a volume image, read through the library's volume
// header location and special-file mapping on a read-only loop device.
#include "VolumeLayout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "LoopDevice.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"
#include "volume/VolumeHandle.h"
#include "volume/SpecialFileIO.h"  // the special files as DiskFileIOClass objects and B-trees

namespace hfsfixture {

// Works out where the sectors of each B-tree file lie in a volume image, and reads and writes
// whole nodes through that map. ReadVolumeLayout attaches the image to a read-only loop device,
// finds the volume's own header, and opens the extents tree before the files that may need it.
// MapTreeFile then records every 512-byte sector of a file as a byte offset in the image.
// ImageFile works on the image itself through those offsets, so the loop device is needed only
// while the layout is being read.
const char* TreeFileName(TreeFile file) {
  switch (file) {
    case TreeFile::Catalog:
      return "catalog";
    case TreeFile::Extents:
      return "extents";
    case TreeFile::Attributes:
      return "attributes";
  }
  return "?";
}

// Node 3 of 4096-byte nodes at offset 100 is file byte 12388, which is sector 24 plus 100 bytes.
// The result holds only up to the end of that sector, as the next one may lie elsewhere in the
// image. Holes and bytes past the mapped end throw.
uint64_t TreeFileMap::ImageOffset(uint32_t node, uint32_t offset) const {
  const uint64_t fileByte = uint64_t(node) * nodeSize + offset;
  const uint64_t sector = fileByte / 512;
  if (sector >= sectorOffsets.size() || sectorOffsets[sector] == kUnmappedSector)
    throw std::runtime_error(std::string("byte outside the mapped ") + TreeFileName(file) + " file");
  return sectorOffsets[sector] + fileByte % 512;
}

const TreeFileMap* VolumeLayout::Tree(TreeFile file) const {
  switch (file) {
    case TreeFile::Catalog:
      return &catalog;
    case TreeFile::Extents:
      return &extents;
    case TreeFile::Attributes:
      // Null tells the caller that the volume has no attributes file.
      return attributes ? &*attributes : nullptr;
  }
  return nullptr;
}

namespace {

// The volume on a read-only loop device: its own header (host order), where it starts, and its
// extents tree for the overflow extents of the other files.
struct OpenVolume {
  VolumeHandle volume;  // the loop device's, opened once
  VolumeInfoBlock header{};
  // Stays 0 unless the HFS Plus volume starts further into the image, as it does inside an HFS
  // wrapper.
  uint64_t baseSector = 0;
  bool isHFSPlus = false;
  DiskFileIOClass extentsFile;
  DiskFileBTreeClass extentsTree;
  // The tree is closed before the file it reads through. The volume handle, declared first, is
  // destroyed after both.
  ~OpenVolume() {
    extentsTree.Close();
    extentsFile.Close();
  }
};

// The text in what completes "cannot ...", so callers pass a verb phrase such as "map the catalog
// file".
void Check(StatusCode err, const std::string& what) {
  if (err != kNoErr) throw std::runtime_error("cannot " + what + " (status " + std::to_string(err) + ")");
}

// The file's sectors as image offsets, up to its logical size, and its node size from the
// header node (a classic HFS tree always has 512-byte nodes).
TreeFileMap MapTreeFile(DiskFileIOClass& file, TreeFile which, uint64_t logicalSize, bool isHFSPlus,
                        const std::string& image) {
  TreeFileMap map;
  map.file = which;
  // Space allocated beyond the logical size is left out of the map.
  const uint64_t sectors = std::min<uint64_t>(file.GetSectorCount(), logicalSize / 512);
  map.sectorOffsets.reserve(sectors);
  for (uint64_t s = 0; s < sectors; ++s) {
    const uint64_t disk = file.DiskSectorOf(s);
    // A hole still takes an entry, so that the index into sectorOffsets remains the sector number
    // within the file.
    map.sectorOffsets.push_back(disk == kHoleSector ? kUnmappedSector : disk * 512);
  }
  if (!isHFSPlus) {
    map.nodeSize = 512;
  } else {
    // The node size is stored in the header node, so the first sector must be mapped before it can
    // be read.
    if (map.sectorOffsets.empty() || map.sectorOffsets[0] == kUnmappedSector)
      throw std::runtime_error(std::string("the ") + TreeFileName(which) + " file has no header node");
    uint8_t first[512];
    ImageFile(image, false).Read(map.sectorOffsets[0], first, sizeof first);
    map.nodeSize = LoadBE16(first + bthdr::kNodeSize);
    // The limits also protect the division below from a node size of 0. A power of two from 512 up
    // means that each node is made of whole sectors.
    if (map.nodeSize < 512 || map.nodeSize > 32768 || (map.nodeSize & (map.nodeSize - 1)) != 0)
      throw std::runtime_error(std::string("the ") + TreeFileName(which) + " file's node size " +
                               std::to_string(map.nodeSize) + " is not usable");
  }
  // A partial node at the end is not counted: 20 sectors of a file with 4096-byte nodes give 2
  // nodes.
  map.nodeCount = uint32_t(std::min<uint64_t>(sectors * 512 / map.nodeSize, UINT32_MAX));
  return map;
}

}  // namespace

VolumeLayout ReadVolumeLayout(const std::string& image) {
  bwtest::LoopOptions options;
  options.readOnly = true;
  bwtest::LoopDevice loop(image, options);
  // Declared after loop, so the volume is closed before the loop device object is destroyed.
  OpenVolume v;
  Check(v.volume.OpenDevice(loop.Name().c_str()), "open the loop device");
  const DiskDevice& dev = v.volume.Device();
  // The volume's own header: the HFS Plus volume inside an HFS wrapper comes instead of the wrapper.
  uint64_t primary = kPrimaryHeaderSector;
  Check(ReadVolumeHeaderAndLocations(dev, &v.header, nullptr, &primary, nullptr), "read the volume header");
  const uint16_t signature = VolumeInfoSignature(v.header);
  v.isHFSPlus = IsHFSPlusFamilySignature(signature);
  if (!v.isHFSPlus && signature != kSignatureHFS) throw std::runtime_error("no HFS or HFS Plus volume in " + image);
  if (v.isHFSPlus) {
    // Tested before the subtraction, which is unsigned and would wrap. A header found at sector
    // 1002 gives a base sector of 1000.
    if (primary < kPrimaryHeaderSector) throw std::runtime_error("the volume header lies before sector 2");
    v.baseSector = primary - kPrimaryHeaderSector;
  }

  VolumeLayout layout;
  layout.isHFSPlus = v.isHFSPlus;
  layout.headerOffset = (v.baseSector + kPrimaryHeaderSector) * 512;
  VolumeGeometry geometry;
  Check(GetVolumeGeometry(&v.header, &geometry), "use the volume header's geometry");
  layout.blockSize = geometry.blockSize;
  layout.totalBlocks = geometry.totalBlocks;

  const uint8_t* h = v.header.bytes;
  // The extents tree has to be open first: the catalog and attributes files are opened with it, to
  // find extents that do not fit in the volume header.
  Check(OpenExtentsFileIO(&v.header, v.baseSector, dev, &v.extentsFile), "map the extents file");
  Check(OpenSpecialFileTree(&v.extentsFile, &v.extentsTree, hfsid::kExtentsFileID, v.isHFSPlus),
        "open the extents tree");
  // Declared after v, so it is destroyed while the extents tree it was opened with is still open.
  DiskFileIOClass catalog;
  Check(OpenCatalogFileIO(&v.header, v.baseSector, dev, &v.extentsTree, &catalog), "map the catalog file");
  if (v.isHFSPlus) {
    layout.catalog = MapTreeFile(catalog, TreeFile::Catalog,
                                 LoadU64(h + vhdr::kCatalogFile + hfsplusfork::kLogicalSize), true, image);
    layout.extents = MapTreeFile(v.extentsFile, TreeFile::Extents,
                                 LoadU64(h + vhdr::kExtentsFile + hfsplusfork::kLogicalSize), true, image);
    // Without an attributes file layout.attributes is left unset, and Tree returns null for it.
    if (HasAttributesFile(&v.header)) {
      DiskFileIOClass attributes;
      Check(OpenAttributesFileIO(&v.header, v.baseSector, dev, &v.extentsTree, &attributes), "map the attributes file");
      layout.attributes = MapTreeFile(attributes, TreeFile::Attributes,
                                      LoadU64(h + vhdr::kAttributesFile + hfsplusfork::kLogicalSize), true, image);
    }
  } else {
    // Classic HFS stores these sizes as 32-bit fields of its own header, where HFS Plus has 64-bit
    // fork sizes.
    layout.catalog = MapTreeFile(catalog, TreeFile::Catalog, LoadU32(h + mdb::kCTFlSize), false, image);
    layout.extents = MapTreeFile(v.extentsFile, TreeFile::Extents, LoadU32(h + mdb::kXTFlSize), false, image);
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
  // A short read, such as one running past the image's end, counts as a failure just like an
  // error. pread takes its own offset, so calls do not depend on a shared file position.
  if (pread(mFd, buffer, size, off_t(offset)) != ssize_t(size))
    throw std::runtime_error("cannot read the image at byte " + std::to_string(offset));
}

void ImageFile::Write(uint64_t offset, const void* buffer, size_t size) {
  if (pwrite(mFd, buffer, size, off_t(offset)) != ssize_t(size))
    throw std::runtime_error("cannot write the image at byte " + std::to_string(offset));
}

void ImageFile::Sync() {
  // Write does not flush, so call this once the changes have to be on storage.
  if (fsync(mFd) != 0) throw std::runtime_error(std::string("cannot flush the image: ") + std::strerror(errno));
}

std::vector<uint8_t> ImageFile::ReadNode(const TreeFileMap& map, uint32_t node) const {
  std::vector<uint8_t> bytes(map.nodeSize);
  // Each sector is looked up on its own because a node can be split between extents. A 4096-byte
  // node takes 8 reads.
  for (uint32_t at = 0; at < map.nodeSize; at += 512) Read(map.ImageOffset(node, at), bytes.data() + at, 512);
  return bytes;
}

void ImageFile::WriteNode(const TreeFileMap& map, uint32_t node, const std::vector<uint8_t>& bytes) {
  // The vector must hold at least nodeSize bytes. If a later sector is unmapped or fails, the ones
  // before it have already been written.
  for (uint32_t at = 0; at < map.nodeSize; at += 512) Write(map.ImageOffset(node, at), bytes.data() + at, 512);
}

}  // namespace hfsfixture
