// The main window as a person meets it, under the offscreen platform: the splash and the first
// tool, tool swaps and their window resizes, the banner, the toolbar over drive records and a
// real mounted loop volume, Alt, the hidden keys, the disk tools' hooks and the saved frame.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QThread>
#include <QProgressBar>
#include <QScreen>
#include <QSettings>

#include "BannerView.h"
#include "DOIManager.h"
#include "DriveList.h"
#include "SupportOptionsWindowController.h"
#include "LoopDevice.h"
#include "MainWindowController.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

// Qt allows one application object per process, so an existing one is reused. The platform
// variable has to be set before construction, when the platform plugin is chosen. The object is
// deliberately not deleted and lives until the process ends.
QApplication* TestApplication() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // QApplication keeps referring to argc and argv for its whole life, so they are static; locals
  // would dangle once this function returned.
  static int argc = 1;
  static char name[] = "mainwindow_tests";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);
}

// A hosted tool of a given size with a settable selection.
class SizedTool : public MainWindowTool {
 public:
  // The view is made without a parent and its size is fixed here, because the tests compute the
  // expected window growth from these sizes.
  SizedTool(const QString& name, QSize size) : mView(new QWidget) {
    mView->setObjectName(name);
    mView->resize(size);
  }
  // The tool owns its view. Deleting a widget takes it out of its parent, so the tool must go
  // before the parent destroys its children, or the view would be deleted twice.
  ~SizedTool() override { delete mView; }
  QWidget* View() override { return mView; }
  QString SelectedBSDName() const override { return mSelected; }
  // mKnown starts empty, so the tool refuses every name until a test fills it. An accepted name
  // goes through Select, so the observer hears of it just as for a selection by hand.
  bool SelectDriveWithBSDName(const QString& name) override {
    if (!mKnown.contains(name)) return false;
    Select(name);
    return true;
  }
  void DrivePopupAction() override { ++refreshes; }
  void SetSelectionObserver(std::function<void()> observer) override { mObserver = std::move(observer); }
  void SetRebuildButtonTitle(const QString& title) override { rebuildTitle = title; }
  void StartDriveListSpinner() override { spinning = true; }
  void StopDriveListSpinner() override { spinning = false; }
  // Stands in for a person choosing a drive, and doesn't consult mKnown. The name is stored before
  // the observer runs, so an observer that asks for the selection gets the new one.
  void Select(const QString& name) {
    mSelected = name;
    if (mObserver) mObserver();
  }

  QStringList mKnown;
  QString rebuildTitle = kPlainRebuildTitle;
  int refreshes = 0;
  bool spinning = false;

 private:
  QWidget* mView;
  QString mSelected;
  std::function<void()> mObserver;
};

// What the window asked its environment and disk tools to do. The hooks only record, so nothing is
// really launched, beeped or unmounted through them.
struct Calls {
  int beeps = 0, rescans = 0, bestDrive = 0;
  QStringList launched, info, unmount, eject;
};

