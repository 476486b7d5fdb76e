// Removing marker files from, and renaming folders back in, the root of an unmounted volume's
// catalog through its own on-disk trees.
#include "RootItemEdits.h"

#include <cstring>

#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "volume/CatalogLookup.h"

namespace {

// RemoveRootMarkerFile deletes a file only if it has both this type and the creator below, so
// another file of the same name is left alone.
constexpr uint32_t kTypeTemp = FourCC("Temp");
constexpr uint32_t kCreatorDupR = FourCC("DupR");
constexpr uint16_t kHasAttributesFlag = 0x04;

// The name is counted: name[0] is the number of characters and the text starts at name[1]. An
// empty or overlong name gives false and leaves the key untouched. The key buffer must hold
// kBTreeMaxKeyBufferSize bytes, since all of it is cleared.
bool MakeRootKey(const uint16_t* name, uint8_t* key) {
  if (name[0] == 0 || name[0] > hfskey::kMaxHFSPlusNameLength) return false;
  std::memset(key, 0, kBTreeMaxKeyBufferSize);
  // Each character adds two bytes to the minimum key length, so a 5-character name adds 10.
  StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * name[0]));
  StoreU32(key + hfskey::kPlusCatParentID, hfsid::kRootFolderID);
  StoreU16(key + hfskey::kPlusCatNameLength, name[0]);
  for (uint16_t i = 0; i < name[0]; ++i) StoreU16(key + hfskey::kPlusCatName + 2 * i, name[1 + i]);
  return true;
}

// Changes the root folder's valence by delta (never below 0).
StatusCode AdjustRootValence(OfflineVolumeClass& volume, int delta) {
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  // The lookup goes by CNID because the root folder's key contains the volume's name; the key it
  // fills in is used again for the replacement below.
  StatusCode err = GetCatalogRecordByID(volume.Catalog(), true, hfsid::kRootFolderID, key, record, 0, &size);
  if (err != kNoErr) return err;
  if (int16_t(LoadU16(record)) != hfspluscat::kFolderRecord || size < hfspluscat::kFolderRecordSize ||
      size > sizeof record)
    return kBTInvalidNodeErr;
  const uint32_t valence = LoadU32(record + hfspluscat::kFolderValence);
  // The 64-bit sum lets a negative delta work on the unsigned count: 3 with -1 becomes 2, and 0
  // stays 0.
  StoreU32(record + hfspluscat::kFolderValence, delta < 0 && valence == 0 ? 0 : uint32_t(int64_t(valence) + delta));
  return volume.Catalog()->ReplaceRecord(key, 0, record, size, nullptr);
}

// Deletes every attribute record of the file (bounded by the tree's records).
StatusCode DeleteAttributes(OfflineVolumeClass& volume, uint32_t fileID) {
  BTreeAbstractClass* attributes = volume.Attributes();
  if (attributes == nullptr) return kNoErr;
  // Each round deletes one record; a volume holds fewer attribute records than blocks.
  for (uint64_t round = 0; round <= volume.TotalBlocks(); ++round) {
    alignas(4) uint8_t probe[kBTreeMaxKeyBufferSize] = {};
    // A key with the file ID and no attribute name sorts ahead of the file's named attributes.
    StoreU16(probe + hfskey::kAttrKeyLength, hfskey::kAttrKeyMinLength);
    StoreU32(probe + hfskey::kAttrFileID, fileID);
    StatusCode err = attributes->SearchRecord(probe, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    // Not finding the probe itself is the normal case; what matters is the position the search
    // leaves for GetRecord.
    if (err != kNoErr && err != kBTRecordNotFoundErr) return err;
    alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
    err = attributes->GetRecord(0, key, nullptr, 0, nullptr, nullptr, nullptr);
    if (err == kBTRecordNotFoundErr) return kNoErr;
    if (err != kNoErr) return err;
    // Records are sorted by file ID, so the first one of another file means that none are left for
    // this one.
    if (LoadU32(key + hfskey::kAttrFileID) != fileID) return kNoErr;
    if (err = attributes->DeleteRecord(key); err != kNoErr) return err;
  }
  // Reached only when the rounds run out while records of this file still turn up, which is
  // treated as a damaged tree.
  return kBTInvalidNodeErr;
}

}  // namespace

