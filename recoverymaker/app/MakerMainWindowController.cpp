// The maker's main window.
#include "MakerMainWindowController.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "ApplicationCandidates.h"
#include "BKStartupMakerApplication.h"
#include "MainWindowModel.h"
#include "MakerAlerts.h"
#include "RunLoop.h"
#include "VolumeFileNodes.h"
#include "app/core/Alert.h"
#include "host/MountTable.h"
#include "ui_MakerMainWindow.h"

namespace {

QString WindowText(const char* key) { return QCoreApplication::translate("Localizable", key); }

// QProgressBar counts in integers, so the fraction done is shown in thousandths.
constexpr int kBarSteps = 1000;

// Compares pointers, not contents: a record that a rebuild replaced by an equal one is not found
// and gives -1.
template <typename T>
long IndexOf(const std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& record) {
  auto found = std::find(list.begin(), list.end(), record);
  return found == list.end() ? -1 : static_cast<long>(found - list.begin());
}

}  // namespace

// Wires the window to the controller and the context, both of which may be null. The controls
// start disabled and the spinner shows until the lists arrive.
MakerMainWindowController::MakerMainWindowController(MakerController* controller)
    : mUi(std::make_unique<Ui::MakerMainWindow>()),
      mController(controller),
      mContext(controller ? controller->Context() : nullptr) {
  mUi->setupUi(this);
  mChooser = [this]() -> std::optional<std::string> {
    QFileDialog dialog(this, WindowText("Choose a Brindlewick application…"));
    // An application is a bundle, which is a directory, so the dialog must select directories
    // rather than files.
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontResolveSymlinks);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
  };
  mUi->progressText->hide();
  mUi->progressBar->hide();
  mUi->searchingSpinner->hide();
  mUi->copyButton->setEnabled(false);
  for (QComboBox* popup : {mUi->applicationPopup, mUi->destinationPopup, mUi->sourcePopup}) popup->setEnabled(false);
  connect(mUi->copyButton, &QPushButton::clicked, this, [this] {
    // CopyButtonAction reports failures by raising, and an exception must not travel through Qt's
    // event dispatch, so it is turned into an alert here.
    try {
      CopyButtonAction();
    } catch (...) {
      if (auto* app = BKStartupMakerApplication::Instance()) app->ReportCurrentException(__LINE__);
    }
  });
  // activated is sent for choices made by the user, not for setCurrentIndex, so filling a popup
  // does not open the chooser.
  connect(mUi->applicationPopup, QOverload<int>::of(&QComboBox::activated), this,
          &MakerMainWindowController::ChooseApplicationPopupAction);
  // Another destination can change the button between "Create" and "Recreate", so its state is
  // computed again after a choice.
  auto renew = [this](int) {
    if (!mFilling && !(mController && mController->IsBusy())) EnableWindowElements();
  };
  connect(mUi->destinationPopup, QOverload<int>::of(&QComboBox::activated), this, renew);
  connect(mUi->sourcePopup, QOverload<int>::of(&QComboBox::activated), this, renew);
  if (mController) mController->SetMainWindow(this);
  if (mContext) {
    mContext->mainWindow = this;
    // The callback holds this window's address; the destructor clears it again.
    mContext->listComplete = [this](MakerList list) { ListComplete(list); };
  }
  ShowAnimatedSpinner();
}

// Undoes the registrations of the constructor so that neither the context nor the controller calls
// a destroyed window. The context's window pointer is cleared just when it still refers to this
// one.
MakerMainWindowController::~MakerMainWindowController() {
  if (mContext) {
    mContext->listComplete = nullptr;
    if (mContext->mainWindow == this) mContext->mainWindow = nullptr;
  }
  if (mController) mController->SetMainWindow(nullptr);
}

