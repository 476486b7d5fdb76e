// The application object's menus and Help, and the controller's quitting, its preview checks
// and its clean-up after an abnormal exit: the real menu bar of a window under the offscreen
// platform, alerts answered through their widgets, the server played by a scripted child on
// the real ports, waits on the hurried run-loop clock.
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <filesystem>
#include <fstream>

#include "AppTestSupport.h"
#include "DaemonLinkBench.h"
#include "ApplicationMenus.h"
#include "ApplicationObject.h"
#include "HeadlessRebuildHost.h"
#include "HurriedRunLoopClock.h"
#include "MessagePort.h"
#include "QuitMessagesServers.h"
#include "PlixServerComm.h"
#include "RebuildOperationClass.h"
#include "RunLoopClock.h"
#include "ScriptedRebuildServer.h"
#include "SupportMenu.h"
#include "TempDir.h"
#include "app/core/PlixAppController.h"
#include "common/Environment.h"
#include "common/MainBundle.h"
#include "core/ByteOrder.h"
#include "protocol/ServerProtocol.h"

namespace {

using bwtest::ScriptedAction;
using bwtest::ScriptedRebuildServer;

void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

QAction* FindItem(QMenuBar* bar, const char* name) {
  for (QAction* top : bar->actions()) {
    if (!top->menu()) continue;
    for (QAction* item : top->menu()->actions()) {
      if (item->objectName() == QLatin1String(name)) return item;
    }
  }
  return nullptr;
}

// Opens the menu holding item as a user would, so that its items are validated.
void OpenMenuOf(QMenuBar* bar, QAction* item) {
  for (QAction* top : bar->actions()) {
    QMenu* menu = top->menu();
    if (menu && menu->actions().contains(item)) {
      menu->popup(QPoint(0, 0));
      menu->hide();
      return;
    }
  }
}

// A preview disk that is published for the first `gPreviewLooks` looks.
int gPreviewLooks = 0;
int gPreviewLooksTaken = 0;
bool PreviewForSomeLooks() { return gPreviewLooksTaken++ < gPreviewLooks; }
bool PreviewAlways() { return true; }
bool PreviewNever() { return false; }

class ApplicationMenusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallApplicationMenus(&controller, &window);
  }
  void TearDown() override { controller.setRebuilderObject(nullptr); }

  // The window needs the application object first.
  BKApplication* app = apptest::EnsureApplication();
  PlixAppController controller;
  QMainWindow window;
};

TEST_F(ApplicationMenusTest, QuitIsEnabledOnlyWhileNothingIsBusyAndNoPreviewDiskExists) {
  HeadlessRebuildHost host;
  RebuildOperationClass rebuild(&host, nullptr, RebuildOpOptions{});
  struct Row {
    const char* name;
    bool rebuilding;
    uint32_t serverTasks;
    bool buildingDriveList;
    bool (*preview)();
    bool quitEnabled;
  };
  const Row rows[] = {
      {"idle", false, 0, false, PreviewNever, true},
      {"a rebuild runs", true, 0, false, PreviewNever, false},
      {"the server has a task", false, 1, false, PreviewNever, false},
      {"the drive list is being built", false, 1, true, PreviewNever, true},
      {"a preview disk exists", false, 0, false, PreviewAlways, false},
  };
  QMenuBar* bar = window.menuBar();
  QAction* quit = FindItem(bar, MenuItemName::kQuit);
  ASSERT_NE(quit, nullptr);
  for (const Row& row : rows) {
    controller.setRebuilderObject(row.rebuilding ? &rebuild : nullptr);
    controller.setRSBusyWithTask(row.serverTasks);
    controller.setBuildingDriveList(row.buildingDriveList);
    controller.SetPreviewDiskQueryForTesting(row.preview);
    quit->setEnabled(!row.quitEnabled);
    OpenMenuOf(bar, quit);
    EXPECT_EQ(quit->isEnabled(), row.quitEnabled) << row.name;
  }
}

