// The one application object of the window tests, on the offscreen platform.
#pragma once
#include <QApplication>
#include <cstdlib>

#include "common/MainLoopBridge.h"

namespace uitest {

inline QApplication* EnsureApplication() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "previewbrowser_ui_tests";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    InstallMainLoopBridge();
    return created;
  }();
  return app;
}

}  // namespace uitest
