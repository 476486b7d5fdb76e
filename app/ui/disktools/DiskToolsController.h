// The main window's disk tools: Info, the Unmount item (Unmount, Force Unmount with Alt, Mount,
// Unlock) and Eject, acting on a drive named by its BSD name. The window asks what each tool
// can do for the selected name (its toolbar state) and calls the do-calls; everything the
// window itself owns (its current view, the Directory view's spinner, the Support options
// sheet, the Alt-dependent titles) is reached through DiskToolsHost.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>

#include "core/StatusCodes.h"

enum class DiskToolView { kNone, kDirectory, kFiles, kHardware };

// What the main window lends the disk tools.
class DiskToolsHost {
 public:
  virtual ~DiskToolsHost() = default;
  virtual DiskToolView CurrentView() const = 0;
  // Starts (and shows) or stops (and hides) the Directory view's drive-list spinner.
  virtual void SetDriveListSpinnerRunning(bool /*running*/) {}
  // The Hardware view shows its "Manual" tab.
  virtual bool HardwareManualTabSelected() const { return false; }
  virtual void ShowSupportOptionsSheet() {}
  // Puts the Alt-dependent titles back (every disk action ends with it).
  virtual void RestoreOptionTitles() {}
  // The disks changed: the application controller rebuilds the drive list.
  virtual void IORegistryChanged() {}
};

// The Unmount item's look for a selected drive.
struct UnmountToolState {
  bool enabled = false;
  bool relabel = false;  // false: the label stays as it is
  QString label;         // "Unmount", "Force Unmount", "Mount" or "Unlock"
  QString image;         // "Unmount" or "Mount"
};

class DiskToolsController {
 public:
  explicit DiskToolsController(DiskToolsHost* host);

  // ---- Toolbar state for the selected BSD name (empty: none selected). The window disables
  // every tool itself while the application is inactive or still starting.
  bool CanShowInfo(const QString& bsdName) const;
  UnmountToolState UnmountState(const QString& bsdName, bool optionHeld) const;
  bool CanEject(const QString& bsdName) const;

  // ---- The tools.
  // Confirms, closes the partitions' information windows, unmounts every volume of the disk and
  // ejects it; a failure shows alert 2067 with its status. The status (0 also when declined).
  StatusCode Eject(const QString& bsdName);
  // Unmount (forced with Alt), Mount or Unlock, as the drive's mount state asks, with the
  // rebuild server letting disks mount meanwhile; its earlier permission is restored after,
  // also when nothing is selected. A failure shows alert 2068 with its status. The status.
  StatusCode UnmountTool(const QString& bsdName, bool optionHeld);
  // Shift and Alt: the Support options sheet. Otherwise the drive's information window,
  // brought forward when it is open.
  void Info(const QString& bsdName, bool shiftHeld, bool optionHeld);

  // How a disk's volume is unlocked with a password: nothing on this system does, so the
  // default answers that it cannot be done (-4).
  using UnlockProc = std::function<StatusCode(const std::string& bsdName, const QString& password)>;
  void SetUnlockProc(UnlockProc unlock) { mUnlock = std::move(unlock); }
  // How the rebuild server is told whether disks may mount (default: 'Dmnt' on the global link).
  using MountPermissionProc = std::function<int32_t(bool disallow)>;
  void SetMountPermissionProc(MountPermissionProc proc) { mMountPermission = std::move(proc); }

 private:
  bool DirectoryOrFilesView() const;
  void StopSpinnerUnlessTheListIsRebuilt();
  StatusCode UnmountOrMount(const std::string& name, const QString& displayName, bool optionHeld);

  DiskToolsHost* mHost;
  UnlockProc mUnlock;
  MountPermissionProc mMountPermission;
};
