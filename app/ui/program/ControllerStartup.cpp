// The controller's start-up: first-launch defaults, the start-up sequence from the main window's
// splash to the first idle tick, and the helper processes it starts.
#include "app/core/PlixAppController.h"

void PlixAppController::Initialize() {}
void PlixAppController::AwakeFromNib() {}
void PlixAppController::ApplicationDidFinishLaunching() {}
int32_t PlixAppController::CheckEnvironment() { return 0; }
int32_t PlixAppController::CheckLaunchConnectHelperProcesses() { return 0; }
void PlixAppController::FinishInitialization() {}
