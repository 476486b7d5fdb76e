// Brindlewick Preview: shows the original volume and the preview disk side by side. It takes no
// arguments; a termination request closes the main window as the user would.
// First: its declarations use a word that Qt defines as a macro.
#include "SignalEvents.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>

#include "BundleStringTable.h"
#include "MainWindowController.h"
#include "PelomarAppController.h"
#include "common/MainLoopBridge.h"
#include "core/Log.h"

int main(int argc, char** argv) {
  InitLog("Brindlewick Preview");
  // Blocked before any thread starts, so that every thread leaves these termination to the loop.
  PelomarAppController* running = nullptr;
  auto termination = SignalSource::Create({SIGTERM, SIGINT, SIGHUP}, [&running](int) {
    if (running && running->mainWindowController()) running->mainWindowController()->close();
  });
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Brindlewick Preview"));
  QApplication::setQuitOnLastWindowClosed(false);
  InstallMainLoopBridge();
  // Every text the program shows is looked up in the bundle's string table.
  BundleStringTable strings(BundleStringTable::MainBundleTablePath());
  QApplication::installTranslator(&strings);

  PelomarAppController controller;
  running = &controller;
  std::unique_ptr<QSocketNotifier> notifier;
  if (termination) {
    notifier = std::make_unique<QSocketNotifier>(termination->Descriptor(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&termination] { termination->Perform(0); });
  }
  controller.applicationDidFinishLaunching();
  const int status = app.exec();
  running = nullptr;
  return status;
}
