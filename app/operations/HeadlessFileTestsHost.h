// The file tests operation's host without windows, for tools and tests: progress, alerts
// and the report window are recorded; notifications posted to the main thread wait in a
// queue that the main thread delivers while it turns its run loop. RunOperation runs one
// operation the way the Files view does: the run on a thread of its own, the server's
// messages on the calling (main) thread, the report shown and closed with a given value.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FileTestsHost.h"

class HeadlessFileTestsHost final : public FileTestsHost {
 public:
  explicit HeadlessFileTestsHost(PlixFileTestsComm* link) : mLink(link) {}

  PlixFileTestsComm* FileTestsLink() override { return mLink; }
  bool FileTestsServerRunning() override;
  void ProgressPrimaryDescription(const std::string& text) override;
  void ProgressSecondaryDescription(const std::string& text) override;
  void PercentComplete(uint32_t percent) override;
  void ProgressIndeterminate(bool indeterminate) override;
  void SetCancelToolEnabled(bool) override {}
  void SetSkipToolEnabled(bool) override {}
  void FileTestsReportFinished() override {}
  void FileTestsFinished(DriveInfoClass*) override { mFinished = true; }
  void ReportAppError(int32_t appCode, int32_t osCode) override;
  void PostShowReportWindow(FileTestsOperationClass* operation) override;
  void PostKillOperation(FileTestsOperationClass* operation) override;
  int32_t ShowReportWindow(const FileTestsReportContents& contents) override;
  bool BootedFromDiscOrRecovery() override { return false; }
  int32_t OpenPreviewBrowser(const std::string&) override { return 0; }
  int32_t QuitPreviewBrowser() override { return 0; }
  int32_t ProcessPriority() override { return 0; }
  void SetProcessPriority(int32_t) override {}
  void MountIfNotMounted(DriveInfoClass*) override {}

  // What the run came to.
  struct Outcome {
    int32_t runResult = 0;   // FileTestsOperationClass::Run's result
    int32_t closeMode = 0;   // the operation's close mode when it ended
    bool ended = false;      // the kill notification came
    bool reportShown = false;
  };
  // Runs operation on a thread of its own against drive, turning this thread's run loop and
  // delivering what is posted; a report shown is closed with closeValue. between(), when
  // given, is called after each turn (a test's cancel or kill). Waits at most maxSeconds
  // (monotonic) for the kill notification. The operation is not deleted.
  Outcome RunOperation(FileTestsOperationClass* operation, DriveInfoClass* drive, int32_t closeValue,
                       double maxSeconds, const std::function<void()>& between = {});

  // Recorded.
  std::vector<std::pair<int32_t, int32_t>> Errors();
  std::vector<std::string> ProgressTexts();
  std::vector<uint32_t> Percents();
  bool Finished() const { return mFinished; }
  const FileTestsReportContents& ShownReport() const { return mShown; }

 private:
  enum class Posted { kShowReport, kKill };
  PlixFileTestsComm* mLink;
  std::mutex mLock;
  std::deque<std::pair<Posted, FileTestsOperationClass*>> mPosted;
  std::vector<std::pair<int32_t, int32_t>> mErrors;
  std::vector<std::string> mTexts;
  std::vector<uint32_t> mPercents;
  FileTestsReportContents mShown;
  bool mReportShown = false;
  std::atomic<bool> mFinished{false};
};
