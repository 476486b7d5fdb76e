// Quit chosen from the menu, as a user quits: the application's loop ends, its end tells each
// helper on its real port — the rebuild server 'QUIT', the file tests server 'quit', the daemon
// that the application quits — and each of them records what it received in one file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "ApplicationMenus.h"
#include "DaemonLink.h"
#include "DaemonLinkBench.h"
#include "QuitMessagesServers.h"
#include "UserFolders.h"
#include "app/core/PlixAppController.h"
#include "common/Environment.h"
#include "host/DaemonWire.h"

namespace {

using quittest::AppendLine;
using quittest::CodeText;

// The environment variable naming the file the stand-in daemon records its messages in.
constexpr char kQuitRecordVariable[] = "BW_QUIT_MESSAGES_RECORD";

// ---- The stand-in daemon: this program, placed in the bundle as the daemon and started by the
// daemon link. It serves the daemon's port, answers the keep-alive and the quit notice as the
// daemon does, records every message, and leaves on 'QUIT' (or after two minutes).
int RunDaemonStandIn() {
  const char* record = getenv(kQuitRecordVariable);
  if (!record) return 2;
  std::string folder = UserRuntimeFolderPath(), error;
  if (!PrepareUserRuntimeFolder(folder, &error)) return 3;
  UseRuntimeFolderForPorts(folder);
  bool quit = false;
  bool taken = false;
  MessagePortRef port = MessagePortCreateLocal(
      daemonwire::kPortName,
      [&](const MessagePortRef&, uint32_t code, const MessageBytes&) -> std::optional<MessageBytes> {
        AppendLine(record, "daemon " + CodeText(code));
        if (code == daemonwire::kQuit) {
          quit = true;
          return std::nullopt;
        }
        MessageBytes answer(4, 0);
        if (code == daemonwire::kAck4 || code == daemonwire::kAck3) {
          const uint32_t alive = daemonwire::kKeepAliveAnswer;
          std::memcpy(answer.data(), &alive, 4);
        }
        return answer;
      },
      [](const MessagePortPeer& peer) { return peer.uid == geteuid(); }, &taken);
  if (!port) return 4;
  MessagePortScheduleWithRunLoop(port, RunLoop::Current(), kRunLoopDefaultMode);
  const double deadline = MonotonicSeconds() + 120;
  while (!quit && MonotonicSeconds() < deadline) RunLoopRunInMode(kRunLoopDefaultMode, 0.05, true);
  MessagePortInvalidate(port);
  return 0;
}

// Started under the daemon's name (the kernel's 15 characters of it), the program is the
// stand-in and nothing else.
[[maybe_unused]] const bool kIsDaemonStandIn = [] {
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  if (comm != "BrindlewickDaem") return false;
  _exit(RunDaemonStandIn());
}();

QAction* FindMenuItem(QMenuBar* bar, const char* name) {
  for (QAction* top : bar->actions()) {
    if (!top->menu()) continue;
    for (QAction* item : top->menu()->actions())
      if (item->objectName() == QLatin1String(name)) return item;
  }
  return nullptr;
}

// The record's lines, in the order they were written.
std::vector<std::string> RecordLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Where the line is in the record; -1 when it is not.
int Position(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return static_cast<int>(i);
  return -1;
}

// The last message of `who` in the record ("" when none).
std::string LastOf(const std::vector<std::string>& lines, const std::string& who) {
  std::string last;
  for (const std::string& line : lines)
    if (line.rfind(who + " ", 0) == 0) last = line.substr(who.size() + 1);
  return last;
}

bool PreviewNever() { return false; }

}  // namespace

