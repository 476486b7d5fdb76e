// The file tests server process: ports, peer check, signals, parent watch, the request
// dispatch, the senders and the sample reports.
#include "FileTestsServer.h"

#include <cstring>

#include "PipedChild.h"
#include "ProcessExitSource.h"
#include "ProcessSelf.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SignalEvents.h"
#include "core/Log.h"
#include "volume/FolderReader.h"

using namespace filetests;

namespace {

// Signals that ask the server to end, those that end it with their number as its status,
// and the faults of its own code (which cannot wait for the run loop).
const char* const kQuitSignals[] = {"SIGINT", "SIGQUIT", "SIGABRT", "SIGTERM", "SIGTSTP"};
const char* const kExitSignals[] = {"SIGHUP"};
// Signals are listed by name because a platform may lack some, as Linux often lacks SIGEMT. A name
// that resolves to 0 is skipped when the handlers are set up.
const char* const kFaultSignals[] = {"SIGILL", "SIGEMT", "SIGFPE", "SIGBUS", "SIGSEGV", "SIGSYS"};
constexpr char kFaultMessage[] = "Fatal error: %d.\nProcess forced to exit.\n";
constexpr int32_t kBusyStatus = 16;

// The test for 0 matters because an unknown name also resolves to 0 and would otherwise match a
// signal number of 0.
bool IsNamed(int signalNumber, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (signalNumber != 0 && SignalNumberForName(names[i]) == signalNumber) return true;
  return false;
}

}  // namespace

FTToolClass::FTToolClass(FileTestsServerOptions options) : mOptions(std::move(options)) { ResetRunState(); }

// The callbacks of the ports and sources capture this object, so they are taken down before its
// members go. The sources are removed from the same modes they were added to.
FTToolClass::~FTToolClass() {
  // The first failure was already logged by SendMessage, so a total is worth a line from the
  // second on.
  if (mFailedSends > 1)
    WriteLogMessage("%llu messages in all could not be sent to the application\n", (unsigned long long)mFailedSends);
  MessagePortInvalidate(mLocalPort);
  mLocalPort.reset();
  MessagePortInvalidate(mRemotePort);
  mRemotePort.reset();
  if (mSignals) RunLoop::Current().RemoveSource(mSignals, kRunLoopCommonModes);
  mSignals.reset();
  if (mParentWatch) RunLoop::Current().RemoveSource(mParentWatch, kRunLoopCommonModes);
  mParentWatch.reset();
  if (mFaultHandlerInstalled) RemoveFaultExitHandler();
}

// Clears what belongs to one run. The thresholds set by the application, the busy and cancel flags
// and the parent's state are left alone.
void FTToolClass::ResetRunState() {
  mPlistCount = mForkCount = mRsrcFileCount = 0;
  mVolumePath.clear();
  mCurrentPath.clear();
  mDepth = mMaxDepth = -1;
  mProgressStep = 1;
  mLastPercent = 0;
  mPackageDepth = 0;
  mItemTotal = mItemsVisited = 0;
  mLastTurnTime = -1;
  mQuitRequested = false;
}

void FTToolClass::InstallSignalHandling() {
  std::vector<int> events;
  for (const char* name : kQuitSignals)
    if (int n = SignalNumberForName(name)) events.push_back(n);
  for (const char* name : kExitSignals)
    if (int n = SignalNumberForName(name)) events.push_back(n);
  // These signals arrive as run loop events, so HandleSignal is ordinary code and may log or touch
  // members. If the source cannot be made, the server goes on without it.
  mSignals = SignalSource::Create(events, [this](int signalNumber) { HandleSignal(signalNumber); });
  if (mSignals) RunLoop::Current().AddSource(mSignals, kRunLoopCommonModes);
  else WriteLogMessage("Could not set up signal handling: %d\n", LastSystemError());
  std::vector<int> faults;
  for (const char* name : kFaultSignals)
    if (int n = SignalNumberForName(name)) faults.push_back(n);
  mFaultHandlerInstalled = InstallFaultExitHandler(faults, kFaultMessage);
}

// The quit signals set the flag and let Run return, so the destructor still cleans up. SIGHUP ends
// the process on the spot with its number as the status.
void FTToolClass::HandleSignal(int signalNumber) {
  RunLoop::Current().Stop();
  mQuitRequested = true;
  if (IsNamed(signalNumber, kExitSignals, std::size(kExitSignals))) {
    // A running disk utility does not outlive the server.
    if (mChild) mChild->Kill();
    ExitProcessNow(signalNumber);
  }
}

