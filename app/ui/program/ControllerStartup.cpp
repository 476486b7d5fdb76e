// The controller's start-up: first-launch defaults, the fields' set-up, the start-up sequence
// from the main window's splash to the first idle tick, and the helper processes it starts
// (administrator rights, the two servers, the daemon).
#include <QApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <csignal>
#include <cstring>
#include <memory>

#include "DaemonLink.h"
#include "host/DiskArbClass.h"
#include "host/MediaRegistry.h"
#include "DiskQueries.h"
#include "DOIManager.h"
#include "DriveIconDB.h"
#include "DriveInfoClass.h"
#include "DriveList.h"
#include "FileSystemFacts.h"
#include "LoginItem.h"
#include "MainWindowController.h"
#include "MediaNotifications.h"
#include "WatchdogLinks.h"
#include "PlixFileTestsComm.h"
#include "PlixPreferences.h"
#include "PlixServerComm.h"
#include "PreferenceDomain.h"
#include "ProcessSelf.h"
#include "RebuildLinkTarget.h"
#include "RunLoop.h"
#include "app/core/Alert.h"
#include "app/core/AppException.h"
#include "app/core/BKApplication.h"
#include "app/core/PlixAppController.h"
#include "app/core/QFMessageQueue.h"
#include "common/Environment.h"
#include "common/MainBundle.h"
#include "common/ProcessUtils.h"
#include "core/Log.h"
#include "core/MemoryPool.h"
#include "host/MountTable.h"
#include "host/PreferenceKeys.h"

namespace {

// The application's own signature and the preview browser's.
constexpr uint32_t kStartupOwnSignature = FourCharCode("BKrX");
constexpr uint32_t kStartupPreviewBrowserSignature = FourCharCode("Pelo");

constexpr char kStartupBundleIdentifier[] = "com.zarvex.Brindlewick";
constexpr char kStartupFileTestsServerName[] = "BrindlewickFileTestsServer";

// The rebuild server link's view of the controller until the rebuild side gives its own: the
// bundle, the cancel request, the drives and the preview disk; messages for an operation and a
// finish record are dropped (no operation can run before the rebuild side is in place).
class StartupLinkController final : public ServerCommController {
 public:
  RebuildLinkTarget* RebuilderObject() override { return nullptr; }
  std::string CreateAppBundlePath() override { return PlixAppController::CreateAppBundlePath(); }
  void RebuildOpFinished(const uint8_t*, size_t length) override {
    WriteLogMessage("A rebuild's finish record of %zu bytes came with no rebuild running\n", length);
  }
  bool UserRequestedCancel() override { return PlixAppController::UserRequestedCancel(); }
  DriveInfoClass* FindDriveByBSDName(const std::string& bsdName) override {
    return ::FindDriveByBSDName(bsdName.c_str());
  }
  bool PreviewDiskExists() override { return ::PreviewDiskExists(); }
};

StartupLinkController& StartupDefaultLinkController() {
  static StartupLinkController controller;
  return controller;
}

// Whether the user typed "d" while the splash showed (the Directory Optimization Index is then
// off for the session). Watches the application's key presses during start-up.
class SplashKeyWatch final : public QObject {
 public:
  bool typedD = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->text().contains(QLatin1Char('d'), Qt::CaseInsensitive) || key->key() == Qt::Key_D) typedD = true;
    }
    return QObject::eventFilter(watched, event);
  }
};

// Turns the main run loop for a while in the default mode.
void StartupTurnMainRunLoop(double seconds) { RunLoopRunInMode(kRunLoopDefaultMode, seconds, false); }

}  // namespace

void PlixAppController::Initialize() {
  std::string identifier = MainBundleInfoString("CFBundleIdentifier");
  if (identifier.empty()) identifier = kStartupBundleIdentifier;
  PreferenceDomain domain(identifier);
  // A file that exists, readable or not, is the user's: its keys are never filled in again.
  if (domain.Load() != PreferenceFileState::kMissing) return;
  domain.SetBoolean(prefkeys::kHWCheckAutomatically, true);
  domain.SetInteger(prefkeys::kHWCheckFrequency, 2);
  domain.SetBoolean(prefkeys::kHWCheckNotifyByAlert, true);
  domain.SetBoolean(prefkeys::kHWCheckNotifyByEmail, false);
  domain.SetBoolean(prefkeys::kHWCheckNotifyByAppleScript, false);
  domain.SetBoolean(prefkeys::kHWCheckNotifyByTextMessage, false);
  std::string error;
  if (!domain.Synchronize(&error))
    WriteLogMessage("Could not write the first-launch preferences: %s\n", EscapeLogText(error.c_str()).c_str());
}

void PlixAppController::Init() {
  // A recovery or installer system logs to the shared file, any other to the system log (with
  // the process ID, on the console and on standard error).
  InitLog("Brindlewick");
  WriteLogMessage("Brindlewick application launched...\n");
  if (StatusCode status = CreateGlobalMessageQueue(); status != 0) RAISE_APP_ERROR(2000, status);
  // The process itself stands for its serial number here.
  mPSN.highLongOfPSN = 0;
  mPSN.lowLongOfPSN = static_cast<uint32_t>(CurrentProcessID());
  mDiskArbObject = new DiskArbClass;
  if (StatusCode status = mDiskArbObject->Init(); status != 0) RAISE_APP_ERROR(2019, status);
}

