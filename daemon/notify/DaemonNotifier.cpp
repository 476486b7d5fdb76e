#include "DaemonNotifier.h"

#include <utility>

DaemonNotifier::DaemonNotifier(DaemonTextSource texts) : mTexts(std::move(texts)) {}

void DaemonNotifier::BeginRun(double now) {
  mRunStart = now;
  mRunMayNotify = now > lastReportTime + 3600;
}

void DaemonNotifier::NotifyTestResult(const NotifiedDevice&, int32_t, int32_t, uint32_t, uint32_t) {}

bool DaemonNotifier::FinishRun() { return false; }

void DaemonNotifier::NotifyInternalError(int32_t) {}

int32_t DaemonNotifier::SendNotificationMail(const std::string&, MailKind, const MailSettingsBlock*, std::string*) {
  return 7016;
}
