// How the daemon tells the user what its checks found and what went wrong inside it: an
// on-screen notice, an e-mail, the user's script and a text message, each when chosen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MailSettingsBlock.h"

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

 private:
  DaemonTextSource mTexts;
  double mRunStart = 0;
  bool mRunMayNotify = false;
  bool mInternalErrorGuard = false;
};
