// The Files view's widgets, its run of the file tests and its toolbar swap.
#include "FileTestsViewController.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QToolBar>

#include "DOIManager.h"
#include "DriveIconDB.h"
#include "FileTestsOperationClass.h"
#include "PlixFileTestsComm.h"
#include "ProgressToolbarController.h"
#include "core/Log.h"
#include "core/PlixAppController.h"
#include "drives/DriveList.h"
#include "ui_FilesView.h"

namespace {

// The explanation fields' text colours: normal or dimmed like a disabled control.
void SetFieldDimmed(QLabel* field, bool dimmed) {
  QPalette palette = field->palette();
  // The colour comes from the application's palette, not the field's own, so dimming and undimming
  // repeatedly always starts from the original colours.
  const QPalette base = QApplication::palette(field);
  palette.setColor(QPalette::WindowText,
                   base.color(dimmed ? QPalette::Disabled : QPalette::Active, QPalette::WindowText));
  field->setPalette(palette);
  // Records the state as a property, so it can be read without comparing colours.
  field->setProperty("dimmed", dimmed);
}

}  // namespace

FileTestsViewController::FileTestsViewController(QMainWindow* window, FilesViewServices services, QObject* parent)
    : QObject(parent),
      mWindow(window),
      mServices(std::move(services)),
      mView(std::make_unique<QWidget>()),
      mUi(std::make_unique<Ui::FilesView>()) {
  mUi->setupUi(mView.get());
  mUi->driveListProgressSpinner->hide();
  // The activated signal fires only when the user picks an entry, not on setCurrentIndex.
  // Rebuilding the popup therefore does not overwrite the remembered drive.
  connect(mUi->drivePopup, QOverload<int>::of(&QComboBox::activated), this, [this](int) { DrivePopupAction(); });
  // Unlike activated, toggled also fires when code changes the box, so an uncheck by
  // UpdatePermissionsBox updates the Start button too.
  connect(mUi->checkFilesCheckbox, &QCheckBox::toggled, this, [this](bool) { SettingChanged(); });
  connect(mUi->repairPermsCheckbox, &QCheckBox::toggled, this, [this](bool) { SettingChanged(); });
  connect(mUi->startButton, &QPushButton::clicked, this, [this] { StartAction(); });

  NotificationCenter& centre = NotificationCenter::Default();
  // The callbacks capture this, so the tokens are kept for the destructor to remove them.
  mObservers.push_back(
      centre.AddObserver(kIORegistryChangedNotification, nullptr, [this](const Notification&) { IORegistryChanged(); }));
  mObservers.push_back(
      centre.AddObserver(kDriveListChangedNotification, nullptr, [this](const Notification&) { DriveListChanged(); }));
  mObservers.push_back(centre.AddObserver(kShowFileTestsReportWindowNotification, nullptr,
                                          [this](const Notification&) { ShowReportRequested(); }));
  // The popup has to be filled first: the two calls after it depend on the drive count and the
  // selected name.
  BuildDrivePopup();
  SettingChanged();
  UpdatePermissionsBox();
}

// Observers go first, so that no notification reaches an object being taken down. Then the run is
// cancelled and waited for, and only then is the toolbar put back.
FileTestsViewController::~FileTestsViewController() {
  for (NotificationCenter::Token token : mObservers) NotificationCenter::Default().RemoveObserver(token);
  // A run still going has its thread waited for: the operation calls this host until it returns.
  if (mRunThread != nullptr) {
    if (FileTestsOperationClass* op = PlixAppController::SharedAppController()
                                          ? PlixAppController::SharedAppController()->fileTestingObject()
                                          : nullptr)
      op->RequestCancel();
    mRunThread->wait();
    // Deleted directly, because the queued handler that would otherwise release the thread is not
    // going to run any more.
    delete mRunThread;
  }
  if (mProgressShown) SwitchToSavedToolbar();
}

// mProgress stays alive after the window's own toolbar is back, so the flag and not the pointer
// tells whether it is showing.
QToolBar* FileTestsViewController::toolbar() const {
  return mProgressShown && mProgress ? mProgress->toolbar() : nullptr;
}

