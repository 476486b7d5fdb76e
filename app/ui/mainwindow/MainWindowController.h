// The application's main window: a splash page while the application starts, then one of three
// tool views (Directory, Files, Hardware) chosen from the toolbar, which also carries the disk
// tools "Info", "Unmount" and "Eject". A banner line above the tool view announces critical
// conditions and warnings. Tool swaps fade the views and resize the window keeping its top
// edge. Main thread only, except ShowApplicationBusy/Idle.
#pragma once
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "MainWindowRules.h"
#include "SupportOptionsWindowController.h"
#include "MainWindowTool.h"
#include "FileTestsViewController.h"
#include "common/NotificationCenter.h"

namespace Ui {
class MainWindow;
}
class BannerView;
class QAction;
class QActionGroup;
class QLabel;
class QProgressBar;
class QToolBar;
class QMenuBar;
class HardwareViewController;
class AppDirectoryViewHost;
class DirectoryViewController;

// The notifications that show and hide the banner; the message text is the "BannerText" entry
// of the user info (the posters' own headers name the same strings).
namespace MainWindowBanner {
inline const QString kShowCriticalNotification = QStringLiteral("ShowCriticalBannerNotification");
inline const QString kShowWarningNotification = QStringLiteral("ShowWarningBannerNotification");
inline const QString kHideNotification = QStringLiteral("HideBannerNotification");
inline const QString kTextKey = QStringLiteral("BannerText");
}  // namespace MainWindowBanner

class DriveInfoClass;

// What the window asks of the rest of the application. Every absent entry takes the running
// application's answer.
struct MainWindowEnvironment {
  std::function<bool()> isActive;                // the application is the active one
  std::function<bool()> initializationComplete;  // start-up has finished
  std::function<bool()> isBusy;                  // a long operation runs
  std::function<void()> rescanDisks;             // Ctrl+R
  std::function<void()> findBestDrive;           // picks the drive a drive tool shows first
  std::function<QString()> previewBrowserPath;   // the preview browser's program, empty for none
  std::function<QString()> textViewerPath;       // the text viewer's program, empty for none
  std::function<bool(const QString&)> launch;    // starts a program detached; whether it started
  std::function<void()> beep;
  std::function<bool(const QString&)> ejectableOrExternal;
  // The Directory view's questions to the program: a drive's last rebuild result (whether one
  // is known), whether encrypted disk images can be rebuilt, and rebuilding one by its path.
  // Absent: no result is known, images cannot be rebuilt, and a request is only logged.
  std::function<bool(const DriveInfoClass&, int32_t*)> driveResultCode;
  std::function<bool()> canRebuildDiskImages;
  std::function<void(const std::string&)> rebuildDiskImage;
  // Where the window frame is kept; empty: the user's settings.
  QString frameSettingsFile;
  // The Files view's services; without an application part the view is not hosted.
  FilesViewServices filesServices;
};

// The Hardware view as a hosted tool (the view stays the caller's).
std::unique_ptr<MainWindowTool> MakeHardwareTool(HardwareViewController* view);

