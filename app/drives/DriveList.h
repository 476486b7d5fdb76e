// The drive list: the process's records of the media it shows, one per medium, owned by the
// list. Records are made and taken out through DriveInfoClass::InitAndAppend and
// RemoveAndRelease; a record pointer is valid until the list is disposed of or rebuilt.
// Main thread only.
#pragma once
#include <memory>
#include <vector>

#include "DriveInfoClass.h"

using DriveList = std::vector<std::unique_ptr<DriveInfoClass>>;

// The list (made empty on first use, kept for the life of the process).
const DriveList& GetDriveList();
// Takes every record out of the list and deletes it.
void DisposeDriveList();
// The first record with that BSD name; null for a null or empty name or none.
DriveInfoClass* FindDriveByBSDName(const char* bsdName);