// Entry i of the popup and mBSDParallelNames[i] must stand for the same drive. Drives that cannot
// be tested are left out of both: with A and C testable and B not, index 1 is C in both and the
// count is 2.
void FileTestsViewController::BuildDrivePopup() {
  mBSDParallelNames.clear();
  mUi->drivePopup->clear();
  mDriveCount = 0;
  for (const std::unique_ptr<DriveInfoClass>& drive : GetDriveList()) {
    if (!drive || !filesview::IsTestableVolume(*drive)) continue;
    ++mDriveCount;
    mBSDParallelNames.push_back(drive->BSDName());
    std::string name;
    drive->CopyDisplayName(&name);
    if (name.empty()) {
      WriteLogMessage("Menu: Unknown device: (%s)\n", drive->BSDName().c_str());
      // An unnamed drive still gets an entry, as skipping it would shift the later ones against
      // the parallel names.
      mUi->drivePopup->addItem(tr("[unknown]"));
      continue;
    }
    // Names from disks are plain text; duplicates stay (lookups go by the parallel names).
    // A recovery system shows its volumes without icons, as the Directory view does.
    const QImage icon = BootedFromDiscOrRecovery()
                            ? QImage()
                            : DriveIconDB::Shared().GetIconForBSDName(QString::fromStdString(drive->BSDName()));
    if (!icon.isNull())
      mUi->drivePopup->addItem(QIcon(QPixmap::fromImage(icon)), QString::fromUtf8(name.data(), qsizetype(name.size())));
    else
      mUi->drivePopup->addItem(QString::fromUtf8(name.data(), qsizetype(name.size())));
  }
  const bool any = mDriveCount != 0;
  // This entry has no parallel name; SelectedBSDName answers nullopt for it because the drive
  // count is zero.
  if (!any) mUi->drivePopup->addItem(tr("No Disks Available"));
  // Also ends the disabled state that IORegistryChanged set while the list was being rebuilt.
  mUi->drivePopup->setEnabled(any);
  mUi->startButton->setEnabled(any);
  mUi->driveListProgressSpinner->hide();
  UpdateDriveIcon();
}

std::optional<std::string> FileTestsViewController::SelectedBSDName() const {
  const int index = mUi->drivePopup->currentIndex();
  // A negative index, meaning no current entry, is ruled out before the cast, which would turn it
  // into a huge number.
  if (mDriveCount == 0 || index < 0 || size_t(index) >= mBSDParallelNames.size()) return std::nullopt;
  return mBSDParallelNames[size_t(index)];
}

// Picks the first entry with that name and returns false, changing nothing, when there is none.
// setCurrentIndex does not emit activated, so the icon is refreshed here and the remembered drive
// stays as it was.
bool FileTestsViewController::SelectDriveWithBSDName(const std::string& bsdName) {
  for (size_t i = 0; i < mBSDParallelNames.size() && mDriveCount != 0; ++i) {
    if (mBSDParallelNames[i] != bsdName) continue;
    mUi->drivePopup->setCurrentIndex(int(i));
    UpdateDriveIcon();
    return true;
  }
  return false;
}

// Without a selection a null name is passed on. The permissions box is updated before the Start
// button because it may uncheck a setting that the button depends on.
void FileTestsViewController::DrivePopupAction() {
  const std::optional<std::string> name = SelectedBSDName();
  SetRememberedBSDName(name ? name->c_str() : nullptr);
  UpdateDriveIcon();
  UpdatePermissionsBox();
  SettingChanged();
}

void FileTestsViewController::SettingChanged() {
  mUi->startButton->setEnabled(filesview::StartEnabled(mUi->checkFilesCheckbox->isChecked(),
                                                       mUi->repairPermsCheckbox->isChecked(), mDriveCount));
}

// Without a selected drive or an icon the previous picture stays. Scaling keeps the proportions
// within 32 by 32, so a 64 by 32 icon becomes 32 by 16.
void FileTestsViewController::UpdateDriveIcon() {
  const std::optional<std::string> name = SelectedBSDName();
  if (!name) return;
  const QImage icon = DriveIconDB::Shared().GetIconForBSDName(QString::fromStdString(*name));
  if (!icon.isNull()) mUi->driveIconView->setPixmap(QPixmap::fromImage(icon).scaled(32, 32, Qt::KeepAspectRatio));
}

// The popup still lists the old drives at this point, so choosing and starting are blocked until
// DriveListChanged rebuilds it.
void FileTestsViewController::IORegistryChanged() {
  mUi->drivePopup->setEnabled(false);
  mUi->startButton->setEnabled(false);
  mUi->driveListProgressSpinner->show();
}

