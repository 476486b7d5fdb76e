// The application's menu bar.
#include "ApplicationMenus.h"

void InstallApplicationMenus(PlixAppController*, QMainWindow*) {}
