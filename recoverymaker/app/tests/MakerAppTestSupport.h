// The maker program's tests share one application object on the offscreen platform, the
// maker's source bundle as the main bundle, and a watcher that answers the modal alerts.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTimer>
#include <cstdlib>
#include <vector>

#include "BKStartupMakerApplication.h"
#include "common/MainBundle.h"
#include "common/MainLoopBridge.h"

namespace makertest {

inline BKStartupMakerApplication* EnsureApplication() {
  static BKStartupMakerApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "makerapp_tests";
    static char* argv[] = {name, nullptr};
    auto* created = new BKStartupMakerApplication(argc, argv);
    InstallMainLoopBridge();
    return created;
  }();
  SetMainBundlePath(BW_MAKER_BUNDLE_SOURCE);
  return app;
}

struct SeenAlert {
  QString message;
  QString info;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<QString> buttons;
};

// Presses the default button (else the first visible one) of every modal message box that appears, recording it.
class AlertAnswerer {
 public:
  AlertAnswerer() {
    mTimer.setInterval(10);
    QObject::connect(&mTimer, &QTimer::timeout, [this] { Poll(); });
    mTimer.start();
  }
  std::vector<SeenAlert> seen;

 private:
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box == mLast.data()) return;
    mLast = box;
    SeenAlert alert{box->text(), box->informativeText(), box->icon(), {}};
    QAbstractButton* first = box->defaultButton();
    for (QAbstractButton* b : box->buttons()) {
      if (!b->isVisible()) continue;
      alert.buttons.push_back(b->text());
      if (!first) first = b;
    }
    seen.push_back(alert);
    if (first) first->click();
  }
  QTimer mTimer;
  QPointer<QWidget> mLast;
};

}  // namespace makertest
