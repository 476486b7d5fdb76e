// The controller's side of the application object: the preview checks, the clean-up after an
// abnormal exit, and quitting.
#include "app/core/PlixAppController.h"

void PlixAppController::CheckForPreviewIconInSystemHierarchy() {}
void PlixAppController::CheckBundledPreviewKEXTPermissions() {}
bool PlixAppController::CheckAndHandleSystemBlockedKEXT() { return true; }
void PlixAppController::CleanupFromAbnormalExit() {}
void PlixAppController::ApplicationWillTerminate() {}
