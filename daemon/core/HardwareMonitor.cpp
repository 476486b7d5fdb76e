/*
 * Runs the daemon's disk checks and answers the application's port messages from one run loop.
 * Init takes the port, signals and exit watches and reads the preferences; RunDaemonLoop then
 * turns the loop, starts due runs and repeats kept mails. Scheduled runs and port requests share
 * CheckDevice, which turns the loop briefly while a reader works, in a mode that serves stops but
 * no messages. Stops arrive through StopLoop, which leaves a flag and a counter for the callers
 * further up to read. The notifier works on a copy of the settings, refreshed after a read and
 * before a scheduled run.
 */
#include "HardwareMonitor.h"

#include <algorithm>

#include <cstring>

#include "DaemonLog.h"
#include "DaemonSchedule.h"
#include "FileAccess.h"
#include "ProcessSelf.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "ToolRunner.h"
#include "UserFolders.h"
#include "host/DaemonWire.h"
#include "host/SmartDiskScan.h"

using namespace daemonwire;

namespace {

// The run-loop mode turned while a reader runs: only sources of the common modes (signals,
// the application's exit) are served then, never a port message.
constexpr char kChildWaitMode[] = "BKDaemonChildWaitMode";

// A fixed-width text field of a request: up to its first zero byte.
std::string FieldText(const MessageBytes& data, size_t offset, size_t width) {
  // The width bounds the search, so a field without a zero byte is taken whole; the caller must
  // have checked that the field lies inside data.
  const char* start = reinterpret_cast<const char*>(data.data() + offset);
  return std::string(start, strnlen(start, width));
}

uint32_t ReadU32(const MessageBytes& data, size_t offset) {
  uint32_t value = 0;
  // Copied rather than cast because the offset need not be aligned; the value is in this machine's
  // byte order.
  std::memcpy(&value, data.data() + offset, 4);
  return value;
}

// Place 0 is left out: 5 with place 3 gives "5, 3", 5 with place 0 just "5".
std::string StatusPlaceText(int32_t status, long place) {
  return place ? std::to_string(status) + ", " + std::to_string(place) : std::to_string(status);
}

}  // namespace

// The options are moved into mOptions and the other members are built from it, so mOptions has to
// be declared before them in the class.
HardwareMonitor::HardwareMonitor(DaemonOptions options, bool clientActive, int32_t parentPid)
    : mOptions(std::move(options)),
      mTexts(mOptions.bundlePath),
      mPreferences(mOptions.applicationID, mOptions.preferencesFolder),
      // The notifier is told of a key the table lacks as of a missing text.
      mNotifier([this](const std::string& key, const std::vector<std::string>& params) -> std::optional<std::string> {
        std::optional<std::string> text = Text(key, params);
        if (text && *text == kMissingResourceText) return std::nullopt;
        return text;
      }),
      mClientActive(clientActive),
      mParentPid(parentPid) {
  mNotifier.mailerPath = mOptions.bundlePath + "/Contents/Helpers/Mailer";
  // Port requests wait while a mail or the user's script runs, as they do for a disk reader.
  mNotifier.childWaitMode = kChildWaitMode;
  // The notifier's retry times are compared with Now(), so both must use the same clock.
  mNotifier.clock = [this] { return double(Now()); };
}

HardwareMonitor::~HardwareMonitor() {
  // The port and source callbacks capture this, so they are detached before the members go. The
  // mail blocks exist twice, in mSettings and in the notifier's copy, and both are cleared.
  if (mPort) MessagePortInvalidate(mPort);
  if (mSignals) RunLoop::Current().RemoveSource(mSignals, kRunLoopCommonModes);
  if (mParentWatch) RunLoop::Current().RemoveSource(mParentWatch, kRunLoopCommonModes);
  if (mSessionWatch) RunLoop::Current().RemoveSource(mSessionWatch, kRunLoopCommonModes);
  ClearSecretBytes(&mSettings.email, sizeof mSettings.email);
  ClearSecretBytes(&mSettings.text, sizeof mSettings.text);
  ClearSecretBytes(&mNotifier.settings.email, sizeof mNotifier.settings.email);
  ClearSecretBytes(&mNotifier.settings.text, sizeof mNotifier.settings.text);
}

