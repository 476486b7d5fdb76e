/*
 * Runs the external reader for one disk and sorts the way it ended into a reading. Reading and
 * enabling share one launcher, which goes through pkexec when the link asks for it and the process
 * is not already root. A late or standby reader means not responding, a failed one leaves the
 * default kUnsupported, and otherwise the output goes to ParseSmartReport.
 */
#include "SmartReaderLink.h"

#include "BoundedChild.h"
#include "DaemonLog.h"
#include "ProcessSelf.h"

namespace {

constexpr char kPkexec[] = "/usr/bin/pkexec";

BoundedChildResult RunReader(const SmartReaderLink& link, const char* verb, const std::string& name) {
  // Collects readers that earlier calls left behind before another one is started.
  ReapLeftChildren();
  if (link.throughPkexec && !RunsAsRoot())
    return RunBoundedChild(kPkexec, {link.readerPath, verb, name}, link.deadlineSeconds, kSmartReportMaxBytes, {},
                           link.keepWaiting);
  return RunBoundedChild(link.readerPath, {verb, name}, link.deadlineSeconds, kSmartReportMaxBytes, {}, link.keepWaiting);
}

}  // namespace

SmartReading SmartReaderLink::Read(const std::string& name) const {
  SmartReading reading;
  BoundedChildResult run = RunReader(*this, "read", name);
  if (!run.started) {
    DaemonLog("The disk reader could not be started (%d).\n", run.startError);
    return reading;
  }
  if (run.timedOut) {
    DaemonLog("The disk reader for %s did not end in time; it is left behind.\n", LogSafe(name).c_str());
    reading.outcome = SmartReading::kNotResponding;
    return reading;
  }
  if (run.exited && (run.status == kSmartStandbyStatus || run.status == kSmartReaderTimedOut)) {
    reading.outcome = SmartReading::kNotResponding;
    return reading;
  }
  if (!run.exited || run.status == kSmartReaderRefused || run.status == kSmartReaderNoTool || run.truncated) {
    DaemonLog("The disk reader for %s failed (status %d%s).\n", LogSafe(name).c_str(), run.status,
              run.truncated ? ", output too long" : "");
    return reading;
  }
  // Other nonzero statuses still get here, because smartctl sets exit bits for disk problems even
  // when its report is complete.
  reading = ParseSmartReport(run.output);
  if (reading.outcome != SmartReading::kRead)
    DaemonLog("The disk reader for %s gave no usable report (status %d).\n", LogSafe(name).c_str(), run.status);
  return reading;
}

bool SmartReaderLink::Enable(const std::string& name) const {
  BoundedChildResult run = RunReader(*this, "enable", name);
  return run.started && run.exited && run.status == 0;
}