// The hooks capture the fixture and read its fields at each call. A test changes a flag first and
// then causes an update, since assigning the field tells the window nothing.
class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    // Keeps animated resizes short, because the tests compare the frame straight after a swap.
    MainWindowController::SetAnimationMilliseconds(1);
    MainWindowEnvironment env;
    env.isActive = [this] { return active; };
    env.initializationComplete = [this] { return started; };
    env.isBusy = [this] { return busy; };
    env.rescanDisks = [this] { ++calls.rescans; };
    env.findBestDrive = [this] { ++calls.bestDrive; };
    env.previewBrowserPath = [this] { return previewPath; };
    env.textViewerPath = [this] { return textViewerPath; };
    env.launch = [this](const QString& path) {
      calls.launched << path;
      return true;
    };
    env.beep = [this] { ++calls.beeps; };
    // A single name is ejectable by name. Other names therefore need a drive record before Eject
    // is enabled.
    env.ejectableOrExternal = [](const QString& name) { return name == QLatin1String("sdx"); };
    env.frameSettingsFile = QString::fromStdString(dir / "frame.ini");
    window = std::make_unique<MainWindowController>(env);
    // Directory and Files share a size so that a swap between them needs no resize. Hardware is
    // 120 taller, the difference the resize test expects.
    auto directory = std::make_unique<SizedTool>("directoryView", QSize(500, 300));
    auto files = std::make_unique<SizedTool>("filesView", QSize(500, 300));
    auto hardware = std::make_unique<SizedTool>("hardwareView", QSize(500, 420));
    // The plain pointers are taken before ownership moves into the window. They stay usable until
    // TearDown resets the window.
    directoryTool = directory.get();
    filesTool = files.get();
    hardwareTool = hardware.get();
    window->InitViews(std::move(directory), std::move(files), std::move(hardware));
    // Only the do-functions are set. Leaving the can-functions empty refuses nothing; a later test
    // adds one that does.
    MainWindowDiskTools tools;
    tools.doInfo = [this](const QString& name) { calls.info << name; };
    tools.doUnmount = [this](const QString& name) { calls.unmount << name; };
    tools.doEject = [this](const QString& name) { calls.eject << name; };
    window->SetDiskTools(tools);
    window->show();
  }
  void TearDown() override {
    // The window goes while the fields its hooks capture still exist. The drive list is shared by
    // the whole process, so it is emptied for the next test.
    window.reset();
    DisposeDriveList();
  }

  bool Enabled(const QString& identifier) const { return window->GetToolbarItem(identifier)->isEnabled(); }
  QString UnmountLabel() const { return window->GetToolbarItem(kUnmountToolIdentifier)->text(); }
  // Sends the event straight to the window, so no keyboard focus is needed and the handler has
  // finished on return. Alt gets no release here and would stay down; PressAlt and ReleaseAlt make
  // that pair explicit.
  void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(window.get(), &press);
    QKeyEvent release(QEvent::KeyRelease, key, key == Qt::Key_Alt ? Qt::NoModifier : modifiers);
    if (key != Qt::Key_Alt) QApplication::sendEvent(window.get(), &release);
  }
  void PressAlt() {
    // The modifiers describe the keyboard after the event, as Qt reports them: Alt is set on the
    // press and gone on the release.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    QApplication::sendEvent(window.get(), &press);
  }
  void ReleaseAlt() {
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &release);
  }
  // Kept beside the test run's other files for a person to look at.
  void KeepGrab(const char* name) {
    const QString folder = QDir::tempPath() + QStringLiteral("/brindlewick-test-pictures/mainwindow");
    QDir().mkpath(folder);
    window->grab().save(folder + QLatin1Char('/') + QLatin1String(name));
  }

  // A directory for each test, so a frame saved by one test can't position the window of another.
  bwtest::TempDir dir;
  bool active = true, started = true, busy = false;
  QString previewPath, textViewerPath;
  Calls calls;
  std::unique_ptr<MainWindowController> window;
  SizedTool* directoryTool = nullptr;
  SizedTool* filesTool = nullptr;
  SizedTool* hardwareTool = nullptr;
};

}  // namespace

TEST_F(MainWindowFixture, TheSplashStaysUntilAToolIsChosenAndUnknownIndexesDoNothing) {
  window->SetSplashVersion(QStringLiteral("Version 5.2 <b>"));
  window->SetSplashProgress(QStringLiteral("Scanning for disks\u2026"));
  EXPECT_EQ(window->SplashVersionLabel()->text(), QStringLiteral("Version 5.2 <b>"));
  // The version text contains markup on purpose: plain format shows "<b>" as typed, where
  // automatic detection could turn it into bold.
  EXPECT_EQ(window->SplashVersionLabel()->textFormat(), Qt::PlainText);
  // A progress bar whose minimum and maximum are both 0 shows a busy indicator instead of a
  // percentage.
  EXPECT_EQ(window->SplashProgressSpinner()->maximum(), 0);  // turning
  EXPECT_EQ(window->CurrentTool(), MainTool::kNone);
  EXPECT_TRUE(window->SelectedBSDName().isEmpty());
  KeepGrab("splash.png");

  // These are the indexes just outside the three tools. The window must neither change tool nor
  // throw the splash away.
  for (int index : {3, -1}) {
    window->SelectTool(index);
    EXPECT_EQ(window->CurrentTool(), MainTool::kNone) << index;
    EXPECT_NE(window->SplashVersionLabel(), nullptr) << index;
  }

  window->SelectTool(0);
  EXPECT_EQ(window->CurrentTool(), MainTool::kDirectory);
  EXPECT_EQ(window->CurrentView(), directoryTool->View());
  EXPECT_TRUE(window->GetToolbarItem(kDirectoryToolIdentifier)->isChecked());
  // The splash accessors return null once the first tool is shown, so code that updates the splash
  // later has to check them.
  EXPECT_EQ(window->SplashVersionLabel(), nullptr);
  EXPECT_EQ(window->SplashProgressLabel(), nullptr);
  EXPECT_EQ(window->SplashProgressSpinner(), nullptr);
  // A drive tool picks its best drive and refreshes; the Hardware tool does neither.
  EXPECT_EQ(calls.bestDrive, 1);
  EXPECT_EQ(directoryTool->refreshes, 1);
  // Goes through the toolbar action instead of SelectTool, so the click's connection is covered as
  // well.
  window->GetToolbarItem(kHardwareToolIdentifier)->trigger();
  EXPECT_EQ(window->CurrentTool(), MainTool::kHardware);
  EXPECT_EQ(calls.bestDrive, 1);
  EXPECT_FALSE(directoryTool->View()->isVisible());
  EXPECT_TRUE(hardwareTool->View()->isVisible());
}