int64_t HardwareMonitor::Now() const { return CurrentRunLoopClock().WallSeconds(); }

std::optional<std::string> HardwareMonitor::Text(const std::string& key, const std::vector<std::string>& params) const {
  return mTexts.Template(key, params);
}

void HardwareMonitor::StopLoop(int signalNumber) {
  // The counter lets a running check notice a new stop. mQuit alone could not: it is already set
  // when the run at logout starts, and that run would end at once.
  ++mStopRequests;
  mQuit = true;
  mLastSignal = signalNumber;
  RunLoop::Current().Stop();
}

// Returns kStatusNoPort when either the runtime folder or the port fails; the preferences are then
// not read and no exit watch is set.
int32_t HardwareMonitor::Init() {
  // Where the executable lies, before anything can take it away.
  PathFacts executable;
  if (!mOptions.ownPath.empty() && LookUpPath(mOptions.ownPath.c_str(), &executable) == 0) {
    mExecutableDevice = executable.fileDevice;
    mExecutableInode = executable.fileInode;
  }
  std::vector<int> stops;
  for (const char* name : {"SIGINT", "SIGQUIT", "SIGABRT", "SIGTERM", "SIGTSTP", "SIGHUP", "SIGPIPE"})
    if (int number = SignalNumberForName(name)) stops.push_back(number);
  const int hangUp = SignalNumberForName("SIGHUP");
  const int brokenPipe = SignalNumberForName("SIGPIPE");
  mSignals = SignalSource::Create(stops, [this, hangUp, brokenPipe](int number) {
    // Having a handler is what matters here: the default action of SIGPIPE would end the daemon
    // when it writes to a closed pipe.
    if (number == brokenPipe) return;
    StopLoop(number);
    if (number == hangUp) ExitProcessNow(number);
  });
  if (mSignals) RunLoop::Current().AddSource(mSignals, kRunLoopCommonModes);
  std::vector<int> faults;
  for (const char* name : {"SIGILL", "SIGFPE", "SIGBUS", "SIGSEGV", "SIGSYS"})
    if (int number = SignalNumberForName(name)) faults.push_back(number);
  InstallFaultExitHandler(faults, "BrindlewickDaemon: ended by signal %d\n");

  std::string folder = UserRuntimeFolderPath(), error;
  bool folderOK = PrepareUserRuntimeFolder(folder, &error);
  if (!folderOK) DaemonLog("The runtime folder cannot be used: %s\n", LogSafe(error).c_str());
  if (folderOK) {
    UseRuntimeFolderForPorts(folder);
    bool taken = false;
    mPort = MessagePortCreateLocal(
        kPortName,
        [this](const MessagePortRef&, uint32_t id, const MessageBytes& data) { return HandlePortMessage(id, data); },
        PeerIsSameUser, &taken);
  }
  if (!mPort) {
    DaemonLog("ERROR. Wasn't allowed to create a local message port.\n");
    mNotifier.NotifyInternalError(kStatusNoPort);
    return kStatusNoPort;
  }
  // Default mode only, unlike the sources around it. A second request served while a disk is read
  // would change mLastTestStatus and the request flags under the first one.
  MessagePortScheduleWithRunLoop(mPort, RunLoop::Current(), kRunLoopDefaultMode);

  // Process 1 adopts orphans, so a parent of 1 means there is no application left to watch.
  if (mClientActive && mParentPid > 1) {
    // The callback just sets a flag; RunDaemonLoop acts on it once the turn has returned.
    mParentWatch = ProcessExitSource::Create(mParentPid, [this](pid_t) { mParentGone = true; });
    if (mParentWatch) RunLoop::Current().AddSource(mParentWatch, kRunLoopCommonModes);
  }
  // Logout: logind reports the session closing (a termination signal does the same).
  mSessionWatch = LoginSessionWatch::Create([this] {
    DaemonLog("The login session is closing.\n");
    StopLoop(0);
  });
  if (mSessionWatch) RunLoop::Current().AddSource(mSessionWatch, kRunLoopCommonModes);
  // The status is dropped on purpose of startup: ReadPreferences itself notifies of bad settings,
  // and the daemon goes on with what was read.
  ReadPreferences();
  return 0;
}

