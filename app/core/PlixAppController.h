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
  // Starts one server on a new link (its field set), for start-up and the watchdog alike:
  // the program is located, the rights asked for (a refusal is logged and quits quietly) and
  // the server started. atStartUp shows the splash's steps. 0, or the failed step's status.
  int32_t StartRebuildServerLink(class ServerCommController* controller, const struct ServerCommOptions& options,
                                 bool atStartUp);
  int32_t StartFileTestsServerLink(bool atStartUp);

  // The application object's side: menus and their validation, preview checks, the clean-up
  // after an abnormal exit, and quitting. (app/ui/program/ControllerQuit.cpp)
  void CheckForPreviewIconInSystemHierarchy();
  void CheckBundledPreviewKEXTPermissions();
  bool CheckAndHandleSystemBlockedKEXT();
  void CleanupFromAbnormalExit();
  void ApplicationWillTerminate();
  // -- quitting additions
  // Whether a preview disk is published (the media registry; a test may answer in its place).
  bool PreviewDiskPresent() const;
  void SetPreviewDiskQueryForTesting(bool (*query)()) { mPreviewDiskQuery = query; }
  // Tests start no helpers after the clean-up's wait: this runs in their place.
  void SetHelperStartForTesting(int32_t (*start)(PlixAppController*)) { mHelperStartForTesting = start; }
  // Disposes of the three helper links in their order (rebuild server, file tests server,
  // daemon), deleting each and clearing its field: at quit, and before the helpers are
  // started again.
  void DisposeHelperLinks();
  // Gives the controller links made elsewhere (tests); it then owns and disposes of them.
  void AdoptHelperLinksForTesting(PlixServerComm* server, PlixFileTestsComm* fileTests, PlixDaemonComm* daemon) {
    mRebuildServerComm = server;
    mFileTestsServer = fileTests;
    mDaemonComm = daemon;
  }
  PlixServerComm* rebuildServerLink() const { return mRebuildServerComm; }
  PlixDaemonComm* daemonLink() const { return mDaemonComm; }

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
  // Disposes of the link of a rebuild server that is gone and starts a new one as it was
  // started; raises when it cannot (the application is then dead).
  void RestartLostRebuildServer(const char* attemptLine);
  // Starts watching the media (the device manager's events, kernel uevents included): every
  // batch of changes reaches IoRegistryChanged on this run loop. 0, or the watch's status.
  int32_t StartDiskChangeNotifications();
  // Whether the encrypted-volume list may be fetched for disk-image rebuilds: decided once per
  // run, NO after the rebuild server reported an I/O error.
  bool CanRebuildDiskImagesForDriveList();
  // The helper links the watchdog keeps alive and starts again (tests hand in links of their
  // own; start-up sets the fields itself). Quitting disposes of them.
  void AdoptHelperLinks(PlixServerComm* rebuildServer, PlixFileTestsComm* fileTestsServer, PlixDaemonComm* daemon);
  PlixServerComm* watchedRebuildServerLink() const { return mRebuildServerComm; }
  PlixFileTestsComm* watchedFileTestsServerLink() const { return mFileTestsServer; }
  PlixDaemonComm* watchedDaemonLink() const { return mDaemonComm; }

  // Rebuilds and disk-image rebuilds: observers, the rebuild thread, its end, session results.
  // (app/ui/program/ControllerRebuilds.cpp)
  void RegisterRebuildObservers();
  void RebuildDiskImage();
  void RemoveSessionResultsForDisk(const char* bsdName);
  // -- rebuild additions
  // The rebuild server link's controller and the rebuild operation's host (start-up gives it to
  // the link), and the application's part of the file tests host (given to the Files view).
  class ServerCommController* RebuildServerController();
  class FileTestsHost* ApplicationFileTestsHost();
  // "RebuildDiskNotification": starts the rebuild of that device (main thread).
  void RebuildDiskNotificationHandler(const struct Notification& notification);
  // The rebuild thread's body.
  void RunRebuildInBackground(class DriveInfoClass* drive);
  // The end of a rebuild, on the main thread: the server's finish record (hasData false: none).
  void RebuildOpFinished(const uint8_t* data, size_t length, bool hasData);
  void ReportWindowClosing(const void* window);
  void SkipRebuildStepToolAction();
  void CancelRebuildToolAction();
  void PreviewAppQuittingHandler();
  void KillFileTestOp(const void* operation);
  void HideMainWindow();
  void UpdateSessionResultsForCompletedRebuild();
  int32_t ResultCodeOfDrive(const class DriveInfoClass* drive, bool* hadResultCode);
  void PromptForUnsavedReportAfterRebuild(class DriveInfoClass* drive);
  // The report window's report as plain text at path; false (logged) when it cannot be written.
  bool WritePlainTextReport(class ReportWindow* window, const QString& path);
  // Whether a preview disk of a rebuild still exists.
  bool PreviewDiskExists();
  // Disk images: the chosen image's rebuild and its preparation.
  void RebuildImageChosen(const QString& imagePath);
  int32_t HandleRebuildDiskImage(const QString& imagePath);
  int32_t PrepareDiskImageForRebuild(RebuildDiskImageRequest* request);
  int32_t GetDiskImageStatePriorToRebuild(RebuildDiskImageRequest* request);
  bool CanRebuildDiskImages();
  const RebuildDiskImageRequest* diskImageRebuildInfo() const { return mDiskImageRebuildInfo; }
  // Whether the rebuild thread is still inside the operation.
  bool RebuildThreadRunning() const;
  // The results of the drives rebuilt in this run.
  const class RebuildSessionResults& RebuildResults();
  // The rebuilds' state (made on first use).
  struct RebuildState& Rebuilds();

  // The Support menu, partition-map repair and directory dumps. (app/ui/program/ControllerSupport.cpp)
  void RegisterSupportObservers();
  void SupportMenuItemChosen(QAction* item);
  bool ValidateSupportMenuItem(QAction* item);
  void CopySupportOptions(SupportOptions* options) const;
  void ClearSupportOptions();
  // -- support additions
  // The notifications of the Support menu being shown or removed: each clears the options.
  void SupportMenuShownNotificationHandler();
  void SupportMenuRemovedNotificationHandler();
  // What a Support option item added to menuBar does when chosen (the item with that tag).
  void SupportOptionChosen(class QMenuBar* menuBar, int tag);
  // The two switches; item may be null (the server is still told about mounting).
  void DisallowMountingOfDisks(QAction* item);
  void DisallowReplacingOfRebuiltfDisks(QAction* item);
  // The repairs of the disk selected in the Directory view; their status (alerts shown).
  int32_t WriteNewMBRToDevice();
  int32_t ReplaceGPMFromBackupGPM();
  // A dump of the selected disk chosen through a save panel, and the request itself.
  int32_t DumpDirParts(uint32_t sectionFlags, const QString& defaultName, const QString& title,
                       const QString& prompt);
  int32_t DumpDirPartsWait(uint32_t sectionFlags, const class QUrl& destination, uint32_t maxBytesPerWrite,
                           const char* bsdName);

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
  bool (*mPreviewDiskQuery)() = nullptr;
  int32_t (*mHelperStartForTesting)(PlixAppController*) = nullptr;

  // -- watchdog fields
  // The repeating idle timer and the one-shot drive-list timer, on the main run loop's clock.
  std::shared_ptr<class RunLoopTimer> mIdleRunLoopTimer;
  std::shared_ptr<class RunLoopTimer> mRebuildDisksRunLoopTimer;

  // -- rebuild fields
  std::shared_ptr<struct RebuildState> mRebuildState;

  // -- support fields
  uint64_t mSupportShownObserver = 0;
  uint64_t mSupportRemovedObserver = 0;

  std::string mRootPath = "/";
  std::string mBootDiscMarkerPath = "/private/.bkrev";
};