TEST_F(MainWindowFixture, SwapsToEqualTallerAndOffScreenViewsKeepTheTopEdge) {
  window->SelectTool(0);
  window->move(40, 60);
  QRect before = window->frameGeometry();
  // Counts are compared from here on, because showing the first tool may already have resized the
  // window.
  int resizes = window->ResizeCount();

  // Equal size: no resize at all.
  window->SelectTool(1);
  EXPECT_EQ(window->ResizeCount(), resizes);
  EXPECT_EQ(window->frameGeometry(), before);

  // Taller: the window grows downwards by the difference.
  window->SelectTool(2);
  EXPECT_EQ(window->ResizeCount(), resizes + 1);
  EXPECT_FALSE(window->LastResizePlan().firstMove.has_value());
  EXPECT_EQ(window->frameGeometry().top(), before.top());
  // The Hardware view is 420 high and the Directory view 300, so the frame must grow by exactly
  // 120.
  EXPECT_EQ(window->frameGeometry().height(), before.height() + 120);
  EXPECT_EQ(hardwareTool->View()->geometry(), QRect(QPoint(0, 0), QSize(500, 420)));
  KeepGrab("hardware-tool.png");

  // Back to the shorter view, then the taller one with the window low on the screen: it moves
  // up first and ends inside the available area.
  window->SelectTool(0);
  const QRect available = window->screen()->availableGeometry();
  // Leaves the bottom edge 11 pixels above the last available row, since bottom() is the last row
  // inside a rectangle. Growing by 120 would then run 109 pixels past it, which forces the first
  // move.
  window->move(40, available.bottom() - window->frameGeometry().height() - 10);
  before = window->frameGeometry();
  window->SelectTool(2);
  const WindowResizePlan& plan = window->LastResizePlan();
  ASSERT_TRUE(plan.firstMove.has_value());
  // The grown window fits the screen, so the first move changes the position only. A shorter first
  // frame belongs to windows that would be taller than the screen.
  EXPECT_EQ(plan.firstMove->height(), before.height());
  EXPECT_LT(plan.firstMove->top(), before.top());
  EXPECT_EQ(window->frameGeometry(), plan.finalFrame);
  EXPECT_TRUE(available.contains(window->frameGeometry())) << window->frameGeometry().y();
  EXPECT_EQ(window->frameGeometry().height(), before.height() + 120);
}

