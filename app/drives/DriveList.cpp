// The drive list and the record operations that reach beyond the record: the list itself,
// the icon file, the interconnect and the mount state.
#include "DriveList.h"

#include <algorithm>

#include "DiskQueries.h"
#include "FileAccess.h"
#include "FolderDescriptors.h"
#include "host/MediaRegistry.h"
#include "host/MountTable.h"
#include "host/RegistryProperties.h"

namespace {

// Each function in this file reaches the records through this one object. Code outside gets it as
// const from GetDriveList, so entries are added by InitAndAppend and taken out by
// RemoveAndRelease.
DriveList& List() {
  static DriveList list;
  return list;
}

}  // namespace

const DriveList& GetDriveList() { return List(); }

void DisposeDriveList() {
  DriveList& list = List();
  // RemoveAndRelease erases the record it is called on, so each pass shortens the list by one and
  // the loop ends; removed then deletes the record. Working from the back means no other entry has
  // to shift.
  while (!list.empty()) {
    DriveInfoClass* record = list.back().get();
    std::unique_ptr<DriveInfoClass> removed = record->RemoveAndRelease();
  }
}

DriveInfoClass* FindDriveByBSDName(const char* bsdName) {
  if (!bsdName || bsdName[0] == '\0') return nullptr;
  for (const auto& record : List())
    if (record->BSDName() == bsdName) return record.get();
  return nullptr;
}

DriveInfoClass* DriveInfoClass::InitAndAppend(const std::string& displayName) {
  auto record = std::make_unique<DriveInfoClass>();
  record->SetDisplayName(displayName);
  record->mListRefCount += 1;
  List().push_back(std::move(record));
  return List().back().get();
}

std::unique_ptr<DriveInfoClass> DriveInfoClass::RemoveAndRelease() {
  DriveList& list = List();
  auto it = std::find_if(list.begin(), list.end(), [this](const auto& record) { return record.get() == this; });
  if (it == list.end()) return nullptr;
  // Ownership has to move out before the erase. Erasing an entry that still held the record would
  // delete the object this method is running on.
  std::unique_ptr<DriveInfoClass> record = std::move(*it);
  list.erase(it);
  record->mIconPath.reset();
  record->mDisplayName.reset();
  record->Reset();
  record->mListRefCount -= 1;
  return record;
}

std::optional<std::string> DriveInfoClass::CopyIconURL() const {
  if (!mIconPath || mIconPath->empty()) return std::nullopt;
  const std::string resolved = ResolvedPath(mIconPath->c_str());
  ItemFacts facts;
  if (ItemFactsAt(-1, resolved.c_str(), true, &facts) != 0) return std::nullopt;
  return resolved;
}

int32_t DriveInfoClass::CopyInterconnect(std::string* interconnect, std::string* location) const {
  // Both outputs are cleared before the checks, so an early return leaves empty strings and not a
  // caller's old values.
  if (interconnect) interconnect->clear();
  if (location) location->clear();
  if (mBSDName.empty()) return kInvalidArgumentErr;
  RegistryEntryRef medium = FindMediaForBSDName(mBSDName.c_str());
  if (!medium) return kNoSuchEntryErr;
  return GetProtocolCharacteristics(medium, kRegistrySearchAncestors, interconnect, location);
}

int32_t DriveInfoClass::GetMountState(uint8_t* mounted, uint8_t* unmountable, uint8_t* hasVolume,
                                      uint8_t* unlockable) const {
  if (!mounted || !unmountable || !hasVolume || !unlockable) return kInvalidArgumentErr;
  *mounted = *unmountable = *hasVolume = *unlockable = 0;
  // The four outputs are already 0 here, so a record without a BSD name reports nothing mounted
  // along with the result 1.
  if (mBSDName.empty()) return 1;
  // A mounted device has a volume and can be unmounted unless a busy flag is set. An unmounted
  // record marked kDriveCoreStorageOffline keeps hasVolume at 0. No branch raises unlockable.
  if (IsDeviceMounted(mBSDName.c_str())) {
    *mounted = 1;
    *hasVolume = 1;
    *unmountable = (mFlags & kDriveBusyMask) == 0 ? 1 : 0;
  } else if ((mFlags & kDriveCoreStorageOffline) == 0) {
    *hasVolume = (mFlags & kDriveNotMountableMask) == 0 ? 1 : 0;
  }
  return 0;
}
