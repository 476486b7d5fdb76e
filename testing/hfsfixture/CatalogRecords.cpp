// Names, keys and records of the trees populate builds.
#include "CatalogRecords.h"

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSSwap.h"
#include "PopulateError.h"
#include "names/UTFConversion.h"

namespace {

// ':' in a host name is the '/' of an HFS Plus name, as macOS shows it.
constexpr uint16_t kHostColon = ':';

// Writes all descriptor slots, used or not, so the caller must leave the slots after the last
// extent zero; a zero block count ends the list for a reader of the volume.
void StoreForkDataBE(uint8_t* p, const HFSPlusForkData& fork) {
  StoreBE64(p + hfsplusfork::kLogicalSize, fork.logicalSize);
  StoreBE32(p + hfsplusfork::kClumpSize, fork.clumpSize);
  StoreBE32(p + hfsplusfork::kTotalBlocks, fork.totalBlocks);
  for (size_t i = 0; i < hfsplusext::kExtentsPerRecord; ++i) {
    uint8_t* e = p + hfsplusfork::kExtents + i * hfsplusext::kDescriptorSize;
    StoreBE32(e + hfsplusext::kStartBlock, fork.extents[i].startBlock);
    StoreBE32(e + hfsplusext::kBlockCount, fork.extents[i].blockCount);
  }
}

// The same descriptors without the fork's sizes in front. ExtentsRecord puts them at the start of
// its record, AttributeExtentsRecord after a record type.
void StoreExtentRecordBE(uint8_t* p, const HFSPlusExtentRecord& extents) {
  for (size_t i = 0; i < hfsplusext::kExtentsPerRecord; ++i) {
    StoreBE32(p + i * hfsplusext::kDescriptorSize + hfsplusext::kStartBlock, extents[i].startBlock);
    StoreBE32(p + i * hfsplusext::kDescriptorSize + hfsplusext::kBlockCount, extents[i].blockCount);
  }
}

// Fills the part that folder and file records lay out alike; the record type and the remaining
// fields are left to the caller.
void StoreCommonBE(uint8_t* r, const CatalogCommon& c) {
  StoreBE16(r + hfspluscat::kFlags, c.flags);
  // The dates lie next to each other in the record, so the order of c.dates is the order on disk
  // and must not change.
  for (size_t i = 0; i < hfspluscat::kDateCount; ++i) StoreBE32(r + hfspluscat::kCreateDate + 4 * i, c.dates[i]);
  StoreBE32(r + hfspluscat::kOwnerID, c.ownerID);
  StoreBE32(r + hfspluscat::kGroupID, c.groupID);
  r[hfspluscat::kAdminFlags] = c.adminFlags;
  r[hfspluscat::kOwnerFlags] = c.ownerFlags;
  StoreBE16(r + hfspluscat::kFileMode, c.fileMode);
  StoreBE32(r + hfspluscat::kSpecial, c.special);
  // Copied byte by byte without a swap, because finderInfo is already in big-endian form.
  for (size_t i = 0; i < sizeof c.finderInfo; ++i) r[hfspluscat::kUserInfo + i] = c.finderInfo[i];
  StoreBE32(r + hfspluscat::kTextEncoding, c.textEncoding);
}

// Swaps the buffer in place; callers move their record in and get the same bytes back in host
// order. The type is passed in host order and must agree with the one stored in the record, which
// is still big-endian at this point.
TreeBytes CatalogToHost(int16_t type, TreeBytes record) {
  ThrowOnError(SwapHFSPlusCatalogRecord(type, record.data(), uint32_t(record.size()), kSwapDiskToHost),
               "a catalog record could not be converted");
  return record;
}

TreeBytes AttributeToHost(uint32_t type, TreeBytes record) {
  ThrowOnError(SwapAttributeRecord(type, record.data(), uint32_t(record.size()), kSwapDiskToHost),
               "an attribute record could not be converted");
  return record;
}

}  // namespace

// The length limit applies after decomposition: an accented e becomes the letter and a combining
// accent, so 200 of them need 400 units and are refused, though they would fit when composed.
HFSName CatalogNameFromHost(const std::string& name, const std::string& path) {
  uint16_t units[hfskey::kMaxHFSPlusNameLength];
  size_t bytes = 0;
  const StatusCode status = UTF8ToUnicode(reinterpret_cast<const uint8_t*>(name.data()), name.size(), units, &bytes,
                                          sizeof units, kHostColon, kUTFDecomposed);
  if (status == kUTFNameTooLong)
    throw PopulateError("the name of " + path + " is longer than 255 UTF-16 units once decomposed");
  if (status != kNoErr)
    throw PopulateError("the name of " + path + " is not valid UTF-8 (or holds U+FFFE or U+FFFF)");
  // The conversion reports bytes, and a unit has two.
  return HFSName(units, units + bytes / 2);
}

