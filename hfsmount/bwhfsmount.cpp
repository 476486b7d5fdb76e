// bwhfsmount DEVICE MOUNTPOINT [-o OPTIONS]: mounts the HFS or HFS Plus volume on the block
// device read-only through FUSE, and returns once it is mounted (0) or has failed (1; 2 for a
// wrong command line; 3 when the device is mounted already). A child process serves the mount
// until it is unmounted.
#include <cstdio>
#include <string>
#include <vector>

#include "DiskArbitration.h"
#include "FileAccess.h"
#include "FuseSession.h"
#include "HFSMountFileSystem.h"
#include "HFSMountOptions.h"
#include "core/Log.h"
#include "core/StatusCodes.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  InitLog("bwhfsmount");
  HFSMountCommand command;
  std::string error;
  if (!ParseHFSMountCommand(std::vector<std::string>(argv + 1, argv + argc), &command, &error)) {
    std::fprintf(stderr, "bwhfsmount: %s\nusage: bwhfsmount DEVICE MOUNTPOINT [-o OPTIONS]\n", error.c_str());
    return kExitUsage;
  }
  // The kernel would mount the volume's root folder over a file too, and every look at it
  // would then fail: only a folder is taken as the mount point.
  if (!IsFolderPath(command.mountPoint.c_str())) {
    std::fprintf(stderr, "bwhfsmount: the mount point %s %s: give an existing folder\n", command.mountPoint.c_str(),
                 PathExists(command.mountPoint.c_str()) ? "is not a folder" : "does not exist");
    return kExitUsage;
  }
  const std::string device = "/dev/" + command.deviceName;
  std::vector<MountTableEntry> mounts;
  if (FindDeviceMounts(command.deviceName.c_str(), &mounts) == 0 && !mounts.empty()) {
    std::fprintf(stderr, "bwhfsmount: %s is mounted already at %s\n", device.c_str(), mounts.front().target.c_str());
    return kHFSMountExitBusy;
  }

  HFSMountFileSystem fileSystem;
  if (!fileSystem.Open(command.deviceName.c_str(), &error)) {
    std::fprintf(stderr, "bwhfsmount: %s: %s\n", device.c_str(), error.c_str());
    WriteLogMessage("%s cannot be mounted: %s\n", device.c_str(), EscapeLogText(error.c_str()).c_str());
    return kExitFailed;
  }

  FuseMountRequest request;
  request.source = device;
  request.mountPoint = command.mountPoint;
  request.subtype = "hfsplus";
  request.allowOther = command.allowOther;
  request.defaultPermissions = command.defaultPermissions;
  int status = RunFuseSession(&fileSystem, request, &error);
  if (status != 0) {
    std::fprintf(stderr, "bwhfsmount: %s on %s: %s\n", device.c_str(), command.mountPoint.c_str(), error.c_str());
    WriteLogMessage("%s: %s\n", device.c_str(), EscapeLogText(error.c_str()).c_str());
    return status == kBusyErr ? kHFSMountExitBusy : kExitFailed;
  }
  return 0;
}
