/*
 * Changes a volume's name by editing its catalog B-tree directly. The root folder's name is stored
 * there twice, in the key of its folder record and in the body of its thread record, so RenameRoot
 * has to change both. RenameDisk checks its arguments before touching the disk, then unmounts,
 * opens the trees, renames and closes, each step running only when those before it succeeded. The
 * first failure is the code returned; the status of the close counts only when nothing failed
 * earlier.
 */
#include "VolumeRename.h"

#include <cstring>
#include <vector>

#include "RawDevice.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "volume/VolumeTrees.h"

namespace {

constexpr int32_t kBadName = 22;
constexpr int32_t kNotHFSPlus = 8888;
constexpr uint32_t kUnmountSeconds = 30;
// Room for the longest key: the fixed fields and a full-length name at two bytes a unit.
constexpr size_t kKeyBytes = hfskey::kPlusCatName + 2 * hfskey::kMaxHFSPlusNameLength;
constexpr size_t kThreadBytes = hfspluscat::kThreadName + 2 * hfskey::kMaxHFSPlusNameLength;

// The catalog key of parent and a name of UTF-16 units (big-endian as on disk).
void MakeKey(uint8_t* key, uint32_t parent, const uint8_t* name, uint16_t units) {
  // The key-length field does not count its own two bytes: the parent ID and the name length take
  // 6, so a name of four units gives 6 + 8 = 14.
  memset(key, 0, kKeyBytes);
  StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * units));
  StoreU32(key + hfskey::kPlusCatParentID, parent);
  StoreU16(key + hfskey::kPlusCatNameLength, units);
  if (units) memcpy(key + hfskey::kPlusCatName, name, 2 * size_t(units));
}

int32_t RenameRoot(VolumeTrees& trees, const char* name) {
  const size_t length = strlen(name);
  std::vector<uint8_t> newName(2 * length);
  // Widening each byte to a UTF-16 unit is a complete conversion only because RenameDisk lets
  // through nothing but printable ASCII: 'A' becomes 00 41.
  for (size_t i = 0; i < length; ++i) StoreU16(newName.data() + 2 * i, uint8_t(name[i]));

  // The root's thread holds its name and its parent (the root's parent, 1).
  alignas(4) uint8_t threadKey[kKeyBytes];
  // A thread record is filed under the folder's own ID with an empty name, so it can be found
  // without knowing the present name.
  MakeKey(threadKey, hfsid::kRootFolderID, nullptr, 0);
  alignas(4) uint8_t thread[kThreadBytes] = {};
  uint16_t threadSize = 0;
  StatusCode status = trees.Catalog()->SearchRecord(threadKey, 0, nullptr, thread, sizeof thread, &threadSize,
                                                    nullptr, nullptr);
  if (status != kNoErr) return status;
  // The name length is read only from a record long enough to hold one. The test below then keeps
  // the name within both the format's limit and the bytes the look-up returned, since it is copied
  // into a key of fixed size.
  const uint16_t oldUnits = threadSize >= hfspluscat::kThreadMinSize ? LoadU16(thread + hfspluscat::kThreadNameLength) : 0;
  if (static_cast<int16_t>(LoadU16(thread + hfspluscat::kRecordType)) != hfspluscat::kFolderThreadRecord ||
      oldUnits > hfskey::kMaxHFSPlusNameLength || hfspluscat::kThreadName + 2 * size_t(oldUnits) > threadSize)
    return kBTInvalidNodeErr;
  const uint32_t parent = LoadU32(thread + hfspluscat::kThreadParentID);
  if (oldUnits == length && memcmp(thread + hfspluscat::kThreadName, newName.data(), newName.size()) == 0) return 0;

  alignas(4) uint8_t oldKey[kKeyBytes];
  MakeKey(oldKey, parent, thread + hfspluscat::kThreadName, oldUnits);
  alignas(4) uint8_t folder[hfspluscat::kFolderRecordSize] = {};
  uint16_t folderSize = 0;
  status = trees.Catalog()->SearchRecord(oldKey, 0, nullptr, folder, sizeof folder, &folderSize, nullptr, nullptr);
  if (status != kNoErr) return status;
  // The thread must lead back to the root itself; a record of another size, type or folder ID is
  // refused before the tree is changed.
  if (folderSize != hfspluscat::kFolderRecordSize ||
      static_cast<int16_t>(LoadU16(folder + hfspluscat::kRecordType)) != hfspluscat::kFolderRecord ||
      LoadU32(folder + hfspluscat::kFolderID) != hfsid::kRootFolderID)
    return kBTInvalidNodeErr;

  // The new record goes in before the old one goes out, so that a refusal changes nothing.
  alignas(4) uint8_t newKey[kKeyBytes];
  MakeKey(newKey, parent, newName.data(), uint16_t(length));
  // The folder record is inserted unchanged under the new key. Items in the root refer to it by
  // folder ID, not by name, so none of them needs an update.
  status = trees.Catalog()->InsertRecord(newKey, folder, folderSize, nullptr);
  if (status != kNoErr) return status;
  status = trees.Catalog()->DeleteRecord(oldKey);
  if (status != kNoErr) {
    trees.Catalog()->DeleteRecord(newKey);  // the root keeps its one record under the old name
    return status;
  }
  // The thread's key holds no name, so this record is replaced in place. Its size follows the new
  // name: 10 fixed bytes and 2 * 4 for a four-letter name make 18.
  StoreU16(thread + hfspluscat::kThreadNameLength, uint16_t(length));
  memcpy(thread + hfspluscat::kThreadName, newName.data(), newName.size());
  status = trees.Catalog()->ReplaceRecord(threadKey, 0, thread, uint16_t(hfspluscat::kThreadName + newName.size()),
                                          nullptr);
  if (status == kNoErr) status = trees.Catalog()->Flush();
  return status;
}

}  // namespace

int32_t RenameDisk(const char* bsdName, const char* name) {
  if (!bsdName || !name || CheckKernelDeviceName(bsdName, nullptr) != 0) return kBadName;
  const size_t length = strlen(name);
  if (length == 0 || length > hfskey::kMaxHFSPlusNameLength) return kBadName;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Going through unsigned char makes bytes above 0x7F compare as large values, so a UTF-8 name
    // is refused at its first non-ASCII byte.
    if (c < 0x20 || c > 0x7E || c == ':') return kBadName;
  }
  int32_t status = IsDeviceMounted(bsdName) ? UnmountDisk(bsdName, kUnmountSeconds, false, false) : 0;
  VolumeTrees trees;
  if (status == 0) {
    status = trees.Open(bsdName, VolumeKindWanted::HFSPlus);
    if (status == kVolumeVersionErr) status = kNotHFSPlus;
  }
  if (status == 0) status = RenameRoot(trees, name);
  const StatusCode closed = trees.IsOpen() ? trees.Close() : kNoErr;
  if (status == 0) status = closed;
  if (status != 0) WriteLogMessage("Renaming %s failed (%d).\n", bsdName, status);
  return status;
}
