// The path of an overlapped file, read from the catalog through its thread.
#include "OverlappedFilePath.h"

#include <new>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "names/TextEncodings.h"
#include "names/UTFConversion.h"
#include "volume/CatalogLookup.h"

namespace {

// Turns a CNID into one printable path: the catalog record found by ID brings a key, the key gives
// parent and name, and the parent's path goes in front of the name. A hard-link inode is swapped
// for its first link by a second look-up into the same key buffer, so the later steps run alike
// for both. Names of either format pass through one length-prefixed UTF-16 buffer. The caller's
// string stays untouched until the look-ups and conversions have succeeded.
constexpr uint16_t kLinkChainFlag = 0x20;
// An HFS Plus name has at most 255 UTF-16 units of at most 3 UTF-8 bytes each, 765 bytes in all.
constexpr size_t kNameBytes = 1024;

}  // namespace

StatusCode GetOverlappedFilePath(BTreeAbstractClass* catalog, BTreeAbstractClass* attributes, bool isHFSPlus,
                                 uint32_t cnid, uint32_t fileLinkFolderID, uint32_t dirLinkFolderID,
                                 std::string* path) {
  if (catalog == nullptr || path == nullptr) return kParamErr;
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  StatusCode err = GetCatalogRecordByID(catalog, isHFSPlus, cnid, key, record, 0, &size);
  if (err != kNoErr) return err;
  if (isHFSPlus && fileLinkFolderID != 0 && LoadU32(key + hfskey::kPlusCatParentID) == fileLinkFolderID &&
      size >= hfspluscat::kFileRecordSize && int16_t(LoadU16(record)) == hfspluscat::kFileRecord &&
      (LoadU16(record + hfspluscat::kFlags) & kLinkChainFlag) != 0) {
    const uint32_t firstLink = LoadU32(record + hfspluscat::kFileReserved1);
    // With no first link recorded, the inode's own key stays in use and its own name is shown.
    if (firstLink != 0) {
      err = GetCatalogRecordByID(catalog, isHFSPlus, firstLink, key, record, 0, &size);
      if (err != kNoErr) return err;
    }
  }
  uint16_t unicode[256] = {};
  uint32_t parent = 0;
  if (isHFSPlus) {
    parent = LoadU32(key + hfskey::kPlusCatParentID);
    const uint16_t length = LoadU16(key + hfskey::kPlusCatNameLength);
    // Checked before the copy, because slot 0 takes the length and only 255 slots remain for the
    // name.
    if (length > hfskey::kMaxHFSPlusNameLength) return kParamErr;
    unicode[0] = length;
    for (uint16_t i = 0; i < length; ++i) unicode[1 + i] = LoadU16(key + hfskey::kPlusCatName + 2 * i);
  } else {
    parent = LoadU32(key + hfskey::kHFSCatParentID);
    uint8_t pascal[32] = {};
    // An HFS length byte that is too large is cut to the limit, not refused as above.
    pascal[0] = key[hfskey::kHFSCatName] < hfskey::kMaxHFSNameLength ? key[hfskey::kHFSCatName]
                                                                      : hfskey::kMaxHFSNameLength;
    for (uint8_t i = 0; i < pascal[0]; ++i) pascal[1 + i] = key[hfskey::kHFSCatName + 1 + i];
    if (err = ConvertPascalToUnicode(pascal, unicode); err != kNoErr) return err;
  }
  std::string folder;
  if (err = GetUTF8PathOfCNID(catalog, attributes, isHFSPlus, parent, dirLinkFolderID, &folder); err != kNoErr)
    return err;
  uint8_t utf8[kNameBytes];
  size_t written = 0;
  err = UnicodeToUTF8(unicode + 1, size_t(unicode[0]) * 2, utf8, &written, sizeof utf8, u':', 0);
  if (err != kNoErr) return err;
  try {
    *path = folder;
    // No separator is put in between; the folder path has to end with one.
    path->append(reinterpret_cast<const char*>(utf8), written);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  return kNoErr;
}
