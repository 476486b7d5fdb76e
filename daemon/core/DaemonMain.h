// The daemon program: command line, start-up and exit.
#pragma once
#include <functional>

#include "HardwareMonitor.h"

// Runs the daemon; returns its exit status. adjust (optional) changes the options after they
// were derived from the program's own place (test programs).
int DaemonMain(int argc, char** argv, const std::function<void(DaemonOptions*)>& adjust = {});

// The application bundle that holds the program at path (…/X.app/Contents/Helpers/program).
std::string BundlePathForProgram(const std::string& path);
