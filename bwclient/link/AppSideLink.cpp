// The application's side of the server link for the command-line client, tools and tests.
#include "AppSideLink.h"

#include <algorithm>
#include <string>

#include "ChildProcess.h"
#include "ProcessExitSource.h"
#include "ProcessSelf.h"
#include "ProcessTable.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "protocol/ServerProtocol.h"

// Runs the application's half of the conversation on the calling thread's run loop: messages
// arrive only while some method turns that loop, as Connect, the waits and Pump do.
// OnServerMessage records what comes in, and WaitForMessage later hands the recorded messages out
// one by one. Both ports accept only the peer whose process id is mServerPID, so StartServer or
// UseServerProcess has to set it before Connect can succeed. Connect fills mRemotePort, and from
// then on 'ACK2' is answered.
AppSideLink::AppSideLink(Options options) : mOptions(std::move(options)) {}

AppSideLink::~AppSideLink() {
  MessagePortInvalidate(mRemotePort);
  MessagePortInvalidate(mReceivingPort);
  if (mServerWatch) RunLoop::Current().RemoveSource(mServerWatch, kRunLoopCommonModes);
  // UseServerProcess sets only the process id, so mServerStarted stays false and a server living
  // in this same process is not killed here.
  if (mServerStarted && !mServerReaped) {
    ForceQuitProcess(mServerPID);
    CollectChildProgram(mServerPID, true, nullptr);
  }
}

std::optional<MessageBytes> AppSideLink::OnServerMessage(uint32_t code, const MessageBytes& data) {
  // Recorded before the callback and the answers, so even a request that gets no answer can be
  // found by WaitForMessage.
  mMessages.push_back({code, data, CurrentRunLoopClock().Now()});
  // mTakenFlags runs parallel to mMessages: entry i tells whether message i was already handed
  // out, so both must grow together.
  mTakenFlags.push_back(false);
  if (mOptions.onMessage) mOptions.onMessage(mMessages.back());
  if (code == kMsgpATH) {
    ++mPathRequests;
    if (mOptions.bundlePath.empty()) return std::nullopt;
    AppPathAnswer answer{};
    SetRecordText(answer.mPath, mOptions.bundlePath.c_str());
    return EncodeRecord(answer);
  }
  if (code == kMsgACK2) {
    ++mKeepAliveRequests;
    // Before the link is set up the application answers nothing.
    if (mOptions.answerKeepAlive && IsLinkSetUp()) return EncodeKeepAliveAnswer();
    return std::nullopt;
  }
  return std::nullopt;
}

// The peer check reads mServerPID at the time of the check, not now. The port can therefore be
// created before the server starts, and it refuses everyone until the process id is known.
bool AppSideLink::CreateReceivingPort() {
  bool nameTaken = false;
  auto callBack = [this](const MessagePortRef&, uint32_t code, const MessageBytes& data) {
    return OnServerMessage(code, data);
  };
  // Only the server this side started may talk to it.
  auto check = [this](const MessagePortPeer& peer) { return mServerPID > 0 && peer.pid == mServerPID; };
  mReceivingPort = MessagePortCreateLocal(kServerRemotePortName, callBack, check, &nameTaken);
  if (!mReceivingPort) return false;
  MessagePortScheduleWithRunLoop(mReceivingPort, RunLoop::Current(), kRunLoopDefaultMode);
  return true;
}

bool AppSideLink::StartServer(const std::string& serverPath) {
  ChildProgramOptions child;
  child.outputPath = mOptions.serverOutputPath;
  child.ownProcessGroup = mOptions.ownProcessGroup;
  int32_t pid = -1;
  // The program's path is also its own first argument, by the usual argv[0] convention; this
  // process's id follows as decimal text.
  if (StartChildProgram(serverPath, {serverPath, std::to_string(CurrentProcessID())}, child, &pid) != 0) return false;
  mServerPID = pid;
  mServerStarted = true;
  mServerWatch = ProcessExitSource::Create(pid, nullptr);
  if (mServerWatch) RunLoop::Current().AddSource(mServerWatch, kRunLoopCommonModes);
  return true;
}

