// The rebuild server process: started as root by the application with the application's
// process id, it serves that one application over a pair of named message ports on its
// main run loop. Every request is handled inside the port callback, one at a time; long
// steps turn the same run loop from their yields, so that a cancel or a keep-alive request
// is handled nested inside them. The process watches its parent (a watchdog that pings the
// application) and takes termination signals as run-loop events; while preview media
// exist it refuses to quit, because they read the rebuilt directory from its memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Bundle.h"
#include "MessagePort.h"
#include "ParentPortFolder.h"
#include "PreviewServices.h"
#include "ServerControl.h"
#include "core/StatusCodes.h"

class RebuildProcessHandlerClass;
class SignalSource;
class ProcessExitSource;

// Seconds between watchdog checks, and the pings' budgets.
inline constexpr int64_t kWatchdogInterval = 15;
inline constexpr int32_t kIdlePingBudget = 30;
inline constexpr int32_t kBusyPingBudget = 240;
// Seconds between yields of a long step.
inline constexpr int64_t kYieldInterval = 5;
// Requests that do work (steps, commands) and arrive while another request runs wait until
// it has ended, this many at most; those beyond are refused as busy. Requests handled inside
// a running one never go deeper than kMaxRequestDepth.
inline constexpr size_t kMaxWaitingRequests = 32;
inline constexpr uint32_t kMaxRequestDepth = 8;

// Whether a request may be handled nested inside a running one: those that only set a
// flag, answer at once, or are refused or put off while a step runs ('ACK2', 'CNCL',
// 'ApBy', 'ApNo', 'Dmnt', 'RebS', 'RebF', 'QUIT') and codes the server does not know.
bool RequestMayRunNested(uint32_t code);

// The open-files soft limit the server runs with, given the current limits: half the hard
// limit (10000 when the hard limit is above 20001), never lower than the current soft limit.
uint64_t OpenFilesSoftLimitFor(uint64_t soft, uint64_t hard);

class RebuildServerClass : public ServerControlClass {
 public:
  // Registers the process-wide server and takes user and group id 0.
  RebuildServerClass();
  // The shutdown: closes the ports, terminates a preview controller that is no longer
  // needed, gives back the signals, and clears the process-wide server.
  ~RebuildServerClass() override;
  RebuildServerClass(const RebuildServerClass&) = delete;
  RebuildServerClass& operator=(const RebuildServerClass&) = delete;

  // The start-up sequence; 0, or the status the process exits with.
  StatusCode Init();
  // The run loop, until a quit is decided.
  int32_t Run();
  // The callback of the local port.
  std::optional<MessageBytes> HandleRequest(uint32_t code, const MessageBytes& data);
  // The watchdog, run between requests every 15 s.
  void CheckAppAlive();
  // True when the application answered 'ACK2' within the budget (or a request is running).
  bool PingApp(int32_t budgetSeconds);
  // Sends 'pATH' and copies the answer (NUL-terminated) into the buffer.
  StatusCode RequestAppPath(char* buffer, size_t size);
  // The application's bundle, asked for once.
  BundleRef GetAppBundle();
  // The preview kernel extension inside the bundle; empty before the bundle is known.
  const std::string& GetKextURL() const { return mKextURL; }
  // The bundle's localized string of the table "ServerLocalizable" (0, or kLocalizedStringErr).
  StatusCode CopyLocalizedString(const char* key, char* output, size_t size) override;
  // The path of a bundle resource (0; kInvalidArgumentErr, kLocalizedStringErr, kResourcePathTooLongErr).
  StatusCode GetResourcePath(const char* name, char* output, size_t size) override;

  // Cooperative yields of long steps.
  void Yield() override;
  bool YieldAndCheckCancel() override;
  void ResetTimers() override;
  void ClearCancel() override { mCancelRequested = 0; }
  bool PreviewMediaExist() override { return Previews().PreviewMediaExist(); }
  StatusCode ResolveAbandonedPreviews() override { return Previews().ResolveAbandonedPreviews(); }

  StatusCode CleanUpAbandonedPreviews();
  // Ends disk checks that the system's disk daemon started on a volume being rebuilt.
  void KillStrayDiskChecks();
  // Whether a volume may be mounted now; when not, *dissentText says why.
  bool ApproveMount(const char** dissentText) const;
  // A signal taken from the run loop.
  void HandleSignal(int signalNumber);

  // The preview services the server consults (owned).
  void SetPreviewServices(std::unique_ptr<PreviewServicesClass> services);
  PreviewServicesClass& Previews() { return *mPreviews; }

  // The parent's port folder, which both ports are in.
  OwnedPortFolder mPortFolder;
  MessagePortRef mLocalPort;
  uint8_t mLocalPortShouldFree = 0;
  MessagePortRef mRemotePort;
  uint8_t mRemoteConnected = 0;
  uint8_t mAppBusy = 0;
  // Requests being handled, counting those nested in a running one; non-zero means "in a
  // request".
  uint32_t mInRequest = 0;
  uint8_t mQuitRequested = 0;
  uint8_t mCancelRequested = 0;
  int64_t mNextYieldTime = 0;
  int64_t mWatchdogTime = 0;
  BundleRef mAppBundle;
  std::string mKextURL;
  int32_t mParentPID = -1;
  // The peer the port last let through: the sender of the request being handled.
  MessagePortPeer mServedPeer{};
  uint8_t mRefuseMounts = 0;
  RebuildProcessHandlerClass* mSessionPtr = nullptr;
  // The image file each new session is put on (set by code of this process, tests that run
  // whole rebuilds without a block device); empty: the requests name the device.
  std::string mSessionVolumeImage;
  // A 'RebF' that arrived while a step was running, carried out when the step has ended.
  uint8_t mSessionEndPending = 0;
  // Requests refused as busy since the running request began (logged once when it ends).
  uint32_t mRefusedWhileBusy = 0;

 protected:
  // The current parent process; a test stands in for the process that started it.
  virtual pid_t CurrentParentPID();

 private:
  bool IsServedPeer(const MessagePortPeer& peer);
  StatusCode CreatePorts();
  void InstallSignalHandling();
  void RemoveSignalHandling();
  void RaiseOpenFilesLimit();
  std::optional<MessageBytes> StartSession(const MessageBytes& data);
  void DestroySession();
  std::optional<MessageBytes> Quit();
  std::optional<MessageBytes> HandleUnavailableCommand(uint32_t code);
  // A request that cannot run now: the busy status as its reply.
  std::optional<MessageBytes> RefuseAsBusy(uint32_t code);
  void OnParentExit();
  void TerminateUnneededController();

  std::unique_ptr<PreviewServicesClass> mPreviews;
  std::shared_ptr<SignalSource> mSignals;
  std::shared_ptr<ProcessExitSource> mParentWatch;
  bool mFaultHandlerInstalled = false;
};

// The server's own executable, recorded at start-up.
const std::string& GetServerExecutablePath();
void SetServerExecutablePath(const char* firstArgument);

// The program's entry; never returns.
[[noreturn]] void RebuildServerMain(int argc, char** argv);
