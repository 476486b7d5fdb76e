// The application's link to the rebuild server: its life cycle, the tools' and tests' helpers,
// the callback and the decoders of the server's messages. The requests are
// PlixServerCommRequests.
#include "PlixServerComm.h"
#include "PlixServerCommInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ChildProcess.h"
#include "ExecutablePath.h"
#include "FileAccess.h"
#include "PolkitAuthorization.h"
#include "ProcessExitSource.h"
#include "ProcessSelf.h"
#include "ProcessTable.h"
#include "ProgramLaunch.h"
#include "RebuildLinkTarget.h"
#include "RebuildStageClients.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "protocol/ProgressMessages.h"
#include "MessageLogClass.h"

using servercomm::BusyScope;
using servercomm::CodeForLog;
using servercomm::Connected;
using servercomm::Exchange;

namespace {

// The peer check and the message callback get no link argument, so they find their link here.
// ServerCommInit sets it last and ForgetServer clears it. It is atomic because any thread that
// sends a request, or ends after sending one, reads it.
std::atomic<PlixServerComm*> gServerComm{nullptr};

// One tick is a sixtieth of a second. ServerCommConnect multiplies it by 3600 to get its limit of
// 60 seconds.
constexpr double kTick = 1.0 / 60.0;

// Only the server this link started (or was given).
bool IsLinkPeer(const MessagePortPeer& peer) {
  // Both the application's port and the connections to the server's port are created with this
  // check. With no link, or with serverPid still 0, every peer is refused. It takes no lock, and
  // must not take threadPortsLock, because RemotePortOfThisThread passes it to
  // MessagePortCreateRemote while holding that lock.
  PlixServerComm* link = gServerComm.load();
  if (link == nullptr) return false;
  const int32_t server = link->serverPid.load();
  if (server > 0 && peer.pid == server) return true;
  WriteLogMessage("Ignoring process %d (user %u), which is not the rebuild server this application started.\n",
                  static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
  return false;
}

// The exit handler sets serverEnded only when the run loop holding the watch turns, so the watch
// is also asked directly. Once seen, the end sticks until WatchServer or ServerCommInit resets it.
// It takes threadPortsLock, which is not recursive, so a caller must not hold that lock.
bool ServerAlive(PlixServerComm* link) {
  if (link == nullptr || link->serverPid.load() <= 0 || link->serverEnded.load()) return false;
  std::lock_guard<std::mutex> lock(link->threadPortsLock);
  if (link->serverWatch && link->serverWatch->HasExited()) link->serverEnded.store(true);
  return !link->serverEnded.load();
}

// The watch is replaced under the lock that the other threads' look at it takes.
void WatchServer(PlixServerComm* link, int32_t pid) {
  // The old watch is removed from the calling thread's run loop, so a watch has to be replaced or
  // dropped on the thread that installed it. serverEnded is cleared before the new watch exists;
  // clearing it afterwards could wipe out an exit already reported.
  std::lock_guard<std::mutex> lock(link->threadPortsLock);
  if (link->serverWatch) RunLoop::Current().RemoveSource(link->serverWatch, kRunLoopCommonModes);
  link->serverEnded.store(false);
  link->serverPid.store(pid);
  // The handler keeps a bare pointer to the link, so the link must outlive its watch; ForgetServer
  // removes it. When no watch can be made the server counts as ended, which makes the waiting
  // loops give up at once instead of running to their deadlines.
  link->serverWatch = ProcessExitSource::Create(pid, [link](pid_t) { link->serverEnded.store(true); });
  if (link->serverWatch) RunLoop::Current().AddSource(link->serverWatch, kRunLoopCommonModes);
  else link->serverEnded.store(true);
}

// The end of a link's life: the server's watch goes, and the link stops being the global one.
void ForgetServer(PlixServerComm* link) {
  {
    std::lock_guard<std::mutex> lock(link->threadPortsLock);
    if (link->serverWatch) RunLoop::Current().RemoveSource(link->serverWatch, kRunLoopCommonModes);
    link->serverWatch.reset();
    link->serverEnded.store(true);
  }
  // compare_exchange_strong overwrites its first argument on a mismatch, so it gets a copy of the
  // pointer. If another link has become the global one since, it stays in place.
  PlixServerComm* self = link;
  gServerComm.compare_exchange_strong(self, nullptr);
}

// Closes the connections of the threads other than the owner; remotePort is closed separately by
// the callers. A thread that sends again later gets a new entry from RemotePortOfThisThread, and
// one that ends finds no entry and has nothing to close.
void ReleaseThreadPorts(PlixServerComm* link) {
  std::lock_guard<std::mutex> lock(link->threadPortsLock);
  for (auto& [thread, port] : link->threadPorts)
    if (port) MessagePortInvalidate(port);
  link->threadPorts.clear();
}

// Closes a thread's own connection when the thread ends, on that thread.
struct ThreadPortCloser {
  PlixServerComm* link = nullptr;
  ~ThreadPortCloser() {
    // The link may be gone by the time a thread ends, so its address is first compared with the
    // global link and it is used only when they match. For the same reason ForgetServer has to run
    // before a link is destroyed.
    if (link == nullptr || gServerComm.load() != link) return;
    MessagePortRef port;
    {
      std::lock_guard<std::mutex> lock(link->threadPortsLock);
      auto it = link->threadPorts.find(std::this_thread::get_id());
      if (it == link->threadPorts.end()) return;
      // The port is moved out of the map so that it can be invalidated after the lock is released.
      port = std::move(it->second);
      link->threadPorts.erase(it);
    }
    if (port) MessagePortInvalidate(port);
  }
};

// The connection of the calling thread: the one made when connecting on the thread that
// connected, a connection of its own on any other.
MessagePortRef RemotePortOfThisThread(PlixServerComm* link) {
  // ownerThread is the thread that ran ServerCommInit until ServerCommConnect sets it to the
  // connecting thread. Before a connection this branch returns an empty port, which Exchange
  // reports as kMessagePortIsInvalid.
  if (std::this_thread::get_id() == link->ownerThread) return link->remotePort;
  // Built at a thread's first request and destroyed when that thread ends. There is one per
  // thread, so it serves the link the thread used last.
  thread_local ThreadPortCloser closer;
  closer.link = link;
  std::lock_guard<std::mutex> lock(link->threadPortsLock);
  // Indexing adds an empty entry for a new thread. A port that has become invalid is dropped and
  // made again, and if creation fails the entry stays empty and the next request tries again. The
  // reference is used only under the lock; the caller gets a copy.
  MessagePortRef& port = link->threadPorts[std::this_thread::get_id()];
  if (port && !MessagePortIsValid(port)) port.reset();
  if (!port) port = MessagePortCreateRemote(kServerLocalPortName, IsLinkPeer);
  return port;
}

void LogDropped(uint32_t code, size_t length, const char* why) {
  WriteLogMessage("Dropped the rebuild server's %s message of %zu bytes: %s.\n", CodeForLog(code).c_str(), length,
                  why);
}

bool IsProgressCode(uint32_t code) {
  switch (code) {
    case kMsgIOPg: case kMsgOStP: case kMsgOStr: case kMsgPhas: case kMsgPhsC: case kMsgPrBT: case kMsgPrSC:
    case kMsgProg: case kMsgRsPg: case kMsgTLoC: case kMsgVMPg:
      return true;
    default:
      return false;
  }
}

bool IsResultCode(uint32_t code) {
  return code == kMsgVyDn || code == kMsgCmDn || code == kMsgCpDD || code == kMsgOvDA || code == kMsgOvDn;
}

// The result may be null, with no link, no controller or no running operation, so callers test it
// before handing on a message.
RebuildLinkTarget* Operation(PlixServerComm* link) {
  if (link == nullptr || link->controller == nullptr) return nullptr;
  return link->controller->RebuilderObject();
}

}  // namespace

namespace servercomm {

// A code as its four characters when they are printable, else in hexadecimal: a code from
// the server may hold any bytes.
std::string CodeForLog(uint32_t code) {
  const std::string text = CodeToString(code);
  // Bytes from 0x80 up fail this test whether char is signed (they are below 0x20) or unsigned
  // (they are above 0x7E). A quote is refused too because quotes frame the result. The code
  // 0x01414243, for example, is logged as 0x01414243 because its first byte is not printable.
  for (char c : text)
    if (c < 0x20 || c > 0x7E || c == '\'') {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
      return hex;
    }
  return "'" + text + "'";
}

bool Connected(const PlixServerComm* link) { return link != nullptr && link->connected.load() != 0; }

// Sends and, with a receive time-out, waits for the reply: the port status.
int32_t Exchange(PlixServerComm* link, uint32_t code, const MessageBytes* payload, double sendTimeout,
                 double receiveTimeout, MessageBytes* reply) {
  // Cleared before anything can fail, so a caller never reads an earlier answer after an error.
  if (reply) reply->clear();
  MessagePortRef port = RemotePortOfThisThread(link);
  if (!port) return kMessagePortIsInvalid;
  // A receive time-out of zero or less makes the request one-way: no run loop mode and no reply
  // buffer are passed, and reply stays empty.
  if (receiveTimeout <= 0) return MessagePortSendRequest(port, code, payload, sendTimeout, 0, nullptr, nullptr);
  return MessagePortSendRequest(port, code, payload, sendTimeout, receiveTimeout, kRunLoopDefaultMode, reply);
}

}  // namespace servercomm

PlixServerComm* GlobalServerComm() { return gServerComm.load(); }

// Brings the link to its unconnected state and makes the calling thread its owner. Ports and watch
// are only let go here, not invalidated or taken off the run loop, so a link in use has to go
// through ServerCommDispose or ServerCommAbandon first.
void ServerCommInit(PlixServerComm* link, ServerCommController* controller, ServerCommOptions options) {
  if (link == nullptr) return;
  link->pid = 0;
  link->reserved0 = 0;
  link->remotePort.reset();
  link->connected.store(0);
  link->serverReady.store(0);
  link->localPort.reset();
  link->reserved1 = 0;
  link->shouldFree = 0;
  link->alertUp.store(0);
  link->busy.store(0);
  link->blockIOOption.store(0);
  link->previewStarted.store(0);
  link->lastKeepAliveTick.store(0);
  link->ioProgressCount.store(0);
  link->controller = controller;
  link->options = std::move(options);
  link->serverPid.store(0);
  link->serverWatch.reset();
  link->serverEnded.store(false);
  link->serverStarted = false;
  link->serverReaped = false;
  link->serverExitStatus = -1;
  link->ownerThread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(link->threadPortsLock);
    link->threadPorts.clear();
  }
  link->pathRequests.store(0);
  link->keepAliveRequests.store(0);
  link->messages.clear();
  link->messagesTaken.clear();
  // Published last, so code that reaches the link through gServerComm finds its fields already
  // set.
  gServerComm.store(link);
}

