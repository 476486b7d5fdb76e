/*
 * Derives the daemon's options from its arguments and its own place, lets the caller adjust them,
 * then runs the monitor and returns its status.
 */
#include "DaemonMain.h"

#include <cstdlib>
#include <cstring>

#include "DaemonLog.h"
#include "ExecutablePath.h"
#include "ProcessSelf.h"

std::string BundlePathForProgram(const std::string& path) {
  std::string bundle = path;
  // Drops three path components, so /A/X.app/Contents/Helpers/program gives /A/X.app; with too few
  // slashes the result is empty.
  for (int i = 0; i < 3; ++i) {
    size_t slash = bundle.find_last_of('/');
    if (slash == std::string::npos) return {};
    bundle.resize(slash);
  }
  return bundle;
}

int DaemonMain(int argc, char** argv, const std::function<void(DaemonOptions*)>& adjust) {
  DaemonLog("BrindlewickDaemon launched...\n");
  bool clientActive = argc >= 2 && argv[1] && atoi(argv[1]) != 0;
  DaemonOptions options;
  options.verbose = argc == 3 && argv[2] && strcmp(argv[2], "AlwaysOutputSMART") == 0;
  std::string ownPath = GetExecutablePath();
  if (ownPath.size() <= 9 && argc >= 1 && argv[0]) ownPath = argv[0];
  options.ownPath = ownPath;
  options.bundlePath = BundlePathForProgram(ownPath);
  options.reader.readerPath = options.bundlePath + "/Contents/Helpers/BrindlewickSmartReader";
  // Comes after all derived values and before the options are moved into the monitor, so the
  // caller's changes win.
  if (adjust) adjust(&options);
  int32_t status = 0;
  {
    HardwareMonitor monitor(std::move(options), clientActive, ParentProcessID());
    status = monitor.Init();
    if (status == 0) status = monitor.RunDaemonLoop();
  }
  return status;
}
