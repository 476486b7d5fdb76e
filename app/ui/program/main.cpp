// Brindlewick: the application a user starts. Makes the application object and the controller,
// the main window with its splash and menus, queues the start-up sequence and runs the main
// loop until quitting.
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "ApplicationMenus.h"
#include "ProgramMainEnvironment.h"
#include "DiskToolsBinding.h"
#include "PlixServerComm.h"
#include "MainWindowController.h"
#include "app/core/AppException.h"
#include "app/core/BKApplication.h"
#include "app/core/PlixAppController.h"
#include "common/MainLoopBridge.h"
#include "core/Log.h"

namespace {

// The write end of the pipe the termination signals are passed through to the main loop.
int gQuitSignalPipe = -1;

void QuitSignalHandler(int) {
  const char byte = 'q';
  // Nothing to do when the pipe is full: a quit is already on its way.
  [[maybe_unused]] ssize_t written = write(gQuitSignalPipe, &byte, 1);
}

// A termination request of the session (SIGTERM, SIGINT, SIGHUP) takes the application's own
// quit path, refused like a Quit while a long operation runs.
void InstallQuitSignals(PlixAppController* controller, QObject* owner) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  gQuitSignalPipe = fds[1];
  auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [controller, readEnd = fds[0]] {
    char bytes[16];
    while (read(readEnd, bytes, sizeof bytes) > 0) {
    }
    WriteLogMessage("Asked to quit by the session\n");
    controller->QuitRunning();
  });
  struct sigaction action {};
  action.sa_handler = QuitSignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Logs the text of every alert box as it comes up: a start without anyone at the screen (or
// one whose window cannot be seen) still leaves in the log what the user was told.
class AlertLogger final : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (auto* box = qobject_cast<QMessageBox*>(watched)) {
        const QByteArray text = box->text().toUtf8();
        const QByteArray info = box->informativeText().toUtf8();
        WriteLogMessage("Alert: %s | %s\n", EscapeLogText(text.constData()).c_str(),
                        EscapeLogText(info.constData()).c_str());
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A child-termination signal ignored by whoever started the program would stay ignored and
  // make the system reap the helpers behind the links' backs: back to the default.
  std::signal(SIGCHLD, SIG_DFL);

  BKApplication app(argc, argv);
  InstallMainLoopBridge();
  AlertLogger alertLogger;
  app.installEventFilter(&alertLogger);

  PlixAppController::Initialize();
  PlixAppController controller;
  MainWindowController* window = nullptr;
  std::unique_ptr<DiskToolsBinding> diskTools;
  try {
    controller.Init();
    controller.AwakeFromNib();
    window = new MainWindowController(MainEnvironment(&controller));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    controller.SetMainWindowController(window);
    InstallApplicationMenus(&controller, window);
    DiskToolsBindingEnvironment tools;
    tools.driveListChanged = [&controller] { controller.IoRegistryChanged(nullptr); };
    tools.supportMenuBar = window->menuBar();
    tools.supportOptionChosen = SupportOptionChosenHandler(&controller, window->menuBar());
    diskTools = std::make_unique<DiskToolsBinding>(window, std::move(tools));
    diskTools->Attach();
  } catch (...) {
    BKApplication::ReportCurrentException(__LINE__);
    if (window) window->SetDiskTools({});
    diskTools.reset();
    delete window;
    return 1;
  }
  InstallQuitSignals(&controller, &app);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &controller,
                   [&controller] { controller.ApplicationWillTerminate(); });

  window->show();
  // Queued: the start-up runs inside the main loop, which reports whatever it raises.
  QTimer::singleShot(0, &controller, [&controller] { controller.ApplicationDidFinishLaunching(); });
  const int status = app.exec();
  controller.SetMainWindowController(nullptr);
  // The window holds the disk tools' hooks: they go before the binding, the binding before it.
  window->SetDiskTools({});
  diskTools.reset();
  delete window;
  WriteLogMessage("Brindlewick quits (%d)\n", status);
  return status;
}
