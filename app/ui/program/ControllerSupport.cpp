// The controller's Support menu: its options, the partition-map repairs and the directory dumps.
#include "app/core/PlixAppController.h"

void PlixAppController::RegisterSupportObservers() {}
void PlixAppController::SupportMenuItemChosen(QAction*) {}
bool PlixAppController::ValidateSupportMenuItem(QAction*) { return false; }
void PlixAppController::CopySupportOptions(SupportOptions* options) const {
  if (options) *options = mSupportOptions;
}
void PlixAppController::ClearSupportOptions() {}
