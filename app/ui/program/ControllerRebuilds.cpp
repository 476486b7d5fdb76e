// The controller's rebuilds: starting one on its own thread, carrying the user's decisions to it,
// closing it when the server reports the end, and the disk-image rebuild.
#include "app/core/PlixAppController.h"

void PlixAppController::RegisterRebuildObservers() {}
void PlixAppController::RebuildDiskImage() {}
void PlixAppController::RemoveSessionResultsForDisk(const char*) {}
