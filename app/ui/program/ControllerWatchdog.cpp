// The controller's idle watchdog (helpers kept alive, mount changes noticed) and the debounced
// drive-list rebuild after disk changes.
#include <QCoreApplication>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DaemonLink.h"
#include "DiskArbitration.h"
#include "DOIManager.h"
#include "DriveIconDB.h"
#include "DriveList.h"
#include "DriveListBuild.h"
#include "FileAccess.h"
#include "FileVaultInfoClass.h"
#include "HardwareViewController.h"
#include "MainWindowController.h"
#include "MediaNotifications.h"
#include "PartitionMapRepair.h"
#include "PlixFileTestsComm.h"
#include "PlixServerComm.h"
#include "ProcessSelf.h"
#include "ProcessTable.h"
#include "RebuildConditions.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SmartStatusLink.h"
#include "WatchdogLinks.h"
#include "app/core/Alert.h"
#include "app/core/AppException.h"
#include "app/core/BKApplication.h"
#include "app/core/PlixAppController.h"
#include "common/DiskChangeNotifications.h"
#include "common/NotificationCenter.h"
#include "core/Log.h"
#include "core/TickCount.h"
#include "drives/DiskQueries.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace {

// The periodic disk-change check comes due this many ticks after the last check or change.
constexpr uint32_t kDisksCheckTicks = 1200;
// Quiet time before the drive list is rebuilt after a change, in seconds (longer on a boot
// disc or a Recovery system), and after each further change.
constexpr double kRebuildDisksDelay = 5.0;
constexpr double kRebuildDisksDelayOnBootDisc = 7.0;
constexpr double kRebuildDisksRearmDelay = 6.0;
// How many further changes push the rebuild out; beyond them the armed timer is kept.
constexpr uint32_t kMaxRearms = 19;
// Application errors raised here.
constexpr int32_t kAppErrGeneral = 2000;
constexpr int32_t kAppErrHelperRestart = 2030;
constexpr int32_t kUnstableTimerStatus = 2317;
// Numbered alerts of the partition-map repair.
constexpr int32_t kAlertGPTRepairOffer = 2530;
constexpr int32_t kAlertGPTRepaired = 2531;
constexpr int32_t kAlertGPTRepairFailed = 2532;
constexpr int kAlertSecondButton = 1001;
// The signature file at the root of the product's own recovery volume.
constexpr char kBootableSignature[] = "/.com.zarvex.brindlewick.bootable";
// A flag file that hides a volume from the drive list when it appears on it.
constexpr char kHideVolumeTrigger[] = "/private/.DVDHideMe";
// Drives that are not offered as the default selection: DriveInfoFlags bits 1, 11, 14, 18,
// 20, 21, 22, 32, 33, 34, 35, 36, 39 and 44.
constexpr uint64_t kNotDefaultSelectionMask =
    (1ull << 1) | (1ull << 11) | (1ull << 14) | (1ull << 18) | (1ull << 20) | (1ull << 21) | (1ull << 22) |
    (1ull << 32) | (1ull << 33) | (1ull << 34) | (1ull << 35) | (1ull << 36) | (1ull << 39) | (1ull << 44);

// Ticks passed from `since` to now (the tick clock wraps: compared by subtraction).
uint32_t TicksSince(uint32_t since) { return TickCount() - since; }

// The controller's answers to the rebuild conditions of a freshly mounted volume.
class WatchdogConditions final : public RebuildConditionsHost {
 public:
  explicit WatchdogConditions(const PlixAppController& controller) : mController(controller) {}
  bool isBusy() const override { return mController.IsBusy(); }
  bool isRebuilding() const override { return mController.isRebuilding(); }
  bool isRebuildingDiskImage() const override { return mController.isRebuildingDiskImage(); }
  bool resultCodeOfDrive(const DriveInfoClass&, int32_t*) const override { return false; }
  std::string appName() const override { return PlixAppController::AppName().toStdString(); }

 private:
  const PlixAppController& mController;
};

