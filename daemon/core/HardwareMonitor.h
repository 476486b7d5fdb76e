// The daemon object: its port, its run loop and schedule, the checks of every disk and the
// reports and notifications that come of them.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DaemonNotifier.h"
#include "DaemonPreferences.h"
#include "DaemonTexts.h"
#include "LoginSessionWatch.h"
#include "MessagePort.h"
#include "PreferenceDomain.h"
#include "ProcessExitSource.h"
#include "SignalEvents.h"
#include "SmartCheck.h"
#include "SmartReaderLink.h"

struct DaemonOptions {
  std::string ownPath;            // the daemon's own executable
  std::string bundlePath;         // the application bundle
  std::string sysRoot = "/sys";   // where disks are listed
  SmartReaderLink reader;
  std::string preferencesFolder;  // empty: the user's
  std::string applicationID = kDefaultApplicationID;
  LegacyPrefsFolders legacyFolders = DefaultLegacyPrefsFolders();  // the legacy preferences file
  bool verbose = false;           // always output the S.M.A.R.T. findings
};

class HardwareMonitor {
 public:
  HardwareMonitor(DaemonOptions options, bool clientActive, int32_t parentPid);
  ~HardwareMonitor();
  HardwareMonitor(const HardwareMonitor&) = delete;
  HardwareMonitor& operator=(const HardwareMonitor&) = delete;

  // Signals, the port, the preferences. 0 or the exit status (7003: no port).
  int32_t Init();
  // The run loop until a quit: 0.
  int32_t RunDaemonLoop();

  // One message of the port: the reply, or nothing for none.
  std::optional<MessageBytes> HandlePortMessage(uint32_t messageID, const MessageBytes& data);

  // One scheduled run over every disk.
  void RunScheduledTests();
  // Reads the preferences again: the daemon status.
  int32_t ReadPreferences();

  bool ClientActive() const { return mClientActive; }
  bool QuitRequested() const { return mQuit; }
  int32_t LastTestStatus() const { return mLastTestStatus; }
  const DaemonSettings& Settings() const { return mSettings; }
  int64_t NextCheckTime() const { return mNextCheckTime; }
  DaemonNotifier& Notifier() { return mNotifier; }

  // The report or status word answering a device test request (payload of 'HwTs').
  MessageBytes TestDeviceRequest(const MessageBytes& data);
  // The reply to a test-mail request (payload of 'SSEm').
  MessageBytes SendTestMail(const MessageBytes& data);

 private:
  void StopLoop(int signalNumber);
  void EnableSmartOnAllDevices();
  // Tries a kept notification mail again once its time has come; a delivery is stored as the
  // last report time.
  void RetryPendingMail();
  SmartCheckResult CheckDevice(const SmartDisk& disk);
  std::optional<std::string> Text(const std::string& key, const std::vector<std::string>& params = {}) const;
  int32_t AppendReportText(const std::string& key, const std::vector<std::string>& params, MessageBytes* reply);
  MessageBytes UnexpectedErrorReply(int32_t status, long place, bool statusOnly);
  void UpdateNotifierSettings();
  int64_t Now() const;
  // Whether the file system that held the executable at start-up still holds it there.
  bool ExecutableStillMounted() const;

  DaemonOptions mOptions;
  DaemonTexts mTexts;
  PreferenceDomain mPreferences;
  DaemonNotifier mNotifier;
  DaemonSettings mSettings;
  MessagePortRef mPort;
  std::shared_ptr<SignalSource> mSignals;
  std::shared_ptr<ProcessExitSource> mParentWatch;
  std::shared_ptr<LoginSessionWatch> mSessionWatch;
  bool mClientActive;
  int32_t mParentPid;
  bool mParentGone = false;
  uint64_t mExecutableDevice = 0;
  uint64_t mExecutableInode = 0;
  bool mRequestRunning = false;
  bool mScheduledRun = false;
  bool mQuit = false;
  int mLastSignal = 0;
  // Counts the stops asked for (signals, a quit): a wait for a reader ends at a new one.
  uint32_t mStopRequests = 0;
  int64_t mNextCheckTime = 0;
  int32_t mLastTestStatus = 0;
};