// During a test this just records the exit, so the work is not cut off; Run sees mParentGone once
// the server is idle again.
void FTToolClass::OnParentExit() {
  mParentGone = true;
  WriteLogMessage("The application that started the file tests server has gone\n");
  if (!mBusy) {
    mQuitRequested = true;
    RunLoop::Current().Stop();
  }
}

// Checks both ports' peers. The current parent is compared as well because a process whose parent
// dies gets a new one: a later process that reuses the old id is then refused. Before Init has
// recorded a parent, no peer passes.
bool FTToolClass::IsServedPeer(const MessagePortPeer& peer) {
  if (mParentPid > 0 && peer.pid == mParentPid && ParentProcessID() == mParentPid) return true;
  WriteLogMessage("Ignoring process %d (user %u), which is not the application that started the server.\n",
                  static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
  return false;
}

int32_t FTToolClass::Init() {
  // Recorded first, since the exit watch, the port folder and the peer check all depend on it.
  mParentPid = ParentProcessID();
  InstallSignalHandling();
  mParentWatch = ProcessExitSource::Create(mParentPid, [this](pid_t) { OnParentExit(); });
  if (mParentWatch) RunLoop::Current().AddSource(mParentWatch, kRunLoopCommonModes);

  auto callBack = [this](const MessagePortRef&, uint32_t code, const MessageBytes& data) -> std::optional<MessageBytes> {
    int32_t status = 0;
    std::optional<MessageBytes> reply = HandleMessage(code, data, &status);
    if (reply) return reply;
    return StatusWord(status != 0 ? status : 22);
  };
  auto check = [this](const MessagePortPeer& peer) { return IsServedPeer(peer); };
  std::string refusal;
  // Both ports are created in this folder, so it must be open before either. Without it Init fails
  // with the request port's error.
  if (OpenParentPortFolder(mParentPid, [] { return ParentProcessID(); }, &mPortFolder, &refusal) != 0) {
    WriteLogMessage("Not opening the ports: %s\n", refusal.c_str());
    return kFTRequestPortErr;
  }
  bool nameTaken = false;
  mLocalPort = MessagePortCreateLocalIn(mPortFolder.Folder(), kServerPortName, callBack, check, &nameTaken);
  if (!mLocalPort) {
    WriteLogMessage("Error creating local port %s (name taken: %d)\n", kServerPortName, nameTaken ? 1 : 0);
    return kFTRequestPortErr;
  }
  MessagePortScheduleWithRunLoop(mLocalPort, RunLoop::Current(), kRunLoopDefaultMode);
  // One turn without waiting takes up what has already arrived. The application's port is not
  // connected yet, so a SendMessage from here would return kFTAppPortGone.
  RunLoopRunInMode(kRunLoopDefaultMode, 0, true);

  mRemotePort = MessagePortCreateRemoteIn(mPortFolder.Folder(), kAppPortName, check);
  if (!mRemotePort || !MessagePortIsValid(mRemotePort)) {
    WriteLogMessage("Could not connect to the application's port %s\n", kAppPortName);
    mRemotePort.reset();
    return kFTAppPortUnreachable;
  }
  // The user id comes first because changing the group may need its rights. A failure of either is
  // logged and does not fail Init.
  if (int error = SetProcessUserID(0)) WriteLogMessage("Could not take user id 0: %d\n", error);
  if (int error = SetProcessGroupID(0)) WriteLogMessage("Could not take group id 0: %d\n", error);
  return 0;
}

int32_t FTToolClass::Run() {
  while (!mQuitRequested) {
    // The turn ends as soon as one source is handled, so a quit request is noticed at once and not
    // after the full 10 seconds.
    RunLoopRunInMode(kRunLoopDefaultMode, 10.0, true);
    // Comparing the parent's id backs up the exit watch, which may not have been created. A
    // vanished parent is then noticed after at most about one idle turn.
    if (!mBusy && (mParentGone || ParentProcessID() != mParentPid)) {
      mQuitRequested = true;
      break;
    }
  }
  return 0;
}

// Handles what is ready and returns without waiting. Called from inside a running test, it lets
// HandleMessage be entered a second time while the first call is still on the stack.
void FTToolClass::TurnRunLoop() { RunLoopRunInMode(kRunLoopDefaultMode, 0, false); }

std::optional<MessageBytes> FTToolClass::HandleMessage(uint32_t code, const MessageBytes& data, int32_t* status) {
  *status = 0;
  // These four read the decoded message below, so even empty data must go through the decoder and
  // be refused. The others may come without data, but data that is present must still decode.
  const bool needsData = code == kMsgStrt || code == kMsgGdrp || code == kMsgSfct || code == kMsgSfdt;
  std::optional<FileTestsMessage> message;
  if (!data.empty() || needsData) {
    message = DecodeMessage(data);
    if (!message) {
      WriteLogMessage("Refusing a message of %zu bytes: shorter than its header or its data\n", data.size());
      *status = 22;
      return std::nullopt;
    }
  }
  switch (code) {
    case kMsgAck2: return KeepAliveBytes();
    case kMsgStrt: {
      // Requests that arrive during a test re-enter this function, so a second start can be met
      // here and is turned away with kBusyStatus.
      if (mBusy) {
        *status = kBusyStatus;
        return std::nullopt;
      }
      const std::string path(message->data.begin(), message->data.end());
      *status = RunTests(path, message->param2);
      // Sent for a failed test too, with its status as the first parameter, so the application
      // learns that the run is over.
      SendMessage(kMsgDone, static_cast<uint32_t>(*status), 0);
      return std::nullopt;
    }
    case kMsgStop:
      // Raises a flag for the running test to find, and kills the disk utility because waiting for
      // it could take long. The test itself ends later, in its own call.
      mCancelRequested = true;
      if (mChild) mChild->Kill();
      return std::nullopt;
    case kMsgQuit: mQuitRequested = true; return std::nullopt;
    case kMsgSfct:
      // The 32-bit value is sign-extended before it becomes unsigned: 0xFFFFFFFF is -1 and turns
      // into the largest 64-bit number, a threshold no count reaches. Without the inner casts it
      // would be 4294967295.
      mItemThreshold = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(message->param1)));
      return std::nullopt;
    case kMsgSfdt: mDepthThreshold = static_cast<int32_t>(message->param1); return std::nullopt;
    case kMsgGdrp: {
      if (mBusy) {
        *status = kBusyStatus;
        return std::nullopt;
      }
      const std::string folder(message->data.begin(), message->data.end());
      // The path must be absolute and free of zero bytes, which would cut it short in system
      // calls. The test for empty comes first, so folder[0] exists.
      if (folder.empty() || folder.find('\0') != std::string::npos || folder[0] != '/') {
        *status = 22;
        return std::nullopt;
      }
      // While this is set, a start or another sample request is refused, and the parent's exit
      // does not stop the server midway.
      mBusy = true;
      SendSampleReports(folder);
      mBusy = false;
      SendMessage(kMsgDone, 0, 0);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Returns kFTAppPortGone without trying when the port is missing or no longer valid. Otherwise
// sending may wait up to its 5-second limits, which holds up the one thread.
int32_t FTToolClass::SendMessage(uint32_t code, uint32_t param1, uint32_t param2, const MessageBytes& data) {
  int32_t status = kFTAppPortGone;
  if (mRemotePort && MessagePortIsValid(mRemotePort)) {
    FileTestsMessage message;
    message.code = code;
    message.param1 = param1;
    message.param2 = param2;
    message.data = data;
    const MessageBytes bytes = EncodeMessage(message);
    status = MessagePortSendRequest(mRemotePort, code, &bytes, 5.0, 5.0, nullptr, nullptr);
  }
  if (status != 0) {
    // A gone application would fill the log with one line a message: the first is logged,
    // the rest counted.
    if (mFailedSends++ == 0) WriteLogMessage("Error sending message %d\n", status);
  }
  return status;
}

// Sends a percentage when it has grown by at least mProgressStep since the last one. With step 1
// after a reset, 1 of 200 is 0 percent and is not sent, while 3 of 200 rounds down to 1 and is. An
// empty total counts as 0 percent.
int32_t FTToolClass::SendProgress(uint64_t done, uint64_t total) {
  const uint32_t percent = total == 0 ? 0 : static_cast<uint32_t>(done * 100 / total);
  if (percent < mLastPercent + mProgressStep) return 0;
  // Stored before sending, so a message that fails is not repeated for the same percentage.
  mLastPercent = percent;
  return SendMessage(kMsgProg, percent, kProgPercent);
}

int32_t FTToolClass::SendReport(const Report& report) {
  FileTestsMessage message = EncodeReport(report);
  return SendMessage(kMsgRprt, message.param1, message.param2, message.data);
}