// The first candidate that is executable wins, in this order: the path given in the options, the
// bundle's Helpers folder, the folder of the running program, the bundle's Resources folder. The
// buffer must hold 1024 bytes; it is left as an empty string when nothing is found.
int32_t FindRebuildServerExecutable(char* buffer) {
  PlixServerComm* link = gServerComm.load();
  std::vector<std::string> candidates;
  std::string bundle;
  if (link != nullptr) {
    if (!link->options.serverPath.empty()) candidates.push_back(link->options.serverPath);
    bundle = link->options.bundlePath;
  }
  if (!bundle.empty()) candidates.push_back(bundle + "/Contents/Helpers/" + kRebuildServerProcessName);
  std::string self = GetExecutablePath();
  if (!self.empty() && self.rfind('/') != std::string::npos) {
    // Keeps the last slash, so "/opt/app/tool" becomes "/opt/app/" and the server's name can be
    // appended directly.
    self.resize(self.rfind('/') + 1);
    candidates.push_back(self + kRebuildServerProcessName);
  }
  if (!bundle.empty()) candidates.push_back(bundle + "/Contents/Resources/" + kRebuildServerProcessName);
  buffer[0] = 0;
  for (const auto& path : candidates) {
    // The longest path accepted has 1023 bytes, which with its ending zero fills the buffer
    // exactly. A longer one is passed over rather than cut.
    if (path.size() >= 1024 || !IsExecutablePath(path.c_str())) continue;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  }
  return kSCFileNotFound;
}