bool HardwareMonitor::ExecutableStillMounted() const {
  // Two zeros mean that Init recorded no place, which must not count as a lost volume.
  if (mExecutableDevice == 0 && mExecutableInode == 0) return true;
  PathFacts executable;
  // Just the device is compared, so a replaced executable on the same volume, with a new inode,
  // does not make the daemon quit.
  return LookUpPath(mOptions.ownPath.c_str(), &executable) == 0 && executable.fileDevice == mExecutableDevice;
}

int32_t HardwareMonitor::ReadPreferences() {
  bool converted = false;
  int32_t status = ReadDaemonPreferences(&mPreferences, mOptions.verbose, mOptions.bundlePath, Now(), &mSettings,
                                         mOptions.legacyFolders, &converted);
  // Settings converted from the legacy file are read as every other time.
  if (status == kStatusOK && converted)
    status = ReadDaemonPreferences(&mPreferences, mOptions.verbose, mOptions.bundlePath, Now(), &mSettings,
                                   mOptions.legacyFolders, &converted);
  // This also sets a last check time lying in the future to 0 in mSettings, so it has to come
  // before the settings are used further.
  mNextCheckTime = ComputeNextCheckTime(Now(), &mSettings.lastCheckTime, mSettings.frequency);
  // Done after a failed read too, or the notifier would go on with settings that the read has
  // cleared.
  UpdateNotifierSettings();
  if (status == kStatusBadSettings) mNotifier.NotifyInternalError(status);
  // kStatusMissingText is passed on as success; bad settings are both notified and returned.
  return status == kStatusMissingText ? kStatusOK : status;
}

void HardwareMonitor::UpdateNotifierSettings() {
  DaemonNotifierSettings& s = mNotifier.settings;
  s.notifyByAlert = mSettings.notifyByAlert;
  s.notifyByEmail = mSettings.notifyByEmail;
  s.notifyByScript = mSettings.notifyByScript;
  s.notifyByText = mSettings.notifyByText;
  s.alwaysNotify = mSettings.alwaysNotify;
  s.haveEmailBlock = mSettings.haveEmailBlock;
  s.haveTextBlock = mSettings.haveTextBlock;
  s.email = mSettings.email;
  s.text = mSettings.text;
  // The report time travels both ways: it goes to the notifier here and comes back after FinishRun
  // or RetryPending succeeds.
  mNotifier.lastReportTime = double(mSettings.lastReportTime);
}