void FileTestsViewController::DriveListChanged() {
  BuildDrivePopup();
  SettingChanged();
  UpdatePermissionsBox();
}

void FileTestsViewController::ShowReportRequested() {
  PlixAppController* app = PlixAppController::SharedAppController();
  if (app != nullptr && app->fileTestingObject() != nullptr) app->fileTestingObject()->BuildReport();
}

void FileTestsViewController::UpdatePermissionsBox() {
  const std::optional<std::string> name = SelectedBSDName();
  filesview::PermissionReasons reasons;
  // Without a selection the check is not made and reasons keeps its defaults; PermissionsBoxFor
  // learns of that case from its first argument.
  const bool available = name && filesview::CanRepairPermissions(*name, mServices.permissions, &reasons);
  const filesview::PermissionsBox box = filesview::PermissionsBoxFor(name.has_value(), available, reasons);
  mUi->repairPermsCheckbox->setEnabled(box.enabled);
  // Only ever clears the box; a setting cleared for one drive is not checked again when another is
  // chosen.
  if (box.uncheck) mUi->repairPermsCheckbox->setChecked(false);
  SetFieldDimmed(mUi->repairPermsField, box.dimmedText);
  if (box.text) mUi->repairPermsField->setText(QString::fromStdString(*box.text));
}

// Every reason to refuse is tested before anything changes, so a refused start leaves the
// controls, the toolbar and the services untouched. After that the view is switched and locked,
// the services are told, the operation is registered, and the thread starts last.
void FileTestsViewController::StartAction() {
  const bool repair = mUi->repairPermsCheckbox->isChecked();
  const bool check = mUi->checkFilesCheckbox->isChecked();
  PlixAppController* app = PlixAppController::SharedAppController();
  if (app == nullptr || app->IsBusy() || (!repair && !check)) return;
  const std::optional<std::string> selected = SelectedBSDName();
  if (!selected || selected->empty()) return;
  const std::string bsdName = selected->substr(0, CutOnCharacterBoundary(*selected, 1023));
  DriveInfoClass* record = FindDriveByBSDName(bsdName.c_str());
  if (record == nullptr || !filesview::IsTestableVolume(*record)) return;
  // The run works on a copy of the record: a drive-list rebuild during the run frees the
  // list's records, never this one.
  auto drive = std::make_shared<DriveInfoClass>(*record);
  std::string displayName;
  drive->CopyDisplayName(&displayName);

  // Creates mProgress before the thread exists, so the operation's first progress call already
  // finds it. An empty display name is passed as nullopt.
  SwitchToProgressToolbar(displayName.empty() ? std::nullopt : std::optional<std::string>(displayName));
  mUi->startButton->setEnabled(false);
  mUi->drivePopup->setEnabled(false);
  mUi->repairPermsCheckbox->setEnabled(false);
  mUi->checkFilesCheckbox->setEnabled(false);
  SetFieldDimmed(mUi->repairPermsField, true);
  SetFieldDimmed(mUi->checkFilesField, true);

  if (mServices.stopIdleProcessing) mServices.stopIdleProcessing();
  // The matching call with false is made on the worker thread once Run has returned, also after a
  // cancelled run.
  if (mServices.tellServerBusy) mServices.tellServerBusy(true);
  // The view keeps no pointer of its own; cancelling and reporting get the operation back from the
  // application controller.
  auto* operation = new FileTestsOperationClass(this, repair, check);
  app->setFileTestingObject(operation);
  // The server's messages reach the operation through the link.
  SetFileTestingObject(operation);
  // Undone by whichever path ends the run for the user: the Cancel tool, a finished report, or
  // FileTestsFinished while the progress toolbar is still showing.
  SuspendDOI(true);
  mTestedBSDName = bsdName;
  mTestedDrive = drive;
  RunTestsInBackground(operation, std::move(drive));
}

void FileTestsViewController::RunTestsInBackground(FileTestsOperationClass* operation,
                                                   std::shared_ptr<DriveInfoClass> drive) {
  // Copied out so that the worker calls its own function object and does not read mServices from
  // another thread.
  std::function<void(bool)> tellBusy = mServices.tellServerBusy;
  // The lambda holds a share of the drive copy, so the raw pointer given to Run stays valid for
  // the whole run.
  mRunThread = QThread::create([operation, drive, tellBusy] {
    operation->Run(drive.get());
    if (tellBusy) tellBusy(false);
  });
  // With this as the context object, the handler runs in the view's thread and is dropped if the
  // view is destroyed first.
  connect(mRunThread, &QThread::finished, this, [this] {
    if (mRunThread == nullptr) return;
    // QThread emits finished just before the thread has really ended, so it is waited for before
    // being released.
    mRunThread->wait();
    mRunThread->deleteLater();
    mRunThread = nullptr;
    emit RunEnded();
  });
  // Started only after the connection is made, so even a very short run has its end noticed.
  mRunThread->start();
}