int32_t LocateRebuildServerExecutable(char* buffer) {
  if (buffer == nullptr) return kSCParamErr;
  buffer[0] = 0;
  return FindRebuildServerExecutable(buffer);
}

int32_t ServerCommCreateLocalPort(PlixServerComm* link) {
  if (link == nullptr) return kSCLocalPort;
  // A port that is already open is kept, so both ServerCommStart and ServerCommRelaunchServer can
  // call this.
  if (link->localPort) return 0;
  bool nameTaken = false;
  auto callBack = [](const MessagePortRef&, uint32_t code, const MessageBytes& data) {
    return ServerCommCallback(code, data);
  };
  link->localPort = MessagePortCreateLocal(kServerRemotePortName, callBack, IsLinkPeer, &nameTaken);
  link->shouldFree = nameTaken ? 1 : 0;
  if (!link->localPort) {
    WriteLogMessage("Error creating local port for BrindlewickRebuildServer\n");
    return kSCLocalPort;
  }
  // The server's messages are handled only while this thread turns its run loop in the default
  // mode. That is why the waits in this file turn the loop in that mode instead of sleeping.
  MessagePortScheduleWithRunLoop(link->localPort, RunLoop::Current(), kRunLoopDefaultMode);
  return 0;
}

// The answer comes from the watch on the link's own server, not from a search by name, so another
// process with the server's name is not reported. out is set to 0 in either case.
bool FindRebuildServerProcess(int32_t* out, int32_t* pid) {
  if (out) *out = 0;
  PlixServerComm* link = gServerComm.load();
  const bool alive = ServerAlive(link);
  if (pid) *pid = alive ? link->serverPid.load() : 0;
  return alive;
}

// While another request is under way, or without a link, no message is sent and the watch answers
// instead, so a ping does not nest inside an exchange. Otherwise up to ten keep-alive requests are
// tried. error is written only when a reply is not a proper keep-alive answer, so the caller has
// to initialise it.
bool ServerCommPing(int32_t* pid, int32_t* error) {
  if (pid) *pid = 0;
  PlixServerComm* link = gServerComm.load();
  if (link == nullptr || link->busy.load()) return FindRebuildServerProcess(nullptr, pid);
  if (!Connected(link)) return false;
  // A server known to have ended answers nothing.
  if (!ServerAlive(link)) return false;
  BusyScope busy(link);
  for (int attempt = 0; attempt < 10; ++attempt) {
    MessageBytes reply;
    const int32_t status = Exchange(link, kMsgACK2, nullptr, 120, 180, &reply);
    if (status != 0 || reply.empty()) {
      // Tells an ended server from a slow one: the first stops the ping at once, the second gets a
      // short turn of the run loop and another attempt.
      if (!ServerAlive(link)) return false;
      RunLoopRunInMode(kRunLoopDefaultMode, 0.1, false);
      continue;
    }
    if (IsKeepAliveAnswer(reply)) {
      if (pid) *pid = link->serverPid.load();
      return true;
    }
    if (error) *error = kSCBadKeepAlive;
  }
  return false;
}

// Starts the server through the privileged launcher when there is an authorization, or directly
// when the application runs as root. Either way the server's one argument is this process's ID.
// ServerCommRelaunchServer opens the local port before calling this, so the server has a port to
// talk to from its start.
int32_t ServerCommLaunchServer(PlixServerComm* link, AuthorizationData* authorization) {
  BusyScope busy(link);
  char path[1024];
  // An authorized start stops here too when no executable is found, although it then passes on the
  // program's name and not this path.
  if (LocateRebuildServerExecutable(path) != 0) return kSCNoExecutable;
  const std::string self = std::to_string(CurrentProcessID());
  int32_t pid = 0;
  // A launcher set in the options takes the place of AuthorizationExecuteWithPrivileges; both get
  // the same arguments and fill in pid.
  if (authorization != nullptr) {
    const int32_t status =
        link->options.userLauncher
            ? link->options.userLauncher(authorization, kRebuildServerProcessName, {self}, &pid)
            : AuthorizationExecuteWithPrivileges(authorization, kRebuildServerProcessName, {self}, &pid);
    if (status != 0) return status;
  } else {
    if (!RunsAsRoot()) return kSCNotConnected;
    int status = 0;
    // The first branch hands over the output path and the process group choice; the second passes
    // exactly the environment listed in the options. In both, the path is also the program's first
    // argument.
    if (link->options.inheritEnvironment) {
      ChildProgramOptions child;
      child.outputPath = link->options.serverOutputPath;
      child.ownProcessGroup = link->options.ownProcessGroup;
      status = StartChildProgram(path, {path, self}, child, &pid);
    } else {
      status = LaunchProgramExactly(path, {path, self}, link->options.serverEnvironment, &pid);
    }
    if (status != 0) return kSCForkFailed;
  }
  // A start that reports success without a process ID counts as failed, since the peer check, the
  // watch and the later force quit all need a real one.
  if (pid <= 0) return kSCForkFailed;
  // serverStarted makes this link responsible for ending and collecting the process.
  // ServerCommWaitForServerExit, ServerCommDispose and ServerCommAbandon leave the process alone
  // when it is false.
  link->serverStarted = true;
  link->serverReaped = false;
  WatchServer(link, pid);
  return 0;
}