// Automatic checks are on (the first-launch default): the daemon is told that the application
// quits and stays. The rebuild server's 'QUIT' is answered before the link goes on, so it comes
// before the others' messages; each helper's last message is its quit message.
TEST(QuitMessages, QuitFromTheMenuTellsEveryHelperOnItsPort) {
  apptest::EnsureApplication();
  unsetenv(kRecoveryVariable);
  ResetEnvironmentCacheForTesting();
  drivestest::DaemonLinkBench bench({}, BW_HURRIED_DAEMON);
  bench.automaticChecks = true;
  // The bundle's daemon is this program (a link to it where the file system allows).
  std::filesystem::remove(bench.daemon);
  std::error_code linkError;
  std::filesystem::create_hard_link(std::filesystem::read_symlink("/proc/self/exe"), bench.daemon, linkError);
  if (linkError) std::filesystem::copy_file("/proc/self/exe", bench.daemon);
  std::filesystem::permissions(bench.daemon, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);

  // Every port in one folder of the test's; the record shared by the three helpers.
  const std::string ports = bench.runtime + "/brindlewick";
  std::string error;
  ASSERT_TRUE(PrepareUserRuntimeFolder(ports, &error)) << error;
  setenv(kMessagePortRuntimeFolderVariable, ports.c_str(), 1);
  const std::string record = bench.fixture.dir / "messages";
  bench.settings.extraEnvironment.push_back(std::string(kMessagePortRuntimeFolderVariable) + "=" + ports);
  bench.settings.extraEnvironment.push_back(std::string(kQuitRecordVariable) + "=" + record);

  // Forked before the links exist.
  quittest::RecordingFileTestsServer fileTests(record, "filetests");
  quittest::ScriptedServerLink rebuild(bench.fixture.dir, [record](uint32_t code, const MessageBytes&) {
    AppendLine(record, "rebuild " + CodeText(code));
    return bwtest::ScriptedAction{};
  });
  {
    PlixAppController controller;
    controller.SetPreviewDiskQueryForTesting(PreviewNever);
    QMainWindow window;
    InstallApplicationMenus(&controller, &window);
    auto* daemon = new PlixDaemonComm(bench.settings);
    ASSERT_EQ(daemon->Start(), 0);
    PlixServerComm* rebuildLink = rebuild.Connect();
    PlixFileTestsComm* fileTestsLink = fileTests.Connect();
    controller.AdoptHelperLinks(rebuildLink, fileTestsLink, daemon);
    ASSERT_NE(rebuildLink, nullptr);
    ASSERT_NE(fileTestsLink, nullptr);
    ASSERT_TRUE(fileTestsLink->connected);
    // The application's end runs the controller's, as the program connects them.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &controller,
                     [&controller] { controller.ApplicationWillTerminate(); });

    QAction* quit = FindMenuItem(window.menuBar(), MenuItemName::kQuit);
    ASSERT_NE(quit, nullptr);
    QTimer::singleShot(0, quit, &QAction::trigger);
    // Only a guard: a quit that never ends the loop fails the test instead of hanging it.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(120000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    guard.stop();

    EXPECT_TRUE(controller.InProcessOfQuitting());
    EXPECT_EQ(controller.watchedRebuildServerLink(), nullptr);
    EXPECT_EQ(controller.watchedFileTestsServerLink(), nullptr);
    EXPECT_EQ(controller.watchedDaemonLink(), nullptr);
  }
  // The two servers leave after their quit messages; their records are complete then.
  rebuild.server.Received(60);
  for (int i = 0; i < 6000 && !fileTests.Ended(); ++i) usleep(10000);
  EXPECT_TRUE(fileTests.Ended()) << "the file tests server did not leave";

  const std::vector<std::string> lines = RecordLines(record);
  std::ostringstream all;
  for (const std::string& line : lines) all << line << "\n";
  EXPECT_EQ(LastOf(lines, "rebuild"), CodeText(kMsgQUIT)) << all.str();
  EXPECT_EQ(LastOf(lines, "filetests"), CodeText(filetests::kMsgQuit)) << all.str();
  EXPECT_EQ(LastOf(lines, "daemon"), CodeText(daemonwire::kAppQuitting)) << all.str();
  const int rebuildQuit = Position(lines, "rebuild " + CodeText(kMsgQUIT));
  const int fileTestsQuit = Position(lines, "filetests " + CodeText(filetests::kMsgQuit));
  const int daemonNotice = Position(lines, "daemon " + CodeText(daemonwire::kAppQuitting));
  EXPECT_LT(rebuildQuit, fileTestsQuit) << all.str();
  EXPECT_LT(rebuildQuit, daemonNotice) << all.str();
  // Told that the application quits, the daemon stays for its automatic checks.
  EXPECT_FALSE(drivestest::ProcessesRunning(bench.daemon).empty());
  unsetenv(kMessagePortRuntimeFolderVariable);
}
