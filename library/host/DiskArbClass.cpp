// The disk arbitration session: mount and unmount requests with their waits.
#include "host/DiskArbClass.h"

#include <string>
#include <vector>

#include "DiskArbitration.h"
#include "IORegistry.h"
#include "MediaEject.h"
#include "core/Log.h"
#include "host/MountTable.h"
#include "RawDevice.h"
#include "RunLoopClock.h"

// Mounts, unmounts and ejects disks through one shared session object, which the free functions at
// the end reach by this pointer; the request functions among them answer kParamErr while it is
// null. Init has to open the session before a request is accepted. Requests go to an installed
// service if there is one, else to the built-in device calls, and their outcome lands in a pending
// field: 1 while waiting, 0 when done, -1 when refused. Mount and Unmount then check the mount
// table instead of relying on that field alone.
DiskArbClass* gDiskArb = nullptr;

namespace {

constexpr double kSettleSlice = 0.5;
constexpr double kWaitSlice = 0.1;
// With slices of 0.1 seconds this caps the wait after a mount request at about 100 seconds, even
// for a longer timeout.
constexpr int kMountWaitSlices = 1000;
constexpr int kUnmountAttempts = 8;
constexpr size_t kMountPointBufferSize = 2048;
constexpr uint32_t kTicksPerSecond = 60;

void SleepFor(double seconds) {
  if (seconds <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // An interrupted nanosleep leaves the remaining time in ts, so the next round sleeps only the
  // rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

DiskArbRunLoopProc gRunLoop = nullptr;

// An installed run loop procedure takes the place of sleeping, so the host can keep handling
// events during the waits.
void RunLoopFor(double seconds) {
  if (gRunLoop) {
    gRunLoop(seconds);
  } else {
    SleepFor(seconds);
  }
}

double Now() { return MonotonicSeconds(); }

DiskArbMountService& MountService() {
  static DiskArbMountService service;
  return service;
}

// The installed service mounts read-write only: a read-only mount is always made here (as a
// user it is refused, never made writable behind the caller's back).
int ServiceMount(const char* bsdName, std::string* mountPoint, bool readOnly) {
  if (MountService().mount && !readOnly) return MountService().mount(bsdName, mountPoint);
  return MountDeviceVolume(bsdName, mountPoint, readOnly);
}

int ServiceUnmount(const char* bsdName, const std::string& mountPoint, bool force) {
  if (MountService().unmount) return MountService().unmount(bsdName, mountPoint, force);
  return UnmountMountPoint(mountPoint, force);
}

int ServiceEject(const char* wholeDiskName) {
  if (MountService().eject) return MountService().eject(wholeDiskName);
  return EjectWholeDisk(wholeDiskName);
}

// Unmounts the volume of each device (its first mount in the table): 0 when all went, else
// the refusal's errno value.
int RequestUnmount(const std::vector<std::string>& devices, bool force) {
  for (const auto& device : devices) {
    std::vector<MountTableEntry> mounts;
    int status = FindDeviceMounts(device.c_str(), &mounts);
    if (status != 0) return status;
    // Nothing to unmount is no error: a whole-disk request also lists partitions that are not
    // mounted. A retry likewise passes over the devices that an earlier attempt already released.
    if (mounts.empty()) continue;
    status = ServiceUnmount(device.c_str(), mounts.front().target, force);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

void SetDiskArbRunLoop(DiskArbRunLoopProc runLoop) { gRunLoop = runLoop; }

void SetDiskArbMountService(DiskArbMountService service) {
  // Mount and unmount must come as a pair; if either is missing the whole service is dropped, its
  // eject included, and the built-in calls take over. Eject alone may be absent.
  if (!service.mount || !service.unmount) service = DiskArbMountService{};
  MountService() = std::move(service);
}

StatusCode DiskArbClass::Init() {
  // The first object to get here becomes the shared one, even if the table read below fails; a
  // later object does not displace it.
  if (!gDiskArb) gDiskArb = this;
  std::vector<MountTableEntry> table;
  // The table's content is not kept: reading it only proves that mounts can be looked up.
  if (ReadMountTable(&table) != 0) return kDiskArbNoSession;
  mSession = true;
  return kNoErr;
}

void DiskArbClass::Dispose() {
  mSession = false;
  if (gDiskArb == this) gDiskArb = nullptr;
}

StatusCode DiskArbClass::Mount(const char* bsdName, uint32_t timeoutSeconds) {
  return MountVolume(bsdName, timeoutSeconds, false);
}

std::vector<std::string> MountArgumentList(bool ignoreJournal, bool noBrowse, bool readOnly, bool noAccessTimes) {
  std::vector<std::string> arguments;
  if (readOnly) arguments.emplace_back("rdonly");
  if (noBrowse) arguments.emplace_back("nobrowse");
  if (noAccessTimes) arguments.emplace_back("noatime");
  if (ignoreJournal) arguments.emplace_back("-j");
  return arguments;
}

StatusCode DiskArbClass::MountWithArguments(const char* bsdName, bool ignoreJournal, bool noBrowse, bool readOnly,
                                            bool noAccessTimes, uint32_t timeoutSeconds) {
  std::string options;
  // For noBrowse and readOnly the log shows "rdonly,nobrowse", in the list's order, not that of
  // the parameters.
  for (const std::string& argument : MountArgumentList(ignoreJournal, noBrowse, readOnly, noAccessTimes)) {
    options += options.empty() ? argument : "," + argument;
  }
  if (!options.empty()) WriteLogMessage("Mounting %s with %s\n", bsdName ? bsdName : "", options.c_str());
  return MountVolume(bsdName, timeoutSeconds, readOnly);
}

StatusCode DiskArbClass::MountVolume(const char* bsdName, uint32_t timeoutSeconds, bool readOnly) {
  // Taken before the two settling waits, so their full second counts against the timeout.
  const double deadline = Now() + timeoutSeconds;
  if (!mSession) return kParamErr;
  if (CheckKernelDeviceName(bsdName, nullptr) != 0) return kDiskArbNoDisk;

  mMountPending = 1;
  RunLoopFor(kSettleSlice);
  RunLoopFor(kSettleSlice);

  // Stays the answer when the service reports success but the device is not in the mount table at
  // the end.
  StatusCode status = kDiskArbNotMounted;
  std::string mountPoint;
  int refusal = ServiceMount(bsdName, &mountPoint, readOnly);
  if (refusal != 0) {
    // The refusal's own reason: a volume the file system refused, a device without one, a busy
    // device or a missing right each call for something else.
    status = refusal;
    mMountPending = -1;
    WriteLogMessage("Mount was prevented. (0x%08X)\n", static_cast<unsigned>(refusal));
  } else {
    mMountPending = 0;
  }

  // Runs only after a refusal, since success has already set the field to 0. It gives the device
  // until the deadline to appear in the mount table, and if it does, the final check returns
  // kNoErr despite the refusal.
  for (int slice = 0; slice < kMountWaitSlices && Now() < deadline && mMountPending != 0; ++slice) {
    RunLoopFor(kWaitSlice);
    if (IsDeviceMounted(bsdName)) break;
  }
  return IsDeviceMounted(bsdName) ? kNoErr : status;
}

StatusCode DiskArbClass::Unmount(const char* bsdName, uint32_t timeoutSeconds, bool force, bool wholeDisk) {
  if (!mSession) return kParamErr;
  StatusCode status = kDiskArbUnmountFailed;
  // Each attempt looks the devices up again and sets a new deadline, so the timeout applies per
  // attempt and not to the call as a whole.
  for (int attempt = 0; attempt < kUnmountAttempts; ++attempt) {
    std::vector<std::string> devices;
    std::string whole;
    std::vector<std::string> partitions;
    if (CheckKernelDeviceName(bsdName, nullptr) != 0 ||
        (wholeDisk && WholeDiskAndPartitions(bsdName, &whole, &partitions) != 0)) {
      status = kDiskArbNoDisk;
      continue;
    }
    if (wholeDisk) {
      devices.push_back(whole);
      devices.insert(devices.end(), partitions.begin(), partitions.end());
    } else {
      devices.push_back(bsdName);
    }

    mUnmountPending = 1;
    const double deadline = Now() + timeoutSeconds;
    status = kDiskArbUnmountFailed;
    int refusal = RequestUnmount(devices, force);
    if (refusal != 0) {
      mUnmountPending = -1;
      WriteLogMessage("Unmount was prevented. (x%08dX)\n", refusal);
    } else {
      mUnmountPending = 0;
    }
    while (mUnmountPending == 1 && Now() < deadline) RunLoopFor(kWaitSlice);

    // The refusal's errno value goes only to the log; after the last attempt the caller gets
    // kDiskArbUnmountFailed. The pause gives whatever holds the volume time to let go.
    if (mUnmountPending != 0) {
      RunLoopFor(kSettleSlice);
      continue;
    }
    // RequestUnmount takes one mount per device, so a device mounted in two places gets here. The
    // next attempt verifies the result; on the last one, the status of this extra unmount is
    // returned as it is.
    if (IsDeviceMounted(bsdName)) {
      // Reported done, yet still in the mount table: unmount it at its mount point.
      char mountPoint[kMountPointBufferSize] = {};
      status = GetMountPoint(bsdName, mountPoint, sizeof mountPoint);
      if (status == kNoErr) status = ServiceUnmount(bsdName, mountPoint, force);
      continue;
    }
    return kNoErr;
  }
  return status;
}

StatusCode DiskArbClass::Eject(const char* bsdName, uint32_t timeoutSeconds) {
  if (!mSession) return kParamErr;
  std::string whole;
  std::vector<std::string> partitions;
  if (CheckKernelDeviceName(bsdName, nullptr) != 0 || WholeDiskAndPartitions(bsdName, &whole, &partitions) != 0)
    return kDiskArbNoDisk;
  // Naming a partition still releases the whole disk, because ejecting takes the medium away from
  // all its partitions. The unmount is not forced, so a busy volume prevents the eject.
  if (Unmount(bsdName, timeoutSeconds, false, true) != kNoErr) {
    WriteLogMessage("Eject was prevented. (%d)\n", static_cast<int>(kDiskArbUnmountFailed));
    return kDiskArbEjectFailed;
  }

  mEjectPending = 1;
  const double deadline = Now() + timeoutSeconds;
  const int refusal = ServiceEject(whole.c_str());
  // Called directly with the result, so mEjectPending is already 0 or -1 when the wait below is
  // reached.
  DiskArbEjectCallback(whole.c_str(), refusal != 0 ? &refusal : nullptr, this);
  while (mEjectPending == 1 && Now() < deadline) RunLoopFor(kSettleSlice);
  return mEjectPending == 0 ? kNoErr : kDiskArbEjectFailed;
}

void DiskArbEjectCallback(const char* /*bsdName*/, const int* dissenterStatus, void* context) {
  auto* session = static_cast<DiskArbClass*>(context);
  if (!session) return;
  // A null status means that nobody objected; otherwise it points to the refusal's code.
  if (dissenterStatus) {
    session->mEjectPending = -1;
    WriteLogMessage("Eject was prevented. (%d)\n", *dissenterStatus);
  } else {
    session->mEjectPending = 0;
  }
}

StatusCode EjectDisk(const char* bsdName, uint32_t timeoutSeconds) {
  if (!gDiskArb) return kParamErr;
  return gDiskArb->Eject(bsdName, timeoutSeconds);
}

StatusCode MountDisk(const char* bsdName, uint32_t timeoutSeconds) {
  if (!gDiskArb) return kParamErr;
  return gDiskArb->Mount(bsdName, timeoutSeconds);
}

StatusCode MountDiskWithArguments(const char* bsdName, bool ignoreJournal, bool noBrowse, bool readOnly,
                                  bool noAccessTimes, uint32_t timeoutSeconds) {
  if (!gDiskArb) return kParamErr;
  return gDiskArb->MountWithArguments(bsdName, ignoreJournal, noBrowse, readOnly, noAccessTimes, timeoutSeconds);
}

StatusCode UnmountDisk(const char* bsdName, uint32_t timeoutSeconds, bool force, bool wholeDisk) {
  if (!gDiskArb) return kParamErr;
  return gDiskArb->Unmount(bsdName, timeoutSeconds, force, wholeDisk);
}

bool DiskArbUsesPrivateFramework() {
  if (!gDiskArb || !gDiskArb->HasSession()) return true;
  return gDiskArb->UsesPrivateFramework();
}

StatusCode MountIfNotMounted(const char* bsdName, uint32_t timeoutTicks) {
  // A missing name counts as nothing to do, just like a device that is already mounted.
  if (!bsdName || bsdName[0] == '\0' || IsDeviceMounted(bsdName)) return kNoErr;
  // Whole seconds only: 150 ticks become 2 seconds, and fewer than 60 become 0, which still makes
  // the mount request but leaves no time to wait after a refusal.
  return MountDisk(bsdName, timeoutTicks / kTicksPerSecond);
}