int32_t ServerCommRelaunchServer(PlixServerComm* link, AuthorizationData* authorization) {
  // A server started earlier by this link is quit first; a process of the server's name
  // that this link did not start is none of its business.
  if (ServerAlive(link) && link->serverStarted) {
    link->pid = link->serverPid.load();
    // Returns at once if the link is connected. A server that never got connected is connected
    // now, because the quit request needs a connection.
    if (ServerCommConnect(link) == 0) {
      const int32_t status = ServerCommQuit(link);
      if (status != 0) WriteLogMessage("Could not quit abandoned BrindlewickRebuildServer. (%d)\n", status);
      ServerCommWaitForServerExit(link, 3, nullptr);
    }
    // The application's own port stays for the new server.
  }
  link->pid = 0;
  // Without this reset ServerCommConnect would return 0 at once and the link would keep using the
  // port of the old server.
  link->connected.store(0);
  if (link->remotePort) MessagePortInvalidate(link->remotePort);
  link->remotePort.reset();
  ReleaseThreadPorts(link);
  // Covers a server that did not leave within the 3 seconds or could not be reached. A child keeps
  // its process ID until it is collected, so testing serverReaped first keeps the force quit from
  // hitting an unrelated process that got the same ID later.
  if (link->serverStarted && !link->serverReaped && link->serverPid.load() > 0) {
    ForceQuitProcess(link->serverPid.load());
    link->serverExitStatus = -1;
    CollectChildProgram(link->serverPid.load(), true, &link->serverExitStatus);
    link->serverReaped = true;
  }
  // ServerCommQuit closes the local port when it ends a connection, so it may have to be opened
  // again here. If it is still open, this does nothing.
  if (ServerCommCreateLocalPort(link) != 0) return kSCLocalPort;
  return ServerCommLaunchServer(link, authorization);
}

// Tries to open the server's port, with a turn of the run loop between tries, until it succeeds,
// the server ends or 60 seconds pass. Each failure has its own status: kSCServerKilled for an
// ended server, kSCNoConnection for one that runs but does not open its port in time.
int32_t ServerCommConnect(PlixServerComm* link) {
  if (link == nullptr) return kSCNotConnected;
  if (Connected(link)) return 0;
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + 3600 * kTick;
  while (!Connected(link)) {
    MessagePortRef port = MessagePortCreateRemote(kServerLocalPortName, IsLinkPeer);
    if (port && MessagePortIsValid(port)) {
      link->remotePort = port;
      // The port and its owner are set before connected, because other threads take connected as
      // the sign that the link can be used.
      link->ownerThread = std::this_thread::get_id();
      link->connected.store(1);
      return 0;
    }
    if (!ServerAlive(link)) {
      WriteLogMessage("Error connecting with BrindlewickRebuildServer, %ld\n", static_cast<long>(kSCServerKilled));
      return kSCServerKilled;
    }
    if (clock.Now() >= deadline) {
      WriteLogMessage("Error connecting with BrindlewickRebuildServer, %ld\n", static_cast<long>(kSCNoConnection));
      return kSCNoConnection;
    }
    RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
  }
  return 0;
}

int32_t ServerCommStart(PlixServerComm* link, AuthorizationData* authorization) {
  if (link == nullptr) return kSCNotConnected;
  int32_t status = ServerCommCreateLocalPort(link);
  if (status == 0) status = ServerCommRelaunchServer(link, authorization);
  if (status == 0) status = ServerCommConnect(link);
  // Taken only after the connection is made, so that pings arriving during the wait below are
  // answered from the watch and not by a request to a server that is still starting.
  BusyScope busy(link);
  // The server asks for the bundle while it starts; a server that has ended never will.
  RunLoopClock& clock = CurrentRunLoopClock();
  const int64_t deadline = clock.WallSeconds() + 30;
  // serverReady is set by the callback when the server asks for the bundle path. The wait does not
  // change the status: a server that connected but has not asked after 30 seconds still gives 0.
  // After a failed launch ServerAlive is false and the loop ends at once.
  while (!link->serverReady.load() && clock.WallSeconds() < deadline && ServerAlive(link))
    RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(0.1), true);
  return status;
}

