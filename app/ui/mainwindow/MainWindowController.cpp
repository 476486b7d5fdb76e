// The main window: splash, tool hosting with fades and top-anchored resizes, the toolbar's
// state, the banner, the window frame and the hidden keys.
#include "MainWindowController.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSettings>
#include <QTabWidget>
#include <QThread>
#include <QToolBar>
#include <QVBoxLayout>

#include "BannerView.h"
#include "DirectoryViewController.h"
#include "DirectoryViewHost.h"
#include "HostedViews.h"
#include "DiskQueries.h"
#include "DriveList.h"
#include "HardwareViewController.h"
#include "common/MainBundle.h"
#include "app/core/PlixAppController.h"
#include "common/ProcessUtils.h"
#include "SmartDeviceList.h"
#include "SupportOptionsWindowController.h"
#include "DOIManager.h"
#include "ui_MainWindow.h"

namespace {

// Shared by each window in the process. In a visible window a tool swap runs a fade out, up to two
// frame moves and a fade in, one after another, so 200 means up to about 800 ms.
int gAnimationMilliseconds = 200;

// The Hardware view as a hosted tool.
class HardwareTool : public MainWindowTool {
 public:
  explicit HardwareTool(HardwareViewController* view) : mView(view) {}
  QWidget* View() override { return mView; }
  // An empty name is the answer for "no drive": the disk actions and GatherToolbarFacts test it
  // with isEmpty().
  QString SelectedBSDName() const override {
    const SmartDeviceRecord* device = mView ? mView->SelectedDeviceInfo() : nullptr;
    return device ? QString::fromStdString(device->wholeDiskBSDName) : QString();
  }
  // The tab is recognised by its page's object name, not by its index, so tabs can be reordered
  // freely, but renaming the page means changing this string too.
  QString SelectedTabIdentifier() const override {
    if (!mView || !mView->TabView()) return {};
    const QWidget* tab = mView->TabView()->currentWidget();
    return tab && tab->objectName() == QLatin1String("manualTabItem") ? kManualTabIdentifier : QString();
  }
  // Both controls report because both feed the toolbar: the popup decides SelectedBSDName and the
  // tab decides SelectedTabIdentifier. With mView as the context object, the connections end when
  // the view is destroyed.
  void SetSelectionObserver(std::function<void()> observer) override {
    if (!mView) return;
    QObject::connect(mView->TabView(), &QTabWidget::currentChanged, mView, [observer] { observer(); });
    QObject::connect(mView->DevicePopup(), &QComboBox::currentIndexChanged, mView, [observer] { observer(); });
  }

 private:
  // Not owned. The pointer turns null when the view is destroyed elsewhere, which is what the null
  // tests above rely on.
  QPointer<HardwareViewController> mView;
};

// A tool whose view is not part of this build: an empty page with its name.
class PlaceholderTool : public MainWindowTool {
 public:
  explicit PlaceholderTool(const QString& name) : mView(new QWidget) {
    mView->setObjectName(name + QStringLiteral("PlaceholderView"));
    auto* layout = new QVBoxLayout(mView);
    auto* label = new QLabel(name, mView);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    // The size must be set here, since AnimateViewSwap reads it from the still hidden view to work
    // out how far the window has to grow or shrink.
    mView->resize(480, 300);
  }
  // If a parent widget has already deleted the page, the QPointer is null and the delete does
  // nothing.
  ~PlaceholderTool() override { delete mView; }
  QWidget* View() override { return mView; }
  QString SelectedBSDName() const override { return {}; }

