// The controller's rebuilds: starting one on its own thread, carrying the user's decisions to it,
// closing it when the server reports the end, and the results of the drives rebuilt in this run.
#include "app/core/PlixAppController.h"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "ControllerRebuildState.h"
#include "DriveInfoClass.h"
#include "FileTestsOperationClass.h"
#include "PlixServerComm.h"
#include "ProcessSelf.h"
#include "RebuildOperationClass.h"
#include "ReportDetailIndexClass.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "app/core/AppException.h"
#include "app/core/Alert.h"
#include "app/core/BKApplication.h"
#include "common/Environment.h"
#include "common/NotificationCenter.h"
#include "ProgramPreviewBrowser.h"
#include "core/Log.h"
#include "drives/DOIManager.h"
#include "drives/DiskImageAttach.h"
#include "drives/DiskQueries.h"
#include "drives/DriveIconDB.h"
#include "drives/DriveList.h"
#include "drives/MountedVolumes.h"
#include "host/MountTable.h"
#include "mainwindow/MainWindowController.h"
#include "report/PlainTextReport.h"
#include "reportwindow/ReportWindow.h"
#include "windows/InfoWindowController.h"
#include "windows/ProgressToolbarController.h"

// Carries one rebuild at a time from request to clean-up. A notification makes the operation and
// starts a thread that pumps the operation's steps, while closing report windows post the user's
// decisions to it as further steps. RebuildOpFinished ends it, called with the server's record or
// without one, and waits for the thread before it deletes the operation. Both sides share
// mRebuilderObject, guarded by the state's lock, and two flags: finishPending asks the thread to
// leave, threadInOperation says it has not left yet. The outcome then goes into the session
// results, which are looked up by BSD name and creation date.
RebuildState::~RebuildState() {
  finishPending.store(true);
  // Destroying a std::thread that is still joinable terminates the program. The flag set above
  // makes the thread leave its loop at its next pass, so this join can return.
  if (thread.joinable()) thread.join();
  // The handlers hold a plain pointer to the controller, so they have to be gone before a later
  // notice could call through it.
  for (NotificationCenter::Token token : observers) NotificationCenter::Default().RemoveObserver(token);
}

void ReportCaughtException(uint32_t line) {
  try {
    // Rethrows the exception in flight so that the handlers below can sort it by type. With no
    // exception in flight, this statement terminates the program.
    throw;
  } catch (const AppException& exception) {
    BKApplication::ReportException(BKApplication::ValidateException(exception, line));
  } catch (const std::exception& exception) {
    BKApplication::ReportException(BKApplication::ValidateForeignException(exception.what(), line));
  }
}

namespace {

// The disk's name as the errors about it carry it: its Disk Arbitration name, else the BSD name.
std::string DiskNameParam(const std::string& bsdName) {
  std::string name;
  // A failed lookup and an empty name are treated alike: the caller gets the BSD name back, which
  // is itself empty if none was given.
  if (!bsdName.empty() && CopyDiskArbName(bsdName.c_str(), &name) == 0 && !name.empty()) return name;
  return bsdName;
}

// The name the user knows the rebuilt disk by.
QString RebuiltDiskDisplayName(const std::string& bsdName, const DriveInfoClass* drive) {
  // The names are tried from the most to the least familiar: the mounted volume's name, the
  // record's display name, the BSD name, then a placeholder. An empty name counts as missing, so
  // the result is always something to show, even with no record and no BSD name.
  if (!bsdName.empty() && IsDeviceMounted(bsdName.c_str())) {
    std::string name;
    if (GetVolumeNameForBSDName(bsdName.c_str(), nullptr, nullptr, &name) == 0 && !name.empty())
      return QString::fromStdString(name);
  }
  if (drive) {
    std::string name;
    drive->CopyDisplayName(&name);
    if (!name.empty()) return QString::fromStdString(name);
  }
  if (!bsdName.empty()) return QString::fromStdString(bsdName);
  return QCoreApplication::translate("Rebuilds", "<Unknown Disk>");
}

// The controller's link, else the process's one (the same once start-up made it).
PlixServerComm* RebuildLinkOrGlobal(PlixServerComm* link) { return link != nullptr ? link : GlobalServerComm(); }

bool RebuildServerAnswers() {
  int32_t pid = 0, error = 0;
  return ServerCommPing(&pid, &error);
}

}  // namespace