// Runs a timer's work; an exception it raises is reported as the application object reports
// any other (its numbered alert), never passed through the run loop that fired the timer.
template <typename Work>
void RunTimerWork(Work work) {
  try {
    work();
  } catch (...) {
    BKApplication::ReportCurrentException(__LINE__);
  }
}

// The kernel name of a mount source that is a block device ("/dev/loop3p1" gives "loop3p1");
// empty for anything else (a network share, a FUSE source, a file).
std::string BlockDeviceNameOfMountSource(const std::string& source) {
  if (source.empty() || source[0] != '/') return std::string();
  PathFacts facts;
  if (LookUpPath(source.c_str(), &facts) != 0 || facts.kind != PathKind::kBlockDevice) return std::string();
  return facts.kernelName;
}

}  // namespace

// ---- Helper links

namespace {
// The daemon settings start-up gave, when it gave any.
std::optional<DaemonLinkSettings>& SavedDaemonSettings() {
  static std::optional<DaemonLinkSettings> settings;
  return settings;
}
}  // namespace

void SetWatchdogDaemonSettings(const DaemonLinkSettings& settings) { SavedDaemonSettings() = settings; }

void PlixAppController::AdoptHelperLinks(PlixServerComm* rebuildServer, PlixFileTestsComm* fileTestsServer,
                                         PlixDaemonComm* daemon) {
  mRebuildServerComm = rebuildServer;
  mFileTestsServer = fileTestsServer;
  mDaemonComm = daemon;
}

namespace {

// Ends the file tests server this link started when it still runs: the signal goes only to
// that process, judged by its parent (this process) through a handle taken first. A process
// that merely bears the server's name is never touched. 0, or the errno value.
int KillOwnFileTestsServer(const PlixFileTestsComm& link) {
  if (link.serverPid <= 0 || link.serverEnded) return ESRCH;
  const pid_t self = CurrentProcessID();
  return ForceQuitProcessIf(link.serverPid, [self](pid_t parent, const std::string&) { return parent == self; });
}

}  // namespace

bool PlixAppController::CanRebuildDiskImagesForDriveList() {
  if (mCanRebuildDiskImages != kTriUnknown) return mCanRebuildDiskImages == kTriYes;
  mCanRebuildDiskImages = kTriNo;
  if (mRebuildServerComm && mRebuildServerComm->ioProgressCount.load() != 0) return false;
  mCanRebuildDiskImages = kTriYes;
  return true;
}

int32_t PlixAppController::StartDiskChangeNotifications() {
  return StartMediaNotifications([this](const char* className) { IoRegistryChanged(className); });
}

void PlixAppController::RestartLostRebuildServer(const char* attemptLine) {
  // The new server is started as the old one was.
  ServerCommController* controller = mRebuildServerComm->controller;
  ServerCommOptions options = mRebuildServerComm->options;
  ServerCommDispose(mRebuildServerComm);
  delete mRebuildServerComm;
  mRebuildServerComm = nullptr;
  WriteLogMessage("%s", attemptLine);
  const int32_t status = StartRebuildServerLink(controller, options, false);
  if (status != 0) {
    mDeadOrDying = true;
    RAISE_APP_ERROR(status, kAppErrHelperRestart);
  }
}

// ---- Idle timer

void PlixAppController::StartIdleProcessing() {
  if (mIdleRunLoopTimer && mIdleRunLoopTimer->IsValid()) return;
  const double interval = mIdleProcessingTimerInterval;
  mIdleRunLoopTimer = std::make_shared<RunLoopTimer>(CurrentRunLoopClock().Now() + interval, interval,
                                                     [this](RunLoopTimer&) { RunTimerWork([this] { IdleTimer(); }); });
  RunLoop::Current().AddTimer(mIdleRunLoopTimer, kRunLoopDefaultMode);
}

void PlixAppController::StopIdleProcessing() {
  if (!mIdleRunLoopTimer) return;
  if (mIdleRunLoopTimer->IsValid()) {
    mIdleRunLoopTimer->Invalidate();
    RunLoop::Current().RemoveTimer(mIdleRunLoopTimer, kRunLoopDefaultMode);
  }
  mIdleRunLoopTimer.reset();
}