void PlixAppController::AwakeFromNib() {
  if (BootedFromRHDMissingSupportForBuildSDK()) gUseAlertPanel.store(true);
  if (!BootedFromDiscOrRHD()) {
    if (int32_t status = PlixPreferences::convertPre50Preferences(); status != 0)
      WriteLogMessage("Legacy preferences not converted (%d)\n", status);
  }
  RegisterRebuildObservers();
  // The rebuild server's messages (a rebuild's end among them) reach the rebuilds' host.
  SetRebuildLinkController(RebuildServerController());
  RegisterSupportObservers();
  // Without a session bus the helpers' ready notices, the preview browser's quitting notice and
  // the quit request to a preview browser cannot travel: said once, the program goes on.
  if (!ProcessUtils::ObserveProcessInitializationComplete())
    WriteLogMessage("No session bus: the preview browser cannot be driven from this program\n");
}

void PlixAppController::SetMainWindowController(MainWindowController* controller) {
  mMainWindowController = controller;
}

void PlixAppController::SetRebuildLinkController(ServerCommController* controller) {
  mRebuildLinkController = controller;
}

void PlixAppController::SetSplashScreenLabel(const QString& text) {
  // Logged too: the splash is the only word of progress a start without a screen leaves.
  WriteLogMessage("Splash: %s\n", EscapeLogText(text.toUtf8().constData()).c_str());
  if (!mMainWindowController) return;
  mMainWindowController->SetSplashProgress(text);
  if (QLabel* label = mMainWindowController->SplashProgressLabel()) label->repaint();
}

void PlixAppController::ApplicationDidFinishLaunching() {
  SplashKeyWatch keys;
  qApp->installEventFilter(&keys);
  struct RemoveWatch {
    SplashKeyWatch* watch;
    ~RemoveWatch() { qApp->removeEventFilter(watch); }
  } removeWatch{&keys};

  // The window was made and shown by main(); one turn lets it draw.
  StartupTurnMainRunLoop(1.0);
  std::string version = MainBundleInfoString("CFBundleShortVersionString");
  if (!version.empty() && mMainWindowController) {
    const QString text = QCoreApplication::translate("Startup", "Version: %1").arg(QString::fromStdString(version));
    WriteLogMessage("Splash version: %s\n", EscapeLogText(text.toUtf8().constData()).c_str());
    mMainWindowController->SetSplashVersion(text);
    if (QLabel* label = mMainWindowController->SplashVersionLabel()) label->repaint();
  }
  CheckEnvironment();
  SetSplashScreenLabel(QStringLiteral("Authorizing…"));
  // Child-termination stays the default: the links reap the helpers they started and watch
  // them by their process IDs, which an automatic reaping would hand to other processes.
  std::signal(SIGCHLD, SIG_DFL);
  if (mMainWindowController) {
    mMainWindowController->raise();
    mMainWindowController->activateWindow();
  }
  CheckLaunchConnectHelperProcesses();
  // Quitting already (the rights were refused): nothing more is set up. The tool views would
  // reach for helpers that were never started and report that as an error of their own.
  if (InProcessOfQuitting()) return;
  CheckAppVolumeOwnership();
  if (int16_t status = SetSystemTextEncoding(); status != 0) RAISE_APP_ERROR(2000, status);
  if (int32_t status = StartDiskChangeNotifications(); status != 0) RAISE_APP_ERROR(2000, status);
  if (!BootDiskIsLocked()) UpdateLoginItemState();
  if (keys.typedD) {
    DOIManager::SetEnabled(false);
    WriteLogMessage("DOI disabled\n");
  }
  FinishInitialization();
  if (mMainWindowController) {
    mMainWindowController->InitViews();
    mInitializationComplete = true;
    if (QProgressBar* spinner = mMainWindowController->SplashProgressSpinner()) spinner->hide();
    mMainWindowController->SelectTool(0);
    mMainWindowController->activateWindow();
  } else {
    mInitializationComplete = true;
  }
  WriteLogMessage("Start-up complete\n");
}

int32_t PlixAppController::CheckEnvironment() {
  if (ProcessUtils::CheckForDuplicateProcesses(kStartupOwnSignature, static_cast<int32_t>(mPSN.lowLongOfPSN)))
    RAISE_APP_ERROR(2004, 0);
  return 0;
}

void PlixAppController::CheckAppVolumeOwnership() {
  const std::string bundle = CreateAppBundlePath();
  if (bundle.empty()) return;
  FileSystemFacts facts;
  if (GetFileSystemFacts(bundle.c_str(), &facts) != 0 || facts.mountSource.empty()) return;
  char bsdName[kBSDNameSize] = {};
  if (GetBSDNameFromMountSource(facts.mountSource.c_str(), bsdName) != 0 || bsdName[0] == '\0') return;
  if (!IsOwnershipIgnored(bsdName)) return;
  uint32_t signature = 0;
  bool isHFS = false, isHFSPlus = false, caseSensitive = false;
  GetMountedVolumeFormat(bsdName, &signature, &isHFS, &isHFSPlus, &caseSensitive);
  if (isHFS || isHFSPlus) RAISE_APP_ERROR(2025, 2025);
  RAISE_APP_ERROR(2026, 2026);
}

