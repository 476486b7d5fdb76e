// What the main window needs of a tool it hosts (the Directory, Files and Hardware views): the
// tool's view, the drive it has selected, and the calls the window makes when the tool is shown
// or hidden and when the state it shows changes.
#pragma once
#include <QString>
#include <functional>

class QWidget;
class MainWindowController;

class MainWindowTool {
 public:
  virtual ~MainWindowTool() = default;

  // The view the window shows; owned by the tool.
  virtual QWidget* View() = 0;
  // The BSD name (or FileVault identifier) the tool has selected; empty for none.
  virtual QString SelectedBSDName() const = 0;
  // Selects the drive with that name; whether the tool has such an entry.
  virtual bool SelectDriveWithBSDName(const QString& /*bsdName*/) { return false; }
  // Refreshes the view for the drive selected in its pop-up.
  virtual void DrivePopupAction() {}
  // The identifier of the tool's selected tab, empty for a tool without tabs.
  virtual QString SelectedTabIdentifier() const { return {}; }

  // The window shows the tool's view / takes it away.
  virtual void Selected() {}
  virtual void Deselected() {}
  // Called once when the window takes the tool, before its view is shown.
  virtual void AttachToMainWindow(MainWindowController* /*window*/) {}
  // The tool calls observer whenever its selection changes (the window then checks its tools).
  virtual void SetSelectionObserver(std::function<void()> /*observer*/) {}

  // The rebuild button's title while Alt is or is not held (only the Directory view has one).
  virtual void SetRebuildButtonTitle(const QString& /*title*/) {}
  // The application started or ended a long task (only the Directory view shows it).
  virtual void StartDriveListSpinner() {}
  virtual void StopDriveListSpinner() {}
};

// The disk tools of the toolbar ("Info", "Unmount", "Eject"). The window decides from the drive
// facts when each may be used; a can-function, when given, may further refuse it, and a tool
// without its do-function stays disabled. The do-functions get the selected BSD name.
struct MainWindowDiskTools {
  std::function<bool(const QString&)> canInfo;
  std::function<bool(const QString&)> canUnmount;
  std::function<bool(const QString&)> canEject;
  std::function<void(const QString&)> doInfo;
  std::function<void(const QString&)> doUnmount;
  std::function<void(const QString&)> doEject;
};
