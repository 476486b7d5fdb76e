// Reading the name of the volume a rebuild works on.
#include "RebuildVolumeName.h"

#include <cstring>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeTrees.h"

namespace {

constexpr uint32_t kRootFolderID = 2;
// Room for the longest HFS Plus catalog key: length, parent, name length and 255 units.
constexpr size_t kKeyBufferSize = 2 + 4 + 2 + 2 * 255;

std::u16string Ascii(const char* text) { return std::u16string(text, text + strlen(text)); }

// An HFS volume that holds no HFS Plus volume names itself in its master directory block.
bool IsPlainHFS(const uint8_t* checkedHeader) {
  return LoadU16(checkedHeader + mdb::kSigWord) == mdb::kHFSSignature &&
         LoadU16(checkedHeader + mdb::kEmbedSigWord) != vhdr::kHFSPlusSignature;
}

std::u16string NameInMasterDirectoryBlock(const uint8_t* checkedHeader) {
  const uint8_t length = std::min<uint8_t>(checkedHeader[mdb::kVN], 27);
  std::u16string name;
  for (uint8_t i = 0; i < length; ++i) {
    const uint8_t c = checkedHeader[mdb::kVN + 1 + i];
    name += c >= 0x20 && c < 0x80 ? char16_t(c) : u'?';
  }
  return name.empty() ? Ascii("Untitled") : name;
}

// The root folder's name in the catalog of the open trees (closed here).
std::u16string RootFolderName(VolumeTrees& trees) {
  alignas(8) uint8_t key[kKeyBufferSize] = {};
  alignas(8) uint8_t record[kCatalogRecordBufferSize] = {};
  std::u16string name;
  if (GetCatalogRecordByID(trees.Catalog(), true, kRootFolderID, key, record, 0) == kNoErr) {
    // The key as the tree hands it out (host order): u16 length, u32 parent, u16 name length, units.
    uint16_t keyLength = 0, nameLength = 0;
    memcpy(&keyLength, key, 2);
    memcpy(&nameLength, key + 6, 2);
    if (nameLength <= 255 && size_t(8) + 2 * size_t(nameLength) <= size_t(keyLength) + 2) {
      for (uint16_t i = 0; i < nameLength; ++i) {
        char16_t unit = 0;
        memcpy(&unit, key + 8 + 2 * i, 2);
        name += unit;
      }
    }
  }
  trees.Close();
  return name.empty() ? Ascii("Untitled") : name;
}

}  // namespace

std::u16string ReadVolumeName(const std::string& deviceName, const uint8_t* checkedHeader) {
  if (IsPlainHFS(checkedHeader)) return NameInMasterDirectoryBlock(checkedHeader);
  VolumeHandle volume;
  if (volume.OpenDevice(deviceName.c_str()) != kNoErr) return Ascii("Untitled");
  return ReadVolumeName(volume.Device(), checkedHeader);
}

std::u16string ReadVolumeName(const DiskDevice& device, const uint8_t* checkedHeader) {
  if (IsPlainHFS(checkedHeader)) return NameInMasterDirectoryBlock(checkedHeader);
  VolumeTrees trees;
  if (trees.Open(device, VolumeKindWanted::HFSPlus) != kNoErr) return Ascii("Untitled");
  return RootFolderName(trees);
}
