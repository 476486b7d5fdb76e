// The application's side of the preview browser's remote control: starting the browser and
// waiting for it to announce that it is ready, pointing its panes at the volumes of a rebuild
// preview or a file tests preview, revealing a report item, quitting it, and hearing when its
// window closes. Messages are session-bus notifications; the one event is the quit sent at
// start-up to a browser left over from an earlier run. Main thread only; every wait turns the
// run loop.
#pragma once
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/DistributedNotifications.h"
#include "common/PreviewBrowserMessages.h"

namespace previewremote {

// Where the browser lives in the application's bundle.
inline constexpr char kBundleFolder[] = "Contents/Helpers";
inline constexpr char kBundleName[] = "Brindlewick Preview.app";

// What the browser posts when its window closes.
inline constexpr char kQuitting[] = "ZPQuittingNotification";

// The quit event's parameter as the event call takes it.
inline constexpr uint32_t kSendQuitNotificationParameter = FourCharCode(kSendQuitNotificationKeyword);

// Pane addresses, volume types and the menu item the application disables.
inline constexpr int32_t kLeftPane = 0;
inline constexpr int32_t kRightPane = 1;
inline constexpr int32_t kPlainVolume = 0;
inline constexpr int32_t kOriginalVolume = 1;
inline constexpr int32_t kPreviewVolume = 2;
inline constexpr int32_t kDisabledMenuTag = 106;

// Waits, in seconds.
inline constexpr double kReadinessSeconds = 60;
inline constexpr double kQuitWaitSeconds = 180;
inline constexpr double kAfterQuitSeconds = 2.5;
inline constexpr double kRebuildPauseSeconds = 0.2;
inline constexpr double kFileTestsPauseSeconds = 0.3;

// Statuses: the readiness wait's time-out, and what posting gives without a session bus.
inline constexpr int32_t kNotReadyStatus = 60;
inline constexpr int32_t kNoSessionBusStatus = 3;

}  // namespace previewremote

// Which step of starting the browser failed; the operation turns it into its own error.
enum class PreviewStartStep {
  kNone,        // started, or found running
  kPath,        // no bundle path
  kBundle,      // no bundle at the path
  kExecutable,  // the bundle names no executable, or it is not there
  kLaunch,      // no session bus, or the process could not be made
  kReadiness,   // the browser did not announce it is ready in time
};

struct PreviewStartResult {
  PreviewStartStep failedStep = PreviewStartStep::kNone;
  int32_t status = 0;    // 0, or the failed step's status
  bool launched = false;  // a browser was started (not found running)
  int32_t pid = 0;        // the started browser's process
  bool ok() const { return failedStep == PreviewStartStep::kNone; }
};

class PreviewBrowserRemote : public QObject {
  Q_OBJECT
 public:
  // bundlePath: the browser's ".app" folder; empty means the one in the main bundle.
  explicit PreviewBrowserRemote(std::string bundlePath = {}, QObject* parent = nullptr);
  ~PreviewBrowserRemote() override;

  // "<main bundle>/Contents/Helpers/Brindlewick Preview.app"; empty without a main bundle.
  static std::string DefaultBundlePath();
  const std::string& bundlePath() const { return mBundlePath; }

  // Starts the browser unless a process with its signature runs, and waits up to 60 s (turning
  // the run loop) for it to announce it is ready. Without a session bus it fails at once.
  PreviewStartResult Start();

  // Starts the browser and shows the original (when named) in the left pane and the preview
  // disk beside it, or alone in the left pane; disables menu item 106, tells the browser the
  // locked-boot-disk state and brings it to the front. The posting status of the first
  // notification that failed is given as a launch failure.
  PreviewStartResult ShowRebuildPreview(const std::string& originalBSDName, const std::string& previewBSDName,
                                        bool bootedFromDiscOrRecovery);
  // Starts the browser and shows the tested volume (when its BSD name is known) in one pane.
  PreviewStartResult ShowFileTestsPreview(const std::string& bsdName, bool bootedFromDiscOrRecovery);

  // Reveals the item at path in a pane (kLeftPane for the file tests report, kRightPane for
  // the rebuild reports) when the browser runs: 0; 0 without posting when it does not run.
  int32_t RevealItem(const std::string& path, int32_t pane);

  // The file tests operation's quit: tells the browser to quit without announcing it.
  int32_t QuitForFileTests();
  // The rebuild operation's quit: when the browser runs, tells it to quit, waits up to 180 s for
  // it to end, then turns the run loop 2.5 s. Gives up silently after the wait.
  int32_t QuitForRebuild();
  // At start-up: asks a browser left over from an earlier run to quit without announcing it.
  // 0 when none runs, else the send's status.
  int32_t QuitLeftOver();

  // Calls onQuitting on the main thread when the browser announces that its window closes;
  // a second announcement while onQuitting still runs (it may turn the run loop) is ignored.
  // False without a session bus.
  bool ObserveQuitting(std::function<void()> onQuitting);

 private:
  void HandleNotification(const ReceivedNotification& notification);

  std::string mBundlePath;
  std::unique_ptr<BusReceiver> mQuittingReceiver;
  std::function<void()> mOnQuitting;
  bool mHandlingQuit = false;
};