 private:
  QPointer<QWidget> mView;
};

// Plays the animation in a nested event loop, so the caller's next step starts after the end value
// is reached. User input is held back meanwhile, but timers, queued calls and repaints still run,
// so members may have changed on return.
void RunBlocking(QPropertyAnimation* animation) {
  QEventLoop loop;
  QObject::connect(animation, &QAbstractAnimation::finished, &loop, &QEventLoop::quit);
  animation->start();
  // An animation that ends inside start(), such as one of zero length, has already sent finished;
  // entering the loop then would wait for a signal that never comes.
  if (animation->state() != QAbstractAnimation::Stopped) loop.exec(QEventLoop::ExcludeUserInputEvents);
}

QString DefaultPreviewBrowserPath() {
  const std::string bundle = MainBundlePath() + "/Contents/Helpers/Brindlewick Preview.app";
  std::string executable = BundleInfoString(bundle, "CFBundleExecutable");
  if (executable.empty()) executable = "BrindlewickPreview";
  return QString::fromStdString(bundle + "/Contents/MacOS/" + executable);
}

}  // namespace

// Negative lengths count as 0, which makes Fade and SetWindowFrame skip the nested event loop as
// well.
void MainWindowController::SetAnimationMilliseconds(int milliseconds) { gAnimationMilliseconds = std::max(0, milliseconds); }

// The defaults are filled in first because later code calls these functions without testing them,
// beginning with UpdateToolbarState at the end of this constructor. Entries such as
// driveResultCode get no default here and are handed on as they are by InitViews.
MainWindowController::MainWindowController(MainWindowEnvironment environment, QWidget* parent)
    : QMainWindow(parent), mEnv(std::move(environment)), mUi(std::make_unique<Ui::MainWindow>()) {
  // The running application's answers for whatever the caller left out.
  if (!mEnv.isActive)
    mEnv.isActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
  // The application controller is looked up on each call, not once, so the window may be built
  // before it exists; until then start-up counts as unfinished.
  if (!mEnv.initializationComplete)
    mEnv.initializationComplete = [] {
      PlixAppController* app = PlixAppController::SharedAppController();
      return app && app->initializationComplete();
    };
  if (!mEnv.isBusy)
    mEnv.isBusy = [] {
      PlixAppController* app = PlixAppController::SharedAppController();
      return app && app->IsBusy();
    };
  if (!mEnv.rescanDisks) mEnv.rescanDisks = [] {};
  if (!mEnv.findBestDrive) mEnv.findBestDrive = [] {};
  if (!mEnv.previewBrowserPath) mEnv.previewBrowserPath = DefaultPreviewBrowserPath;
  if (!mEnv.textViewerPath) mEnv.textViewerPath = [] { return QString(); };
  if (!mEnv.launch)
    mEnv.launch = [](const QString& path) { return LaunchDetached(path.toLocal8Bit().constData()) == 0; };
  if (!mEnv.beep) mEnv.beep = [] { QApplication::beep(); };
  // The byte array keeps the converted name alive while both calls use its raw pointer.
  if (!mEnv.ejectableOrExternal)
    mEnv.ejectableOrExternal = [](const QString& name) {
      const QByteArray bsd = name.toUtf8();
      return IsEjectableOrExternal(FindWholeDiskEntry(bsd.constData()), bsd.constData());
    };

  mUi->setupUi(this);
  setObjectName(WindowName());
  mSplashVersionLabel = mUi->splashVersionLabel;
  mSplashProgressLabel = mUi->splashProgressLabel;
  mSplashProgressSpinner = mUi->splashProgressSpinner;
  // The splash page counts as the current view while mCurrentTool stays kNone, so the first tool
  // swap fades and resizes from it as from a tool's view.
  mCurrentView = mUi->splashView;
  // GatherToolbarFacts reads this property back, so it has to be set before the first
  // UpdateToolbarState below.
  mUi->Unmount->setProperty("imageName", kUnmountImage);

  mToolGroup = new QActionGroup(this);
  mToolGroup->setExclusive(true);
  for (QAction* action : {mUi->Directory, mUi->Files, mUi->Hardware}) mToolGroup->addAction(action);
  connect(mUi->Directory, &QAction::triggered, this, [this] { ToolAction(MainTool::kDirectory); });
  connect(mUi->Files, &QAction::triggered, this, [this] { ToolAction(MainTool::kFiles); });
  connect(mUi->Hardware, &QAction::triggered, this, [this] { ToolAction(MainTool::kHardware); });
  // Takes the address of the member function object, not a copy, because SetDiskTools usually
  // fills mDiskTools after these connections are made. An empty function or an empty name skips
  // the call, yet the toolbar is still refreshed.
  const auto diskAction = [this](const std::function<void(const QString&)>* tool) {
    return [this, tool] {
      const QString name = SelectedBSDName();
      if (*tool && !name.isEmpty()) (*tool)(name);
      // The action may have changed the drive and consumed Alt: plain titles, fresh state.
      FlagsChanged(Qt::NoModifier);
      UpdateToolbarState();
    };
  };
  connect(mUi->Info, &QAction::triggered, this, diskAction(&mDiskTools.doInfo));
  connect(mUi->Unmount, &QAction::triggered, this, diskAction(&mDiskTools.doUnmount));
  connect(mUi->Eject, &QAction::triggered, this, diskAction(&mDiskTools.doEject));

  mBanner = new BannerView(mUi->contentView);
  mBanner->hide();

  // Start-up: the spinner turns; the banner follows the notifications; the toolbar follows
  // the application's state and the drive list.
  mSplashProgressSpinner->setRange(0, 0);
  NotificationCenter& center = NotificationCenter::Default();
  QPointer<MainWindowController> self(this);
  mObservers[0] = center.AddObserver(MainWindowBanner::kShowCriticalNotification, nullptr, [self](const Notification& n) {
    if (self) self->ShowBanner(kBannerCritical, n.userInfo.value(MainWindowBanner::kTextKey).toString());
  });
  mObservers[1] = center.AddObserver(MainWindowBanner::kShowWarningNotification, nullptr, [self](const Notification& n) {
    if (self) self->ShowBanner(kBannerWarning, n.userInfo.value(MainWindowBanner::kTextKey).toString());
  });
  mObservers[2] = center.AddObserver(MainWindowBanner::kHideNotification, nullptr, [self](const Notification&) {
    if (self) self->HideBanner();
  });
  // A drive-list rebuild may free the selected record: check again on the main thread.
  mObservers[3] = center.AddObserver(kDriveListChangedNotification, nullptr, [self](const Notification&) {
    // In the window's own thread the update runs before the poster goes on. From another thread it
    // is queued, since widgets may be touched in their own thread only.
    if (self) QMetaObject::invokeMethod(self.data(), &MainWindowController::UpdateToolbarState,
                                        self->thread() == QThread::currentThread() ? Qt::DirectConnection
                                                                                   : Qt::QueuedConnection);
  });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainWindowController::UpdateToolbarState);

  mUi->contentView->setMinimumSize(mCurrentView->size());
  // The window has not been laid out yet, so the toolbar's height comes from its size hint: a 480
  // by 300 splash page with a toolbar hint of 60 gives a window of 480 by 360.
  resize(mCurrentView->width(), mCurrentView->height() + mUi->mainToolbar->sizeHint().height());
  LayOutContent();
  RestoreFrame();
  UpdateToolbarState();
}

