// One application object on the offscreen platform and one private session bus for the test
// program, started on first use and stopped when the program ends.
#pragma once
#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Subprocess.h"
#include "common/MainLoopBridge.h"

namespace guitest {

inline QApplication* EnsureApplication() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "appcommon_tests";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    InstallMainLoopBridge();
    return created;
  }();
  return app;
}

// The address of a session bus of this test program's own (empty when none could be started).
// Must run before anything touches the session bus.
inline std::string EnsureSessionBus() {
  static std::string address = [] {
    bwtest::CommandResult r =
        bwtest::RunCommand({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, {}, 30);
    if (r.exitCode != 0) return std::string();
    std::istringstream in(r.out);
    std::string line, pid;
    std::getline(in, line);
    std::getline(in, pid);
    static int daemonPid = std::atoi(pid.c_str());
    if (daemonPid > 0) {
      std::atexit([] { kill(daemonPid, SIGTERM); });
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    return line;
  }();
  return address;
}

}  // namespace guitest