// Unlike a catalog name, this one is converted with neither decomposition nor the colon exchange,
// so a composed accented e stays a single unit and ':' stays ':'.
HFSName AttributeNameFromHost(const std::string& name, const std::string& path) {
  uint16_t units[hfskey::kMaxAttrNameLength];
  size_t bytes = 0;
  const StatusCode status =
      UTF8ToUnicode(reinterpret_cast<const uint8_t*>(name.data()), name.size(), units, &bytes, sizeof units, 0, 0);
  if (status == kUTFNameTooLong)
    throw PopulateError("the attribute user." + name + " of " + path + " has a name longer than 127 UTF-16 units");
  if (status != kNoErr) throw PopulateError("the attribute user." + name + " of " + path + " is not valid UTF-8");
  return HFSName(units, units + bytes / 2);
}

// Widens each char to one unit, which is right for ASCII alone; other host names have to go
// through CatalogNameFromHost.
HFSName NameFromASCII(const std::string& ascii) { return HFSName(ascii.begin(), ascii.end()); }

std::string NameForMessages(const HFSName& name) {
  // Three bytes per unit are enough: a single unit needs at most three in UTF-8, and a surrogate
  // pair needs four for its two units.
  uint8_t utf8[hfskey::kMaxHFSPlusNameLength * 3 + 1];
  size_t written = 0;
  UnicodeToUTF8(reinterpret_cast<const uint16_t*>(name.data()), name.size() * 2, utf8, &written, sizeof utf8,
                kHostColon, 0);
  return std::string(reinterpret_cast<const char*>(utf8), written);
}

