// Brindlewick Recovery Maker: builds a bootable recovery flash drive with Flashwright.
#include <csignal>

// Before Qt, whose "signals" keyword is a macro.
#include "SignalEvents.h"

#include "BKStartupMakerApplication.h"
#include "MakerController.h"
#include "MakerMainWindowController.h"
#include "MediaNotifications.h"
#include "common/MainBundle.h"
#include "common/MainLoopBridge.h"
#include "core/Log.h"
#include "host/DiskArbClass.h"

int main(int argc, char** argv) {
  BKStartupMakerApplication app(argc, argv);
  InstallMainLoopBridge();
  InitLog("BrindlewickRecoveryMaker", kRecoveryLogPath);
  // A termination request ends the program as its Quit does.
  auto termination = SignalSource::Create({SIGTERM, SIGINT}, [](int) { QCoreApplication::quit(); });
  if (termination) RunLoop::Current().AddSource(termination, kRunLoopDefaultMode);

  DiskArbClass diskArbitration;
  diskArbitration.Init();

  RecoveryContext context;
  initRecoveryContext(&context);
  MakerEnvironment environment;
  environment.bundlePath = MainBundlePath();
  environment.startMediaNotifications = [](std::function<void(const char*)> callback) {
    return StartMediaNotifications([callback](const char* className) { callback(className); });
  };
  MakerController controller(&context, environment);
  MakerMainWindowController window(&controller);

  try {
    const std::string version = MainBundleInfoString("CFBundleShortVersionString");
    if (!version.empty()) WriteLogMessage("App version: %s", EscapeLogText(version.c_str()).c_str());
    controller.Launch();
  } catch (...) {
    app.ReportCurrentException(__LINE__);
    QCoreApplication::quit();
  }
  const int status = app.QuitRequested() ? 0 : app.exec();
  StopMediaNotifications();
  if (termination) RunLoop::Current().RemoveSource(termination, kRunLoopDefaultMode);
  releaseRecoveryContext(&context);
  return status;
}
