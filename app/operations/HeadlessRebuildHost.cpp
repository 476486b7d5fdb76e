// The rebuild operation's host without windows.
#include "HeadlessRebuildHost.h"

#include "DriveInfoClass.h"
#include "core/StatusCodes.h"
#include "RebuildSteps.h"

namespace {

// Answers the rebuild operation's questions from values set beforehand and turns its calls into
// lines of text. The usual path changes state and appends the line under mLock, lets the lock go
// and then tells the listener, so a listener may itself call Events or PrimaryText without a
// deadlock. A progress text equal to the preset one raises mCancel, which the operation reads
// through UserRequestedCancel. OpenReportWindow does not wait for anyone: before it returns, it
// has passed its answer to the decision sink through PostDecision.
std::string ToolName(RebuildHost::Tool tool) { return tool == RebuildHost::Tool::kCancel ? "cancel" : "skip"; }
std::string StateName(RebuildHost::ToolState state) {
  switch (state) {
    case RebuildHost::ToolState::kHidden: return "hidden";
    case RebuildHost::ToolState::kDisabled: return "disabled";
    case RebuildHost::ToolState::kEnabled: return "enabled";
  }
  return "?";
}
}  // namespace

// The event is stored before the listener hears of it, so Events called from the listener already
// includes it. With several threads recording, the listener may hear events in another order than
// the list keeps.
void HeadlessRebuildHost::Record(const std::string& event) {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mEvents.push_back(event);
  }
  Tell(event);
}

void HeadlessRebuildHost::SetAlertAnswer(int32_t number, int32_t answer) {
  std::lock_guard<std::mutex> hold(mLock);
  mAlertAnswers[number] = answer;
}

void HeadlessRebuildHost::RebuildOpFinished(const uint8_t* data, size_t length) {
  {
    std::lock_guard<std::mutex> hold(mLock);
    // Null data gives an empty record whatever length says, because the range then runs from null
    // to null.
    mFinishRecord.assign(data, data + (data ? length : 0));
    mEvents.push_back("op finished");
  }
  // Raised after the bytes are stored, so whoever sees OpFinished true can fetch the complete
  // record.
  mOpFinished = true;
  Tell("op finished");
}

DriveInfoClass* HeadlessRebuildHost::FindDriveByBSDName(const std::string& bsdName) {
  // Null entries are skipped, and of two drives with the same name the one added first is found.
  for (DriveInfoClass* drive : mDrives)
    if (drive && drive->BSDName() == bsdName) return drive;
  return nullptr;
}

int32_t HeadlessRebuildHost::ShowNumberedAlert(int32_t number, const std::vector<std::string>& params) {
  // An alert without an entry in the table gets 1000. For example, alert 12 with the parameter
  // "Disk" and a table answer of 1001 is recorded as "alert 12 [Disk] -> 1001".
  int32_t answer = 1000;
  std::string line = "alert " + std::to_string(number);
  {
    std::lock_guard<std::mutex> hold(mLock);
    const auto found = mAlertAnswers.find(number);
    if (found != mAlertAnswers.end()) answer = found->second;
    for (const std::string& p : params) line += " [" + p + "]";
    line += " -> " + std::to_string(answer);
    mEvents.push_back(line);
  }
  Tell(line);
  return answer;
}

void HeadlessRebuildHost::ReportAppError(int32_t appCode, int32_t osCode) {
  const std::string line = "app error " + std::to_string(appCode) + " " + std::to_string(osCode);
  {
    std::lock_guard<std::mutex> hold(mLock);
    mAppErrors.emplace_back(appCode, osCode);
    mEvents.push_back(line);
  }
  Tell(line);
}

void HeadlessRebuildHost::SetCancelOnText(std::string text) {
  std::lock_guard<std::mutex> hold(mLock);
  mCancelOnText = std::move(text);
}

void HeadlessRebuildHost::CancelOnTextLocked(const std::string& text) {
  // The whole text must match. An empty trigger means none is set, so an empty progress text
  // cannot cancel. Nothing in this class lowers mCancel again.
  if (!mCancelOnText.empty() && text == mCancelOnText) mCancel = true;
}

void HeadlessRebuildHost::BeginMajorStep(uint32_t minorSteps, const std::string& primary,
                                         const std::string* secondary) {
  const std::string line = "step " + std::to_string(minorSteps) + ": " + primary;
  {
    std::lock_guard<std::mutex> hold(mLock);
    mPrimary = primary;
    // A null secondary keeps the text of the step before, whereas an empty string replaces it.
    if (secondary) mSecondary = *secondary;
    CancelOnTextLocked(primary);
    if (secondary) CancelOnTextLocked(*secondary);
    mEvents.push_back(line);
  }
  Tell(line);
  if (secondary) Tell("secondary: " + *secondary);
}

void HeadlessRebuildHost::AdvanceMajorSteps(uint32_t count) { Record("advance " + std::to_string(count)); }

// The int8_t is promoted to int by std::to_string, so -1 is recorded as "step done -1" and not as
// a character.
void HeadlessRebuildHost::CompleteMajorStep(int8_t how) { Record("step done " + std::to_string(how)); }

void HeadlessRebuildHost::SetPrimaryDescription(const std::string& text) {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mPrimary = text;
    CancelOnTextLocked(text);
    mEvents.push_back("primary: " + text);
  }
  Tell("primary: " + text);
}