TEST_F(ApplicationMenusTest, TheItemsCarryTheirActionsAndTheSupportOptionsStayEnabled) {
  QMenuBar* bar = window.menuBar();
  for (const char* name : {MenuItemName::kAbout, MenuItemName::kQuit, MenuItemName::kRebuildDiskImage,
                           MenuItemName::kSave, MenuItemName::kPrint, MenuItemName::kDisallowMounting,
                           MenuItemName::kDisallowReplacing, MenuItemName::kHelp}) {
    EXPECT_NE(FindItem(bar, name), nullptr) << name;
  }
  EXPECT_EQ(controller.printMenuItem(), FindItem(bar, MenuItemName::kPrint));
  EXPECT_EQ(SupportMenu::SupportMenuItem(bar), nullptr);
  // Saving is the Hardware view's, and there is no main window here; printing is the Info
  // window's, and none is open.
  for (const char* name : {MenuItemName::kSave, MenuItemName::kPrint}) {
    QAction* item = FindItem(bar, name);
    item->setEnabled(true);
    OpenMenuOf(bar, item);
    EXPECT_FALSE(item->isEnabled()) << name;
  }

  // The Support menu the options sheet adds later is validated as it opens too, and every
  // option of it (9002-9012) is enabled.
  SupportMenu::AddSupportMenu(bar);
  for (int tag : {9002, 9005, 9012}) {
    ASSERT_TRUE(SupportMenu::AddSupportMenuItem(bar, tag, SupportOptionChosenHandler(&controller, bar))) << tag;
    QMenu* support = SupportMenu::SupportMenuItem(bar)->menu();
    ASSERT_NE(support, nullptr);
    QAction* option = support->actions().value(0);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->data().toInt(), tag);
    option->setEnabled(false);
    support->popup(QPoint(0, 0));
    support->hide();
    EXPECT_TRUE(option->isEnabled()) << tag;
  }
  SupportMenu::DeleteSupportMenu(bar);
  EXPECT_EQ(SupportMenu::SupportMenuItem(bar), nullptr);
}

TEST(ApplicationObjectPaths, ThePathsLieInTheMainBundle) {
  apptest::EnsureApplication();
  const std::string b = BW_TEST_BUNDLE_DIR;
  EXPECT_EQ(ApplicationObject::PreviewAppPath(), b + "/Contents/Helpers/Brindlewick Preview.app");
  EXPECT_EQ(ApplicationObject::HelpAppPath(), b + "/Contents/Helpers/BrindlewickHelp.app");
  EXPECT_EQ(ApplicationObject::TextViewerAppExecutablePath(),
            b + "/Contents/Helpers/Tallyscope.app/Contents/MacOS/Tallyscope");
  EXPECT_EQ(ApplicationObject::PreviewKextPath(), b + "/Contents/PlugIns/BrindlewickPreview.kext");
}

