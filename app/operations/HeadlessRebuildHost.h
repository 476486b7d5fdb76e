// The rebuild operation's host without windows, for the command-line client and the tests.
// Alerts are answered from a table given in advance (others with their default button);
// progress, notices, log lines and the report windows are recorded; a report window is
// answered at once by handing the planned decisions to the decision sink (the operation's
// queue): optionally Preview and Stop Preview, then Replace (or Repair) or Cancel, each with
// the window's refCon. The main report shown a second time is answered with Cancel.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RebuildHost.h"

class HeadlessRebuildHost final : public RebuildHost {
 public:
  // How the report window is answered.
  struct ReportAnswer {
    bool preview = false;  // press Preview (and then stop it) before deciding
    bool accept = true;    // the action button (Replace, Repair); else Cancel
  };

  HeadlessRebuildHost() = default;

  // Where a report window's decisions go: the decision's id ('Prvw', 'StPr', 'DoIt', 'Ccel')
  // and the window's refCon; false when it could not be queued.
  using DecisionSink = std::function<bool(uint32_t id, const std::vector<uint8_t>& refCon)>;

  // Set-up, before the operation runs.
  void SetOperation(RebuildLinkTarget* target) { mTarget = target; }
  void SetDecisionSink(DecisionSink sink) { mDecisionSink = std::move(sink); }
  void SetAlertAnswer(int32_t number, int32_t answer);
  void SetReportAnswer(ReportAnswer answer) { mReportAnswer = answer; }
  void SetAppBundlePath(std::string path) { mBundlePath = std::move(path); }
  void AddDrive(DriveInfoClass* drive) { mDrives.push_back(drive); }
  void SetPreviewDiskQuery(std::function<bool()> query) { mPreviewDiskQuery = std::move(query); }
  void SetModifierFlags(uint32_t flags) { mModifiers = flags; }
  void SetBootedFromDiscOrRecovery(bool value) { mBootedFromDisc = value; }
  void SetDisallowReplacing(bool value) { mDisallowReplacing = value; }
  void SetRebuildingDiskImage(bool value) { mDiskImage = value; }
  // The user's Cancel and Skip tools (any thread).
  void RequestCancel() { mCancel = true; }
  void RequestSkip() { mSkip = true; }
  // The user presses Cancel the moment the progress shows that primary or secondary text.
  void SetCancelOnText(std::string text);
  // Also asked whenever the operation asks for the user's cancel (a signal's flag); any thread.
  void SetCancelQuery(std::function<bool()> query) { mCancelQuery = std::move(query); }
  // Told every event as it is recorded, and each secondary text a major step begins with
  // ("secondary: ..."), after the host's lock is let go. Set before the operation runs.
  void SetEventListener(std::function<void(const std::string&)> listener) { mListener = std::move(listener); }
  // Shows the preview browser in place of recording it: the preview disk and the locked
  // original beside it (empty: none); 0 or a status. Runs on the operation's thread.
  using PreviewBrowser = std::function<int32_t(const std::string& previewBsdName, const std::string& originalBsdName)>;
  void SetPreviewBrowser(PreviewBrowser browser) { mPreviewBrowser = std::move(browser); }

  // ServerCommController.
  RebuildLinkTarget* RebuilderObject() override { return mTarget; }
  std::string CreateAppBundlePath() override { return mBundlePath; }
  void RebuildOpFinished(const uint8_t* data, size_t length) override;
  bool UserRequestedCancel() override { return mCancel || (mCancelQuery && mCancelQuery()); }
  DriveInfoClass* FindDriveByBSDName(const std::string& bsdName) override;
  bool PreviewDiskExists() override { return mPreviewDiskQuery ? mPreviewDiskQuery() : false; }

