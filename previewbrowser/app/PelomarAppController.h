// The browser as an application: registers nothing beyond its two preferences (both off unless
// stored), makes and shows the main window, installs the remote control, chooses where its log
// lines go, tells the main application that it is ready, adapts the menus to a locked or recovery start and serves the
// application menu. Main thread only.
#pragma once

#include <QObject>
#include <memory>

#include "BrowserPreferences.h"

class MainWindowController;
class PreferenceController;
class RemoteControl;
class SearchWindowController;
class QAction;
class QMenu;

inline constexpr char kSetPresentationOptionNotification[] = "ZPSetPresentationOptionNotification";
inline constexpr char kPresentationOptionKey[] = "ZPPresentationOptionKey";
// The option that disables the system's own menu.
inline constexpr int kPresentationOptionDisableAppleMenu = 16;

// The application menu's commands whose state is decided at validation.
enum class AppMenuCommand { kHide, kHideOthers, kShowAll, kAbout, kOther };

struct AppMenuState {
  bool bootedFromLockedDisk = false;
  bool bootedFromRecovery = false;
  bool recoveryLacksBuildSupport = false;  // a recovery system of 10.13 or later
};
// Whether the command's item is enabled; `current` is the item's state as it stands.
bool AppMenuItemEnabled(AppMenuCommand command, bool current, const AppMenuState& state);

class PelomarAppController : public QObject {
  Q_OBJECT
 public:
  // preferencesFolder: where the browser's preference file lives; empty for the user's.
  explicit PelomarAppController(const std::string& preferencesFolder = "", QObject* parent = nullptr);
  ~PelomarAppController() override;

  // Launch: the window, the log's destination, readiness, the window brought to the front.
  void applicationDidFinishLaunching();

  MainWindowController* mainWindowController() const { return mMainWindow.get(); }
  PreferenceController* preferenceController() const { return mPreferenceController; }
  bool bootedFromLockedDisk() const { return mBootedFromLockedDisk; }
  void setBootedFromLockedDisk(bool locked) { mBootedFromLockedDisk = locked; }
  BrowserPreferences& preferences() { return mPreferences; }
  RemoteControl* remoteControl() const { return mRemoteControl.get(); }

  // Menu commands.
  void showLogWindow();
  // Opens another search window over the left pane's volumes and returns it.
  SearchWindowController* showSearchWindow();
  void showPreferencePanel();
  void showAboutWindow();
  void hideMe();
  // Validates every item of the menu as it opens.
  void validateMenu(QMenu* menu);
  QMenu* applicationMenu() const { return mApplicationMenu; }

  // The state the menus are validated against, read from the running system.
  AppMenuState menuState() const;

 private:
  void buildMenus();

  BrowserPreferences mPreferences;
  std::unique_ptr<MainWindowController> mMainWindow;
  PreferenceController* mPreferenceController = nullptr;
  std::unique_ptr<RemoteControl> mRemoteControl;
  QMenu* mApplicationMenu = nullptr;
  bool mBootedFromLockedDisk = false;
};