void FileTestsViewController::SwitchToProgressToolbar(const std::optional<std::string>& displayName) {
  mProgress = std::make_unique<ProgressToolbarController>();
  mProgress->SetActionForTool(kToolbarCancelItem, [this] { CancelToolAction(); });
  mProgress->SetToolLabel(kToolbarCancelItem, tr("Cancel"));
  mProgress->EnableCancelTool();
  mProgress->SetTotalMajorSteps(100);
  mProgress->SetMajorStepNumber(0);
  mProgress->SetShowMajorStepNumbers(false);
  mProgress->SetPrimaryDescription(QString::fromStdString(filesview::RunningText(displayName)));
  mProgress->HideSkipTool();
  if (mWindow != nullptr) {
    mSavedToolbar = nullptr;
    // Takes the first toolbar that is neither hidden nor outside the window's toolbar areas, to be
    // put back after the run.
    for (QToolBar* bar : mWindow->findChildren<QToolBar*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (bar->isHidden() || mWindow->toolBarArea(bar) == Qt::NoToolBarArea) continue;
      mSavedToolbar = bar;
      break;
    }
    // Qt's removeToolBar hides the toolbar without deleting it, so the saved pointer can be added
    // again later.
    if (mSavedToolbar) mWindow->removeToolBar(mSavedToolbar);
    mWindow->addToolBar(mProgress->toolbar());
    mProgress->toolbar()->show();
  }
  // Set even when there is no window, and before the signal, so that a listener asking toolbar()
  // gets the progress toolbar.
  mProgressShown = true;
  emit ToolbarChanged();
}

// Cancelling, a finished report, the end of the run and the destructor can each call this;
// clearing the flag first makes later calls do nothing.
void FileTestsViewController::SwitchToSavedToolbar() {
  if (!mProgressShown) return;
  mProgressShown = false;
  if (mWindow != nullptr && mProgress) {
    mWindow->removeToolBar(mProgress->toolbar());
    // Takes the toolbar away from the window, which would otherwise delete it as its child. The
    // progress controller stays, since a cancelled run may still report to it.
    mProgress->toolbar()->setParent(nullptr);
    if (mSavedToolbar) {
      mWindow->addToolBar(mSavedToolbar);
      // removeToolBar had hidden it, and adding it again does not show it.
      mSavedToolbar->show();
    }
  }
  emit ToolbarChanged();
}

// With no drives the controls stay disabled beside the "No Disks Available" entry. The permissions
// box is enabled only if the selected drive allows it, and SettingChanged comes last so that the
// Start button ends up following the checkboxes.
void FileTestsViewController::RestoreControls() {
  if (mDriveCount != 0) {
    mUi->startButton->setEnabled(true);
    mUi->drivePopup->setEnabled(true);
    mUi->checkFilesCheckbox->setEnabled(true);
    SetFieldDimmed(mUi->checkFilesField, false);
    UpdatePermissionsBox();
    SettingChanged();
  }
}

// Gives the controls back at once, without waiting for the worker, which may go on for a while
// until it notices the request.
void FileTestsViewController::CancelToolAction() {
  PlixAppController* app = PlixAppController::SharedAppController();
  FileTestsOperationClass* operation = app ? app->fileTestingObject() : nullptr;
  if (operation == nullptr) return;
  if (mProgress) {
    mProgress->DisableCancelTool();
    mProgress->SetToolLabel(kToolbarCancelItem, tr("Canceling"));
  }
  operation->RequestCancel();
  SwitchToSavedToolbar();
  mUi->startButton->setEnabled(true);
  mUi->drivePopup->setEnabled(true);
  mUi->checkFilesCheckbox->setEnabled(true);
  SetFieldDimmed(mUi->checkFilesField, false);
  UpdatePermissionsBox();
  SuspendDOI(false);
}

