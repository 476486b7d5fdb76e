// The process-wide disk arbitration session: synchronous mount and unmount of the volumes
// of a device, waiting in run-loop slices, and whether a device is mounted.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/StatusCodes.h"

constexpr StatusCode kDiskArbNoSession = 4900;      // no session could be created
constexpr StatusCode kDiskArbNoDisk = 4901;         // no disk object for the BSD name
constexpr StatusCode kDiskArbNotMounted = 4902;     // not mounted after the request and its wait
constexpr StatusCode kDiskArbUnmountFailed = 4903;  // unmount refused or not finished in time
constexpr StatusCode kDiskArbEjectFailed = 4904;   // eject refused or not finished in time
constexpr StatusCode kDiskArbNotLoaded = 4906;      // the service or one of its calls is missing
constexpr StatusCode kDiskArbNoSessionCalls = 4908; // the private service lacks its session calls

class DiskArbClass {
 public:
  DiskArbClass() = default;
  DiskArbClass(const DiskArbClass&) = delete;
  DiskArbClass& operator=(const DiskArbClass&) = delete;

  // Opens the session (the mount table must be readable); the first instance initialised
  // becomes gDiskArb. 0 or kDiskArbNoSession.
  StatusCode Init();

  // Mounts the volume of the device and waits up to timeoutSeconds for it to show in the
  // mount table. 0 when it is mounted; kParamErr without a session; kDiskArbNoDisk; the errno
  // value of a refused mount (kNoDeviceErrno: no file system or driver for it, kBusyErr, a
  // missing right, or the file system's own refusal); kDiskArbNotMounted when it never showed.
  StatusCode Mount(const char* bsdName, uint32_t timeoutSeconds);
  // As Mount, with the options the flags ask for ("rdonly", "nobrowse", "noatime", "-j" in
  // that order, see MountArgumentList). Only read-only changes the mount here: Linux has no
  // browse flag, the volumes are mounted with relatime by the kernel's rule, and the journal
  // is always honoured.
  StatusCode MountWithArguments(const char* bsdName, bool ignoreJournal, bool noBrowse, bool readOnly, bool noAccessTimes,
                                uint32_t timeoutSeconds);
  // Ends the session; gDiskArb is cleared when it is this one. Also done by the destructor.
  void Dispose();
  ~DiskArbClass() { Dispose(); }
  // Unmounts the volume (with wholeDisk every volume of the device's whole disk) in up to 8
  // attempts; force unmounts even a busy volume. 0; kParamErr without a session; kDiskArbNoDisk; kDiskArbUnmountFailed; an
  // errno value.
  StatusCode Unmount(const char* bsdName, uint32_t timeoutSeconds, bool force, bool wholeDisk);
  // Unmounts every volume of the whole disk that holds the device (not forced), then ejects
  // the disk's medium, waiting up to timeoutSeconds for the completion. 0; kParamErr without
  // a session; kDiskArbNoDisk; kDiskArbEjectFailed when a volume stayed mounted or the eject
  // was refused (busy, not ejectable, no right) or did not finish in time.
  StatusCode Eject(const char* bsdName, uint32_t timeoutSeconds);

  bool HasSession() const { return mSession; }
  bool UsesPrivateFramework() const { return mPrivateFramework; }

  // What the last request's completion reported: 1 pending, 0 done, -1 refused.
  int32_t mUnmountPending = 0;
  int32_t mMountPending = 0;
  int32_t mEjectPending = 0;

 private:
  StatusCode MountVolume(const char* bsdName, uint32_t timeoutSeconds, bool readOnly);

  bool mSession = false;
  bool mPrivateFramework = false;  // there is only one service here
};

// The process-wide session, set by the first DiskArbClass::Init.
extern DiskArbClass* gDiskArb;

// The completion of an eject request for context (the DiskArbClass that asked): with a
// refusal (dissenterStatus not null) the pending value becomes -1 and "Eject was prevented.
// (%d)\n" is logged with its status; without one it becomes 0. Nothing without a context.
void DiskArbEjectCallback(const char* bsdName, const int* dissenterStatus, void* context);
// DiskArbClass::Eject on gDiskArb; kParamErr when there is none.
StatusCode EjectDisk(const char* bsdName, uint32_t timeoutSeconds);

// Mount and unmount on gDiskArb; kParamErr when there is none.
StatusCode MountDisk(const char* bsdName, uint32_t timeoutSeconds);
StatusCode MountDiskWithArguments(const char* bsdName, bool ignoreJournal, bool noBrowse, bool readOnly,
                                  bool noAccessTimes, uint32_t timeoutSeconds);
// The mount options the flags ask for, in the order "rdonly", "nobrowse", "noatime", "-j".
std::vector<std::string> MountArgumentList(bool ignoreJournal, bool noBrowse, bool readOnly, bool noAccessTimes);
StatusCode UnmountDisk(const char* bsdName, uint32_t timeoutSeconds, bool force, bool wholeDisk);

// True when gDiskArb runs on the private service, and also when there is no session.
bool DiskArbUsesPrivateFramework();

// 0 when the name is empty or the device is mounted; else MountDisk with ticks / 60 seconds.
StatusCode MountIfNotMounted(const char* bsdName, uint32_t timeoutTicks);

// What the waits do between looks: turn the program's run loop for the given seconds. By
// default the thread sleeps; a program with a run loop installs its own.
using DiskArbRunLoopProc = void (*)(double seconds);
void SetDiskArbRunLoop(DiskArbRunLoopProc runLoop);

// How the session mounts, unmounts and ejects. By default in this process (a root program);
// a user's application installs the rebuild server's requests. mount answers 0 and the mount
// point, or the refusal's errno value; unmount answers 0 or an errno value; eject (of a whole
// disk's kernel name) answers 0 or an errno value, and may be left empty: the disk is then
// ejected in this process.
struct DiskArbMountService {
  std::function<int(const char* bsdName, std::string* mountPoint)> mount;
  std::function<int(const char* bsdName, const std::string& mountPoint, bool force)> unmount;
  std::function<int(const char* wholeDiskName)> eject;
};
// A service whose mount or unmount function is empty restores the in-process one.
void SetDiskArbMountService(DiskArbMountService service);
