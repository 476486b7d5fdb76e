// The Directory tool's widgets (see DirectoryViewController.h).
#include "DirectoryViewController.h"

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>

#include "CustomRebuildSheetController.h"
#include "DOIManager.h"
#include "DirectoryViewHost.h"
#include "DriveIconDB.h"
#include "common/MainThread.h"
#include "core/Alert.h"
#include "core/AppException.h"
#include "core/BKApplication.h"
#include "core/Log.h"
#include "ui_DirectoryView.h"

namespace {

// Fills the Directory tool's widgets and turns notifications and clicks into changes of them. The
// shared state is the popup's current row together with mParallelNames: the name at that row is
// looked up afresh for the icon, the information, the status and the index. Observers that change
// widgets go through OnMain, since they may be called on other threads. A click on Rebuild passes
// through RebuildAction, with Alt also through the options sheet, to RebuildDrive, which disables
// the controls and hands the target on; the finish notification enables them again.
constexpr int kPopupIconSide = 32;

// Any colour other than kReady is shown as red.
QColor ReasonColor(RebuildStatusColor color) {
  if (color == RebuildStatusColor::kReady) return QColor::fromRgbF(kReadyColorRed, kReadyColorGreen, kReadyColorBlue);
  return QColor(Qt::red);
}


}  // namespace

DirectoryViewController::DirectoryViewController(DirectoryViewHost* host, Sources sources, QObject* parent)
    : QObject(parent), mHost(host), mSources(std::move(sources)), mView(std::make_unique<QWidget>()),
      mUi(std::make_unique<Ui::DirectoryView>()) {
  // Each source is filled in separately, so a caller can replace some of them and keep the
  // defaults for the rest. This must come before BuildDrivePopup, which calls them.
  if (!mSources.driveList) mSources.driveList = [] { return &GetDriveList(); };
  if (!mSources.fileVaultList) mSources.fileVaultList = [] { return &GetFileVaultList(); };
  if (!mSources.doiEntry)
    mSources.doiEntry = [](const std::string& name) { return DOIManager::Shared().DictionaryForBSDName(name); };
  if (!mSources.computeAllDOI) mSources.computeAllDOI = [] { DOIManager::Shared().ComputeAll(); };
  if (!mSources.suspendDOI) mSources.suspendDOI = [] { DOIManager::Shared().Suspend(); };
  mUi->setupUi(mView.get());
  mUi->statusText->verticalScrollBar()->setSingleStep(1);

  // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so code that
  // changes the row has to refresh the view itself.
  connect(mUi->drivePopup, qOverload<int>(&QComboBox::activated), this, [this](int) { DrivePopupAction(); });
  connect(mUi->rebuildButton, &QPushButton::clicked, this, [this] { RebuildClicked(); });

  // Not waited for, so the thread that posts the notification is not held up by the main thread.
  Observe(kIORegistryChangedNotification, [this](const Notification&) { OnMain([this] { StartDriveListSpinner(); }, false); });
  Observe(kDriveListChangedNotification,
          [this](const Notification&) { OnMain([this] { Reporting([this] { BuildDrivePopup(); }); }, true); });
  Observe(kDriveStateChangedNotification, [this](const Notification& n) {
    const std::string object = n.userInfo.value(kDriveStateBSDNameKey).toString().toStdString();
    OnMain([this, object] {
      if (DriveStateConcernsSelection(SelectedBSDName(), object)) UpdateDriveStatus();
      // UpdateDriveStatus may have enabled the Rebuild button, so during a rebuild the controls
      // are disabled after it, not before.
      if (mHost->isRebuilding()) DisableControls();
    }, true);
  });
  Observe(kDOIComputedNotification, [this](const Notification& n) {
    const std::string name = n.userInfo.value(kDOIBSDNameKey).toString().toStdString();
    // A notification without an index counts as having no entry.
    const int32_t index = n.userInfo.value(kDOIIndexValueKey, kDOINoEntry).toInt();
    std::optional<int64_t> code;
    // The key's presence is tested so that a missing error stays distinct from an error code of 0.
    if (n.userInfo.contains(kDOIErrorCodeKey)) code = n.userInfo.value(kDOIErrorCodeKey).toLongLong();
    OnMain([this, name, index, code] {
      const std::optional<std::string> selected = SelectedBSDName();
      // A result for a drive that is not selected is dropped here; the index is asked for again
      // through doiEntry when the selection changes.
      if (selected && *selected == name) UpdateDirectoryOptimizationIndexControlsUsingEntry(index, code);
    }, true);
  });
  Observe(kRebuildIOErrorCountNotification, [this](const Notification& n) {
    const uint32_t count = n.userInfo.value(kNotificationValueKey).toUInt();
    // Stored on whatever thread posted the count, which is why the member is atomic and
    // numIOErrors can read it from another.
    mNumIOErrors.store(count);
    if (auto text = IOErrorBannerText(count, mHost->cancelRequested()))
      NotificationCenter::Default().PostNotificationOnMainThread(kShowCriticalBannerNotification, nullptr,
                                                                 {{kBannerTextKey, *text}});
  });
  Observe(kRebuildVMThrashingStateNotification, [this](const Notification& n) {
    const bool thrashing = n.userInfo.value(kNotificationValueKey).toBool();
    // The decision weighs the new state against the banner already showing. The banner is then
    // changed by posting to the main thread, so no widget is touched here.
    switch (MemoryPressureBannerAct(thrashing, mHost->bannerIsDisplayed(), mHost->bannerType(), mHost->cancelRequested())) {
      case MemoryBannerAct::kShowWarning:
        NotificationCenter::Default().PostNotificationOnMainThread(kShowWarningBannerNotification, nullptr,
                                                                   {{kBannerTextKey, MemoryPressureBannerText()}});
        break;
      case MemoryBannerAct::kHide:
        NotificationCenter::Default().PostNotificationOnMainThread(kHideBannerNotification, nullptr);
        break;
      case MemoryBannerAct::kNone:
        break;
    }
  });
  Observe(kRebuildDiskImageNotification, [this](const Notification&) { OnMain([this] { DisableControls(); }, true); });
  Observe(kRebuildDidFinishNotification, [this](const Notification&) {
    OnMain([this] {
      // EnableControls restores only the popup; UpdateDriveStatus then decides whether the
      // selected drive lets the Rebuild button be enabled.
      EnableControls();
      UpdateDriveStatus();
    }, true);
  });

  // Taken before the first BuildDrivePopup, because UpdateDriveStatus moves the icon relative to
  // this rectangle.
  mOriginalIconRect = mUi->driveIconView->geometry();
  // Without a drive list the view stays empty and says why.
  Reporting([this] { BuildDrivePopup(); });
  // Started last, when the observers are in place and the popup has its rows, so that results can
  // be matched to the selection.
  mSources.computeAllDOI();
}

