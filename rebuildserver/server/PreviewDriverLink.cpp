// The preview driver process as the server sees it: a child program started with the
// server's own path, reached through its control port, trusted only when root owns it.
#include "PreviewDriverLink.h"

#include "ChildProcess.h"
#include "FileAccess.h"
#include "RebuildServer.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "protocol/PreviewCommands.h"
#include "protocol/ServerStatusCodes.h"

#ifndef BW_PREVIEW_DRIVER_PATH
// Finds, starts, commands and ends the driver process through a named message port that is opened
// anew for each exchange. LoadPreviewDriver first asks for a running driver and starts the program
// only when none answers, then polls until the port replies with the expected version. gDriverPID
// is the shared state: it names the child started here until StartedDriverRuns collects it.
// Callers get delivery errors as the status and the driver's own answer separately.
#define BW_PREVIEW_DRIVER_PATH "/usr/lib/brindlewick/BrindlewickPreviewDriver"
#endif

namespace {

std::string& DriverProgram() {
  // Set up on first use; UsePreviewDriverProgram overwrites this same string, so a new path
  // applies from the next start on.
  static std::string path = BW_PREVIEW_DRIVER_PATH;
  return path;
}

// The driver this process started, until collected.
int32_t gDriverPID = 0;

constexpr double kSendTimeout = 5;
constexpr double kCommandTimeout = 120;  // 'STOP' answers once the reads in flight have ended
constexpr double kQueryTimeout = 5;
constexpr int kMaxPolls = 100000;

bool RootPeer(const MessagePortPeer& peer) { return peer.uid == 0; }

MessagePortRef ConnectDriver() {
  return MessagePortCreateRemote(kPreviewControllerPortName, RootPeer);
}

// Whether the driver this process started is still running (collecting it when it ended).
bool StartedDriverRuns() {
  if (gDriverPID <= 0) return false;
  int exitStatus = 0;
  if (CollectChildProgram(gDriverPID, false, &exitStatus) == ChildProgramState::kRunning) return true;
  WriteLogMessage("Preview driver %d ended with %d.\n", gDriverPID, exitStatus);
  // Forgotten once collected, because the system may give the same number to an unrelated process.
  gDriverPID = 0;
  return false;
}

}  // namespace

const std::string& PreviewDriverProgram() { return DriverProgram(); }

void UsePreviewDriverProgram(const std::string& path) { DriverProgram() = path; }

void TurnPreviewRunLoop(double seconds) {
  RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(seconds), false);
}

// A return of 0 does not mean a driver was found: no port, no reply and a reply under 8 bytes all
// give 0 with found false. Callers must read the flags; only a wrong version gives an error.
StatusCode FindPreviewDriver(bool* found, bool* badVersion, uint32_t* addressSpace) {
  *found = false;
  *badVersion = false;
  MessagePortRef port = ConnectDriver();
  if (!port) return 0;
  MessageBytes reply;
  const int32_t sent =
      MessagePortSendRequest(port, kPreviewVersionMessage, nullptr, kSendTimeout, kQueryTimeout, "PreviewQuery", &reply);
  MessagePortInvalidate(port);
  if (sent != kMessagePortSuccess || reply.size() < 8) return 0;
  const uint32_t version = LoadU32(reply.data());
  // The reply holds the version in bytes 0 to 3 and the address space in bytes 4 to 7. The latter
  // is handed out even when the version is wrong, and is left untouched when no full reply came.
  if (addressSpace) *addressSpace = LoadU32(reply.data() + 4);
  if (version == kPreviewDriverVersion) {
    *found = true;
    return 0;
  }
  WriteLogMessage("Preview driver has a bad version number. (%u)\n", version);
  *badVersion = true;
  return kPreviewControllerVersionErr;
}

StatusCode LoadPreviewDriver(double waitSeconds) {
  bool found = false, badVersion = false;
  StatusCode status = FindPreviewDriver(&found, &badVersion);
  if (found) return 0;
  // A running driver of another version is reported; no second one is started beside it.
  if (badVersion) return status;
  const std::string& program = DriverProgram();
  if (!IsRootProtectedFile(program.c_str()) || !IsExecutablePath(program.c_str())) {
    WriteLogMessage("Preview driver program %s is missing or not protected.\n", program.c_str());
    return kPreviewNoDriverErr;
  }
  // A child from an earlier call may still be starting up. It is waited for again instead of being
  // started twice, which is what the repeated attempts of TestLoadPreviewDriver rely on.
  if (!StartedDriverRuns()) {
    int32_t pid = 0;
    const int started = StartChildProgram(program, {program, "--server", GetServerExecutablePath()}, {}, &pid);
    if (started != 0) {
      WriteLogMessage("Problem with starting the Preview Controller, error %d\n", started);
      return started;
    }
    gDriverPID = pid;
  }
  // Another process's start takes real time, whatever clock the run loop keeps.
  const double deadline = MonotonicSeconds() + waitSeconds;
  for (int polls = 0; polls < kMaxPolls; ++polls) {
    status = FindPreviewDriver(&found, &badVersion);
    if (found) return 0;
    if (badVersion) return status;
    // Tested after the query, so even a wait of 0 seconds asks once. A child that has ended stops
    // the wait early, with the same late status.
    if (!StartedDriverRuns() || MonotonicSeconds() >= deadline) break;
    TurnPreviewRunLoop(0.05);
  }
  WriteLogMessage("The preview driver did not start its controller in time.\n");
  return kPreviewDriverLateErr;
}

StatusCode SendPreviewCommand(uint32_t code, const std::vector<uint8_t>& bytes, uint32_t* result) {
  *result = kIOReturnError;
  MessagePortRef port = ConnectDriver();
  if (!port) return kPreviewNoDriverErr;
  MessageBytes reply;
  const int32_t sent = MessagePortSendRequest(port, code, &bytes, kSendTimeout, kCommandTimeout, "PreviewCommand", &reply);
  MessagePortInvalidate(port);
  if (sent != kMessagePortSuccess) return sent;
  // A reply too short for a result counts as no driver; StopPreviewMedia then checks whether media
  // are left.
  if (reply.size() < 4) return kPreviewNoDriverErr;
  *result = LoadU32(reply.data());
  return 0;
}

StatusCode TerminatePreviewDriver(double waitSeconds) {
  uint32_t result = 0;
  StatusCode status = SendPreviewCommand(kPreviewTerminateCode, EncodePreviewTerminate(HostPreviewByteOrder()), &result);
  if (status != 0) return status;
  if (result != kIOReturnSuccess) return StatusCode(result);
  if (WaitForPreviewDriverEnd(waitSeconds) != 0) WriteLogMessage("The preview driver did not end after TERM.\n");
  // Returns 0 once the driver has accepted the command, even if it is still running after the
  // wait; that case is only logged.
  return 0;
}

StatusCode WaitForPreviewDriverEnd(double waitSeconds) {
  const double deadline = MonotonicSeconds() + waitSeconds;
  for (int polls = 0; polls < kMaxPolls; ++polls) {
    MessagePortRef port = ConnectDriver();
    const bool portGone = !port;
    if (port) MessagePortInvalidate(port);
    const bool running = StartedDriverRuns();
    // Both must hold: a driver started by another process shows only through its port, while a
    // child started here can outlive its port until it is collected.
    if (portGone && !running) return 0;
    if (MonotonicSeconds() >= deadline) break;
    TurnPreviewRunLoop(0.05);
  }
  return kBusyErr;
}
