// The rebuild server process: start-up, ports, request dispatch, run loop, watchdog,
// signals, yields, clean-up of abandoned previews and shutdown.
#include "RebuildServer.h"

#include "PreviewController.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "core/ByteOrder.h"
#include "core/CExceptionCodes.h"
#include "ExecutablePath.h"
#include "FileAccess.h"
#include "HeldReadDevices.h"
#include "core/Log.h"
#include "PrivilegedCommands.h"
#include "ProcessExitSource.h"
#include "ProcessSelf.h"
#include "host/ProcessLookup.h"
#include "ProcessTable.h"
#include "RebuildProcessHandler.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "io/DiskDevice.h"
#include "names/LocalizedNameLists.h"
#include "ServerDiskServices.h"
#include "protocol/ServerProtocol.h"
#include "protocol/ServerStatusCodes.h"
#include "SignalEvents.h"

namespace {

RebuildServerClass* gRebuildServer = nullptr;
std::string gServerExecutablePath;

// Signals that ask the process to end, and asynchronous fatal ones, by name.
const char* const kTerminationSignals[] = {"SIGINT", "SIGQUIT", "SIGABRT", "SIGTERM", "SIGTSTP"};
const char* const kFatalSignals[] = {"SIGHUP"};
// Faults raised by the process's own code, which cannot wait for the run loop.
const char* const kFaultSignals[] = {"SIGILL", "SIGEMT", "SIGFPE", "SIGBUS", "SIGSEGV", "SIGSYS"};

constexpr char kFatalSignalMessage[] = "Fatal error: %d.\nProcess forced to exit.\n";
constexpr char kMountDissentText[] = "Brindlewick not allowing mounting of volumes except during rebuilding.";
constexpr char kPreviewKextName[] = "/Contents/PlugIns/BrindlewickPreview.kext";
constexpr char kStringTable[] = "ServerLocalizable";
constexpr size_t kAppPathSize = 2048;

int64_t WallNow() { return CurrentRunLoopClock().WallSeconds(); }

bool IsSignalNamed(int signalNumber, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (SignalNumberForName(names[i]) == signalNumber && signalNumber != 0) return true;
  return false;
}

// Counts a request for as long as it is handled, on every path out.
class RequestScope {
 public:
  explicit RequestScope(uint32_t& depth) : mDepth(depth) { ++mDepth; }
  ~RequestScope() { --mDepth; }

 private:
  uint32_t& mDepth;
};

}  // namespace

bool RequestMayRunNested(uint32_t code) {
  switch (code) {
    case kMsgACK2:
    case kMsgApBy:
    case kMsgApNo:
    case kMsgCNCL:
    case kMsgDmnt:
    case kMsgRebS:
    case kMsgRebF:
    case kMsgQUIT:
      return true;
    default:
      return FindRequestInfo(code) == nullptr;
  }
}
ServerControlClass* GetServerControl() { return gRebuildServer; }

const std::string& GetServerExecutablePath() { return gServerExecutablePath; }

void SetServerExecutablePath(const char* firstArgument) {
  gServerExecutablePath = GetExecutablePath();
  if (gServerExecutablePath.size() <= 9 && firstArgument) gServerExecutablePath = firstArgument;
}

uint64_t OpenFilesSoftLimitFor(uint64_t soft, uint64_t hard) {
  if (soft >= hard / 2) return soft;
  uint64_t wanted = hard > 20001 ? 10000 : hard / 2;
  // Raising is the point: a soft limit already above the target stays.
  return wanted > soft ? wanted : soft;
}

RebuildServerClass::RebuildServerClass() : mPreviews(std::make_unique<PreviewServicesClass>()) {
  gRebuildServer = this;
  if (int error = SetProcessUserID(0)) WriteLogMessage("Could not take user id 0: %d\n", error);
  if (int error = SetProcessGroupID(0)) WriteLogMessage("Could not take group id 0: %d\n", error);
}

RebuildServerClass::~RebuildServerClass() {
  MessagePortInvalidate(mLocalPort);
  mLocalPort.reset();
  MessagePortInvalidate(mRemotePort);
  mRemotePort.reset();
  TerminateUnneededController();
  RemoveSignalHandling();
  if (gRebuildServer == this) gRebuildServer = nullptr;
}

