// The application controller: the one object that owns everything living for the whole run
// (the links to the servers and the daemon, the rights, the running long operation, the
// session's results, the timers) and the state start-up, idle processing and quitting read.
#pragma once
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>

#include "PolkitAuthorization.h"

class MainWindowController;
class DiskArbClass;
class PlixDaemonComm;
struct PlixServerComm;
class RebuildOperationClass;
struct PlixFileTestsComm;
class FileTestsOperationClass;
struct RebuildDiskImageRequest;
class QTimer;
class QAction;

// Tri-state cache bytes: a test made once.
inline constexpr uint8_t kTriNo = 0;
inline constexpr uint8_t kTriYes = 1;
inline constexpr uint8_t kTriUnknown = 2;

// The hidden Support menu's options.
struct SupportOptions {
  uint32_t flags = 0;
};

// The application's own process, as other processes know it.
struct ProcessSerialNumber {
  uint32_t highLongOfPSN = 0;
  uint32_t lowLongOfPSN = 0;
};

class PlixAppController : public QObject {
  Q_OBJECT
 public:
  // Registers itself as the shared controller.
  explicit PlixAppController(QObject* parent = nullptr);
  ~PlixAppController() override;

  // The registered instance, or null.
  static PlixAppController* SharedAppController();
  // The shared controller's cancel and skip requests (false without one); polled by the long
  // operations from their own threads.
  static bool UserRequestedCancel();
  static bool UserRequestedSkip();

  // The main bundle's "CFBundleName", else "Brindlewick".
  static QString AppName();
  // The main bundle's path.
  static std::string CreateAppBundlePath();

  // Busy: a rebuild or file test operation exists, or the server has tasks while no disk-image
  // rebuild and no drive-list build is in progress.
  bool IsBusy() const;
  bool IsOKToPerformIdleProcessing() const;

  bool InProcessOfQuitting() const { return !mContinueRunning; }
  // Quitting begins: continueRunning NO, then the application is asked to terminate.
  void QuitRunning();
  // The application's answer to a request to terminate: refused while busy (continueRunning
  // is set back to YES), allowed otherwise.
  bool ApplicationShouldTerminate();

  // Administrator rights for starting the helper at helperPath, asked once per run: 0 as root,
  // when rights exist or were granted; 2012 when no authorization could be made (pkexec or the
  // launcher missing); otherwise the request's status (the user's cancel included).
  int32_t GetRootPrivileges(const char* helperPath);
  AuthorizationData* authorization() const { return mAuthorization.get(); }
  // Frees the rights (quitting).
  void FreeAuthorization() { mAuthorization.reset(); }
  // The root launcher inside the main bundle.
  static std::string AuthLauncherPath();

  // Environment tests (cached in the tri-state fields).
  bool BootDiskIsLocked();
  bool AppDiskIsLocked();
  bool BootedFromDiscOrRHD();
  int32_t BootedFromZarvexDisc(bool* flag);

