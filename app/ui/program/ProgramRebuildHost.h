// The program's side of the two operations' host interfaces: the rebuild operation's host (and
// the rebuild server link's controller) and the application's part of the file tests host,
// served by the controller's windows: the progress toolbar in the main window, the report
// windows, the banners, the numbered alerts and the preview browser.
#pragma once
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileTestsHost.h"
#include "RebuildHost.h"
#include "directory/DirectoryViewRules.h"

class PlixAppController;
class ProgressToolbarController;
class ReportWindow;
class ProgramPreviewBrowser;

// Notifications of the rebuilds beside the Directory view's.
inline const QString kRebuildServerDisappearedNotification = QStringLiteral("RebuildServerDisappearedNotification");
inline const QString kHideMainWindowNotification = QStringLiteral("HideMainWindowNotification");
inline const QString kKillFileTestingOpNotification = QStringLiteral("KillFileTestingOpNotification");
inline const QString kPreviewQuittingNotification = QStringLiteral("ZPQuittingNotification");

class ProgramRebuildHost final : public RebuildHost {
 public:
  explicit ProgramRebuildHost(PlixAppController* controller);
  ~ProgramRebuildHost() override;

  // ServerCommController.
  RebuildLinkTarget* RebuilderObject() override;
  std::string CreateAppBundlePath() override;
  void RebuildOpFinished(const uint8_t* data, size_t length) override;
  bool UserRequestedCancel() override;
  DriveInfoClass* FindDriveByBSDName(const std::string& bsdName) override;
  bool PreviewDiskExists() override;

  // RebuildHost.
  bool UserRequestedSkip() override;
  void ClearSkipRequested() override;
  bool BootedFromDiscOrRecovery() override;
  bool BootDiskIsLocked() override;
  bool AppDiskIsLocked() override;
  bool DisallowReplacing() override;
  bool IsRebuildingDiskImage() override;
  std::string AppName() override;
  int32_t ShowNumberedAlert(int32_t number, const std::vector<std::string>& params) override;
  void ReportAppError(int32_t appCode, int32_t osCode) override;
  void Beep() override;
  void OrderMainWindowOut() override;
  void BringMainWindowToFront() override;
  void ShowApplicationBusy() override;
  void ShowProgressToolbar(bool shown) override;
  void ShowMajorStepNumbers() override;
  void BeginMajorStep(uint32_t minorSteps, const std::string& primary, const std::string* secondary) override;
  void AdvanceMajorSteps(uint32_t count) override;
  void CompleteMajorStep(int8_t how) override;
  void AllMajorStepsCompleted() override;
  uint32_t TotalMajorSteps() override;
  void SetPrimaryDescription(const std::string& text) override;
  void SetSecondaryDescription(const std::string& text) override;
  void SetIndeterminate(bool indeterminate) override;
  void AddMinorSteps(uint32_t count) override;
  void SetTotalMinorSteps(uint32_t count) override;
  void SetOperationCount(uint32_t count) override;
  void SetTool(Tool tool, ToolState state) override;
  void OpenReportWindow(const RebuildReportContents& contents) override;
  void CloseReportWindow() override;
  bool PlayCompletionSound() override;
  int32_t OpenPreviewBrowser(const std::string& previewBsdName, const std::string& originalBsdName) override;
  int32_t QuitPreviewBrowser() override;
  void SetOptimizationIndex(DriveInfoClass* drive, int32_t index) override;
  uint32_t ModifierFlags() override;
  void PostNotice(RebuildNotice notice, int64_t value) override;
  void LogLine(const std::string& line) override;

  // The open report window (main thread; null: none) and the type it was opened with.
  ReportWindow* reportWindow() const { return mReportWindow; }
  uint32_t reportType() const { return mReportType; }
  // What the open report window shows (null: none).
  MessageLogClass* reportLog() const { return mReportLog; }
  ReportDetailIndexClass* reportIndex() const { return mReportIndex; }
  const std::string& reportDiskName() const { return mReportDiskName; }
  // The rebuild's progress toolbar (null outside a rebuild).
  ProgressToolbarController* progressToolbar() const { return mProgress.get(); }

 private:
  PlixAppController* mController;
  std::unique_ptr<ProgressToolbarController> mProgress;
  bool mToolbarShown = false;
  ReportWindow* mReportWindow = nullptr;
  uint32_t mReportType = 0;
  MessageLogClass* mReportLog = nullptr;
  ReportDetailIndexClass* mReportIndex = nullptr;
  std::string mReportDiskName;
  std::unique_ptr<ProgramPreviewBrowser> mPreview;
};

// The application's part of the file tests host; the Files view serves the rest.
class ProgramFileTestsHost final : public FileTestsHost {
 public:
  explicit ProgramFileTestsHost(PlixAppController* controller);
  ~ProgramFileTestsHost() override;

  PlixFileTestsComm* FileTestsLink() override;
  bool FileTestsServerRunning() override;
  void ProgressPrimaryDescription(const std::string&) override {}
  void ProgressSecondaryDescription(const std::string&) override {}
  void PercentComplete(uint32_t) override {}
  void ProgressIndeterminate(bool) override {}
  void SetCancelToolEnabled(bool) override {}
  void SetSkipToolEnabled(bool) override {}
  void FileTestsReportFinished() override {}
  void FileTestsFinished(DriveInfoClass*) override {}
  void ReportAppError(int32_t appCode, int32_t osCode) override;
  void PostShowReportWindow(FileTestsOperationClass* operation) override;
  void PostKillOperation(FileTestsOperationClass* operation) override;
  int32_t ShowReportWindow(const FileTestsReportContents& contents) override;
  bool BootedFromDiscOrRecovery() override;
  int32_t OpenPreviewBrowser(const std::string& bsdName) override;
  int32_t QuitPreviewBrowser() override;
  int32_t ProcessPriority() override;
  void SetProcessPriority(int32_t priority) override;
  void MountIfNotMounted(DriveInfoClass* drive) override;

  ReportWindow* reportWindow() const { return mReportWindow; }
  // Closes the file tests' report window (main thread).
  void CloseReportWindow();

 private:
  PlixAppController* mController;
  ReportWindow* mReportWindow = nullptr;
  std::unique_ptr<ProgramPreviewBrowser> mPreview;
};

// Reports an application error with its two codes as its numbered alert (any thread).
void ReportProgramAppError(int32_t appCode, int32_t osCode, int32_t line, const char* param = nullptr);
