/*
 * Answers which of information, unmount, mount, unlock and eject are possible for a selected BSD
 * name, and carries them out. Queries and actions look the drive up by name at the time of the
 * call, in the global drive list or, for the Hardware view, in the device records, so no drive
 * pointer is kept between calls. Disk work waits for a confirmation or a password, and a status
 * other than zero ends in one failure alert. In the Directory view the host's spinner runs around
 * that work, and a pending rebuild of the drive list takes over stopping it.
 */
#include "DiskToolsController.h"

#include <QApplication>
#include <QIcon>
#include <string>
#include <vector>

#include "DiskQueries.h"
#include "DriveList.h"
#include "FileVaultInfoClass.h"
#include "InfoWindowController.h"
#include "PasswordWindow.h"
#include "PlixServerComm.h"
#include "SmartDeviceList.h"
#include "common/MainBundle.h"
#include "core/Alert.h"
#include "app/core/PlixAppController.h"
#include "host/DiskArbClass.h"

namespace {

constexpr uint32_t kUnmountSeconds = 60;
constexpr uint32_t kMountSeconds = 60;
constexpr uint32_t kEjectSeconds = 30;
constexpr StatusCode kUnlockUnavailable = -4;
// Statuses of an unlock the user cancelled in the system's own dialog.
constexpr StatusCode kUnlockCancelledQuietly = 89;

// One set bit is enough: CanShowInfo and CanEject mask mFlags with this and refuse on a nonzero
// result, so both leave out the same kinds.
constexpr uint64_t kAPFSKinds = kDriveAPFSVolume | kDriveAPFSCaseSensitive | kDriveAPFSContainer | kDriveAPFSNeedsNewerOS;
constexpr int kAlertConfirmMount = 2513;
constexpr int kAlertConfirmUnmount = 2514;
constexpr int kAlertConfirmEject = 2515;
constexpr int kAlertConfirmEjectVolumes = 2518;
constexpr int kAlertEjectFailed = 2067;
constexpr int kAlertVolumeActionFailed = 2068;
// The answer that means the confirming button; any other answer counts as declined.
constexpr int kAlertDefaultAnswer = 1000;

// Filled through pointers by GetMountState; read the fields only after ReadMountState has returned
// true.
struct MountState {
  uint8_t mounted = 0;
  uint8_t unmountable = 0;
  uint8_t mountable = 0;
  uint8_t unlockable = 0;
};

bool ReadMountState(const DriveInfoClass& drive, MountState* state) {
  return drive.GetMountState(&state->mounted, &state->unmountable, &state->mountable, &state->unlockable) == 0;
}

// A drive without a name gives an empty but not null QString. Eject relies on that difference to
// tell an unnamed drive from one that was not found.
QString DisplayNameOf(const DriveInfoClass& drive) {
  std::string name;
  drive.CopyDisplayName(&name);
  return QString::fromStdString(name);
}

std::string NameOf(const QString& bsdName) { return bsdName.toStdString(); }

}  // namespace

DiskToolsController::DiskToolsController(DiskToolsHost* host) : mHost(host) {
  // Until SetUnlockProc replaces this, entering a password leads to status -4 and so to the volume
  // failure alert.
  mUnlock = [](const std::string&, const QString&) { return kUnlockUnavailable; };
  mMountPermission = [](bool disallow) {
    return ServerCommDisallowMounting(GlobalServerComm(), disallow ? 1 : 0);
  };
}

bool DiskToolsController::DirectoryOrFilesView() const {
  const DiskToolView view = mHost->CurrentView();
  return view == DiskToolView::kDirectory || view == DiskToolView::kFiles;
}

// The Directory and Files views need a filled drive list; with an empty one control falls to the
// last line, which is false for those views. The Hardware view needs no drive list at all.
bool DiskToolsController::CanShowInfo(const QString& bsdName) const {
  if (!GetDriveList().empty() && DirectoryOrFilesView()) {
    if (bsdName.isEmpty()) return false;
    const DriveInfoClass* drive = FindDriveByBSDName(NameOf(bsdName).c_str());
    // A name without a drive record is still accepted, because Info can also resolve names as
    // FileVault identifiers.
    return !drive || (drive->mFlags & kAPFSKinds) == 0;
  }
  return mHost->CurrentView() == DiskToolView::kHardware && mHost->HardwareManualTabSelected() && !bsdName.isEmpty();
}

// Tests the flags in the same order as UnmountOrMount: mounted, then unlockable, then mountable. A
// mounted, unmountable drive with Alt held gives the label "Force Unmount" but keeps the image
// "Unmount".
UnmountToolState DiskToolsController::UnmountState(const QString& bsdName, bool optionHeld) const {
  UnmountToolState state;
  if (GetDriveList().empty() || !DirectoryOrFilesView() || bsdName.isEmpty()) return state;
  const DriveInfoClass* drive = FindDriveByBSDName(NameOf(bsdName).c_str());
  MountState mount;
  if (!drive || !ReadMountState(*drive, &mount)) return state;
  if (mount.mounted) {
    // Returns the default state, so the item is disabled and its label stays as it was.
    if (!mount.unmountable) return state;
    return {true, true, optionHeld ? QStringLiteral("Force Unmount") : QStringLiteral("Unmount"),
            QStringLiteral("Unmount")};
  }
  if (mount.unlockable) return {true, true, QStringLiteral("Unlock"), QStringLiteral("Mount")};
  // Relabelled to "Mount" even when the drive cannot be mounted; only the enabling depends on the
  // flag.
  return {mount.mountable != 0, true, QStringLiteral("Mount"), QStringLiteral("Mount")};
}