QComboBox* MakerMainWindowController::ApplicationPopup() const { return mUi->applicationPopup; }
QComboBox* MakerMainWindowController::DestinationPopup() const { return mUi->destinationPopup; }
QComboBox* MakerMainWindowController::SourcePopup() const { return mUi->sourcePopup; }
QPushButton* MakerMainWindowController::CopyButton() const { return mUi->copyButton; }
QLabel* MakerMainWindowController::ProgressText() const { return mUi->progressText; }
QProgressBar* MakerMainWindowController::ProgressBar() const { return mUi->progressBar; }
QProgressBar* MakerMainWindowController::SearchingSpinner() const { return mUi->searchingSpinner; }

// Called by the context as each list is finished. The flash drives mark the end of the search,
// which is why the spinner is hidden with them and not with the other two.
void MakerMainWindowController::ListComplete(MakerList list) {
  switch (list) {
    case MakerList::kRecoverySources:
      FillSources();
      break;
    case MakerList::kApplications:
      FillApplications();
      break;
    case MakerList::kFlashDrives:
      FillDestinations();
      HideAnimatedSpinner();
      EnableWindowElements();
      break;
  }
}

void MakerMainWindowController::FillSources() {
  // Marks the popup's changes as coming from the program while it is being refilled.
  mFilling = true;
  QComboBox* popup = mUi->sourcePopup;
  popup->clear();
  // The popup gets its own copy of the list, so its indices keep matching the records shown even
  // if the context's list changes before the next fill.
  mSources = mContext ? mContext->recoverySources : decltype(mSources){};
  if (!mSources.empty()) {
    for (const auto& source : mSources) popup->addItem(RecoverySourceItemTitle(*source));
    popup->setCurrentIndex(static_cast<int>(pickBestRHDToSelect(mSources)));
    popup->setToolTip(WindowText("The macOS system files will be copied from this disk."));
  } else {
    // This placeholder has index 0 while mSources is empty, so SelectedSource() returns null for
    // it.
    popup->addItem(WindowText("No suitable macOS Recovery Disks found"));
    popup->setToolTip(WindowText("This computer does not contain a suitable macOS Recovery Disk."));
  }
  mFilling = false;
}

void MakerMainWindowController::FillDestinations() {
  mFilling = true;
  QComboBox* popup = mUi->destinationPopup;
  popup->clear();
  mDestinations = mContext ? mContext->flashDrives : decltype(mDestinations){};
  if (!mDestinations.empty()) {
    for (const auto& drive : mDestinations) popup->addItem(FlashDriveItemTitle(*drive));
    // Choosing the default may look for the signature file on the mounted drives, one after the
    // other.
    popup->setCurrentIndex(static_cast<int>(pickBestFlashToSelect(mDestinations, HasRecoverySignature)));
    popup->setToolTip(WindowText("This drive will be erased and made into a Brindlewick Recovery Disk."));
  } else {
    popup->addItem(WindowText("No acceptable flash drives found"));
    popup->setToolTip(WindowText("Plug in a suitable Flash Drive to be erased and made into a Brindlewick Recovery Disk."));
  }
  mFilling = false;
}

void MakerMainWindowController::FillApplications() {
  mFilling = true;
  QComboBox* popup = mUi->applicationPopup;
  popup->clear();
  mApplications = mContext ? mContext->applications : decltype(mApplications){};
  for (const auto& application : mApplications) popup->addItem(ApplicationItemTitle(*application));
  // The choose item stands behind the records, at index mApplications.size(), so
  // SelectedApplication() returns null for it. In an empty list it is the first item and thereby
  // the current one.
  popup->addItem(WindowText("Choose a Brindlewick application…"));
  if (!mApplications.empty()) popup->setCurrentIndex(static_cast<int>(pickBestBrindlewickToSelect(mApplications)));
  mFilling = false;
  RenewApplicationToolTip(false);
}

// For an application the tooltip is the folder that holds it: "/Applications" for
// "/Applications/Brindlewick.app". afterPanel selects the wording for the choose item once the
// chooser has been used.
void MakerMainWindowController::RenewApplicationToolTip(bool afterPanel) {
  if (auto application = SelectedApplication()) {
    mUi->applicationPopup->setToolTip(QFileInfo(QString::fromStdString(application->path)).path());
  } else if (afterPanel) {
    mUi->applicationPopup->setToolTip(WindowText("Use this to select a Brindlewick not shown in the popup menu."));
  } else {
    mUi->applicationPopup->setToolTip(
        WindowText("No suitable Brindlewick was found in the Applications folder. Use this to choose one elsewhere."));
  }
}

