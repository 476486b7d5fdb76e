// The preview browser's remote control, the application's side.
#include "common/PreviewBrowserRemote.h"

#include <QtDBus/QDBusConnection>

#include "FileAccess.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "common/MainBundle.h"
#include "common/ProcessUtils.h"
#include "core/Log.h"

using namespace previewremote;

namespace {

bool HaveSessionBus() { return QDBusConnection::sessionBus().isConnected(); }

int32_t Post(const char* name, const QVariantMap& userInfo) {
  return PostDistributedNotification(QString::fromLatin1(name), QString(), userInfo);
}

// The volume message; pane and type as the browser reads them.
int32_t PostVolume(const std::string& bsdName, int32_t type, int32_t pane) {
  return Post(kSetBrowserVolumeNotification, {{kVolumeBSDNameKey, QString::fromStdString(bsdName)},
                                  {kVolumeTypeKey, type},
                                  {kBrowserIDKey, pane},
                                  {kEjectableKey, false}});
}

// Stops at the first failure: when the menu message cannot be posted, the environment message is
// not tried and the menu's status is returned.
int32_t PostMenuAndEnvironment(bool bootedFromDiscOrRecovery) {
  int32_t status = Post(kSetMenuItemStateNotification, {{kMenuItemTagKey, kDisabledMenuTag}, {kMenuItemStateKey, false}});
  if (status != 0) return status;
  return Post(kEnvironmentInfoNotification, {{kBootDiskLockedKey, bootedFromDiscOrRecovery}});
}

// Keeps launched and pid from the start, so a caller can still tell that a browser process was
// made although the failed step reads kLaunch.
PreviewStartResult PostingFailed(PreviewStartResult started, int32_t status) {
  started.failedStep = PreviewStartStep::kLaunch;
  started.status = status;
  return started;
}

// The executable a bundle names, inside its Contents/MacOS; empty when the name is missing or
// would lead out of that folder.
std::string BundleExecutable(const std::string& bundle) {
  const std::string name = BundleInfoString(bundle, "CFBundleExecutable");
  // The name comes from the bundle's own information, so it must be a single path component.
  // "Tool" gives "<bundle>/Contents/MacOS/Tool", while "../Tool" is refused because of its slash.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  return bundle + "/Contents/MacOS/" + name;
}

}  // namespace

PreviewBrowserRemote::PreviewBrowserRemote(std::string bundlePath, QObject* parent)
    : QObject(parent), mBundlePath(bundlePath.empty() ? DefaultBundlePath() : std::move(bundlePath)) {}

PreviewBrowserRemote::~PreviewBrowserRemote() = default;

std::string PreviewBrowserRemote::DefaultBundlePath() {
  const std::string bundle = MainBundlePath();
  if (bundle.empty()) return {};
  return bundle + "/" + kBundleFolder + "/" + kBundleName;
}

// The order matters: the observer for the ready announcement is in place before the launch, so the
// announcement cannot come before anyone listens. Each failure returns at once with its own step,
// and status stays 0 for the path, bundle and executable steps.
PreviewStartResult PreviewBrowserRemote::Start() {
  PreviewStartResult result;
  if (mBundlePath.empty()) {
    result.failedStep = PreviewStartStep::kPath;
    return result;
  }
  // Without a session bus the browser could neither announce itself nor be steered: waiting
  // for it would only take the whole minute.
  if (!HaveSessionBus() || !ProcessUtils::ObserveProcessInitializationComplete()) {
    WriteLogMessage("Cannot start the preview browser: there is no session bus (status %d)", kNoSessionBusStatus);
    result.failedStep = PreviewStartStep::kLaunch;
    result.status = kNoSessionBusStatus;
    return result;
  }
  // A browser found running counts as success, with launched false and pid 0. It gets no readiness
  // wait.
  if (ProcessUtils::IsAppRunning(kPreviewBrowserSignature)) return result;

  if (!IsFolderPath(mBundlePath.c_str())) {
    result.failedStep = PreviewStartStep::kBundle;
    return result;
  }
  const std::string executable = BundleExecutable(mBundlePath);
  if (executable.empty() || !IsExecutablePath(executable.c_str())) {
    result.failedStep = PreviewStartStep::kExecutable;
    return result;
  }
  // Clears the flag an earlier start may have left set. Without this the wait below would return
  // at once, before the new browser is ready.
  ProcessUtils::PrepareForProcessLaunch();
  int32_t status = LaunchDetached(executable.c_str(), &result.pid);
  if (status != 0) {
    result.failedStep = PreviewStartStep::kLaunch;
    result.status = status;
    return result;
  }
  // Set before the wait, so a readiness failure still reports launched and pid. The process is not
  // ended here when it fails to announce itself in time.
  result.launched = true;
  status = ProcessUtils::WaitForProcessInitializationComplete(kReadinessSeconds);
  if (status != 0) {
    WriteLogMessage("The preview browser did not announce it was ready within %d seconds (status %d)",
                    static_cast<int>(kReadinessSeconds), status);
    result.failedStep = PreviewStartStep::kReadiness;
    result.status = status;
  }
  return result;
}

