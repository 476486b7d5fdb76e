// The maker's application controller.
#include "MakerController.h"

#include <cstring>

#include "DiskArbitration.h"
#include "FileAccess.h"
#include "InvokingUser.h"
#include "MediaCandidates.h"
#include "host/MountTable.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "app/core/AppException.h"
#include "core/Log.h"

namespace {

// Not owned: it points at the most recently constructed controller and is cleared by that
// controller's destructor.
MakerController* gSharedMakerController = nullptr;

constexpr size_t kClassNameMax = 255;

}  // namespace

// An unreadable mount table gives 0, the same as no volumes. RebuildLists compares this number
// with the previous one to decide whether the lists need rebuilding.
int CountMountedLocalVolumes() {
  std::vector<MountTableEntry> entries;
  if (ReadMountTable(&entries) != 0) return 0;
  int count = 0;
  for (const MountTableEntry& entry : entries) {
    // rfind with position 0 can match just at the start, which makes this a prefix test.
    if (entry.source.rfind("/dev/", 0) == 0) ++count;
  }
  return count;
}

MakerController::MakerController(RecoveryContext* context, MakerEnvironment environment)
    : mContext(context), mEnvironment(std::move(environment)) {
  // Empty hooks are replaced by the real functions, so both can be called later without a check.
  // startMediaNotifications gets no default and must be tested before use.
  if (!mEnvironment.countMountedVolumes) mEnvironment.countMountedVolumes = CountMountedLocalVolumes;
  if (!mEnvironment.makeDisk) mEnvironment.makeDisk = makeRecoveryDisk;
  mAuthorization.bundlePath = mEnvironment.bundlePath;
  mAuthorization.resourcePath = mEnvironment.bundlePath + "/Contents/Resources";
  mAuthorization.asRoot = EffectiveUserID() == 0;
  gSharedMakerController = this;
}

MakerController::~MakerController() {
  // The timer's action holds this controller's address, so it must not stay in the run loop after
  // the controller is gone.
  DropRebuildTimer();
  // A controller constructed later may have taken over the shared pointer and then keeps it.
  if (gSharedMakerController == this) gSharedMakerController = nullptr;
}

MakerController* MakerController::Shared() { return gSharedMakerController; }

// The steps go from checks that need no window to the slow search for candidates. A null context
// skips the tool volume, the notifications and the lists.
LaunchOutcome MakerController::Launch() {
  const StatusCode preflight = preflightEnvironment(mEnvironment.probe);
  if (preflight != 0) RaiseAppError(preflight, preflight, __LINE__);

  // This ends the launch normally, before the configuration is read or any list is built.
  if (StartupSecurityBlocksLaunch(mEnvironment.firmware)) {
    if (mWindow) mWindow->ShowSecureBootInstructions();
    return LaunchOutcome::kSecureBootWindow;
  }

  // The short pump lets the window and its spinner appear before the search occupies the thread.
  if (mWindow) {
    mWindow->ShowWindow();
    mWindow->ShowAnimatedSpinner();
    mWindow->Pump(0.2);
  }

  const StatusCode configuration = ReadConfigurationFile();
  // 5005 selects the alert's text, while the status of the read appears as the second code.
  if (configuration != 0) RaiseAppError(5005, configuration, __LINE__);

  if (mContext) {
    // Comes before the lists are built, because it records the maker's own volume in the context,
    // which must not be offered as a destination.
    const StatusCode toolVolume = CheckToolVolume();
    if (toolVolume != 0) RaiseAppError(toolVolume, toolVolume, __LINE__);

    if (mEnvironment.startMediaNotifications) {
      // Changes during a creation are dropped, since the creation itself alters disks. If the
      // notifications cannot be started the launch goes on, with a log entry.
      const StatusCode notifications = mEnvironment.startMediaNotifications([this](const char* className) {
        if (mContext && mContext->creationRunning) return;
        IoRegistryChanged(className);
      });
      if (notifications != 0) WriteLogMessage("Media notifications unavailable (%d).\n", notifications);
    }

    // The flag makes IsBusy() true, so disk changes reported during the search do not arm a
    // rebuild.
    mBuildingLists = true;
    const StatusCode rebuild = rebuildAllLists(mContext);
    // Cleared before the window is enabled, because EnableWindowElements returns without effect
    // while the controller is busy.
    mBuildingLists = false;
    if (mWindow) {
      mWindow->HideAnimatedSpinner();
      mWindow->EnableWindowElements();
    }
    // Raised after the spinner is gone, so a failure does not leave the window in its searching
    // state.
    if (rebuild != 0) RaiseAppError(rebuild, rebuild, __LINE__);
  }

  if (mWindow) mWindow->Pump(0.7);
  // The baseline against which RebuildLists compares later counts.
  mMountedVolumes = mEnvironment.countMountedVolumes();
  return LaunchOutcome::kListsBuilt;
}

// The context is changed on success alone; without a context the file is merely checked for being
// readable.
StatusCode MakerController::ReadConfigurationFile() {
  MakerConfiguration configuration;
  const StatusCode status =
      readConfigurationFile(mEnvironment.bundlePath + "/Contents/Resources/Fore.plist", &configuration);
  if (status != 0) return status;
  if (mContext) {
    mContext->configuration = std::move(configuration);
    mContext->hasConfiguration = true;
  }
  return 0;
}