RebuildState& PlixAppController::Rebuilds() {
  // Made on first use together with both hosts, so callers need not test the hosts for null. The
  // creation takes no lock; the rebuild thread also comes through here, but the handler that
  // starts it has already made the state.
  if (!mRebuildState) {
    mRebuildState = std::make_shared<RebuildState>();
    mRebuildState->host = std::make_unique<ProgramRebuildHost>(this);
    mRebuildState->fileTestsHost = std::make_unique<ProgramFileTestsHost>(this);
  }
  return *mRebuildState;
}

ServerCommController* PlixAppController::RebuildServerController() { return Rebuilds().host.get(); }
FileTestsHost* PlixAppController::ApplicationFileTestsHost() { return Rebuilds().fileTestsHost.get(); }
const RebuildSessionResults& PlixAppController::RebuildResults() { return Rebuilds().results; }
bool PlixAppController::RebuildThreadRunning() const {
  // Does not go through Rebuilds(), so asking creates nothing; without a state no thread can be
  // running.
  return mRebuildState && mRebuildState->threadInOperation.load();
}

void PlixAppController::RegisterRebuildObservers() {
  RebuildState& state = Rebuilds();
  NotificationCenter& centre = NotificationCenter::Default();
  // Wraps handlers that may raise, so that an error becomes an alert here and does not travel on
  // into the notification centre and whoever posted the notice.
  auto reporting = [](const std::function<void()>& work) {
    try {
      work();
    } catch (...) {
      ReportCaughtException(__LINE__);
    }
  };
  state.observers.push_back(centre.AddObserver(kRebuildDiskNotification, nullptr, [this, reporting](const Notification& n) {
    reporting([this, &n] { RebuildDiskNotificationHandler(n); });
  }));
  state.observers.push_back(centre.AddObserver(kRebuildServerDisappearedNotification, nullptr,
                                               [this, reporting](const Notification&) {
                                                 // A vanished server sends no record, so the rebuild
                                                 // is closed without one: the alerts that depend on
                                                 // the record are left out, and the clean-up still
                                                 // runs.
                                                 reporting([this] { RebuildOpFinished(nullptr, 0, false); });
                                               }));
  state.observers.push_back(centre.AddObserver(QString::fromLatin1(kReportWindowClosingNotification), nullptr,
                                               [this, reporting](const Notification& n) {
                                                 reporting([this, &n] { ReportWindowClosing(n.object); });
                                               }));
  state.observers.push_back(centre.AddObserver(kKillFileTestingOpNotification, nullptr,
                                               [this](const Notification& n) { KillFileTestOp(n.object); }));
  state.observers.push_back(
      centre.AddObserver(kHideMainWindowNotification, nullptr, [this](const Notification&) { HideMainWindow(); }));
  state.observers.push_back(centre.AddObserver(kRebuildDiskImageNotification, nullptr, [this](const Notification&) {
    HandleRebuildDiskImage(mDiskImagePath);
  }));
  InstallDiskImagePasswordPrompt();
  // The preview browser's distributed quitting notice; without a session bus there is none.
  state.previewWatch = std::make_unique<ProgramPreviewBrowser>();
  state.previewWatch->ObserveQuitting([this] { PreviewAppQuittingHandler(); });
}

