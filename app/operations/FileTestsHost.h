// Everything the file tests operation needs from outside itself, as one interface: the link
// to the file tests server and whether that server still runs, the Files view's progress and
// tools, the application's error report, the notifications it posts to the main thread, the
// report window, the preview browser, the process priority and the remount of a volume.
// The application implements it with its windows; a headless host serves tools and tests.
#pragma once
#include <cstdint>
#include <string>

struct PlixFileTestsComm;
class DriveInfoClass;
class FileTestsOperationClass;
class MessageLogClass;
class ReportDetailIndexClass;

// What the report window is given to show.
struct FileTestsReportContents {
  std::string diskName;
  std::string bsdName;
  std::string mountPath;
  // The heading's report item: 7400 with the file checks, 7401 for the permission repair alone.
  uint32_t headingItem = 0;
  // "Time: ..." and, when known, "Brindlewick Version: ..." lines.
  std::string headerLines;
  MessageLogClass* log = nullptr;
  ReportDetailIndexClass* index = nullptr;
  bool logHasRecords = false;
};

class FileTestsHost {
 public:
  virtual ~FileTestsHost() = default;

  // The link to the file tests server (null: none). Any thread.
  virtual PlixFileTestsComm* FileTestsLink() = 0;
  // Whether the server process the application started still runs. Any thread.
  virtual bool FileTestsServerRunning() = 0;

  // The Files view (main thread).
  virtual void ProgressPrimaryDescription(const std::string& text) = 0;
  virtual void ProgressSecondaryDescription(const std::string& text) = 0;
  virtual void PercentComplete(uint32_t percent) = 0;
  virtual void ProgressIndeterminate(bool indeterminate) = 0;
  virtual void SetCancelToolEnabled(bool enabled) = 0;
  virtual void SetSkipToolEnabled(bool enabled) = 0;
  virtual void FileTestsReportFinished() = 0;
  // The completion callback: the operation is gone (main thread).
  virtual void FileTestsFinished(DriveInfoClass* drive) = 0;

  // The application's report of an "App Error" with its two codes, as a numbered alert.
  // Any thread.
  virtual void ReportAppError(int32_t appCode, int32_t osCode) = 0;

  // Posted to the main thread without waiting: build and show the report
  // (FileTestsOperationClass::BuildReport), and delete the operation. Any thread.
  virtual void PostShowReportWindow(FileTestsOperationClass* operation) = 0;
  virtual void PostKillOperation(FileTestsOperationClass* operation) = 0;

  // The report window (main thread): shows the report; 0 or a status.
  virtual int32_t ShowReportWindow(const FileTestsReportContents& contents) = 0;
  // Whether the application was started from its boot disc or a recovery system.
  virtual bool BootedFromDiscOrRecovery() = 0;

  // The preview browser (main thread): opened on a volume by its kernel name (empty: none),
  // or quit. 0 or an application error code.
  virtual int32_t OpenPreviewBrowser(const std::string& bsdName) = 0;
  virtual int32_t QuitPreviewBrowser() = 0;

  // The process priority (changes the system refuses are ignored).
  virtual int32_t ProcessPriority() = 0;
  virtual void SetProcessPriority(int32_t priority) = 0;

  // Mounts the drive's volume again when it is no longer mounted.
  virtual void MountIfNotMounted(DriveInfoClass* drive) = 0;
};
