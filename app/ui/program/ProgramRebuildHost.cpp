// The program's side of the operations' hosts.
#include "ProgramRebuildHost.h"

#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPushButton>
#include <QTextDocument>

#include "DriveInfoClass.h"
#include "FileTestsOperationClass.h"
#include "MessageLogClass.h"
#include "PlixFileTestsComm.h"
#include "PlixServerComm.h"
#include "ProcessSelf.h"
#include "RebuildOperationClass.h"
#include "ReportDetailIndexClass.h"
#include "app/core/AppException.h"
#include "app/core/Alert.h"
#include "app/core/BKApplication.h"
#include "app/core/PlixAppController.h"
#include "common/MainThread.h"
#include "common/NotificationCenter.h"
#include "ProgramPreviewBrowser.h"
#include "core/Log.h"
#include "drives/DOIManager.h"
#include "drives/DriveList.h"
#include "host/DiskArbClass.h"
#include "mainwindow/MainWindowController.h"
#include "report/ReportSummaryText.h"
#include "reportwindow/ReportWindow.h"
#include "windows/ProgressToolbarController.h"

#include <QVariantList>

// Serves the rebuild operation and the file tests from the application's own objects: the
// controller answers questions of state, while each host owns its report window and preview
// browser. The rebuild host opens and closes its windows on the main thread and waits for that,
// but the end of a rebuild and the file tests' notices are queued there without waiting. Its
// progress toolbar lives from ShowProgressToolbar(true) to ShowProgressToolbar(false), and step
// calls outside that span do nothing. Application errors are raised and caught on the spot,
// because the reporting calls take an AppException.
void ReportProgramAppError(int32_t appCode, int32_t osCode, int32_t line, const char* param) {
  try {
    RaiseAppError(appCode, osCode, line, param);
  } catch (const AppException& exception) {
    BKApplication::ReportException(BKApplication::ValidateException(exception, uint32_t(line)));
  }
}