// Observers go first, so that no notification reaches a window being torn down. The view on show
// is a child of the content widget, and Qt deletes children with their parent, so it is detached
// here for its owner to keep.
MainWindowController::~MainWindowController() {
  for (NotificationCenter::Token token : mObservers) NotificationCenter::Default().RemoveObserver(token);
  // The tools' views are the tools' own.
  for (auto& tool : mTools)
    if (tool && tool->View() && tool->View()->parent() == mUi->contentView) tool->View()->setParent(nullptr);
}

// Afterwards each of the three slots holds a tool, so code that selects one needs no separate case
// for a missing view. The views start hidden and get the content widget as parent when
// AnimateViewSwap first shows them.
void MainWindowController::InitViews(std::unique_ptr<MainWindowTool> directory, std::unique_ptr<MainWindowTool> files,
                                     std::unique_ptr<MainWindowTool> hardware) {
  mTools[0] = directory ? std::move(directory) : std::make_unique<PlaceholderTool>(kDirectoryToolIdentifier);
  mTools[1] = files ? std::move(files) : std::make_unique<PlaceholderTool>(kFilesToolIdentifier);
  mTools[2] = hardware ? std::move(hardware) : std::make_unique<PlaceholderTool>(kHardwareToolIdentifier);
  QPointer<MainWindowController> self(this);
  for (auto& tool : mTools) {
    tool->AttachToMainWindow(this);
    tool->SetSelectionObserver([self] {
      if (self) self->UpdateToolbarState();
    });
    if (QWidget* view = tool->View()) view->hide();
  }
}

