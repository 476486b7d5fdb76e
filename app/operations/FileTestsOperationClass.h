// One run of the Files tool against one mounted volume: the file checks, the permission
// repair, or both. The operation sends 'strt' to the file tests server, waits on its own
// thread until the server reports 'done', the user cancels or the server is gone, turns the
// server's progress into the Files view's progress and its report messages into records of
// a report log, and has the report window built and shown at the end. It ends (the kill
// notification) when its report window closes, when the user cancels or when an error is
// reported; whoever deletes it then is told through the completion callback.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileTestsHost.h"
#include "FileTestsReportDecoder.h"
#include "PlixFileTestsComm.h"
#include "app/core/PlixOperation.h"
#include "core/StatusCodes.h"

class DriveInfoClass;
class MessageLogClass;
class ReportDetailIndexClass;

// Statuses of the operation.
inline constexpr int32_t kFTOpenReportErr = 2900;
inline constexpr int32_t kFTNameConversionErr = 2901;
inline constexpr int32_t kFTNoLinkErr = 2902;
inline constexpr int32_t kFTBuildReportErr = 2903;
inline constexpr int32_t kFTQuitPreviewErr = 2905;

class FileTestsOperationClass final : public PlixOperationAbstractClass, public FileTestsMessageSink {
 public:
  FileTestsOperationClass(FileTestsHost* host, bool repairPermissions, bool checkFiles);
  ~FileTestsOperationClass() override;

  // The whole run on the file-test thread; param is the DriveInfoClass to test.
  int32_t Run(void* param) override;
  // The operation takes no queued messages.
  void HandleMessage(int32_t, uint32_t, const void*) override {}

  // The server's messages, on the main thread (through the link's callback).
  void HandleProgressMessage(uint32_t code, uint32_t kind, uint32_t value) override;
  void HandleReportMessage(const std::vector<uint8_t>& message) override;
  void HandleDone(const std::vector<uint8_t>& message) override;

  // Opens an empty report log and details index (Run does this first; a previous report is
  // disposed of).
  StatusCode OpenReport();
  // The Files view's Cancel tool (any thread).
  void RequestCancel();
  // Main thread, on the show-report notification: builds the details index and shows the
  // report window.
  void BuildReport();
  // Main thread: the report window closed with value.
  void ReportWindowClosed(int32_t value);
  void LaunchPreview();
  void QuitPreview();

  // How the operation ended: 0, -128 (cancel), the report window's value, or an error code.
  int32_t CloseMode() const { return mCloseMode.load(); }
  bool EndPosted() const { return mEndPosted.load(); }
  // The report, for the report window and tests (main thread, once the run is over).
  MessageLogClass* ReportLog() { return mLog.get(); }
  ReportDetailIndexClass* DetailIndex() { return mIndex.get(); }
  uint32_t IndexEntryCount() const { return mIndexEntryCount; }

  // Waits of the run, in the run-loop clock's pace seconds: how often the server is looked
  // for, and the grace a cancelled server has to answer.
  static constexpr double kServerCheckSeconds = 900.0 / 60.0;
  static constexpr double kStopGraceSeconds = 900.0 / 60.0;
  static constexpr uint32_t kItemThreshold = 100000;
  static constexpr uint32_t kMaxDepthReported = 100;

 private:
  int32_t RunTests(DriveInfoClass* drive, int32_t* outCode);
  // The error report: an alert unless a code is -128; close mode; the kill notification.
  void ReportError(int32_t appCode, int32_t osCode);
  void PostKillNotification();
  // One report message, decoded, while the log lock is held.
  void RecordReport(const DecodedReport& report);
  void AppendDisplayPath(const std::string& parent);
  // Whether the item at relativePath under the base path is a folder; errno on failure.
  int ExamineItem(const DecodedReport& report, const std::string& item, bool* isFolder);
  void AppendPermissionsText(const std::string& chunk);
  StatusCode BuildDetailIndex();
  StatusCode IndexRecordsOfCode(uint32_t code, std::vector<uint8_t>& buffer, bool* full);
  void WriteLinksClosingRecord();

  FileTestsHost* mHost;
  DriveInfoClass* mDrive = nullptr;
  std::string mDiskName;
  int32_t mSavedPriority = 0;
  const bool mRepairPermissions;
  const bool mCheckFiles;
  std::atomic<bool> mDone{false};
  std::atomic<int32_t> mDoneStatus{0};
  std::atomic<bool> mEndPosted{false};
  std::atomic<int32_t> mCloseMode{0};
  std::atomic<bool> mCancelRequested{false};
  // An error the server reported with 'done', shown after the report of what was found.
  std::atomic<int32_t> mPendingError{0};
  std::atomic<bool> mErrorReported{false};
  bool mIndeterminate = false;
  uint32_t mLastPercent = 0;

  // The report, written on the main thread and built on the file-test thread.
  std::mutex mLogLock;
  std::unique_ptr<MessageLogClass> mLog;
  std::unique_ptr<ReportDetailIndexClass> mIndex;
  uint32_t mIndexEntryCount = 0;
  uint8_t mResourceCountMessages = 0;
  uint64_t mResourceTotal = 0;
  std::string mPermissionsText;
  bool mHavePermissionsText = false;
  uint8_t mLinksState = 0;

  std::mutex mWaitLock;
  std::condition_variable mWake;
};