// Sends the quit request, then closes both ports whether or not it succeeded. It does not wait for
// the process to end; that is left to ServerCommWaitForServerExit. Without a connection it returns
// 0 and leaves the ports as they are.
int32_t ServerCommQuit(PlixServerComm* link) {
  if (link == nullptr) return 0;
  BusyScope busy(link);
  if (!Connected(link)) return 0;
  const bool preview = link->controller != nullptr && link->controller->PreviewDiskExists();
  MessageBytes reply;
  // The server gets a longer time to answer, 30 instead of 5, while a preview disk exists.
  int32_t status = Exchange(link, kMsgQUIT, nullptr, 120, preview ? 30 : 5, &reply);
  if (status != 0)
    WriteLogMessage("Told BrindlewickRebuildServer to quit, returned error code: %ld\n", static_cast<long>(status));
  // A reply of exactly four bytes carries the server's own status, which replaces the success of
  // the exchange. A reply of another length is ignored.
  if (status == 0 && reply.size() >= 4 && reply.size() <= 4) status = static_cast<int32_t>(LoadU32(reply.data()));
  link->connected.store(0);
  if (link->remotePort) MessagePortInvalidate(link->remotePort);
  link->remotePort.reset();
  ReleaseThreadPorts(link);
  if (link->localPort) MessagePortInvalidate(link->localPort);
  link->localPort.reset();
  return MapServerCommStatus(status);
}

// Takes on a process that something else started: its messages are accepted and its end is
// watched. With serverStarted false, this link neither kills nor collects it.
void ServerCommUseServerProcess(PlixServerComm* link, int32_t pid) {
  if (link == nullptr) return;
  link->serverStarted = false;
  WatchServer(link, pid);
}

// Polls for the end of the child in run loop turns of at most 0.05 seconds. The state is checked
// before the time, so a time-out of 0 still makes one check. A server collected earlier gives true
// at once with its saved status. False means time ran out, collecting failed, or this link did not
// start the server.
bool ServerCommWaitForServerExit(PlixServerComm* link, double timeoutSeconds, int* exitStatus) {
  if (link == nullptr || !link->serverStarted) return false;
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + timeoutSeconds;
  while (!link->serverReaped) {
    const ChildProgramState state = CollectChildProgram(link->serverPid.load(), false, &link->serverExitStatus);
    if (state == ChildProgramState::kEnded) {
      link->serverReaped = true;
      link->serverEnded.store(true);
      break;
    }
    if (state == ChildProgramState::kFailed) return false;
    const double left = deadline - clock.Now();
    if (left <= 0) return false;
    // The last turn is shortened to the time left: with 0.02 seconds to go it lasts 0.02, not
    // 0.05.
    RunLoopRunInMode(kRunLoopDefaultMode, std::min(left, 0.05), false);
  }
  if (exitStatus) *exitStatus = link->serverExitStatus;
  return true;
}

void ServerCommDispose(PlixServerComm* link) {
  if (link == nullptr) return;
  ServerCommQuit(link);
  RunLoopRunInMode(kRunLoopDefaultMode, 0.2, false);
  // ServerCommQuit returns early when there is no connection, so the ports are closed again here
  // for a link that never connected.
  if (link->remotePort) MessagePortInvalidate(link->remotePort);
  link->remotePort.reset();
  ReleaseThreadPorts(link);
  if (link->localPort) MessagePortInvalidate(link->localPort);
  link->localPort.reset();
  if (link->serverStarted && !link->serverReaped) {
    // A server that was told to quit ends by itself; one that does not is ended.
    // A server started as root through the launcher cannot be ended by a user's application:
    // it is not waited for without end, and it leaves by itself once its parent has gone.
    if (!ServerCommWaitForServerExit(link, 2, nullptr)) {
      ForceQuitProcess(link->serverPid.load());
      if (!ServerCommWaitForServerExit(link, 5, nullptr))
        WriteLogMessage("BrindlewickRebuildServer (%d) did not end when told to; it ends with this process.\n",
                        static_cast<int>(link->serverPid.load()));
    }
  }
  // Comes after the waits, which depend on the watch and on the link still being the global one
  // for messages that arrive meanwhile.
  ForgetServer(link);
}

void ServerCommLeaveServerRunning(PlixServerComm* link) {
  if (link == nullptr) return;
  // As ServerCommAbandon, with the server not started by this link any more.
  link->serverStarted = false;
  ServerCommAbandon(link);
}

// ---------------------------------------------------------------------------------------
// Tools and tests.

bool ServerCommWaitForMessage(PlixServerComm* link, uint32_t code, double timeoutSeconds,
                              ServerCommMessage* message) {
  // Messages are stored only with keepMessages on, so without it the wait could not succeed and is
  // refused.
  if (link == nullptr || !link->options.keepMessages) return false;
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + timeoutSeconds;
  for (;;) {
    // messages and messagesTaken run in parallel, and a taken message is marked, not removed, so
    // indexes stay valid. Messages of one code come out in order of arrival: with A, B, A stored,
    // the first wait for A takes index 0 and the next takes index 2.
    for (size_t i = 0; i < link->messages.size() && i < link->messagesTaken.size(); ++i) {
      if (link->messagesTaken[i] || link->messages[i].code != code) continue;
      link->messagesTaken[i] = true;
      if (message) *message = link->messages[i];
      return true;
    }
    const double left = deadline - clock.Now();
    // Checked after the stored messages, so a message that arrived just before the server ended is
    // still returned.
    if (left <= 0 || !ServerAlive(link)) return false;
    RunLoopRunInMode(kRunLoopDefaultMode, left, true);
  }
}

void ServerCommPump(double seconds) {
  // A positive time runs the loop for that long. Zero or less only handles what is already
  // waiting.
  if (seconds > 0) {
    RunLoopRunInMode(kRunLoopDefaultMode, seconds, false);
    return;
  }
  // A connection accepted in one pass is read in the next: go on while anything is handled,
  // within a bound that a peer sending without pause cannot stretch.
  for (int i = 0; i < 100000; ++i)
    if (RunLoopRunInMode(kRunLoopDefaultMode, 0, true) != kRunLoopRunHandledSource) return;
}

