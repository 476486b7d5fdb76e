// The headless host of the file tests operation.
#include "HeadlessFileTestsHost.h"

#include <functional>
#include <thread>

#include "FileTestsOperationClass.h"
#include "PlixFileTestsComm.h"
#include "ProcessTable.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "core/Log.h"

// Records what a file tests run reports and plays the main thread's part in that run. The
// progress, error and report callbacks store their values under mLock for the getters, while the
// two Post calls only queue an operation pointer. RunOperation starts Run on a worker thread, then
// alternates between turning the run loop and emptying that queue, so the report is built and
// closed on the calling thread. Records are not cleared between runs, so a host used again still
// holds the earlier ones.
bool HeadlessFileTestsHost::FileTestsServerRunning() {
  // The server this link started, by its process ID: a process that has ended but is not
  // yet collected does not run.
  const int32_t pid = mLink ? mLink->serverPid : 0;
  if (pid <= 0) return false;
  std::vector<ProcessEntry> processes;
  if (ReadProcessTable(&processes) != 0) return true;  // cannot tell: not taken for dead
  // The first entry with this process ID decides. State 'Z' is a zombie and 'X' a dead process, so
  // both give false, while a sleeping 'S' gives true.
  for (const ProcessEntry& p : processes)
    if (p.pid == pid) return p.state != 'Z' && p.state != 'X';
  return false;
}

void HeadlessFileTestsHost::ProgressPrimaryDescription(const std::string& text) {
  std::lock_guard<std::mutex> hold(mLock);
  mTexts.push_back(text);
}
void HeadlessFileTestsHost::ProgressSecondaryDescription(const std::string& text) {
  std::lock_guard<std::mutex> hold(mLock);
  mTexts.push_back(text);
}
void HeadlessFileTestsHost::PercentComplete(uint32_t percent) {
  std::lock_guard<std::mutex> hold(mLock);
  mPercents.push_back(percent);
}
void HeadlessFileTestsHost::ProgressIndeterminate(bool) {}

void HeadlessFileTestsHost::ReportAppError(int32_t appCode, int32_t osCode) {
  WriteLogMessage("File tests error (%ld, %ld)\n", static_cast<long>(appCode), static_cast<long>(osCode));
  std::lock_guard<std::mutex> hold(mLock);
  mErrors.push_back({appCode, osCode});
}

void HeadlessFileTestsHost::PostShowReportWindow(FileTestsOperationClass* operation) {
  std::lock_guard<std::mutex> hold(mLock);
  mPosted.push_back({Posted::kShowReport, operation});
}

void HeadlessFileTestsHost::PostKillOperation(FileTestsOperationClass* operation) {
  std::lock_guard<std::mutex> hold(mLock);
  mPosted.push_back({Posted::kKill, operation});
}

int32_t HeadlessFileTestsHost::ShowReportWindow(const FileTestsReportContents& contents) {
  std::lock_guard<std::mutex> hold(mLock);
  mShown = contents;
  mReportShown = true;
  return 0;
}

std::vector<std::pair<int32_t, int32_t>> HeadlessFileTestsHost::Errors() {
  std::lock_guard<std::mutex> hold(mLock);
  return mErrors;
}
std::vector<std::string> HeadlessFileTestsHost::ProgressTexts() {
  std::lock_guard<std::mutex> hold(mLock);
  return mTexts;
}
std::vector<uint32_t> HeadlessFileTestsHost::Percents() {
  std::lock_guard<std::mutex> hold(mLock);
  return mPercents;
}

HeadlessFileTestsHost::Outcome HeadlessFileTestsHost::RunOperation(FileTestsOperationClass* operation,
                                                                   DriveInfoClass* drive, int32_t closeValue,
                                                                   double maxSeconds,
                                                                   const std::function<void()>& between) {
  Outcome outcome;
  std::atomic<bool> returned{false};
  // Set before the worker starts: FileTestsCommCallback drops server messages while there is no
  // sink.
  SetFileTestingObject(operation);
  std::thread worker([&] {
    outcome.runResult = operation->Run(drive);
    returned = true;
  });
  const double deadline = MonotonicSeconds() + maxSeconds;
  // The kill notification and Run's return can come in either order, so the loop waits for both or
  // for the deadline.
  while (MonotonicSeconds() < deadline && !(outcome.ended && returned)) {
    RunLoopRunInMode(kRunLoopDefaultMode, 0.02, true);
    std::deque<std::pair<Posted, FileTestsOperationClass*>> posted;
    {
      std::lock_guard<std::mutex> hold(mLock);
      // The queue is taken under the lock and handled without it, because ShowReportWindow locks
      // mLock too and std::mutex cannot be locked twice by one thread.
      posted.swap(mPosted);
    }
    for (const auto& [what, op] : posted) {
      // An entry for another operation is dropped; its pointer is compared but not dereferenced.
      if (op != operation) continue;
      if (what == Posted::kShowReport) {
        operation->BuildReport();
        bool shown;
        {
          std::lock_guard<std::mutex> hold(mLock);
          shown = mReportShown;
        }
        outcome.reportShown = shown;
        if (shown) operation->ReportWindowClosed(closeValue);
      } else {
        outcome.ended = true;
      }
    }
    if (between) between();
  }
  // A run that has not returned by now is cancelled; its thread is always joined.
  if (!returned) operation->RequestCancel();
  worker.join();
  // The sink is cleared, and the close mode read, only once the worker has ended and can no longer
  // change the operation.
  SetFileTestingObject(nullptr);
  outcome.closeMode = operation->CloseMode();
  return outcome;
}