// The observers capture this, so they are removed before any member is destroyed. The sheet then
// goes ahead of the view.
DirectoryViewController::~DirectoryViewController() {
  for (NotificationCenter::Token token : mObservers) NotificationCenter::Default().RemoveObserver(token);
  mSheet.reset();
}

QWidget* DirectoryViewController::view() const { return mView.get(); }

void DirectoryViewController::Observe(const QString& name, NotificationCenter::Observer observer) {
  mObservers.push_back(NotificationCenter::Default().AddObserver(name, nullptr, std::move(observer)));
}

// On the main thread the work runs at once, whatever wait says. From another thread it either
// blocks until the work is done or queues it; queued work is tied to this object and is dropped if
// the controller is destroyed first.
void DirectoryViewController::OnMain(std::function<void()> work, bool wait) {
  if (IsMainThread()) {
    work();
  } else if (wait) {
    PerformOnMainThreadAndWait(work);
  } else {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
  }
}

// Only AppException is caught and shown; any other exception passes on to the caller.
void DirectoryViewController::Reporting(const std::function<void()>& work) {
  try {
    work();
  } catch (const AppException& exception) {
    BKApplication::ReportException(exception);
  }
}

// The popup row is used directly as an index into the names, so separator rows need an entry there
// too. An empty popup has the current index -1.
std::optional<std::string> DirectoryViewController::SelectedBSDName() const {
  return ParallelNameAt(mParallelNames, mUi->drivePopup->currentIndex());
}