bool ServerCommServerRunning(PlixServerComm* link) { return ServerAlive(link); }

// Ends the link without a quit request: the connections are closed, and a server this link started
// is killed and collected straight away. ServerCommDispose is the orderly way, which gives the
// server time to leave.
void ServerCommAbandon(PlixServerComm* link) {
  if (link == nullptr) return;
  link->connected.store(0);
  if (link->remotePort) MessagePortInvalidate(link->remotePort);
  link->remotePort.reset();
  ReleaseThreadPorts(link);
  if (link->localPort) MessagePortInvalidate(link->localPort);
  link->localPort.reset();
  const int32_t pid = link->serverPid.load();
  if (link->serverStarted && !link->serverReaped && pid > 0) {
    ForceQuitProcess(pid);
    CollectChildProgram(pid, true, &link->serverExitStatus);
    link->serverReaped = true;
  }
  ForgetServer(link);
}

// ---------------------------------------------------------------------------------------
// The callback.

std::optional<MessageBytes> ServerCommCallback(uint32_t code, const MessageBytes& data) {
  // Only the keep-alive and path requests get an answer; every other code returns nothing. The
  // link may be null here, so each branch that uses it tests it first.
  PlixServerComm* link = gServerComm.load();
  // Recorded before the message is examined, so tools and tests also see messages that are dropped
  // below. The copy is made only when someone wants it.
  if (link != nullptr && (link->options.observer || link->options.keepMessages)) {
    ServerCommMessage message{code, data, CurrentRunLoopClock().Now()};
    if (link->options.keepMessages) {
      link->messages.push_back(message);
      link->messagesTaken.push_back(false);
    }
    if (link->options.observer) link->options.observer(message);
  }
  if (code == kMsgACK2) {
    if (link == nullptr) return std::nullopt;
    // Counted even when the answer is then withheld.
    link->keepAliveRequests.fetch_add(1);
    // Before the link is set up, and while a test holds the answers back, nothing is answered.
    if (!link->options.answerKeepAlive || !Connected(link)) return std::nullopt;
    // In ticks (sixtieths of a second) that wrap around, as tick counts do.
    link->lastKeepAliveTick.store(static_cast<uint32_t>(static_cast<uint64_t>(CurrentRunLoopClock().Now() * 60)));
    return EncodeKeepAliveAnswer();
  }
  if (code == kMsgpATH) {
    if (link == nullptr) return std::nullopt;
    link->pathRequests.fetch_add(1);
    std::string path = link->controller != nullptr ? link->controller->CreateAppBundlePath() : std::string();
    if (path.empty()) path = link->options.bundlePath;
    // Set even when no path can be given, because it is the request itself that ends the wait in
    // ServerCommStart.
    link->serverReady.store(1);
    if (path.empty()) return std::nullopt;
    AppPathAnswer answer{};
    // The answer holds the path in a field of fixed size. A path that does not fit gets no answer
    // rather than a shortened one that names another folder.
    if (!FitRecordText(answer.mPath, path.c_str())) {
      WriteLogMessage("The application's folder is too long to hand to the rebuild server.\n");
      return std::nullopt;
    }
    return EncodeRecord(answer);
  }
  if (code == kMsgBtrD) {
    // Replies of the rebuild stages go to the client registered at that moment. A reply that comes
    // when none is registered is dropped without a log line.
    if (RebuildBTreesOpClass* client = RegisteredBTreesClient()) client->HandleReply(data.data(), data.size());
    return std::nullopt;
  }
  if (code == kMsgVIB2) {
    if (VolumeInfoBlockOpClass* client = RegisteredVolumeInfoClient()) client->HandleReply(data.data(), data.size());
    return std::nullopt;
  }
  if (code == kMsgWrp2) {
    if (WrapperValidatorOpClass* client = RegisteredWrapperClient())
      client->HandleValidateReply(data.data(), data.size());
    return std::nullopt;
  }
  if (code == kMsgWrp4) {
    if (WrapperValidatorOpClass* client = RegisteredWrapperClient())
      client->HandleRebuildReply(data.data(), data.size());
    return std::nullopt;
  }
  if (IsResultCode(code)) {
    // Unlike progress messages, results are handed on even when they are empty.
    if (RebuildLinkTarget* op = Operation(link)) op->HandleResult(code, data.data(), data.size());
    return std::nullopt;
  }
  if (IsProgressCode(code)) {
    RebuildLinkTarget* op = Operation(link);
    if (code == kMsgOStP && !data.empty()) {
      OperationStringParams params;
      // Decoded only to check it: the operation gets the raw bytes. Clearing op keeps a broken
      // message from reaching it.
      if (!DecodeOperationStringMessage(data.data(), data.size(), &params)) {
        LogDropped(code, data.size(), "its parameter count runs past its data");
        op = nullptr;
      }
    }
    if (op != nullptr && !data.empty()) op->HandleProgress(code, data.data(), data.size());
    // Counted whether or not an operation took the message.
    if (code == kMsgIOPg && link != nullptr) link->ioProgressCount.fetch_add(1);
    return std::nullopt;
  }
  if (code == kMsgROpF) {
    if (link != nullptr && link->controller != nullptr) link->controller->RebuildOpFinished(data.data(), data.size());
    return std::nullopt;
  }
  if (IsReportLogCode(code)) {
    RebuildLinkTarget* op = Operation(link);
    MessageLogClass* log = op != nullptr ? op->MessageLog() : nullptr;
    if (log == nullptr || data.empty()) return std::nullopt;
    ReportLogEntry entry;
    std::string why;
    if (!DecodeReportLogMessage(code, data.data(), data.size(), &entry, &why)) {
      // An empty reason marks a message that merely adds nothing, such as an empty C string, and
      // is not logged.
      if (!why.empty()) LogDropped(code, data.size(), why.c_str());
      return std::nullopt;
    }
    ApplyReportLogEntry(log, entry);
    return std::nullopt;
  }
  LogDropped(code, data.size(), "an unknown code");
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Decoders.

namespace {
// One report-log code with its decoding and its size limits. paramType chooses the append method
// in ApplyReportLogEntry, so a new type needs a branch there as well as a row in the table.
struct LogCodeRule {
  uint32_t code;
  ReportLogAction action;
  uint16_t paramType;
  size_t minSize;  // inclusive
  size_t maxSize;  // inclusive
};
constexpr size_t kAny = SIZE_MAX;
// A code counts as a report-log code only if it has a row here. The Pascal limit of 256 is a
// length byte plus 255 characters; the Unicode limit of 512 is a two-byte count plus 255
// characters of two bytes.
constexpr LogCodeRule kLogRules[] = {
    {FourCC("LgSt"), ReportLogAction::kBeginRecord, 0, 4, 8},
    {FourCC("LgF8"), ReportLogAction::kCString, 24, 0, kAny},
    {FourCC("LgL8"), ReportLogAction::kCString, 25, 0, kAny},
    {FourCC("LgD8"), ReportLogAction::kCString, 26, 0, kAny},
    {FourCC("LgP8"), ReportLogAction::kCString, 27, 0, kAny},
    {FourCC("LgFL"), ReportLogAction::kCatalogID, 10, 4, 4},
    {FourCC("LgFD"), ReportLogAction::kCatalogID, 11, 4, 4},
    {FourCC("LgDK"), ReportLogAction::kCatalogID, 12, 4, 4},
    {FourCC("LgES"), ReportLogAction::kSubCode, 9, 4, 4},
    {FourCC("LgEn"), ReportLogAction::kEndRecord, 0, 0, kAny},
    {FourCC("LgS3"), ReportLogAction::kSigned, 4, 4, 4},
    {FourCC("LgU3"), ReportLogAction::kUnsigned, 3, 4, 4},
    {FourCC("LgPS"), ReportLogAction::kPascal, 13, 1, 256},
    {FourCC("LgFP"), ReportLogAction::kPascal, 15, 1, 256},
    {FourCC("LgLP"), ReportLogAction::kPascal, 16, 1, 256},
    {FourCC("LgDP"), ReportLogAction::kPascal, 17, 1, 256},
    {FourCC("LgPP"), ReportLogAction::kPascal, 18, 1, 256},
    {FourCC("LgUs"), ReportLogAction::kUnicode, 19, 2, 512},
    {FourCC("LgFU"), ReportLogAction::kUnicode, 20, 2, 512},
    {FourCC("LgLU"), ReportLogAction::kUnicode, 21, 2, 512},
    {FourCC("LgDU"), ReportLogAction::kUnicode, 22, 2, 512},
    {FourCC("LgPU"), ReportLogAction::kUnicode, 23, 2, 512},
};

const LogCodeRule* FindLogRule(uint32_t code) {
  for (const LogCodeRule& rule : kLogRules)
    if (rule.code == code) return &rule;
  return nullptr;
}
}  // namespace

bool IsReportLogCode(uint32_t code) { return FindLogRule(code) != nullptr; }

// Checks the size, then unpacks the message into entry. False with a reason in why means a broken
// message; false with why empty means there is nothing to add. Null data is accepted only with
// length 0.
bool DecodeReportLogMessage(uint32_t code, const uint8_t* data, size_t length, ReportLogEntry* entry,
                            std::string* why) {
  if (why) why->clear();
  const LogCodeRule* rule = FindLogRule(code);
  if (rule == nullptr || entry == nullptr || (data == nullptr && length != 0)) {
    if (why) *why = "not a report-log message";
    return false;
  }
  *entry = ReportLogEntry{};
  entry->action = rule->action;
  entry->paramType = rule->paramType;
  if (rule->action == ReportLogAction::kCString && length == 0) return false;  // adds nothing
  // A begin record has either one or two 32-bit values, so lengths 5 to 7 are refused although
  // they lie within the range in the table.
  const bool sizeBroken = rule->action == ReportLogAction::kBeginRecord ? (length != 4 && length != 8)
                                                                         : (length < rule->minSize || length > rule->maxSize);
  if (sizeBroken) {
    if (why) *why = "its length breaks the size rule";
    return false;
  }
  switch (rule->action) {
    case ReportLogAction::kBeginRecord:
      entry->value = LoadU32(data);
      // The short form has no sub-code, which then reads as 0.
      entry->subCode = length == 8 ? LoadU32(data + 4) : 0;
      return true;
    case ReportLogAction::kCString: {
      // The text ends at the first zero byte or, without one, at the end of the data. The five
      // bytes "ab", zero, "cd" give "ab".
      const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, 0, length));
      entry->text.assign(reinterpret_cast<const char*>(data), end ? static_cast<size_t>(end - data) : length);
      return true;
    }
    case ReportLogAction::kCatalogID:
    case ReportLogAction::kSubCode:
    case ReportLogAction::kSigned:
    case ReportLogAction::kUnsigned:
      entry->value = LoadU32(data);
      return true;
    case ReportLogAction::kEndRecord:
      return true;
    case ReportLogAction::kPascal: {
      // The length byte must not claim more characters than came.
      if (size_t(1) + data[0] > length) {
        if (why) *why = "its string's own length runs past the bytes received";
        return false;
      }
      // The length byte is kept in front, since the log takes Pascal strings. With a length byte
      // of 3 in a message of 6 bytes, 4 bytes are kept and the last 2 are left out.
      entry->bytes.assign(data, data + 1 + data[0]);
      return true;
    }
    case ReportLogAction::kUnicode: {
      uint16_t count = 0;
      // Copied out because the data may not be aligned for a 16-bit read. The count is in the
      // machine's own byte order.
      std::memcpy(&count, data, 2);
      // The count is in characters of two bytes: a count of 3 needs 2 + 6 = 8 bytes, so a message
      // of 7 is refused. Bytes after the counted characters are left out of the entry.
      if (size_t(2) + size_t(count) * 2 > length) {
        if (why) *why = "its string's own character count runs past the bytes received";
        return false;
      }
      entry->bytes.assign(data, data + 2 + size_t(count) * 2);
      return true;
    }
  }
  return false;
}