  // Accessors.
  MainWindowController* mainWindowController() const { return mMainWindowController; }
  const ProcessSerialNumber& psn() const { return mPSN; }
  PlixFileTestsComm* fileTestsServer() const { return mFileTestsServer; }
  FileTestsOperationClass* fileTestingObject() const { return mFileTestingObject; }
  void setFileTestingObject(FileTestsOperationClass* object) { mFileTestingObject = object; }
  RebuildOperationClass* rebuilderObject() const { return mRebuilderObject; }
  void setRebuilderObject(RebuildOperationClass* object) { mRebuilderObject = object; }
  bool waitingForIOReg() const { return mWaitingForIOReg; }
  void setWaitingForIOReg(bool value) { mWaitingForIOReg = value; }
  bool isRebuilding() const { return mIsRebuilding; }
  void setIsRebuilding(bool value) { mIsRebuilding = value; }
  bool isRebuildingDiskImage() const { return mIsRebuildingDiskImage; }
  void setIsRebuildingDiskImage(bool value) { mIsRebuildingDiskImage = value; }
  bool buildingDriveList() const { return mBuildingDriveList; }
  void setBuildingDriveList(bool value) { mBuildingDriveList = value; }
  bool initializationComplete() const { return mInitializationComplete; }
  void setInitializationComplete(bool value) { mInitializationComplete = value; }
  const QString& diskImagePath() const { return mDiskImagePath; }
  void setDiskImagePath(const QString& path) { mDiskImagePath = path; }
  bool fullScavengingMode() const { return mFullScavengingMode; }
  void setFullScavengingMode(bool value) { mFullScavengingMode = value; }
  bool dontAskRebuilding() const { return mDontAskRebuilding; }
  void setDontAskRebuilding(bool value) { mDontAskRebuilding = value; }
  bool extendedReportMode() const { return mExtendedReportMode; }
  void setExtendedReportMode(bool value) { mExtendedReportMode = value; }
  bool userChoseForceCase() const { return mUserChoseForceCase; }
  void setUserChoseForceCase(bool value) { mUserChoseForceCase = value; }
  bool forcedCaseIsInsensitive() const { return mForcedCaseIsInsensitive; }
  void setForcedCaseIsInsensitive(bool value) { mForcedCaseIsInsensitive = value; }
  bool skipRequested() const { return mSkipRequested; }
  void setSkipRequested(bool value) { mSkipRequested = value; }
  bool cancelRequested() const { return mCancelRequested; }
  bool disallowMounting() const { return mDisallowMounting; }
  void setDisallowMounting(bool value) { mDisallowMounting = value; }
  bool disallowReplacing() const { return mDisallowReplacing; }
  void setDisallowReplacing(bool value) { mDisallowReplacing = value; }
  QAction* printMenuItem() const { return mPrintMenuItem; }
  void setPrintMenuItem(QAction* item) { mPrintMenuItem = item; }
  bool deadOrDying() const { return mDeadOrDying; }
  void setDeadOrDying(bool value) { mDeadOrDying = value; }
  uint32_t rsBusyWithTask() const { return mRSBusyWithTask; }
  void setRSBusyWithTask(uint32_t count) { mRSBusyWithTask = count; }
  bool continueRunning() const { return mContinueRunning; }

  // ---- The program's half. Declared here, defined in app/ui/program (the program's library), so
  // the controller's state and rules above stay usable without the windows. Not slots: the program
  // connects them with lambdas.

  // Start-up: first-launch defaults, the fields' set-up, the start-up sequence and the helpers.
  // (app/ui/program/ControllerStartup.cpp)
  static void Initialize();
  void AwakeFromNib();
  void ApplicationDidFinishLaunching();
  int32_t CheckEnvironment();
  int32_t CheckLaunchConnectHelperProcesses();
  void FinishInitialization();
  // -- start-up additions
  // The fields' set-up: the log, the message queue, the process's own number, the disk
  // arbitration session (raises App Error 2000 or 2019).
  void Init();
  // The main window with its splash (made by the program before start-up runs).
  void SetMainWindowController(MainWindowController* controller);
  // What the rebuild server link asks of the application (the rebuild side's host); unset: a
  // plain one that answers the bundle, the cancel request, the drives and the preview disk.
  void SetRebuildLinkController(class ServerCommController* controller);
  // The splash's progress text, drawn at once and logged.
  void SetSplashScreenLabel(const QString& text);
  // The volume holding the application must honour ownership (App Error 2025 or 2026).
  void CheckAppVolumeOwnership();
  // Start and connect one helper each: 0, or the status of the step that failed.
  int32_t CheckForRebuildServer();
  int32_t CheckForFileTestsServer();
  int32_t CheckForDaemon();
  // Asks a preview browser left from an earlier run to quit quietly.
  void CheckForAbandonedHelperProcesses();

  // The application object's side: menus and their validation, preview checks, the clean-up
  // after an abnormal exit, and quitting. (app/ui/program/ControllerQuit.cpp)
  void CheckForPreviewIconInSystemHierarchy();
  void CheckBundledPreviewKEXTPermissions();
  bool CheckAndHandleSystemBlockedKEXT();
  void CleanupFromAbnormalExit();
  void ApplicationWillTerminate();
  // -- quitting additions