int32_t HardwareMonitor::RunDaemonLoop() {
  RunLoopClock& clock = CurrentRunLoopClock();
  // This first turn lets waiting messages in before the check at login is decided: an application
  // that has already called sets mClientActive, and the check is then left out.
  RunLoopRunResult result = RunLoop::Current().RunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(1), false);
  // Without mQuit a stop was not meant for the daemon, and must not keep the loop below from
  // starting.
  if (result == kRunLoopRunStopped && !mQuit) result = kRunLoopRunTimedOut;
  if (!mQuit) {
    EnableSmartOnAllDevices();
    if (!mClientActive && mSettings.automaticChecks && mSettings.checkAtLogin) RunScheduledTests();
  }
  bool handled = false;
  while (!mQuit && result != kRunLoopRunStopped) {
    if (ScheduledRunDue(handled, mClientActive, mSettings.automaticChecks, mNextCheckTime, Now())) RunScheduledTests();
    // A stop can arrive during the run just made, inside CheckDevice's own loop turn; without this
    // test the daemon would go into another wait before quitting.
    if (mQuit) break;
    RetryPendingMail();
    LoopTimeoutInputs inputs{mClientActive, mSettings.automaticChecks, handled, mSettings.frequency};
    // The wait may be cut below: 7200 with a mail due in 300 seconds becomes 300, and an overdue
    // mail makes it 0.
    double timeout = DaemonLoopTimeout(inputs);
    // A kept mail is tried again when its time comes, whatever else the loop waits for.
    if (const double retry = mNotifier.NextRetryTime(); retry > 0)
      timeout = std::min(timeout, std::max(0.0, retry - double(Now())));
    // Returns after one handled source, so the tests below see a changed state without waiting for
    // the timeout.
    result = RunLoop::Current().RunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(timeout), true);
    // The parent's number is compared as well, since the exit watch may not have been created; an
    // orphaned process gets another parent.
    if (mClientActive && (mParentGone || ParentProcessID() != mParentPid)) {
      if (mSettings.automaticChecks) {
        mClientActive = false;
        DaemonLog("The application has gone; automatic checks go on.\n");
      } else {
        mQuit = true;
      }
    }
    handled = result == kRunLoopRunHandledSource;
    // With no application to serve, the daemon leaves before the volume it runs from goes.
    if (!mClientActive && !mQuit && !ExecutableStillMounted()) {
      DaemonLog("The volume holding the daemon is gone; quitting.\n");
      mQuit = true;
    }
  }
  // Reached with mQuit set as a rule, which is why the run watches the stop counter instead of the
  // flag.
  if (!mClientActive && mSettings.automaticChecks && mSettings.checkAtLogout) RunScheduledTests();
  return 0;
}

void HardwareMonitor::RetryPendingMail() {
  const double due = mNotifier.NextRetryTime();
  // A time of 0 or less means that no mail is waiting.
  if (due <= 0 || double(Now()) < due) return;
  if (!mNotifier.RetryPending(double(Now()))) return;
  mSettings.lastReportTime = int64_t(mNotifier.lastReportTime);
  // Stored at once, as the next scheduled run that would save the dates may be far off.
  SaveCheckDates(&mPreferences, mSettings.lastCheckTime, mSettings.lastReportTime);
}

// Repeated before a scheduled run so that disks attached since the start are covered; a disk that
// refuses is logged and the others still get their turn.
void HardwareMonitor::EnableSmartOnAllDevices() {
  for (const SmartDisk& disk : ScanSmartDisks(mOptions.sysRoot)) {
    if (!mOptions.reader.Enable(disk.name))
      DaemonLog("S.M.A.R.T. could not be switched on for %s.\n", LogSafe(disk.name).c_str());
  }
}

SmartCheckResult HardwareMonitor::CheckDevice(const SmartDisk& disk) {
  SmartReaderLink reader = mOptions.reader;
  const uint32_t stops = mStopRequests;
  // The reader calls this while it waits. The zero-length turn serves pending signals, and a
  // counter that differs from the one taken above answers false, to end the wait. The hook goes on
  // a copy, so mOptions.reader stays as it is.
  reader.keepWaiting = [this, stops] {
    RunLoop::Current().RunInMode(kChildWaitMode, 0, false);
    return mStopRequests == stops;
  };
  SmartReading reading = reader.Read(disk.name);
  SmartCheckSettings settings;
  settings.temperatureThreshold = mSettings.temperatureThreshold;
  settings.checkSpareBlocks = mSettings.checkSpareBlocks;
  settings.verbose = mOptions.verbose;
  settings.alwaysNotify = mSettings.alwaysNotify;
  settings.notifyByAlert = mSettings.notifyByAlert;
  // mLastTestStatus is handed over for updating; RunScheduledTests tests it after the run and
  // kLastTestStatus sends it to the application.
  return EvaluateSmartReading(reading, disk, settings, LocalTimeText(Now()), &mLastTestStatus);
}

