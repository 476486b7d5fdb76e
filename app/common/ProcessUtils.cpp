// Process utilities.
#include "common/ProcessUtils.h"

#include <atomic>
#include <mutex>
#include <set>

#include "DetachedLaunch.h"
#include "FileAccess.h"
#include "ProcessIdentity.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "common/MainBundle.h"
#include "core/Log.h"

namespace {

// Shared by three functions: PrepareForProcessLaunch clears it, ProcessInitializationComplete sets
// it, and WaitForProcessInitializationComplete polls it.
std::atomic<bool> gInitializationComplete{false};
std::mutex gStartedLock;
// Process ids recorded by LaunchDetached and looked up by WasStartedHere, both under gStartedLock.
std::set<int32_t> gStartedHere;

uint32_t SignatureFromText(const std::string& text) {
  if (text.size() != 4) return kUnknownSignature;
  // The first character lands in the highest byte: "ABCD" gives 0x41424344. The cast to uint8_t
  // keeps a byte of 0x80 or more from being sign-extended over the others.
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
         uint32_t(uint8_t(text[3]));
}

// The ".app" folder holding path, or empty.
std::string BundleHolding(std::string path) {
  // Cuts one component at a time from the end: "/A/B.app/Contents/MacOS/b" shrinks to "/A/B.app".
  // For nested bundles the innermost wins, so a helper is known by its own bundle, not by the one
  // around it.
  while (path.size() >= 4) {
    if (path.compare(path.size() - 4, 4, ".app") == 0) return path;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash);
  }
  return {};
}

uint32_t BundleType(const std::string& bundle) {
  return SignatureFromText(BundleInfoString(bundle, "CFBundlePackageType"));
}

// The user's processes other than `except` whose bundle has the signature and type.
bool FindProcess(uint32_t signature, uint32_t type, int32_t except, int32_t* found) {
  std::vector<int32_t> pids;
  // A failed listing counts as no match, so callers see it as the process not running.
  if (ListProcessIDs(&pids) != 0) return false;
  uint32_t me = CurrentUserID();
  for (int32_t pid : pids) {
    if (pid == except) continue;
    uint32_t uid = 0;
    // A process can end between the listing and these reads, so one that cannot be read is skipped
    // instead of failing the search.
    if (ReadProcessUser(pid, &uid) != 0 || uid != me) continue;
    std::string exe;
    if (ReadProcessExecutable(pid, &exe) != 0) continue;
    std::string bundle = BundleHolding(exe);
    if (bundle.empty()) continue;
    if (SignatureFromText(BundleInfoString(bundle, "CFBundleSignature")) != signature) continue;
    if (BundleType(bundle) != type) continue;
    if (found) *found = pid;
    return true;
  }
  return false;
}

// The state is tested before the time, so a condition that already holds succeeds even when
// launchTime lies far back. The time is tested only between turns of the run loop, so the wait can
// run somewhat past the limit.
bool WaitFor(uint32_t signature, double launchTime, double timeoutSeconds, bool running) {
  for (;;) {
    if (ProcessUtils::IsAppRunning(signature) == running) return true;
    if (CurrentRunLoopClock().Now() - launchTime > timeoutSeconds) return false;
    RunLoopRunInMode(kRunLoopDefaultMode, 0.2, false);
  }
}

}  // namespace

