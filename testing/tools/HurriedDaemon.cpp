// bwhurrieddaemon: the daemon program for tests. Its run-loop clock's wall seconds run
// BW_SERVER_CLOCK_FACTOR times faster (10 when unset), so that the schedule's waits of hours
// take seconds. Tests also move what the delivered daemon finds from its own place:
// BW_TEST_DAEMON_BUNDLE (the application bundle), BW_TEST_SYSFS_ROOT (where disks are listed)
// BW_TEST_SMART_READER (a reader program run directly, without pkexec) and
// BW_TEST_LEGACY_SYSTEM_FOLDER (the system-wide folder of the legacy preferences file). Each
// must be an absolute path. The delivered BrindlewickDaemon takes none of these.
#include <cstdio>
#include <cstdlib>

#include "DaemonMain.h"
#include "HurriedRunLoopClock.h"
#include "RunLoopClock.h"

namespace {
const char* AbsoluteVariable(const char* name) {
  const char* value = getenv(name);
  return value && value[0] == '/' ? value : nullptr;
}
}  // namespace

int main(int argc, char** argv) {
  const double factor = bwtest::ServerClockFactorFromText(getenv(bwtest::kServerClockFactorVariable));
  static bwtest::HurriedRunLoopClock clock(factor);
  SetRunLoopClock(&clock);
  return DaemonMain(argc, argv, [](DaemonOptions* options) {
    if (const char* bundle = AbsoluteVariable("BW_TEST_DAEMON_BUNDLE")) options->bundlePath = bundle;
    if (const char* sys = AbsoluteVariable("BW_TEST_SYSFS_ROOT")) options->sysRoot = sys;
    if (const char* reader = AbsoluteVariable("BW_TEST_SMART_READER")) {
      options->reader.readerPath = reader;
      options->reader.throughPkexec = false;
    }
    if (const char* legacy = AbsoluteVariable("BW_TEST_LEGACY_SYSTEM_FOLDER")) options->legacyFolders.system = legacy;
    if (const char* deadline = getenv("BW_TEST_SMART_DEADLINE")) options->reader.deadlineSeconds = atof(deadline);
  });
}