void HardwareMonitor::RunScheduledTests() {
  EnableSmartOnAllDevices();
  const int64_t start = Now();
  DaemonLog("%s. Running scheduled hardware tests.\n", LocalTimeText(start).c_str());
  // Cleared so that a status left by an earlier test cannot keep this run's dates from being
  // stored.
  mLastTestStatus = 0;
  mScheduledRun = true;
  UpdateNotifierSettings();
  mNotifier.BeginRun(double(start));
  std::vector<SmartDisk> disks = ScanSmartDisks(mOptions.sysRoot);
  const uint32_t stops = mStopRequests;
  for (const SmartDisk& disk : disks) {
    // A stop during the run ends it; the stop's own run (at logout) follows.
    if (mStopRequests != stops) break;
    // A disk that went away since the scan is skipped.
    bool present = false;
    // Name and serial must both match, so another disk that has taken over the name is not tested
    // in place of the one scanned.
    for (const SmartDisk& now : ScanSmartDisks(mOptions.sysRoot))
      if (now.name == disk.name && now.serial == disk.serial) present = true;
    if (!present) continue;
    SmartCheckResult result = CheckDevice(disk);
    mNotifier.NotifyTestResult({disk.name, disk.model, disk.serial}, result.status, result.temperature,
                               result.originallyAvailable, result.useAttempts);
  }
  if (mNotifier.FinishRun()) mSettings.lastReportTime = int64_t(mNotifier.lastReportTime);
  // The interval counts from the end of the run: started at 1000 and done at 1060 with frequency
  // 2, the next is due after 87460.
  mSettings.lastCheckTime = Now();
  mNextCheckTime = ComputeNextCheckTime(Now(), &mSettings.lastCheckTime, mSettings.frequency);
  // With a reader that did not respond the dates move on in memory alone, so a restarted daemon
  // still finds the older check time.
  if (mLastTestStatus != kStatusNotResponding)
    SaveCheckDates(&mPreferences, mSettings.lastCheckTime, mSettings.lastReportTime);
  mScheduledRun = false;
}

int32_t HardwareMonitor::AppendReportText(const std::string& key, const std::vector<std::string>& params,
                                          MessageBytes* reply) {
  std::optional<std::string> text = Text(key, params);
  // Without a table the reply stays untouched; a key the table lacks still appends the placeholder
  // text.
  if (!text) return kStatusNoTexts;
  AppendAsUTF16(*text, reply);
  return 0;
}

// Falls back to the bare status when the text cannot be had, so the caller gets an answer either
// way.
MessageBytes HardwareMonitor::UnexpectedErrorReply(int32_t status, long place, bool statusOnly) {
  if (statusOnly) return StatusWord(status);
  MessageBytes reply;
  if (AppendReportText("TestUnexpectedError", {StatusPlaceText(status, place)}, &reply) != 0) return StatusWord(status);
  return reply;
}

