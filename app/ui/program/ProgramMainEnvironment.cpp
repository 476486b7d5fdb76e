// What the program's main window asks of the application controller.
#include "ProgramMainEnvironment.h"

#include "PlixServerComm.h"
#include "app/core/PlixAppController.h"
#include "core/Log.h"

// Fills a MainWindowEnvironment with callbacks that pass the main window's requests on to the
// application controller. Every callback holds the bare controller pointer and owns nothing, so
// the controller must outlive the environment and its copies. The main window and the server link
// are looked up when a callback runs, so either may appear or go after this function has returned.
// The file tests host is different: its pointer is fetched once, here.
MainWindowEnvironment MainEnvironment(PlixAppController* controller) {
  MainWindowEnvironment env;
  env.rescanDisks = [controller] { controller->IoRegistryChanged(nullptr); };
  env.findBestDrive = [controller] {
    MainWindowController* window = controller->mainWindowController();
    if (!window) return;
    const QString best = controller->FindBestDriveToHaveSelected(window->SelectedBSDName(), controller->GetAllBSDNames());
    // An empty name leaves the present selection as it is.
    if (!best.isEmpty()) window->SelectDriveWithBSDName(best);
  };
  env.driveResultCode = [controller](const DriveInfoClass& drive, int32_t* code) {
    bool known = false;
    const int32_t result = controller->ResultCodeOfDrive(&drive, &known);
    // The caller's code is written only for a known result and keeps its value on a false return.
    if (known && code) *code = result;
    return known;
  };
  env.canRebuildDiskImages = [controller] { return controller->CanRebuildDiskImages(); };
  // An encrypted image the Directory view found: its path is kept and the rebuild queued, as
  // when the user picks an image from the File menu.
  env.rebuildDiskImage = [controller](const std::string& imagePath) {
    controller->RebuildImageChosen(QString::fromStdString(imagePath));
  };
  env.filesServices.application = controller->ApplicationFileTestsHost();
  env.filesServices.tellServerBusy = [controller](bool busy) {
    // The controller's own link is tried first, then the global one; with neither, nobody is told.
    PlixServerComm* link = controller->rebuildServerLink();
    if (!link) link = GlobalServerComm();
    if (!link) return;
    const int32_t status = busy ? ServerCommAppBusy(link) : ServerCommAppNotBusy(link);
    if (status != 0) WriteLogMessage("The rebuild server could not be told the file tests %s (%d)\n",
                                     busy ? "began" : "ended", static_cast<int>(status));
  };
  env.filesServices.stopIdleProcessing = [controller] { controller->StopIdleProcessing(); };
  env.filesServices.resetDisksCheckTimer = [controller] { controller->ResetDisksCheckTimer(); };
  return env;
}

