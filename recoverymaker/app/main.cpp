// Brindlewick Recovery Maker: builds a bootable recovery flash drive with Flashwright.
// Built a second time as bwtestrecoverymaker (BW_TEST_MAKER_PROGRAM) for the program's tests,
// which may name the kernel's file-system list and a program table; the delivered program reads
// no such setting.
#include <csignal>
#include <cstdlib>

// Before Qt, whose "signals" keyword is a macro.
#include "SignalEvents.h"

#include "BKStartupMakerApplication.h"
#include "FlashToolPrograms.h"
#include "KernelFileSystems.h"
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
  // A termination request ends the program as its Quit does, also one that arrives while the
  // launch still runs, before the event loop has started.
  auto termination = SignalSource::Create({SIGTERM, SIGINT}, [&app](int) { app.RequestQuit(); });
  if (termination) RunLoop::Current().AddSource(termination, kRunLoopDefaultMode);

  DiskArbClass diskArbitration;
  diskArbitration.Init();

  RecoveryContext context;
  initRecoveryContext(&context);
  MakerEnvironment environment;
  environment.bundlePath = MainBundlePath();
#ifdef BW_TEST_MAKER_PROGRAM
  // The test program asks a list in the format of /proc/filesystems which file systems the
  // kernel has, and may take Flashwright's test program table, so that its launch can pass on a
  // machine without the HFS Plus driver or the programs.
  if (const char* table = std::getenv("BW_TEST_FLASHTOOL_PROGRAMS"); table && *table) {
    if (LoadFlashToolProgramTable(table) != 0) return 2;
  }
  if (const char* list = std::getenv("BW_TEST_KERNEL_FILESYSTEMS"); list && *list) {
    const std::string listPath = list;
    environment.probe.kernelSupports = [listPath](const char* fileSystem) {
      return KernelHasFileSystem(fileSystem, listPath);
    };
  }
#endif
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