MessageBytes HardwareMonitor::TestDeviceRequest(const MessageBytes& data) {
  // The reads at fixed offsets below rely on this size check, so it has to stay first.
  if (data.size() < kDeviceTestRequestSize) return UnexpectedErrorReply(kStatusBadRequest, kPlaceRequest, false);
  if (data[kRequestDeviceKind] != 1) {
    DaemonLog("Unknown device type.\n");
    return UnexpectedErrorReply(kStatusBadRequest, kPlaceRequest, false);
  }
  const bool statusOnly = data[kRequestStatusOnly] == 1;
  // The byte has three outcomes: 1 asks for the status, 0 for the full report, and with another
  // value the test runs but the reply is empty, unless the disk is not found or does not respond.
  const bool fullReport = data[kRequestStatusOnly] == 0;
  const std::string serial = CleanDeviceText(FieldText(data, kRequestSerial, kRequestTextField)).substr(0, 255);
  const std::string model = FieldText(data, kRequestModel, kRequestTextField);

  std::optional<SmartDisk> found;
  // An empty serial matches no disk, so one without a serial is never picked by accident; among
  // equal serials the last scanned wins.
  for (const SmartDisk& disk : ScanSmartDisks(mOptions.sysRoot))
    if (!serial.empty() && disk.serial == serial) found = disk;
  if (!found) {
    DaemonLog("Unable to locate driver for ata device. (PE)\n");
    return UnexpectedErrorReply(kStatusDeviceNotFound, kPlaceNoReport, !fullReport);
  }
  SmartCheckResult result = CheckDevice(*found);
  MessageBytes reply;
  if (fullReport) {
    AppendReportText("StartTest", {}, &reply);
    AppendReportText("DeviceInfo", {model}, &reply);
    AppendReportText("DeviceID", {serial}, &reply);
    // The length comes from the request, so it is capped at the field's size before use; 0 leaves
    // the line out.
    uint32_t units = ReadU32(data, kRequestTypeLength);
    if (units != 0) {
      uint16_t type[kRequestTypeUnits];
      std::memcpy(type, data.data() + kRequestType, sizeof type);
      AppendReportText("TypeInfo", {UTF16ToUTF8(type, std::min<size_t>(units, kRequestTypeUnits))}, &reply);
    }
    AppendReportText("WhenTest", {LocalTimeText(Now())}, &reply);
  }
  const int32_t status = result.status;
  // Drops the report text gathered so far: the application gets the status alone, even when it
  // asked for a full report.
  if (status == kStatusNotResponding) return StatusWord(kStatusNotResponding);
  if (statusOnly) return StatusWord(status == 0 ? kStatusTestedOK : status);
  if (!fullReport) return reply;
  char fahrenheit[32];
  // A temperature of 55 gives 55 * 1.8 + 32, so "131.0"; it fills the first marker and the Celsius
  // value the second.
  snprintf(fahrenheit, sizeof fahrenheit, "%.1f", double(float(result.temperature) * 1.8f + 32.0f));
  switch (status) {
    case kStatusOK: AppendReportText("SMARTOK", {}, &reply); break;
    case kStatusThresholdExceeded: AppendReportText("SMARTEXCEEDED", {}, &reply); break;
    case kStatusTemperature:
      AppendReportText("DriveTempNotOKReport", {fahrenheit, std::to_string(unsigned(result.temperature))}, &reply);
      break;
    case kStatusSpareExhausted:
      AppendReportText("DriveSpareBlocksExhaustedReport",
                       {std::to_string(result.originallyAvailable), std::to_string(result.useAttempts)}, &reply);
      break;
    case kStatusNoSmart: AppendReportText("SMARTUNSUPPORTED", {}, &reply); break;
    default: AppendReportText("SMARTERROR", {StatusPlaceText(status, kPlaceSmartError)}, &reply); break;
  }
  AppendReportText("TestDone", {}, &reply);
  return reply;
}

