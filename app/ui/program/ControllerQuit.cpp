// The controller's side of the application object: the preview checks, the clean-up after an
// abnormal exit, and quitting.
#include <QCoreApplication>

#include "ApplicationObject.h"
#include "DOIManager.h"
#include "DaemonLink.h"
#include "LoginItem.h"
#include "MainWindowController.h"
#include "MediaNotifications.h"
#include "PlixFileTestsComm.h"
#include "PlixServerComm.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "app/core/AppException.h"
#include "app/core/PlixAppController.h"
#include "common/Environment.h"
#include "core/Log.h"
#include "host/SystemVersion.h"

namespace {

// The clean-up's wait for a left-over preview disk: up to 12 rounds of 5 s.
constexpr int kPreviewWaitRounds = 12;
constexpr double kPreviewWaitRoundSeconds = 5.0;
// The extension manager's code for a load refused by the system's policy, and the status the
// server gives for the same.
constexpr int32_t kKextNotApproved = 27;
constexpr int32_t kKextRefusedByPolicy = static_cast<int32_t>(0xDC00801Bu);

QString QuitText(const char* text) { return QCoreApplication::translate("PlixAppController", text); }

void SetSplash(MainWindowController* window, const char* text) {
  if (window) window->SetSplashProgress(QuitText(text));
}

// The rebuild server answers its keep-alive, or start-up ends here.
void RequireRebuildServer() {
  if (!ServerCommPing(nullptr, nullptr)) {
    WriteLogMessage("Application service missing.\n");
    RAISE_APP_ERROR(2852, 2855);
  }
}

}  // namespace

bool PlixAppController::PreviewDiskPresent() const {
  return mPreviewDiskQuery ? mPreviewDiskQuery() : ::PreviewDiskExists();
}

void PlixAppController::CheckForPreviewIconInSystemHierarchy() {
  bool fromDisc = false;
  const int32_t status = BootedFromZarvexDisc(&fromDisc);
  if (status != 0) RAISE_APP_ERROR(2000, status);
  // Nothing of an earlier version is left in system folders here.
}

void PlixAppController::CheckBundledPreviewKEXTPermissions() {
  RequireRebuildServer();
  if (AppDiskIsLocked()) return;
  const std::string bundle = CreateAppBundlePath();
  if (bundle.empty()) return;
  const int32_t status = ServerCommFixKextPermissions(mRebuildServerComm, bundle.c_str());
  if (status != 0) WriteLogMessage("Error attempting to repair preview kext. Error: %ld\n", static_cast<long>(status));
}

bool PlixAppController::CheckAndHandleSystemBlockedKEXT() {
  RequireRebuildServer();
  if (BootedFromRecoveryHD()) return true;
  int order = 0;
  if (CompareOSVersion(10, 13, 0, &order) != 0 || order < 0) return true;
  SetSplash(mMainWindowController, "Checking system security…");
  const std::string kext = ApplicationObject::PreviewKextPath();
  if (kext.empty()) RAISE_APP_ERROR(2000, 0);
  const int32_t status = ServerCommTestLoadKext(mRebuildServerComm, kext.c_str());
  if (status == 0) {
    WriteLogMessage("Preview kext already approved.\n");
    return true;
  }
  if (status == kKextNotApproved || status == kKextRefusedByPolicy) {
    WriteLogMessage("Preview kext NOT user approved.\n");
    RAISE_APP_ERROR(2034, status);
  }
  WriteLogMessage("Unexpected kext load error: %d.\n", static_cast<int>(status));
  RAISE_APP_ERROR(2035, status);
}

void PlixAppController::CleanupFromAbnormalExit() {
  int rounds = 0;
  while (rounds < kPreviewWaitRounds && PreviewDiskPresent()) {
    if (rounds == 0) SetSplash(mMainWindowController, "Cleaning up…");
    RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(kPreviewWaitRoundSeconds), false);
    ++rounds;
  }
  if (PreviewDiskPresent()) RAISE_APP_ERROR(2009, 0);
  if (rounds == 0) return;
  // The links of the first start would refuse a second one: they go first, as before a
  // restart by the watchdog.
  DisposeHelperLinks();
  const int32_t status =
      mHelperStartForTesting ? mHelperStartForTesting(this) : CheckLaunchConnectHelperProcesses();
  if (status != 0 && !InProcessOfQuitting()) RAISE_APP_ERROR(status, 0);
}

void PlixAppController::DisposeHelperLinks() {
  if (mRebuildServerComm) {
    ServerCommDispose(mRebuildServerComm);
    delete mRebuildServerComm;
    mRebuildServerComm = nullptr;
  }
  if (mFileTestsServer) {
    FileTestsCommDispose(mFileTestsServer);
    delete mFileTestsServer;
    mFileTestsServer = nullptr;
  }
  if (mDaemonComm) {
    mDaemonComm->Stop();
    delete mDaemonComm;
    mDaemonComm = nullptr;
  }
}

void PlixAppController::ApplicationWillTerminate() {
  DOIManager::Shared().Suspend();
  StopIdleProcessing();
  mContinueRunning = false;
  if (mAuthorization) FreeAuthorization();
  // Nothing here reports an error: a login item that cannot be brought in line is logged.
  try {
    if (!BootDiskIsLocked()) UpdateLoginItemState();
  } catch (const AppException& exception) {
    WriteLogMessage("The login item was not updated: %s\n", EscapeLogText(exception.Description().c_str()).c_str());
  } catch (...) {
    WriteLogMessage("The login item was not updated.\n");
  }
  DisposeHelperLinks();
}