std::unique_ptr<MainWindowTool> MakeHardwareTool(HardwareViewController* view) {
  return std::make_unique<HardwareTool>(view);
}

// The hooks are set before the controller is built on the host. The order of the members matters
// at the end: the tools are destroyed first, then the controllers they point to, then the host the
// Directory controller uses.
void MainWindowController::InitViews() {
  HardwareViewController* hardware = HardwareViewController::Shared();
  if (!hardware) hardware = new HardwareViewController;
  mDirectoryHost = std::make_unique<AppDirectoryViewHost>();
  mDirectoryHost->bannerIsDisplayedHook = [this] { return mBannerIsDisplayed; };
  mDirectoryHost->bannerTypeHook = [this] { return mBanner->BannerType(); };
  mDirectoryHost->resultCodeHook = mEnv.driveResultCode;
  mDirectoryHost->canRebuildDiskImagesHook = mEnv.canRebuildDiskImages;
  mDirectoryHost->rebuildDiskImageHook = mEnv.rebuildDiskImage;
  mDirectoryController = std::make_unique<DirectoryViewController>(mDirectoryHost.get());
  std::unique_ptr<MainWindowTool> files;
  // Without an application part files stays null, and the three-argument InitViews puts a
  // placeholder in its slot.
  if (mEnv.filesServices.application) {
    mFilesController = std::make_unique<FileTestsViewController>(this, mEnv.filesServices);
    files = MakeFilesTool(mFilesController.get());
  }
  InitViews(MakeDirectoryTool(mDirectoryController.get()), std::move(files), MakeHardwareTool(hardware));
}

void MainWindowController::SetDiskTools(MainWindowDiskTools tools) {
  mDiskTools = std::move(tools);
  UpdateToolbarState();
}

void MainWindowController::SetSplashVersion(const QString& text) {
  if (mSplashVersionLabel) mSplashVersionLabel->setText(text);
}

void MainWindowController::SetSplashProgress(const QString& text) {
  if (mSplashProgressLabel) mSplashProgressLabel->setText(text);
}

// Gives null for kNone and, before InitViews has run, for each tool, so callers test the result
// unless mCurrentTool already proves that the tool exists.
MainWindowTool* MainWindowController::Tool(MainTool tool) const {
  const int index = static_cast<int>(tool);
  return index >= 0 && index < 3 ? mTools[index].get() : nullptr;
}

QString MainWindowController::SelectedBSDName() const {
  MainWindowTool* tool = Tool(mCurrentTool);
  return tool ? tool->SelectedBSDName() : QString();
}

// The Files view is asked first, but only while it is current. Otherwise, or if it refuses, the
// Directory view is asked even when it is not on show, so true may refer to a hidden view. The
// name is remembered on success alone.
bool MainWindowController::SelectDriveWithBSDName(const QString& bsdName) {
  MainWindowTool* directory = Tool(MainTool::kDirectory);
  bool selected = false;
  if (mCurrentTool == MainTool::kFiles && Tool(MainTool::kFiles))
    selected = Tool(MainTool::kFiles)->SelectDriveWithBSDName(bsdName);
  if (!selected && directory) selected = directory->SelectDriveWithBSDName(bsdName);
  if (selected) SetRememberedBSDName(bsdName.toUtf8().constData());
  UpdateToolbarState();
  return selected;
}

void MainWindowController::SelectTool(int index) {
  const MainTool tool = ToolForIndex(index);
  // This test also guards the array access below, so it has to stay ahead of items[index].
  if (tool == MainTool::kNone) return;
  QAction* items[3] = {mUi->Directory, mUi->Files, mUi->Hardware};
  // setChecked does not send triggered, so ToolAction has to be called explicitly and runs once.
  items[index]->setChecked(true);
  ToolAction(tool);
}