namespace ProcessUtils {

bool IsProcessRunning(uint32_t signature, uint32_t type) { return FindProcess(signature, type, 0, nullptr); }

bool IsAppRunning(uint32_t signature) { return IsProcessRunning(signature, kApplicationType); }

bool IsFinderRunning() { return false; }

// originalPID is left out of the search, so a match means a second process of the same
// application.
bool CheckForDuplicateProcesses(uint32_t signature, int32_t originalPID) {
  return FindProcess(signature, kApplicationType, originalPID, nullptr);
}

int16_t MakeFrontProcess(uint32_t signature) {
  // Having nothing to bring forward is not an error, so 0 does not prove that a process was
  // activated.
  if (!IsAppRunning(signature)) return 0;
  return static_cast<int16_t>(SendBusEvent(signature, FourCharCode("misc"), FourCharCode("actv"), {}));
}

uint32_t AppSignature(const std::string& path) {
  std::string bundle = BundleHolding(path);
  if (bundle.empty()) return kUnknownSignature;
  return SignatureFromText(BundleInfoString(bundle, "CFBundleSignature"));
}

bool WaitForProcess(uint32_t signature, double launchTime, double timeoutSeconds) {
  return WaitFor(signature, launchTime, timeoutSeconds, true);
}

bool WaitUntilProcessNotRunning(uint32_t signature, double launchTime, double timeoutSeconds) {
  return WaitFor(signature, launchTime, timeoutSeconds, false);
}

void PrepareForProcessLaunch() { gInitializationComplete.store(false); }

void ProcessInitializationComplete(const ReceivedNotification& notification) {
  if (notification.name != QLatin1String(kProcessInitializationCompleteNotification)) return;
  // The name alone is not enough: the sender must be a process LaunchDetached recorded. Otherwise
  // a program started elsewhere could end the wait for this one.
  if (!WasStartedHere(notification.senderPID)) {
    WriteLogMessage("Ignored an initialization notification from process %d", notification.senderPID);
    return;
  }
  gInitializationComplete.store(true);
}

// The time-out status is 60 whatever the limit: a wait of 5 seconds gives 60 as well. Success
// leaves the flag set, so another wait returns 0 at once until PrepareForProcessLaunch clears it.
int32_t WaitForProcessInitializationComplete(double timeoutSeconds) {
  double start = CurrentRunLoopClock().Now();
  for (;;) {
    if (gInitializationComplete.load()) return 0;
    if (CurrentRunLoopClock().Now() - start > timeoutSeconds) return 60;
    RunLoopRunInMode(kRunLoopDefaultMode, 0.5, false);
  }
}

bool ObserveProcessInitializationComplete() {
  static BusReceiver* receiver = nullptr;
  if (receiver) return true;
  auto* created = new BusReceiver;
  if (!created->Listen(QDBusConnection::sessionBus(), ProcessInitializationComplete)) {
    delete created;
    return false;
  }
  // Stored only once listening has succeeded, so a failed attempt can be repeated. The receiver
  // then stays for the rest of the program.
  receiver = created;
  return true;
}

bool WasStartedHere(int32_t pid) {
  if (pid <= 0) return false;
  std::lock_guard<std::mutex> hold(gStartedLock);
  return gStartedHere.count(pid) != 0;
}

// appPath is the executable itself; a ".app" folder fails the regular-file check. True means that
// the process was started, not that it is ready, because the outcome of the wait for it is not
// used.
bool LaunchApp(const std::string& appPath, const std::string& file) {
  PathFacts facts;
  if (appPath.empty() || LookUpPath(appPath.c_str(), &facts) != 0) return false;
  // A start that could only fail in the child would otherwise count as a success.
  if (facts.kind != PathKind::kRegularFile || !IsExecutablePath(appPath.c_str())) return false;
  std::vector<std::string> arguments;
  if (!file.empty()) arguments.push_back(file);
  if (LaunchDetached(appPath.c_str(), arguments, nullptr) != 0) return false;
  uint32_t signature = AppSignature(appPath);
  // An executable outside a bundle, or one whose bundle signature is not four bytes long, cannot
  // be looked up by signature, so this wait is skipped.
  if (signature != kUnknownSignature) WaitForProcess(signature, CurrentRunLoopClock().Now(), 20);
  RunLoopRunInMode(kRunLoopDefaultMode, 4, true);
  return true;
}

int32_t SendAppleEvent(uint32_t eventClass, uint32_t eventID, uint32_t signature, int64_t,
                       const QVariantList& params, const std::vector<uint32_t>& keywords) {
  if (!IsAppRunning(signature)) return 3;
  QVariantMap parameters;
  // Values and keywords pair up by position. If their counts differ, the event is still sent, but
  // without parameters.
  if (!params.isEmpty() && params.size() == static_cast<qsizetype>(keywords.size())) {
    for (qsizetype i = 0; i < params.size(); ++i) parameters.insert(FourCharText(keywords[i]), params[i]);
  }
  return SendBusEvent(signature, eventClass, eventID, parameters);
}

int32_t SendAppleEvent(uint32_t eventClass, uint32_t eventID, uint32_t signature, int64_t timeoutTicks,
                       const QVariant& param, uint32_t keyword) {
  // An invalid QVariant stands for no parameter. QVariant(false) is valid and is sent, which the
  // browser's quit event relies on.
  if (!param.isValid()) return SendAppleEvent(eventClass, eventID, signature, timeoutTicks, QVariantList{}, std::vector<uint32_t>{});
  return SendAppleEvent(eventClass, eventID, signature, timeoutTicks, QVariantList{param}, std::vector<uint32_t>{keyword});
}

int32_t TellAppToQuit(uint32_t signature, int64_t timeoutTicks) {
  // An application that is not running has nothing to quit, so this gives 0 where SendAppleEvent
  // would give 3.
  if (!IsAppRunning(signature)) return 0;
  return SendAppleEvent(FourCharCode("aevt"), FourCharCode("quit"), signature, timeoutTicks, QVariantList{}, std::vector<uint32_t>{});
}

}  // namespace ProcessUtils

int32_t LaunchDetached(const char* path, int32_t* launchedPid) { return LaunchDetached(path, {}, launchedPid); }

int32_t LaunchDetached(const char* path, const std::vector<std::string>& arguments, int32_t* launchedPid) {
  int32_t pid = 0;
  int32_t status = LaunchDetachedProgram(path, arguments, &pid);
  if (status != 0) return status;
  {
    std::lock_guard<std::mutex> hold(gStartedLock);
    // Recorded even when the caller does not ask for the pid, because the ready announcement is
    // accepted only from recorded processes. A failed launch records nothing and leaves
    // launchedPid untouched.
    gStartedHere.insert(pid);
  }
  if (launchedPid) *launchedPid = pid;
  return 0;
}