// Null for no selection and for an item that has no record, such as the choose item. The two
// methods below follow the same rule for their placeholders.
std::shared_ptr<ApplicationCandidate> MakerMainWindowController::SelectedApplication() const {
  const int index = mUi->applicationPopup->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= mApplications.size()) return nullptr;
  return mApplications[static_cast<size_t>(index)];
}

std::shared_ptr<FlashDriveCandidate> MakerMainWindowController::SelectedDestination() const {
  const int index = mUi->destinationPopup->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= mDestinations.size()) return nullptr;
  return mDestinations[static_cast<size_t>(index)];
}

std::shared_ptr<RecoverySourceCandidate> MakerMainWindowController::SelectedSource() const {
  const int index = mUi->sourcePopup->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= mSources.size()) return nullptr;
  return mSources[static_cast<size_t>(index)];
}

// A record needs just its tooltip renewed; the choose item opens the chooser and tries to admit
// the chosen application to the context's list.
void MakerMainWindowController::ChooseApplicationPopupAction(int) {
  if (!mContext || (mController && mController->IsBusy())) return;
  if (SelectedApplication()) {
    RenewApplicationToolTip(false);
    return;
  }
  const std::optional<std::string> chosen = mChooser ? mChooser() : std::nullopt;
  bool added = false;
  if (chosen) {
    // Drops the last suffix alone, so "Brindlewick 5.1.app" becomes "Brindlewick 5.1".
    const std::string displayName = QFileInfo(QString::fromStdString(*chosen)).completeBaseName().toStdString();
    const size_t before = mContext->applications.size();
    const auto front = mContext->applications.empty() ? nullptr : mContext->applications.front();
    // Success of qualifyApplication is not enough: the list must also have a new front record or
    // another length, as otherwise nothing was added that could be selected.
    added = qualifyApplication(mContext, *chosen, displayName, true) &&
            !mContext->applications.empty() &&
            (mContext->applications.front() != front || mContext->applications.size() != before);
  }
  if (added) {
    // The admission may have pruned older entries: the popup is rebuilt from the list and
    // selects the admitted record.
    const auto admitted = mContext->applications.front();
    FillApplications();
    mUi->applicationPopup->setCurrentIndex(static_cast<int>(IndexOf(mApplications, admitted)));
    EnableWindowElements();
  } else if (!chosen) {
    // After a canceled chooser the popup leaves the choose item for the default record, or stays
    // on it when there are no records. A chosen application that was not admitted leaves the popup
    // as it is.
    mUi->applicationPopup->setCurrentIndex(
        mApplications.empty() ? mUi->applicationPopup->count() - 1
                              : static_cast<int>(pickBestBrindlewickToSelect(mApplications)));
  }
  RenewApplicationToolTip(true);
}

// A drive that is not selected or not mounted cannot be examined and gives false, hence "Create".
bool MakerMainWindowController::ShouldCreateButtonBeNamedRecreate() const {
  auto drive = SelectedDestination();
  if (!drive) return false;
  char mountPoint[kMakerMountPointSize] = {};
  if (GetMountPoint(drive->bsdName, mountPoint, sizeof mountPoint) != 0) return false;
  return IsRecoveryDiskAt(mountPoint);
}

void MakerMainWindowController::EnableWindowElements() {
  // While lists are built or a creation runs nothing is changed, so a caller must come back once
  // the controller is no longer busy.
  if (mController && mController->IsBusy()) return;
  const bool sources = mContext && !mContext->recoverySources.empty();
  const bool drives = mContext && !mContext->flashDrives.empty();
  const bool applications = mContext && !mContext->applications.empty();
  mUi->sourcePopup->setEnabled(sources);
  mUi->destinationPopup->setEnabled(drives);
  // Usable even without any application found, because the choose item is then the way to supply
  // one.
  mUi->applicationPopup->setEnabled(true);
  // The button depends on the lists being filled, not on what is selected. It can be enabled while
  // the choose item is current, which CopyButtonAction therefore checks for itself.
  const CopyButtonState state =
      CopyButtonStateFor(sources && drives && applications, ShouldCreateButtonBeNamedRecreate());
  mUi->copyButton->setText(state.title);
  mUi->copyButton->setEnabled(state.enabled);
  mUi->copyButton->setToolTip(state.toolTip);
  Redraw();
}