TEST_F(MainWindowFixture, BannersFollowTheirNotificationsAndResizeOnce) {
  window->SelectTool(0);
  const QRect before = window->frameGeometry();
  NotificationCenter& center = NotificationCenter::Default();
  // The banner is checked on the very next statement, so the notification has to be handled before
  // PostNotification returns.
  center.PostNotification({MainWindowBanner::kShowWarningNotification, nullptr,
                           {{MainWindowBanner::kTextKey, QStringLiteral("Speed reduced by lack of memory")}}});
  ASSERT_TRUE(window->BannerIsDisplayed());
  BannerView* banner = window->Banner();
  EXPECT_EQ(banner->BannerType(), kBannerWarning);
  EXPECT_EQ(banner->BannerTextField()->text(), QStringLiteral("Speed reduced by lack of memory"));
  EXPECT_EQ(banner->BannerTextField()->palette().color(QPalette::WindowText), QColor(Qt::black));
  // The window grows by the banner's own height, so the tool view moves down without losing any of
  // its size.
  const int grown = before.height() + banner->height();
  EXPECT_EQ(window->frameGeometry().height(), grown);
  EXPECT_EQ(window->frameGeometry().top(), before.top());
  // The banner is a strip above the tool view.
  EXPECT_EQ(banner->geometry().top(), 0);
  EXPECT_EQ(directoryTool->View()->geometry().top(), banner->height());
  KeepGrab("warning-banner.png");

  // A second banner changes type and text only; markup from a disk name stays text.
  const int resizes = window->ResizeCount();
  center.PostNotification({MainWindowBanner::kShowCriticalNotification, nullptr,
                           {{MainWindowBanner::kTextKey, QStringLiteral("Speed reduced by disk malfunction: 7 <b>x</b>")}}});
  // Reads the pointer taken before the second notification: the same banner object is reused, so
  // neither the window nor the layout changes.
  EXPECT_EQ(banner->BannerType(), kBannerCritical);
  EXPECT_EQ(banner->BannerTextField()->textFormat(), Qt::PlainText);
  EXPECT_EQ(banner->BannerTextField()->palette().color(QPalette::WindowText), QColor(Qt::white));
  EXPECT_EQ(window->ResizeCount(), resizes);
  EXPECT_EQ(window->frameGeometry().height(), grown);
  const QImage painted = banner->grab().toImage();
  EXPECT_EQ(painted.pixelColor(painted.width() / 2, 2).red(), 170);  // the critical fill, below the black edge
  KeepGrab("critical-banner.png");

  // The colours of each type, unknown types included.
  EXPECT_EQ(BannerView::FillColor(kBannerWarning), QColor::fromRgbF(0.89f, 0.77f, 0.25f, 1.0f));
  // An unknown type falls back to a fully transparent fill and black text instead of taking the
  // colours of a known type.
  EXPECT_EQ(BannerView::FillColor(7).alpha(), 0);
  EXPECT_EQ(BannerView::TextColor(7), QColor(Qt::black));

  center.PostNotification({MainWindowBanner::kHideNotification, nullptr, {}});
  EXPECT_FALSE(window->BannerIsDisplayed());
  EXPECT_EQ(window->frameGeometry(), before);
  EXPECT_EQ(directoryTool->View()->geometry().top(), 0);
  const int afterHide = window->ResizeCount();
  // Hiding with no banner shown must be a no-op. Taking the banner's height off a second time
  // would leave the window too short.
  center.PostNotification({MainWindowBanner::kHideNotification, nullptr, {}});
  EXPECT_EQ(window->ResizeCount(), afterHide);
  EXPECT_EQ(window->frameGeometry(), before);
}