// Choosing the current tool again does nothing. The old tool is told before its view fades. While
// the swap's nested event loops run, mCurrentTool still names the old tool; it changes once the
// new view is fully shown.
void MainWindowController::ToolAction(MainTool tool) {
  MainWindowTool* hosted = Tool(tool);
  if (!hosted || !hosted->View()) return;
  if (tool == mCurrentTool) return;
  if (MainWindowTool* old = Tool(mCurrentTool)) old->Deselected();
  InvalidateSplashIvars();
  AnimateViewSwap(hosted->View());
  mCurrentTool = tool;
  QAction* items[3] = {mUi->Directory, mUi->Files, mUi->Hardware};
  items[static_cast<int>(tool)]->setChecked(true);
  hosted->Selected();
  if (tool != MainTool::kHardware) {
    // The best drive is picked before the popup's action runs, so the action can work with that
    // choice. The Hardware view has its own device popup and skips both.
    mEnv.findBestDrive();
    hosted->DrivePopupAction();
  }
  UpdateToolbarState();
}

// The labels are children of the splash page, which the first swap deletes, and these are plain
// pointers. Clearing them before the swap makes progress texts that arrive during the fade
// harmless: the setters test for null.
void MainWindowController::InvalidateSplashIvars() {
  mSplashVersionLabel = nullptr;
  mSplashProgressLabel = nullptr;
  mSplashProgressSpinner = nullptr;
}

QToolBar* MainWindowController::MainToolbar() const { return mUi->mainToolbar; }

QAction* MainWindowController::GetToolbarItem(const QString& identifier) const {
  for (QAction* action : mUi->mainToolbar->actions())
    if (action->objectName() == identifier) return action;
  return nullptr;
}

// An earlier replacement is taken out first, so one at most is in place. removeToolBar hides a
// toolbar without deleting it, which is why the main one can come back later and why show() is
// needed after each addToolBar.
void MainWindowController::ReplaceMainToolbar(QToolBar* replacement) {
  if (!replacement || replacement == mReplacementToolbar) return;
  RestoreMainToolbar();
  removeToolBar(mUi->mainToolbar);
  addToolBar(Qt::TopToolBarArea, replacement);
  replacement->show();
  mReplacementToolbar = replacement;
}

void MainWindowController::RestoreMainToolbar() {
  if (!mReplacementToolbar) return;
  removeToolBar(mReplacementToolbar);
  mReplacementToolbar = nullptr;
  addToolBar(Qt::TopToolBarArea, mUi->mainToolbar);
  mUi->mainToolbar->show();
}

// ---- toolbar state and Alt

ToolbarFacts MainWindowController::GatherToolbarFacts() const {
  ToolbarFacts facts;
  facts.appActive = mEnv.isActive();
  facts.initializationComplete = mEnv.initializationComplete();
  facts.optionHeld = EffectiveOption(mAltHeld, mEnv.isBusy());
  facts.current = mCurrentTool;
  facts.selectedBSDName = SelectedBSDName();
  if (MainWindowTool* tool = Tool(mCurrentTool)) facts.selectedTabIdentifier = tool->SelectedTabIdentifier();
  facts.driveListExists = !GetDriveList().empty();
  const QByteArray name = facts.selectedBSDName.toUtf8();
  SetDriveFacts(&facts, facts.selectedBSDName.isEmpty() ? nullptr : FindDriveByBSDName(name.constData()));
  facts.ejectableOrExternal = mEnv.ejectableOrExternal;
  // The present label and image go in as facts and UpdateToolbarState writes the decision back to
  // the same action, so the action itself carries this state from one call to the next.
  facts.unmountLabel = mUi->Unmount->text();
  facts.unmountImage = mUi->Unmount->property("imageName").toString();
  return facts;
}