void PlixAppController::RebuildDiskNotificationHandler(const Notification& notification) {
  if (notification.userInfo.isEmpty()) return;
  if (!notification.userInfo.contains(kRebuildBSDNameKey)) RaiseAppError(2007, 2, __LINE__, "");
  // At most 127 bytes of the name are taken.
  std::string bsdName = notification.userInfo.value(kRebuildBSDNameKey).toString().toStdString();
  if (bsdName.size() > 127) bsdName.resize(127);
  DriveInfoClass* drive = FindDriveByBSDName(bsdName.c_str());
  if (drive == nullptr) RaiseAppError(2007, 22, __LINE__, DiskNameParam(bsdName).c_str());

  // RebuildOpFinished resumes both as its last steps, unless the program is quitting by then.
  DOIManager::Shared().Suspend();
  StopIdleProcessing();

  bool volumeWasMounted = IsDeviceMounted(bsdName.c_str());
  // For a disk image, the mount state noted in its rebuild info overrides what is found now. Only
  // kTriUnknown leaves the present state standing; any other nonzero value counts as mounted.
  if (mDiskImageRebuildInfo != nullptr && mDiskImageRebuildInfo->mountedBefore != kTriUnknown)
    volumeWasMounted = mDiskImageRebuildInfo->mountedBefore != 0;
  const bool diskImageRebuild = mDiskImageRebuildInfo != nullptr;

  RebuildState& state = Rebuilds();
  // Only one rebuild may exist. The flag is tested as well as the pointer, because the thread's
  // work in an operation must be over before another one starts.
  if (mRebuilderObject != nullptr || state.threadInOperation.load()) {
    WriteLogMessage("ROC already exists.\n");
    RaiseAppError(2032, 16, __LINE__, DiskNameParam(bsdName).c_str());
  }

  RebuildOpOptions options;
  options.forceScavenge = mFullScavengingMode;
  options.replaceWithoutAsking = mDontAskRebuilding;
  options.ensureCase = mUserChoseForceCase;
  options.makeCaseInsensitive = mForcedCaseIsInsensitive;
  options.volumeWasMounted = volumeWasMounted;
  options.diskImageRebuild = diskImageRebuild;
  // The controller owns this object through a plain pointer, and RebuildOpFinished deletes it. The
  // options are read here, once; the fields they come from are reset when the rebuild ends.
  mRebuilderObject = new RebuildOperationClass(state.host.get(), RebuildLinkOrGlobal(mRebuildServerComm), options);
  mIsRebuilding = true;
  mCancelRequested = false;
  mSkipRequested = false;

  NotificationCenter::Default().PostNotification(
      {kDriveStateChangedNotification, nullptr, {{kDriveStateBSDNameKey, QString::fromStdString(bsdName)}}});

  // The rebuild works on a copy of the record that no drive-list rebuild frees.
  state.drive = std::make_shared<DriveInfoClass>(*drive);
  // The disk's earlier result goes as soon as a new rebuild starts, so it cannot be taken for the
  // outcome of this one.
  state.results.RemoveForDisk(bsdName);
  // The previous thread has left its operation but may not have been joined yet, and assigning to
  // a joinable std::thread terminates the program.
  if (state.thread.joinable()) state.thread.join();
  // Both flags are set before the thread exists. A finishPending left over from the last rebuild
  // would end the loop on its first pass, and setting threadInOperation here makes an end that
  // arrives before the thread gets going wait for it.
  state.finishPending.store(false);
  state.threadInOperation.store(true);
  // The thread gets a plain pointer; state.drive keeps the copy alive, and RebuildOpFinished lets
  // go of it only after joining the thread.
  DriveInfoClass* copy = state.drive.get();
  state.thread = std::thread([this, copy] { RunRebuildInBackground(copy); });
}