TEST_F(MainWindowFixture, TheToolbarFollowsStateSelectionAndRecords) {
  // Cleared before the tool is chosen, so the toolbar worked out by SelectTool already sees an
  // application that is still starting.
  started = false;
  window->SelectTool(0);
  for (const QString& id : {kDirectoryToolIdentifier, kFilesToolIdentifier, kHardwareToolIdentifier,
                            kInfoToolIdentifier, kUnmountToolIdentifier, kEjectToolIdentifier})
    EXPECT_FALSE(Enabled(id)) << id.toStdString();
  started = true;

  // No drive list: Info off; Eject asks by name.
  directoryTool->Select(QStringLiteral("sdx"));
  EXPECT_TRUE(Enabled(kDirectoryToolIdentifier));
  EXPECT_FALSE(Enabled(kInfoToolIdentifier));
  EXPECT_FALSE(Enabled(kUnmountToolIdentifier));
  EXPECT_TRUE(Enabled(kEjectToolIdentifier));

  // Records built here: an unmounted HFS Plus volume, an Apple File System volume, and a
  // FileVault name with no record.
  DriveInfoClass* hfs = DriveInfoClass::InitAndAppend("Mac HD");
  // No device has this made-up name, so the volume reads as not mounted and the label becomes
  // kMountLabel. The record belongs to the drive list, which TearDown disposes.
  ASSERT_TRUE(hfs->SetBSDName("bwtestmw9p1"));
  hfs->mFlags = kDriveHFSPlus;
  hfs->mAttributes = kDriveAttributeEjectable;
  DriveInfoClass* apfs = DriveInfoClass::InitAndAppend("Data");
  ASSERT_TRUE(apfs->SetBSDName("bwtestmw9p2"));
  apfs->mFlags = kDriveAPFSVolume | kDriveNotMounted;

  directoryTool->Select(QStringLiteral("bwtestmw9p1"));
  EXPECT_TRUE(Enabled(kInfoToolIdentifier));
  EXPECT_TRUE(Enabled(kUnmountToolIdentifier));
  EXPECT_EQ(UnmountLabel(), kMountLabel);
  EXPECT_EQ(window->GetToolbarItem(kUnmountToolIdentifier)->property("imageName").toString(), kMountImage);
  EXPECT_TRUE(Enabled(kEjectToolIdentifier));
  directoryTool->Select(QStringLiteral("bwtestmw9p2"));
  EXPECT_FALSE(Enabled(kInfoToolIdentifier));
  EXPECT_FALSE(Enabled(kEjectToolIdentifier));
  directoryTool->Select(QStringLiteral("File Vault 0"));
  EXPECT_TRUE(Enabled(kInfoToolIdentifier));
  EXPECT_FALSE(Enabled(kUnmountToolIdentifier));

  // The disk tools get the selected name; a refusing can-function disables its tool.
  directoryTool->Select(QStringLiteral("bwtestmw9p1"));
  // A disabled QAction ignores trigger(), so the single entry in each list also shows that the
  // three items were enabled.
  window->GetToolbarItem(kInfoToolIdentifier)->trigger();
  window->GetToolbarItem(kUnmountToolIdentifier)->trigger();
  window->GetToolbarItem(kEjectToolIdentifier)->trigger();
  EXPECT_EQ(calls.info, QStringList{QStringLiteral("bwtestmw9p1")});
  EXPECT_EQ(calls.unmount, QStringList{QStringLiteral("bwtestmw9p1")});
  EXPECT_EQ(calls.eject, QStringList{QStringLiteral("bwtestmw9p1")});
  MainWindowDiskTools refusing;
  // All three do-functions are present and do nothing, so the refusing canEject is the one reason
  // for Eject to go off while Info stays on.
  refusing.doInfo = refusing.doUnmount = refusing.doEject = [](const QString&) {};
  refusing.canEject = [](const QString&) { return false; };
  window->SetDiskTools(refusing);
  EXPECT_FALSE(Enabled(kEjectToolIdentifier));
  EXPECT_TRUE(Enabled(kInfoToolIdentifier));
  // Without a do-function an item has nothing to run, so it is disabled even though the selected
  // drive would allow it.
  window->SetDiskTools({});
  EXPECT_FALSE(Enabled(kInfoToolIdentifier));

  // Going inactive disables everything again.
  active = false;
  // Nothing announces the change of the flag, so the window has to be told to work the toolbar out
  // again.
  window->UpdateToolbarState();
  EXPECT_FALSE(Enabled(kDirectoryToolIdentifier));

  // Selecting a drive by name: the Files tool first, then the Directory tool, remembered.
  active = true;
  window->SelectTool(1);
  // Only the Directory tool knows the name. The Files tool is current but refuses, so the window
  // has to go on to the next tool.
  directoryTool->mKnown = {QStringLiteral("bwtestmw9p1")};
  EXPECT_TRUE(window->SelectDriveWithBSDName(QStringLiteral("bwtestmw9p1")));
  EXPECT_EQ(directoryTool->SelectedBSDName(), QStringLiteral("bwtestmw9p1"));
  char remembered[128] = {};
  GetRememberedBSDName(remembered);
  EXPECT_STREQ(remembered, "bwtestmw9p1");
  EXPECT_FALSE(window->SelectDriveWithBSDName(QStringLiteral("nothere")));
  // The remembered name is kept for the whole process and TearDown doesn't touch it, so it is
  // cleared here.
  SetRememberedBSDName(nullptr);
}

