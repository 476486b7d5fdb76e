// What the program's main window asks of the application controller.
#pragma once

#include "MainWindowController.h"

class PlixAppController;

// Ctrl+R rescans the disks, a drive tool shows the best drive first, the Directory view asks the
// controller for a drive's last result and for encrypted-image rebuilds, and the Files view runs
// its tests through the program's host.
MainWindowEnvironment MainEnvironment(PlixAppController* controller);