void PlixAppController::RunRebuildInBackground(DriveInfoClass* drive) {
  RebuildState& state = Rebuilds();
  RebuildOperationClass* operation = nullptr;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    // The pointer stays usable after the lock is released, because RebuildOpFinished does not
    // delete the operation while threadInOperation is set.
    operation = mRebuilderObject;
  }
  if (operation == nullptr || drive == nullptr) {
    state.threadInOperation.store(false);
    return;
  }
  (void)SetProcessPriority(-20);
  try {
    if (operation->Start(drive) != 0) {
      // The flag is cleared before the end is reported; otherwise the end would find the thread
      // still in the operation and put itself off.
      state.threadInOperation.store(false);
      (void)SetProcessPriority(0);
      state.host->RebuildOpFinished(nullptr, 0);
      return;
    }
    operation->Run(drive);
    RunLoopClock& clock = CurrentRunLoopClock();
    double lastCheck = clock.Now();
    bool endUnanswered = false;
    // Each pass runs the queued steps and then turns this thread's run loop for up to 0.05
    // seconds. The loop is left when the end has come, when the controller no longer holds this
    // operation, or when the operation has finished.
    for (;;) {
      operation->PumpSteps();
      RunLoopRunInMode(kRunLoopDefaultMode, 0.05, true);
      if (state.finishPending.load()) break;
      // The locked look below happens at once for a finished operation, otherwise about every
      // three seconds. With the last look at 100.0, a pass at 102.9 goes round again and one at
      // 103.0 looks.
      if (!operation->Finished() && clock.Now() - lastCheck < 3.0) continue;
      lastCheck = clock.Now();
      // The guard lasts until the end of the pass, so a break releases it before the end is
      // reported below. RebuildOpFinished takes the same lock to delete the operation.
      std::lock_guard<std::mutex> hold(state.lock);
      if (mRebuilderObject != operation) break;
      if (operation->Finished()) {
        // A finished rebuild is closed by the server's record; a server that no longer
        // answers sends none.
        endUnanswered = !RebuildServerAnswers();
        break;
      }
    }
    state.threadInOperation.store(false);
    (void)SetProcessPriority(0);
    // Only now, with the flag cleared and the lock released, does the thread report the end
    // itself. If the server did answer, its record is what closes the rebuild.
    if (endUnanswered) state.host->RebuildOpFinished(nullptr, 0);
    return;
  } catch (...) {
    ReportCaughtException(__LINE__);
  }
  // Cleared on this way out too, or RebuildOpFinished would keep coming back every 10
  // milliseconds.
  state.threadInOperation.store(false);
  (void)SetProcessPriority(0);
}