class MainWindowController : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindowController(MainWindowEnvironment environment = MainWindowEnvironment(), QWidget* parent = nullptr);
  ~MainWindowController() override;

  // The window's name: its .ui file's and the one its frame is saved under.
  static QString WindowName() { return QStringLiteral("MainWindow"); }

  // Takes the tool views (null: a plain placeholder). The window owns them.
  void InitViews(std::unique_ptr<MainWindowTool> directory, std::unique_ptr<MainWindowTool> files,
                 std::unique_ptr<MainWindowTool> hardware);
  // The same with the application's Directory and Hardware views (the window owns the Directory
  // view and answers its banner questions); the Files view, which needs the application's
  // file-test host, is a placeholder here.
  void InitViews();
  void SetDiskTools(MainWindowDiskTools tools);

  // Splash.
  QLabel* SplashVersionLabel() const { return mSplashVersionLabel; }
  QLabel* SplashProgressLabel() const { return mSplashProgressLabel; }
  QProgressBar* SplashProgressSpinner() const { return mSplashProgressSpinner; }
  void SetSplashVersion(const QString& text);
  void SetSplashProgress(const QString& text);

  // Tools.
  MainTool CurrentTool() const { return mCurrentTool; }
  QWidget* CurrentView() const { return mCurrentView; }
  MainWindowTool* Tool(MainTool tool) const;
  bool IsDirectoryViewCurrent() const { return mCurrentTool == MainTool::kDirectory; }
  bool IsFileTestsViewCurrent() const { return mCurrentTool == MainTool::kFiles; }
  bool IsHardwareViewCurrent() const { return mCurrentTool == MainTool::kHardware; }
  QString SelectedBSDName() const;
  bool SelectDriveWithBSDName(const QString& bsdName);
  // 0 Directory, 1 Files, 2 Hardware; anything else does nothing.
  void SelectTool(int index);

  // Toolbar.
  QToolBar* MainToolbar() const;
  QAction* GetToolbarItem(const QString& identifier) const;
  // Shows another toolbar in the main one's place (a tool's progress toolbar) / brings it back.
  void ReplaceMainToolbar(QToolBar* replacement);
  void RestoreMainToolbar();

  // Banner.
  bool BannerIsDisplayed() const { return mBannerIsDisplayed; }
  BannerView* Banner() const { return mBanner; }
  void ShowBanner(int type, const QString& text);
  void HideBanner();

  // The hidden Support options sheet over the window (opened from "Info" with Shift and Alt);
  // its options go to menuBar and chosen. The sheet while it is shown, else null.
  void ShowSupportOptionsSheet(QMenuBar* menuBar, SupportMenu::OptionChosen chosen);
  SupportOptionsWindowController* SupportOptionsSheet() const { return mSupportOptionsController; }
  // Saving is the Hardware view's (its results).
  bool CanSaveDocument() const { return IsHardwareViewCurrent(); }

  // What the last window resize did (tests and review) and how many ran.
  const WindowResizePlan& LastResizePlan() const { return mLastResizePlan; }
  int ResizeCount() const { return mResizeCount; }
  // Length of each fade and resize; 0 sets the end state at once.
  static void SetAnimationMilliseconds(int milliseconds);

 public slots:
  // Enables the toolbar items and labels the "Unmount" item from the application's state, the
  // current tool and the selected drive.
  void UpdateToolbarState();
  // Alt pressed or released (none after a disk action ends).
  void FlagsChanged(Qt::KeyboardModifiers modifiers);
  void ShowApplicationBusy();
  void ShowApplicationIdle();
  void SaveDocument();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void ToolAction(MainTool tool);
  void AnimateViewSwap(QWidget* newView);
  void Fade(QWidget* view, double from, double to);
  void AnimateWindowResize(int deltaWidth, int deltaHeight);
  void SetWindowFrame(const QRect& frame, bool animated);
  void LayOutContent();
  void InvalidateSplashIvars();
  void Launch(const QString& path);
  void Beep();
  void SaveFrame();
  void RestoreFrame();
  ToolbarFacts GatherToolbarFacts() const;

  MainWindowEnvironment mEnv;
  std::unique_ptr<Ui::MainWindow> mUi;
  std::unique_ptr<AppDirectoryViewHost> mDirectoryHost;
  std::unique_ptr<DirectoryViewController> mDirectoryController;
  std::unique_ptr<FileTestsViewController> mFilesController;
  std::unique_ptr<MainWindowTool> mTools[3];
  MainWindowDiskTools mDiskTools;
  QActionGroup* mToolGroup = nullptr;
  QPointer<QToolBar> mReplacementToolbar;
  QPointer<SupportOptionsWindowController> mSupportOptionsController;
  QLabel* mSplashVersionLabel = nullptr;
  QLabel* mSplashProgressLabel = nullptr;
  QProgressBar* mSplashProgressSpinner = nullptr;
  QWidget* mCurrentView = nullptr;
  MainTool mCurrentTool = MainTool::kNone;
  BannerView* mBanner = nullptr;
  bool mBannerIsDisplayed = false;
  bool mAltHeld = false;
  bool mRestoringFrame = false;
  WindowResizePlan mLastResizePlan;
  int mResizeCount = 0;
  NotificationCenter::Token mObservers[4] = {0, 0, 0, 0};
};