void MainWindowController::UpdateToolbarState() {
  const ToolbarFacts facts = GatherToolbarFacts();
  const ToolbarState state = DecideToolbarState(facts);
  for (QAction* action : {mUi->Directory, mUi->Files, mUi->Hardware}) action->setEnabled(state.toolsEnabled);
  const QString& name = facts.selectedBSDName;
  // A disk tool needs its action function, while a missing "can" function counts as yes: with
  // doEject set and canEject absent, "Eject" follows ejectEnabled alone. The "can" functions are
  // not called when the state already says no.
  const auto allowed = [&name](const std::function<void(const QString&)>& act,
                               const std::function<bool(const QString&)>& can) {
    return static_cast<bool>(act) && (!can || can(name));
  };
  mUi->Info->setEnabled(state.infoEnabled && allowed(mDiskTools.doInfo, mDiskTools.canInfo));
  mUi->Unmount->setEnabled(state.unmountEnabled && allowed(mDiskTools.doUnmount, mDiskTools.canUnmount));
  mUi->Eject->setEnabled(state.ejectEnabled && allowed(mDiskTools.doEject, mDiskTools.canEject));
  mUi->Unmount->setText(state.unmountLabel);
  mUi->Unmount->setProperty("imageName", state.unmountImage);
}

void MainWindowController::FlagsChanged(Qt::KeyboardModifiers modifiers) {
  // Stored first, because UpdateToolbarState at the end reads mAltHeld again through
  // GatherToolbarFacts. The label set below is likewise one of its inputs.
  mAltHeld = (modifiers & Qt::AltModifier) != 0;
  const bool option = EffectiveOption(mAltHeld, mEnv.isBusy());
  if (MainWindowTool* directory = Tool(MainTool::kDirectory)) directory->SetRebuildButtonTitle(RebuildTitleForOption(option));
  mUi->Unmount->setText(UnmountLabelForOption(mUi->Unmount->text(), option));
  UpdateToolbarState();
}

// The work is queued to the window's thread, so this may be called from another thread and returns
// at once. The current tool is looked up when the queued call runs, not when it is made.
void MainWindowController::ShowApplicationBusy() {
  QMetaObject::invokeMethod(this, [this] {
    if (mCurrentTool == MainTool::kDirectory) Tool(MainTool::kDirectory)->StartDriveListSpinner();
    UpdateToolbarState();
  }, Qt::QueuedConnection);
}

void MainWindowController::ShowApplicationIdle() {
  QMetaObject::invokeMethod(this, [this] {
    if (mCurrentTool == MainTool::kDirectory) Tool(MainTool::kDirectory)->StopDriveListSpinner();
    UpdateToolbarState();
  }, Qt::QueuedConnection);
}

// While a sheet is open, a further request is dropped together with its arguments. open() returns
// at once, so the clean-up hangs on finished.
void MainWindowController::ShowSupportOptionsSheet(QMenuBar* menuBar, SupportMenu::OptionChosen chosen) {
  if (mSupportOptionsController) return;
  auto* sheet = new SupportOptionsWindowController(menuBar, std::move(chosen), this);
  mSupportOptionsController = sheet;
  sheet->setWindowModality(Qt::WindowModal);
  connect(sheet, &QDialog::finished, this, [this, sheet] {
    // The sheet is still sending its signal here, so it is deleted later. The pointer is cleared
    // by hand so that a new sheet can open before that deletion happens.
    sheet->deleteLater();
    mSupportOptionsController = nullptr;
  });
  sheet->open();
}

void MainWindowController::SaveDocument() {
  if (mCurrentTool != MainTool::kHardware) return;
  // A placeholder's view is a plain widget, so the cast gives null and nothing is saved.
  if (auto* hardware = qobject_cast<HardwareViewController*>(Tool(MainTool::kHardware)->View())) hardware->SaveDocument();
}

// ---- keys

