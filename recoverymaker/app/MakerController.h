// The maker's application controller: the launch sequence and its checks, the candidate lists
// rebuilt a quiet moment after disks change, and the entry through which the main window
// starts a creation. Single-threaded: everything runs on the main run loop.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "LaunchChecks.h"
#include "RecoveryContext.h"
#include "ToolRun.h"

class RunLoopTimer;

// What the controller asks of the main window.
class MakerMainWindow {
 public:
  virtual ~MakerMainWindow() = default;
  virtual void ShowWindow() = 0;
  virtual void ShowAnimatedSpinner() = 0;
  virtual void HideAnimatedSpinner() = 0;
  virtual void EnableWindowElements() = 0;
  virtual void ShowProgress() = 0;
  virtual void HideProgress() = 0;
  virtual ProgressView* Progress() = 0;
  // The startup-security window in place of the main window.
  virtual void ShowSecureBootInstructions() = 0;
  // Lets the window redraw and the run loop turn for up to seconds.
  virtual void Pump(double seconds) = 0;
};

// Quiet periods of the disk-change debounce.
inline constexpr double kFirstRebuildDelaySeconds = 5.0;
inline constexpr double kLaterRebuildDelaySeconds = 7.0;
inline constexpr uint32_t kMaxRebuildPostponements = 20;

// How the controller reaches the system; the defaults are this machine's.
struct MakerEnvironment {
  std::string bundlePath;  // the maker's ".app"
  EnvironmentProbe probe = SystemEnvironmentProbe();
  FirmwareSettingsTool firmware = SystemFirmwareSettingsTool();
  // The number of mounted local file systems.
  std::function<int()> countMountedVolumes;
  // Starts the media notifications; the status is only logged.
  std::function<StatusCode(std::function<void(const char*)>)> startMediaNotifications;
  // Runs one creation (makeRecoveryDisk unless replaced).
  std::function<StatusCode(RecoveryContext*, long, long, long, const ToolAuthorization*, ProgressView*)> makeDisk;
};

// The launch's outcome when it raised nothing.
enum class LaunchOutcome : uint8_t { kListsBuilt, kSecureBootWindow };

class MakerController {
 public:
  MakerController(RecoveryContext* context, MakerEnvironment environment);
  ~MakerController();
  MakerController(const MakerController&) = delete;
  MakerController& operator=(const MakerController&) = delete;

  static MakerController* Shared();

  void SetMainWindow(MakerMainWindow* window) { mWindow = window; }
  RecoveryContext* Context() const { return mContext; }

  // The launch sequence; a failing step raises its "App Error".
  LaunchOutcome Launch();

  // 0, or 2 when "Fore.plist" is unusable; stores the configuration in the context.
  StatusCode ReadConfigurationFile();
  // The maker's volume, so that it is never offered as a destination: 0, 6006 without a tool
  // path, or the errno value when the tool is missing.
  StatusCode CheckToolVolume();

  bool IsBusy() const;
  // A disk change (the class of the last changed object, or null).
  void IoRegistryChanged(const char* className);
  // The debounce timer's action.
  void RebuildLists();
  // One creation with the records at the three indices.
  StatusCode PerformMakeBootableOperation(long applicationIndex, long flashIndex, long recoveryIndex);

  // The debounce's state (tests).
  bool RebuildPending() const;
  double PendingRebuildTime() const;
  uint32_t AdditionalUpdates() const { return mAdditionalUpdates; }
  int MountedVolumes() const { return mMountedVolumes; }

  ToolAuthorization& Authorization() { return mAuthorization; }

 private:
  void ArmRebuildTimer(double delaySeconds);
  void DropRebuildTimer();

  RecoveryContext* mContext;
  MakerEnvironment mEnvironment;
  MakerMainWindow* mWindow = nullptr;
  bool mBuildingLists = false;
  std::shared_ptr<RunLoopTimer> mRebuildTimer;
  uint32_t mAdditionalUpdates = 0;
  int mMountedVolumes = 0;
  ToolAuthorization mAuthorization;
};

// The number of mounted file systems of local devices ("/dev/..." sources).
int CountMountedLocalVolumes();