int32_t PlixAppController::CheckForRebuildServer() {
  if (mRebuildServerComm) RAISE_APP_ERROR(2000, -50);
  ServerCommOptions options;
  options.bundlePath = CreateAppBundlePath();
  return StartRebuildServerLink(mRebuildLinkController ? mRebuildLinkController : &StartupDefaultLinkController(),
                                options, true);
}

int32_t PlixAppController::CheckForFileTestsServer() {
  if (mFileTestsServer) RAISE_APP_ERROR(2000, -50);
  SetFileTestsBundlePath(CreateAppBundlePath());
  // A user's start goes through the privileged launcher with the rights already granted; the
  // launcher knows the server by its name only.
  SetFileTestsUserLauncher([this](const FileTestsAuthorization&, const std::string&,
                                  const std::vector<std::string>& arguments, int32_t* serverPid) -> int32_t {
    if (!mAuthorization) return kFTLinkParamErr;
    return AuthorizationExecuteWithPrivileges(mAuthorization.get(), kStartupFileTestsServerName, arguments, serverPid);
  });
  return StartFileTestsServerLink(true);
}

int32_t PlixAppController::CheckForDaemon() {
  if (mDaemonComm) RAISE_APP_ERROR(2000, -50);
  SetSplashScreenLabel(QStringLiteral("Starting services…"));
  DaemonLinkSettings settings;
  settings.appDiskIsLocked = [this] { return AppDiskIsLocked(); };
  settings.bootedFromDiscOrRHD = [this] { return BootedFromDiscOrRHD(); };
  // A daemon the watchdog starts again gets the same settings.
  SetWatchdogDaemonSettings(settings);
  mDaemonComm = new PlixDaemonComm(std::move(settings));
  StatusCode status = mDaemonComm->Start();
  if (status != 0) {
    mDaemonComm->Stop();
    delete mDaemonComm;
    mDaemonComm = nullptr;
  }
  return status;
}

void PlixAppController::CheckForAbandonedHelperProcesses() {
  if (!ProcessUtils::IsAppRunning(kStartupPreviewBrowserSignature)) return;
  // Quit without posting the quitting notice.
  ProcessUtils::SendAppleEvent(FourCharCode("ZPCl"), FourCharCode("ZPQt"), kStartupPreviewBrowserSignature, 0,
                               QVariant(false), FourCharCode("SndN"));
}

int32_t PlixAppController::CheckLaunchConnectHelperProcesses() {
  try {
    CheckForAbandonedHelperProcesses();
    if (InProcessOfQuitting()) return 0;
    int32_t status = CheckForRebuildServer();
    if (status != 0 && !InProcessOfQuitting()) RAISE_APP_ERROR(status, 2016);
    if (!InProcessOfQuitting()) {
      status = CheckForFileTestsServer();
      if (status != 0 && !InProcessOfQuitting()) RAISE_APP_ERROR(status, 2016);
    }
    if (!InProcessOfQuitting()) {
      status = CheckForDaemon();
      if (status != 0 && !InProcessOfQuitting()) RAISE_APP_ERROR(status, 2015);
    }
    return status;
  } catch (const AppException& e) {
    mContinueRunning = false;
    mDeadOrDying = true;
    throw BKApplication::ValidateException(e, __LINE__);
  } catch (const std::exception& e) {
    mContinueRunning = false;
    mDeadOrDying = true;
    throw BKApplication::ValidateForeignException(e.what(), __LINE__);
  }
}

void PlixAppController::FinishInitialization() {
  try {
    CheckForPreviewIconInSystemHierarchy();
    if (InProcessOfQuitting()) return;
    CheckBundledPreviewKEXTPermissions();
    if (!CheckAndHandleSystemBlockedKEXT()) RAISE_APP_ERROR(2035, 0);
    SetSplashScreenLabel(QStringLiteral("Scanning for disks…"));
    bool fromDisc = false;
    BootedFromZarvexDisc(&fromDisc);
    const bool slowStart = fromDisc || BootDiskIsLocked();
    if (slowStart) {
      for (int test = 0; test < 15 && !IsIORegistrySettled(false); ++test) StartupTurnMainRunLoop(1.0);
      StartupTurnMainRunLoop(1.0);
    }
    gCheckMemory = slowStart;
    CleanupFromAbnormalExit();
    if (GetDriveList().empty()) BuildDriveList();
    DriveIconDB::Shared().Build();
    LogMemoryStatistics();
    StartIdleProcessing();
  } catch (const AppException& e) {
    BKApplication::ReportException(BKApplication::ValidateException(e, __LINE__));
  } catch (const std::exception& e) {
    BKApplication::ReportException(BKApplication::ValidateForeignException(e.what(), __LINE__));
  }
}
