// How the daemon reads a disk's health: through the root reader program, started with pkexec
// (or directly when the daemon is root, and in tests), bounded by a deadline of its own.
#pragma once
#include <functional>
#include <string>

#include "SmartCheck.h"

struct SmartReaderLink {
  std::string readerPath;     // the reader program
  bool throughPkexec = true;  // start it with pkexec
  double deadlineSeconds = 60;
  // Called while a reader runs; false gives it up (the disk then counts as not responding).
  std::function<bool()> keepWaiting;

  // A reading of the whole disk `name`. A reader that does not end in time is left behind
  // (collected later) and the disk counts as not responding.
  SmartReading Read(const std::string& name) const;
  // Switches the disk's S.M.A.R.T. functions and attribute autosave on; false when that failed.
  bool Enable(const std::string& name) const;
};
