// The catalog of a volume image as hfsfixture shows it.
#include "CatalogView.h"

#include <cstring>
#include <stdexcept>

#include "core/ByteOrder.h"
#include "volume/CatalogLookup.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "names/TextEncodings.h"
#include "names/UTFConversion.h"

namespace hfsfixture {

ImageVolume::ImageVolume(const std::string& image) {
  bwtest::LoopOptions options;
  options.readOnly = true;
  mLoop = std::make_unique<bwtest::LoopDevice>(image, options);
  mDeviceName = mLoop->Name();
  const StatusCode err = mTrees.Open(mDeviceName.c_str(), VolumeKindWanted::Any);
  if (err != kNoErr) throw std::runtime_error("cannot open the volume in " + image + " (status " + std::to_string(err) + ")");
}

ImageVolume::~ImageVolume() { mTrees.Close(); }

namespace {

// Finder types and creators of links.
constexpr uint32_t kHardLinkType = FourCC("hlnk");
constexpr uint32_t kHardLinkCreator = FourCC("hfs+");
constexpr uint32_t kSymlinkType = FourCC("slnk");
constexpr uint32_t kSymlinkCreator = FourCC("rhap");
constexpr uint32_t kDirLinkType = FourCC("fdrp");
constexpr uint32_t kDirLinkCreator = FourCC("MACS");

std::string UnitsToUTF8(const uint16_t* units, size_t count) {
  uint8_t utf8[1024];
  size_t written = 0;
  if (UnicodeToUTF8(units, count * 2, utf8, &written, sizeof utf8, u':', 0) != kNoErr)
    throw std::runtime_error("a name does not convert to UTF-8");
  return std::string(reinterpret_cast<const char*>(utf8), written);
}

std::string KeyName(const uint8_t* key, bool isHFSPlus) {
  if (isHFSPlus) {
    const uint16_t length = LoadU16(key + hfskey::kPlusCatNameLength);
    uint16_t units[hfskey::kMaxHFSPlusNameLength];
    for (uint16_t i = 0; i < length && i < hfskey::kMaxHFSPlusNameLength; ++i)
      units[i] = LoadU16(key + hfskey::kPlusCatName + 2 * i);
    return UnitsToUTF8(units, std::min<uint16_t>(length, hfskey::kMaxHFSPlusNameLength));
  }
  uint16_t unicode[256] = {};
  if (ConvertPascalToUnicode(key + hfskey::kHFSCatName, unicode) != kNoErr)
    throw std::runtime_error("an HFS name does not convert");
  return UnitsToUTF8(unicode + 1, unicode[0]);
}

}  // namespace

bool ItemFromRecord(const uint8_t* key, const uint8_t* record, uint16_t size, bool isHFSPlus, CatalogItem* item) {
  CatalogItem it;
  if (size < 2) return false;
  if (isHFSPlus) {
    const int16_t type = int16_t(LoadU16(record));
    if (type == hfspluscat::kFolderRecord && size >= hfspluscat::kFolderRecordSize) {
      it.kind = ItemKind::Folder;
      it.cnid = LoadU32(record + hfspluscat::kFolderID);
    } else if (type == hfspluscat::kFileRecord && size >= hfspluscat::kFileRecordSize) {
      it.cnid = LoadU32(record + hfspluscat::kFileID);
      it.dataSize = LoadU64(record + hfspluscat::kDataFork + hfsplusfork::kLogicalSize);
      it.rsrcSize = LoadU64(record + hfspluscat::kResourceFork + hfsplusfork::kLogicalSize);
      const uint32_t fileType = LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileType);
      const uint32_t creator = LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileCreator);
      if (fileType == kHardLinkType && creator == kHardLinkCreator) {
        it.kind = ItemKind::HardLink;
        it.linkTarget = LoadU32(record + hfspluscat::kSpecial);
      } else if (fileType == kDirLinkType && creator == kDirLinkCreator) {
        it.kind = ItemKind::DirLink;
        it.linkTarget = LoadU32(record + hfspluscat::kSpecial);
      } else if (fileType == kSymlinkType && creator == kSymlinkCreator) {
        it.kind = ItemKind::Symlink;
      }
    } else {
      return false;
    }
    it.parentID = LoadU32(key + hfskey::kPlusCatParentID);
  } else {
    const uint16_t type = LoadU16(record);
    if (type == hfscat::kFolderRecord && size >= hfscat::kFolderRecordSize) {
      it.kind = ItemKind::Folder;
      it.cnid = LoadU32(record + hfscat::kFolderID);
    } else if (type == hfscat::kFileRecord && size >= hfscat::kFileRecordSize) {
      it.cnid = LoadU32(record + hfscat::kFileNumber);
      it.dataSize = LoadU32(record + hfscat::kDataLogicalLength);
      it.rsrcSize = LoadU32(record + hfscat::kRsrcLogicalLength);
    } else {
      return false;
    }
    it.parentID = LoadU32(key + hfskey::kHFSCatParentID);
  }
  it.name = KeyName(key, isHFSPlus);
  *item = it;
  return true;
}

StatusCode LookUpItem(ImageVolume& volume, uint32_t parentID, const std::string& name, CatalogItem* item,
                      std::vector<uint8_t>* keyOut) {
  const bool plus = volume.IsHFSPlus();
  uint16_t units[hfskey::kMaxHFSPlusNameLength + 1] = {};
  size_t bytes = 0;
  StatusCode err = UTF8ToUnicode(reinterpret_cast<const uint8_t*>(name.data()), name.size(), units + 1, &bytes,
                                 sizeof units - 2, u':', kUTFDecomposed);
  if (err != kNoErr) return err;
  units[0] = uint16_t(bytes / 2);
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  if (plus) {
    StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * units[0]));
    StoreU32(key + hfskey::kPlusCatParentID, parentID);
    StoreU16(key + hfskey::kPlusCatNameLength, units[0]);
    for (uint16_t i = 0; i < units[0]; ++i) StoreU16(key + hfskey::kPlusCatName + 2 * i, units[1 + i]);
  } else {
    uint8_t hfsName[256] = {};
    err = ConvertUnicodeToHFSName(units, kTextEncodingMacRoman, 0, hfsName, false, false);
    if (err != kNoErr) return err;
    if (hfsName[0] > hfskey::kMaxHFSNameLength) return kBTRecordNotFoundErr;
    key[hfskey::kHFSCatKeyLength] = uint8_t(6 + hfsName[0]);
    StoreU32(key + hfskey::kHFSCatParentID, parentID);
    std::memcpy(key + hfskey::kHFSCatName, hfsName, size_t(hfsName[0]) + 1);
  }
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  err = volume.Trees().Catalog()->SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
  if (err != kNoErr) return err;
  if (!ItemFromRecord(key, record, std::min<uint16_t>(size, sizeof record), plus, item)) return kBTRecordNotFoundErr;
  if (keyOut) keyOut->assign(key, key + sizeof key);
  return kNoErr;
}

std::string EscapePath(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

bool UnescapePath(const std::string& text, std::string* path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
      out += char(hex(text[i + 2]) * 16 + hex(text[i + 3]));
      i += 3;
    } else {
      return false;
    }
  }
  *path = out;
  return true;
}

}  // namespace hfsfixture