// Help chosen from the menu, in a bundle of the test's own making: the desktop's viewer played
// by the test, the manual viewer by a script that leaves a mark when it runs.
TEST(ApplicationHelp, TheManualOpensInTheDesktopViewerOrTheBundlesViewerOrAlert1003) {
  apptest::EnsureApplication();
  struct Row {
    const char* name;
    bool recovery;
    bool manual;
    bool viewer;
    bool desktopOpens;
    // What happens.
    bool desktopAsked;
    bool viewerStarted;
    bool alert;
  };
  const Row rows[] = {
      {"normal system: the desktop's viewer", false, true, true, true, true, false, false},
      {"normal system, the desktop's viewer fails", false, true, true, false, true, true, false},
      {"Recovery: the manual viewer at once", true, true, true, true, false, true, false},
      {"no manual", false, false, true, true, false, false, true},
      {"Recovery without the manual viewer", true, true, false, true, false, false, true},
  };
  for (const Row& row : rows) {
    bwtest::TempDir dir;
    const std::string bundle = dir / "Brindlewick.app";
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleName</key><string>Brindlewick</string></dict></plist>\n");
    // The alerts' texts are the test bundle's.
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    std::filesystem::copy(BW_TEST_BUNDLE_DIR "/Contents/Resources/en.lproj", bundle + "/Contents/Resources/en.lproj",
                          std::filesystem::copy_options::recursive);
    if (row.manual) WriteFile(bundle + "/Contents/Resources/Brindlewick Manual.pdf", "%PDF-1.4\n");
    const std::string mark = dir / "viewer-started";
    if (row.viewer) {
      const std::string help = bundle + "/Contents/Helpers/BrindlewickHelp.app/Contents";
      WriteFile(help + "/Info.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                "<key>CFBundleExecutable</key><string>viewer</string></dict></plist>\n");
      WriteFile(help + "/MacOS/viewer", "#!/bin/sh\ntouch '" + mark + "'\n", true);
    }
    SetMainBundlePath(bundle);
    if (row.recovery) {
      setenv(kRecoveryVariable, "1", 1);
    } else {
      unsetenv(kRecoveryVariable);
    }
    ResetEnvironmentCacheForTesting();
    PlixAppController controller;
    if (!row.recovery && controller.BootDiskIsLocked()) GTEST_SKIP() << "this machine's root is read-only";
    QMainWindow window;
    InstallApplicationMenus(&controller, &window);
    bool desktopAsked = false;
    ApplicationObject::SetDocumentOpener([&](const QUrl& url) {
      desktopAsked = true;
      EXPECT_EQ(url.toLocalFile().toStdString(), bundle + "/Contents/Resources/Brindlewick Manual.pdf");
      return row.desktopOpens;
    });
    apptest::AlertAnswerer answerer;
    FindItem(window.menuBar(), MenuItemName::kHelp)->trigger();
    // The viewer runs detached: its mark is waited for, a minute at most.
    for (int i = 0; row.viewerStarted && i < 6000 && !std::filesystem::exists(mark); ++i) usleep(10000);
    EXPECT_EQ(desktopAsked, row.desktopAsked) << row.name;
    EXPECT_EQ(std::filesystem::exists(mark), row.viewerStarted) << row.name;
    ASSERT_EQ(answerer.seen.size(), row.alert ? 1u : 0u) << row.name;
    if (row.alert) {
      EXPECT_TRUE(answerer.seen[0].info.contains("1002")) << row.name << ": " << answerer.seen[0].info.toStdString();
    }
    ApplicationObject::SetDocumentOpener({});
  }
  unsetenv(kRecoveryVariable);
  ResetEnvironmentCacheForTesting();
  SetMainBundlePath(BW_TEST_BUNDLE_DIR);
}

// Quit chosen while the application is busy is undone; during a drive-list build it goes ahead
// (the application object is then asked to end its loop, which the test does not run).
TEST(ControllerQuitting, QuitIsRefusedDuringARebuildAndAllowedDuringADriveListBuild) {
  apptest::EnsureApplication();
  HeadlessRebuildHost host;
  RebuildOperationClass rebuild(&host, nullptr, RebuildOpOptions{});
  struct Row {
    const char* name;
    bool rebuilding;
    uint32_t serverTasks;
    bool buildingDriveList;
    bool quits;
  };
  const Row rows[] = {
      {"a rebuild runs", true, 0, false, false},
      {"the server has a task", false, 1, false, false},
      {"the drive list is being built", false, 1, true, true},
      {"idle", false, 0, false, true},
  };
  for (const Row& row : rows) {
    PlixAppController controller;
    controller.setRebuilderObject(row.rebuilding ? &rebuild : nullptr);
    controller.setRSBusyWithTask(row.serverTasks);
    controller.setBuildingDriveList(row.buildingDriveList);
    // Quit as the menu item gives it: undone while busy, under way otherwise.
    controller.QuitRunning();
    EXPECT_EQ(controller.InProcessOfQuitting(), row.quits) << row.name;
    EXPECT_EQ(controller.ApplicationShouldTerminate(), row.quits) << row.name;
    controller.setRebuilderObject(nullptr);
  }
}

using quittest::ScriptedServerLink;

bool ReceivedQuit(ScriptedRebuildServer& server) {
  for (const auto& m : server.Received(20)) {
    if (m.code == kMsgQUIT) return true;
  }
  return false;
}

class ControllerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apptest::EnsureApplication();
    setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
    unsetenv(kRecoveryVariable);
    ResetEnvironmentCacheForTesting();
  }
  void TearDown() override {
    controller.DisposeHelperLinks();
    SetRunLoopClock(nullptr);
    unsetenv(kMessagePortRuntimeFolderVariable);
  }
  bwtest::TempDir dir;
  bwtest::HurriedRunLoopClock clock{100};
  PlixAppController controller;
};