void PlixAppController::RebuildOpFinished(const uint8_t* data, size_t length, bool hasData) {
  RebuildState& state = Rebuilds();
  // Set before the test below, so that a thread still in its loop is already asked to leave when
  // this call puts itself off.
  state.finishPending.store(true);
  if (state.threadInOperation.load()) {
    // The rebuild thread still works in the operation: come back once it has let go.
    std::vector<uint8_t> bytes;
    // The caller's buffer need not outlive this call, so the postponed call works on its own copy
    // of the record.
    if (hasData && data) bytes.assign(data, data + length);
    QTimer::singleShot(10, this, [this, bytes, hasData] { RebuildOpFinished(bytes.data(), bytes.size(), hasData); });
    return;
  }
  // The thread has let go of the operation but may still be returning; after the join nothing else
  // runs in it.
  if (state.thread.joinable()) state.thread.join();
  if (mRebuilderObject == nullptr && !mIsRebuilding && data == nullptr) {
    // The end of a rebuild that was already closed (the server's record came first).
    return;
  }

  NotificationCenter::Default().PostNotification({kHideBannerNotification, nullptr, {}});
  ++mRSBusyWithTask;
  // The user's choices hold for one rebuild, so they go back to their defaults here. The running
  // operation took its own copy when it was made.
  mIsRebuilding = false;
  mIsRebuildingDiskImage = false;
  mFullScavengingMode = false;
  mDontAskRebuilding = false;
  mExtendedReportMode = false;
  mUserChoseForceCase = false;
  mForcedCaseIsInsensitive = true;
  StopIdleProcessing();

  QFNotification(Notification{kRebuildDidFinishNotification, nullptr, {}}, kPostASAP, kCoalescingOnName, {})
      .EnqueueNotification();
  if (mMainWindowController) {
    mMainWindowController->UpdateToolbarState();
    mMainWindowController->show();
    mMainWindowController->raise();
    mMainWindowController->activateWindow();
  }
  const QString appName = AppName();

  if (hasData) {
    // This has to come before the operation is deleted, because the prompt for the unsaved report
    // reads the operation and its report window. A record that cannot be parsed only costs the
    // alerts; the clean-up below still runs.
    if (std::optional<RebuildFinishRecord> message = ParseRebuildFinishRecord(data, length)) {
      DriveInfoClass* drive = FindDriveByBSDName(message->bsdName.c_str());
      // The drive list may no longer hold the disk under this name; the rebuild's own copy of the
      // record then supplies the name.
      const QString displayName = RebuiltDiskDisplayName(message->bsdName, drive ? drive : state.drive.get());
      if (!message->couldNotMount) {
        PromptForUnsavedReportAfterRebuild(drive ? drive : state.drive.get());
      } else {
        WriteLogMessage("Unable to mount rebuilt disk. '%s'\n", message->bsdName.c_str());
        Alert::PlixAlert(2017, {QString(), displayName, QStringLiteral("2168"), appName});
      }
      if (message->externalJournalMoved) {
        WriteLogMessage("External journal moved back to disk during rebuild in order to mount it. '%s'\n",
                        message->bsdName.c_str());
        Alert::PlixAlert(2511, {displayName});
      } else if (message->journalNotRestored) {
        Alert::PlixAlert(2050, {QString(), displayName, QStringLiteral("2186")});
      }
      if (message->previewMediaRemain) Alert::PlixAlert(2505, {QString(), QString(), QString(), appName});
    }
  }

  std::optional<RebuildError> keptError;
  int32_t resultCode = 0;
  if (mRebuilderObject != nullptr) {
    // Reads the name, result and error from the operation, so it must run before the delete. The
    // error and result are copied out for the same reason, as they are reported only after the
    // clean-up.
    UpdateSessionResultsForCompletedRebuild();
    const RebuildError error = mRebuilderObject->Error();
    if (error.privateErr != 0 || error.osErr != 0) keptError = error;
    resultCode = mRebuilderObject->Result();
    // The report window shows the operation's report: it goes first.
    state.host->CloseReportWindow();
    {
      std::lock_guard<std::mutex> hold(state.lock);
      delete mRebuilderObject;
      mRebuilderObject = nullptr;
    }
    state.host->ShowProgressToolbar(false);
  }
  state.drive.reset();
  // The image is detached once the operation's server session, which holds its device open,
  // has ended.
  if (mDiskImageRebuildInfo != nullptr) {
    // A failed detach is only logged; the info is freed and the path cleared either way, so the
    // next rebuild does not take itself for one of this image.
    if (mDiskImageRebuildInfo->imagePath[0] != '\0' && DetachDiskImage(mDiskImageRebuildInfo->imagePath) != 0)
      WriteLogMessage("Could not detach the disk image upon rebuild completion or canceling. Image: %s\n",
                      EscapeLogText(mDiskImageRebuildInfo->imagePath).c_str());
    delete mDiskImageRebuildInfo;
    mDiskImageRebuildInfo = nullptr;
    mDiskImagePath.clear();
  }
  if (RebuildServerAnswers()) (void)ServerCommAppNotBusy(RebuildLinkOrGlobal(mRebuildServerComm));
  // Set to zero, not counted down, so whatever was counted before this call is dropped as well.
  mRSBusyWithTask = 0;

  auto isCancel = [](int32_t code) { return code == 2151 || code == -128; };
  // One cancel code in either half keeps the stored error quiet, but the result code is then still
  // looked at. With an error of 2150 and -128, a result of -128 shows nothing, while a result of 5
  // is reported under 2150.
  if (keptError && !isCancel(keptError->privateErr) && !isCancel(keptError->osErr)) {
    ReportProgramAppError(keptError->privateErr, keptError->osErr, __LINE__);
  } else if (resultCode != 0 && !isCancel(resultCode)) {
    ReportProgramAppError(2150, resultCode, __LINE__);
  }

  if (InProcessOfQuitting()) return;
  int32_t listStatus = 0;
  // The list is rebuilt only with a server that answers. Otherwise listStatus stays 0 and nothing
  // is raised at the end.
  if (RebuildServerAnswers()) {
    if (mMainWindowController) mMainWindowController->ShowApplicationBusy();
    DriveIconDB::Shared().UpdateDriveInfoDrives(true);
    listStatus = BuildDriveList();
    if (mMainWindowController) mMainWindowController->ShowApplicationIdle();
  } else {
    IdleTimer();
  }
  if (mMainWindowController) {
    DiskInfoWindowController::RebuildWindowContentsForBSDName(mMainWindowController->SelectedBSDName());
    mMainWindowController->show();
    mMainWindowController->raise();
  }
  // Idle processing and the index calculations go on even when the drive list failed.
  DOIManager::Shared().Resume();
  StartIdleProcessing();
  if (listStatus != 0) RaiseAppError(2000, listStatus, __LINE__);
}

