// What the watchdog's tests share: a run-loop clock the test moves forward by hand while every
// wait still waits on real descriptors, a controller ready for idle work, the real (hurried)
// rebuild server on a link of the controller's, and a stand-in file tests server program.
#pragma once
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DaemonLink.h"
#include "MessagePort.h"
#include "PlixFileTestsComm.h"
#include "PlixServerComm.h"
#include "RootServerLaunch.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TempDir.h"
#include "app/core/PlixAppController.h"

namespace watchdogtest {

// The system's clock and waits, with a lead the test adds to: timers of seconds come due at
// once, while messages to other processes still take the time they take.
class SteppedClock final : public RunLoopClock {
 public:
  double Now() override { return mSystem.Now() + mLead; }
  int64_t WallSeconds() override { return mSystem.WallSeconds() + static_cast<int64_t>(mLead); }
  int Wait(pollfd* fds, nfds_t count, double seconds) override { return mSystem.Wait(fds, count, seconds); }
  void Advance(double seconds) { mLead += seconds; }

 private:
  SystemRunLoopClock mSystem;
  double mLead = 0;
};

// Moves the clock on by `seconds` in steps, serving the run loop after each.
inline void Pass(SteppedClock& clock, double seconds, double step = 0.25) {
  for (double passed = 0; passed < seconds; passed += step) {
    clock.Advance(step);
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  }
}

// The environment variable that tells the stand-in file tests server how to answer 'ack2'.
inline constexpr char kStandInAnswerVariable[] = "BW_WATCHDOG_STANDIN_ANSWER";

// A process that is not the server but bears its name (the kernel keeps 15 characters), run
// as another user; it sleeps until killed. Its pid, or -1.
inline pid_t StartNameDecoy(uid_t user) {
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) _exit(1);
    prctl(PR_SET_NAME, "BrindlewickFileTestsServer", 0, 0, 0);
    for (;;) pause();
  }
  return child;
}

// Whether the process exists and has not ended (a zombie has ended).
inline bool ProcessLives(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat;
  try {
    stat = bwtest::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return false;
  }
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A bundle whose file tests server is this test program under the server's name (the program
// then plays the stand-in, see WatchdogTest.cpp), the runtime folder of the ports, and the
// controller's file tests link started on it.
class FileTestsStandIn {
 public:
  FileTestsStandIn(const bwtest::TempDir& dir, const std::string& answerFile) {
    const std::string helpers = dir / "standin/Brindlewick.app/Contents/Helpers";
    std::filesystem::create_directories(helpers);
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                    helpers + "/BrindlewickFileTestsServer");
    SetFileTestsBundlePath(dir / "standin/Brindlewick.app");
    SetAnswerFile(answerFile);
  }
  ~FileTestsStandIn() {
    SetFileTestsBundlePath("");
    SetFileTestsServerEnvironment({});
  }
  // The file the stand-in reads its answer from (see WatchdogTest.cpp).
  void SetAnswerFile(const std::string& answerFile) {
    SetFileTestsServerEnvironment({std::string(kMessagePortRuntimeFolderVariable) + "=" +
                                       getenv(kMessagePortRuntimeFolderVariable),
                                   std::string(kStandInAnswerVariable) + "=" + answerFile});
  }
  // A started link, or null.
  PlixFileTestsComm* Start() {
    auto* link = new PlixFileTestsComm;
    FileTestsCommInit(link);
    if (FileTestsCommStart(link, nullptr) != 0) {
      FileTestsCommDispose(link);
      delete link;
      return nullptr;
    }
    return link;
  }
  static void End(PlixFileTestsComm* link) {
    if (!link) return;
    const pid_t pid = link->serverPid;
    FileTestsCommDispose(link);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    delete link;
  }
};

// The real (hurried) rebuild server started as root on a link of the controller's kind.
inline PlixServerComm* StartRebuildServer(const bwtest::TempDir& dir, ServerCommController* controller,
                                          int32_t* status) {
  auto* link = new PlixServerComm;
  ServerCommOptions options;
  options.serverPath = BW_HURRIED_SERVER_PATH;
  options.inheritEnvironment = true;
  options.serverOutputPath = dir / "server.log";
  ServerCommInit(link, controller, options);
  *status = ServerCommStart(link, nullptr);
  return link;
}

inline void EndRebuildServer(PlixServerComm* link) {
  if (!link) return;
  ServerCommDispose(link);
  delete link;
}

}  // namespace watchdogtest
