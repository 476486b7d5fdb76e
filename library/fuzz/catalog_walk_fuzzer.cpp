// Fuzz target of the walks over a damaged catalog on a real volume. The input overlays the
// catalog file of a Mac-made volume from its start (the rest keeps the volume's own bytes);
// the volume sits on a loop device, so the trees are opened and read as on a disk. Every leaf
// record is walked, the path of each folder built (UTF-8 and UTF-16), and both forks of the
// first files read and checked as resource forks. All of it must end with a status: never a
// crash, an overrun or an endless walk.
//
// BW_FUZZ_IMAGE names the volume image (a copy the target may write) and BW_FUZZ_DEVICE the
// kernel name of a loop device over it (read-only is enough); scripts/run-fuzz.sh sets both.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "btree/LeafRecordWalk.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeFileReader.h"
#include "volume/VolumeTrees.h"

namespace {

struct Volume {
  int imageFD = -1;
  std::string device;
  // Byte ranges of the image that hold the catalog file, in file order, and their bytes.
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  std::vector<uint8_t> catalog;
};

Volume* gVolume = nullptr;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "catalog walk fuzzer: %s\n", what);
  std::exit(2);
}

// Reads the volume header at byte 1024 and the catalog file through the header's extents.
void LoadVolume(Volume* volume) {
  uint8_t header[512];
  if (pread(volume->imageFD, header, sizeof header, 1024) != ssize_t(sizeof header)) Fail("cannot read the header");
  const uint16_t signature = LoadBE16(header);
  if (signature != 0x482B && signature != 0x4858) Fail("the image is no HFS Plus volume");
  const uint32_t blockSize = LoadBE32(header + 40);
  uint64_t left = LoadBE64(header + 272);  // the catalog fork's logical size
  for (int i = 0; i < 8 && left > 0; ++i) {
    const uint64_t start = LoadBE32(header + 272 + 16 + 8 * i);
    const uint64_t count = LoadBE32(header + 272 + 20 + 8 * i);
    const uint64_t bytes = std::min<uint64_t>(count * blockSize, left);
    if (bytes == 0) break;
    volume->pieces.emplace_back(start * blockSize, bytes);
    left -= bytes;
  }
  for (const auto& [offset, length] : volume->pieces) {
    const size_t at = volume->catalog.size();
    volume->catalog.resize(at + length);
    if (pread(volume->imageFD, volume->catalog.data() + at, length, off_t(offset)) != ssize_t(length))
      Fail("cannot read the catalog");
  }
}

// The catalog as the input makes it, written over the image's catalog file.
void WriteCatalog(const Volume& volume, const uint8_t* data, size_t size) {
  size_t at = 0;
  for (const auto& [offset, length] : volume.pieces) {
    std::vector<uint8_t> piece(volume.catalog.begin() + at, volume.catalog.begin() + at + length);
    if (at < size) std::memcpy(piece.data(), data + at, std::min<size_t>(size - at, length));
    if (pwrite(volume.imageFD, piece.data(), length, off_t(offset)) != ssize_t(length)) Fail("cannot write the image");
    at += length;
  }
}

void ReadForks(VolumeTrees& trees, const Volume& volume, const uint8_t* key) {
  HFSUniStr255 name;
  name.length = std::min<uint16_t>(LoadU16(key + hfskey::kPlusCatNameLength), 255);
  std::memcpy(name.unicode, key + hfskey::kPlusCatName, name.length * 2u);
  const uint32_t parent = LoadU32(key + hfskey::kPlusCatParentID);
  for (uint8_t fork : {kDataForkKind, kResourceForkKind}) {
    VolumeFileReader reader;
    if (reader.OpenByUnicodeName(&name, parent, volume.device.c_str(), 8192, trees.Catalog(), trees.Extents(),
                                 trees.Header(), trees.EmbeddedOffset(), fork) != kNoErr)
      continue;
    std::vector<uint8_t> bytes(std::min<uint64_t>(reader.ForkLength(), 65536));
    reader.TransferForkBytes(true, 0, bytes.size(), bytes.data());
    if (fork == kResourceForkKind) {
      reader.CheckResourceMap(false);
      std::vector<uint8_t> resource;
      uint32_t length = 0;
      reader.GetResource(0x76657273 /* 'vers' */, 1, &resource, &length);
    }
    reader.Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* image = std::getenv("BW_FUZZ_IMAGE");
  const char* device = std::getenv("BW_FUZZ_DEVICE");
  if (image == nullptr || device == nullptr) Fail("set BW_FUZZ_IMAGE and BW_FUZZ_DEVICE");
  gVolume = new Volume;
  gVolume->imageFD = open(image, O_RDWR | O_CLOEXEC);
  if (gVolume->imageFD < 0) Fail("cannot open the image");
  gVolume->device = device;
  LoadVolume(gVolume);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  WriteCatalog(*gVolume, data, size);

  VolumeTrees trees;
  if (trees.Open(gVolume->device.c_str(), VolumeKindWanted::HFSPlus) != kNoErr) return 0;
  BTreeAbstractClass* catalog = trees.Catalog();

  std::vector<uint32_t> folders;
  std::vector<std::vector<uint8_t>> fileKeys;
  LeafRecordWalk walk(catalog);
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize];
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  uint16_t recordSize = 0;
  for (StatusCode err = walk.First(key, record, sizeof record, &recordSize); err == kNoErr;
       err = walk.Next(key, record, sizeof record, &recordSize)) {
    if (recordSize < 12) continue;
    const int16_t type = int16_t(LoadU16(record + hfspluscat::kRecordType));
    if (type == hfspluscat::kFolderRecord && folders.size() < 64) {
      folders.push_back(LoadU32(record + hfspluscat::kFolderID));
    } else if (type == hfspluscat::kFileRecord && fileKeys.size() < 8) {
      fileKeys.emplace_back(key, key + sizeof key);
    }
  }

  for (uint32_t folder : folders) {
    std::string utf8;
    GetUTF8PathOfCNID(catalog, nullptr, true, folder, 0, &utf8);
    std::u16string utf16;
    uint32_t lengthBytes = 0;
    GetUnicodePathOfCNID(catalog, nullptr, true, folder, 0, &utf16, &lengthBytes);
  }
  for (const auto& fileKey : fileKeys) ReadForks(trees, *gVolume, fileKey.data());
  trees.Close();
  return 0;
}
