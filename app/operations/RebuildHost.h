// Everything the rebuild operation reaches outside itself, as one interface: the application
// controller's queries and its end-of-rebuild call, the numbered alerts (answered by the
// host), the main window, the progress toolbar, the report windows, the completion sound,
// the preview browser, the drive list, the directory optimization index and the modifier
// keys. The application implements it with its windows; a headless host serves the
// command-line client and the tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "RebuildLinkTarget.h"

class DriveInfoClass;
class MessageLogClass;
class ReportDetailIndexClass;

// Modifier keys held when the user acted, as the operation asks about them.
inline constexpr uint32_t kModifierControl = 0x40000;
inline constexpr uint32_t kModifierOption = 0x80000;

// What a report window shows and offers. The window hands its decision back to the
// operation's queue with the refCon it was given ('DoIt', 'Ccel', 'Prvw', 'StPr').
struct RebuildReportContents {
  // 1: the rebuild's report (Replace, Preview, Cancel); 2: a repair report (Repair, Cancel).
  uint32_t reportType = 0;
  std::string diskName;
  std::string bsdName;
  std::string actionTitle;  // "Replace" or "Repair"
  bool actionEnabled = false;
  // Why a rebuild's report does not offer Replace, in words; empty when it does.
  std::string replaceRefusal;
  bool previewShown = false;
  bool previewEnabled = false;
  bool cancelShown = true;
  // The summary is filled into sentences through the report item templates where it is shown:
  // these report items in order (the first names the disk), what the log's records count, the
  // drive information, then the time and version lines.
  std::vector<uint32_t> summaryItems;
  // The argument of the second summary item (the megabytes a safe copy needs); empty: the
  // disk's name.
  std::string summarySecondArgument;
  // The drive information's arguments ::1 to ::9 (reportcatalog::kDriveInformation); empty: no drive information.
  // ::7 and ::9 are taken from the system and the disk.
  std::vector<std::string> driveInfoArguments;
  // When the report was put together (seconds since 1970); 0: no time line.
  int64_t reportTime = 0;
  // Shown when the details list is empty; empty: none.
  std::string emptyDetailsText;
  MessageLogClass* log = nullptr;
  ReportDetailIndexClass* index = nullptr;
  // The record the window returns with the user's decision.
  std::vector<uint8_t> refCon;
};

// A notification the operation posts for the rest of the application.
enum class RebuildNotice {
  kIOErrorCount,            // value: the server's count of input/output errors
  kVMThrashing,             // the system is paging heavily
  kHideBanner,              // the main window's banner goes away
  kHideMainWindow,          // the report took the screen
  kServerDisappeared,       // the rebuild server died; no 'RebC' was sent
};

class RebuildHost : public ServerCommController {
 public:
  ~RebuildHost() override = default;

  // The controller's queries (any thread).
  virtual bool UserRequestedSkip() = 0;
  virtual void ClearSkipRequested() = 0;
  virtual bool BootedFromDiscOrRecovery() = 0;
  virtual bool BootDiskIsLocked() = 0;
  virtual bool AppDiskIsLocked() = 0;
  virtual bool DisallowReplacing() = 0;
  virtual bool IsRebuildingDiskImage() = 0;
  virtual std::string AppName() = 0;

  // A numbered alert with its "::n" parameters; the button's answer (1000 the default,
  // 1001 the second, -1 none could be shown). Any thread; blocks until answered.
  virtual int32_t ShowNumberedAlert(int32_t number, const std::vector<std::string>& params) = 0;
  // An application error reported to the user as its numbered alert.
  virtual void ReportAppError(int32_t appCode, int32_t osCode) = 0;
  virtual void Beep() = 0;

  // The main window.
  virtual void OrderMainWindowOut() = 0;
  virtual void BringMainWindowToFront() = 0;
  virtual void ShowApplicationBusy() = 0;

  // The progress toolbar.
  virtual void ShowProgressToolbar(bool shown) = 0;
  virtual void ShowMajorStepNumbers() = 0;
  // Begins the next major step with that many minor steps and its descriptions (a null
  // secondary leaves it as it is).
  virtual void BeginMajorStep(uint32_t minorSteps, const std::string& primary, const std::string* secondary) = 0;
  virtual void AdvanceMajorSteps(uint32_t count) = 0;
  virtual void CompleteMajorStep(int8_t how) = 0;
  virtual void AllMajorStepsCompleted() = 0;
  virtual uint32_t TotalMajorSteps() = 0;
  virtual void SetPrimaryDescription(const std::string& text) = 0;
  virtual void SetSecondaryDescription(const std::string& text) = 0;
  virtual void SetIndeterminate(bool indeterminate) = 0;
  virtual void AddMinorSteps(uint32_t count) = 0;
  virtual void SetTotalMinorSteps(uint32_t count) = 0;
  virtual void SetOperationCount(uint32_t count) = 0;
  enum class Tool { kCancel, kSkip };
  enum class ToolState { kHidden, kDisabled, kEnabled };
  virtual void SetTool(Tool tool, ToolState state) = 0;

  // The report window (main thread): opened with what it shows, closed when the decision is
  // handled or the operation ends.
  virtual void OpenReportWindow(const RebuildReportContents& contents) = 0;
  virtual void CloseReportWindow() = 0;

  // The completion sound (false when it could not be played).
  virtual bool PlayCompletionSound() = 0;

  // The preview browser: started on the preview disk and, when given, the locked original
  // beside it; quit. 0 or a status.
  virtual int32_t OpenPreviewBrowser(const std::string& previewBsdName, const std::string& originalBsdName) = 0;
  virtual int32_t QuitPreviewBrowser() = 0;

  // The drive's directory optimization index after a replacement.
  virtual void SetOptimizationIndex(DriveInfoClass* drive, int32_t index) = 0;

  // The modifier keys held now (kModifierControl, kModifierOption).
  virtual uint32_t ModifierFlags() = 0;

  virtual void PostNotice(RebuildNotice notice, int64_t value) = 0;

  // A line of the application's log.
  virtual void LogLine(const std::string& line) = 0;
};
