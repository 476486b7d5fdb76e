// The application's side of the server link for the command-line client, tools and tests.
#include "AppSideLink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ProcessExitSource.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "protocol/ServerProtocol.h"

AppSideLink::AppSideLink(Options options) : mOptions(std::move(options)) {}

AppSideLink::~AppSideLink() {
  MessagePortInvalidate(mRemotePort);
  MessagePortInvalidate(mReceivingPort);
  if (mServerWatch) RunLoop::Current().RemoveSource(mServerWatch, kRunLoopCommonModes);
  if (mServerStarted && !mServerReaped) {
    kill(mServerPID, SIGKILL);
    int status = 0;
    while (waitpid(mServerPID, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<MessageBytes> AppSideLink::OnServerMessage(uint32_t code, const MessageBytes& data) {
  mMessages.push_back({code, data, CurrentRunLoopClock().Now()});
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
  std::string parent = std::to_string(getpid());
  int outFd = -1;
  if (!mOptions.serverOutputPath.empty()) {
    outFd = open(mOptions.serverOutputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (outFd < 0) return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (mOptions.ownProcessGroup) setpgid(0, 0);
    if (outFd >= 0) {
      dup2(outFd, STDOUT_FILENO);
      dup2(outFd, STDERR_FILENO);
    }
    execl(serverPath.c_str(), serverPath.c_str(), parent.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (outFd >= 0) close(outFd);
  if (pid < 0) return false;
  mServerPID = pid;
  mServerStarted = true;
  mServerWatch = ProcessExitSource::Create(pid, nullptr);
  if (mServerWatch) RunLoop::Current().AddSource(mServerWatch, kRunLoopCommonModes);
  return true;
}

bool AppSideLink::ServerRunning() {
  if (mServerPID <= 0 || mServerReaped) return false;
  return !(mServerWatch && mServerWatch->HasExited());
}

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

bool AppSideLink::WaitForServerExit(double timeoutSeconds, int* exitStatus) {
  if (!mServerStarted) return false;
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + timeoutSeconds;
  while (!mServerReaped) {
    int status = 0;
    pid_t r = waitpid(mServerPID, &status, WNOHANG);
    if (r == mServerPID) {
      mServerReaped = true;
      mServerStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      break;
    }
    if (r < 0 && errno != EINTR) return false;
    double left = deadline - clock.Now();
    if (left <= 0) return false;
    RunLoopRunInMode(kRunLoopDefaultMode, std::min(left, 0.05), false);
  }
  if (exitStatus) *exitStatus = mServerStatus;
  return true;
}

void AppSideLink::Pump(double seconds) {
  if (seconds > 0) {
    RunLoopRunInMode(kRunLoopDefaultMode, seconds, false);
    return;
  }
  // A connection accepted in one pass is read in the next: go on while anything is handled.
  for (int i = 0; i < 100000; ++i)
    if (RunLoopRunInMode(kRunLoopDefaultMode, 0, true) != kRunLoopRunHandledSource) return;
}
