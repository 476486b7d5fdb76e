// The Files view: the main window's tool that runs the file tests on a mounted volume. It
// lists the testable volumes, offers the file checks and (where the system allows it) the
// permission repair, starts the file tests operation on a thread of its own and, while it
// runs, puts a progress toolbar in the window's place. It serves the operation the view's
// part of its host (progress, tools, the end of the report and of the operation) and passes
// the rest to the application's host.
#pragma once
#include <QObject>
#include <QString>
#include <QThread>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FileTestsHost.h"
#include "FilesViewRules.h"
#include "common/NotificationCenter.h"

namespace Ui {
class FilesView;
}
class DriveInfoClass;
class FileTestsOperationClass;
class ProgressToolbarController;
class QMainWindow;
class QToolBar;
class QWidget;

#include "common/DiskChangeNotifications.h"
inline const QString kShowFileTestsReportWindowNotification = QStringLiteral("ShowFileTestsReportWindowNotification");

// What the view asks of the rest of the application.
struct FilesViewServices {
  // The application's part of the operation's host (the link, alerts, the report window...).
  FileTestsHost* application = nullptr;
  // The rebuild server is told the application is busy (true) or no longer busy.
  std::function<void(bool busy)> tellServerBusy;
  std::function<void()> stopIdleProcessing;
  std::function<void()> resetDisksCheckTimer;
  // Whether DOI calculations go on; the shared manager by default.
  std::function<void(bool suspend)> suspendDOI;
  filesview::PermissionEnvironment permissions = filesview::PermissionEnvironment::Default();
};

class FileTestsViewController final : public QObject, public FileTestsHost {
  Q_OBJECT
 public:
  // window: the main window whose toolbar the progress toolbar replaces during a run.
  FileTestsViewController(QMainWindow* window, FilesViewServices services, QObject* parent = nullptr);
  ~FileTestsViewController() override;

  QWidget* view() const { return mView.get(); }
  // The toolbar the window shows with this view: the progress toolbar during a run, else
  // null (the window's own).
  QToolBar* toolbar() const;

  // The popup and its parallel names.
  void BuildDrivePopup();
  std::optional<std::string> SelectedBSDName() const;
  bool SelectDriveWithBSDName(const std::string& bsdName);
  const std::vector<std::string>& BSDParallelNames() const { return mBSDParallelNames; }
  uint32_t DriveCount() const { return mDriveCount; }

  // The user's acts.
  void DrivePopupAction();
  void SettingChanged();
  void StartAction();
  void CancelToolAction();

  // Notification handlers.
  void IORegistryChanged();
  void DriveListChanged();
  void ShowReportRequested();

  void UpdatePermissionsBox();
  ProgressToolbarController* ProgressToolbar() const { return mProgress.get(); }
  // Whether the background run has not yet returned.
  bool RunInProgress() const { return mRunThread != nullptr; }

  // ---- FileTestsHost: the view's part.
  void ProgressPrimaryDescription(const std::string& text) override;
  void ProgressSecondaryDescription(const std::string& text) override;
  void PercentComplete(uint32_t percent) override;
  void ProgressIndeterminate(bool indeterminate) override;
  void SetCancelToolEnabled(bool) override {}
  void SetSkipToolEnabled(bool) override {}
  void FileTestsReportFinished() override;
  void FileTestsFinished(DriveInfoClass* drive) override;

  // ---- FileTestsHost: the application's part, passed on.
  PlixFileTestsComm* FileTestsLink() override;
  bool FileTestsServerRunning() override;
  void ReportAppError(int32_t appCode, int32_t osCode) override;
  void PostShowReportWindow(FileTestsOperationClass* operation) override;
  void PostKillOperation(FileTestsOperationClass* operation) override;
  int32_t ShowReportWindow(const FileTestsReportContents& contents) override;
  bool BootedFromDiscOrRecovery() override;
  int32_t OpenPreviewBrowser(const std::string& bsdName) override;
  int32_t QuitPreviewBrowser() override;
  int32_t ProcessPriority() override;
  void SetProcessPriority(int32_t priority) override;
  void MountIfNotMounted(DriveInfoClass* drive) override;

 signals:
  // The toolbar the window shows with this view changed (see toolbar()).
  void ToolbarChanged();
  // The background run returned.
  void RunEnded();

 private:
  void UpdateDriveIcon();
  void SwitchToProgressToolbar(const std::optional<std::string>& displayName);
  void SwitchToSavedToolbar();
  void RestoreControls();
  void RunTestsInBackground(FileTestsOperationClass* operation, std::shared_ptr<DriveInfoClass> drive);
  void SuspendDOI(bool suspend);

  QMainWindow* mWindow;
  FilesViewServices mServices;
  std::unique_ptr<QWidget> mView;
  std::unique_ptr<Ui::FilesView> mUi;
  QPointer<QToolBar> mSavedToolbar;
  std::unique_ptr<ProgressToolbarController> mProgress;
  bool mProgressShown = false;
  std::vector<std::string> mBSDParallelNames;
  uint32_t mDriveCount = 0;
  // The volume under test: its kernel name, and the operation's own copy of its record,
  // which no drive-list rebuild frees; released when the operation ends.
  std::string mTestedBSDName;
  std::shared_ptr<DriveInfoClass> mTestedDrive;
  QThread* mRunThread = nullptr;
  std::vector<NotificationCenter::Token> mObservers;
};