StatusCode MakerController::CheckToolVolume() {
  StatusCode status = 0;
  const std::string toolPath = getToolPath(mEnvironment.bundlePath, &status);
  if (status != 0 || toolPath.empty()) return kToolPathMissing;
  const int lookUp = LookUpMountStatus(toolPath.c_str());
  if (lookUp != 0) return lookUp;
  // The mount that holds the tool: the longest mount point that leads its path.
  std::vector<MountTableEntry> entries;
  // An unreadable mount table is no failure here: the tool exists, and just the maker's volume
  // stays unrecorded.
  if (ReadMountTable(&entries) != 0) return 0;
  const MountTableEntry* holder = nullptr;
  for (const MountTableEntry& entry : entries) {
    const std::string& target = entry.target;
    // The character after the mount point must be a slash. For "/Volumes/Maker/App/tool", "/" and
    // "/Volumes/Maker" both lead the path and the longer wins, while "/Volumes/Mak" is rejected.
    const bool leads = target == "/" || (toolPath.rfind(target, 0) == 0 && toolPath.size() > target.size() &&
                                         toolPath[target.size()] == '/');
    // With equal lengths the later table entry replaces the earlier one.
    if (leads && (!holder || target.size() >= holder->target.size())) holder = &entry;
  }
  if (holder && mContext) {
    char bsdName[kMakerBSDNameSize] = {};
    if (GetMountSourceBasename(holder->source.c_str(), bsdName) == 0)
      CopyField(mContext->makerVolume, sizeof mContext->makerVolume, bsdName);
  }
  return 0;
}

bool MakerController::IsBusy() const { return mBuildingLists || (mContext && mContext->creationRunning); }

bool MakerController::RebuildPending() const { return mRebuildTimer != nullptr; }

double MakerController::PendingRebuildTime() const { return mRebuildTimer ? mRebuildTimer->NextFireTime() : 0; }

// Replaces a pending timer, so the delay counts anew from the latest change.
void MakerController::ArmRebuildTimer(double delaySeconds) {
  DropRebuildTimer();
  mRebuildTimer = std::make_shared<RunLoopTimer>(CurrentRunLoopClock().Now() + delaySeconds, 0,
                                                 [this](RunLoopTimer&) { RebuildLists(); });
  RunLoop::Current().AddTimer(mRebuildTimer, kRunLoopDefaultMode);
}

void MakerController::DropRebuildTimer() {
  if (!mRebuildTimer) return;
  mRebuildTimer->Invalidate();
  RunLoop::Current().RemoveTimer(mRebuildTimer, kRunLoopDefaultMode);
  mRebuildTimer.reset();
}

// The first change waits 5 seconds. Further changes 1 to 19 each restart a wait of 7 seconds; from
// the 20th on the timer is left alone, so constant changes cannot put off the rebuild forever. The
// longest wait is about 5 + 19 * 7 = 138 seconds.
void MakerController::IoRegistryChanged(const char* className) {
  if (IsBusy()) return;
  // Bounds the text that can reach the log to 255 bytes; a null class name becomes an empty
  // string.
  std::string name = className ? std::string(className).substr(0, kClassNameMax) : std::string();
  if (mWindow) mWindow->ShowAnimatedSpinner();
  if (!mRebuildTimer) {
    ArmRebuildTimer(kFirstRebuildDelaySeconds);
    return;
  }
  ++mAdditionalUpdates;
  if (mAdditionalUpdates < kMaxRebuildPostponements) {
    // Past the limit, a message is logged at the 20th, 30th, 40th further change and so on, not at
    // each one.
    ArmRebuildTimer(kLaterRebuildDelaySeconds);
  } else if (mAdditionalUpdates % 10 == 0) {
    if (className) {
      WriteLogMessage("IORegistry appears to be changing continuously. (%s)\n", EscapeLogText(name.c_str()).c_str());
    } else {
      WriteLogMessage("IORegistry appears to be changing continuously.\n");
    }
  }
}

void MakerController::RebuildLists() {
  // The timer has done its work; with the pointer null again the next change starts a new quiet
  // period.
  DropRebuildTimer();
  if (mContext) {
    if (mWindow) mWindow->ShowAnimatedSpinner();
    const int mounted = mEnvironment.countMountedVolumes();
    // An unchanged number of mounted volumes is taken to mean that the lists still hold, so the
    // window is just released from its searching state.
    if (mounted == mMountedVolumes) {
      if (mWindow) {
        mWindow->HideAnimatedSpinner();
        mWindow->EnableWindowElements();
      }
    } else {
      mMountedVolumes = mounted;
      mBuildingLists = true;
      rebuildAllLists(mContext);
      mBuildingLists = false;
    }
  }
  // The next burst of changes gets its full number of postponements again.
  mAdditionalUpdates = 0;
}

// The order is application, flash drive, recovery source. All three are long, so the compiler will
// not notice swapped indices. The status is handed back for the window to report.
StatusCode MakerController::PerformMakeBootableOperation(long applicationIndex, long flashIndex,
                                                         long recoveryIndex) {
  if (mWindow) mWindow->ShowProgress();
  const StatusCode status = mEnvironment.makeDisk(mContext, applicationIndex, flashIndex, recoveryIndex,
                                                  &mAuthorization, mWindow ? mWindow->Progress() : nullptr);
  if (mWindow) mWindow->HideProgress();
  return status;
}