// A missing item, a folder, or a file with another type or creator gives kNoErr with *removed
// false, and the volume is not yet marked in use. The file's extents are appended to *released for
// the caller; this function does not touch the bitmap itself. An error later on returns at once,
// without undoing the deletions already made.
StatusCode RemoveRootMarkerFile(OfflineVolumeClass& volume, const uint16_t* name, bool* removed,
                                std::vector<BuilderExtent>* released) {
  *removed = false;
  if (!volume.IsHFSPlus()) return kParamErr;
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize];
  if (!MakeRootKey(name, key)) return kParamErr;
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  StatusCode err = volume.Catalog()->SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
  if (err == kBTRecordNotFoundErr) return kNoErr;
  if (err != kNoErr) return err;
  if (int16_t(LoadU16(record)) != hfspluscat::kFileRecord || size < hfspluscat::kFileRecordSize) return kNoErr;
  if (LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileType) != kTypeTemp ||
      LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileCreator) != kCreatorDupR)
    return kNoErr;
  const uint32_t cnid = LoadU32(record + hfspluscat::kFileID);
  // Comes after all the checks and before the first change to a tree.
  if (err = volume.MarkInUse(); err != kNoErr) return err;

  // Its blocks, for the bitmap repair, and its overflow records.
  for (size_t fork : {hfspluscat::kDataFork, hfspluscat::kResourceFork}) {
    BuilderExtent first[8] = {};
    LoadBuilderExtents(true, record + fork + hfsplusfork::kExtents, first);
    std::vector<BuilderExtent> extents;
    std::vector<uint32_t> overflow;
    const uint8_t forkType = fork == hfspluscat::kDataFork ? 0x00 : 0xFF;
    // Gathers the whole fork from the eight extents in the record and the overflow records, whose
    // start blocks are needed to build the keys deleted below.
    err = volume.ForkExtents(cnid, forkType, first, LoadU32(record + fork + hfsplusfork::kTotalBlocks), &extents,
                             &overflow);
    if (err != kNoErr) return err;
    for (uint32_t start : overflow) {
      uint8_t extentKey[hfskey::kPlusExtKeySize];
      volume.MakeExtentKey(cnid, forkType, start, extentKey);
      if (err = volume.Extents()->DeleteRecord(extentKey); err != kNoErr) return err;
    }
    released->insert(released->end(), extents.begin(), extents.end());
  }
  if (LoadU16(record + hfspluscat::kFlags) & kHasAttributesFlag) {
    if (err = DeleteAttributes(volume, cnid); err != kNoErr) return err;
  }
  // The catalog record goes after the extents and attributes, so if one of those steps fails the
  // file can still be found by name.
  if (err = volume.Catalog()->DeleteRecord(key); err != kNoErr) return err;
  alignas(4) uint8_t threadKey[kBTreeMaxKeyBufferSize] = {};
  MakeThreadKey(cnid, true, threadKey);
  err = volume.Catalog()->DeleteRecord(threadKey);
  // A file without a thread is accepted, as the thread was to be removed anyway.
  if (err != kNoErr && err != kBTRecordNotFoundErr) return err;
  if (err = AdjustRootValence(volume, -1); err != kNoErr) return err;
  VolumeInfoBlock& header = volume.Header();
  const uint32_t files = LoadU32(header.bytes + vhdr::kFileCount);
  if (files > 0) StoreU32(header.bytes + vhdr::kFileCount, files - 1);
  *removed = true;
  // *removed is already true here, so a failed header write returns an error together with it.
  return volume.WritePrimaryHeader();
}

// Works on files as well as folders. The item stays in the root, so neither the valence nor the
// header's counts change. If the old name is absent, or the new one is taken, the result is kNoErr
// with *renamed false.
StatusCode RenameRootItem(OfflineVolumeClass& volume, const uint16_t* from, const uint16_t* to, bool* renamed) {
  *renamed = false;
  if (!volume.IsHFSPlus()) return kParamErr;
  alignas(4) uint8_t fromKey[kBTreeMaxKeyBufferSize], toKey[kBTreeMaxKeyBufferSize];
  if (!MakeRootKey(from, fromKey) || !MakeRootKey(to, toKey)) return kParamErr;
  // Tested before anything is written, so an existing item is never replaced.
  StatusCode err = volume.Catalog()->SearchRecord(toKey, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  if (err == kNoErr) return kNoErr;
  if (err != kBTRecordNotFoundErr) return err;
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  err = volume.Catalog()->SearchRecord(fromKey, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
  if (err == kBTRecordNotFoundErr) return kNoErr;
  if (err != kNoErr) return err;
  const int16_t type = int16_t(LoadU16(record));
  const bool folder = type == hfspluscat::kFolderRecord;
  if ((!folder && type != hfspluscat::kFileRecord) || size > sizeof record ||
      size < (folder ? hfspluscat::kFolderRecordSize : hfspluscat::kFileRecordSize))
    return kNoErr;
  const uint32_t cnid = LoadU32(record + (folder ? hfspluscat::kFolderID : hfspluscat::kFileID));
  if (err = volume.MarkInUse(); err != kNoErr) return err;
  // The record under its new name first, then the old one and the thread.
  if (err = volume.Catalog()->InsertRecord(toKey, record, size, nullptr); err != kNoErr) return err;
  if (err = volume.Catalog()->DeleteRecord(fromKey); err != kNoErr) return err;
  alignas(4) uint8_t threadKey[kBTreeMaxKeyBufferSize] = {};
  MakeThreadKey(cnid, true, threadKey);
  // Sized for the longest name MakeRootKey lets through, so the copy of the new name cannot
  // overrun it.
  alignas(4) uint8_t thread[hfspluscat::kThreadName + 2 * hfskey::kMaxHFSPlusNameLength] = {};
  StoreU16(thread + hfspluscat::kRecordType,
           uint16_t(folder ? hfspluscat::kFolderThreadRecord : hfspluscat::kFileThreadRecord));
  StoreU32(thread + hfspluscat::kThreadParentID, hfsid::kRootFolderID);
  StoreU16(thread + hfspluscat::kThreadNameLength, to[0]);
  for (uint16_t i = 0; i < to[0]; ++i) StoreU16(thread + hfspluscat::kThreadName + 2 * i, to[1 + i]);
  // The thread's length depends on the name, so it is deleted and inserted anew; a missing thread
  // is thereby created. A 4-character name gives kThreadName + 8 bytes.
  err = volume.Catalog()->DeleteRecord(threadKey);
  if (err != kNoErr && err != kBTRecordNotFoundErr) return err;
  err = volume.Catalog()->InsertRecord(threadKey, thread, uint16_t(hfspluscat::kThreadName + 2 * to[0]), nullptr);
  if (err == kNoErr) *renamed = true;
  return err;
}
