// The command line of bwhfsmount.
#include "HFSMountOptions.h"

#include "RawDevice.h"

namespace {

constexpr char kDevicePrefix[] = "/dev/";

// Empty pieces are kept: "ro,,nodev" gives "ro", "" and "nodev", and an empty list gives one empty
// string. The parser below skips them.
std::vector<std::string> SplitOptions(const std::string& list) {
  std::vector<std::string> options;
  size_t at = 0;
  for (;;) {
    size_t comma = list.find(',', at);
    options.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return options;
}

}  // namespace

// Arguments are sorted first and checked afterwards, so -o may stand before, between or after the
// two paths. On false, *command may already be partly filled.
bool ParseHFSMountCommand(const std::vector<std::string>& args, HFSMountCommand* command, std::string* error) {
  std::vector<std::string> positional;
  std::vector<std::string> options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o") {
      if (i + 1 >= args.size()) {
        *error = "-o needs a list of options";
        return false;
      }
      // The increment consumes the list, so it is not taken as a path next; repeated -o lists add
      // up.
      for (auto& o : SplitOptions(args[++i])) options.push_back(o);
    } else if (!args[i].empty() && args[i][0] == '-') {
      *error = "unknown argument " + args[i];
      return false;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) {
    *error = "DEVICE and MOUNTPOINT are needed";
    return false;
  }
  const std::string& device = positional[0];
  // sizeof counts the closing null, hence the - 1: "/dev/loop3" leaves "loop3". A string shorter
  // than the prefix fails the comparison, so the pointer is never moved past its end.
  if (device.compare(0, sizeof kDevicePrefix - 1, kDevicePrefix) != 0 ||
      CheckKernelDeviceName(device.c_str() + sizeof kDevicePrefix - 1, nullptr) != 0) {
    *error = device + " is not a block device under /dev";
    return false;
  }
  command->deviceName = device.substr(sizeof kDevicePrefix - 1);
  command->mountPoint = positional[1];
  if (command->mountPoint.empty() || command->mountPoint[0] != '/') {
    *error = "the mount point must be an absolute path";
    return false;
  }
  for (const auto& o : options) {
    // Accepted without setting anything in *command.
    if (o == "ro" || o == "blkdev" || o == "nosuid" || o == "nodev" || o == "subtype=hfsplus" || o.empty()) continue;
    if (o == "allow_other") {
      command->allowOther = true;
    } else if (o == "default_permissions") {
      command->defaultPermissions = true;
    } else if (o.compare(0, 7, "fsname=") == 0) {
      // Compared as text with DEVICE as it was typed, after the 7 characters of "fsname=".
      if (o.substr(7) != device) {
        *error = "fsname must be the device itself (" + device + ")";
        return false;
      }
    } else {
      *error = "option " + o + " is not taken (the mount is read-only)";
      return false;
    }
  }
  return true;
}
