// Locating and reading the special files of a volume image for the tests.
#include "VolumeFiles.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "ByteOrder.h"
#include "HFSFormat.h"

namespace bwtest {
namespace {

std::string ReadAt(const std::string& image, uint64_t offset, uint64_t length) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(std::streamoff(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), std::streamsize(length));
  if (uint64_t(in.gcount()) != length) throw std::runtime_error("short read of " + image);
  return bytes;
}

SpecialFile PlusFork(const uint8_t* header, size_t fork, uint32_t fileID, uint32_t blockSize) {
  SpecialFile file;
  file.fileID = fileID;
  file.logicalSize = LoadBE64(header + fork + hfsplusfork::kLogicalSize);
  uint64_t remaining = file.logicalSize;
  for (size_t i = 0; i < hfsplusext::kExtentsPerRecord && remaining > 0; ++i) {
    const uint8_t* e = header + fork + hfsplusfork::kExtents + i * hfsplusext::kDescriptorSize;
    const uint64_t start = LoadBE32(e + hfsplusext::kStartBlock);
    const uint64_t bytes = std::min<uint64_t>(uint64_t(LoadBE32(e + hfsplusext::kBlockCount)) * blockSize, remaining);
    if (bytes == 0) break;
    file.pieces.push_back({start * blockSize, bytes});
    remaining -= bytes;
  }
  if (remaining > 0) throw std::runtime_error("special file continues in overflow extents");
  return file;
}

SpecialFile HFSFork(const uint8_t* mdbBytes, size_t size, size_t extents, uint32_t fileID,
                    uint32_t blockSize, uint64_t firstBlockOffset) {
  SpecialFile file;
  file.fileID = fileID;
  file.logicalSize = LoadBE32(mdbBytes + size);
  uint64_t remaining = file.logicalSize;
  for (size_t i = 0; i < hfsext::kExtentsPerRecord && remaining > 0; ++i) {
    const uint8_t* e = mdbBytes + extents + i * hfsext::kDescriptorSize;
    const uint64_t start = LoadBE16(e + hfsext::kStartBlock);
    const uint64_t bytes = std::min<uint64_t>(uint64_t(LoadBE16(e + hfsext::kBlockCount)) * blockSize, remaining);
    if (bytes == 0) break;
    file.pieces.push_back({firstBlockOffset + start * blockSize, bytes});
    remaining -= bytes;
  }
  if (remaining > 0) throw std::runtime_error("special file continues in overflow extents");
  return file;
}

}  // namespace

VolumeFiles FindSpecialFiles(const std::string& image) {
  const std::string block = ReadAt(image, 1024, 512);
  const auto* h = reinterpret_cast<const uint8_t*>(block.data());
  VolumeFiles v;
  const uint16_t signature = LoadBE16(h);
  if (signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature) {
    v.blockSize = LoadBE32(h + vhdr::kBlockSize);
    v.extents = PlusFork(h, vhdr::kExtentsFile, 3, v.blockSize);
    v.catalog = PlusFork(h, vhdr::kCatalogFile, 4, v.blockSize);
    v.attributes = PlusFork(h, vhdr::kAttributesFile, 8, v.blockSize);
    return v;
  }
  if (signature == mdb::kHFSSignature) {
    v.hfsPlus = false;
    v.blockSize = LoadBE32(h + mdb::kAlBlkSiz);
    const uint64_t first = uint64_t(LoadBE16(h + mdb::kAlBlSt)) * 512;
    v.extents = HFSFork(h, mdb::kXTFlSize, mdb::kXTExtRec, 3, v.blockSize, first);
    v.catalog = HFSFork(h, mdb::kCTFlSize, mdb::kCTExtRec, 4, v.blockSize, first);
    return v;
  }
  throw std::runtime_error("no HFS or HFS Plus volume in " + image);
}

std::string ReadSpecialFile(const std::string& image, const SpecialFile& file) {
  std::string bytes;
  for (const auto& [offset, length] : file.pieces) bytes += ReadAt(image, offset, length);
  return bytes;
}

void WriteSpecialFile(const std::string& image, const SpecialFile& file, const std::string& bytes) {
  if (bytes.size() != file.logicalSize) throw std::runtime_error("special file size differs");
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  uint64_t done = 0;
  for (const auto& [offset, length] : file.pieces) {
    out.seekp(std::streamoff(offset));
    out.write(bytes.data() + done, std::streamsize(length));
    done += length;
  }
  if (!out) throw std::runtime_error("cannot write " + image);
}

}  // namespace bwtest