// With original "disk2" and preview "disk3", disk2 goes to pane 0 as type 1 and disk3 to pane 1 as
// type 2. With no original, disk3 goes to pane 0, still as type 2. An empty preview name posts no
// message for it.
PreviewStartResult PreviewBrowserRemote::ShowRebuildPreview(const std::string& originalBSDName,
                                                            const std::string& previewBSDName,
                                                            bool bootedFromDiscOrRecovery) {
  PreviewStartResult started = Start();
  if (!started.ok()) return started;
  const bool withOriginal = !originalBSDName.empty();
  int32_t status = 0;
  if (withOriginal) status = PostVolume(originalBSDName, kOriginalVolume, kLeftPane);
  if (status == 0 && !previewBSDName.empty())
    status = PostVolume(previewBSDName, kPreviewVolume, withOriginal ? kRightPane : kLeftPane);
  if (status != 0) return PostingFailed(started, status);
  // The pause turns the run loop rather than sleeping, so timers and Qt events are served and
  // other code of the program may run before this call returns.
  RunLoopRunInMode(kRunLoopDefaultMode, kRebuildPauseSeconds, true);
  status = PostMenuAndEnvironment(bootedFromDiscOrRecovery);
  if (status != 0) return PostingFailed(started, status);
  RunLoopRunInMode(kRunLoopDefaultMode, kRebuildPauseSeconds, true);
  // The result is dropped: once the messages are posted, the preview counts as shown even if the
  // browser could not be brought to the front.
  ProcessUtils::MakeFrontProcess(kPreviewBrowserSignature);
  return started;
}

// The status carries through the chain, so after one failed post the later ones are skipped and
// its status is the one reported. An unknown BSD name leaves out only the volume message; the
// window configuration, menu and environment messages still go out.
PreviewStartResult PreviewBrowserRemote::ShowFileTestsPreview(const std::string& bsdName,
                                                              bool bootedFromDiscOrRecovery) {
  PreviewStartResult started = Start();
  if (!started.ok()) return started;
  int32_t status = 0;
  if (!bsdName.empty()) status = PostVolume(bsdName, kPlainVolume, kLeftPane);
  if (status == 0) status = Post(kWindowConfigNotification, {{kDualBrowserStateKey, 0}});
  if (status == 0) status = PostMenuAndEnvironment(bootedFromDiscOrRecovery);
  if (status != 0) return PostingFailed(started, status);
  RunLoopRunInMode(kRunLoopDefaultMode, kFileTestsPauseSeconds, true);
  ProcessUtils::MakeFrontProcess(kPreviewBrowserSignature);
  return started;
}

// A result of 0 does not prove that anything was posted: an empty path and a browser that is not
// running give it too.
int32_t PreviewBrowserRemote::RevealItem(const std::string& path, int32_t pane) {
  if (path.empty() || !ProcessUtils::IsAppRunning(kPreviewBrowserSignature)) return 0;
  return Post(kRevealItemNotification, {{kRevealItemPathKey, QString::fromStdString(path)}, {kBrowserIDKey, pane}});
}

// Unlike QuitForRebuild, this posts without checking that the browser runs and does not wait for
// it to end.
int32_t PreviewBrowserRemote::QuitForFileTests() { return Post(kQuitRunningNotification, {}); }

int32_t PreviewBrowserRemote::QuitForRebuild() {
  if (!ProcessUtils::IsAppRunning(kPreviewBrowserSignature)) return 0;
  const int32_t status = Post(kQuitRunningNotification, {});
  if (status != 0) return status;
  // The current time is passed as the start, so the full 180 seconds count from here. Running out
  // of time is only logged, and the method still returns 0; a non-zero result comes from a failed
  // post alone.
  if (!ProcessUtils::WaitUntilProcessNotRunning(kPreviewBrowserSignature, CurrentRunLoopClock().Now(), kQuitWaitSeconds))
    WriteLogMessage("The preview browser was still running %d seconds after it was told to quit",
                    static_cast<int>(kQuitWaitSeconds));
  RunLoopRunInMode(kRunLoopDefaultMode, kAfterQuitSeconds, false);
  return 0;
}

int32_t PreviewBrowserRemote::QuitLeftOver() {
  if (!ProcessUtils::IsAppRunning(kPreviewBrowserSignature)) return 0;
  // The browser may end between the check above and the send, which looks for it again; the result
  // is then 3 rather than 0.
  return ProcessUtils::SendAppleEvent(kPreviewBrowserEventClass, kQuitEventID, kPreviewBrowserSignature, 0, QVariant(false),
                                      kSendQuitNotificationParameter);
}

// Each call replaces the callback, but the receiver is made once. If listening fails the receiver
// is not kept, so a later call tries again.
bool PreviewBrowserRemote::ObserveQuitting(std::function<void()> onQuitting) {
  mOnQuitting = std::move(onQuitting);
  if (mQuittingReceiver) return true;
  auto receiver = std::make_unique<BusReceiver>();
  if (!receiver->Listen(QDBusConnection::sessionBus(),
                        [this](const ReceivedNotification& notification) { HandleNotification(notification); }))
    return false;
  mQuittingReceiver = std::move(receiver);
  return true;
}

void PreviewBrowserRemote::HandleNotification(const ReceivedNotification& notification) {
  if (notification.name != QLatin1String(kQuitting)) return;
  // The sender is not looked up: the browser posts this as it ends, so its connection and
  // process are mostly gone by now; the session bus admits only this user's connections.
  if (mHandlingQuit || !mOnQuitting) return;
  // Resets the flag however the callback ends, even by an exception. The flag is a member, so the
  // callback must not destroy this object.
  struct Handling {
    bool& flag;
    explicit Handling(bool& f) : flag(f) { flag = true; }
    ~Handling() { flag = false; }
  } handling(mHandlingQuit);
  mOnQuitting();
}