bool DiskToolsController::CanEject(const QString& bsdName) const {
  if (bsdName.isEmpty()) return false;
  const std::string name = NameOf(bsdName);
  // Here the drive record decides. In other views, or while the drive list is empty, the registry
  // entry of that name does.
  if (!GetDriveList().empty() && DirectoryOrFilesView()) {
    const DriveInfoClass* drive = FindDriveByBSDName(name.c_str());
    MountState mount;
    if (!drive || !ReadMountState(*drive, &mount) || mount.unlockable) return false;
    if ((drive->mFlags & (kAPFSKinds | kDriveEncrypted | kDriveCoreStorageLV)) != 0) return false;
    return (drive->mAttributes & kDriveAttributeEjectable) != 0;
  }
  const RegistryEntryRef entry = RegistryEntry::ForKernelName(name.c_str());
  return entry && IsEjectableOrExternal(entry, name.c_str());
}

// In other views the spinner was not started, so nothing is done. Without an application
// controller there is no rebuild to wait for, and the spinner stops at once.
void DiskToolsController::StopSpinnerUnlessTheListIsRebuilt() {
  if (mHost->CurrentView() != DiskToolView::kDirectory) return;
  const PlixAppController* app = PlixAppController::SharedAppController();
  // Otherwise the coming drive-list rebuild stops it.
  if (!app || (!app->buildingDriveList() && !app->waitingForIOReg())) mHost->SetDriveListSpinnerRunning(false);
}

StatusCode DiskToolsController::Eject(const QString& bsdName) {
  const std::string name = NameOf(bsdName);
  const QString separator = QStringLiteral(", ");
  const QString placeholder = QStringLiteral("[Not Available]");

  StatusCode status = kNoErr;
  RegistryEntryRef wholeDisk;
  // Stays null until a drive or device is found, which the status check below uses.
  QString displayName;
  std::string wholeDiskName;
  if (!name.empty() && DirectoryOrFilesView()) {
    wholeDisk = FindWholeDiskEntry(name.c_str());
    if (const DriveInfoClass* drive = wholeDisk ? FindDriveByBSDName(name.c_str()) : nullptr)
      displayName = DisplayNameOf(*drive);
  } else if (!name.empty() && mHost->CurrentView() == DiskToolView::kHardware) {
    // The record's whole-disk name serves both as the lookup key and as the shown name, so this
    // view can eject a device that has no drive record.
    if (const SmartDeviceRecord* device = FindSmartDevice(name.c_str())) {
      displayName = QString::fromStdString(device->wholeDiskBSDName);
      wholeDisk = FindWholeDiskEntry(device->wholeDiskBSDName.c_str());
    }
  }
  // Tests isNull, not isEmpty, so a found drive with an empty name can still be ejected.
  if (!wholeDisk || displayName.isNull()) status = kNoSuchEntryErr;
  if (wholeDisk) wholeDiskName = wholeDisk->KernelName();

  if (status == kNoErr) {
    std::string volumeNames;
    uint16_t count = 0;
    status = CopyDeviceVolumeNames(wholeDisk, separator.toUtf8().constData(), placeholder.toUtf8().constData(),
                                   &volumeNames, &count, nullptr);
    if (status == kNoErr) {
      int answer = 0;
      // With 3 volumes the alert gets the count and the joined names, such as "Alpha, Beta,
      // Gamma"; with 0 or 1 it gets just the display name.
      if (count >= 2) {
        answer = Alert::PlixAlert(kAlertConfirmEjectVolumes,
                                  {displayName, QString::number(count), QString::fromStdString(volumeNames)});
      } else {
        const QString shown = count == 0 && displayName.isEmpty() ? QStringLiteral("[Unknown name]") : displayName;
        answer = Alert::PlixAlert(kAlertConfirmEject, {shown});
      }
      // Nothing has been touched yet, so declining needs no undoing and returns 0 without a
      // failure alert.
      if (answer != kAlertDefaultAnswer) {
        mHost->RestoreOptionTitles();
        return kNoErr;
      }

      std::vector<std::string> partitions;
      // If the partitions cannot be listed, their windows stay open and the eject goes on.
      if (CopyPartitionBSDNames(wholeDisk, &partitions) == kNoErr) {
        for (const std::string& partition : partitions)
          DiskInfoWindowController::CloseWindowForBSDName(QString::fromStdString(partition));
      }
      if (mHost->CurrentView() == DiskToolView::kDirectory) mHost->SetDriveListSpinnerRunning(true);
      // The unmount takes the selected name and the eject the whole disk's kernel name, which
      // differ when a partition is selected. A failed unmount skips the eject and its status is
      // the one reported.
      status = UnmountDisk(name.c_str(), kUnmountSeconds, false, true);
      if (status == kNoErr && !wholeDiskName.empty()) status = EjectDisk(wholeDiskName.c_str(), kEjectSeconds);
      StopSpinnerUnlessTheListIsRebuilt();
    }
  }
  if (status != kNoErr) Alert::PlixAlert(kAlertEjectFailed, {QString(), QString(), QString::number(status)});
  mHost->RestoreOptionTitles();
  return status;
}

