// Test-only catalog writer for volumes judged by fsck.hfsplus.
#include "TestCatalogWriter.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "ByteOrder.h"
#include "EncodingHint.h"
#include "SpecialFileTrees.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "TextEncodings.h"

namespace bwtest {
namespace {

constexpr uint32_t kRootParentID = 1;
constexpr uint32_t kRootFolderID = 2;
constexpr uint32_t kFirstUserID = 16;
constexpr size_t kNodeDescriptorSize = 14;
constexpr size_t kHeaderRecordOffset = 14;
constexpr size_t kMapRecordOffset = 248;  // after the header record (106) and user record (128)
constexpr uint32_t kHFSTime = 0xE0000000;  // a fixed date in 2023, seconds since 1904
constexpr uint16_t kFileMode = 0100644;
constexpr uint16_t kHasFolderCount = 0x0010;

using Bytes = std::string;

void Put16(Bytes& b, uint16_t v) { b.push_back(char(v >> 8)), b.push_back(char(v)); }
void Put32(Bytes& b, uint32_t v) { Put16(b, uint16_t(v >> 16)), Put16(b, uint16_t(v)); }

Bytes CatalogKey(uint32_t parent, const std::u16string& name) {
  Bytes k;
  Put16(k, uint16_t(6 + 2 * name.size()));
  Put32(k, parent);
  Put16(k, uint16_t(name.size()));
  for (char16_t u : name) Put16(k, uint16_t(u));
  return k;
}

Bytes FileRecord(uint32_t cnid, uint32_t textEncoding) {
  Bytes r(248, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(r.data());
  StoreBE16(p + 0, 2);       // file record
  StoreBE16(p + 2, 0x0002);  // its thread record exists
  StoreBE32(p + 8, cnid);
  for (size_t date = 12; date <= 24; date += 4) StoreBE32(p + date, kHFSTime);  // create, modify, change, access
  StoreBE16(p + 32 + 10, kFileMode);
  StoreBE32(p + 80, textEncoding);
  return r;
}

Bytes FileThreadRecord(const std::u16string& name) {
  Bytes r;
  Put16(r, 4);  // file thread
  Put16(r, 0);
  Put32(r, kRootFolderID);
  Put16(r, uint16_t(name.size()));
  for (char16_t u : name) Put16(r, uint16_t(u));
  return r;
}

// One node's records packed behind its descriptor, with the offsets at its end.
class NodeBuilder {
 public:
  explicit NodeBuilder(size_t nodeSize) : mNodeSize(nodeSize) {}
  bool Fits(size_t recordSize) const {
    return kNodeDescriptorSize + mUsed + recordSize + 2 * (mRecords.size() + 2) <= mNodeSize;
  }
  void Add(Bytes record) {
    mUsed += record.size();
    mRecords.push_back(std::move(record));
  }
  const Bytes& FirstRecord() const { return mRecords.front(); }

  Bytes Build(uint32_t fLink, uint32_t bLink, int8_t kind, uint8_t height) const {
    Bytes node(mNodeSize, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(node.data());
    StoreBE32(p + 0, fLink);
    StoreBE32(p + 4, bLink);
    p[8] = uint8_t(kind);
    p[9] = height;
    StoreBE16(p + 10, uint16_t(mRecords.size()));
    size_t offset = kNodeDescriptorSize;
    for (size_t i = 0; i < mRecords.size(); ++i) {
      StoreBE16(p + mNodeSize - 2 * (i + 1), uint16_t(offset));
      node.replace(offset, mRecords[i].size(), mRecords[i]);
      offset += mRecords[i].size();
    }
    StoreBE16(p + mNodeSize - 2 * (mRecords.size() + 1), uint16_t(offset));
    return node;
  }

 private:
  size_t mNodeSize;
  size_t mUsed = 0;
  std::vector<Bytes> mRecords;
};

// Packs records into nodes in order.
std::vector<NodeBuilder> Pack(const std::vector<Bytes>& records, size_t nodeSize) {
  std::vector<NodeBuilder> nodes;
  for (const Bytes& r : records) {
    if (nodes.empty() || !nodes.back().Fits(r.size())) {
      nodes.emplace_back(nodeSize);
      if (!nodes.back().Fits(r.size())) throw std::runtime_error("a record does not fit an empty node");
    }
    nodes.back().Add(r);
  }
  return nodes;
}

size_t KeySize(const Bytes& record) {
  return 2 + ((uint8_t(record[0]) << 8) | uint8_t(record[1]));
}

std::string ReadAt(std::fstream& f, uint64_t offset, size_t length) {
  std::string s(length, '\0');
  f.seekg(std::streamoff(offset));
  f.read(s.data(), std::streamsize(length));
  if (!f) throw std::runtime_error("image read failed");
  return s;
}

void WriteAt(std::fstream& f, uint64_t offset, const std::string& bytes) {
  f.seekp(std::streamoff(offset));
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("image write failed");
}

void Run(const std::vector<std::string>& argv) {
  const CommandResult r = RunCommand(argv);
  if (r.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + r.out + r.err);
}

}  // namespace

void MakeVolumeWithRootFiles(const std::string& path, const RootFilesVolume& volume) {
  // Records of the new files, and the room the catalog needs for them (half as much again for
  // node slack and the index, and the volume's own two records).
  std::vector<Bytes> fileRecords, threadRecords;
  uint64_t bytes = 0;
  uint64_t encodingsBitmap = 0;
  for (size_t i = 0; i < volume.names.size(); ++i) {
    const std::u16string& name = volume.names[i];
    const uint32_t cnid = kFirstUserID + uint32_t(i);
    const uint32_t encoding = PickTextEncoding(reinterpret_cast<const uint16_t*>(name.data()), name.size());
    if (TextEncodingToScript(encoding) < 64) encodingsBitmap |= uint64_t(1) << TextEncodingToScript(encoding);
    fileRecords.push_back(CatalogKey(kRootFolderID, name) + FileRecord(cnid, encoding));
    threadRecords.push_back(CatalogKey(cnid, u"") + FileThreadRecord(name));
    bytes += fileRecords.back().size() + threadRecords.back().size() + 6;
  }
  constexpr size_t kNodeSize = 4096;
  const uint64_t catalogBlocks = (bytes * 3 / 2) / 4096 + 16;
  // mkfs.hfsplus puts its next-allocation hint past the end of a volume that is small for the
  // catalog asked for, which fsck.hfsplus then repairs: leave it plenty of room.
  const uint64_t volumeBytes = (32ull << 20) + catalogBlocks * 4096 * 4;

  CreateSparseFile(path, volumeBytes);
  std::vector<std::string> mkfs = {"mkfs.hfsplus", "-v", "Names", "-b", "4096", "-n", "c=4096",
                                   "-c", "c=" + std::to_string(catalogBlocks)};
  if (volume.caseSensitive) mkfs.push_back("-s");
  mkfs.push_back(path);
  Run(mkfs);

  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string vh = ReadAt(f, 1024, 512);
  uint8_t* h = reinterpret_cast<uint8_t*>(vh.data());
  const uint32_t blockSize = LoadBE32(h + 0x28);
  const uint64_t totalBlocks = LoadBE32(h + 0x2C);
  const uint64_t catalogSize = LoadBE64(h + 0x110);
  const uint32_t catalogStart = LoadBE32(h + 0x110 + 16);
  const uint32_t catalogCount = LoadBE32(h + 0x110 + 20);
  if (uint64_t(catalogCount) * blockSize != catalogSize) throw std::runtime_error("catalog is not one extent");
  const uint64_t catalogOffset = uint64_t(catalogStart) * blockSize;
  std::string catalog = ReadAt(f, catalogOffset, catalogSize);
  const BTreeHeader header = ParseBTreeHeader(catalog);
  if (header.nodeSize != kNodeSize) throw std::runtime_error("unexpected catalog node size");

  // The fresh volume's own records: the root folder (its valence becomes the file count) and
  // the root's thread. They sort before every file record and thread written here.
  std::vector<Bytes> existing = LeafRecords(catalog, header);
  if (existing.size() != 2) throw std::runtime_error("the catalog is not fresh");
  uint8_t* rootFolder = reinterpret_cast<uint8_t*>(existing[0].data()) + KeySize(existing[0]);
  StoreBE32(rootFolder + 4, uint32_t(volume.names.size()));
  // mkfs.hfsplus leaves an HFSX root folder without the flag that says its folder count (at
  // offset 84, zero here) is kept, which fsck.hfsplus expects on HFSX.
  if (volume.caseSensitive) StoreBE16(rootFolder + 2, LoadBE16(rootFolder + 2) | kHasFolderCount);

  std::vector<Bytes> leafRecords = existing;
  leafRecords.insert(leafRecords.end(), fileRecords.begin(), fileRecords.end());
  leafRecords.insert(leafRecords.end(), threadRecords.begin(), threadRecords.end());

  // Levels bottom up: leaves, then index nodes holding each child's first key and number. Nodes
  // are numbered level by level from 1, the root last.
  std::vector<std::vector<NodeBuilder>> levels;
  levels.push_back(Pack(leafRecords, kNodeSize));
  uint32_t levelFirstNumber = 1;
  while (levels.back().size() > 1) {
    std::vector<Bytes> indexRecords;
    for (size_t i = 0; i < levels.back().size(); ++i) {
      const Bytes& first = levels.back()[i].FirstRecord();
      Bytes record = first.substr(0, KeySize(first));
      Put32(record, levelFirstNumber + uint32_t(i));
      indexRecords.push_back(record);
    }
    levelFirstNumber += uint32_t(levels.back().size());
    levels.push_back(Pack(indexRecords, kNodeSize));
  }
  uint32_t used = 1;
  for (const auto& level : levels) used += uint32_t(level.size());
  if (used > header.totalNodes) throw std::runtime_error("the catalog file is too small");
  if (header.totalNodes > (kNodeSize - kMapRecordOffset - 8) * 8) throw std::runtime_error("map nodes needed");

  std::string newCatalog(catalogSize, '\0');
  uint32_t number = 1;
  for (size_t l = 0; l < levels.size(); ++l) {
    const auto& level = levels[l];
    for (size_t i = 0; i < level.size(); ++i, ++number) {
      const uint32_t fLink = (i + 1 < level.size()) ? number + 1 : 0;
      const uint32_t bLink = i > 0 ? number - 1 : 0;
      const int8_t kind = l == 0 ? -1 : 0;
      newCatalog.replace(size_t(number) * kNodeSize, kNodeSize, level[i].Build(fLink, bLink, kind, uint8_t(l + 1)));
    }
  }

  // Header node: the old one with the new tree's shape and map bits.
  Bytes headerNode = catalog.substr(0, kNodeSize);
  uint8_t* hn = reinterpret_cast<uint8_t*>(headerNode.data()) + kHeaderRecordOffset;
  StoreBE16(hn + 0, uint16_t(levels.size()));
  StoreBE32(hn + 2, number - 1);
  StoreBE32(hn + 6, uint32_t(leafRecords.size()));
  StoreBE32(hn + 10, 1);
  StoreBE32(hn + 14, uint32_t(levels[0].size()));
  StoreBE32(hn + 26, header.totalNodes - used);
  uint8_t* map = reinterpret_cast<uint8_t*>(headerNode.data()) + kMapRecordOffset;
  std::fill(map, map + (kNodeSize - kMapRecordOffset - 8), 0);
  for (uint32_t n = 0; n < used; ++n) map[n / 8] |= uint8_t(0x80 >> (n % 8));
  newCatalog.replace(0, kNodeSize, headerNode);
  WriteAt(f, catalogOffset, newCatalog);

  // Volume header and its copy near the end: file count, next CNID, encodings used.
  StoreBE32(h + 0x20, uint32_t(volume.names.size()));
  StoreBE32(h + 0x40, kFirstUserID + uint32_t(volume.names.size()));
  StoreBE64(h + 0x48, LoadBE64(h + 0x48) | encodingsBitmap);
  WriteAt(f, 1024, vh);
  WriteAt(f, totalBlocks * blockSize - 1024, vh);
}

}  // namespace bwtest