void MainWindowController::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Alt) {
    // Alt is added by hand because the event's modifiers cannot be relied on to include the key
    // just pressed; the release handler removes it for the same reason.
    FlagsChanged(event->modifiers() | Qt::AltModifier);
    return QMainWindow::keyPressEvent(event);
  }
  switch (DecideKey(event->key(), event->modifiers())) {
    case MainWindowKey::kRescanDisks:
      mEnv.rescanDisks();
      break;
    case MainWindowKey::kSwallow:
      break;
    case MainWindowKey::kMissingProgram:
      Beep();
      break;
    case MainWindowKey::kStartPreviewBrowser:
      Launch(mEnv.previewBrowserPath());
      break;
    case MainWindowKey::kStartTextViewer:
      // An empty path means there is no text viewer and stays silent, whereas a path that cannot
      // be started beeps in Launch.
      if (const QString path = mEnv.textViewerPath(); !path.isEmpty()) Launch(path);
      break;
    case MainWindowKey::kPassOn:
      return QMainWindow::keyPressEvent(event);
  }
  event->accept();
}

void MainWindowController::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Alt) FlagsChanged(event->modifiers() & ~Qt::AltModifier);
  QMainWindow::keyReleaseEvent(event);
}

void MainWindowController::Launch(const QString& path) {
  const QFileInfo program(path);
  // The tests run from left to right, so the launch function is called only for an existing,
  // executable file; a failure at any step ends in the same beep.
  if (path.isEmpty() || !program.isFile() || !program.isExecutable() || !mEnv.launch(path)) Beep();
}

void MainWindowController::Beep() { mEnv.beep(); }

bool MainWindowController::event(QEvent* event) {
  const bool handled = QMainWindow::event(event);
  if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) UpdateToolbarState();
  return handled;
}

// ---- tool swaps, resizes and the banner

void MainWindowController::Fade(QWidget* view, double from, double to) {
  // The view owns the effect and drops it when another is set. It stays on the view after the
  // fade, so AnimateViewSwap removes it once it is no longer needed.
  auto* effect = new QGraphicsOpacityEffect(view);
  effect->setOpacity(from);
  view->setGraphicsEffect(effect);
  if (gAnimationMilliseconds > 0 && view->isVisible()) {
    QPropertyAnimation animation(effect, "opacity");
    animation.setDuration(gAnimationMilliseconds);
    animation.setStartValue(from);
    animation.setEndValue(to);
    RunBlocking(&animation);
  }
  effect->setOpacity(to);
}

void MainWindowController::AnimateViewSwap(QWidget* newView) {
  QWidget* old = mCurrentView;
  if (old) Fade(old, 1.0, 0.0);
  const QSize oldSize = old ? old->size() : QSize(0, 0);
  const QSize newSize = newView->size();
  // The window changes size while neither view is visible. Going from a 480 by 300 view to one of
  // 640 by 420 asks for 160 more in width and 120 more in height.
  AnimateWindowResize(newSize.width() - oldSize.width(), newSize.height() - oldSize.height());
  if (old) {
    old->hide();
    old->setGraphicsEffect(nullptr);
    // The splash page is not shown again and is deleted. A tool's view is only detached, so that
    // it keeps its state for the next time.
    if (old == mUi->splashView) {
      old->deleteLater();
    } else {
      old->setParent(nullptr);
    }
  }
  newView->setParent(mUi->contentView);
  mCurrentView = newView;
  // Set after the resize, because SetWindowFrame clears the minimum. A 640 by 420 view under a
  // banner 30 high needs 640 by 450.
  mUi->contentView->setMinimumSize(newSize.width(), newSize.height() + (mBannerIsDisplayed ? mBanner->height() : 0));
  LayOutContent();
  newView->show();
  Fade(newView, 0.0, 1.0);
  newView->setGraphicsEffect(nullptr);
}

void MainWindowController::LayOutContent() {
  const int bannerHeight = mBannerIsDisplayed ? mBanner->height() : 0;
  if (mBannerIsDisplayed) mBanner->setGeometry(0, 0, mUi->contentView->width(), bannerHeight);
  if (mCurrentView) mCurrentView->move(0, bannerHeight);
}