void MakerMainWindowController::DisableWindowElements() {
  for (QComboBox* popup : {mUi->applicationPopup, mUi->destinationPopup, mUi->sourcePopup}) popup->setEnabled(false);
  mUi->copyButton->setEnabled(false);
  Redraw();
}

void MakerMainWindowController::ShowWindow() {
  show();
  raise();
  activateWindow();
}

// Searching and disabled controls go together: this disables them, and HideAnimatedSpinner tries
// to enable them again.
void MakerMainWindowController::ShowAnimatedSpinner() {
  mUi->searchingSpinner->show();
  DisableWindowElements();
}

void MakerMainWindowController::HideAnimatedSpinner() {
  mUi->searchingSpinner->hide();
  EnableWindowElements();
}

void MakerMainWindowController::ShowProgress() {
  mUi->searchingSpinner->hide();
  mUi->progressText->show();
  mUi->progressBar->show();
  DisableWindowElements();
}

// The controls stay disabled here; the caller enables them separately.
void MakerMainWindowController::HideProgress() {
  mUi->progressText->hide();
  mUi->progressBar->hide();
  Redraw();
}

// Replaces the main window: it is hidden, the alert explains the setting, and the program is asked
// to quit once the alert was answered.
void MakerMainWindowController::ShowSecureBootInstructions() {
  hide();
  Alert::DisplayAlertMessage(
      WindowText("The startup security settings of this computer do not allow it to start up from a Brindlewick Recovery "
         "Disk."),
      WindowText("Change the startup security settings to allow booting from external media, then open Brindlewick "
         "Recovery Maker again."),
      kMakerAlertStyleWarning, WindowText("Quit"), QString(), QString());
  QCoreApplication::quit();
}

// The text is a translation key, not a finished message.
void MakerMainWindowController::SetProgressText(const std::string& key) {
  mUi->progressText->setText(QCoreApplication::translate("Localizable", key.c_str()));
}

void MakerMainWindowController::SetIndeterminate(bool indeterminate) {
  mIndeterminate = indeterminate;
  ShowBar();
}

void MakerMainWindowController::SetRange(double minimum, double maximum) {
  mMinimum = minimum;
  mMaximum = maximum;
  ShowBar();
}

void MakerMainWindowController::SetValue(double value) {
  mValue = value;
  ShowBar();
}

// Brings the stored mode, range and value to the bar, so the setters may be called in any order.
// In a range from 0 to 200 the value 50 is a fraction of 0.25 and gives step 250.
void MakerMainWindowController::ShowBar() {
  // An empty or reversed range is shown as indeterminate, which also avoids dividing by zero. Qt
  // draws a bar with the range 0 to 0 as busy.
  if (mIndeterminate || mMaximum <= mMinimum) {
    mUi->progressBar->setRange(0, 0);
    return;
  }
  mUi->progressBar->setRange(0, kBarSteps);
  // Values outside the range are held at the bar's ends.
  const double fraction = std::clamp((mValue - mMinimum) / (mMaximum - mMinimum), 0.0, 1.0);
  mUi->progressBar->setValue(static_cast<int>(fraction * kBarSteps));
}

// update() merely schedules painting; the window changes on screen once events are processed.
void MakerMainWindowController::Redraw() { update(); }

void MakerMainWindowController::Pump(double seconds) {
  RunLoopRunInMode(kRunLoopDefaultMode, seconds, true);
}