void ApplyReportLogEntry(MessageLogClass* log, const ReportLogEntry& entry) {
  if (log == nullptr) return;
  switch (entry.action) {
    case ReportLogAction::kBeginRecord:
      log->BeginRecord(entry.value, entry.subCode);
      break;
    case ReportLogAction::kCString:
      // The last branch takes whatever is not 24, 25 or 26. The other chains in this switch end
      // the same way, so a type without its own branch lands in the final method.
      if (entry.paramType == 24) log->AppendCStringParam24(entry.text.c_str());
      else if (entry.paramType == 25) log->AppendCStringParam25(entry.text.c_str());
      else if (entry.paramType == 26) log->AppendCStringParam26(entry.text.c_str());
      else log->AppendCStringParam27(entry.text.c_str());
      break;
    case ReportLogAction::kCatalogID:
      if (entry.paramType == 10) log->AppendCatalogIDParam10(entry.value);
      else if (entry.paramType == 11) log->AppendCatalogIDParam11(entry.value);
      else log->AppendCatalogIDParam12(entry.value);
      break;
    case ReportLogAction::kSubCode:
      log->AppendSubCodeParam(entry.value);
      break;
    case ReportLogAction::kEndRecord:
      log->EndRecord();
      break;
    case ReportLogAction::kSigned:
      // The same 32 bits read as signed: 0xFFFFFFFF becomes -1.
      log->AppendInt32Param(static_cast<int32_t>(entry.value));
      break;
    case ReportLogAction::kUnsigned:
      log->AppendUInt32Param(entry.value);
      break;
    case ReportLogAction::kPascal: {
      // The decoder made sure the length byte's characters are all there.
      if (entry.bytes.empty() || size_t(1) + entry.bytes[0] > entry.bytes.size()) break;
      // Points into the entry and starts with the length byte, so it is valid only as long as the
      // entry is.
      const uint8_t* name = entry.bytes.data();
      if (entry.paramType == 13) log->AppendPascalParam13(name);
      else if (entry.paramType == 15) log->AppendPascalParam15(name);
      else if (entry.paramType == 16) log->AppendPascalParam16(name);
      else if (entry.paramType == 17) log->AppendPascalParam17(name);
      else log->AppendPascalParam18(name);
      break;
    }
    case ReportLogAction::kUnicode: {
      // The size is checked again because the entry comes from the caller and need not have been
      // made by the decoder.
      if (entry.bytes.size() < 2) break;
      uint16_t count = 0;
      std::memcpy(&count, entry.bytes.data(), 2);
      if (size_t(2) + size_t(count) * 2 > entry.bytes.size()) break;
      // The characters are copied into 16-bit storage, since the entry holds bytes. With a count
      // of 0 the array is empty and its pointer must not be read.
      std::vector<uint16_t> units(count);
      if (count != 0) std::memcpy(units.data(), entry.bytes.data() + 2, size_t(count) * 2);
      if (entry.paramType == 19) log->AppendUnicodeParam19(count, units.data());
      else if (entry.paramType == 20) log->AppendUnicodeParam20(count, units.data());
      else if (entry.paramType == 21) log->AppendUnicodeParam21(count, units.data());
      else if (entry.paramType == 22) log->AppendUnicodeParam22(count, units.data());
      else log->AppendUnicodeParam23(count, units.data());
      break;
    }
  }
}