namespace {

// Runs work on the main thread, waiting (at once on it).
void HostOnMainThread(const std::function<void()>& work) {
  // On the main thread the work is called directly, as a thread that waits for itself could block
  // forever. Either way it has finished when this returns, so callers may capture their locals by
  // reference.
  if (IsMainThread()) work();
  else PerformOnMainThreadAndWait(work);
}

QString HostText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---------------------------------------------------------------------------------------
// The rebuild operation's host.

ProgramRebuildHost::ProgramRebuildHost(PlixAppController* controller) : mController(controller) {}

ProgramRebuildHost::~ProgramRebuildHost() {
  // The bare pointer owns the window, so it is deleted by hand. The main toolbar goes back in this
  // body because mProgress, a member, is destroyed only after it.
  delete mReportWindow;
  if (mToolbarShown && mController->mainWindowController()) mController->mainWindowController()->RestoreMainToolbar();
}

RebuildLinkTarget* ProgramRebuildHost::RebuilderObject() { return mController->rebuilderObject(); }

std::string ProgramRebuildHost::CreateAppBundlePath() { return PlixAppController::CreateAppBundlePath(); }

void ProgramRebuildHost::RebuildOpFinished(const uint8_t* data, size_t length) {
  std::vector<uint8_t> bytes;
  // The bytes are copied because the queued call runs after this method may have returned, when
  // the caller's buffer can be gone.
  if (data != nullptr) bytes.assign(data, data + length);
  // The queued call holds the controller instead of this, so it does not touch a host that was
  // destroyed in the meantime.
  PlixAppController* controller = mController;
  // The end of a rebuild is always handled on the main thread.
  QMetaObject::invokeMethod(
      qApp, [controller, bytes = std::move(bytes), hasData = data != nullptr] {
        // The flag keeps a null result apart from an empty one: null data arrives as null, 0,
        // false, while a real buffer of length 0 arrives with true.
        controller->RebuildOpFinished(hasData ? bytes.data() : nullptr, bytes.size(), hasData);
      },
      Qt::QueuedConnection);
}

bool ProgramRebuildHost::UserRequestedCancel() { return PlixAppController::UserRequestedCancel(); }

DriveInfoClass* ProgramRebuildHost::FindDriveByBSDName(const std::string& bsdName) {
  // The leading :: picks the free function. Without it the name would find this method, and the C
  // string would convert to std::string and call it again without end.
  return ::FindDriveByBSDName(bsdName.c_str());
}

bool ProgramRebuildHost::PreviewDiskExists() { return mController->PreviewDiskExists(); }

bool ProgramRebuildHost::UserRequestedSkip() { return PlixAppController::UserRequestedSkip(); }
void ProgramRebuildHost::ClearSkipRequested() { mController->setSkipRequested(false); }
bool ProgramRebuildHost::BootedFromDiscOrRecovery() { return mController->BootedFromDiscOrRHD(); }
bool ProgramRebuildHost::BootDiskIsLocked() { return mController->BootDiskIsLocked(); }
bool ProgramRebuildHost::AppDiskIsLocked() { return mController->AppDiskIsLocked(); }
bool ProgramRebuildHost::DisallowReplacing() { return mController->disallowReplacing(); }
bool ProgramRebuildHost::IsRebuildingDiskImage() { return mController->isRebuildingDiskImage(); }
std::string ProgramRebuildHost::AppName() { return PlixAppController::AppName().toStdString(); }

int32_t ProgramRebuildHost::ShowNumberedAlert(int32_t number, const std::vector<std::string>& params) {
  std::vector<QString> texts;
  texts.reserve(params.size());
  for (const std::string& p : params) texts.push_back(HostText(p));
  return Alert::PlixAlert(number, texts);
}

void ProgramRebuildHost::ReportAppError(int32_t appCode, int32_t osCode) {
  // The line number passed on is the one in this method, so it does not tell where in the
  // operation the error arose.
  ReportProgramAppError(appCode, osCode, __LINE__);
}

void ProgramRebuildHost::Beep() { HostOnMainThread([] { QApplication::beep(); }); }

void ProgramRebuildHost::OrderMainWindowOut() {
  HostOnMainThread([this] {
    if (MainWindowController* window = mController->mainWindowController()) window->hide();
  });
}

void ProgramRebuildHost::BringMainWindowToFront() {
  HostOnMainThread([this] {
    if (MainWindowController* window = mController->mainWindowController()) {
      window->show();
      window->raise();
      window->activateWindow();
    }
  });
}

void ProgramRebuildHost::ShowApplicationBusy() {
  if (MainWindowController* window = mController->mainWindowController()) window->ShowApplicationBusy();
}

void ProgramRebuildHost::ShowProgressToolbar(bool shown) {
  HostOnMainThread([this, shown] {
    MainWindowController* window = mController->mainWindowController();
    if (shown) {
      // A second call with true keeps the toolbar controller already there, and with it the
      // progress made so far.
      if (!mProgress) {
        PlixAppController* controller = mController;
        mProgress = ProgressToolbarController::CreateProgressToolbarController(
            [controller] { controller->SkipRebuildStepToolAction(); },
            [controller] { controller->CancelRebuildToolAction(); });
      }
      // The flag keeps a repeated call from replacing the main toolbar twice.
      if (window && !mToolbarShown) window->ReplaceMainToolbar(mProgress->toolbar());
      mToolbarShown = true;
    } else {
      // The main toolbar returns before mProgress is reset, since until then the window shows the
      // toolbar obtained from mProgress. The next rebuild gets a new controller.
      if (window && mToolbarShown) window->RestoreMainToolbar();
      mToolbarShown = false;
      mProgress.reset();
    }
  });
}

void ProgramRebuildHost::ShowMajorStepNumbers() {
  if (mProgress) mProgress->SetShowMajorStepNumbers(true);
}

void ProgramRebuildHost::BeginMajorStep(uint32_t minorSteps, const std::string& primary, const std::string* secondary) {
  if (!mProgress) return;
  // Both texts must be given to begin a step, so a null secondary reads back the one now shown and
  // passes it on again. An empty string is not null and replaces it.
  if (secondary) mProgress->BeginNextMajorStep(minorSteps, HostText(primary), HostText(*secondary));
  else mProgress->BeginNextMajorStep(minorSteps, HostText(primary), mProgress->SecondaryDescription());
}

void ProgramRebuildHost::AdvanceMajorSteps(uint32_t count) {
  // Moves the number without beginning the steps passed over: from step 3, a count of 2 sets 5.
  if (mProgress) mProgress->SetMajorStepNumber(mProgress->majorStepNumber() + count);
}

void ProgramRebuildHost::CompleteMajorStep(int8_t how) {
  // Any value but 0 counts as true, negative ones included.
  if (mProgress) mProgress->CompleteMajorStep(how != 0);
}

void ProgramRebuildHost::AllMajorStepsCompleted() {
  if (mProgress) mProgress->CompletedAllMajorSteps();
}

uint32_t ProgramRebuildHost::TotalMajorSteps() { return mProgress ? uint32_t(mProgress->totalMajorSteps()) : 0; }

void ProgramRebuildHost::SetPrimaryDescription(const std::string& text) {
  if (mProgress) mProgress->SetPrimaryDescription(HostText(text));
}

void ProgramRebuildHost::SetSecondaryDescription(const std::string& text) {
  if (mProgress) mProgress->SetSecondaryDescription(HostText(text));
}

void ProgramRebuildHost::SetIndeterminate(bool indeterminate) {
  if (mProgress) mProgress->SetIndeterminate(indeterminate);
}

void ProgramRebuildHost::AddMinorSteps(uint32_t count) {
  if (mProgress) mProgress->AddMinorStepsTaken(count);
}

void ProgramRebuildHost::SetTotalMinorSteps(uint32_t count) {
  if (mProgress) mProgress->SetTotalMinorSteps(count);
}

void ProgramRebuildHost::SetOperationCount(uint32_t count) {
  if (mProgress) mProgress->SetOperationCount(count);
}

void ProgramRebuildHost::SetTool(Tool tool, ToolState state) {
  if (!mProgress) return;
  const char* identifier = tool == Tool::kCancel ? kToolbarCancelItem : kToolbarSkipItem;
  HostOnMainThread([this, tool, state, identifier] {
    // Asked again here because ShowProgressToolbar(false) may have run on the main thread since
    // the first check.
    if (!mProgress) return;
    if (state == ToolState::kHidden) {
      if (tool == Tool::kCancel) mProgress->HideCancelTool();
      else mProgress->HideSkipTool();
      return;
    }
    if (tool == Tool::kCancel) mProgress->ShowCancelTool();
    else mProgress->ShowSkipTool();
    // A tool that is not hidden is always shown first, then enabled for kEnabled and disabled for
    // any other state.
    mProgress->SetToolEnabled(identifier, state == ToolState::kEnabled);
  });
}

void ProgramRebuildHost::OpenReportWindow(const RebuildReportContents& contents) {
  // The contents can be captured by reference because the caller waits until the window is up.
  HostOnMainThread([this, &contents] {
    // The old window goes first, so this host has at most one open, and the pointer is cleared so
    // that it does not dangle while the new one is built.
    delete mReportWindow;
    mReportWindow = nullptr;
    // Type 2 alone gives the wrapper repair report; 0, 1 or 3 would give the rebuild report.
    // mReportType keeps the number as it came, not the type chosen here.
    const ReportType type = contents.reportType == 2 ? ReportType::kWrapperRepair : ReportType::kRebuild;
    mReportType = contents.reportType;
    auto* window = new ReportWindow(type, contents.log, contents.index, HostText(contents.diskName));
    RebuildSummaryParts parts;
    parts.type = type;
    parts.diskName = HostText(contents.diskName);
    parts.items = contents.summaryItems;
    parts.secondArgument = HostText(contents.summarySecondArgument);
    parts.replaceRefusal = HostText(contents.replaceRefusal);
    for (const std::string& argument : contents.driveInfoArguments) parts.driveInfo.push_back(HostText(argument));
    // A time of 0 means none was given; converting it would show a date in 1970.
    if (contents.reportTime != 0) parts.time = QDateTime::fromSecsSinceEpoch(contents.reportTime);
    parts.log = contents.log;
    parts.index = contents.index;
    ReportSummaryText text;
    const StatusCode status = BuildRebuildSummary(parts, nullptr, &text);
    if (status != 0) WriteLogMessage("The report's summary was not complete (%d).\n", int(status));
    window->SetSummary(*text.summary);
    window->SetGlossary(*text.glossary);
    window->SetActionTitle(HostText(contents.actionTitle));
    window->SetBSDDiskName(HostText(contents.bsdName));
    // QByteArray copies these bytes, so the window does not depend on the contents after this
    // call.
    window->SetRefCon(QByteArray(reinterpret_cast<const char*>(contents.refCon.data()),
                                 qsizetype(contents.refCon.size())));
    if (!contents.emptyDetailsText.empty())
      window->SetEmptyDetails(QColor(Qt::white), HostText(contents.emptyDetailsText));
    // The buttons are asked for one by one, as a window may lack any of them.
    if (window->ActionButton()) window->ActionButton()->setEnabled(contents.actionEnabled);
    if (window->PreviewButton()) {
      window->PreviewButton()->setVisible(contents.previewShown);
      window->PreviewButton()->setEnabled(contents.previewEnabled);
    }
    if (window->CancelButton()) window->CancelButton()->setVisible(contents.cancelShown);
    // The members are set before Open, so code that runs while the window opens already finds the
    // report through the accessors. The log and index are borrowed: this host never deletes them
    // and just drops its pointers in CloseReportWindow.
    mReportWindow = window;
    mReportLog = contents.log;
    mReportIndex = contents.index;
    mReportDiskName = contents.diskName;
    window->Open();
    window->show();
    window->raise();
  });
}

void ProgramRebuildHost::CloseReportWindow() {
  HostOnMainThread([this] {
    // The pointer is taken aside and the members cleared before the delete, so code that runs
    // during the window's destruction finds no open report. With no window open this deletes null,
    // which does nothing.
    ReportWindow* window = mReportWindow;
    mReportWindow = nullptr;
    mReportType = 0;
    mReportLog = nullptr;
    mReportIndex = nullptr;
    mReportDiskName.clear();
    // Deleted at once: the window reads the operation's report, which goes next.
    delete window;
  });
}

bool ProgramRebuildHost::PlayCompletionSound() { return false; }

int32_t ProgramRebuildHost::OpenPreviewBrowser(const std::string& previewBsdName, const std::string& originalBsdName) {
  int32_t status = 0;
  const bool booted = BootedFromDiscOrRecovery();
  HostOnMainThread([&] {
    // Made at the first preview and kept for later ones, on the main thread where
    // ProgramPreviewBrowser belongs.
    if (!mPreview) mPreview = std::make_unique<ProgramPreviewBrowser>();
    // The names change places here: this method takes the preview first, ShowRebuildPreview the
    // original. Both are strings, so the compiler would not notice a mix-up.
    status = mPreview->ShowRebuildPreview(originalBsdName, previewBsdName, booted);
  });
  return status;
}

int32_t ProgramRebuildHost::QuitPreviewBrowser() {
  int32_t status = 0;
  HostOnMainThread([&] {
    // With no browser made yet there is nothing to quit, and the status stays 0.
    if (mPreview) status = mPreview->QuitForRebuild();
  });
  return status;
}

void ProgramRebuildHost::SetOptimizationIndex(DriveInfoClass* drive, int32_t index) {
  if (drive) DOIManager::Shared().SetIndex(index, drive->BSDName(), true);
}

uint32_t ProgramRebuildHost::ModifierFlags() {
  uint32_t flags = 0;
  HostOnMainThread([&flags] {
    // Asks for the keys held at this moment; keyboardModifiers() would give the state as of the
    // last event Qt handled.
    const Qt::KeyboardModifiers modifiers = QGuiApplication::queryKeyboardModifiers();
    // The flags are combined: both keys held give both bits, neither gives 0.
    if (modifiers & Qt::ControlModifier) flags |= kModifierControl;
    if (modifiers & Qt::AltModifier) flags |= kModifierOption;
  });
  return flags;
}

void ProgramRebuildHost::PostNotice(RebuildNotice notice, int64_t value) {
  PlixAppController* controller = mController;
  switch (notice) {
    // This is the one notice that carries the value; the others ignore it.
    case RebuildNotice::kIOErrorCount:
      NotificationCenter::Default().PostNotificationOnMainThread(kRebuildIOErrorCountNotification, nullptr,
                                                                 {{kNotificationValueKey, qlonglong(value)}});
      return;
    case RebuildNotice::kVMThrashing:
      NotificationCenter::Default().PostNotificationOnMainThread(kRebuildVMThrashingStateNotification, nullptr,
                                                                 {{kNotificationValueKey, true}});
      return;
    case RebuildNotice::kHideBanner:
      NotificationCenter::Default().PostNotificationOnMainThread(kHideBannerNotification, nullptr);
      return;
    case RebuildNotice::kHideMainWindow:
      NotificationCenter::Default().PostNotificationOnMainThread(kHideMainWindowNotification, nullptr);
      return;
    case RebuildNotice::kServerDisappeared:
      // Not waited for: the end of the rebuild runs on the main thread, after this thread let go.
      QMetaObject::invokeMethod(qApp, [controller] {
        NotificationCenter::Default().PostNotification({kRebuildServerDisappearedNotification, nullptr, {}});
        (void)controller;
      }, Qt::QueuedConnection);
      return;
  }
}

// The text goes in as an argument, so a percent sign in it is printed and not read as a format.
void ProgramRebuildHost::LogLine(const std::string& line) { WriteLogMessage("%s\n", line.c_str()); }

// ---------------------------------------------------------------------------------------
// The application's part of the file tests host.

ProgramFileTestsHost::ProgramFileTestsHost(PlixAppController* controller) : mController(controller) {}

ProgramFileTestsHost::~ProgramFileTestsHost() { delete mReportWindow; }

PlixFileTestsComm* ProgramFileTestsHost::FileTestsLink() { return mController->fileTestsServer(); }

bool ProgramFileTestsHost::FileTestsServerRunning() {
  PlixFileTestsComm* link = mController->fileTestsServer();
  // A link and a process id are not enough, as the server may have ended since it was started;
  // serverEnded tells that.
  return link != nullptr && link->serverPid > 0 && !link->serverEnded;
}

void ProgramFileTestsHost::ReportAppError(int32_t appCode, int32_t osCode) {
  ReportProgramAppError(appCode, osCode, __LINE__);
}

void ProgramFileTestsHost::PostShowReportWindow(FileTestsOperationClass*) {
  // The notification carries no object, so observers are not told which operation asked for the
  // window.
  QMetaObject::invokeMethod(qApp, [] {
    NotificationCenter::Default().PostNotification({QStringLiteral("ShowFileTestsReportWindowNotification"), nullptr, {}});
  }, Qt::QueuedConnection);
}

void ProgramFileTestsHost::PostKillOperation(FileTestsOperationClass* operation) {
  // Just the pointer is kept until the queued call runs, after which observers get it as the
  // notification's object. The operation must still exist then if they use it.
  QMetaObject::invokeMethod(qApp, [operation] {
    NotificationCenter::Default().PostNotification({kKillFileTestingOpNotification, operation, {}});
  }, Qt::QueuedConnection);
}

int32_t ProgramFileTestsHost::ShowReportWindow(const FileTestsReportContents& contents) {
  ReportSummaryText text;
  const StatusCode status =
      BuildFileTestsReportText(HostText(contents.diskName), HostText(contents.mountPath), contents.headingItem == 7400,
                               contents.log, contents.index, QDateTime::currentDateTime(), &text);
  // The text is built before the old window is closed, so on a failure the earlier report stays
  // open and the caller gets the status.
  if (status != 0) return status;
  CloseReportWindow();
  auto* window = new ReportWindow(ReportType::kFileTests, contents.log, contents.index, HostText(contents.diskName));
  window->SetSummary(*text.summary);
  window->SetGlossary(*text.glossary);
  window->SetBSDDiskName(HostText(contents.bsdName));
  mReportWindow = window;
  window->Open();
  window->show();
  window->raise();
  return 0;
}

void ProgramFileTestsHost::CloseReportWindow() {
  // The member is cleared before the delete, so reportWindow() does not return a window that is
  // being destroyed.
  ReportWindow* window = mReportWindow;
  mReportWindow = nullptr;
  delete window;
}

bool ProgramFileTestsHost::BootedFromDiscOrRecovery() { return mController->BootedFromDiscOrRHD(); }

int32_t ProgramFileTestsHost::OpenPreviewBrowser(const std::string& bsdName) {
  // This host keeps a browser of its own, apart from the rebuild host's. It is called directly,
  // without a move to the main thread, so the caller must already be there.
  if (!mPreview) mPreview = std::make_unique<ProgramPreviewBrowser>();
  return mPreview->ShowFileTestsPreview(bsdName, BootedFromDiscOrRecovery());
}

// Gives 0 as well when no preview was ever opened, so it can be called without asking first.
int32_t ProgramFileTestsHost::QuitPreviewBrowser() { return mPreview ? mPreview->QuitForFileTests() : 0; }

int32_t ProgramFileTestsHost::ProcessPriority() {
  int value = 0;
  // A failed query reads as priority 0.
  return GetProcessPriority(&value) == 0 ? value : 0;
}

// The :: reaches the free function, where the plain name would find this method again. Its result
// is dropped, so the caller does not learn of a refusal.
void ProgramFileTestsHost::SetProcessPriority(int32_t priority) { (void)::SetProcessPriority(priority); }

void ProgramFileTestsHost::MountIfNotMounted(DriveInfoClass* drive) {
  // The free function again. A null drive is passed over, and a failed mount is not reported to
  // the caller.
  if (drive) (void)::MountIfNotMounted(drive->BSDName().c_str(), 900);
}
