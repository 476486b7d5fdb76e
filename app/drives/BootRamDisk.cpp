// RAM disks of a system started from the boot disc or a Recovery system.
#include "BootRamDisk.h"

#include "DiskInterconnect.h"

StatusCode IsRamDiskMedium(const char* bsdName, bool* isRamDisk, const std::string& sysRoot) {
  if (!bsdName || !isRamDisk) return kInvalidArgumentErr;
  *isRamDisk = false;
  DiskHardwareFacts facts;
  if (ReadDiskHardwareFacts(bsdName, &facts, sysRoot) == 0) *isRamDisk = facts.isRAMDisk;
  return kNoErr;
}

StatusCode IsBootRamDisk(const char* bsdName, bool bootedFromDiscOrRHD, bool* skip, const std::string& sysRoot) {
  if (!bsdName || !skip) return kInvalidArgumentErr;
  *skip = false;
  if (!bootedFromDiscOrRHD) return kNoErr;
  return IsRamDiskMedium(bsdName, skip, sysRoot);
}