void RebuildServerClass::SetPreviewServices(std::unique_ptr<PreviewServicesClass> services) {
  if (services) mPreviews = std::move(services);
}

pid_t RebuildServerClass::CurrentParentPID() { return ParentProcessID(); }

bool RebuildServerClass::IsServedPeer(const MessagePortPeer& peer) {
  // Only the process that started the server, and only while it still is the parent.
  if (mParentPID > 0 && peer.pid == mParentPID && CurrentParentPID() == mParentPID) {
    mServedPeer = peer;
    return true;
  }
  WriteLogMessage("Ignoring process %d (user %u), which is not the application that started the server.\n",
                  static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
  return false;
}

void RebuildServerClass::TerminateUnneededController() {
  bool found = false, badVersion = false;
  StatusCode status = mPreviews->FindPreviewController(&found, &badVersion);
  if (found && !mPreviews->PreviewMediaExist()) {
    mPreviews->TerminatePreviewController();
    mPreviews->UnloadPreviewKext();
  } else if (status == kPreviewControllerVersionErr && badVersion) {
    mPreviews->TerminatePreviewController();
  }
}

void RebuildServerClass::InstallSignalHandling() {
  // A second Init replaces the handling: the run loop keeps no source that outlives the server.
  RemoveSignalHandling();
  std::vector<int> events;
  for (const char* name : kTerminationSignals) events.push_back(SignalNumberForName(name));
  for (const char* name : kFatalSignals) events.push_back(SignalNumberForName(name));
  mSignals = SignalSource::Create(events, [this](int signalNumber) { HandleSignal(signalNumber); });
  if (mSignals) {
    RunLoop::Current().AddSource(mSignals, kRunLoopCommonModes);
  } else {
    WriteLogMessage("Could not set up signal handling: %d\n", LastSystemError());
  }
  std::vector<int> faults;
  for (const char* name : kFaultSignals)
    if (int n = SignalNumberForName(name)) faults.push_back(n);
  mFaultHandlerInstalled = InstallFaultExitHandler(faults, kFatalSignalMessage);
}

void RebuildServerClass::RemoveSignalHandling() {
  if (mSignals) {
    RunLoop::Current().RemoveSource(mSignals, kRunLoopCommonModes);
    mSignals.reset();
  }
  if (mParentWatch) {
    RunLoop::Current().RemoveSource(mParentWatch, kRunLoopCommonModes);
    mParentWatch.reset();
  }
  if (mFaultHandlerInstalled) RemoveFaultExitHandler();
  mFaultHandlerInstalled = false;
}

void RebuildServerClass::RaiseOpenFilesLimit() {
  uint64_t current = 0, hard = 0;
  if (GetOpenFilesLimit(&current, &hard) != 0) return;
  const uint64_t soft = OpenFilesSoftLimitFor(current, hard);
  if (soft == current) return;
  SetOpenFilesSoftLimit(soft);
}

StatusCode RebuildServerClass::CreatePorts() {
  if (mLocalPort) return kInvalidArgumentErr;
  bool nameTaken = false;
  auto callBack = [this](const MessagePortRef&, uint32_t code, const MessageBytes& data) {
    return HandleRequest(code, data);
  };
  auto check = [this](const MessagePortPeer& peer) { return IsServedPeer(peer); };
  std::string refusal;
  if (OpenParentPortFolder(mParentPID, [this] { return CurrentParentPID(); }, &mPortFolder, &refusal) != 0) {
    WriteLogMessage("Not opening the ports: %s\n", refusal.c_str());
    return kServerPortErr;
  }
  ClearLastSystemError();
  mLocalPort = MessagePortCreateLocalIn(mPortFolder.Folder(), kServerLocalPortName, callBack, check, &nameTaken);
  mLocalPortShouldFree = nameTaken ? 1 : 0;
  if (!mLocalPort) {
    WriteLogMessage("Error creating local port, error: %d\n", LastSystemError());
    return kServerPortErr;
  }
  // A step turns the run loop; work that arrives meanwhile waits for it instead of running
  // inside it, so that nesting stays shallow whatever the application sends.
  MessagePortSetNestingCheck(mLocalPort, [](uint32_t code, size_t waiting) {
    if (RequestMayRunNested(code) || waiting >= kMaxWaitingRequests) return MessagePortNesting::kHandleNow;
    return MessagePortNesting::kWait;
  });
  MessagePortScheduleWithRunLoop(mLocalPort, RunLoop::Current(), kRunLoopDefaultMode);

  ClearLastSystemError();
  mRemotePort = MessagePortCreateRemoteIn(mPortFolder.Folder(), kServerRemotePortName, check);
  if (!mRemotePort || !MessagePortIsValid(mRemotePort)) {
    int error = LastSystemError();
    WriteLogMessage("Error opening remote port owned by application, error: %d\n", error);
    mRemotePort.reset();
    return error != 0 ? error : kServerPortErr;
  }
  mRemoteConnected = 1;
  return 0;
}

StatusCode RebuildServerClass::Init() {
  mParentPID = CurrentParentPID();
  InstallSignalHandling();
  mParentWatch = ProcessExitSource::Create(mParentPID, [this](pid_t) { OnParentExit(); });
  if (mParentWatch) RunLoop::Current().AddSource(mParentWatch, kRunLoopCommonModes);

  StatusCode status = StartDiskArbitration();

  // A controller left loaded by an earlier run goes when nothing uses it.
  bool found = false, badVersion = false;
  mPreviews->FindPreviewController(&found, &badVersion);
  if (found && !mPreviews->PreviewMediaExist()) {
    mPreviews->TerminatePreviewController();
    mPreviews->UnloadPreviewKext();
  }

  if (status == 0) {
    RaiseOpenFilesLimit();
    StatusCode adoption = AdoptExecutableVolume(gServerExecutablePath);
    if (adoption != 0)
      WriteLogMessage("Error attempting to check or perform volume adoption. (%d) (%d)\n", adoption, LastSystemError());
    if (int error = ChangeToRootFolder()) WriteLogMessage("Could not change to the root folder: %d\n", error);
    status = CreatePorts();
  }

  if (!GetAppBundle()) {
    WriteLogMessage("Could not initialize bundle reference.\n");
    CleanUpAbandonedPreviews();
    return status != 0 ? status : kRequestSizeErr;
  }
  CleanUpAbandonedPreviews();
  if (status == 0) KillStrayDiskChecks();
  return status;
}

int32_t RebuildServerClass::Run() {
  if (int error = ChangeToRootFolder()) WriteLogMessage("Could not change to the root folder: %d\n", error);
  gWatchIOSpeed = true;
  mWatchdogTime = WallNow() + kWatchdogInterval;
  while (!mQuitRequested) {
    RunLoopRunResult result = RunLoopRunInMode(kRunLoopDefaultMode, 10, true);
    if (result == kRunLoopRunStopped) break;
    if (WallNow() > mWatchdogTime) {
      CheckAppAlive();
      mWatchdogTime = WallNow() + kWatchdogInterval;
    }
  }
  return 0;
}

void RebuildServerClass::OnParentExit() {
  // The watchdog looks at once instead of at its next turn.
  mWatchdogTime = 0;
  // Nothing sent to the application's port can reach the application any more; a send that
  // waits for room there must not hold the server.
  MessagePortInvalidate(mRemotePort);
}

std::optional<MessageBytes> RebuildServerClass::HandleRequest(uint32_t code, const MessageBytes& data) {
  RequestScope scope(mInRequest);
  // A request handled inside a running one (a step turning the run loop).
  const bool nested = mInRequest > 1;
  std::optional<MessageBytes> reply;

  // Devices held open for reads are let go before anything that could change a device or hand
  // one to another program.
  if (!KeepsHeldReadDevices(code)) ReleaseHeldReadDevices();
  const RequestInfo* info = FindRequestInfo(code);
  if (nested && (mInRequest > kMaxRequestDepth || !RequestMayRunNested(code))) {
    // Work never runs inside other work: its port keeps it until the running request has
    // ended, and what comes beyond the port's bound for that is refused here.
    return info ? RefuseAsBusy(code) : std::nullopt;
  }
  if (info && info->needsSession) {
    if (mSessionPtr) {
      reply = mSessionPtr->HandleStepRequest(code, data);
    } else {
      WriteLogMessage("Command ignored for %c%c%c%c, RPH does not exist. (%d)\n", static_cast<char>(code >> 24),
                      static_cast<char>(code >> 16), static_cast<char>(code >> 8), static_cast<char>(code),
                      __LINE__);
      reply = EncodeStatus(kInvalidArgumentErr);
    }
  } else {
    switch (code) {
      case kMsgACK2:
        reply = EncodeKeepAliveAnswer();
        break;
      case kMsgApBy:
        mAppBusy = 1;
        break;
      case kMsgApNo:
        mAppBusy = 0;
        break;
      case kMsgCNCL:
        mCancelRequested = 1;
        break;
      case kMsgRebS:
        if (nested && mSessionPtr) {
          // The running step uses the session; it cannot be replaced under it.
          WriteLogMessage("RebS refused while a step is running.\n");
          reply = EncodeStatus(kBusyErr);
        } else {
          reply = StartSession(data);
        }
        break;
      case kMsgRebF:
        if (nested) {
          if (mSessionPtr) {
            WriteLogMessage("RebF arrived while a step is running; the session ends when the step has ended.\n");
            mSessionEndPending = 1;
          }
        } else if (mSessionPtr) {
          DestroySession();
        }
        break;
      case kMsgRebC:
        if (mSessionPtr) mSessionPtr->FinishRebuild();
        break;
      case kMsgABAN:
        reply = EncodeStatus(CleanUpAbandonedPreviews());
        break;
      case kMsgQUIT:
        if (nested) {
          WriteLogMessage("QUIT refused while a step is running.\n");
          reply = EncodeStatus(kBusyErr);
        } else {
          reply = Quit();
        }
        break;
      case kMsgDmnt:
        if (!data.empty()) mRefuseMounts = data[0];
        break;
      case kMsgKfsk:
        KillStrayDiskChecks();
        break;
      case kMsgTLKx:
        // The driver's program is fixed when the product is built; the request's path is not used.
        reply = EncodeStatus(TestLoadPreviewDriver(data.empty()));
        break;
      default:
        if (IsPrivilegedCommand(code)) {
          PrivilegedContext context;
          context.requester = {mServedPeer.pid, mServedPeer.uid, mServedPeer.gid};
          if (mAppBundle) context.bundlePath = BundleGetPath(mAppBundle);
          reply = HandlePrivilegedCommand(code, data, context);
          break;
        }
        // A known command whose work this build does not have; unknown codes get no reply.
        if (info) reply = HandleUnavailableCommand(code);
        break;
    }
  }

  if (mInRequest == 1 && mRefusedWhileBusy != 0) {
    WriteLogMessage("%u requests were refused as busy while a request was running.\n", mRefusedWhileBusy);
    mRefusedWhileBusy = 0;
  }
  // The outermost request has ended: a session end that had to wait is carried out now.
  if (mInRequest == 1 && mSessionEndPending) {
    mSessionEndPending = 0;
    if (mSessionPtr) {
      WriteLogMessage("Ending the session after the step that was running.\n");
      DestroySession();
    }
  }
  return reply;
}

std::optional<MessageBytes> RebuildServerClass::HandleUnavailableCommand(uint32_t code) {
  WriteLogMessage("Command %c%c%c%c is not available in this build.\n", static_cast<char>(code >> 24),
                  static_cast<char>(code >> 16), static_cast<char>(code >> 8), static_cast<char>(code));
  // 'VolN' answers a name or nothing; a status could be read as a short name.
  if (code == kMsgVolN) return std::nullopt;
  return EncodeStatus(kStepNotAvailableErr);
}

std::optional<MessageBytes> RebuildServerClass::RefuseAsBusy(uint32_t code) {
  if (mRefusedWhileBusy++ == 0)
    WriteLogMessage("%s refused: another request is running.\n", CodeToString(code).c_str());
  // 'VolN' answers a name or nothing; a status could be read as a short name.
  if (code == kMsgVolN) return std::nullopt;
  // For a one-way step the port drops the reply, as it drops the kInvalidArgumentErr of a step without a
  // session: the application's wait for its result then times out.
  return EncodeStatus(kBusyErr);
}

std::optional<MessageBytes> RebuildServerClass::StartSession(const MessageBytes& data) {
  if (mSessionPtr) {
    // The application ends a session before it starts the next; one left behind is ended
    // as 'RebF' would end it instead of being lost.
    WriteLogMessage("RebS while a session exists: ending the old session first.\n");
    DestroySession();
  }
  mCancelRequested = 0;
  if (data.empty()) return EncodeStatus(kRequestSizeErr);
  MessageBytes wire(RecordTraits<StartRebuildRequest>::kLayout.size, 0);
  memcpy(wire.data(), data.data(), std::min(wire.size(), data.size()));
  StartRebuildRequest request{};
  DecodeRecord(wire, &request);
  mSessionPtr = new RebuildProcessHandlerClass(mRemotePort, request);
  if (!mSessionVolumeImage.empty()) {
    const StatusCode opened = mSessionPtr->UseVolumeImage(mSessionVolumeImage);
    if (opened != kNoErr) {
      WriteLogMessage("Could not open the session's image: %d\n", opened);
      DestroySession();
      return EncodeStatus(opened);
    }
  }
  return EncodeStatus(0);
}

void RebuildServerClass::DestroySession() {
  RebuildProcessHandlerClass* session = mSessionPtr;
  mSessionPtr = nullptr;
  delete session;
  mCancelRequested = 0;
}

std::optional<MessageBytes> RebuildServerClass::Quit() {
  if (mSessionPtr) {
    mCancelRequested = 1;
    RunLoopRunInMode(kRunLoopDefaultMode, 8, false);
    if (mSessionPtr) DestroySession();
    CleanUpAbandonedPreviews();
  }
  if (!mPreviews->PreviewMediaExist()) {
    RunLoop::Current().Stop();
    mQuitRequested = 1;
    return EncodeStatus(0);
  }
  StatusCode status = mPreviews->ResolveAbandonedPreviews();
  if (status != 0 || mPreviews->PreviewMediaExist()) return EncodeStatus(kPreviewsPreventQuitErr);
  RunLoop::Current().Stop();
  mQuitRequested = 1;
  return EncodeStatus(0);
}

void RebuildServerClass::CheckAppAlive() {
  const bool busy = mAppBusy != 0;
  if (mInRequest) return;
  bool answered = PingApp(busy ? kBusyPingBudget : kIdlePingBudget);
  if (answered || CurrentParentPID() == mParentPID) return;

  if (!busy) {
    // Media the gone application could not take down (another process held them) are taken
    // down once they are let go; the server ends then.
    if (mPreviews->PreviewMediaExist() && !mSessionPtr) mPreviews->ResolveAbandonedPreviews();
    if (mPreviews->PreviewMediaExist()) {
      WriteLogMessage(
          "Rebuild server lost communications with application, but preview drives exist, so not quitting to "
          "preserve memory addressing.\n");
      return;
    }
    mQuitRequested = 1;
    RunLoop::Current().Stop();
    WriteLogMessage("Rebuild server lost communications with application, exiting.\n");
    return;
  }

  if (mSessionPtr) {
    mCancelRequested = 1;
    RunLoopRunInMode(kRunLoopDefaultMode, 15, false);
    // A request handled during that turn may already have ended the session.
    if (mSessionPtr) DestroySession();
    CleanUpAbandonedPreviews();
  }
  if (!mPreviews->PreviewMediaExist()) {
    WriteLogMessage("Rebuild server lost communications with application, exiting.(2)\n");
    mQuitRequested = 1;
    RunLoop::Current().Stop();
  } else {
    WriteLogMessage(
        "Rebuild server lost communications with application, but preview drives exist, so not quitting to "
        "preserve memory addressing. (2)\n");
  }
}

bool RebuildServerClass::PingApp(int32_t budgetSeconds) {
  if (!MessagePortIsValid(mRemotePort)) return false;
  RunLoopClock& clock = CurrentRunLoopClock();
  const double start = clock.Now();
  while (clock.Now() - start < budgetSeconds) {
    // A request handled during a wait may have decided to quit: nothing left to ask.
    if (mInRequest || mQuitRequested) return true;
    MessageBytes answer;
    int32_t status = MessagePortSendRequest(mRemotePort, kMsgACK2, nullptr, 10, 0.5, kRunLoopDefaultMode, &answer);
    if (status != kMessagePortSuccess || answer.empty()) {
      // No answer yet (the application's link may not be set up): ask again shortly,
      // serving requests meanwhile, rather than at once.
      RunLoopRunInMode(kRunLoopDefaultMode, 0.1, false);
      continue;
    }
    if (IsKeepAliveAnswer(answer)) return true;
    RunLoopRunInMode(kRunLoopDefaultMode, 1, false);
    mNextYieldTime = WallNow() + kYieldInterval;
  }
  return mInRequest != 0;
}

StatusCode RebuildServerClass::RequestAppPath(char* buffer, size_t size) {
  if (!buffer || size == 0 || !MessagePortIsValid(mRemotePort)) {
    WriteLogMessage("Problem attempting to send app a path message.\n");
    if (buffer && size) buffer[0] = '\0';
    return 0;
  }
  buffer[0] = '\0';
  MessageBytes answer;
  StatusCode status =
      MessagePortSendRequest(mRemotePort, kMsgpATH, nullptr, kServerSendTimeout, 10, kRunLoopDefaultMode, &answer);
  if (status == 0) {
    if (answer.empty()) {
      status = kNoSuchEntryErr;
    } else if (answer.size() > size) {
      status = kArgumentTooLongErrno;
    } else {
      memcpy(buffer, answer.data(), answer.size());
      // The answer comes from another process: it is text only up to a terminator that
      // this side puts there.
      buffer[answer.size() < size ? answer.size() : size - 1] = '\0';
    }
  }
  if (status != 0) WriteLogMessage("Problem attempting to get app path: %d\n", status);
  return status;
}

BundleRef RebuildServerClass::GetAppBundle() {
  if (mAppBundle) return mAppBundle;
  std::vector<char> path(kAppPathSize, '\0');
  RequestAppPath(path.data(), path.size());
  mAppBundle = BundleCreate(path.data());
  if (mAppBundle) {
    mKextURL = BundleGetPath(mAppBundle) + kPreviewKextName;
    // The library finds its localized name lists in the same bundle.
    SetApplicationBundlePath(BundleGetPath(mAppBundle));
  }
  return mAppBundle;
}

StatusCode RebuildServerClass::CopyLocalizedString(const char* key, char* output, size_t size) {
  if (!key || !output || size == 0 || !mAppBundle) {
    WriteLogMessage("Get string failed, bad parameter or no bundle (2).\n");
    return kLocalizedStringErr;
  }
  std::string value;
  if (!BundleCopyLocalizedString(mAppBundle, key, kStringTable, &value) || value.size() >= size)
    return kLocalizedStringErr;
  memcpy(output, value.c_str(), value.size() + 1);
  return 0;
}

StatusCode RebuildServerClass::GetResourcePath(const char* name, char* output, size_t size) {
  if (!name || !*name || !output || size == 0 || !mAppBundle) return kInvalidArgumentErr;
  std::string path = BundleCopyResourcePath(mAppBundle, name);
  if (path.empty()) return kLocalizedStringErr;
  if (path.size() >= size) return kResourcePathTooLongErr;
  memcpy(output, path.c_str(), path.size() + 1);
  return 0;
}

void RebuildServerClass::Yield() {
  if (mCancelRequested) return;
  if (WallNow() > mNextYieldTime) {
    RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(0.1), true);
    mNextYieldTime = WallNow() + kYieldInterval;
  }
}

