// Test-only reading of the B-tree special files of a volume image.
#include "SpecialFileTrees.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "core/ByteOrder.h"
#include "hfs/HFSKeys.h"
#include "TempDir.h"

namespace bwtest {
namespace {

// Locates the B-tree special files of an HFS or HFS Plus image and takes their leaf records apart.
// ReadVolumeLayout turns the header at byte 1024 into extents, ReadSpecialFile joins those extents
// into one string, ParseBTreeHeader decodes node 0 of that string, and LeafRecords follows the
// leaf chain with the decoded header. Nothing is kept between calls, so each result has to be
// passed on to the next step. Records stay in big-endian disk order until HostKey converts a copy
// of their key. WriteSpecialFile goes the opposite way and changes the image file itself, not a
// string in memory.
constexpr uint64_t kHeaderOffset = 1024;
constexpr uint16_t kSigHFSPlus = 0x482B, kSigHFSX = 0x4858, kSigHFS = 0x4244;
constexpr int8_t kLeafNode = -1;

const uint8_t* At(const std::string& s, size_t offset, size_t length) {
  // The subtraction comes after offset is known to lie inside the string, so it cannot wrap,
  // whereas offset + length could for huge values read from an image.
  if (offset > s.size() || s.size() - offset < length) throw std::runtime_error("read past the end of the data");
  return reinterpret_cast<const uint8_t*>(s.data()) + offset;
}

// The fork's size sits at offset and its eight 8-byte extents start 16 bytes later: for the
// catalog fork at 272, extent 1 is read at 296. Empty slots are left out of the result.
SpecialFile PlusFork(const uint8_t* vh, size_t offset) {
  SpecialFile f;
  f.logicalSize = LoadBE64(vh + offset);
  for (int i = 0; i < 8; ++i) {
    FileExtent e{LoadBE32(vh + offset + 16 + 8 * i), LoadBE32(vh + offset + 20 + 8 * i)};
    if (e.blockCount) f.extents.push_back(e);
  }
  return f;
}

// Classic HFS keeps three extents of two 16-bit numbers, 12 bytes in all, so the list at 0x86 ends
// where the catalog size at 0x92 begins.
SpecialFile HFSFork(const uint8_t* mdb, size_t sizeOffset, size_t extentsOffset) {
  SpecialFile f;
  f.logicalSize = LoadBE32(mdb + sizeOffset);
  for (int i = 0; i < 3; ++i) {
    FileExtent e{LoadBE16(mdb + extentsOffset + 4 * i), LoadBE16(mdb + extentsOffset + 2 + 4 * i)};
    if (e.blockCount) f.extents.push_back(e);
  }
  return f;
}

}  // namespace

VolumeLayout ReadVolumeLayout(const std::string& image) {
  // Asking for 512 bytes here covers the fixed-offset loads below; the furthest, the attributes
  // fork, ends at 352 + 80 = 432.
  const uint8_t* vh = At(image, kHeaderOffset, 512);
  VolumeLayout v;
  v.signature = LoadBE16(vh);
  if (v.signature == kSigHFSPlus || v.signature == kSigHFSX) {
    v.hfsPlus = true;
    v.blockSize = LoadBE32(vh + 0x28);
    v.extentsFile = PlusFork(vh, 0xC0);
    v.catalogFile = PlusFork(vh, 0x110);
    v.attributesFile = PlusFork(vh, 0x160);
  } else if (v.signature == kSigHFS) {
    // A wrapper's own special files are not those of the HFS Plus volume embedded in it, so it is
    // refused.
    if (LoadBE16(vh + 0x7C) == kSigHFSPlus) throw std::runtime_error("HFS wrapper: not read here");
    v.blockSize = LoadBE32(vh + 0x14);
    // The field counts 512-byte sectors, so 16 gives byte 8192. On HFS Plus the offset stays 0,
    // because blocks count from the start of the volume.
    v.firstBlockOffset = uint64_t(LoadBE16(vh + 0x1C)) * 512;
    v.extentsFile = HFSFork(vh, 0x82, 0x86);
    v.catalogFile = HFSFork(vh, 0x92, 0x96);
  } else {
    throw std::runtime_error("no HFS or HFS Plus volume header");
  }
  if (v.blockSize == 0 || v.blockSize % 512) throw std::runtime_error("bad allocation block size");
  return v;
}

std::string ReadSpecialFile(const std::string& image, const VolumeLayout& layout, const SpecialFile& file) {
  std::string out;
  for (const FileExtent& e : file.extents) {
    const uint64_t offset = layout.firstBlockOffset + uint64_t(e.startBlock) * layout.blockSize;
    const uint64_t length = uint64_t(e.blockCount) * layout.blockSize;
    out.append(reinterpret_cast<const char*>(At(image, offset, length)), length);
  }
  // Extents cover whole blocks, so the joined bytes may exceed the logical size: two 4096-byte
  // blocks holding 8000 bytes give 8192, then cut to 8000. Too few bytes means the header's
  // extents do not describe the whole file.
  if (out.size() < file.logicalSize) throw std::runtime_error("special file continues in overflow extents");
  out.resize(file.logicalSize);
  return out;
}

void WriteSpecialFile(const std::string& imagePath, const VolumeLayout& layout, const SpecialFile& file,
                      const std::string& bytes) {
  if (bytes.size() > file.logicalSize) throw std::runtime_error("more bytes than the special file holds");
  // Opening for both input and output keeps the existing contents; output alone would truncate the
  // image. If opening fails, the stream's error state makes the final test throw.
  std::fstream out(imagePath, std::ios::binary | std::ios::in | std::ios::out);
  uint64_t done = 0;
  for (const FileExtent& e : file.extents) {
    if (done == bytes.size()) break;
    // The last extent may be filled in part: 10000 bytes over two 8192-byte extents are written as
    // 8192 and 1808. What lies after them keeps its old contents.
    const uint64_t length = std::min<uint64_t>(uint64_t(e.blockCount) * layout.blockSize, bytes.size() - done);
    out.seekp(std::streamoff(layout.firstBlockOffset + uint64_t(e.startBlock) * layout.blockSize));
    out.write(bytes.data() + done, std::streamsize(length));
    done += length;
  }
  if (done != bytes.size() || !out.good()) throw std::runtime_error("could not write the special file");
}

BTreeHeader ParseBTreeHeader(const std::string& treeFile) {
  const uint8_t* node = At(treeFile, 0, 14 + 106);
  if (int8_t(node[8]) != 1) throw std::runtime_error("node 0 is not a header node");
  const uint8_t* h = node + 14;
  BTreeHeader b;
  b.depth = LoadBE16(h + 0);
  b.rootNode = LoadBE32(h + 2);
  b.leafRecords = LoadBE32(h + 6);
  b.firstLeafNode = LoadBE32(h + 10);
  b.lastLeafNode = LoadBE32(h + 14);
  b.nodeSize = LoadBE16(h + 18);
  b.maxKeyLength = LoadBE16(h + 20);
  b.totalNodes = LoadBE32(h + 22);
  b.freeNodes = LoadBE32(h + 26);
  b.keyCompareType = h[37];
  b.attributes = LoadBE32(h + 38);
  // A power of two shares no bit with its predecessor, so 4096 passes and 5000 does not. The size
  // test puts each node numbered below totalNodes inside the string.
  if (b.nodeSize < 512 || (b.nodeSize & (b.nodeSize - 1)) || uint64_t(b.totalNodes) * b.nodeSize > treeFile.size())
    throw std::runtime_error("B-tree header does not fit its file");
  return b;
}

std::vector<std::string> LeafRecords(const std::string& treeFile, const BTreeHeader& header) {
  std::vector<std::string> records;
  if (header.leafRecords == 0) return records;
  uint32_t nodeNumber = header.firstLeafNode, previous = 0, visited = 0;
  while (nodeNumber != 0) {
    // A chain without repeats cannot visit more than totalNodes nodes, so a higher count proves a
    // loop.
    if (nodeNumber >= header.totalNodes || ++visited > header.totalNodes) throw std::runtime_error("leaf chain loops or leaves the file");
    const size_t base = size_t(nodeNumber) * header.nodeSize;
    const uint8_t* node = At(treeFile, base, header.nodeSize);
    if (int8_t(node[8]) != kLeafNode || node[9] != 1) throw std::runtime_error("leaf chain reaches a node that is no leaf");
    if (LoadBE32(node + 4) != previous) throw std::runtime_error("leaf chain back link is wrong");
    const uint16_t count = LoadBE16(node + 10);
    if (size_t(count) * 2 + 2 + 14 > header.nodeSize) throw std::runtime_error("too many records for the node");
    for (uint16_t i = 0; i < count; ++i) {
      // Offsets are stored backwards from the node's end: with 4096-byte nodes record 0 starts at
      // the value in byte 4094 and ends at the one in 4092. For the last record, that next entry
      // is the free-space offset.
      const uint16_t start = LoadBE16(node + header.nodeSize - 2 * (i + 1));
      const uint16_t end = LoadBE16(node + header.nodeSize - 2 * (i + 2));
      if (start < 14 || end <= start || end > header.nodeSize - 2 * (count + 1)) throw std::runtime_error("bad record offsets");
      records.emplace_back(reinterpret_cast<const char*>(node + start), end - start);
    }
    previous = nodeNumber;
    nodeNumber = LoadBE32(node);
  }
  if (previous != header.lastLeafNode) throw std::runtime_error("leaf chain does not end at the last leaf");
  if (records.size() != header.leafRecords) throw std::runtime_error("leaf record count differs from the header");
  return records;
}

std::vector<uint8_t> HostKey(const std::string& record, TreeKind kind, bool hfsPlus) {
  using namespace hfskey;
  const uint8_t* r = reinterpret_cast<const uint8_t*>(record.data());
  const size_t keySize = hfsPlus ? 2 + size_t(LoadBE16(At(record, 0, 2))) : 1 + size_t(r[0]);
  At(record, 0, keySize);
  std::vector<uint8_t> k(r, r + keySize);
  uint8_t* p = k.data();
  // Bounds are tested against the copied key, so a key length too small for its fields, or a name
  // count too large, throws instead of swapping bytes outside the copy.
  auto swap16 = [&](size_t off) { if (off + 2 > k.size()) throw std::runtime_error("short key"); SwapInPlace16(p + off); };
  auto swap32 = [&](size_t off) { if (off + 4 > k.size()) throw std::runtime_error("short key"); SwapInPlace32(p + off); };
  if (!hfsPlus) {
    if (kind == TreeKind::Catalog) {
      swap32(kHFSCatParentID);
    } else {
      swap32(kHFSExtFileID);
      swap16(kHFSExtStartBlock);
    }
    return k;
  }
  switch (kind) {
    case TreeKind::Catalog: {
      swap16(kPlusCatKeyLength);
      swap32(kPlusCatParentID);
      swap16(kPlusCatNameLength);
      // The count must be swapped before this host-order load; on a little-endian machine, 3 would
      // otherwise read as 768.
      const size_t units = LoadU16(p + kPlusCatNameLength);
      for (size_t i = 0; i < units; ++i) swap16(kPlusCatName + 2 * i);
      break;
    }
    case TreeKind::Extents:
      swap16(kPlusExtKeyLength);
      swap32(kPlusExtFileID);
      swap32(kPlusExtStartBlock);
      break;
    case TreeKind::Attributes: {
      swap16(kAttrKeyLength);
      swap32(kAttrFileID);
      swap32(kAttrStartBlock);
      swap16(kAttrNameLength);
      const size_t units = LoadU16(p + kAttrNameLength);
      for (size_t i = 0; i < units; ++i) swap16(kAttrName + 2 * i);
      break;
    }
  }
  return k;
}

}  // namespace bwtest
