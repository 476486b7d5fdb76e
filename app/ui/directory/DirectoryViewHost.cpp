// The Directory view's answers from the shared application controller (see DirectoryViewHost.h).
#include "DirectoryViewHost.h"

#include "PlixServerComm.h"
#include "common/Environment.h"
#include "core/Log.h"
#include "core/PlixAppController.h"

// Answers the Directory view's questions from the shared application controller, the environment
// and the server, and from optional hooks for the rest. The controller is fetched anew on each
// call and may be null: queries then answer false or give default options, and setting options
// does nothing. A hook that is not set likewise yields false or 0, or a log line for a disk-image
// rebuild.
bool AppDirectoryViewHost::isBusy() const {
  const PlixAppController* app = PlixAppController::SharedAppController();
  return app && app->IsBusy();
}

bool AppDirectoryViewHost::isRebuilding() const {
  const PlixAppController* app = PlixAppController::SharedAppController();
  return app && app->isRebuilding();
}

bool AppDirectoryViewHost::isRebuildingDiskImage() const {
  const PlixAppController* app = PlixAppController::SharedAppController();
  return app && app->isRebuildingDiskImage();
}

// Without a hook this returns false and leaves code untouched, so the caller may read code only
// after true.
bool AppDirectoryViewHost::resultCodeOfDrive(const DriveInfoClass& drive, int32_t* code) const {
  return resultCodeHook && resultCodeHook(drive, code);
}

std::string AppDirectoryViewHost::appName() const { return PlixAppController::AppName().toStdString(); }

bool AppDirectoryViewHost::canRebuildDiskImages() const { return canRebuildDiskImagesHook && canRebuildDiskImagesHook(); }

bool AppDirectoryViewHost::cancelRequested() const {
  const PlixAppController* app = PlixAppController::SharedAppController();
  return app && app->cancelRequested();
}

bool AppDirectoryViewHost::bootedFromRecovery() const { return BootedFromRecoveryHD(); }

RebuildOptions AppDirectoryViewHost::rebuildOptions() const {
  RebuildOptions options;
  // Without a controller the options keep the defaults of RebuildOptions.
  if (const PlixAppController* app = PlixAppController::SharedAppController()) {
    options.fullScavenging = app->fullScavengingMode();
    options.extendedReport = app->extendedReportMode();
    options.userChoseForceCase = app->userChoseForceCase();
    options.forcedCaseIsInsensitive = app->forcedCaseIsInsensitive();
  }
  return options;
}

// Writes the same four fields that rebuildOptions reads; a field added to one has to be added to
// the other, or it is lost between them.
void AppDirectoryViewHost::setRebuildOptions(const RebuildOptions& options) {
  PlixAppController* app = PlixAppController::SharedAppController();
  if (!app) return;
  app->setFullScavengingMode(options.fullScavenging);
  app->setExtendedReportMode(options.extendedReport);
  app->setUserChoseForceCase(options.userChoseForceCase);
  app->setForcedCaseIsInsensitive(options.forcedCaseIsInsensitive);
}

bool AppDirectoryViewHost::serverAnswers() {
  // Needed only as outputs for the ping; its return value alone decides the answer.
  int32_t pid = 0, error = 0;
  return ServerCommPing(&pid, &error);
}

void AppDirectoryViewHost::rebuildDiskImage(const std::string& imagePath) {
  if (rebuildDiskImageHook) {
    rebuildDiskImageHook(imagePath);
  } else {
    WriteLogMessage("Directory view: no disk-image rebuild for '%s'\n", imagePath.c_str());
  }
}

bool AppDirectoryViewHost::bannerIsDisplayed() const { return bannerIsDisplayedHook && bannerIsDisplayedHook(); }

// Without a hook the type is 0, so bannerIsDisplayed is what tells whether there is a banner at
// all.
int AppDirectoryViewHost::bannerType() const { return bannerTypeHook ? bannerTypeHook() : 0; }