void PlixAppController::ReportWindowClosing(const void* window) {
  RebuildState& state = Rebuilds();
  int type = -1;
  int16_t closedBy = 0;
  QByteArray refCon;
  // The window is recognised by its address alone. A null or unfamiliar one leaves the type at -1,
  // which just brings the main window back.
  if (window != nullptr && window == state.host->reportWindow()) {
    type = int(state.host->reportType());
    closedBy = state.host->reportWindow()->ClosedBy();
    refCon = state.host->reportWindow()->RefCon();
  } else if (window != nullptr && window == state.fileTestsHost->reportWindow()) {
    type = 3;
    closedBy = state.fileTestsHost->reportWindow()->ClosedBy();
  }
  switch (type) {
    case -1:
      if (mMainWindowController) mMainWindowController->show();
      return;
    case 3:
      if (mFileTestingObject) mFileTestingObject->ReportWindowClosed(closedBy);
      if (mMainWindowController) mMainWindowController->show();
      return;
    case 1:
    case 2: {
      uint32_t code = 0;
      if (closedBy == kClosedByCancel) code = kDecisionCancel;
      else if (closedBy == kClosedByAction) code = kDecisionDoIt;
      // A window closed by neither of the two buttons leaves the code at 0, and the operation is
      // told nothing. The same holds once the operation is gone.
      if (mRebuilderObject == nullptr || code == 0) return;
      if (!mRebuilderObject->PostStep(code, refCon.constData(), size_t(refCon.size())))
        RAISE_APP_ERROR(2000, -108);
      return;
    }
    default:
      WriteLogMessage("Error: Report closing notification for type %ld\n", long(type));
      return;
  }
}

void PlixAppController::SkipRebuildStepToolAction() {
  // Nothing is stopped here: the request is only noted, and the disabled button keeps it from
  // being made twice. The next rebuild clears the flag as it starts.
  mSkipRequested = true;
  if (mRebuilderObject == nullptr) return;
  if (ProgressToolbarController* progress = Rebuilds().host->progressToolbar()) {
    progress->SetToolEnabled(kToolbarSkipItem, false);
    progress->SetToolLabel(kToolbarSkipItem, QCoreApplication::translate("Rebuilds", "Skipping"));
  }
}

void PlixAppController::CancelRebuildToolAction() {
  mCancelRequested = true;
  if (ProgressToolbarController* progress = Rebuilds().host->progressToolbar()) {
    progress->SetToolEnabled(kToolbarCancelItem, false);
    progress->SetToolLabel(kToolbarCancelItem, QCoreApplication::translate("Rebuilds", "Canceling"));
  }
}