TreeBytes CatalogKey(uint32_t parentID, const HFSName& name) {
  using namespace hfskey;
  TreeBytes key(kPlusCatName + 2 * name.size());
  // The length leaves out its own two bytes: a name of 5 units makes a key of 18 bytes with length
  // 16. An empty name gives length 6, the form under which thread records are filed.
  StoreU16(key.data() + kPlusCatKeyLength, uint16_t(key.size() - 2));
  StoreU32(key.data() + kPlusCatParentID, parentID);
  StoreU16(key.data() + kPlusCatNameLength, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(key.data() + kPlusCatName + 2 * i, name[i]);
  return key;
}

// The key has a fixed size, and its pad byte stays zero because a new vector is zero-filled.
// startBlock counts within the fork, not the volume: if the extents before this record cover 32
// blocks, it is 32.
TreeBytes ExtentKey(uint8_t forkType, uint32_t fileID, uint32_t startBlock) {
  using namespace hfskey;
  TreeBytes key(kPlusExtKeySize);
  StoreU16(key.data() + kPlusExtKeyLength, kPlusExtKeyLengthValue);
  key[kPlusExtForkType] = forkType;
  StoreU32(key.data() + kPlusExtFileID, fileID);
  StoreU32(key.data() + kPlusExtStartBlock, startBlock);
  return key;
}

// startBlock is 0 for an attribute's first record and, for a record of further extents, the number
// of the attribute's blocks that come before it.
TreeBytes AttributeKey(uint32_t fileID, uint32_t startBlock, const HFSName& name) {
  using namespace hfskey;
  TreeBytes key(kAttrName + 2 * name.size());
  StoreU16(key.data() + kAttrKeyLength, uint16_t(key.size() - 2));
  StoreU32(key.data() + kAttrFileID, fileID);
  StoreU32(key.data() + kAttrStartBlock, startBlock);
  StoreU16(key.data() + kAttrNameLength, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(key.data() + kAttrName + 2 * i, name[i]);
  return key;
}

// valence counts all direct children, folderCount just the subfolders; readers heed the latter
// when common.flags has kHasFolderCountFlag, which the caller must set.
TreeBytes FolderRecord(const CatalogCommon& common, uint32_t folderID, uint32_t valence, uint32_t folderCount) {
  TreeBytes r(hfspluscat::kFolderRecordSize);
  StoreBE16(r.data() + hfspluscat::kRecordType, uint16_t(hfspluscat::kFolderRecord));
  StoreCommonBE(r.data(), common);
  StoreBE32(r.data() + hfspluscat::kFolderValence, valence);
  StoreBE32(r.data() + hfspluscat::kFolderID, folderID);
  StoreBE32(r.data() + hfspluscat::kFolderCount, folderCount);
  return CatalogToHost(hfspluscat::kFolderRecord, std::move(r));
}

// Both forks are stored in any case, so a fork the file does not have must be passed as zeroed
// fork data.
TreeBytes FileRecord(const CatalogCommon& common, uint32_t fileID, uint32_t reserved1,
                     const HFSPlusForkData& dataFork, const HFSPlusForkData& resourceFork) {
  TreeBytes r(hfspluscat::kFileRecordSize);
  StoreBE16(r.data() + hfspluscat::kRecordType, uint16_t(hfspluscat::kFileRecord));
  StoreCommonBE(r.data(), common);
  StoreBE32(r.data() + hfspluscat::kFileReserved1, reserved1);
  StoreBE32(r.data() + hfspluscat::kFileID, fileID);
  StoreForkDataBE(r.data() + hfspluscat::kDataFork, dataFork);
  StoreForkDataBE(r.data() + hfspluscat::kResourceFork, resourceFork);
  return CatalogToHost(hfspluscat::kFileRecord, std::move(r));
}

// A thread is filed under the item's own ID and gives its parent and name, which is how an item
// can be found by ID. The record is just as long as its name needs.
TreeBytes ThreadRecord(bool folder, uint32_t parentID, const HFSName& name) {
  const int16_t type = folder ? hfspluscat::kFolderThreadRecord : hfspluscat::kFileThreadRecord;
  TreeBytes r(hfspluscat::kThreadName + 2 * name.size());
  StoreBE16(r.data() + hfspluscat::kRecordType, uint16_t(type));
  StoreBE32(r.data() + hfspluscat::kThreadParentID, parentID);
  StoreBE16(r.data() + hfspluscat::kThreadNameLength, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreBE16(r.data() + hfspluscat::kThreadName + 2 * i, name[i]);
  return CatalogToHost(type, std::move(r));
}

TreeBytes ExtentsRecord(const HFSPlusExtentRecord& extents) {
  TreeBytes r(hfsplusext::kRecordSize);
  StoreExtentRecordBE(r.data(), extents);
  ThrowOnError(SwapHFSPlusExtentRecord(r.data(), uint32_t(r.size()), kSwapDiskToHost),
               "an extents record could not be converted");
  return r;
}

TreeBytes InlineAttributeRecord(const std::string& value) {
  // The data is padded to an even length, as every record is.
  TreeBytes r(hfsplusattr::kInlineData + value.size() + (value.size() & 1));
  StoreBE32(r.data() + hfsplusattr::kRecordType, hfsplusattr::kInlineDataRecord);
  // The true size is stored, not the padded one: a value of 5 bytes takes 6 bytes of data and
  // records 5, so a reader can drop the padding.
  StoreBE32(r.data() + hfsplusattr::kInlineSize, uint32_t(value.size()));
  for (size_t i = 0; i < value.size(); ++i) r[hfsplusattr::kInlineData + i] = uint8_t(value[i]);
  return AttributeToHost(hfsplusattr::kInlineDataRecord, std::move(r));
}

// For a value kept in blocks of its own: the record holds the fork data in place of the value, and
// extents beyond its slots go into records from AttributeExtentsRecord.
TreeBytes ForkAttributeRecord(const HFSPlusForkData& fork) {
  TreeBytes r(hfsplusattr::kForkDataRecordSize);
  StoreBE32(r.data() + hfsplusattr::kRecordType, hfsplusattr::kForkDataRecord);
  StoreForkDataBE(r.data() + hfsplusattr::kForkData, fork);
  return AttributeToHost(hfsplusattr::kForkDataRecord, std::move(r));
}

TreeBytes AttributeExtentsRecord(const HFSPlusExtentRecord& extents) {
  TreeBytes r(hfsplusattr::kExtentsRecordSize);
  StoreBE32(r.data() + hfsplusattr::kRecordType, hfsplusattr::kExtentsRecord);
  StoreExtentRecordBE(r.data() + hfsplusattr::kExtents, extents);
  return AttributeToHost(hfsplusattr::kExtentsRecord, std::move(r));
}

// With nodes of 8192 bytes, 8172 remain after the descriptor and three offsets, 4086 for each
// record; less the longest key of 268 and the 16 bytes before the data, that gives 3802.
size_t MaxInlineAttributeSize(uint32_t nodeSize) {
  // A node holds its descriptor, the records and an offset per record plus the free-space
  // offset; half of what is left goes to each of two records with the longest key.
  const size_t perRecord = (nodeSize - btnode::kDescriptorSize - 3 * 2) / 2;
  const size_t longestKey = 2 + hfskey::kAttrKeyMaxLength;
  // The sizes are unsigned, so without this test a small node would wrap to a huge limit. Nodes of
  // 512 bytes leave 246 per record, less than the 284 needed, and give 0.
  if (perRecord < longestKey + hfsplusattr::kInlineData) return 0;
  // Rounded down to even because InlineAttributeRecord pads odd values; an odd limit would let the
  // padding byte exceed the record's share.
  return (perRecord - longestKey - hfsplusattr::kInlineData) & ~size_t(1);
}