void MainWindowController::AnimateWindowResize(int deltaWidth, int deltaHeight) {
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect();
  const WindowResizePlan plan = PlanWindowResize(frameGeometry(), deltaWidth, deltaHeight, available);
  // A refused plan leaves the last plan and the count untouched, so both describe resizes that
  // were carried out.
  if (!plan.resize) return;
  mLastResizePlan = plan;
  ++mResizeCount;
  if (plan.firstMove) SetWindowFrame(*plan.firstMove, true);
  SetWindowFrame(plan.finalFrame, true);
}

void MainWindowController::SetWindowFrame(const QRect& frame, bool animated) {
  // Frames count the window's decorations; geometry does not.
  const QRect outer = frameGeometry();
  const QRect inner = geometry();
  // Shifts each edge by the width of the decoration there: with a title bar of 30 pixels, a frame
  // whose top is at 100 gives a geometry whose top is at 130.
  const QRect target = frame.adjusted(inner.left() - outer.left(), inner.top() - outer.top(),
                                      inner.right() - outer.right(), inner.bottom() - outer.bottom());
  // The content's minimum must not hold the window back while it shrinks.
  mUi->contentView->setMinimumSize(0, 0);
  if (animated && gAnimationMilliseconds > 0 && isVisible()) {
    QPropertyAnimation animation(this, "geometry");
    animation.setDuration(gAnimationMilliseconds);
    animation.setEndValue(target);
    RunBlocking(&animation);
  }
  // Sets the end state when nothing was animated. The minimum size stays cleared, so each caller
  // sets it again once the resize is done.
  setGeometry(target);
}

void MainWindowController::ShowBanner(int type, const QString& text) {
  mBanner->SetBannerType(type);
  mBanner->BannerTextField()->setText(text);
  if (mBannerIsDisplayed) return;
  // Set before the resize, whose nested event loop may deliver another banner notification; that
  // one then only changes the type and text instead of growing the window twice.
  mBannerIsDisplayed = true;
  const int height = mBanner->height();
  mBanner->show();
  mBanner->raise();
  AnimateWindowResize(0, height);
  if (mCurrentView)
    mUi->contentView->setMinimumSize(mCurrentView->width(), mCurrentView->height() + height);
  LayOutContent();
}

void MainWindowController::HideBanner() {
  if (!mBannerIsDisplayed) return;
  mBanner->hide();
  // Cleared before LayOutContent so that the view moves back to the top. The window then shrinks
  // by the height ShowBanner added, for example 30 up and 30 down.
  mBannerIsDisplayed = false;
  LayOutContent();
  AnimateWindowResize(0, -mBanner->height());
  if (mCurrentView) mUi->contentView->setMinimumSize(mCurrentView->size());
}

// ---- the window frame, kept under the window's name

void MainWindowController::SaveFrame() {
  if (mRestoringFrame) return;
  std::unique_ptr<QSettings> settings =
      mEnv.frameSettingsFile.isEmpty()
          ? std::make_unique<QSettings>(QStringLiteral("zarvex"), QStringLiteral("Brindlewick"))
          : std::make_unique<QSettings>(mEnv.frameSettingsFile, QSettings::IniFormat);
  // Only the top left corner is kept, since the size follows from the view on show.
  settings->setValue(WindowName() + QStringLiteral("/Frame"), frameGeometry().topLeft());
}

void MainWindowController::RestoreFrame() {
  std::unique_ptr<QSettings> settings =
      mEnv.frameSettingsFile.isEmpty()
          ? std::make_unique<QSettings>(QStringLiteral("zarvex"), QStringLiteral("Brindlewick"))
          : std::make_unique<QSettings>(mEnv.frameSettingsFile, QSettings::IniFormat);
  const QVariant saved = settings->value(WindowName() + QStringLiteral("/Frame"));
  // With nothing stored, the value is invalid and does not convert, so the window stays where it
  // is.
  if (!saved.canConvert<QPoint>()) return;
  // Keeps a move event delivered inside move() from writing the same position back to the
  // settings.
  mRestoringFrame = true;
  move(saved.toPoint());
  mRestoringFrame = false;
}

void MainWindowController::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  SaveFrame();
}
