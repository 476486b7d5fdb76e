// Icon-theme names of drive records.
#include "DriveIconNames.h"

#include <cstring>

namespace {

// File systems whose volumes live on another machine.
constexpr const char* kNetworkFileSystems[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "afpfs", "davfs", "fuse.sshfs"};

// Names must match whole and in the same case, which is why "nfs4" needs its own place in the list
// beside "nfs".
bool IsNetworkVolume(const DriveInfoClass& record) {
  // Must hold a full file system field, 63 bytes and the terminator, because the copy takes no
  // buffer size.
  char fileSystem[64] = {};
  record.CopyFileSystemName(fileSystem);
  for (const char* name : kNetworkFileSystems)
    if (strcmp(fileSystem, name) == 0) return true;
  return false;
}

}  // namespace

const char* DriveIconThemeName(const DriveInfoClass* record) {
  if (!record) return "drive-harddisk";
  // The first kind the record is decides.
  if ((record->mFlags & (kDriveDiskImage | kDriveSparseBundle)) != 0 || record->mInterface == kInterfaceDiskImage ||
      record->mInterface == kInterfaceFileVaultImage)
    return "application-x-cd-image";
  if (IsNetworkVolume(*record)) return "network-server";
  // The interface is asked before the ejectable attribute, so an ejectable USB disk gets the USB
  // icon, not the removable-media one.
  switch (record->mInterface) {
    case kInterfaceATAPI: return "media-optical";
    case kInterfaceUSB: return "drive-harddisk-usb";
    case kInterfaceFireWire: return "drive-harddisk-ieee1394";
    default: break;
  }
  if (record->mAttributes & kDriveAttributeEjectable) return "drive-removable-media";
  return "drive-harddisk";
}