void PlixAppController::IdleTimer() {
  if (mIdleProcessing || IsBusy() || !IsOKToPerformIdleProcessing()) {
    // Only a running rebuild is watched: its server must still run.
    int32_t out = 0, pid = 0;
    if (mRebuilderObject && !FindRebuildServerProcess(&out, &pid)) {
      if (mRebuildServerComm) {
        RestartLostRebuildServer("Attempting to restart rebuild server process (2).\n");
        if (ServerCommPing(nullptr, nullptr)) WriteLogMessage("Successfully restarted rebuild server process (2).\n");
      }
    }
  } else {
    mIdleProcessing = true;
    // The flag is cleared however the pass ends, a raised error included.
    struct ClearOnExit {
      bool& flag;
      ~ClearOnExit() { flag = false; }
    } clearIdle{mIdleProcessing};

    // The daemon.
    int32_t daemonPid = 0;
    StatusCode daemonStatus = 0;
    if (!mDaemonComm || !mDaemonComm->Ping(&daemonPid, &daemonStatus)) {
      WriteLogMessage("Daemon process missing.\n");
      if (mDaemonComm) {
        mDaemonComm->Stop();
        delete mDaemonComm;
        mDaemonComm = nullptr;
      }
      WriteLogMessage("Attempting to restart daemon process.\n");
      DaemonLinkSettings settings;
      if (SavedDaemonSettings()) {
        settings = *SavedDaemonSettings();
      } else {
        settings.appDiskIsLocked = [this] { return AppDiskIsLocked(); };
        settings.bootedFromDiscOrRHD = [this] { return BootedFromDiscOrRHD(); };
      }
      mDaemonComm = new PlixDaemonComm(settings);
      const StatusCode status = mDaemonComm->Start();
      if (status != 0) {
        mDaemonComm->Stop();
        delete mDaemonComm;
        mDaemonComm = nullptr;
        mDeadOrDying = true;
        RAISE_APP_ERROR(status, kAppErrHelperRestart);
      }
      if (mDaemonComm->Ping(nullptr, nullptr)) WriteLogMessage("Successfully restarted daemon process.\n");
    }

    // The rebuild server: pinged only when it has not been heard from for a whole interval.
    const uint32_t pingThreshold = static_cast<uint32_t>(mIdleProcessingTimerInterval * kTicksPerSecond) - 1;
    if (mRebuildServerComm && GlobalServerComm() == mRebuildServerComm &&
        TicksSince(mRebuildServerComm->lastKeepAliveTick.load()) > pingThreshold) {
      int32_t pingError = 0;
      if (!ServerCommPing(nullptr, &pingError)) {
        WriteLogMessage("Rebuild Server process missing. (%d)\n", pingError);
        RestartLostRebuildServer("Attempting to restart rebuild server process.\n");
        if (ServerCommPing(nullptr, nullptr)) {
          if (mMainWindowController) mMainWindowController->ShowApplicationBusy();
          // The flag keeps a timer fired during the build to the watch of step A.
          BuildDriveList();
          WriteLogMessage("Successfully restarted rebuild server process.\n");
          if (mMainWindowController) mMainWindowController->ShowApplicationIdle();
        }
      }
    }

    // The file tests server.
    int32_t fileTestsError = 0;
    // Without a link of its own nothing is pinged: a process that bears the server's name is
    // not taken for it.
    if (!mFileTestsServer || !FileTestsCommPing(nullptr, &fileTestsError)) {
      // Only the server this link started counts as running; a process that merely has its
      // name is not looked for.
      const bool running = mFileTestsServer && mFileTestsServer->serverPid > 0 && !mFileTestsServer->serverEnded;
      if (running) {
        const long pid = mFileTestsServer->serverPid;
        const int killed = KillOwnFileTestsServer(*mFileTestsServer);
        if (killed == 0) {
          WriteLogMessage(
              "File Testing server is zombie or wrong version. Kill and launch proper version.(%ld) (%ld)\n", pid,
              static_cast<long>(fileTestsError));
        } else {
          WriteLogMessage(
              "File Testing server is zombie or wrong version and unable to kill and relaunch.(%ld) (%ld)\n", pid,
              static_cast<long>(killed));
        }
      } else {
        WriteLogMessage("File Testing server process missing.\n");
      }
      if (mFileTestsServer) {
        FileTestsCommDispose(mFileTestsServer);
        delete mFileTestsServer;
        mFileTestsServer = nullptr;
      }
      WriteLogMessage("Attempting to restart file testing server process.\n");
      const int32_t status = StartFileTestsServerLink(false);
      if (status != 0) {
        mDeadOrDying = true;
        RAISE_APP_ERROR(status, kAppErrHelperRestart);
      }
      if (FileTestsCommPing(nullptr, nullptr)) WriteLogMessage("Successfully restarted file tests server process.\n");
    }
    CheckForDiskChanges();
  }

  // Serve whatever is pending once, unless an alert is up over a rebuild.
  if (mRebuildServerComm && mFileTestsServer && mDaemonComm && mRebuildServerComm->alertUp.load() == 0 &&
      mFileTestsServer->alertUp == 0) {
    mIdleProcessing = true;
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
    mIdleProcessing = false;
  }
}

