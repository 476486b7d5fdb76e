// How the daemon tells the user what its checks found and what went wrong inside it: an
// on-screen notice, an e-mail, the user's script and a text message, each when chosen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/MailSettingsBlock.h"

// A localized text of the daemon's table with its "::1".."::9" markers filled by params, or
// nullopt when the table has no template for the key.
using DaemonTextSource =
    std::function<std::optional<std::string>(const std::string& key, const std::vector<std::string>& params)>;

enum class MailKind { kEmail, kTextMessage };

// The disk a check was about.
struct NotifiedDevice {
  std::string bsdName;  // "sda", "nvme0n1"
  std::string model;    // empty when unknown
  std::string serial;
};

struct DaemonNotifierSettings {
  bool notifyByAlert = false;
  bool notifyByEmail = false;
  bool notifyByScript = false;
  bool notifyByText = false;
  bool alwaysNotify = false;
  bool haveEmailBlock = false;
  bool haveTextBlock = false;
  MailSettingsBlock email{};
  MailSettingsBlock text{};
};

class DaemonNotifier {
 public:
  explicit DaemonNotifier(DaemonTextSource texts);

  DaemonNotifierSettings settings;
  // Seconds since the epoch of the last notification delivered.
  double lastReportTime = 0;
  // Set while a request of the application is being served: no internal-error notice then.
  bool requestRunning = false;

  // A scheduled run: BeginRun decides once whether the hour since the last report has passed;
  // NotifyTestResult tells of one disk's result within the run; FinishRun sends what is still
  // due and answers true when something was delivered (lastReportTime is then now).
  void BeginRun(double now);
  void NotifyTestResult(const NotifiedDevice& device, int32_t status, int32_t temperature,
                        uint32_t originallyAvailable, uint32_t useAttempts);
  bool FinishRun();

  void NotifyInternalError(int32_t code);

  // Sends message by e-mail or text message with the daemon's settings, or with record when it
  // is given (a test mail). reply, when given, gets the mail program's result text. 0 when sent.
  int32_t SendNotificationMail(const std::string& message, MailKind kind, const MailSettingsBlock* record,
                               std::string* reply);

  // A mail or text message of a notification that could not go out is kept and tried again,
  // with growing gaps, until the next scheduled run (BeginRun drops what is left). The run
  // loop calls RetryPending when NextRetryTime (0 when nothing waits) has come; it answers
  // true when something was delivered, and lastReportTime is then now.
  bool RetryPending(double now);
  double NextRetryTime() const;

  // The volumes of the disk's mounted file systems, for the messages: the last component of
  // each mount point ("Backup"), the root file system by its label.
  std::string CopyDeviceVolumesString(const NotifiedDevice& device);
  // Runs the user's notification script with the status argument ("0" all OK, "1" a disk
  // problem, "2" anything else), the message and the volume list when not empty. 0 when it
  // ran and exited with 0.
  int32_t RunNotificationScript(const std::string& message, int32_t status, const std::string& volumes);

  // Where the mail program is: the bundle's Contents/Helpers/Mailer; set by the daemon.
  std::string mailerPath;
  // The system's mail command, for settings that ask for it.
  std::string mailCommandPath = "/usr/bin/mail";
  // An authority file the mail server's certificate is checked against instead of the
  // system's (tests only).
  std::string mailerAuthorityFile;
  // Bounds of one mail (the connection, the whole send) and of the user's script, in seconds.
  double mailConnectSeconds = 30;
  double mailTotalSeconds = 120;
  double scriptSeconds = 60;
  // The run-loop mode the notifier's waits for the mail program, the mail command and the
  // script turn in (the daemon's child-wait mode, so that port requests wait meanwhile);
  // empty: the default mode.
  std::string childWaitMode;
  // The folder under which each mail gets a private folder; empty: the daemon's runtime folder.
  std::string workFolder;
  // The first gap before a failed mail is tried again; each further one is twice as long.
  double retryFirstGapSeconds = 300;
  // Seconds since the epoch now; the system clock unless set.
  std::function<double()> clock;

 private:
  DaemonTextSource mTexts;
  double mRunStart = 0;
  bool mRunMayNotify = false;
  bool mInternalErrorGuard = false;

  struct PendingMail {
    MailKind kind;
    std::string message;
    double due;
    double gap;
  };
  std::vector<PendingMail> mPending;
  bool mRunDelivered = false;
  bool mRunToldProblem = false;
  std::vector<std::string> mHealthyMessages;

  double Now() const;
  std::string Text(const std::string& key, const std::vector<std::string>& params = {}) const;
  bool ShowNotice(const std::string& title, const std::string& message, bool critical, int expirySeconds);
  bool Deliver(const std::string& title, const std::string& message, bool critical, int expirySeconds,
               int32_t scriptStatus, const std::string& volumes);
  void KeepForRetry(MailKind kind, const std::string& message);
};
