// The application's link to the file tests server.
#include "PlixFileTestsComm.h"

#include <cstdio>
#include <cstring>

#include "ChildProcess.h"
#include "ExecutablePath.h"
#include "FileAccess.h"
#include "ProcessExitSource.h"
#include "ProcessSelf.h"
#include "ProgramLaunch.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "core/Log.h"
#include "host/ProcessLookup.h"
#include "protocol/FileTestsProtocol.h"

using namespace filetests;

namespace {

// Starts the file tests server, exchanges messages with it over two named ports and shuts it down.
// FileTestsCommInit comes first, because the peer check and the ping work on the global link it
// sets. FileTestsCommStart then opens the application's port, asks a left-over server to quit,
// launches a new one and connects to it, after which tests can be started and stopped. Incoming
// messages pass IsLinkPeer and reach the current sink through FileTestsCommCallback. The waits
// turn the run loop, so these callbacks can run in the middle of them, and the shared globals have
// no lock.
PlixFileTestsComm* gFileTestsComm = nullptr;
FileTestsMessageSink* gFileTestingObject = nullptr;
FileTestsUserLauncher gUserLauncher;
std::string gBundlePath;
std::vector<std::string> gServerEnvironment;

// Waits are counted in sixtieths of a second: 1200 ticks are 20 seconds and 1800 are 30.
constexpr double kTick = 1.0 / 60.0;

// SendOneWay turns these three into kFTLinkNoConnection; any other status, such as -2, reaches its
// caller unchanged.
bool IsTransportFailure(int32_t status) { return status == -1 || status == -3 || status == -4; }

// Only the server this link started (or the left-over one it is asked to quit).
bool IsLinkPeer(const MessagePortPeer& peer) {
  PlixFileTestsComm* link = gFileTestsComm;
  if (link == nullptr) return false;
  // The test for a positive ID comes first, since serverPid is 0 until a server is started and
  // would otherwise match a peer with ID 0. link->pid is set only while a left-over server is
  // being asked to quit.
  if (peer.pid > 0 && (peer.pid == link->serverPid || (link->pid > 0 && peer.pid == link->pid))) return true;
  WriteLogMessage("Ignoring process %d (user %u), which is not the file tests server this application started.\n",
                  static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
  return false;
}

void WatchServer(PlixFileTestsComm* link, int32_t pid) {
  // The old watch goes first, so that its callback cannot mark the new server as ended.
  if (link->serverWatch) RunLoop::Current().RemoveSource(link->serverWatch, kRunLoopCommonModes);
  link->serverPid = pid;
  link->serverEnded = false;
  link->serverExitStatus = -1;
  // The callback keeps the bare link pointer, so the watch must be removed before the link is
  // destroyed, as FileTestsCommDispose does. The exit status stays -1 when the process cannot be
  // collected.
  link->serverWatch = ProcessExitSource::Create(pid, [link](pid_t ended) {
    link->serverEnded = true;
    int status = -1;
    if (CollectChildProgram(ended, false, &status) == ChildProgramState::kEnded) link->serverExitStatus = status;
  });
  // Without a watch the server's end would go unnoticed, so it is counted as ended at once.
  if (link->serverWatch) RunLoop::Current().AddSource(link->serverWatch, kRunLoopCommonModes);
  else link->serverEnded = true;
}

bool ServerAlive(const PlixFileTestsComm* link) { return link->serverPid > 0 && !link->serverEnded; }

}  // namespace

void SetFileTestingObject(FileTestsMessageSink* sink) { gFileTestingObject = sink; }
FileTestsMessageSink* FileTestingObject() { return gFileTestingObject; }
void SetFileTestsUserLauncher(FileTestsUserLauncher launcher) { gUserLauncher = std::move(launcher); }
void SetFileTestsBundlePath(const std::string& bundlePath) { gBundlePath = bundlePath; }
void SetFileTestsServerEnvironment(const std::vector<std::string>& environment) { gServerEnvironment = environment; }

void FileTestsCommInit(PlixFileTestsComm* link) {
  if (link == nullptr) return;
  *link = PlixFileTestsComm{};
  // One link at a time is served: a later call takes the peer check and the ping over from the
  // earlier link.
  gFileTestsComm = link;
}

// The buffer must hold 1024 bytes and is written only on success. The bundle's Helpers folder is
// tried first, then the folder of the running program, then the bundle's Resources.
int32_t FindFileTestsServerExecutable(char* buffer) {
  std::vector<std::string> candidates;
  if (!gBundlePath.empty()) candidates.push_back(gBundlePath + "/Contents/Helpers/" + kServerProcessName);
  std::string self = GetExecutablePath();
  if (!self.empty()) {
    // Cuts the name and keeps the slash: in "/opt/app/tool" the last slash is at 8, so 9
    // characters remain, "/opt/app/". With no slash, npos + 1 wraps to 0 and the bare server name
    // is tried.
    self.resize(self.rfind('/') + 1);
    candidates.push_back(self + kServerProcessName);
  }
  if (!gBundlePath.empty()) candidates.push_back(gBundlePath + "/Contents/Resources/" + kServerProcessName);
  for (const auto& path : candidates) {
    // The terminating zero needs a byte too, so 1023 characters is the longest path that fits.
    if (path.size() >= 1024 || !IsExecutablePath(path.c_str())) continue;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  }
  return kFTLinkFileNotFound;
}

int32_t LocateFileTestsServerExecutable(char* buffer) {
  if (buffer == nullptr) return kFTLinkParamErr;
  return FindFileTestsServerExecutable(buffer);
}

// Any status but 0 is logged, then translated: 13000 becomes 2979, 13100 to 13103 become
// kFTLinkNoConnection, and a status not listed comes back as it is.
int32_t MapFileTestsError(int32_t status) {
  if (status == 0) return 0;
  WriteLogMessage("FILE TESTING ERROR - %ld\n", static_cast<long>(status));
  switch (status) {
    case 13000: return 2979;
    case 13001: return 2976;
    case 13002: return 2975;
    case 13003: return 2983;
    default: break;
  }
  if (status >= 13100 && status <= 13103) return kFTLinkNoConnection;
  return status;
}

std::optional<MessageBytes> FileTestsCommCallback(uint32_t code, const MessageBytes& data) {
  FileTestsMessageSink* sink = FileTestingObject();
  // Without a sink even a keep-alive request gets no answer.
  if (sink == nullptr) return std::nullopt;
  if (code == kMsgAck2) {
    MessageBytes reply = KeepAliveBytes();
    reply.insert(reply.end(), 4, 0);
    return reply;
  }
  if (code == kMsgDone) {
    sink->HandleDone(data);
    return std::nullopt;
  }
  if (code == kMsgProg || code == kMsgStat) {
    // A message too short to hold its parameters is not handed on.
    auto message = DecodeMessage(data);
    if (message) sink->HandleProgressMessage(code, message->param2, message->param1);
    return std::nullopt;
  }
  if (code == kMsgRprt) {
    if (data.empty()) return std::nullopt;
    MessageBytes copy(data);
    // The sink gets two zero bytes more than were sent, 42 for a message of 40.
    // DecodeReportMessage wants the exact message, so they must be left out of the size given to
    // it.
    copy.insert(copy.end(), 2, 0);
    sink->HandleReportMessage(copy);
    return std::nullopt;
  }
  if (code == kMsgStrt) return std::nullopt;
  if (!data.empty()) {
    std::string dump = "File tests server message of " + std::to_string(data.size()) + " bytes:";
    // At most 64 bytes are printed, though the size in the text is the full one.
    for (size_t i = 0; i < data.size() && i < 64; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", data[i]);
      dump += hex;
    }
    std::fprintf(stderr, "%s\n", dump.c_str());
  }
  return std::nullopt;
}

int32_t FileTestsCommCreateLocalPort(PlixFileTestsComm* link) {
  bool nameTaken = false;
  auto callBack = [](const MessagePortRef&, uint32_t code, const MessageBytes& data) {
    return FileTestsCommCallback(code, data);
  };
  link->localPort = MessagePortCreateLocal(kAppPortName, callBack, IsLinkPeer, &nameTaken);
  link->shouldFree = nameTaken ? 1 : 0;
  if (!link->localPort) {
    WriteLogMessage("Error creating local port for BrindlewickFileTestsServer\n");
    return kFTLinkLocalPort;
  }
  // Messages are delivered only while this thread's run loop turns in the default mode, which the
  // waits in this code use.
  MessagePortScheduleWithRunLoop(link->localPort, RunLoop::Current(), kRunLoopDefaultMode);
  return 0;
}

bool FindFileTestsServerProcess(int32_t* out, int32_t* pid) {
  if (out) *out = 0;
  int32_t found = 0;
  bool exists = FindProcessByName(kServerProcessName, &found, nullptr, nullptr);
  if (pid) *pid = exists ? found : 0;
  return exists;
}

bool FileTestsCommPing(int32_t* pid, int32_t* error) {
  PlixFileTestsComm* link = gFileTestsComm;
  // Before the link is connected, true means only that a server process exists; once it is
  // connected, the server must answer a keep-alive request.
  if (link == nullptr || !link->connected || !ServerAlive(link)) {
    if (link != nullptr && link->serverPid > 0) {
      // The server this link started is known by its pidfd, not by a name any process may take.
      if (pid) *pid = ServerAlive(link) ? link->serverPid : 0;
      return ServerAlive(link);
    }
    int32_t out = 0;
    return FindFileTestsServerProcess(&out, pid);
  }
  if (pid) *pid = link->serverPid;
  MessageBytes reply;
  int32_t status = MessagePortSendRequest(link->remotePort, kMsgAck2, nullptr, 5.0, 5.0, kRunLoopDefaultMode, &reply);
  if (status != 0) {
    // Gives the run loop up to 0.1 seconds, in which the news of the server's end can arrive
    // before the caller asks again. *error stays untouched here.
    RunLoopRunInMode(kRunLoopDefaultMode, 0.1, false);
    return false;
  }
  uint32_t answer = 0;
  // The size is checked first, so a reply shorter than four bytes counts as a wrong answer and is
  // not read.
  if (reply.size() >= 4) std::memcpy(&answer, reply.data(), 4);
  if (reply.size() >= 4 && answer == kKeepAliveAnswer) return true;
  if (error) *error = kFTLinkBadKeepAlive;
  return false;
}

int32_t FileTestsCommConnect(PlixFileTestsComm* link) {
  const double deadline = CurrentRunLoopClock().Now() + 1200 * kTick;
  while (!link->connected) {
    link->remotePort = MessagePortCreateRemote(kServerPortName, IsLinkPeer);
    if (link->remotePort && MessagePortIsValid(link->remotePort)) {
      link->connected = 1;
      return 0;
    }
    link->remotePort.reset();
    WriteLogMessage("Error connecting with BrindlewickFileTestsServer, %ld\n", static_cast<long>(kFTLinkNoConnection));
    // The deadline is checked after an attempt, so at least one is made however slow the launch
    // was.
    if (CurrentRunLoopClock().Now() >= deadline) break;
    // A server that has ended will never open its port.
    if (link->serverPid > 0 && link->serverEnded) break;
    RunLoopRunInMode(kRunLoopDefaultMode, 0.1, false);
  }
  return link->connected ? 0 : kFTLinkNoConnection;
}

int32_t LaunchFileTestsServer(PlixFileTestsComm* link, const FileTestsAuthorization* authorization) {
  char path[1024];
  if (LocateFileTestsServerExecutable(path) != 0) return kFTLinkNoExecutable;
  const std::vector<std::string> arguments = {"-NOAuthArg", std::to_string(CurrentProcessID())};
  int32_t pid = 0;
  if (authorization != nullptr) {
    // A launch with authorization needs the launcher set beforehand; one without it works only as
    // root, and only that one uses gServerEnvironment.
    if (!gUserLauncher) return kFTLinkParamErr;
    if (int32_t status = gUserLauncher(*authorization, path, arguments, &pid)) return status;
  } else {
    if (!RunsAsRoot()) return kFTLinkParamErr;
    if (LaunchProgramExactly(path, arguments, gServerEnvironment, &pid) != 0) return kFTLinkForkFailed;
  }
  // The watch must be in place before the first ping, which otherwise would look the server up by
  // name.
  if (pid > 0) WatchServer(link, pid);
  const double deadline = CurrentRunLoopClock().Now() + 1800 * kTick;
  // The link is not connected yet when the relaunch comes here, so the wait ends as soon as the
  // process is seen alive. Running into the deadline still gives 0; FileTestsCommConnect then
  // finds out whether the port opens.
  while (!FileTestsCommPing(nullptr, nullptr) && CurrentRunLoopClock().Now() < deadline)
    RunLoopRunInMode(kRunLoopDefaultMode, 0.5, false);
  return 0;
}

int32_t FileTestsCommRelaunchServer(PlixFileTestsComm* link, const FileTestsAuthorization* authorization) {
  int32_t out = 0, found = 0;
  if (FindFileTestsServerProcess(&out, &found) && found != link->serverPid) {
    // Lets IsLinkPeer accept the old server while it is told to quit; it is cleared again on both
    // ways out.
    link->pid = found;
    // A server left from an earlier run has had its port for long: one attempt is enough
    // (a process of that name whose port is not in this runtime folder is not ours to quit).
    link->remotePort = MessagePortCreateRemote(kServerPortName, IsLinkPeer);
    if (link->remotePort && MessagePortIsValid(link->remotePort)) link->connected = 1;
    else link->remotePort.reset();
    // Only the old server's port is let go: the application's own port stays for the new one.
    if (link->connected && MapFileTestsError(FileTestsCommQuit(link)) != 0) {
      link->remotePort.reset();
      link->pid = 0;
      link->connected = 0;
      return kFTLinkCannotQuitOld;
    }
  }
  // The port of the old server is dropped after a successful quit too, so that
  // FileTestsCommConnect looks up the new server's port.
  if (link->remotePort) MessagePortInvalidate(link->remotePort);
  link->remotePort.reset();
  link->pid = 0;
  link->connected = 0;
  return LaunchFileTestsServer(link, authorization);
}

int32_t FileTestsCommStart(PlixFileTestsComm* link, const FileTestsAuthorization* authorization) {
  // The application's port is opened before the launch, so it exists when the new server starts. A
  // failed step skips the rest and leaves what was opened to FileTestsCommDispose.
  int32_t status = FileTestsCommCreateLocalPort(link);
  if (status == 0) status = FileTestsCommRelaunchServer(link, authorization);
  if (status == 0) status = FileTestsCommConnect(link);
  return status;
}

uint32_t FileTestsFlagsFor(bool repairPermissions, bool checkFiles, bool isOS10_5OrLater) {
  uint32_t flags = 0;
  if (checkFiles) flags |= kTestWalkMask;
  // Repairing sets two flags at once. With checkFiles false, kTestWalkMask is not added.
  if (repairPermissions) flags |= kTestSystemLinks | kTestRepairPermissions;
  if (isOS10_5OrLater) flags |= kTestHardLinksOnce;
  return flags;
}

namespace {
int32_t SendOneWay(PlixFileTestsComm* link, uint32_t code, const MessageBytes* data, double sendTimeout) {
  if (link == nullptr || !link->connected || !link->remotePort) return kFTLinkNotConnected;
  // No reply is waited for, so 0 means that the message was sent, not that the server has acted on
  // it.
  int32_t status = MessagePortSendRequest(link->remotePort, code, data, sendTimeout, 0, nullptr, nullptr);
  if (IsTransportFailure(status)) return kFTLinkNoConnection;
  return status;
}
}  // namespace

int32_t FileTestsCommStartTests(PlixFileTestsComm* link, const char* volumePath, bool repairPermissions,
                                bool checkFiles, bool isOS10_5OrLater) {
  if (link == nullptr || !link->connected) return kFTLinkNotConnected;
  if (volumePath == nullptr) return kFTLinkNotConnected;
  FileTestsMessage message;
  message.code = kMsgStrt;
  message.param2 = FileTestsFlagsFor(repairPermissions, checkFiles, isOS10_5OrLater);
  // The path goes without its terminating zero: "/Volumes/A" is sent as 10 bytes.
  message.data.assign(volumePath, volumePath + std::strlen(volumePath));
  const MessageBytes bytes = EncodeMessage(message);
  return SendOneWay(link, kMsgStrt, &bytes, 5.0);
}

int32_t FileTestsCommStop(PlixFileTestsComm* link, bool* sent) {
  // Stop may wait up to 100 seconds to be sent, where the other commands allow 5.
  int32_t status = SendOneWay(link, kMsgStop, nullptr, 100.0);
  if (sent) *sent = status == 0;
  return status;
}

int32_t FileTestsCommQuit(PlixFileTestsComm* link) { return SendOneWay(link, kMsgQuit, nullptr, 5.0); }

int32_t FileTestsCommQuitAndRelease(PlixFileTestsComm* link) {
  // A link that never connected gives 0 and keeps its local port, which FileTestsCommDispose then
  // releases.
  if (link == nullptr || !link->connected) return 0;
  int32_t status = FileTestsCommQuit(link);
  if (status != 0) status = MapFileTestsError(status);
  // The connection is given up even when the quit message failed; the mapped status still reports
  // that failure.
  link->connected = 0;
  MessagePortInvalidate(link->remotePort);
  link->remotePort.reset();
  MessagePortInvalidate(link->localPort);
  link->localPort.reset();
  return status;
}

void FileTestsCommDispose(PlixFileTestsComm* link) {
  if (link == nullptr) return;
  FileTestsCommQuitAndRelease(link);
  // A server that quits within 0.2 seconds is still collected by its watch, which is removed
  // further down.
  RunLoopRunInMode(kRunLoopDefaultMode, 0.2, false);
  if (link->remotePort) MessagePortInvalidate(link->remotePort);
  link->remotePort.reset();
  if (link->localPort) MessagePortInvalidate(link->localPort);
  link->localPort.reset();
  if (link->serverWatch) RunLoop::Current().RemoveSource(link->serverWatch, kRunLoopCommonModes);
  link->serverWatch.reset();
  // A link set up since then stays registered.
  if (gFileTestsComm == link) gFileTestsComm = nullptr;
}