TEST_F(MainWindowFixture, DriveListChangesBusyStateSheetAndSaving) {
  window->SelectTool(0);
  DriveInfoClass* hfs = DriveInfoClass::InitAndAppend("Mac HD");
  ASSERT_TRUE(hfs->SetBSDName("bwtestmw8p1"));
  hfs->mAttributes = kDriveAttributeEjectable;
  directoryTool->Select(QStringLiteral("bwtestmw8p1"));
  EXPECT_TRUE(Enabled(kEjectToolIdentifier));
  // The list is rebuilt without the drive: the toolbar follows at once.
  DisposeDriveList();
  // The window learns of the new list from this notification alone. The name is then looked up by
  // the hook, which accepts just "sdx", so Eject goes off.
  NotificationCenter::Default().PostNotification({kDriveListChangedNotification, nullptr, {}});
  EXPECT_FALSE(Enabled(kEjectToolIdentifier));
  EXPECT_FALSE(Enabled(kInfoToolIdentifier));

  // Busy and idle reach the Directory view from any thread, only while it is current.
  std::unique_ptr<QThread> worker(QThread::create([this] { window->ShowApplicationBusy(); }));
  worker->start();
  // Waiting makes sure the call was made before the thread object is destroyed. The spinner itself
  // is turned by an event queued for the window's thread, hence processEvents before the check.
  worker->wait();
  QCoreApplication::processEvents();
  EXPECT_TRUE(directoryTool->spinning);
  window->ShowApplicationIdle();
  QCoreApplication::processEvents();
  EXPECT_FALSE(directoryTool->spinning);
  window->SelectTool(1);
  window->ShowApplicationBusy();
  QCoreApplication::processEvents();
  // The Files tool is current now, so the busy state must not reach the Directory view, even
  // though that view still exists.
  EXPECT_FALSE(directoryTool->spinning);
  EXPECT_FALSE(window->CanSaveDocument());
  window->SelectTool(2);
  EXPECT_TRUE(window->CanSaveDocument());

  // The Support options sheet: one at a time, modal to the window, gone when dismissed.
  QMenuBar menuBar;
  window->ShowSupportOptionsSheet(&menuBar, [](int) {});
  SupportOptionsWindowController* sheet = window->SupportOptionsSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->parentWidget(), window.get());
  // A second request while the sheet is up must leave the first one in place; the pointer
  // comparison would catch a replacement.
  window->ShowSupportOptionsSheet(&menuBar, [](int) {});
  EXPECT_EQ(window->SupportOptionsSheet(), sheet);
  sheet->CancelButton()->click();
  // The dismissed sheet is deleted later by an event. No event loop runs in the test, so the
  // deferred deletions are delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window->SupportOptionsSheet(), nullptr);
}

TEST_F(MainWindowFixture, HiddenKeysRescanLaunchOrBeep) {
  window->SelectTool(0);
  Key(Qt::Key_R, Qt::ControlModifier);
  Key(Qt::Key_R);
  Key(Qt::Key_F9);
  // Three keys but one rescan: plain R and F9 are swallowed, which also means no beep.
  EXPECT_EQ(calls.rescans, 1);
  EXPECT_EQ(calls.beeps, 0);

  // Programs that do not exist on this system: a beep each, nothing started.
  for (int key : {Qt::Key_F3, Qt::Key_F4, Qt::Key_F7}) Key(key);
  EXPECT_EQ(calls.beeps, 3);
  EXPECT_TRUE(calls.launched.isEmpty());

  // F6 without the preview browser beeps; with it, starts it. F10 does nothing without a
  // text viewer.
  previewPath = QString::fromStdString(dir / "missing");
  // The path is set but no such file exists in the fresh directory, so a beep has to come before
  // any launch, the fourth in all.
  Key(Qt::Key_F6);
  EXPECT_EQ(calls.beeps, 4);
  // Any existing program will do, because the launch hook records the path and runs nothing.
  previewPath = QStringLiteral("/bin/true");
  textViewerPath = QString();
  Key(Qt::Key_F6);
  Key(Qt::Key_F10);
  EXPECT_EQ(calls.launched, QStringList{QStringLiteral("/bin/true")});
  // F6 launched and F10 had an empty path, so neither beeped. An empty viewer path is silent,
  // unlike a missing preview browser.
  EXPECT_EQ(calls.beeps, 4);
  textViewerPath = QStringLiteral("/bin/true");
  Key(Qt::Key_F10);
  EXPECT_EQ(calls.launched.size(), 2);
}