// A suspendDOI service, when supplied, replaces the shared manager for both directions, so a
// suspend and its resume reach the same place.
void FileTestsViewController::SuspendDOI(bool suspend) {
  if (mServices.suspendDOI) {
    mServices.suspendDOI(suspend);
  } else if (suspend) {
    DOIManager::Shared().Suspend();
  } else {
    DOIManager::Shared().Resume();
  }
}

// ---- The operation's progress, from its thread: the progress toolbar moves it to the main
// thread.

void FileTestsViewController::ProgressPrimaryDescription(const std::string& text) {
  if (mProgress) mProgress->SetPrimaryDescription(QString::fromStdString(text));
}

void FileTestsViewController::ProgressSecondaryDescription(const std::string& text) {
  if (mProgress) mProgress->SetSecondaryDescription(QString::fromStdString(text));
}

void FileTestsViewController::PercentComplete(uint32_t percent) {
  if (mProgress) mProgress->SetMinorStepNumber(filesview::ClampPercent(double(percent)));
}

void FileTestsViewController::ProgressIndeterminate(bool indeterminate) {
  if (mProgress) mProgress->SetIndeterminate(indeterminate);
}

// Leaves mProgressShown false, so FileTestsFinished skips its own restoring if it comes
// afterwards.
void FileTestsViewController::FileTestsReportFinished() {
  if (mDriveCount != 0) {
    RestoreControls();
    SuspendDOI(false);
  }
  SwitchToSavedToolbar();
}

void FileTestsViewController::FileTestsFinished(DriveInfoClass*) {
  // A run that ended in an error built no report and was not cancelled: its toolbar and
  // controls come back now, or they would stay disabled for good.
  if (mProgressShown) {
    RestoreControls();
    SuspendDOI(false);
    SwitchToSavedToolbar();
  }
  // The pointer is the run's own copy; the record to re-select is looked up again by name,
  // as a rebuild of the drive list may have replaced the one the run started with.
  if (mServices.resetDisksCheckTimer) mServices.resetDisksCheckTimer();
  // If the volume has gone from the list in the meantime, just its name is remembered.
  if (const DriveInfoClass* record = FindDriveByBSDName(mTestedBSDName.c_str()))
    SetRememberedDrive(record);
  else
    SetRememberedBSDName(mTestedBSDName.c_str());
  // Drops only the view's share of the copy; the worker's lambda holds its own until the thread
  // object is released.
  mTestedDrive.reset();
}

// ---- The application's part of the host.

PlixFileTestsComm* FileTestsViewController::FileTestsLink() {
  return mServices.application ? mServices.application->FileTestsLink() : nullptr;
}
bool FileTestsViewController::FileTestsServerRunning() {
  return mServices.application && mServices.application->FileTestsServerRunning();
}
void FileTestsViewController::ReportAppError(int32_t appCode, int32_t osCode) {
  if (mServices.application) mServices.application->ReportAppError(appCode, osCode);
}
void FileTestsViewController::PostShowReportWindow(FileTestsOperationClass* operation) {
  if (mServices.application) mServices.application->PostShowReportWindow(operation);
}
void FileTestsViewController::PostKillOperation(FileTestsOperationClass* operation) {
  if (mServices.application) mServices.application->PostKillOperation(operation);
}
// Without an application the report cannot be shown, so this answers with an error, whereas the
// preview browser calls below answer 0 in that case.
int32_t FileTestsViewController::ShowReportWindow(const FileTestsReportContents& contents) {
  return mServices.application ? mServices.application->ShowReportWindow(contents) : kFTBuildReportErr;
}
// Without an application this is false, so BuildDrivePopup looks up icons as on a normal start.
bool FileTestsViewController::BootedFromDiscOrRecovery() {
  return mServices.application && mServices.application->BootedFromDiscOrRecovery();
}
int32_t FileTestsViewController::OpenPreviewBrowser(const std::string& bsdName) {
  return mServices.application ? mServices.application->OpenPreviewBrowser(bsdName) : 0;
}
int32_t FileTestsViewController::QuitPreviewBrowser() {
  return mServices.application ? mServices.application->QuitPreviewBrowser() : 0;
}
int32_t FileTestsViewController::ProcessPriority() {
  return mServices.application ? mServices.application->ProcessPriority() : 0;
}
void FileTestsViewController::SetProcessPriority(int32_t priority) {
  if (mServices.application) mServices.application->SetProcessPriority(priority);
}
void FileTestsViewController::MountIfNotMounted(DriveInfoClass* drive) {
  if (mServices.application) mServices.application->MountIfNotMounted(drive);
}
