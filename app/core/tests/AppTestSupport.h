// What the application-core tests share: one application object on the offscreen platform,
// the test bundle as the main bundle, and a watcher that answers the modal alerts that appear.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/MainBundle.h"
#include "common/MainLoopBridge.h"
#include "common/QFAlert.h"
#include "app/core/BKApplication.h"

namespace apptest {

inline BKApplication* EnsureApplication() {
  static BKApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "appcore_tests";
    static char* argv[] = {name, nullptr};
    auto* created = new BKApplication(argc, argv);
    InstallMainLoopBridge();
    return created;
  }();
  SetMainBundlePath(BW_TEST_BUNDLE_DIR);
  return app;
}

// One alert as it was on screen.
struct SeenAlert {
  bool panel = false;  // QFAlert rather than the system's message box
  QString message;
  QString info;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<QString> buttons;  // visible buttons' titles
};

// Answers every modal alert that appears by pressing the button at `answerIndex` of the
// visible buttons (0 = default), recording what it saw.
class AlertAnswerer {
 public:
  explicit AlertAnswerer(int answerIndex = 0) : mAnswerIndex(answerIndex) {
    mTimer.setInterval(10);
    QObject::connect(&mTimer, &QTimer::timeout, [this] { Poll(); });
    mTimer.start();
  }
  std::vector<SeenAlert> seen;
  std::function<void()> onShown;  // called once per alert, before it is answered

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) {
      mLast = nullptr;
      return;
    }
    if (modal == mLast.data()) return;
    SeenAlert alert;
    QAbstractButton* press = nullptr;
    std::vector<QAbstractButton*> visible;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      alert.message = box->text();
      alert.info = box->informativeText();
      alert.icon = box->icon();
      for (QAbstractButton* b : box->buttons()) visible.push_back(b);
      // The box lists its buttons in the order they were added only per role; order by role.
      std::vector<QAbstractButton*> ordered;
      for (auto role : {QMessageBox::AcceptRole, QMessageBox::RejectRole, QMessageBox::DestructiveRole}) {
        for (QAbstractButton* b : visible) {
          if (box->buttonRole(b) == role) ordered.push_back(b);
        }
      }
      if (ordered.size() == visible.size()) visible = ordered;
    } else if (auto* panel = qobject_cast<QFAlert*>(modal)) {
      alert.panel = true;
      alert.message = panel->MessageField()->text();
      alert.info = panel->InfoTextField()->text();
      for (QPushButton* b : {panel->DefaultButton(), panel->AlternateButton(), panel->OtherButton()}) {
        if (!b->isHidden()) visible.push_back(b);
      }
    } else {
      return;
    }
    for (QAbstractButton* b : visible) alert.buttons.push_back(b->text());
    if (mAnswerIndex < static_cast<int>(visible.size())) press = visible[mAnswerIndex];
    mLast = modal;
    seen.push_back(alert);
    if (onShown) onShown();
    if (press) press->click();
  }

  QTimer mTimer;
  int mAnswerIndex;
  QPointer<QWidget> mLast;  // null once that alert is gone, even when the next reuses its memory
};

}  // namespace apptest
