// The command line of bwhfsmount: DEVICE MOUNTPOINT [-o OPTIONS]. Only the options of a
// read-only block-device mount are taken; anything else is refused.
#pragma once
#include <string>
#include <vector>

struct HFSMountCommand {
  std::string deviceName;   // the kernel name ("loop3"), from DEVICE "/dev/loop3"
  std::string mountPoint;
  bool allowOther = false;
  bool defaultPermissions = false;
};

// Parses the arguments after the program's name. true, or false with *error saying why.
// DEVICE must be /dev/NAME of a block device; fsname, when given, must name that device;
// the options are ro, blkdev, fsname=, subtype=hfsplus, nosuid, nodev, allow_other and
// default_permissions (ro, blkdev, nosuid and nodev hold whether given or not).
bool ParseHFSMountCommand(const std::vector<std::string>& args, HFSMountCommand* command, std::string* error);