void MakerMainWindowController::CopyButtonAction() {
  // These shared pointers keep the chosen records alive even if the lists are rebuilt while the
  // alerts are open or the run loop turns.
  const auto application = SelectedApplication();
  const auto destination = SelectedDestination();
  const auto source = SelectedSource();
  // The choose item, or an empty list, is no record to create from.
  if (!application || !destination || !source) RaiseAppError(kCreationRecordMissing, 0, __LINE__);

  // Ends before anything was disabled, so the user can correct the selection straight away.
  if (IsIncompatibleCombination(*application, *source)) {
    ShowWindow();
    Pump(0.2);
    Alert::DisplayAlertMessage(WindowText("Brindlewick 5.0 and the selected macOS Recovery Disk source are not compatible."),
                               WindowText("Please select an earlier source version, or a later version of Brindlewick."),
                               kMakerAlertStyleWarning, WindowText("Continue"), QString(), QString());
    return;
  }

  DisableWindowElements();
  const std::string diskName = destination->name.empty() ? WindowText("No Name").toStdString() : destination->name;
  // Read once so that the question and the button's title agree.
  const bool recreate = ShouldCreateButtonBeNamedRecreate();
  const QString message =
      recreate ? WindowText("Are you sure you want to erase the disk \"%1\" and make it into a new Brindlewick Recovery Disk?")
               : WindowText("Are you sure you want to erase the disk \"%1\" and make it into a Brindlewick Recovery Disk?");
  const int answer = Alert::DisplayAlertMessage(
      message.arg(QString::fromStdString(diskName)),
      WindowText("This process may take up to 20 minutes and cannot be canceled once started."), kMakerAlertStyleWarning,
      recreate ? WindowText("Recreate") : WindowText("Create"), WindowText("Cancel"), QString());
  // 1000 is the answer for the first button, the one that starts the creation. Any other answer
  // declines and gives the controls back.
  if (answer != 1000) {
    EnableWindowElements();
    return;
  }

  // Disk changes can be handled during this wait and replace the lists, so the indices are looked
  // up afterwards and not before.
  Pump(1.5);
  // The indices of the chosen records in the lists as they are now; a record no longer listed
  // went away with its disk.
  StatusCode status = kCreationNotAvailable;
  const long applicationIndex = IndexOf(mContext->applications, application);
  const long flashIndex = IndexOf(mContext->flashDrives, destination);
  const long recoveryIndex = IndexOf(mContext->recoverySources, source);
  // The status set above stands if any of the three records is gone or there is no controller;
  // nothing is erased then.
  if (applicationIndex >= 0 && flashIndex >= 0 && recoveryIndex >= 0 && mController)
    status = mController->PerformMakeBootableOperation(applicationIndex, flashIndex, recoveryIndex);
  // The window is restored before the report, because ReportCreationStatus may leave by raising.
  HideProgress();
  EnableWindowElements();
  ReportCreationStatus(status, diskName);
}

// Success shows a message and ends the program, a cancellation returns silently, and other
// failures are raised with the codes from CreationStatusError.
void MakerMainWindowController::ReportCreationStatus(StatusCode status, const std::string& diskName) {
  if (status == 0) {
    ShowWindow();
    Pump(0.2);
    Alert::DisplayAlertMessage(WindowText("The creation of the Brindlewick Recovery Disk was successfully completed."),
                               QString(), kAlertStyleInformational, WindowText("Quit"), QString(), QString());
    // Queued, so that the button's handler can return to the event loop before the program quits.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    return;
  }
  // Stays empty if the drive is gone, not mounted or its count cannot be read; CreationStatusError
  // then treats the destination like an empty one.
  std::optional<uint64_t> fileNodes;
  if (auto destination = SelectedDestination()) {
    char mountPoint[kMakerMountPointSize] = {};
    uint64_t used = 0;
    if (GetMountPoint(destination->bsdName, mountPoint, sizeof mountPoint) == 0 &&
        GetUsedFileNodes(mountPoint, &used) == 0)
      fileNodes = used;
  }
  const auto error = CreationStatusError(status, fileNodes);
  if (!error) return;
  // Caught by the copy button's handler in the constructor, which passes it on to the application
  // for reporting.
  RaiseAppError(error->appCode, error->osCode, __LINE__, diskName.c_str());
}