void HeadlessRebuildHost::SetSecondaryDescription(const std::string& text) {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mSecondary = text;
    CancelOnTextLocked(text);
    mEvents.push_back("secondary: " + text);
  }
  Tell("secondary: " + text);
}

void HeadlessRebuildHost::SetIndeterminate(bool indeterminate) {
  Record(indeterminate ? "indeterminate" : "determinate");
}

void HeadlessRebuildHost::AddMinorSteps(uint32_t count) { Record("minor +" + std::to_string(count)); }

void HeadlessRebuildHost::SetTotalMinorSteps(uint32_t count) { Record("minor total " + std::to_string(count)); }

void HeadlessRebuildHost::SetOperationCount(uint32_t count) { Record("operations " + std::to_string(count)); }

void HeadlessRebuildHost::SetTool(Tool tool, ToolState state) {
  // Only the hidden state counts here: a cancel tool that is merely disabled leaves mCancelHidden
  // false.
  if (tool == Tool::kCancel) mCancelHidden = state == ToolState::kHidden;
  Record(ToolName(tool) + " " + StateName(state));
}

bool HeadlessRebuildHost::PostDecision(uint32_t id, const std::vector<uint8_t>& refCon) {
  // Without a sink the decision is refused and leaves no event.
  if (!mDecisionSink) return false;
  // The id is spelled out from its high byte down: 0x446F4974 gives 44, 6F, 49, 74, which reads
  // "DoIt". It is recorded even when the sink then refuses it.
  Record("decision " + std::string{char(id >> 24), char(id >> 16), char(id >> 8), char(id)});
  return mDecisionSink(id, refCon);
}

void HeadlessRebuildHost::OpenReportWindow(const RebuildReportContents& contents) {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mReports.push_back(contents);
    mEvents.push_back("report " + std::to_string(contents.reportType));
  }
  Tell("report " + std::to_string(contents.reportType));
  if (!contents.replaceRefusal.empty()) Record("replace refused: " + contents.replaceRefusal);
  // The window's answer, as the user would give it once it is up. A report shown again (the
  // replacement was not confirmed) is answered with Cancel: the plan was already given once.
  const bool again = contents.reportType == 1 && mMainReportShown.exchange(true);
  bool posted = true;
  // The preview is pressed only on a report that shows it enabled. A report type other than 1 is
  // never taken as shown again, and does not set mMainReportShown.
  if (!again && mReportAnswer.preview && contents.previewShown && contents.previewEnabled) {
    // Stop Preview is posted only if Preview was taken, so the sink never gets a stop without its
    // start.
    posted = PostDecision(kDecisionPreview, contents.refCon) && PostDecision(kDecisionStopPreview, contents.refCon);
  }
  // A disabled action button turns a planned accept into Cancel.
  const bool accept = !again && mReportAnswer.accept && contents.actionEnabled;
  // When a preview decision could not be queued, the final one is not tried either, and the event
  // below is the only trace of it.
  if (posted) posted = PostDecision(accept ? kDecisionDoIt : kDecisionCancel, contents.refCon);
  if (!posted) Record("report answer not posted");
}

int32_t HeadlessRebuildHost::OpenPreviewBrowser(const std::string& previewBsdName,
                                                const std::string& originalBsdName) {
  Record("preview browser " + previewBsdName + (originalBsdName.empty() ? "" : " beside " + originalBsdName));
  // The event above is recorded with or without a browser callback; without one the call succeeds.
  return mPreviewBrowser ? mPreviewBrowser(previewBsdName, originalBsdName) : kNoErr;
}

int32_t HeadlessRebuildHost::QuitPreviewBrowser() {
  Record("preview browser quit");
  return kNoErr;
}

void HeadlessRebuildHost::SetOptimizationIndex(DriveInfoClass*, int32_t index) {
  Record("optimization index " + std::to_string(index));
}

void HeadlessRebuildHost::PostNotice(RebuildNotice notice, int64_t value) {
  {
    std::lock_guard<std::mutex> hold(mLock);
    // Notices go to their own list and to the listener, but not into mEvents, so Events does not
    // show them.
    mNotices.emplace_back(notice, value);
  }
  Tell("notice " + std::to_string(static_cast<int>(notice)) + " " + std::to_string(value));
}

std::vector<std::string> HeadlessRebuildHost::Events() {
  // The list is copied under the lock, so the caller can walk through it while the operation goes
  // on recording.
  std::lock_guard<std::mutex> hold(mLock);
  return mEvents;
}

std::vector<std::pair<int32_t, int32_t>> HeadlessRebuildHost::AppErrors() {
  std::lock_guard<std::mutex> hold(mLock);
  return mAppErrors;
}

std::vector<RebuildReportContents> HeadlessRebuildHost::ShownReports() {
  std::lock_guard<std::mutex> hold(mLock);
  return mReports;
}

std::vector<std::pair<RebuildNotice, int64_t>> HeadlessRebuildHost::Notices() {
  std::lock_guard<std::mutex> hold(mLock);
  return mNotices;
}

std::string HeadlessRebuildHost::PrimaryText() {
  std::lock_guard<std::mutex> hold(mLock);
  return mPrimary;
}

std::string HeadlessRebuildHost::SecondaryText() {
  std::lock_guard<std::mutex> hold(mLock);
  return mSecondary;
}

std::vector<uint8_t> HeadlessRebuildHost::OpFinishedRecord() {
  // Empty both before the record has come and when it came without bytes; OpFinished tells the two
  // apart.
  std::lock_guard<std::mutex> hold(mLock);
  return mFinishRecord;
}