  // Idle watchdog and disk changes. (app/ui/program/ControllerWatchdog.cpp)
  void StartIdleProcessing();
  void StopIdleProcessing();
  void IdleTimer();
  void CheckForDiskChanges();
  void ResetDisksCheckTimer();
  void IoRegistryChanged(const char* className);
  void RebuildDisksTimer();
  int32_t BuildDriveList();
  QStringList GetAllBSDNames();
  QString FindBestDriveToHaveSelected(const QString& previousSelection, const QStringList& previousList);
  // -- watchdog additions

  // Rebuilds and disk-image rebuilds: observers, the rebuild thread, its end, session results.
  // (app/ui/program/ControllerRebuilds.cpp)
  void RegisterRebuildObservers();
  void RebuildDiskImage();
  void RemoveSessionResultsForDisk(const char* bsdName);
  // -- rebuild additions

  // The Support menu, partition-map repair and directory dumps. (app/ui/program/ControllerSupport.cpp)
  void RegisterSupportObservers();
  void SupportMenuItemChosen(QAction* item);
  bool ValidateSupportMenuItem(QAction* item);
  void CopySupportOptions(SupportOptions* options) const;
  void ClearSupportOptions();
  // -- support additions

  // Where the environment tests look (tests point them at a folder of their own).
  void SetEnvironmentPathsForTesting(const std::string& rootPath, const std::string& bootDiscMarkerPath);
  // Sets the cancel request (the Cancel tool; tests).
  void setCancelRequested(bool value) { mCancelRequested = value; }

 private:
  QAction* mPrintMenuItem = nullptr;
  MainWindowController* mMainWindowController = nullptr;
  bool mContinueRunning = true;
  uint8_t mBootedFromZarvexDisc = kTriUnknown;
  uint8_t mBootedFromDiscOrRHD = kTriUnknown;
  uint8_t mAppDiskLocked = kTriUnknown;
  uint8_t mBootDiskLocked = kTriUnknown;
  uint8_t mCanRebuildDiskImages = kTriUnknown;
  bool mWaitingForIOReg = false;
  bool mIsRebuilding = false;
  bool mIsRebuildingDiskImage = false;
  bool mBuildingDriveList = false;
  bool mInitializationComplete = false;
  bool mFullScavengingMode = false;
  bool mDontAskRebuilding = false;
  bool mExtendedReportMode = false;
  bool mUserChoseForceCase = false;
  bool mForcedCaseIsInsensitive = true;
  bool mSkipRequested = false;
  bool mCancelRequested = false;
  bool mDeadOrDying = false;
  bool mHandlingPelomarQuit = false;
  uint32_t mRSBusyWithTask = 0;
  ProcessSerialNumber mPSN;
  bool mDisallowMounting = false;
  bool mDisallowReplacing = false;
  uint32_t mDisksCheckTime = 0;
  uint32_t mAdditionalIOKitUpdates = 0;
  char mIOKitChangedClass[256] = {};
  DiskArbClass* mDiskArbObject = nullptr;
  PlixDaemonComm* mDaemonComm = nullptr;
  PlixServerComm* mRebuildServerComm = nullptr;
  RebuildOperationClass* mRebuilderObject = nullptr;
  PlixFileTestsComm* mFileTestsServer = nullptr;
  FileTestsOperationClass* mFileTestingObject = nullptr;
  RebuildDiskImageRequest* mDiskImageRebuildInfo = nullptr;
  QStringList mSessionResults;
  QTimer* mIdleProcessingTimer = nullptr;
  double mIdleProcessingTimerInterval = 20.0;
  bool mIdleProcessing = false;
  QTimer* mRebuildDisksTimer = nullptr;
  SupportOptions mSupportOptions;
  AuthorizationRef mAuthorization;
  std::string mAuthRightsValue;  // the helper path the rights were asked for
  uint32_t mAuthFlags = 0;
  QString mDiskImagePath;

  // ---- Fields of the program's half (each block belongs to the file named above).
  // -- start-up fields
  class ServerCommController* mRebuildLinkController = nullptr;

  // -- quitting fields

  // -- watchdog fields

  // -- rebuild fields

  // -- support fields

  std::string mRootPath = "/";
  std::string mBootDiscMarkerPath = "/private/.bkrev";
};