// The message is three 32-bit values (string list, index, parameter count) followed by that many
// strings, each ended by a zero byte. On false, out may hold the values and strings read so far,
// so it should not be used. Bytes after the last counted string are ignored.
bool DecodeOperationStringMessage(const uint8_t* data, size_t length, OperationStringParams* out) {
  if (out == nullptr) return false;
  *out = OperationStringParams{};
  if (data == nullptr || length < 12) return false;
  out->stringList = LoadU32(data);
  out->stringIndex = LoadU32(data + 4);
  out->count = LoadU32(data + 8);
  size_t at = 12;
  // At most as many strings as there are bytes to end them.
  for (uint32_t i = 0; i < out->count; ++i) {
    // Each string uses up at least its zero byte, so a huge count ends here and not after billions
    // of rounds. With "ab" and "c" in a message of 17 bytes, at goes 12, 15, 17; a count of 3
    // would fail on the third round.
    if (at >= length) return false;
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + at, 0, length - at));
    if (end == nullptr) return false;
    const size_t n = static_cast<size_t>(end - (data + at));
    // A parameter is cut to 1023 characters, but at moves on by its full length, so the next
    // string is still found at its true start.
    out->params.emplace_back(reinterpret_cast<const char*>(data + at), std::min<size_t>(n, 1023));
    at += n + 1;
  }
  return true;
}