// ---- Disk changes

void PlixAppController::ResetDisksCheckTimer() { mDisksCheckTime = TickCount() + kDisksCheckTicks; }

void PlixAppController::CheckForDiskChanges() {
  // Not yet due (compared by subtraction: the tick clock wraps).
  if (static_cast<int32_t>(TickCount() - mDisksCheckTime) <= 0) return;
  if (!GetDriveList().empty() && IsOKToPerformIdleProcessing() && !IsBusy()) {
    bool changed = false;
    for (const auto& record : GetDriveList()) {
      if (record->mFlags & (kDriveUnsupportedFS | kDriveDamagedMap)) continue;
      const std::string& bsdName = record->BSDName();
      const std::string& mountPath = record->MountPath();
      const bool mountedNow = IsDeviceMounted(bsdName.c_str());
      if (((record->mFlags & kDriveMounted) != 0) != mountedNow) {
        changed = true;
      } else if (mountedNow && !DiskArbUsesPrivateFramework()) {
        std::string recordName, name;
        record->CopyDisplayName(&recordName);
        if (CopyDiskArbName(bsdName.c_str(), &name) == 0 && name != recordName) changed = true;
      } else if (!mountPath.empty() && PathExists((mountPath + kHideVolumeTrigger).c_str())) {
        WriteLogMessage("Filter trigger %s \n", EscapeLogText(mountPath.c_str()).c_str());
        changed = true;
      }
      if (changed) break;
    }
    if (changed) IoRegistryChanged(nullptr);
  }
  ResetDisksCheckTimer();
  ChangeToRootFolder();
}

