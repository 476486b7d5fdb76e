// The notifier: which message a disk's result makes, the channels it goes out on and their
// fallbacks, the hourly limit decided once per run, and mails kept for another try.
#include "DaemonNotifier.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "DesktopNotice.h"
#include "DiskArbitration.h"
#include "MailDelivery.h"
#include "MailText.h"
#include "MediaProbe.h"
#include "NotifierFiles.h"
#include "ToolRunner.h"
#include "core/Log.h"

namespace {

// Intervals, expiries and gaps here are in seconds.
constexpr double kReportInterval = 3600;
constexpr int kProblemExpiry = 2700;
constexpr int kAllOKExpiry = 300;
constexpr int kFallbackExpiry = 1800;
constexpr int32_t kStatusOK = 0;
constexpr int32_t kThresholdExceeded = 7052;
constexpr int32_t kTemperatureNotOK = 7053;
constexpr int32_t kSpareExhausted = 7054;
constexpr int32_t kNotSupported = 7020;
constexpr int32_t kAsleep = 7021;
constexpr int32_t kScriptRefused = 7000;
constexpr int32_t kSettingsInvalid = 7016;
constexpr int32_t kNoRecipients = 7001;
constexpr int32_t kMailerMissing = 7007;
constexpr int32_t kParameterError = -50;
constexpr int32_t kCannotCreateFile = 7012;
constexpr size_t kMaxPendingMails = 16;
constexpr double kMaxRetryGap = 3600;
constexpr size_t kScriptMessageBytes = 511;
constexpr char kPrefsName[] = "com.Zarvex.Brindlewick.prefs";

// The partitions of a disk in sysfs, in their numbering order, after the disk itself.
std::vector<std::string> DiskAndPartitions(const std::string& disk) {
  std::vector<std::pair<long, std::string>> partitions;
  std::error_code error;
  const std::filesystem::path base = std::filesystem::path("/sys/class/block") / disk;
  std::filesystem::directory_iterator it(base, error);
  // A disk has at most a few hundred partitions; the walk is bounded all the same.
  for (int i = 0; !error && it != std::filesystem::directory_iterator() && i < 4096; it.increment(error), ++i) {
    const std::string name = it->path().filename().string();
    // The disk's directory also holds entries that are not partitions. The name prefix sorts out
    // most of them cheaply, and the "partition" file, which holds the number, decides.
    if (name.rfind(disk, 0) != 0) continue;
    std::error_code e;
    if (!std::filesystem::exists(it->path() / "partition", e)) continue;
    long number = 0;
    if (FILE* f = std::fopen((it->path() / "partition").c_str(), "r")) {
      if (std::fscanf(f, "%ld", &number) != 1) number = 0;
      std::fclose(f);
    }
    partitions.emplace_back(number, name);
  }
  // Sorting by number first puts sda2 before sda10, which plain name order would reverse.
  std::sort(partitions.begin(), partitions.end());
  std::vector<std::string> names = {disk};
  for (auto& p : partitions) names.push_back(p.second);
  return names;
}

// "/media/usb/Backup" gives "Backup"; a path that ends in a slash gives an empty string.
std::string LastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FormatFahrenheit(int32_t celsius) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", celsius * 9.0 / 5.0 + 32.0);
  return text;
}

// What a failure of this status says about trying again: settings that cannot be used stay
// unusable until the user changes them.
bool WorthRetrying(int32_t status) {
  return status != kSettingsInvalid && status != kNoRecipients && status != kMailerMissing &&
         status != kParameterError;
}

}  // namespace

DaemonNotifier::DaemonNotifier(DaemonTextSource texts) : mTexts(std::move(texts)) {}

