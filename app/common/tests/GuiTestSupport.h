// One application object on the offscreen platform and one private session bus for the test
// program, started on first use and stopped when the program ends.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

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

// An alert box as it was shown.
struct ShownAlert {
  QString text;
  QString info;
};

// Answers every alert box that comes up while it lives with the button of the given title (the
// first button when none has it), and keeps what each one said.
class AlertAnswerer {
 public:
  explicit AlertAnswerer(QString buttonTitle) : mTitle(std::move(buttonTitle)) {
    QObject::connect(&mTimer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box == mLast) return;
      mLast = box;
      alerts.push_back({box->text(), box->informativeText()});
      QAbstractButton* chosen = nullptr;
      for (QAbstractButton* button : box->buttons()) {
        if (!chosen || button->text() == mTitle) chosen = button;
        if (button->text() == mTitle) break;
      }
      if (chosen) chosen->click();
    });
    mTimer.start(0);
  }
  // The alerts' main texts, in order.
  std::vector<QString> Texts() const {
    std::vector<QString> texts;
    for (const ShownAlert& alert : alerts) texts.push_back(alert.text);
    return texts;
  }

  std::vector<ShownAlert> alerts;

 private:
  QString mTitle;
  QPointer<QMessageBox> mLast;
  QTimer mTimer;
};

}  // namespace guitest
