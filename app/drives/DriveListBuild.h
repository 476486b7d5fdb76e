// Building the drive list: every medium of the registry is classified and, when the
// application can show it, gets one record filled in from the registry, the mount table and
// its volume (read through the rebuild server). Main thread only, never while an operation
// runs; every record pointer taken before a build is invalid after it.
#pragma once
#include <functional>
#include <string>

#include "DriveInfoClass.h"
#include "DriveList.h"
#include "IORegistry.h"
#include "core/StatusCodes.h"

// What the drive list takes a medium to be.
struct MediumClass {
  bool leaf = false;
  int32_t partitionID = -1;
  bool canHoldHFS = false;
  bool foreign = false;
  bool externalJournal = false;
  bool coreStoragePartition = false;
  bool coreStorageLogicalVolume = false;
  bool apfsStorage = false;
  bool apfsVolume = false;
};

// Classifies a medium by its content; a whole disk without a partition table by the file
// system on it (another system's file system is foreign; an HFS volume, also one whose
// headers only the final sectors show, can hold HFS). kNoDeviceErrno (logged) when the medium
// cannot be probed at all.
StatusCode ClassifyMedium(const RegistryEntryRef& medium, const char* bsdName, MediumClass* out);

// What the build asks of the rest of the application, which installs it once at start-up.
struct DriveListBuildHooks {
  // Whether the application was started from its boot disc or a Recovery system (its own RAM
  // disks are then not listed); absent: no.
  std::function<bool()> bootedFromDiscOrRHD;
  // Gives every record its S.M.A.R.T. status through the daemon link once the whole-disk details
  // are read; its answer is not acted on. Absent: every record keeps 7020.
  std::function<StatusCode(const DriveList& list)> linkSmartStatus;
};
void SetDriveListBuildHooks(DriveListBuildHooks hooks);

// Throws the old records away and makes the list anew. unknownName ("Unknown Disk") is every
// new record's first display name. 0; -50 when the list is not empty after disposal; 3 when the
// registry cannot be read.
StatusCode BuildDriveList(const std::string& unknownName);

// Reads one block from the middle of each disk that can hold HFS (one read per whole disk)
// and lets the run loop turn for a second after each, so that sleeping disks spin up.
void WarmUpDisks();

// A whole disk that nothing recognised: a "[Legacy Disk Format]" record for a DOS boot sector,
// else (when not mounted) an "[Unrecognizable Format]" record, "[Damaged GUID Partition Map]"
// when its backup map is sound. No record for a partition or an unreadable device. 0.
StatusCode ExamineWholeDisk(const char* bsdName, const RegistryEntryRef& medium, const std::string& unknownName,
                            DriveInfoClass** record);

// Whether block 0 (at least 512 bytes) is a DOS boot sector.
bool IsDOSBootBlock(const uint8_t* block);