// An unknown name returns false and changes nothing. Unlike a choice by the user, a selection made
// here is not stored as the remembered drive.
bool DirectoryViewController::SelectDriveWithBSDName(const std::string& name) {
  const int index = IndexOfParallelName(mParallelNames, name);
  if (index < 0) return false;
  mUi->drivePopup->setCurrentIndex(index);
  UpdateOverview();
  UpdateDirectoryOptimizationIndexControls();
  return true;
}

// Empties the names and the popup together before asking for the lists. If the plan throws for
// want of a drive list, both stay empty and Rebuild stays disabled, so no row is left pointing at
// an old name.
void DirectoryViewController::BuildDrivePopup() {
  mParallelNames.clear();
  // Nothing to rebuild until the popup has its drives again.
  mUi->rebuildButton->setEnabled(false);
  mBuildingPopup = true;
  mUi->drivePopup->clear();
  mBuildingPopup = false;
  DriveIconDB::Shared().Update();

  const bool listFileVaults = mHost->canRebuildDiskImages();
  const DrivePopupPlan plan = PlanDrivePopup(mSources.driveList(), mSources.fileVaultList(), listFileVaults);
  for (const std::string& line : plan.logLines) WriteLogMessage("%s", line.c_str());
  // When booted from recovery the rows are added without icons.
  const bool icons = !mHost->bootedFromRecovery();
  for (const DrivePopupItem& item : plan.items) {
    if (item.kind == DrivePopupItem::Kind::kSeparator) {
      mUi->drivePopup->insertSeparator(mUi->drivePopup->count());
      continue;
    }
    QIcon icon;
    if (icons && item.kind == DrivePopupItem::Kind::kDrive) {
      const QImage image = DriveIconDB::Shared().GetIconForBSDName(QString::fromStdString(item.name));
      // The image is fitted into the square with its proportions kept: 512 by 256 becomes 32 by
      // 16. A null image leaves the row with an empty icon.
      if (!image.isNull()) icon = QIcon(QPixmap::fromImage(image.scaled(kPopupIconSide, kPopupIconSide,
                                                                         Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    } else if (icons && item.kind == DrivePopupItem::Kind::kFileVault) {
      const QImage image = DriveIconDB::GetFileVaultIconImage();
      if (!image.isNull()) icon = QIcon(QPixmap::fromImage(image.scaled(kPopupIconSide, kPopupIconSide,
                                                                         Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    // Duplicate titles are kept: each item is its own entry, found by its parallel name.
    mUi->drivePopup->addItem(icon, item.title);
  }
  // The names must match the rows just added one for one, in the same order, or a selection would
  // act on the wrong drive.
  mParallelNames = plan.parallelNames;
  // The spinner stops before the popup's state is set: stopping it enables the popup, which
  // must stay disabled when there are no disks.
  OnMain([this] { StopDriveListSpinner(); }, true);
  mUi->drivePopup->setEnabled(plan.popupEnabled);
  UpdateOverview();
  // The plan can only turn the button off here. UpdateOverview has already set it from the
  // selected drive's status, and enabling it again would override that.
  if (!plan.rebuildEnabled) mUi->rebuildButton->setEnabled(false);
  UpdateDirectoryOptimizationIndexControls();
}

void DirectoryViewController::DrivePopupAction() {
  // Changes made while the popup is being rebuilt are not the user's choice and must not replace
  // the remembered drive.
  if (mBuildingPopup) return;
  if (const std::optional<std::string> selected = SelectedBSDName()) SetRememberedBSDName(selected->c_str());
  UpdateOverview();
  UpdateDirectoryOptimizationIndexControls();
}

void DirectoryViewController::UpdateOverview() {
  UpdateDriveIcon();
  UpdateDriveStatus();
  UpdateDriveInfo();
}

// With no selection or no image the picture already shown is left as it is.
void DirectoryViewController::UpdateDriveIcon() {
  const std::optional<std::string> selected = SelectedBSDName();
  if (!selected) return;
  const QImage image = DriveIconDB::Shared().GetIconForBSDName(QString::fromStdString(*selected));
  if (image.isNull()) return;
  mUi->driveIconView->setPixmap(QPixmap::fromImage(
      image.scaled(mOriginalIconRect.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// Cleared first, so that without a selection no text of the previous drive remains.
void DirectoryViewController::UpdateDriveInfo() {
  mUi->driveInfoLabel->clear();
  const std::optional<std::string> selected = SelectedBSDName();
  if (!selected) return;
  mUi->driveInfoLabel->setText(DriveInfoRichText(DriveInfoLinesForName(*selected)));
}

void DirectoryViewController::UpdateDriveStatus() {
  mUi->statusText->clear();
  const std::optional<std::string> selected = SelectedBSDName();
  const DriveStatusPlan plan = PlanDriveStatus(selected, *mHost);
  // Set before the early return, so the button follows the plan even when nothing is selected.
  mUi->rebuildButton->setEnabled(plan.rebuildEnabled);
  if (!selected) return;
  QTextCursor cursor(mUi->statusText->document());
  cursor.movePosition(QTextCursor::End);
  for (size_t i = 0; i < plan.reasons.size(); ++i) {
    // Line breaks go between reasons, not after the last: three reasons get two. The plain format
    // keeps a reason's colour off the break.
    if (i > 0) cursor.insertText(QStringLiteral("\n"), QTextCharFormat());
    QTextCharFormat format;
    format.setForeground(ReasonColor(plan.reasons[i].color));
    cursor.insertText(QString::fromUtf8(plan.reasons[i].reason.c_str()), format);
  }
  // Moved up from the saved rectangle rather than from the current position, so repeated updates
  // do not add up. With a saved top of 40 and an offset of 10 the icon is at 30 after every call.
  mUi->driveIconView->setGeometry(mOriginalIconRect.translated(0, -plan.iconYOffset));
}

// The entry is looked up on the calling thread and captured by value; only the widget changes are
// passed to the main thread. No selection and no entry are shown alike.
void DirectoryViewController::UpdateDirectoryOptimizationIndexControls() {
  const std::optional<std::string> selected = SelectedBSDName();
  std::optional<DOIEntryInfo> entry;
  if (selected) entry = mSources.doiEntry(*selected);
  OnMain([this, entry] {
    if (entry) {
      UpdateDirectoryOptimizationIndexControlsUsingEntry(entry->index, entry->errorCode);
    } else {
      UpdateDirectoryOptimizationIndexControlsUsingEntry(kDOINoEntry, std::nullopt);
    }
  }, true);
}

void DirectoryViewController::UpdateDirectoryOptimizationIndexControlsUsingEntry(int32_t index,
                                                                                 std::optional<int64_t> errorCode) {
  const DOIDisplay display = DOIDisplayFor(index, errorCode);
  // The error is written to the log only when the display rules supply one, and the widgets are
  // updated in either case.
  if (display.loggedError) WriteLogMessage("DOI error: %ld\n", static_cast<long>(*display.loggedError));
  mUi->dirOptLabel->setText(display.text);
  mUi->dirOptLevelIndicator->setValue(display.level);
  mUi->dirOptProgressSpinner->setVisible(display.spinner);
}

// Leaves the Rebuild button alone, since that depends on the selected drive; callers that need it
// call UpdateDriveStatus as well.
void DirectoryViewController::EnableControls() { mUi->drivePopup->setEnabled(true); }

void DirectoryViewController::DisableControls() {
  mUi->drivePopup->setEnabled(false);
  mUi->rebuildButton->setEnabled(false);
}

// Locks the popup and the button while the drive list is in doubt; BuildDrivePopup ends this state
// through StopDriveListSpinner.
void DirectoryViewController::StartDriveListSpinner() {
  mUi->driveListProgressSpinner->setVisible(true);
  mUi->drivePopup->setEnabled(false);
  mUi->rebuildButton->setEnabled(false);
}

// Enables the popup unconditionally, so a caller with no drives to offer has to disable it
// afterwards. The button is set again from the selection's status.
void DirectoryViewController::StopDriveListSpinner() {
  mUi->driveListProgressSpinner->setVisible(false);
  mUi->drivePopup->setEnabled(true);
  UpdateDriveStatus();
}

void DirectoryViewController::SetOptionKeyHeld(bool held) {
  mUi->rebuildButton->setText(QCoreApplication::translate("DirectoryView", held ? kRebuildWithOptionsTitle : kRebuildTitle));
}

void DirectoryViewController::RebuildClicked() {
  // Alt is read at the moment of the click and does not depend on the title set by
  // SetOptionKeyHeld.
  RebuildAction(QGuiApplication::keyboardModifiers().testFlag(Qt::AltModifier));
}

void DirectoryViewController::RebuildAction(bool optionHeld) {
  // Options are reset on each request, so choices from an earlier custom rebuild do not carry
  // over, and a cancelled sheet leaves the defaults.
  mHost->setRebuildOptions(RebuildOptions{});
  if (optionHeld) {
    mSheet = std::make_unique<CustomRebuildSheetController>(mView->window());
    mSheet->BeginSheet([this](int code) {
      // The dialog must not be deleted inside its own finished signal.
      QMetaObject::invokeMethod(this, [this, code] { CustomRebuildSheetDidEnd(code); }, Qt::QueuedConnection);
    });
    return;
  }
  if (mHost->serverAnswers()) {
    RebuildDrive();
    return;
  }
  Alert::PlixAlert(kServiceUnavailableAlert,
                   {QString(), QString(), QString::fromLatin1(kServerDeadReason), QString::fromStdString(mHost->appName())});
  OnMain([this] { EnableControls(); }, true);
}

// Runs from the queued call after the sheet has closed, and does nothing if the sheet is already
// gone.
void DirectoryViewController::CustomRebuildSheetDidEnd(int returnCode) {
  if (!mSheet) return;
  const bool go = returnCode == 1;
  RebuildOptions options;
  // Read before the reset below, because the choices live in the sheet's widgets and are destroyed
  // with it.
  if (go) options = OptionsFromSheet(mSheet->scavenge(), mSheet->forceCase(), mSheet->caseChoiceId());
  mSheet.reset();
  // Put back for both outcomes, since the sheet is reached with Alt held and the title may still
  // be the one for options.
  mUi->rebuildButton->setText(QCoreApplication::translate("DirectoryView", kRebuildTitle));
  if (go) {
    mHost->setRebuildOptions(options);
    RebuildDrive();
  }
}

// Pauses the index calculations and disables the controls before the target is resolved. For a
// drive or an image they stay disabled on return, until the finish notification; with no target an
// alert is shown and the popup is enabled again.
void DirectoryViewController::RebuildDrive() {
  const std::optional<std::string> selected = SelectedBSDName();
  mSources.suspendDOI();
  OnMain([this] { DisableControls(); }, true);
  const RebuildTarget target = ResolveRebuildTarget(selected);
  switch (target.kind) {
    case RebuildTargetKind::kFileVault:
      mHost->rebuildDiskImage(target.imagePath);
      return;
    case RebuildTargetKind::kDrive: {
      Notification notification;
      notification.name = kRebuildDiskNotification;
      // Dereferencing selected relies on ResolveRebuildTarget giving kDrive only when there is a
      // selection.
      notification.userInfo.insert(kRebuildBSDNameKey, QString::fromStdString(*selected));
      // The request is queued rather than delivered here, so this method returns without waiting
      // for the rebuild.
      QFNotification(std::move(notification), kPostASAP, kNoCoalescing, {}).EnqueueNotification();
      return;
    }
    case RebuildTargetKind::kNone:
      Alert::PlixAlert(kServiceUnavailableAlert, {QString(), QString(), QString::fromLatin1(kUnknownTargetReason),
                                                  QString::fromStdString(mHost->appName())});
      OnMain([this] { EnableControls(); }, true);
      return;
  }
}

QComboBox* DirectoryViewController::drivePopup() const { return mUi->drivePopup; }
QProgressBar* DirectoryViewController::driveListProgressSpinner() const { return mUi->driveListProgressSpinner; }
QTextEdit* DirectoryViewController::statusText() const { return mUi->statusText; }
QLabel* DirectoryViewController::driveInfoLabel() const { return mUi->driveInfoLabel; }
QLabel* DirectoryViewController::driveIconView() const { return mUi->driveIconView; }
QProgressBar* DirectoryViewController::dirOptLevelIndicator() const { return mUi->dirOptLevelIndicator; }
QLabel* DirectoryViewController::dirOptLabel() const { return mUi->dirOptLabel; }
QProgressBar* DirectoryViewController::dirOptProgressSpinner() const { return mUi->dirOptProgressSpinner; }
QPushButton* DirectoryViewController::rebuildButton() const { return mUi->rebuildButton; }
