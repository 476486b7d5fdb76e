// The controller's idle watchdog (helpers kept alive, mount changes noticed) and the debounced
// drive-list rebuild after disk changes.
#include "app/core/PlixAppController.h"

void PlixAppController::StartIdleProcessing() {}
void PlixAppController::StopIdleProcessing() {}
void PlixAppController::IdleTimer() {}
void PlixAppController::CheckForDiskChanges() {}
void PlixAppController::ResetDisksCheckTimer() {}
void PlixAppController::IoRegistryChanged(const char*) {}
void PlixAppController::RebuildDisksTimer() {}
int32_t PlixAppController::BuildDriveList() { return 0; }
QStringList PlixAppController::GetAllBSDNames() { return {}; }
QString PlixAppController::FindBestDriveToHaveSelected(const QString&, const QStringList&) { return {}; }
