// The server's disk arbitration and volume adoption.
#include "ServerDiskServices.h"

#include <new>

#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "RawDevice.h"
#include "RunLoop.h"
#include "protocol/ServerStatusCodes.h"

namespace {

void TurnServerRunLoop(double seconds) { RunLoopRunInMode(kRunLoopDefaultMode, seconds, false); }

// The kernel name of the block device holding the file; false when its file system has
// none (a memory or overlay file system: nothing to adopt).
bool VolumeOfFile(const std::string& path, std::string* deviceName) {
  return KernelNameForFile(path.c_str(), deviceName) == 0;
}

}  // namespace

StatusCode StartDiskArbitration() {
  SetDiskArbRunLoop(TurnServerRunLoop);
  // One session for the process, kept until it ends.
  if (gDiskArb) return gDiskArb->HasSession() ? 0 : gDiskArb->Init();
  auto* diskArb = new (std::nothrow) DiskArbClass();
  if (!diskArb) return kNoDiskArbitrationErr;
  return diskArb->Init();
}

StatusCode AdoptExecutableVolume(const std::string& executablePath) {
  std::string device;
  if (executablePath.empty() || !VolumeOfFile(executablePath, &device)) return 0;
  if (!IsOwnershipIgnored(device.c_str())) return 0;
  char mountPoint[2048];
  StatusCode status = GetMountPoint(device.c_str(), mountPoint, sizeof mountPoint);
  if (status == 0) status = RemountWithOwnership(mountPoint, true);
  TurnServerRunLoop(1);
  if (status == 0 && IsOwnershipIgnored(device.c_str())) status = kInvalidArgumentErr;
  return status;
}