// Without an exit watch, as with a server in this process, this stays true until the child is
// reaped; waits then end only by their time-out.
bool AppSideLink::ServerRunning() {
  if (mServerPID <= 0 || mServerReaped) return false;
  return !(mServerWatch && mServerWatch->HasExited());
}

// Tries about every 0.05 s, turning the run loop between tries. A time-out of 0 makes no try at
// all.
bool AppSideLink::Connect(double timeoutSeconds) {
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + timeoutSeconds;
  auto check = [this](const MessagePortPeer& peer) { return mServerPID > 0 && peer.pid == mServerPID; };
  while (clock.Now() < deadline) {
    mRemotePort = MessagePortCreateRemote(kServerLocalPortName, check);
    if (mRemotePort) return true;
    if (!ServerRunning()) return false;
    RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
  }
  return false;
}

// A code missing from the request table gets 120 s to be sent and 5 s for a reply. *reply is
// emptied first, so a failed or one-way send leaves no old bytes in it.
int32_t AppSideLink::Send(uint32_t code, const MessageBytes& payload, MessageBytes* reply) {
  if (reply) reply->clear();
  const RequestInfo* info = FindRequestInfo(code);
  const double sendTimeout = info ? info->sendTimeout : 120;
  const bool oneWay = info && info->reply == RequestReply::kNone;
  if (oneWay)
    return MessagePortSendRequest(mRemotePort, code, &payload, sendTimeout, 0, nullptr, nullptr);
  // Unknown codes are sent as requests, to see that nothing comes back.
  const double receiveTimeout = info ? info->receiveTimeout : 5;
  return MessagePortSendRequest(mRemotePort, code, &payload, sendTimeout, receiveTimeout, kRunLoopDefaultMode, reply);
}

int32_t AppSideLink::Request(uint32_t code, const MessageBytes& payload, double receiveTimeout, MessageBytes* reply) {
  return MessagePortSendRequest(mRemotePort, code, &payload, 120, receiveTimeout, kRunLoopDefaultMode, reply);
}

bool AppSideLink::WaitForMessage(uint32_t code, double timeoutSeconds, ServerMessage* message) {
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + timeoutSeconds;
  for (;;) {
    // The recorded messages are searched before the clock and the server are looked at, so one
    // that arrived during an earlier call, or just before the server ended, is still delivered.
    for (size_t i = 0; i < mMessages.size(); ++i) {
      if (mTakenFlags[i] || mMessages[i].code != code) continue;
      mTakenFlags[i] = true;
      if (message) *message = mMessages[i];
      return true;
    }
    double left = deadline - clock.Now();
    if (left <= 0 || !ServerRunning()) return false;
    RunLoopRunInMode(kRunLoopDefaultMode, left, true);
  }
}

// Once the child is reaped its status is kept, and later calls return it at once. A time-out of 0
// makes a single check without waiting.
bool AppSideLink::WaitForServerExit(double timeoutSeconds, int* exitStatus) {
  if (!mServerStarted) return false;
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + timeoutSeconds;
  while (!mServerReaped) {
    const ChildProgramState state = CollectChildProgram(mServerPID, false, &mServerStatus);
    if (state == ChildProgramState::kEnded) {
      mServerReaped = true;
      break;
    }
    if (state == ChildProgramState::kFailed) return false;
    double left = deadline - clock.Now();
    if (left <= 0) return false;
    RunLoopRunInMode(kRunLoopDefaultMode, std::min(left, 0.05), false);
  }
  if (exitStatus) *exitStatus = mServerStatus;
  return true;
}

// The form with 0 never waits for input, and its pass limit keeps a steady stream of messages from
// holding the caller forever.
void AppSideLink::Pump(double seconds) {
  if (seconds > 0) {
    RunLoopRunInMode(kRunLoopDefaultMode, seconds, false);
    return;
  }
  // A connection accepted in one pass is read in the next: go on while anything is handled.
  for (int i = 0; i < 100000; ++i)
    if (RunLoopRunInMode(kRunLoopDefaultMode, 0, true) != kRunLoopRunHandledSource) return;
}