  // RebuildHost.
  bool UserRequestedSkip() override { return mSkip; }
  void ClearSkipRequested() override { mSkip = false; }
  bool BootedFromDiscOrRecovery() override { return mBootedFromDisc; }
  bool BootDiskIsLocked() override { return false; }
  bool AppDiskIsLocked() override { return false; }
  bool DisallowReplacing() override { return mDisallowReplacing; }
  bool IsRebuildingDiskImage() override { return mDiskImage; }
  std::string AppName() override { return "Brindlewick"; }
  int32_t ShowNumberedAlert(int32_t number, const std::vector<std::string>& params) override;
  void ReportAppError(int32_t appCode, int32_t osCode) override;
  void Beep() override { Record("beep"); }
  void OrderMainWindowOut() override {}
  void BringMainWindowToFront() override {}
  void ShowApplicationBusy() override { Record("busy"); }
  void ShowProgressToolbar(bool) override {}
  void ShowMajorStepNumbers() override {}
  void BeginMajorStep(uint32_t minorSteps, const std::string& primary, const std::string* secondary) override;
  void AdvanceMajorSteps(uint32_t count) override;
  void CompleteMajorStep(int8_t how) override;
  void AllMajorStepsCompleted() override { Record("all steps done"); }
  uint32_t TotalMajorSteps() override { return mTotalMajorSteps; }
  void SetPrimaryDescription(const std::string& text) override;
  void SetSecondaryDescription(const std::string& text) override;
  void SetIndeterminate(bool indeterminate) override;
  void AddMinorSteps(uint32_t count) override;
  void SetTotalMinorSteps(uint32_t count) override;
  void SetOperationCount(uint32_t count) override;
  void SetTool(Tool tool, ToolState state) override;
  void OpenReportWindow(const RebuildReportContents& contents) override;
  void CloseReportWindow() override { Record("report closed"); }
  bool PlayCompletionSound() override { return false; }
  int32_t OpenPreviewBrowser(const std::string& previewBsdName, const std::string& originalBsdName) override;
  int32_t QuitPreviewBrowser() override;
  void SetOptimizationIndex(DriveInfoClass* drive, int32_t index) override;
  uint32_t ModifierFlags() override { return mModifiers; }
  void PostNotice(RebuildNotice notice, int64_t value) override;
  void LogLine(const std::string& line) override { Record("log: " + line); }

  // What happened, in order, one line each ("alert 2508 -> 1000", "primary: ...", ...).
  std::vector<std::string> Events();
  std::vector<std::pair<int32_t, int32_t>> AppErrors();
  std::vector<RebuildReportContents> ShownReports();
  std::vector<std::pair<RebuildNotice, int64_t>> Notices();
  std::string PrimaryText();
  std::string SecondaryText();
  // Whether the server's end-of-rebuild record came, and its bytes.
  bool OpFinished() const { return mOpFinished; }
  std::vector<uint8_t> OpFinishedRecord();
  bool CancelToolHidden() const { return mCancelHidden; }

 private:
  void Record(const std::string& event);
  // The listener told of an event (called without the lock held).
  void Tell(const std::string& event) {
    if (mListener) mListener(event);
  }
  // With mLock held: the cancel asked for on that text.
  void CancelOnTextLocked(const std::string& text);
  bool PostDecision(uint32_t id, const std::vector<uint8_t>& refCon);

  RebuildLinkTarget* mTarget = nullptr;
  DecisionSink mDecisionSink;
  std::string mBundlePath;
  std::vector<DriveInfoClass*> mDrives;
  std::function<bool()> mPreviewDiskQuery;
  std::function<bool()> mCancelQuery;
  std::function<void(const std::string&)> mListener;
  PreviewBrowser mPreviewBrowser;
  std::map<int32_t, int32_t> mAlertAnswers;
  ReportAnswer mReportAnswer;
  std::atomic<uint32_t> mModifiers{0};
  std::atomic<bool> mBootedFromDisc{false}, mDisallowReplacing{false}, mDiskImage{false};
  std::atomic<bool> mCancel{false}, mSkip{false}, mOpFinished{false}, mCancelHidden{false};
  std::atomic<uint32_t> mTotalMajorSteps{0};
  std::atomic<bool> mMainReportShown{false};

  std::mutex mLock;  // guards what follows
  std::vector<std::string> mEvents;
  std::vector<std::pair<int32_t, int32_t>> mAppErrors;
  std::vector<RebuildReportContents> mReports;
  std::vector<std::pair<RebuildNotice, int64_t>> mNotices;
  std::vector<uint8_t> mFinishRecord;
  std::string mCancelOnText;
  std::string mPrimary, mSecondary;
};
