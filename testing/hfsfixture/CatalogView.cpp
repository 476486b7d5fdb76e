// The catalog of a volume image as hfsfixture shows it.
#include "CatalogView.h"

#include <algorithm>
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

// Opens a volume image read-only through a loop device and finds catalog items by parent ID and
// name. The constructor attaches the device, opens the volume on it and then the trees, and throws
// if a step fails; the destructor closes the trees first, while the volume is still open.
// LookUpItem builds a key in the volume's own format, searches the catalog and has ItemFromRecord
// turn the record into an item.
ImageVolume::ImageVolume(const std::string& image) {
  bwtest::LoopOptions options;
  options.readOnly = true;
  mLoop = std::make_unique<bwtest::LoopDevice>(image, options);
  StatusCode err = mVolume.OpenDevice(mLoop->Name().c_str());
  if (err == kNoErr) err = mTrees.Open(mVolume.Device(), VolumeKindWanted::Any);
  if (err != kNoErr) throw std::runtime_error("cannot open the volume in " + image + " (status " + std::to_string(err) + ")");
}

ImageVolume::~ImageVolume() { mTrees.Close(); }

StatusCode LookUpItem(ImageVolume& volume, uint32_t parentID, const std::string& name, CatalogItem* item,
                      std::vector<uint8_t>* keyOut) {
  const bool plus = volume.IsHFSPlus();
  // Element 0 is kept for the length, so the text starts at units + 1; ConvertUnicodeToHFSName
  // below takes the name in this counted form.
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
    // No HFS catalog name can be longer than this, so such an item cannot exist and the search is
    // spared.
    if (hfsName[0] > hfskey::kMaxHFSNameLength) return kBTRecordNotFoundErr;
    // The 6 covers the reserved byte, the four-byte parent ID and the name's length byte; the key
    // length does not count itself. A name of 3 characters gives 9.
    key[hfskey::kHFSCatKeyLength] = uint8_t(6 + hfsName[0]);
    StoreU32(key + hfskey::kHFSCatParentID, parentID);
    std::memcpy(key + hfskey::kHFSCatName, hfsName, size_t(hfsName[0]) + 1);
  }
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  err = volume.Trees().Catalog()->SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
  if (err != kNoErr) return err;
  if (!ItemFromRecord(key, record, std::min<uint16_t>(size, sizeof record), plus, item)) return kBTRecordNotFoundErr;
  // The caller gets the whole buffer, with zeros behind the key; on a failure keyOut is left
  // untouched.
  if (keyOut) keyOut->assign(key, key + sizeof key);
  return kNoErr;
}

}  // namespace hfsfixture