// Reads the mount state again instead of trusting what the toolbar showed. A drive that is gone or
// cannot be read returns 0 without an alert; so does a declined confirmation, since status changes
// only once an action has run.
StatusCode DiskToolsController::UnmountOrMount(const std::string& name, const QString& displayName,
                                               bool optionHeld) {
  const DriveInfoClass* drive = FindDriveByBSDName(name.c_str());
  MountState mount;
  if (!drive || !ReadMountState(*drive, &mount)) return kNoErr;
  StatusCode status = kNoErr;
  QString failedAction;
  if (mount.mounted && mount.unmountable) {
    if (Alert::PlixAlert(kAlertConfirmUnmount, {displayName}) == kAlertDefaultAnswer) {
      status = UnmountDisk(name.c_str(), kUnmountSeconds, optionHeld, false);
      // Told even when the unmount failed, before the status is looked at.
      mHost->IORegistryChanged();
      failedAction = QStringLiteral("unmounted");
    }
  } else if (mount.mounted) {
    // Mounted but not unmountable: nothing to do.
  } else if (mount.unlockable) {
    const QIcon icon(QString::fromStdString(MainBundleResourcePath("FileVault", "tiff")));
    const std::optional<QString> password =
        PasswordWindow::GetPasswordForItemNamed(displayName, icon, QApplication::activeWindow());
    if (password) {
      status = mUnlock(name, *password);
      // Cancelling is not a failure: both statuses become 0 so that no alert follows.
      if (status == kUserCanceledErr || status == kUnlockCancelledQuietly) status = kNoErr;
      failedAction = QStringLiteral("unlocked");
    }
  } else if (mount.mountable) {
    if (Alert::PlixAlert(kAlertConfirmMount, {displayName}) == kAlertDefaultAnswer) {
      status = MountDisk(name.c_str(), kMountSeconds);
      mHost->IORegistryChanged();
      failedAction = QStringLiteral("mounted");
    }
  } else {
    QApplication::beep();
  }
  if (status != kNoErr) {
    Alert::PlixAlert(kAlertVolumeActionFailed, {failedAction, QString(), QString::number(status)});
  } else {
    DiskInfoWindowController::RebuildWindowContentsForBSDName(QString::fromStdString(name));
  }
  return status;
}

StatusCode DiskToolsController::UnmountTool(const QString& bsdName, bool optionHeld) {
  const PlixAppController* app = PlixAppController::SharedAppController();
  // Without an application controller mounting counts as allowed, and that is what gets restored
  // at the end.
  const bool disallowMounting = app && app->disallowMounting();
  mMountPermission(false);

  StatusCode status = kNoErr;
  const std::string name = NameOf(bsdName);
  const DriveInfoClass* drive = name.empty() ? nullptr : FindDriveByBSDName(name.c_str());
  if (drive) {
    const QString displayName = DisplayNameOf(*drive);
    // Started before the confirmation, so a declined action also runs the spinner on and off.
    if (mHost->CurrentView() == DiskToolView::kDirectory) mHost->SetDriveListSpinnerRunning(true);
    status = UnmountOrMount(name, displayName, optionHeld);
    StopSpinnerUnlessTheListIsRebuilt();
  }

  mMountPermission(disallowMounting);
  mHost->RestoreOptionTitles();
  return status;
}

void DiskToolsController::Info(const QString& bsdName, bool shiftHeld, bool optionHeld) {
  if (shiftHeld && optionHeld) {
    mHost->ShowSupportOptionsSheet();
    mHost->RestoreOptionTitles();
    return;
  }
  if (!bsdName.isEmpty() && !DiskInfoWindowController::FindWindowForBSDName(bsdName)) {
    std::optional<DiskInfoWindowController::Kind> kind;
    if (DirectoryOrFilesView()) {
      kind = FindFileVaultByIdentifier(NameOf(bsdName).c_str()) ? DiskInfoWindowController::Kind::kFileVault
                                                                 : DiskInfoWindowController::Kind::kVolume;
    } else if (mHost->CurrentView() == DiskToolView::kHardware) {
      kind = DiskInfoWindowController::Kind::kDevice;
    }
    // In a view that is none of the three, kind stays empty and no window opens.
    if (kind) DiskInfoWindowController::ShowInfoWindow(*kind, bsdName);
  } else if (!bsdName.isEmpty()) {
    DiskInfoWindowController::ShowInfoWindow(DiskInfoWindowController::Kind::kVolume, bsdName);
  }
  mHost->RestoreOptionTitles();
}