TEST_F(ControllerServerTest, TheKextLoadTestsAnswerDecidesBetweenGoingOnAnd2034Or2035) {
  struct Row {
    const char* name;
    int32_t loadStatus;
    int32_t appError;  // 0: the check answers YES
  };
  const Row rows[] = {
      {"approved", 0, 0},
      {"not approved by the user", 27, 2034},
      {"refused by the system's policy", static_cast<int32_t>(0xDC00801Bu), 2034},
      {"another load failure", 5, 2035},
  };
  SetRunLoopClock(&clock);
  for (const Row& row : rows) {
    ScriptedServerLink scripted(dir, [&row](uint32_t code, const MessageBytes& data) {
      ScriptedAction action;
      if (code == kMsgTLKx) {
        const std::string path(data.begin(), std::find(data.begin(), data.end(), 0));
        // The extension inside the bundle is what is asked about.
        action.reply = EncodeStatus(path == BW_TEST_BUNDLE_DIR "/Contents/PlugIns/BrindlewickPreview.kext"
                                        ? row.loadStatus : 22);
      }
      return action;
    });
    controller.AdoptHelperLinksForTesting(scripted.Connect(), nullptr, nullptr);
    apptest::AlertAnswerer answerer;
    try {
      EXPECT_TRUE(controller.CheckAndHandleSystemBlockedKEXT()) << row.name;
      EXPECT_EQ(row.appError, 0) << row.name;
    } catch (const AppException& e) {
      ASSERT_TRUE(e.appError && e.osError) << row.name;
      EXPECT_EQ(e.appError->code, row.appError) << row.name;
      EXPECT_EQ(e.osError->code, row.loadStatus) << row.name;
      // As start-up reports it: the alert names both codes.
      BKApplication::ReportCurrentException(__LINE__);
      ASSERT_EQ(answerer.seen.size(), 1u) << row.name;
      const QString codes = QStringLiteral("%1, %2").arg(row.appError).arg(row.loadStatus);
      EXPECT_TRUE(answerer.seen[0].info.contains(codes) || answerer.seen[0].message.contains(codes))
          << row.name << ": " << answerer.seen[0].info.toStdString();
    }
    controller.DisposeHelperLinks();
    EXPECT_TRUE(ReceivedQuit(scripted.server)) << row.name;
  }
}

// The server is asked to repair the extension inside the application's bundle; a failed repair
// is only logged and start-up goes on.
TEST_F(ControllerServerTest, AFailedKextRepairIsLoggedAndStartUpGoesOn) {
  if (controller.AppDiskIsLocked()) GTEST_SKIP() << "the test bundle lies on a read-only volume";
  SetRunLoopClock(&clock);
  ScriptedServerLink scripted(dir, [](uint32_t code, const MessageBytes&) {
    ScriptedAction action;
    if (code == kMsgFKxt) action.reply = EncodeStatus(5);
    return action;
  });
  controller.AdoptHelperLinksForTesting(scripted.Connect(), nullptr, nullptr);
  EXPECT_NO_THROW(controller.CheckBundledPreviewKEXTPermissions());
  controller.DisposeHelperLinks();
  std::vector<std::string> repaired;
  for (const auto& m : scripted.server.Received(20)) {
    if (m.code == kMsgFKxt) repaired.emplace_back(m.data.begin(), std::find(m.data.begin(), m.data.end(), 0));
  }
  EXPECT_EQ(repaired, std::vector<std::string>{BW_TEST_BUNDLE_DIR});
}

TEST_F(ControllerServerTest, WithoutAnAnsweringServerTheChecksRaise2852) {
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) controller.CheckBundledPreviewKEXTPermissions();
      if (which == 1) controller.CheckAndHandleSystemBlockedKEXT();
      ADD_FAILURE() << which;
    } catch (const AppException& e) {
      ASSERT_TRUE(e.appError && e.osError);
      EXPECT_EQ(e.appError->code, 2852);
      EXPECT_EQ(e.osError->code, 2855);
    }
  }
}

