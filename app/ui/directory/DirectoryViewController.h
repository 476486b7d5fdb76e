// The Directory tool of the main window: a drive popup whose items match the parallel names
// one to one, the selected drive's icon, information text and rebuild status lines, its
// Directory Optimization Index, and the Rebuild button that asks for a rebuild (through the
// custom rebuild sheet when Alt is held). It observes the drive list, the index calculation and
// the running rebuild's reports, which may come on any thread; every widget change runs on the
// main thread. Decisions come from DirectoryViewRules.
#pragma once
#include <QObject>
#include <QRect>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DirectoryViewRules.h"
#include "common/NotificationCenter.h"

namespace Ui {
class DirectoryView;
}
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QWidget;
class CustomRebuildSheetController;
class DirectoryViewHost;
struct DOIEntryInfo;

class DirectoryViewController : public QObject {
  Q_OBJECT
 public:
  // Where the popup's lists and the index come from; the defaults are the process's own.
  struct Sources {
    std::function<const DriveList*()> driveList;
    std::function<const FileVaultList*()> fileVaultList;
    std::function<std::optional<DOIEntryInfo>(const std::string&)> doiEntry;
    // Starts every index calculation (once the view is loaded).
    std::function<void()> computeAllDOI;
    // Called before a rebuild is asked for (the index calculations pause).
    std::function<void()> suspendDOI;
  };

  // Loads the view, observes the notifications, builds the popup (without a drive list the
  // "App Error" 2700 is shown as its alert) and starts the index calculations. host outlives
  // the controller.
  explicit DirectoryViewController(DirectoryViewHost* host, Sources sources = {}, QObject* parent = nullptr);
  ~DirectoryViewController() override;

  QWidget* view() const;

  std::optional<std::string> SelectedBSDName() const;
  bool SelectDriveWithBSDName(const std::string& name);
  const std::vector<std::string>& ParallelNames() const { return mParallelNames; }

  // Main thread. BuildDrivePopup throws the "App Error" 2700/-50 without a drive list; a
  // notification that asks for it shows that error's alert.
  void BuildDrivePopup();
  void UpdateOverview();
  void UpdateDriveIcon();
  void UpdateDriveInfo();
  void UpdateDriveStatus();
  void UpdateDirectoryOptimizationIndexControls();
  void UpdateDirectoryOptimizationIndexControlsUsingEntry(int32_t index, std::optional<int64_t> errorCode);
  void EnableControls();
  void DisableControls();
  void StartDriveListSpinner();
  void StopDriveListSpinner();
  // The Rebuild button's title follows Alt (the main window tells of its changes).
  void SetOptionKeyHeld(bool held);
  // The Rebuild button's act; optionHeld: Alt was held with the click.
  void RebuildAction(bool optionHeld);
  void RebuildDrive();
  void CustomRebuildSheetDidEnd(int returnCode);

  CustomRebuildSheetController* customRebuildSheet() const { return mSheet.get(); }
  uint32_t numIOErrors() const { return mNumIOErrors.load(); }

  // The widgets, for the main window and tests.
  QComboBox* drivePopup() const;
  QProgressBar* driveListProgressSpinner() const;
  QTextEdit* statusText() const;
  QLabel* driveInfoLabel() const;
  QLabel* driveIconView() const;
  QProgressBar* dirOptLevelIndicator() const;
  QLabel* dirOptLabel() const;
  QProgressBar* dirOptProgressSpinner() const;
  QPushButton* rebuildButton() const;

 private:
  void Observe(const QString& name, NotificationCenter::Observer observer);
  void OnMain(std::function<void()> work, bool wait);
  void DrivePopupAction();
  void RebuildClicked();
  // Runs a handler that may raise an application exception and shows its alert.
  void Reporting(const std::function<void()>& work);

  DirectoryViewHost* mHost;
  Sources mSources;
  std::unique_ptr<QWidget> mView;
  std::unique_ptr<Ui::DirectoryView> mUi;
  QRect mOriginalIconRect;
  std::vector<std::string> mParallelNames;
  std::unique_ptr<CustomRebuildSheetController> mSheet;
  std::atomic<uint32_t> mNumIOErrors{0};
  std::vector<NotificationCenter::Token> mObservers;
  bool mBuildingPopup = false;
};