bool RebuildServerClass::YieldAndCheckCancel() {
  if (!mCancelRequested && WallNow() > mNextYieldTime) {
    RunLoopRunInMode(kRunLoopDefaultMode, 0, true);
    mNextYieldTime = WallNow() + kYieldInterval;
  }
  return mCancelRequested != 0;
}

void RebuildServerClass::ResetTimers() {
  int64_t now = WallNow();
  mWatchdogTime = now + kWatchdogInterval;
  mNextYieldTime = now + kYieldInterval;
}

StatusCode RebuildServerClass::CleanUpAbandonedPreviews() {
  bool found = false, badVersion = false;
  if (mPreviews->PreviewMediaExist()) {
    WriteLogMessage("Found abandoned Preview disk(s).\n");
    StatusCode status = mPreviews->ResolveAbandonedPreviews() != 0 ? kAbandonedPreviewsRemainErr : 0;
    if (mPreviews->PreviewMediaExist()) {
      WriteLogMessage(" Could not resolve abandoned Preview disk issue.\n");
      return kAbandonedPreviewsRemainErr;
    }
    StatusCode lookup = mPreviews->FindPreviewController(&found, &badVersion);
    if (found) {
      mPreviews->TerminatePreviewController();
      mPreviews->UnloadPreviewKext();
    } else if (lookup == kPreviewControllerVersionErr && badVersion) {
      mPreviews->TerminatePreviewController();
    }
    return status;
  }
  StatusCode lookup = mPreviews->FindPreviewController(&found, &badVersion);
  if (!found && lookup == kPreviewControllerVersionErr && badVersion) mPreviews->TerminatePreviewController();
  return 0;
}