// A preview disk left by an earlier run: the wait turns the run loop 5 s at a time, for at most
// twelve rounds; after a wait the old links go before the helpers are started again.
TEST_F(ControllerServerTest, ALeftOverPreviewDiskIsWaitedForInRoundsOfFiveSeconds) {
  struct Row {
    const char* name;
    int previewLooks;  // how many looks still find the disk (99: it never goes)
    int rounds;        // of 5 s each
    int32_t appError;
    bool linksDisposed;
  };
  const Row rows[] = {
      {"no preview disk", 0, 0, 0, false},
      {"gone after 20 s", 4, 4, 0, true},
      {"never gone", 99, 12, 2009, false},
  };
  SetRunLoopClock(&clock);
  controller.SetPreviewDiskQueryForTesting(PreviewForSomeLooks);
  // The helpers started again see no link of the first start left.
  static int helperStarts;
  static bool linksLeftAtStart;
  controller.SetHelperStartForTesting([](PlixAppController* app) {
    ++helperStarts;
    linksLeftAtStart = linksLeftAtStart || app->rebuildServerLink() != nullptr;
    return int32_t{0};
  });
  for (const Row& row : rows) {
    ScriptedServerLink scripted(dir, [](uint32_t, const MessageBytes&) { return ScriptedAction{}; });
    controller.AdoptHelperLinksForTesting(scripted.Connect(), nullptr, nullptr);
    ASSERT_NE(controller.rebuildServerLink(), nullptr);
    gPreviewLooks = row.previewLooks;
    gPreviewLooksTaken = 0;
    helperStarts = 0;
    linksLeftAtStart = false;
    const double start = CurrentRunLoopClock().PaceSeconds();
    int32_t raised = 0;
    try {
      controller.CleanupFromAbnormalExit();
    } catch (const AppException& e) {
      raised = e.appError ? e.appError->code : -1;
    }
    const double waited = CurrentRunLoopClock().PaceSeconds() - start;
    EXPECT_EQ(raised, row.appError) << row.name;
    // A look before each round, one that ends the rounds (none after the twelfth) and the last.
    EXPECT_EQ(gPreviewLooksTaken, row.rounds + (row.rounds < 12 ? 2 : 1)) << row.name;
    EXPECT_GE(waited, 5.0 * row.rounds) << row.name;
    EXPECT_EQ(controller.rebuildServerLink() == nullptr, row.linksDisposed) << row.name;
    EXPECT_EQ(helperStarts, row.linksDisposed ? 1 : 0) << row.name;
    EXPECT_FALSE(linksLeftAtStart) << row.name;
    EXPECT_FALSE(controller.InProcessOfQuitting()) << row.name;
    controller.DisposeHelperLinks();
    EXPECT_TRUE(ReceivedQuit(scripted.server)) << row.name;
  }
}

// At quit the rights are freed, quitting is under way and the links are let go in their order:
// the rebuild server (a scripted child that notes whether the daemon still listens when its
// 'QUIT' comes), then the real (hurried) daemon, which is told to quit and ends.
TEST(ControllerWillTerminate, TheRebuildServerIsToldToQuitBeforeTheDaemonIsStopped) {
  apptest::EnsureApplication();
  unsetenv(kRecoveryVariable);
  ResetEnvironmentCacheForTesting();
  drivestest::DaemonLinkBench bench({}, BW_HURRIED_DAEMON);
  bench.automaticChecks = false;
  const std::string portPath = bench.PortPath();
  const std::string mark = bench.fixture.dir / "daemon-listened-at-server-quit";
  // Forked before the daemon link exists.
  ScriptedServerLink scripted(bench.fixture.dir, [portPath, mark](uint32_t code, const MessageBytes&) {
    if (code == kMsgQUIT && std::filesystem::exists(portPath)) std::ofstream(mark) << "yes";
    return ScriptedAction{};
  });
  bwtest::HurriedRunLoopClock clock{100};
  SetRunLoopClock(&clock);
  {
    PlixAppController controller;
    auto* daemon = new PlixDaemonComm(bench.settings);
    ASSERT_EQ(daemon->Start(), 0);
    const int32_t daemonPid = daemon->FindDaemon();
    ASSERT_NE(daemonPid, 0);
    controller.AdoptHelperLinksForTesting(scripted.Connect(), nullptr, daemon);
    ASSERT_NE(GlobalServerComm(), nullptr);

    controller.ApplicationWillTerminate();
    EXPECT_TRUE(controller.InProcessOfQuitting());
    EXPECT_EQ(controller.authorization(), nullptr);
    EXPECT_EQ(controller.rebuildServerLink(), nullptr);
    EXPECT_EQ(controller.fileTestsServer(), nullptr);
    EXPECT_EQ(controller.daemonLink(), nullptr);
    EXPECT_EQ(GlobalServerComm(), nullptr);
    EXPECT_EQ(RegisteredDaemonLink(), nullptr);
    EXPECT_TRUE(ReceivedQuit(scripted.server));
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the daemon was stopped before the rebuild server was told";
    EXPECT_TRUE(drivestest::ProcessesRunning(bench.daemon).empty()) << "the daemon was told to quit";
    // Nothing is left to dispose of a second time.
    controller.ApplicationWillTerminate();
  }
  SetRunLoopClock(nullptr);
}

}  // namespace
