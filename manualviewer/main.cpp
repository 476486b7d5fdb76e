// BrindlewickHelp: shows the manual of the bundle it lies in, one page at a time.
#include <QApplication>

#include "ExecutablePath.h"
#include "HelpController.h"
#include "common/MainBundle.h"
#include "core/Log.h"

int main(int argc, char** argv) {
  InitLog("BrindlewickHelp");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("BrindlewickHelp"));
  // The program ends when its last document closes, not when an alert or panel does.
  QApplication::setQuitOnLastWindowClosed(false);

  // The viewer's own bundle; a bare executable counts as the folder it lies in.
  std::string ownBundle = MainBundlePath();
  if (ownBundle.empty()) {
    ownBundle = GetExecutablePath();
    const size_t slash = ownBundle.rfind('/');
    ownBundle.resize(slash == std::string::npos ? 0 : slash);
  }

  HelpController controller(ownBundle);
  QObject::connect(&controller, &HelpController::LastDocumentClosed, &app, &QApplication::quit);
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &controller, [&controller](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) controller.DidBecomeActive();
  });
  controller.WillFinishLaunching();
  controller.DidFinishLaunching();
  return app.exec();
}