void PlixAppController::IoRegistryChanged(const char* className) {
  ResetDisksCheckTimer();
  if (IsBusy() || mBuildingDriveList) return;
  mIOKitChangedClass[0] = '\0';
  if (className) {
    std::strncpy(mIOKitChangedClass, className, sizeof mIOKitChangedClass - 1);
    mIOKitChangedClass[sizeof mIOKitChangedClass - 1] = '\0';
  }
  if (mRebuilderObject || mFileTestingObject) return;
  NotificationCenter::Default().PostNotification({kIORegistryChangedNotification, nullptr, {}});

  auto arm = [this](double seconds) {
    mRebuildDisksRunLoopTimer = std::make_shared<RunLoopTimer>(
        CurrentRunLoopClock().Now() + seconds, 0, [this](RunLoopTimer&) { RunTimerWork([this] { RebuildDisksTimer(); }); });
    RunLoop::Current().AddTimer(mRebuildDisksRunLoopTimer, kRunLoopDefaultMode);
  };
  if (!mRebuildDisksRunLoopTimer) {
    arm(BootedFromDiscOrRHD() ? kRebuildDisksDelayOnBootDisc : kRebuildDisksDelay);
    if (!mRebuildDisksRunLoopTimer) {
      WriteLogMessage("OS is unstable, must quit. (%d)\n", kUnstableTimerStatus);
      QuitRunning();
    }
  } else {
    ++mAdditionalIOKitUpdates;
    if (mAdditionalIOKitUpdates <= kMaxRearms) {
      mRebuildDisksRunLoopTimer->Invalidate();
      RunLoop::Current().RemoveTimer(mRebuildDisksRunLoopTimer, kRunLoopDefaultMode);
      mRebuildDisksRunLoopTimer.reset();
      arm(kRebuildDisksRearmDelay);
    } else if (mAdditionalIOKitUpdates % 10 == 0) {
      if (mIOKitChangedClass[0] != '\0') {
        WriteLogMessage("IORegistry appears to be changing continuously. '%s'\n",
                        EscapeLogText(mIOKitChangedClass).c_str());
      } else {
        WriteLogMessage("IORegistry appears to be changing continuously.\n");
      }
    }
  }
  mWaitingForIOReg = true;
}

void PlixAppController::RebuildDisksTimer() {
  ResetDisksCheckTimer();
  mWaitingForIOReg = false;
  if (mRebuildDisksRunLoopTimer) {
    mRebuildDisksRunLoopTimer->Invalidate();
    RunLoop::Current().RemoveTimer(mRebuildDisksRunLoopTimer, kRunLoopDefaultMode);
    mRebuildDisksRunLoopTimer.reset();
  }
  // The count starts again whatever the rebuild below answers.
  struct ClearCount {
    uint32_t& count;
    ~ClearCount() { count = 0; }
  } clearCount{mAdditionalIOKitUpdates};
  int32_t status = BuildDriveList();
  if (status != 0) RAISE_APP_ERROR(kAppErrGeneral, status);
  if (HardwareViewController* hardware = HardwareViewController::Shared()) {
    status = hardware->BuildDevicesList();
    if (status != 0) RAISE_APP_ERROR(kAppErrGeneral, status);
  }
  DriveIconDB::Shared().UpdateDriveInfoDrives(true);
}

// ---- The drive list

int32_t PlixAppController::BuildDriveList() {
  ResetDisksCheckTimer();
  if (IsBusy() || mBuildingDriveList) return 0;

  // Every record gets its S.M.A.R.T. status from the daemon the watchdog keeps.
  DriveListBuildHooks hooks;
  hooks.bootedFromDiscOrRHD = [this] { return BootedFromDiscOrRHD(); };
  hooks.linkSmartStatus = [](const DriveList& list) { return LinkSmartStatus(list, RegisteredDaemonLink()); };
  SetDriveListBuildHooks(std::move(hooks));

  mBuildingDriveList = true;
  if (mRSBusyWithTask == 0 && mInitializationComplete) DOIManager::Shared().Suspend();
  ++mRSBusyWithTask;
  // However the build ends, the mark and the count are given back, so that a failed build does
  // not stop idle processing and later builds for the rest of the run.
  bool released = false;
  auto release = [this, &released] {
    if (released) return;
    released = true;
    mBuildingDriveList = false;
    --mRSBusyWithTask;
    if (mRSBusyWithTask == 0 && mInitializationComplete) DOIManager::Shared().Resume();
  };
  struct ReleaseOnExit {
    std::function<void()> release;
    ~ReleaseOnExit() { release(); }
  } releaseOnExit{release};

  int32_t status = ServerCommKillFsck(mRebuildServerComm ? mRebuildServerComm : GlobalServerComm());
  if (status != 0) {
    WriteLogMessage("Attempt to free disk from fsck failed. (%d)\n", status);
    status = 0;
  } else {
    QString previousSelection;
    QStringList previousNames;
    if (!GetDriveList().empty()) {
      if (mMainWindowController) previousSelection = mMainWindowController->SelectedBSDName();
      previousNames = GetAllBSDNames();
      DisposeDriveList();
    }
    const std::string unknownName = QCoreApplication::translate("PlixAppController", "Unknown Disk").toStdString();
    status = ::BuildDriveList(unknownName);
    if (status != 0) RAISE_APP_ERROR(kAppErrGeneral, status);
    if (CanRebuildDiskImagesForDriveList()) {
      const StatusCode fileVaultStatus = FetchFileVaultList();
      if (fileVaultStatus != 0) {
        WriteLogMessage("Error %ld building File Vault list.\n", static_cast<long>(fileVaultStatus));
        // An empty reply empties the list.
        ParseFileVaultList(nullptr, 0);
      }
    }
    NotificationCenter::Default().PostNotification({kDriveListChangedNotification, nullptr, {}});
    FindBestDriveToHaveSelected(previousSelection, previousNames);
  }
  release();

  if (status == 0) {
    if (DriveInfoClass* damaged = FindDriveNeedingGPTRepair()) {
      const QString name = QString::fromStdString(damaged->BSDName());
      if (Alert::PlixAlert(kAlertGPTRepairOffer, {name}) == kAlertSecondButton) {
        status = RepairGPTFromBackup(*damaged);
        if (status == 0) {
          Alert::PlixAlert(kAlertGPTRepaired, {name});
        } else {
          Alert::PlixAlert(kAlertGPTRepairFailed, {name, QString(), QString::number(status)});
        }
      }
    }
  }
  ChangeToRootFolder();
  return status;
}