TEST_F(MainWindowFixture, TheFrameIsSavedUnderTheWindowNameAndRestored) {
  window->move(123, 77);
  QCoreApplication::processEvents();
  const QPoint saved = window->frameGeometry().topLeft();
  // A separate settings object reads the file itself, so the check covers the stored key and value
  // and not just the window's memory.
  QSettings file(QString::fromStdString(dir / "frame.ini"), QSettings::IniFormat);
  EXPECT_EQ(file.value(QStringLiteral("MainWindow/Frame")).toPoint(), saved);
  MainWindowEnvironment env;
  env.isActive = [] { return false; };
  env.frameSettingsFile = QString::fromStdString(dir / "frame.ini");
  // The second window is made while the first still exists, so the position must have been written
  // at the move and not when the window closes.
  MainWindowController again(env);
  // For a top-level window pos() includes the frame, so it can be compared with the top left of
  // frameGeometry().
  EXPECT_EQ(again.pos(), saved);
}

// Alt over a real mounted volume: "Unmount" becomes "Force Unmount" only while not busy.
TEST_F(MainWindowFixture, AltForcesUnmountOfAMountedLoopVolumeUnlessBusy) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.ext4")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.ext4 missing";
  const std::string image = dir / "volume.img";
  ASSERT_EQ(bwtest::RunCommand({"truncate", "-s", "8M", image}).exitCode, 0);
  // -F is needed because the image is a regular file, which mkfs.ext4 would otherwise question.
  ASSERT_EQ(bwtest::RunCommand({"mkfs.ext4", "-q", "-F", image}).exitCode, 0);
  bwtest::LoopDevice loop(image);
  const std::string mountPoint = dir / "mnt";
  ASSERT_EQ(bwtest::RunCommand({"mkdir", mountPoint}).exitCode, 0);
  ASSERT_EQ(mount(loop.Path().c_str(), mountPoint.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);
  // Declared after the loop device and the directory, so it is destroyed first: the volume is
  // unmounted before its device is released and its mount point removed. It also runs when an
  // ASSERT leaves the test early.
  struct Unmount {
    std::string path;
    // A lazy unmount detaches the volume even if something still has it open, so cleanup doesn't
    // depend on the window being idle.
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmountLater{mountPoint};

  DriveInfoClass* record = DriveInfoClass::InitAndAppend("Loop Volume");
  // The record takes the loop device's real name, so its mounted state comes from the system and
  // not from a flag set here.
  ASSERT_TRUE(record->SetBSDName(loop.Name()));
  record->mAttributes = kDriveAttributeEjectable;
  window->SelectTool(0);
  directoryTool->Select(QString::fromStdString(loop.Name()));
  EXPECT_TRUE(Enabled(kUnmountToolIdentifier));
  EXPECT_EQ(UnmountLabel(), kUnmountLabel);
  EXPECT_EQ(window->GetToolbarItem(kUnmountToolIdentifier)->property("imageName").toString(), kUnmountImage);

  // Set before the key is pressed, because the titles are decided when the Alt event arrives.
  busy = true;
  PressAlt();
  EXPECT_EQ(UnmountLabel(), kUnmountLabel);
  EXPECT_EQ(directoryTool->rebuildTitle, kPlainRebuildTitle);
  ReleaseAlt();

  busy = false;
  PressAlt();
  EXPECT_EQ(UnmountLabel(), kForceUnmountLabel);
  EXPECT_EQ(directoryTool->rebuildTitle, kCustomRebuildTitle);
  // The disk action ends with plain titles.
  window->GetToolbarItem(kUnmountToolIdentifier)->trigger();
  // The window is still busy-free and Alt was never released, so the plain titles checked below
  // come from the action itself and not from a key event.
  EXPECT_EQ(calls.unmount, QStringList{QString::fromStdString(loop.Name())});
  EXPECT_EQ(UnmountLabel(), kUnmountLabel);
  EXPECT_EQ(directoryTool->rebuildTitle, kPlainRebuildTitle);
}