MessageBytes HardwareMonitor::SendTestMail(const MessageBytes& data) {
  // The size must match exactly, as the version and the block are then copied from fixed offsets
  // without further checks.
  if (data.size() != kTestMailPayloadSize) {
    DaemonLog("Error. Preference data sent for test email is incorrect size.\n");
    return StatusWord(kStatusMailSize);
  }
  if (ReadU32(data, 0) != kTestMailPayloadVersion) {
    DaemonLog("Error. Preference data sent for test email is incompatible version.\n");
    return StatusWord(kStatusMailVersion);
  }
  std::optional<std::string> body = Text("SampleEmailBody");
  // The placeholder is refused too, or it would be mailed as the body.
  if (!body || *body == kMissingResourceText) {
    DaemonLog("Error. Unable to build text for test email, Mac OS X CoreFoundation failure.\n");
    return StatusWord(kStatusTextConversion);
  }
  MailSettingsBlock block;
  std::memcpy(&block, data.data() + kTestMailBlockOffset, sizeof block);
  // The texts of the block come from another process: every one ends inside its field.
  block.mSender[sizeof block.mSender - 1] = 0;
  block.mServer[sizeof block.mServer - 1] = 0;
  block.mAccount[sizeof block.mAccount - 1] = 0;
  block.mPassword[sizeof block.mPassword - 1] = 0;
  block.mRecipients[sizeof block.mRecipients - 1] = 0;
  block.mScriptPath[sizeof block.mScriptPath - 1] = 0;
  if (block.mSubjectLength > 256) block.mSubjectLength = 256;
  std::string reply;
  // Uses the block from the request, not mSettings, so settings can be tried before they are
  // stored.
  int32_t status = mNotifier.SendNotificationMail(*body, MailKind::kEmail, &block, &reply);
  // Cleared ahead of the returns below, so the local copy of the password goes on success and
  // failure alike.
  ClearSecretBytes(&block, sizeof block);
  // The mail program leaves a result text also when the mail went out ("Mail sent."); the
  // application takes any text for a failure, so a sent mail answers with its status 0 alone.
  if (status != 0 && reply.size() >= 5) return MessageBytes(reply.begin(), reply.end());
  // Reached with a failure whose text has fewer than five bytes; the status is sent instead of
  // that text.
  if (status != 0) DaemonLog("Sending of test email resulted in an error code: %d\n", status);
  return StatusWord(status);
}

// Works in two steps: the first switch settles whether an application is active and deals with
// messages that need nothing more, the second builds the answers. nullopt means there is no reply.
std::optional<MessageBytes> HardwareMonitor::HandlePortMessage(uint32_t messageID, const MessageBytes& data) {
  switch (messageID) {
    case kQuit:
      StopLoop(0);
      return std::nullopt;
    case kDiskChanged:
      return std::nullopt;
    case kAppQuitting:
      // Scheduled runs may start again from the next loop turn.
      mClientActive = false;
      return MessageBytes(4, 0);
    case kAck4:
    case kAck3:
    case kConnectionTest:
    case kPreferencesChanged:
    case kLastTestStatus:
    case kTestDevice:
    case kSendTestEmail:
      // Holds scheduled runs back until the application says it quits or RunDaemonLoop finds it
      // gone.
      mClientActive = true;
      break;
    default:
      DaemonLog("ERROR. Unknown message type received.\n");
      return std::nullopt;
  }
  switch (messageID) {
    case kAck4:
    case kAck3:
      return StatusWord(int32_t(kKeepAliveAnswer));
    case kConnectionTest:
      return MessageBytes{1};
    case kPreferencesChanged:
      // Also works out the next check time anew, so a changed frequency takes effect without a
      // restart.
      return StatusWord(ReadPreferences());
    case kLastTestStatus:
      return StatusWord(mLastTestStatus);
    case kTestDevice: {
      // A request refused before a disk is read thus leaves 0, not the result of an earlier test.
      mLastTestStatus = 0;
      mRequestRunning = mNotifier.requestRunning = true;
      MessageBytes reply = TestDeviceRequest(data);
      mRequestRunning = mNotifier.requestRunning = false;
      return reply;
    }
    case kSendTestEmail: {
      // Both flags cover just this call and are cleared before the reply goes out; SendTestMail
      // has no exit that skips the clearing.
      mRequestRunning = mNotifier.requestRunning = true;
      MessageBytes reply = SendTestMail(data);
      mRequestRunning = mNotifier.requestRunning = false;
      return reply;
    }
    default:
      return std::nullopt;
  }
}