QStringList PlixAppController::GetAllBSDNames() {
  QStringList names;
  for (const auto& record : GetDriveList()) names << QString::fromStdString(record->BSDName());
  return names;
}

QString PlixAppController::FindBestDriveToHaveSelected(const QString& previousSelection,
                                                       const QStringList& previousList) {
  // The window's answer; without a window a name of the drive list counts as selected.
  auto select = [this](const QString& name) {
    if (name.isEmpty()) return false;
    const std::string bsdName = name.toStdString();
    const bool selected = mMainWindowController ? mMainWindowController->SelectDriveWithBSDName(name)
                                                : FindDriveByBSDName(bsdName.c_str()) != nullptr;
    if (selected) SetRememberedBSDName(bsdName.c_str());
    return selected;
  };

  if (!GetDriveList().empty() && !previousList.isEmpty()) {
    // A disk that just appeared.
    for (const auto& record : GetDriveList()) {
      const QString name = QString::fromStdString(record->BSDName());
      if (!previousList.contains(name) && select(name)) return name;
    }
    // A volume that just mounted: a local block device not listed before that can be rebuilt.
    std::vector<MountTableEntry> mounts;
    if (ReadMountTable(&mounts) == 0) {
      const WatchdogConditions conditions(*this);
      for (const MountTableEntry& mount : mounts) {
        const std::string kernelName = BlockDeviceNameOfMountSource(mount.source);
        if (kernelName.empty()) continue;
        const QString name = QString::fromStdString(kernelName);
        if (previousList.contains(name)) continue;
        if (!CanRebuild(conditions, kernelName.c_str(), nullptr)) continue;
        if (select(name)) return name;
      }
    }
  }
  if (select(previousSelection)) return previousSelection;
  char remembered[128] = {};
  GetRememberedBSDName(remembered);
  const QString rememberedName = QString::fromUtf8(remembered);
  if (select(rememberedName)) return rememberedName;
  for (const auto& record : GetDriveList()) {
    if (record->mFlags & kNotDefaultSelectionMask) continue;
    if (record->mAttributes & kDriveAttributeNotWritable) continue;
    const std::string& mountPath = record->MountPath();
    // The product's own recovery volume is not chosen by default.
    if (!mountPath.empty() && PathExists((mountPath + kBootableSignature).c_str())) continue;
    const QString name = QString::fromStdString(record->BSDName());
    if (select(name)) return name;
    // Only the first ready drive is tried.
    break;
  }
  return QString();
}
