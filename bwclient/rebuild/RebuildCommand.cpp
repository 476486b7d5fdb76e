// The rebuild command: arguments, the target, signals, and the run of the rebuild.
#include "RebuildCommand.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "FileAccess.h"
#include "ProcessSelf.h"
#include "RebuildProgressView.h"
#include "RebuildRun.h"
#include "RebuildTarget.h"
#include "SignalEvents.h"

namespace {

// Turns the command line into RebuildOptions, opens the target and hands both to RunRebuild.
// Refusals come first and return 2 before the target is touched; after that the status of
// RunRebuild is passed on. The signal flag is shared: the termination signals set it and the run
// polls it through options.interrupted, so cancelling happens in ordinary code and not in a signal
// handler.
volatile std::sig_atomic_t gInterrupted = 0;

int Usage() {
  fprintf(stderr, "usage: bwclient rebuild TARGET [--examine] [--preview] [--force] [--report-text FILE]\n"
                  "       [--report-pdf FILE] [--server PATH]\n"
                  "  TARGET: a block device (sdb2 or /dev/sdb2) or an image file of a volume\n"
                  "  --examine: stop after examining and building; write nothing\n"
                  "  --preview: after building, show the rebuilt directory as a read-only preview disk\n"
                  "    until Enter is pressed, then go on\n"
                  "  --force: scavenge even where the directory looks intact\n"
                  "  --report-text FILE: save the report as plain text in FILE whenever it is shown\n"
                  "  --report-pdf FILE: save the report as PDF in FILE whenever it is shown\n"
                  "  --server PATH: the rebuild server program to run (default: the one built with\n"
                  "    bwclient; tests and benchmarks name the test server bwhurriedserver here)\n");
  return 2;
}

}  // namespace

int RunRebuildCommand(int argc, char** argv, const std::string& serverPath, const std::string& bundlePath) {
  RebuildOptions options;
  options.serverPath = serverPath;
  options.bundlePath = bundlePath;
  options.showReport = true;
#ifdef BW_REPORT_TEMPLATES_DIR
  options.reportTemplatesFolder = BW_REPORT_TEMPLATES_DIR;
#endif
  std::string target;
  for (int i = 0; i < argc; ++i) {
    // An option that lacks its value, or has an empty one, fails its own test and falls through to
    // the "--" test, which prints the usage. A second target ends there too. Help prints the same
    // text but returns 0.
    const std::string a = argv[i];
    if (a == "--examine") options.examine = true;
    else if (a == "--preview") options.preview = true;
    else if (a == "--force") options.force = true;
    else if (a == "--server" && i + 1 < argc && argv[i + 1][0] != '\0') options.serverPath = argv[++i];
    else if (a == "--report-text" && i + 1 < argc && argv[i + 1][0] != '\0') options.reportTextPath = argv[++i];
    else if (a == "--report-pdf" && i + 1 < argc && argv[i + 1][0] != '\0') options.reportPdfPath = argv[++i];
    else if (a == "-h" || a == "--help") return Usage(), 0;
    else if (a.rfind("--", 0) == 0 || !target.empty()) return Usage();
    else target = a;
  }
  if (target.empty()) return Usage();
  if (!IsExecutablePath(options.serverPath.c_str())) {
    fprintf(stderr, "bwclient: no server program to run at %s\n", options.serverPath.c_str());
    return 2;
  }
  if (!RunsAsRoot()) fprintf(stderr, "bwclient: warning: not running as root; the server and loop devices need root\n");
  // Line buffering lets each progress line appear at once even when the output goes to a pipe or a
  // file.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Interrupts and termination requests cancel the running step; the loop device of an image
  // is detached however the run ends.
  SetFlagOnTerminationSignals(&gInterrupted);
  // The run keeps this pointer, which is why the flag is a global and not a local variable.
  options.interrupted = &gInterrupted;

  RebuildTarget volume;
  std::string why;
  if (!volume.Open(target, &why)) {
    fprintf(stderr, "bwclient: %s\n", why.c_str());
    return 2;
  }
  RebuildProgressView view(stdout);
  // For the target sdb2 this reads "sdb2 (/dev/sdb2)"; for an image attached as loop3 it reads
  // "disk.img on /dev/loop3".
  view.Line("Rebuilding the directory of " + target + (volume.IsImage() ? " on /dev/" : " (/dev/") +
            volume.DeviceName() + (volume.IsImage() ? "" : ")") + (options.examine ? ", examining only" : ""));
  const int status = RunRebuild(options, volume, view);
  // Reached for every status RunRebuild returns, so the target is closed after a failed or
  // interrupted run as well.
  volume.Close();
  return status;
}
