// Fuzz target of the walks over a damaged catalog on a real volume. The input overlays the
// catalog file of a Mac-made volume from its start (the rest keeps the volume's own bytes);
// the volume sits on a loop device, so the trees are opened and read as on a disk. Every leaf
// record is walked, the path of each folder built (UTF-8 and UTF-16), and both forks of the
// first files read and checked as resource forks. All of it must end with a status: never a
// crash, an overrun or an endless walk.
//
// The volume comes from the environment as FuzzVolumeImage.h says.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzVolumeImage.h"
#include "btree/LeafRecordWalk.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeFileReader.h"
#include "volume/VolumeTrees.h"

namespace {

constexpr const char* kTarget = "catalog walk fuzzer";

fuzzimage::FuzzVolume* gVolume = nullptr;

void ReadForks(VolumeTrees& trees, const fuzzimage::FuzzVolume& volume, const uint8_t* key) {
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
  gVolume = new fuzzimage::FuzzVolume(kTarget);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  fuzzimage::OverlaySpecialFile(gVolume->image, gVolume->catalog, data, size);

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