void RebuildServerClass::KillStrayDiskChecks() {
  pid_t daemon = 0;
  if (!FindProcessByName("diskarbitrationd", &daemon, nullptr, nullptr)) return;
  std::vector<ProcessEntry> processes;
  if (ReadProcessTable(&processes) != 0) return;
  for (const auto& p : processes) {
    const std::string_view checker = "fsck_hfs";
    if (!std::equal(p.name.begin(), p.name.end(), checker.begin(), checker.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      continue;
    if (p.parent == daemon) {
      int result = ForceQuitProcess(p.pid);
      WriteLogMessage("Attempted to quit fsck - %d, returned (%d), parent - %d\n", static_cast<int>(p.pid), result,
                      static_cast<int>(p.parent));
    }
    break;
  }
}

bool RebuildServerClass::ApproveMount(const char** dissentText) const {
  if (mRefuseMounts && !mSessionPtr) {
    if (dissentText) *dissentText = kMountDissentText;
    return false;
  }
  return true;
}

void RebuildServerClass::HandleSignal(int signalNumber) {
  if (IsSignalNamed(signalNumber, kTerminationSignals, std::size(kTerminationSignals))) {
    WriteLogMessage("Received system signal '%d'.\n", signalNumber);
    mCancelRequested = 1;
    // Forgotten, not destroyed: its memory stays where preview media may read it.
    mSessionPtr = nullptr;
    CleanUpAbandonedPreviews();
    if (!mPreviews->PreviewMediaExist()) {
      mQuitRequested = 1;
      RunLoop::Current().Stop();
      return;
    }
    StatusCode status = mPreviews->ResolveAbandonedPreviews();
    if (status != 0 || mPreviews->PreviewMediaExist()) {
      WriteLogMessage("...preventing exit, preview drives exist, attempting to preserve memory addressing.\n");
      return;
    }
    RunLoop::Current().Stop();
    mQuitRequested = 1;
    return;
  }
  if (IsSignalNamed(signalNumber, kFatalSignals, std::size(kFatalSignals))) {
    WriteLogMessage(kFatalSignalMessage, signalNumber);
    mCancelRequested = 1;
    mSessionPtr = nullptr;
    CleanUpAbandonedPreviews();
    if (mPreviews->PreviewMediaExist()) mPreviews->ResolveAbandonedPreviews();
    mQuitRequested = 1;
    ExitProcessNow(signalNumber);
  }
}

void RebuildServerMain(int argc, char** argv) {
  InitLog("BrindlewickRebuildServer");
  WriteLogMessage("BrindlewickRebuildServer launched...\n");
  SetServerExecutablePath(argc > 0 ? argv[0] : nullptr);
  auto* server = new RebuildServerClass();
  StatusCode status = server->Init();
  if (status == 0) server->Run();
  delete server;
  ExitProcessNow(status);
}
