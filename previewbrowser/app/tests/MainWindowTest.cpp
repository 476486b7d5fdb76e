// The main window and the program: the layout and routing rules and the menu validation as
// tables; the window's widgets (the one/two-pane toggle, closing with and without the quitting
// announcement, linked navigation across real volumes); and the real program started as a
// child on the offscreen platform, which announces readiness and quits when asked to.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QDeadlineTimer>
#include <QProcess>
#include <QToolButton>
#include <csignal>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "BrowserView.h"
#include "BrowserViewController.h"
#include "BrowserVolumes.h"
#include "FileUtils.h"
#include "LogWindowController.h"
#include "GuiTestSupport.h"
#include "MainWindowController.h"
#include "MainWindowRules.h"
#include "PelomarAppController.h"
#include "PreviewProgramRun.h"
#include "SearchWindowController.h"
#include "PreferenceController.h"
#include "TempDir.h"
#include "common/DistributedNotifications.h"
#include "common/ProcessUtils.h"

using namespace MainWindowRules;
namespace fs = std::filesystem;

namespace {

// Turns the main loop until done(); the bound is only reached when what is awaited never comes.
bool TurnUntil(const std::function<bool()>& done) {
  QDeadlineTimer bound(std::chrono::seconds{60});
  while (!done() && !bound.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

// The session's notifications as this test's own bus connection sees them.
class BusNotifications {
 public:
  BusNotifications() {
    mReceiver.Listen(QDBusConnection::sessionBus(), [this](const ReceivedNotification& n) { mSeen.push_back(n); });
  }
  int count(const QString& name, int32_t pid = 0) const {
    int n = 0;
    for (const auto& seen : mSeen)
      if (seen.name == name && (pid == 0 || seen.senderPID == pid)) ++n;
    return n;
  }

 private:
  BusReceiver mReceiver;
  std::vector<ReceivedNotification> mSeen;
};

void Start() {
  guitest::EnsureSessionBus();
  guitest::EnsureApplication();
  QApplication::setQuitOnLastWindowClosed(false);
}

}  // namespace

TEST(MainWindowRules, TogglingPanesSizesTheWindowAndContainers) {
  struct Case {
    Frame left;
    int minW, minH, separatorW, buttonW;
    TwoPaneLayout two;
    OnePaneLayout one;
  };
  const Case cases[] = {
      {{0, 30, 440, 500}, 320, 360, 2, 24, {640, 360, 888, 443, {0, 30, 440, 500}, {448, 30, 440, 500}, 416}, {160, 360, 440}},
      {{0, 0, 301, 200}, 301, 200, 3, 20, {602, 200, 610, 304, {0, 0, 301, 200}, {309, 0, 301, 200}, 281}, {150, 200, 301}},
      {{5, 0, 100, 80}, 640, 360, 2, 24, {1280, 360, 208, 103, {5, 0, 100, 80}, {113, 0, 100, 80}, 81}, {320, 360, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenSecondPane(c.left, c.minW, c.minH, c.separatorW, c.buttonW), c.two) << c.left.width;
    EXPECT_EQ(CloseSecondPane(c.left, c.minW, c.minH), c.one) << c.left.width;
    // Closing and opening again gives twice the left pane plus the gap.
    const OnePaneLayout one = CloseSecondPane(c.left, c.minW, c.minH);
    const Frame narrowed{c.left.x, c.left.y, one.windowWidth, c.left.height};
    EXPECT_EQ(OpenSecondPane(narrowed, one.minimumWidth, one.minimumHeight, c.separatorW, c.buttonW).windowWidth,
              2 * c.left.width + kPaneGap);
  }
}

TEST(MainWindowRules, RevealGoesToThePaneOfTheItemsVolume) {
  struct Case {
    std::string item, left, right;
    RevealPanes panes;
  };
  const Case cases[] = {
      {"loop1", "loop1", "loop2", {true, false}},
      {"loop2", "loop1", "loop2", {false, true}},
      {"loop1", "loop1", "loop1", {true, true}},
      {"loop3", "loop1", "loop2", {true, false}},  // a third volume
      {"", "", "", {true, false}},                 // nothing known
  };
  for (const auto& c : cases) EXPECT_EQ(PanesForReveal(c.item, c.left, c.right), c.panes) << c.item;
}

TEST(MainWindowRules, LinkedFolderNeedsBothPanesShowingSomething) {
  EXPECT_EQ(LinkedFolder(std::nullopt, "/"), std::nullopt);
  EXPECT_EQ(LinkedFolder("/", std::nullopt), std::nullopt);
  EXPECT_EQ(LinkedFolder("/usr", "/"), std::optional<std::string>("/usr"));
}

TEST(AppMenu, ValidationFollowsTheStartKind) {
  struct Case {
    AppMenuCommand command;
    bool current;
    AppMenuState state;
    bool enabled;
  };
  const Case cases[] = {
      {AppMenuCommand::kHide, false, {false, false, false}, true},
      {AppMenuCommand::kHideOthers, true, {true, false, false}, false},   // locked disk
      {AppMenuCommand::kShowAll, true, {false, true, false}, false},      // recovery
      {AppMenuCommand::kAbout, false, {true, true, false}, true},
      {AppMenuCommand::kAbout, true, {false, true, true}, false},         // recovery of 10.13 on
      {AppMenuCommand::kOther, false, {false, false, false}, false},      // disabled stays disabled
      {AppMenuCommand::kOther, true, {true, true, true}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppMenuItemEnabled(c.command, c.current, c.state), c.enabled) << static_cast<int>(c.command);
}

TEST(MainWindow, ToggleTwiceRestoresTwiceTheLeftPanePlusTheGap) {
  Start();
  MainWindowController window([] {});
  window.show();
  ASSERT_TRUE(window.disclosureButton()->isChecked());
  const int leftWidth = window.leftContainer()->width();
  ASSERT_GT(leftWidth, 0);
  EXPECT_TRUE(window.rightBrowserView()->simultaneousNavCheckBox()->isVisibleTo(&window));

  window.disclosureButton()->click();  // one pane
  EXPECT_FALSE(window.disclosureButton()->isChecked());
  EXPECT_FALSE(window.rightContainer()->isVisibleTo(&window));
  EXPECT_FALSE(window.separatorLine()->isVisibleTo(&window));
  EXPECT_EQ(window.width(), leftWidth);

  window.disclosureButton()->click();  // two panes
  EXPECT_TRUE(window.rightContainer()->isVisibleTo(&window));
  EXPECT_EQ(window.width(), 2 * leftWidth + kPaneGap);
  EXPECT_EQ(window.rightContainer()->x(), window.leftContainer()->x() + leftWidth + kPaneGap);
  EXPECT_EQ(window.disclosureButton()->geometry().right() + 1, window.leftContainer()->geometry().right() + 1);
  EXPECT_EQ(window.leftBrowserController()->cpyTargetBrowser(), window.rightBrowserController());
  EXPECT_EQ(window.rightBrowserController()->cpyTargetBrowser(), window.leftBrowserController());
}

TEST(MainWindow, ClosingAnnouncesQuittingUnlessTheFlagWasCleared) {
  Start();
  for (bool post : {true, false}) {
    BusNotifications bus;
    int terminated = 0;
    {
      MainWindowController window([&terminated] { ++terminated; });
      window.show();
      EXPECT_TRUE(window.postQuitNotification());
      window.setPostQuitNotification(post);
      window.close();
      window.close();  // a second close ends nothing more
    }
    EXPECT_EQ(terminated, 1);
    // A marker posted after the close arrives after any announcement the close made.
    PostDistributedNotification("MainWindowTestMarker", QString(), {});
    ASSERT_TRUE(TurnUntil([&] { return bus.count("MainWindowTestMarker") == 1; }));
    EXPECT_EQ(bus.count(kQuittingNotification), post ? 1 : 0) << post;
  }
}

TEST(AppController, LaunchShowsTheWindowAnnouncesReadinessAndValidatesMenus) {
  Start();
  bwtest::TempDir preferences;
  BusNotifications bus;
  PelomarAppController controller(preferences.Path());
  controller.applicationDidFinishLaunching();
  MainWindowController* window = controller.mainWindowController();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  ASSERT_TRUE(TurnUntil([&] {
    return bus.count(kProcessInitializationCompleteNotification, static_cast<int32_t>(getpid())) == 1;
  }));

  // Menu items by title: the locked start disables hiding, About stays, and an item disabled
  // from outside stays disabled.
  QMenu* menu = controller.applicationMenu();
  ASSERT_NE(menu, nullptr);
  auto item = [menu](const QString& title) -> QAction* {
    for (QAction* action : menu->actions())
      if (action->text() == title) return action;
    return nullptr;
  };
  QAction* hide = item("Hide Brindlewick Preview");
  QAction* about = item("About Brindlewick Preview");
  QAction* preferencesItem = item("Preferences…");
  ASSERT_TRUE(hide && about && preferencesItem);
  preferencesItem->setEnabled(false);
  controller.setBootedFromLockedDisk(true);
  controller.validateMenu(menu);
  EXPECT_FALSE(hide->isEnabled());
  EXPECT_TRUE(about->isEnabled());
  EXPECT_FALSE(preferencesItem->isEnabled());
  controller.setBootedFromLockedDisk(false);
  controller.validateMenu(menu);
  EXPECT_TRUE(hide->isEnabled());

  // The preferences window opens centred on the main window, the same one each time.
  controller.showPreferencePanel();
  PreferenceController* panel = controller.preferenceController();
  ASSERT_NE(panel, nullptr);
  const QRect main = window->geometry();
  const QRect placed = panel->geometry();
  EXPECT_EQ(placed.x(), main.x() + main.width() / 2 - placed.width() / 2);
  EXPECT_EQ(placed.y(), main.y() + main.height() / 2 - placed.height() / 2);
  controller.showPreferencePanel();
  EXPECT_EQ(controller.preferenceController(), panel);

  // A change of a preference reaches both panes.
  panel->showHiddenFilesCheckBox()->click();
  EXPECT_TRUE(window->leftBrowserController()->showHiddenFiles());
  EXPECT_TRUE(window->rightBrowserController()->showHiddenFiles());

  // Search opens another window each time, offering the left pane's volumes; a closed one is
  // gone.
  QAction* search = item("Search…");
  ASSERT_NE(search, nullptr);
  auto searchWindows = [] {
    std::vector<QPointer<SearchWindowController>> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* searchWindow = qobject_cast<SearchWindowController*>(widget)) found.emplace_back(searchWindow);
    return found;
  };
  search->trigger();
  search->trigger();
  std::vector<QPointer<SearchWindowController>> opened = searchWindows();
  ASSERT_EQ(opened.size(), 2u);
  for (const QPointer<SearchWindowController>& searchWindow : opened) {
    EXPECT_TRUE(searchWindow->isVisible());
    EXPECT_EQ(searchWindow->task().volumeInfoList().volInfoList().size(),
              window->leftBrowserController()->volumeInfoList().volInfoList().size());
  }
  opened[0]->close();
  EXPECT_TRUE(TurnUntil([&] { return opened[0].isNull(); }));
  EXPECT_FALSE(opened[1].isNull());
  opened[1]->close();
  EXPECT_TRUE(TurnUntil([&] { return opened[1].isNull(); }));
  window->setPostQuitNotification(false);
}

class MainWindowOnVolumes : public bwtest::BrowserVolumesTest {
 protected:
  void SetUp() override {
    bwtest::BrowserVolumesTest::SetUp();
    Start();
  }
};

TEST_F(MainWindowOnVolumes, LinkedNavigationRepeatsTheFolderOnTheOtherVolume) {
  MainWindowController window([] {});
  BrowserViewController* left = window.leftBrowserController();
  BrowserViewController* right = window.rightBrowserController();
  ASSERT_TRUE(left->setDirectoryPath(sSource->Point(), false));
  ASSERT_TRUE(right->setDirectoryPath(sTarget->Point(), false));

  // Not linked: the right pane stays.
  ASSERT_TRUE(left->setDirectoryPath(*sSource / "docs", true));
  EXPECT_EQ(right->dirPath()->string(), sTarget->Point());

  // Linked, and the folder is missing on the other volume: nothing changes there.
  window.rightBrowserView()->simultaneousNavCheckBox()->setChecked(true);
  ASSERT_TRUE(left->setDirectoryPath(sSource->Point(), true));
  ASSERT_TRUE(left->setDirectoryPath(*sSource / "docs", true));
  EXPECT_EQ(right->dirPath()->string(), sTarget->Point());

  // Present there: the right pane follows, and back up again.
  fs::create_directories(*sTarget / "docs");
  ASSERT_TRUE(left->setDirectoryPath(sSource->Point(), true));
  ASSERT_TRUE(left->setDirectoryPath(*sSource / "docs", true));
  EXPECT_EQ(right->dirPath()->string(), *sTarget / "docs");
  // The right pane's own change is repeated on the left, without bouncing back.
  ASSERT_TRUE(right->setDirectoryPath(sTarget->Point(), true));
  EXPECT_EQ(left->dirPath()->string(), sSource->Point());
  fs::remove_all(*sTarget / "docs");
}

TEST_F(MainWindowOnVolumes, RevealRequestsGoToThePaneOfTheItemsVolume) {
  MainWindowController window([] {});
  BrowserViewController* left = window.leftBrowserController();
  BrowserViewController* right = window.rightBrowserController();
  const auto sourceDisk = FileUtils::bsdNameFromPath(sSource->Point());
  const auto targetDisk = FileUtils::bsdNameFromPath(sTarget->Point());
  ASSERT_TRUE(sourceDisk && targetDisk);
  left->selectVolumeByBSDName(*sourceDisk);
  right->selectVolumeByBSDName(*targetDisk);
  ASSERT_TRUE(left->selectedVolumeInfo() && right->selectedVolumeInfo());
  for (const auto* volume : {sTarget, sSmall}) {
    const std::string folder = *volume / "revealed";
    fs::create_directories(folder);
    std::ofstream(folder + "/item.txt") << "x";
  }

  // On the right pane's volume, asked for by the log window's announcement.
  NotificationCenter::Default().PostNotification(
      {QString(kLogWindowRevealFileNotification), nullptr, {{"path", QByteArray::fromStdString(*sTarget / "revealed/item.txt")}}});
  EXPECT_EQ(right->dirPath()->string(), *sTarget / "revealed");
  EXPECT_EQ(right->selectedItem(), std::optional<std::string>("item.txt"));
  EXPECT_NE(left->dirPath() ? left->dirPath()->string() : std::nullopt, *sTarget / "revealed");

  // On a third volume: the left pane.
  window.revealFile(FilePath(*sSmall / "revealed/item.txt"));
  EXPECT_EQ(left->dirPath()->string(), *sSmall / "revealed");
  EXPECT_EQ(left->selectedItem(), std::optional<std::string>("item.txt"));
  EXPECT_EQ(right->dirPath()->string(), *sTarget / "revealed");
  for (const auto* volume : {sTarget, sSmall}) fs::remove_all(*volume / "revealed");
}

TEST(PreviewProgram, StartsAnnouncesReadinessAndQuitsWhenAsked) {
  Start();
  BusNotifications bus;
  PreviewProgramRun run;
  ASSERT_TRUE(run.Started());
  QProcess& program = run.program;
  const auto pid = static_cast<int32_t>(program.processId());
  // The bundle tells its signature and type.
  EXPECT_EQ(ProcessUtils::AppSignature(BW_PREVIEW_PROGRAM), FourCharCode("Pelo"));

  ASSERT_TRUE(TurnUntil([&] { return bus.count(kProcessInitializationCompleteNotification, pid) == 1; }));
  EXPECT_EQ(bus.count(kQuittingNotification, pid), 0);
  // A termination request closes the window as the user would: the quitting announcement, then
  // a clean end.
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(TurnUntil([&] { return program.state() == QProcess::NotRunning; }));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  PostDistributedNotification("MainWindowTestMarker", QString(), {});
  ASSERT_TRUE(TurnUntil([&] { return bus.count("MainWindowTestMarker") >= 1; }));
  // By name alone: the bus cannot name the sender of a signal once it has gone, and nothing
  // else on this test's own bus posts it.
  EXPECT_EQ(bus.count(kQuittingNotification), 1);
}