void PlixAppController::PreviewAppQuittingHandler() {
  // A quitting notice that arrives while one is being handled is ignored. A rebuild with an open
  // report window goes before a file test, so only one of the two is told.
  if (mHandlingPelomarQuit) return;
  mHandlingPelomarQuit = true;
  RebuildState& state = Rebuilds();
  if (mRebuilderObject != nullptr && state.host->reportWindow() != nullptr) {
    const QByteArray refCon = state.host->reportWindow()->RefCon();
    // The operation stops its preview from its own queue, with the window's record.
    (void)mRebuilderObject->PostStep(kDecisionStopPreview, refCon.constData(), size_t(refCon.size()));
  } else if (mFileTestingObject != nullptr) {
    mFileTestingObject->QuitPreview();
  }
  mHandlingPelomarQuit = false;
}

void PlixAppController::KillFileTestOp(const void* operation) {
  if (operation != nullptr && operation == mFileTestingObject) {
    FileTestsOperationClass* doomed = mFileTestingObject;
    // The field is cleared before the window is closed, so a closing notice that comes meanwhile
    // finds no operation to call into. A pointer other than the current operation deletes nothing,
    // yet idle processing is started in both cases.
    mFileTestingObject = nullptr;
    Rebuilds().fileTestsHost->CloseReportWindow();
    delete doomed;
  }
  StartIdleProcessing();
}

void PlixAppController::HideMainWindow() {
  if (mMainWindowController) mMainWindowController->hide();
}

void PlixAppController::RemoveSessionResultsForDisk(const char* bsdName) {
  if (bsdName == nullptr) return;
  Rebuilds().results.RemoveForDisk(bsdName);
}

void PlixAppController::UpdateSessionResultsForCompletedRebuild() {
  RebuildState& state = Rebuilds();
  if (mRebuilderObject == nullptr) return;
  // The rebuilt drive is the operation's own, whatever the window shows now.
  const std::string bsdName = mRebuilderObject->BSDName();
  if (bsdName.empty()) return;
  DriveInfoClass* drive = FindDriveByBSDName(bsdName.c_str());
  if (drive == nullptr) drive = state.drive.get();
  if (drive == nullptr) return;
  // Results are looked up by creation date, and a rebuild may leave the volume with a new one. If
  // the record says 1000 and the mounted volume 2000, the record is changed to 2000 and the
  // results get both dates. If the volume is not mounted or reports 0, both dates stay 1000.
  const uint32_t oldDate = drive->mCreationDate;
  uint32_t newDate = oldDate;
  char mountPoint[1024] = {};
  if (GetMountPoint(bsdName.c_str(), mountPoint, sizeof(mountPoint)) == 0 && mountPoint[0] != '\0') {
    MountedVolumeAttributes attributes;
    if (GetVolumeAttributes(mountPoint, &attributes) == 0 && attributes.creationDate != 0) {
      newDate = attributes.creationDate;
      drive->mCreationDate = newDate;
    }
  }
  const int32_t result = mRebuilderObject->Result();
  const RebuildError error = mRebuilderObject->Error();
  // All three are required: a result of 0 alone does not tell a finished rebuild from one that
  // ended early.
  const bool finishedSuccessfully = mRebuilderObject->Finished() && result == 0 && error == RebuildError{};
  state.results.UpdateForCompletedRebuild(bsdName, oldDate, newDate, result, finishedSuccessfully);
}

int32_t PlixAppController::ResultCodeOfDrive(const DriveInfoClass* drive, bool* hadResultCode) {
  std::optional<int32_t> code;
  if (drive) code = Rebuilds().results.ResultCodeOf(drive->BSDName(), drive->mCreationDate);
  // A returned 0 can mean a result of 0 or no result at all; only hadResultCode tells them apart.
  // A null drive counts as no result.
  if (hadResultCode) *hadResultCode = code.has_value();
  return code.value_or(0);
}

bool PlixAppController::PreviewDiskExists() {
  PlixServerComm* link = RebuildLinkOrGlobal(mRebuildServerComm);
  return link != nullptr && link->previewStarted.load() != 0;
}