double DaemonNotifier::Now() const {
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing text becomes an empty string, so callers can build messages without testing each
// lookup.
std::string DaemonNotifier::Text(const std::string& key, const std::vector<std::string>& params) const {
  if (!mTexts) return {};
  return mTexts(key, params).value_or(std::string());
}

// Opens a run and must come before its NotifyTestResult calls, with FinishRun after them. The
// hourly limit is decided once here, so a delivery for the first disk does not silence the second.
// The comparison is strict: after a report at 1000, a run at 4600 stays quiet and one at 4601 may
// notify.
void DaemonNotifier::BeginRun(double now) {
  mRunStart = now;
  mRunMayNotify = now > lastReportTime + kReportInterval;
  mRunDelivered = false;
  mRunToldProblem = false;
  mHealthyMessages.clear();
  // What the last run could not send is not sent after a newer run's result.
  mPending.clear();
}

// Picks the text for one disk's status. A problem goes out at once, a healthy disk is only
// collected for FinishRun, and a status without a text ends here with at most a log line.
void DaemonNotifier::NotifyTestResult(const NotifiedDevice& device, int32_t status, int32_t temperature,
                                      uint32_t originallyAvailable, uint32_t useAttempts) {
  if (!mRunMayNotify) return;
  const char* key = nullptr;
  std::vector<std::string> extra;
  switch (status) {
    case kThresholdExceeded:
      key = "SmartThresholdAlert";
      break;
    case kTemperatureNotOK:
      key = "DriveTempNotOKAlert";
      // These follow the four parameters common to all the texts, so their order must match the
      // placeholders: 60 degrees gives "140.0" and then "60".
      extra = {FormatFahrenheit(temperature), std::to_string(temperature)};
      break;
    case kSpareExhausted:
      key = "DriveSpareBlocksExhaustedAlert";
      extra = {std::to_string(originallyAvailable), std::to_string(useAttempts)};
      break;
    case kStatusOK:
      if (settings.alwaysNotify) key = "SmartAllOKAlert";
      break;
    case kNotSupported:
    case kAsleep:
      break;
    default:
      WriteLogMessage("Error encountered during automatic hardware testing. (0x%08lX).\n",
                      static_cast<unsigned long>(static_cast<uint32_t>(status)));
      break;
  }
  if (!key) return;

  const std::string volumes = CopyDeviceVolumesString(device);
  std::vector<std::string> params = {Text("DeviceName"), device.model.empty() ? Text("UnknownModel") : device.model,
                                     device.serial, volumes};
  params.insert(params.end(), extra.begin(), extra.end());
  const std::string message = Text(key, params);
  if (status == kStatusOK) {
    // Healthy disks are told together, once, when the run ends.
    mHealthyMessages.push_back(message);
    return;
  }
  // Set before the delivery and whatever its outcome, so FinishRun does not send an all-is-well
  // message in a run that found a problem.
  mRunToldProblem = true;
  if (Deliver(Text("AlertTitleStr"), message, true, kProblemExpiry, status, volumes)) mRunDelivered = true;
}

// Closes the run. The healthy messages go out joined by line breaks, and only if no problem was
// told. Returns whether anything in the run reached the user.
bool DaemonNotifier::FinishRun() {
  if (mRunMayNotify && !mRunToldProblem && !mHealthyMessages.empty()) {
    std::string message;
    for (const auto& m : mHealthyMessages) message += (message.empty() ? "" : "\n") + m;
    if (Deliver(Text("AlertTitleStr"), message, false, kAllOKExpiry, kStatusOK, std::string())) mRunDelivered = true;
  }
  mHealthyMessages.clear();
  // From here until the next BeginRun, NotifyTestResult returns at its first line.
  mRunMayNotify = false;
  const bool delivered = mRunDelivered;
  mRunDelivered = false;
  // The hour starts only after a delivery; when nothing got through, the next run is free to try
  // again.
  if (delivered) lastReportTime = Now();
  return delivered;
}

// Deliver can end up here again, since SendNotificationMail reports unusable settings through this
// method. The guard breaks that circle: the inner call returns at once and the outer one goes on
// to its fallback notice. Nothing is told while requestRunning is set.
void DaemonNotifier::NotifyInternalError(int32_t code) {
  if (mInternalErrorGuard || requestRunning) return;
  mInternalErrorGuard = true;
  WriteLogMessage("Internal error: %ld\n", static_cast<long>(code));
  std::string message;
  if (code == 7014 || code == 7015 || code == 7016) {
    message = Text("BadPrefsFile", {kPrefsName});
  } else {
    message = Text("GenUnexpectedError", {std::to_string(code)});
  }
  Deliver(Text("ErrorTitleStr"), message, true, kFallbackExpiry, code, std::string());
  mInternalErrorGuard = false;
}

bool DaemonNotifier::ShowNotice(const std::string& title, const std::string& message, bool critical,
                                int expirySeconds) {
  DesktopNotice notice;
  notice.appName = "Brindlewick";
  notice.title = title;
  notice.message = message;
  notice.urgency = critical ? DesktopNoticeUrgency::kCritical : DesktopNoticeUrgency::kNormal;
  notice.expirySeconds = expirySeconds;
  const int error = ShowDesktopNotice(notice);
  if (error != 0) {
    WriteLogMessage("Notice not shown (error %d): %s\n", error, EscapeLogText(message.c_str()).c_str());
    return false;
  }
  return true;
}

// Tries each enabled channel independently of the others and returns true if at least one worked.
// When mail, script or text message fails, a desktop notice stands in with its own expiry,
// kFallbackExpiry, and counts as a delivery too.
bool DaemonNotifier::Deliver(const std::string& title, const std::string& message, bool critical, int expirySeconds,
                             int32_t scriptStatus, const std::string& volumes) {
  bool delivered = false;
  if (settings.notifyByAlert && ShowNotice(title, message, critical, expirySeconds)) delivered = true;
  if (settings.notifyByEmail) {
    const int32_t status = SendNotificationMail(message, MailKind::kEmail, nullptr, nullptr);
    if (status == 0) {
      delivered = true;
    } else {
      // Keeping the mail and showing the fallback are separate: the user sees the notice now, and
      // the mail may still arrive later.
      if (WorthRetrying(status)) KeepForRetry(MailKind::kEmail, message);
      if (ShowNotice(title, message, critical, kFallbackExpiry)) delivered = true;
    }
  }
  if (settings.notifyByScript) {
    if (RunNotificationScript(message, scriptStatus, volumes) == 0) {
      delivered = true;
    } else if (ShowNotice(title, message, critical, kFallbackExpiry)) {
      delivered = true;
    }
  }
  if (settings.notifyByText) {
    const int32_t status = SendNotificationMail(message, MailKind::kTextMessage, nullptr, nullptr);
    if (status == 0) {
      delivered = true;
    } else {
      if (WorthRetrying(status)) KeepForRetry(MailKind::kTextMessage, message);
      if (ShowNotice(title, message, critical, kFallbackExpiry)) delivered = true;
    }
  }
  return delivered;
}

void DaemonNotifier::KeepForRetry(MailKind kind, const std::string& message) {
  // When the list is full the new mail is dropped and the older ones keep their places.
  if (mPending.size() >= kMaxPendingMails) return;
  mPending.push_back(PendingMail{kind, message, Now() + retryFirstGapSeconds, retryFirstGapSeconds});
}

// The earliest due time among the kept mails; 0 means that none is waiting.
double DaemonNotifier::NextRetryTime() const {
  double next = 0;
  for (const auto& p : mPending) {
    if (next == 0 || p.due < next) next = p.due;
  }
  return next;
}

// Splits the kept mails into due and waiting, sends the due ones and puts back those that failed
// but are worth another try. Such a mail's gap doubles up to kMaxRetryGap: a gap of 300 grows to
// 600, 1200, 2400 and then stays at 3600.
bool DaemonNotifier::RetryPending(double now) {
  bool delivered = false;
  std::vector<PendingMail> waiting;
  std::vector<PendingMail> due;
  for (auto& p : mPending) (p.due <= now ? due : waiting).push_back(std::move(p));
  // The elements have been moved from, so the list is emptied before any sending and rebuilt at
  // the end.
  mPending.clear();
  for (auto& p : due) {
    const int32_t status = SendNotificationMail(p.message, p.kind, nullptr, nullptr);
    if (status == 0) {
      delivered = true;
      continue;
    }
    // The mail is dropped here, because it is not put back into the waiting list.
    if (!WorthRetrying(status)) continue;
    p.gap = std::min(p.gap * 2, kMaxRetryGap);
    p.due = now + p.gap;
    waiting.push_back(std::move(p));
  }
  // Mails kept while these were tried (none today) stay as well.
  for (auto& p : mPending) waiting.push_back(std::move(p));
  mPending = std::move(waiting);
  // A late mail counts as a report, so it also starts the hour that BeginRun measures.
  if (delivered) lastReportTime = now;
  return delivered;
}

int32_t DaemonNotifier::SendNotificationMail(const std::string& message, MailKind kind,
                                             const MailSettingsBlock* record, std::string* reply) {
  // A record handed in by the caller takes precedence; otherwise the kind selects the stored
  // block, and with none stored the pointer stays null and is refused below.
  const MailSettingsBlock* block = record;
  if (!block) {
    if (kind == MailKind::kEmail && settings.haveEmailBlock) block = &settings.email;
    if (kind == MailKind::kTextMessage && settings.haveTextBlock) block = &settings.text;
  }
  if (!block || ValidateMailSettings(*block) != 0) {
    WriteLogMessage("Error. Email preferences are not valid\n");
    // Tells the user about the settings as well as returning the code. WorthRetrying rejects that
    // code, so Deliver does not keep the mail.
    NotifyInternalError(kSettingsInvalid);
    return kSettingsInvalid;
  }
  if (block->mMailMethod != kMailMethodMailer && block->mMailMethod != kMailMethodMailCommand) return 0;
  if (BlockRecipientsText(*block).empty()) return kNoRecipients;

  std::string folder;
  const std::string parent = workFolder.empty() ? MailScratchParentFolder() : workFolder;
  // Each mail gets a scratch folder of its own. Once it exists, every way out of this method has
  // to remove it.
  if (int error = CreateScratchFolder(parent, &folder); error != 0) {
    WriteLogMessage("Error building temporary mail notification file. Error: %d, fd: %d\n", kCannotCreateFile, -1);
    return kCannotCreateFile;
  }
  std::string text;
  int32_t status = BuildMailFile(message, mTexts, folder, &text);
  if (status != 0) {
    WriteLogMessage("Error building temporary mail notification file. Error: %d, fd: %d\n", status, -1);
    RemoveScratchFolder(folder);
    return status;
  }
  MailDeliveryOptions options;
  options.mailerPath = mailerPath;
  options.mailCommandPath = mailCommandPath;
  options.authorityFile = mailerAuthorityFile;
  options.connectSeconds = mailConnectSeconds;
  options.totalSeconds = mailTotalSeconds;
  options.waitMode = childWaitMode;
  if (block->mMailMethod == kMailMethodMailer) {
    // Only this route receives the reply pointer; the mail command leaves the caller's string
    // untouched.
    status = SendWithMailer(folder, *block, options, reply);
  } else {
    status = SendWithMailCommand(folder, *block, options);
  }
  RemoveScratchFolder(folder);
  return status;
}

// Returns 0 only when the script ran and exited with 0; Deliver answers anything else with a
// fallback notice.
int32_t DaemonNotifier::RunNotificationScript(const std::string& message, int32_t status, const std::string& volumes) {
  // The script path is stored in the email block, so that block is needed even when notification
  // by email is off.
  const std::string path =
      settings.haveEmailBlock ? FieldText(settings.email.mScriptPath, sizeof settings.email.mScriptPath) : std::string();
  // The cut falls between characters, so a multibyte character at the limit is not split.
  const std::string text = CutTextAtCharacter(message, kScriptMessageBytes);
  if (path.empty() || text.empty()) {
    WriteLogMessage("Not enough arguments to launch the notification script. Error: %d\n", kScriptRefused);
    return kScriptRefused;
  }
  // Checked before each launch, so a script changed since the last run is judged anew.
  const ScriptRefusal refusal = CheckUserScript(path);
  if (refusal != ScriptRefusal::kNone) {
    WriteLogMessage("Notification script refused (%s): %s\n", ScriptRefusalText(refusal),
                    EscapeLogText(path.c_str()).c_str());
    return kScriptRefused;
  }
  // The script's first argument: "0" for healthy, "1" from 7050 up, such as 7052 for an exceeded
  // threshold, and "2" for other codes, such as 7016.
  const char* statusArgument = status == kStatusOK ? "0" : status >= 7050 ? "1" : "2";
  std::vector<std::string> arguments = {statusArgument, text};
  // Left out when empty, as for healthy disks and internal errors, so the script gets two
  // arguments or three.
  if (!volumes.empty()) arguments.push_back(CutTextAtCharacter(volumes, kScriptMessageBytes));
  ToolRunOptions run;
  run.environment = NotifierChildEnvironment();
  run.mergeStandardError = true;
  // Zero or a negative setting becomes one second, so the script still runs under a deadline.
  run.deadlineSeconds = scriptSeconds > 0 ? scriptSeconds : 1;
  if (!childWaitMode.empty()) run.mode = childWaitMode.c_str();
  ToolRunResult result;
  RunToolProcess(path, arguments, std::move(run), &result);
  // One number for all endings: the start error, -1 for a timeout or an abnormal end, or else the
  // script's own exit status.
  int32_t outcome = 0;
  if (result.startError != 0) {
    outcome = result.startError;
  } else if (result.timedOut) {
    WriteLogMessage("Notification script did not end in time and was stopped: %s\n", EscapeLogText(path.c_str()).c_str());
    outcome = -1;
  } else if (!result.exitedNormally) {
    outcome = -1;
  } else {
    outcome = result.status;
  }
  if (outcome != 0) WriteLogMessage("Error launching the notification script: %d\n", outcome);
  return outcome;
}

// Lists the disk's mounted volumes, the disk itself first and then its partitions by number, with
// the first mount standing for each. Partitions that are not mounted or cannot be looked up are
// left out.
std::string DaemonNotifier::CopyDeviceVolumesString(const NotifiedDevice& device) {
  std::string list;
  const std::string separator = Text("CommaSep");
  for (const auto& name : DiskAndPartitions(device.bsdName)) {
    std::vector<MountTableEntry> mounts;
    if (FindDeviceMounts(name.c_str(), &mounts) != 0 || mounts.empty()) continue;
    const MountTableEntry& mount = mounts.front();
    std::string volume;
    // LastComponent would return an empty name for "/", so the root file system is called by its
    // label, or by a general text when it has none or the probe fails.
    if (mount.target == "/") {
      MediaProbeResult probe;
      if (ProbeMedia(name.c_str(), &probe) == 0 && !probe.label.empty()) volume = probe.label;
      else volume = Text("BootDiskDesc");
    } else {
      volume = LastComponent(mount.target);
    }
    if (!list.empty()) list += separator;
    list += volume;
  }
  // Keeps the volumes parameter of the message filled when nothing on the disk is mounted.
  if (list.empty()) list = Text("NotAvailable");
  return list;
}
