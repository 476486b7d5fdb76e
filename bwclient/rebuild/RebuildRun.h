// A whole rebuild as `bwclient rebuild` runs it: the application's rebuild operation with the
// headless host over the link to the rebuild server, on this thread (the link's receiving
// port, the operation's steps and their waits all turn this thread's run loop). The host
// answers as the command line says: the report is answered with Replace (and the alert that
// asks to confirm a replacement without a safe copy with its default button) unless only
// examining, where it is answered with Cancel; with --preview the report's Preview is pressed
// first and the preview disk is shown until Enter. The operation's progress becomes the
// command's step lines, the server's own messages its progress and report lines, and the
// steps' results, the operation's end and the server's the summary.
#pragma once
#include <csignal>
#include <cstdint>
#include <string>

#include "RebuildProgressView.h"
#include "RebuildTarget.h"

struct PlixServerComm;
class DriveInfoClass;

struct RebuildOptions {
  bool examine = false;  // the report is answered with Cancel: nothing is written
  // The report's Preview is pressed before its answer: the preview disk is shown until Enter.
  bool preview = false;
  bool force = false;    // the forced-scavenge option
  // Each report, as it is shown, is printed in words (the command; tests that drive many
  // rebuilds leave it off).
  bool showReport = false;
  // Where the plain-text report is saved each time a report is shown; empty: not saved.
  std::string reportTextPath;
  // Where the report is saved as PDF each time a report is shown; empty: not saved.
  std::string reportPdfPath;
  // The folder of the report's templates when the program runs outside the bundle.
  std::string reportTemplatesFolder;
  std::string serverPath;
  std::string bundlePath;
  // Set from a signal handler: the running step is cancelled and the run ends.
  const volatile sig_atomic_t* interrupted = nullptr;
};

// How the run reaches the server and learns of its end. By default the server program
// (RebuildOptions::serverPath) is started as a child; tests hand a server that runs in their
// own process.
class RebuildServerSide {
 public:
  virtual ~RebuildServerSide() = default;
  // Starts the server where it needs starting and connects the link (initialized with its
  // controller and options); false with the line that says why.
  virtual bool Start(PlixServerComm* link, std::string* why) = 0;
  // After 'QUIT': waits up to that many seconds for the server to end; its exit status.
  virtual bool WaitForEnd(PlixServerComm* link, double seconds, int* exitStatus) = 0;
  // Lets the server go on after this run without stopping it (it keeps a preview disk that
  // another process holds, and ends by itself once that is let go); false where it cannot.
  virtual bool LeaveRunning(PlixServerComm* link) {
    (void)link;
    return false;
  }
};

// The target's drive record: its kernel name, size and transfer limits from the device, and
// the volume's kind, journal and name from the header on it.
void FillDriveRecord(const RebuildVolume& target, DriveInfoClass* drive);

// Runs the rebuild of the target; the process's exit status: 0 only when the directory was
// replaced (or, when only examining, built and verified) and the server ended well; 1
// otherwise; 130 when interrupted. server: null for the server program of the options.
int RunRebuild(const RebuildOptions& options, RebuildVolume& target, RebuildProgressView& view,
               RebuildServerSide* server = nullptr);