void PlixAppController::PromptForUnsavedReportAfterRebuild(DriveInfoClass* drive) {
  RebuildState& state = Rebuilds();
  RebuildOperationClass* operation = mRebuilderObject;
  if (PreviewDiskExists() || operation == nullptr) return;
  const bool finishedSuccessfully =
      operation->Finished() && operation->Result() == 0 && operation->Error() == RebuildError{};
  // Nothing is asked after a failed or unfinished rebuild; the report window is then left for
  // RebuildOpFinished to close.
  if (!finishedSuccessfully) return;
  ProgramRebuildHost& host = *state.host;
  ReportWindow* window = host.reportWindow();
  const QString displayName =
      QString::fromStdString(host.reportDiskName().empty() ? operation->BSDName() : host.reportDiskName());
  ReportDetailIndexClass* index = host.reportIndex();
  // A report whose index has no entries counts as nothing to save, so the user gets the plain
  // completion alert. The null tests come first, because the window and the index may both be
  // absent.
  const bool unsaved = window != nullptr && !window->ReportSaved() && index != nullptr && index->GetEntryCount() > 0;
  if (!unsaved) {
    host.CloseReportWindow();
    Alert::PlixAlert(2503, {displayName});
    return;
  }
  if (!BootedFromRHDMissingSupportForBuildSDK()) {
    // Only the answer 1000 saves; any other closes the window without saving. With no cached rows,
    // just the summary part is saved.
    if (Alert::PlixAlert(2509, {displayName}) == 1000)
      window->SaveReport(window->CacheRowCount() > 0 ? kWholeReportPart : kSummaryPart);
    host.CloseReportWindow();
    return;
  }
  if (drive == nullptr) {
    WriteLogMessage("Report save param error. (%d)\n", -50);
    return;
  }
  char mountPoint[1024] = {};
  // On such a system the user is not asked: the report goes straight onto the rebuilt volume. If
  // that is not mounted, nothing is written and the window closes all the same.
  if (IsDeviceMounted(drive->BSDName().c_str()) &&
      GetMountPoint(drive->BSDName().c_str(), mountPoint, sizeof(mountPoint)) == 0 && mountPoint[0] != '\0') {
    WriteLogMessage("Forced to autosave the report. (%s)\n", mountPoint);
    const QLocale locale;
    const QDateTime now = QDateTime::currentDateTime();
    const QString date = locale.toString(now.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                         locale.toString(now.time(), QLocale::ShortFormat);
    const QString path = AutosaveReportPath(QString::fromUtf8(mountPoint),
                                            QCoreApplication::translate("Rebuilds", "Brindlewick Report "), date);
    // WritePlainTextReport logs its own failure, so only success is logged here. It reads from the
    // window, which therefore closes afterwards.
    if (WritePlainTextReport(window, path))
      WriteLogMessage("Finished report autosave (%s)\n", path.toUtf8().constData());
  }
  host.CloseReportWindow();
}

bool PlixAppController::WritePlainTextReport(ReportWindow* window, const QString& path) {
  ProgramRebuildHost& host = *Rebuilds().host;
  if (window == nullptr) return false;
  const QString summary = window->SummaryView() ? window->SummaryView()->toPlainText() : QString();
  // The index and log belong to the host's current report window. Any other window is written with
  // its summary and no detail rows.
  ReportDetailIndexClass* index = window == host.reportWindow() ? host.reportIndex() : nullptr;
  MessageLogClass* log = window == host.reportWindow() ? host.reportLog() : nullptr;
  const ReportType type = host.reportType() == 2 ? ReportType::kWrapperRepair : ReportType::kRebuild;
  const QString diskName = QString::fromStdString(host.reportDiskName());
  const std::vector<ReportEntryRef> rows = index ? ReportEntryRows(index) : std::vector<ReportEntryRef>{};
  QString why;
  // The leading colons reach the free function, which this method's own name would otherwise hide.
  // It is given the row count and asks for each row's text by number.
  const bool written = ::WritePlainTextReport(path, summary, rows.size(), [&](size_t row) {
    return RenderedRowText(type, log, index, diskName, nullptr, rows[row]);
  }, &why);
  if (!written) WriteLogMessage("Unable to create report file at %s\n", path.toUtf8().constData());
  return written;
}
