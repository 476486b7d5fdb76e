#include "PelomarAppController.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include "BrowserViewController.h"
#include "FileUtils.h"
#include "LogWindowController.h"
#include "MainWindowController.h"
#include "PreferenceController.h"
#include "RemoteControl.h"
#include "SearchWindowController.h"
#include "common/DistributedNotifications.h"
#include "common/Environment.h"
#include "common/ProcessUtils.h"
#include "core/Alert.h"
#include "core/Log.h"

namespace {

const char kCommandProperty[] = "appMenuCommand";

}  // namespace

bool AppMenuItemEnabled(AppMenuCommand command, bool current, const AppMenuState& state) {
  switch (command) {
    case AppMenuCommand::kHide:
    case AppMenuCommand::kHideOthers:
    case AppMenuCommand::kShowAll:
      if (state.bootedFromLockedDisk) return false;
      return !state.bootedFromRecovery;
    case AppMenuCommand::kAbout:
      return !state.recoveryLacksBuildSupport;
    case AppMenuCommand::kOther:
      return current;
  }
  return current;
}

PelomarAppController::PelomarAppController(const std::string& preferencesFolder, QObject* parent)
    : QObject(parent), mPreferences(preferencesFolder) {}

PelomarAppController::~PelomarAppController() {
  mRemoteControl.reset();  // no message reaches a window that is going
  delete mPreferenceController;
}

AppMenuState PelomarAppController::menuState() const {
  return {mBootedFromLockedDisk, BootedFromRecoveryHD(), BootedFromRHDMissingSupportForBuildSDK()};
}

void PelomarAppController::applicationDidFinishLaunching() {
  // The window with its two panes and their volume lists.
  mMainWindow = std::make_unique<MainWindowController>();
  buildMenus();
  mMainWindow->show();

  // The panes are not told: they stay unlocked until the main application says otherwise.
  int error = 0;
  mBootedFromLockedDisk = FileUtils::isReadOnlyFileSystem("/", &error);

  // The main application's messages are heard before it is told the browser is ready.
  mRemoteControl = std::make_unique<RemoteControl>(*this);
  mRemoteControl->install();

  // Inside the recovery environment every line goes to the shared file.
  const bool recovery = BootedFromRecoveryHD();
  if (recovery) gLogToSharedFile = true;
  if (recovery) {
    int32_t major = 0, minor = 0;
    if (SystemVersion(&major, &minor, nullptr) == 0 && RecoveryVersionLacksBuildSDKSupport(major, minor)) {
      gUseAlertPanel = true;
      WriteLogMessage("QFAlert");
    }
  }
  WriteLogMessage("Brindlewick Preview Launched...\n");

  // Ready: the window exists; it comes to the front only after the main application was told.
  PostDistributedNotification(kProcessInitializationCompleteNotification, QString(), {});
  mMainWindow->raise();
  mMainWindow->activateWindow();

  if (BootedFromQVT())
    PostDistributedNotification(kSetPresentationOptionNotification, QString(),
                                {{kPresentationOptionKey, kPresentationOptionDisableAppleMenu}});
}

void PelomarAppController::buildMenus() {
  QMenuBar* bar = mMainWindow->menuBar();
  mApplicationMenu = bar->addMenu(tr("Brindlewick Preview"));
  auto add = [this](QMenu* menu, const QString& title, const QKeySequence& keys, AppMenuCommand command,
                    std::function<void()> action) {
    QAction* item = menu->addAction(title);
    item->setShortcut(keys);
    item->setProperty(kCommandProperty, static_cast<int>(command));
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    return item;
  };
  add(mApplicationMenu, tr("About Brindlewick Preview"), {}, AppMenuCommand::kAbout, [this] { showAboutWindow(); });
  mApplicationMenu->addSeparator();
  add(mApplicationMenu, tr("Preferences…"), QKeySequence(Qt::CTRL | Qt::Key_Comma), AppMenuCommand::kOther,
      [this] { showPreferencePanel(); });
  add(mApplicationMenu, tr("Search…"), QKeySequence(Qt::CTRL | Qt::Key_F), AppMenuCommand::kOther,
      [this] { showSearchWindow(); });
  mApplicationMenu->addSeparator();
  add(mApplicationMenu, tr("Hide Brindlewick Preview"), QKeySequence(Qt::CTRL | Qt::Key_H), AppMenuCommand::kHide,
      [this] { hideMe(); });
  // Other programs' windows are not this program's to hide or show here.
  add(mApplicationMenu, tr("Hide Others"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_H), AppMenuCommand::kHideOthers,
      [] {});
  add(mApplicationMenu, tr("Show All"), {}, AppMenuCommand::kShowAll, [] {});
  mApplicationMenu->addSeparator();
  // The main application may disable quitting from the menu: it ends the browser itself.
  add(mApplicationMenu, tr("Quit Brindlewick Preview"), QKeySequence(Qt::CTRL | Qt::Key_Q), AppMenuCommand::kOther,
      [this] { mMainWindow->close(); })
      ->setProperty(kMenuItemTagProperty, kRemoteDisabledMenuTag);
  connect(mApplicationMenu, &QMenu::aboutToShow, this, [this] { validateMenu(mApplicationMenu); });

  QMenu* window = bar->addMenu(tr("Window"));
  add(window, tr("Close"), QKeySequence(Qt::CTRL | Qt::Key_W), AppMenuCommand::kOther, [this] { mMainWindow->close(); });
  add(window, tr("Log"), QKeySequence(Qt::CTRL | Qt::Key_L), AppMenuCommand::kOther, [this] { showLogWindow(); });
  connect(window, &QMenu::aboutToShow, this, [this, window] { validateMenu(window); });
}

void PelomarAppController::validateMenu(QMenu* menu) {
  const AppMenuState state = menuState();
  for (QAction* item : menu->actions()) {
    const QVariant command = item->property(kCommandProperty);
    if (!command.isValid()) continue;
    item->setEnabled(AppMenuItemEnabled(static_cast<AppMenuCommand>(command.toInt()), item->isEnabled(), state));
  }
}

void PelomarAppController::showLogWindow() { LogWindowController::sharedLogWindowController()->showWindow(); }

SearchWindowController* PelomarAppController::showSearchWindow() {
  // Another window each time, offering the left pane's volumes; it deletes itself when closed.
  std::optional<VolumeInfoList> volumes;
  if (mMainWindow && mMainWindow->leftBrowserController())
    volumes = mMainWindow->leftBrowserController()->volumeInfoList();
  auto* search = new SearchWindowController(
      std::move(volumes), [this] { return mPreferences.showHiddenFiles(); },
      [this] { return mPreferences.showFileExtensions(); });
  search->show();
  return search;
}

void PelomarAppController::showPreferencePanel() {
  if (!mPreferenceController) {
    mPreferenceController = new PreferenceController(&mPreferences);
    mPreferenceController->adjustSize();  // its own size before it is placed
  }
  // Centred on the main window.
  const QRect main = mMainWindow->geometry();
  const QSize size = mPreferenceController->size();
  mPreferenceController->setGeometry(main.x() + main.width() / 2 - size.width() / 2,
                                     main.y() + main.height() / 2 - size.height() / 2, size.width(), size.height());
  mPreferenceController->show();
  mPreferenceController->raise();
}

void PelomarAppController::showAboutWindow() {
  QMessageBox::about(mMainWindow.get(), tr("About Brindlewick Preview"),
                     tr("Brindlewick Preview shows the original volume and its preview disk side by side."));
}

void PelomarAppController::hideMe() { mMainWindow->showMinimized(); }
