// The rebuild operation: the link's seam, the step queue, the step wait and the end.
#include "RebuildOperationClass.h"

#include <cstring>

#include "DriveInfoClass.h"
#include "MessageLogClass.h"
#include "PlixServerComm.h"
#include "ProcessSelf.h"
#include "RebuildHost.h"
#include "RebuildProgress.h"
#include "RebuildReport.h"
#include "ReportDetailIndexClass.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "RebuildStageClients.h"

namespace {
// Result codes in the order of the slots.
constexpr uint32_t kResultCodes[] = {kMsgVyDn, kMsgCmDn, kMsgCpDD, kMsgOvDA, kMsgOvDn};
// Steps queued at once: far more than a rebuild ever has waiting.
constexpr size_t kMaxQueuedSteps = 64;
// The longest record a step or decision carries.
constexpr size_t kMaxStepRecord = 256;

// Runs the current thread's run loop for one turn, with the clock object deciding how much wall
// time that is. A slice below 0.01 s is raised to 0.01 s, so a row with a graceSlice of zero
// cannot make WaitLoop spin.
void RunSlice(double seconds) {
  RunLoopClock& clock = CurrentRunLoopClock();
  RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(seconds > 0.01 ? seconds : 0.01), true);
}
}  // namespace

RebuildOperationClass::RebuildOperationClass(RebuildHost* host, PlixServerComm* link, const RebuildOpOptions& options)
    : PlixOperationAbstractClass(nullptr, 0), mHost(host), mLink(link), mOptions(options) {
  ResetReportLog(&mLog, &mIndex);
}

// Order matters here: queued steps go first, then the clients that were given pointers into this
// object, then the process priority, and the server session last.
RebuildOperationClass::~RebuildOperationClass() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mQueue.clear();
  }
  // The client got FinishedFlag() in LocateDirectoryData, a pointer to a member of this object, so
  // it is unregistered while that member still exists.
  if (mBTrees) mBTrees->Unregister();
  DisposeWrapperClient();
  // WaitLoop raises the priority to -20 and leaves it there, so a saved priority is put back here.
  if (mPrioritySaved) SetProcessPriority(mSavedPriority);
  // The server's session of a rebuild that started goes with the operation.
  if (mSessionStarted) ServerCommDeleteSession(mLink);
}

std::string RebuildOperationClass::BSDName() const { return mDrive ? mDrive->BSDName() : std::string(); }

// A code's position in kResultCodes is its slot's index in mResults: kMsgCpDD stands at index 2
// and so uses mResults[2]. Table and array must keep the same length and order. An unknown code
// gives null.
RebuildOperationClass::ResultSlot* RebuildOperationClass::SlotFor(uint32_t code) {
  for (size_t i = 0; i < mResults.size(); ++i)
    if (kResultCodes[i] == code) return &mResults[i];
  return nullptr;
}

const RebuildOperationClass::ResultSlot* RebuildOperationClass::SlotFor(uint32_t code) const {
  for (size_t i = 0; i < mResults.size(); ++i)
    if (kResultCodes[i] == code) return &mResults[i];
  return nullptr;
}

bool RebuildOperationClass::ResultArrived(uint32_t code) const {
  const ResultSlot* slot = SlotFor(code);
  // The acquire pairs with the release store in HandleResult: a thread that sees the flag set also
  // sees the complete bytes.
  return slot && slot->done.load(std::memory_order_acquire);
}

// The reference points into the slot and holds until the next ClearResult for that code, which
// WaitForStepResult makes before sending a new request. A result that has not arrived gives an
// empty vector, not an error.
const std::vector<uint8_t>& RebuildOperationClass::ResultBytes(uint32_t code) const {
  static const std::vector<uint8_t> kNone;
  const ResultSlot* slot = SlotFor(code);
  return slot && slot->done.load(std::memory_order_acquire) ? slot->bytes : kNone;
}

// Must run before the request is sent. Run afterwards, it could erase an answer that had already
// come in on the link's thread.
void RebuildOperationClass::ClearResult(uint32_t code) {
  if (ResultSlot* slot = SlotFor(code)) {
    slot->done.store(false, std::memory_order_release);
    slot->bytes.clear();
  }
}

void RebuildOperationClass::HandleResult(uint32_t code, const uint8_t* data, size_t length) {
  // Null data counts as length 0 whatever length says. The slot below is used without a null test,
  // so this check has to refuse codes that are not in kResultCodes.
  if (const auto error = CheckResultMessage(code, data ? length : 0)) {
    mHost->LogLine("The rebuild server's result of " + std::to_string(length) + " bytes cannot be used.\n");
    HandleError(error->privateErr, error->osErr);
    return;
  }
  ResultSlot* slot = SlotFor(code);
  // The first result wins. Once the flag is set the rebuild thread may be reading the bytes
  // without a lock, so writing them again would be a data race.
  if (slot->done.load(std::memory_order_acquire)) {
    mHost->LogLine("A second step result was dropped.\n");
    return;
  }
  slot->bytes.assign(data, data + length);
  // Set last, with release order, so that the bytes are complete for whoever sees the flag.
  slot->done.store(true, std::memory_order_release);
}

void RebuildOperationClass::HandleProgress(uint32_t code, const uint8_t* data, size_t length) {
  if (Finished()) return;
  ApplyServerProgress(*mHost, code, data, length);
}

MessageLogClass* RebuildOperationClass::MessageLog() { return Finished() ? nullptr : mLog.get(); }

void RebuildOperationClass::HandleError(int32_t privateErr, int32_t osErr) {
  EndWithError(RebuildError{privateErr, osErr});
}

// Ends can come from the link's thread and the rebuild thread at once; the atomic exchange lets
// exactly one caller through. mEnding says an end is being made, mFinished that its result and
// error can be read.
bool RebuildOperationClass::ClaimEnd() {
  bool expected = false;
  return mEnding.compare_exchange_strong(expected, true);
}

void RebuildOperationClass::EndWithError(const RebuildError& e) {
  if (!ClaimEnd()) return;
  int32_t current;
  {
    std::lock_guard<std::mutex> hold(mLock);
    current = mResult;
  }
  // Decided on a copy of the result, with mLock released. The mutex is not recursive, so the host
  // and server calls below are also made without it; a callback into Result() or Error() would
  // otherwise deadlock.
  const EndDecision d = DecideEnd(e, current);
  {
    std::lock_guard<std::mutex> hold(mLock);
    if (d.setsError) mError = d.kept;
    mResult = d.result;
    mQueue.clear();
  }
  if (d.logsLine) mHost->LogLine(RebuildErrorLine(d.kept, BSDName()));
  // With the server gone there is nobody to send the end to, so mEndSent stays false and the host
  // gets a notice instead.
  if (d.serverGone) {
    mHost->PostNotice(RebuildNotice::kServerDisappeared, kRebuildServerGone);
  } else {
    if (d.setsError) mHost->ShowApplicationBusy();
    mEndSent = ServerCommEndRebuildWithError(mLink, BSDName().c_str(), d.sent.privateErr, d.sent.osErr) == 0;
  }
  // Raised after mError and mResult are stored: a step that finds Finished() throws Error() and
  // must get the real one.
  mFinished.store(true, std::memory_order_release);
}

void RebuildOperationClass::EndWithResult(int32_t code) {
  if (!ClaimEnd()) return;
  if (code == kUserCanceledErr) code = kRebuildCancelled;
  {
    std::lock_guard<std::mutex> hold(mLock);
    mResult = code;
    mQueue.clear();
  }
  // Raised before the end message is sent, so a thread can see Finished() while EndSent() is still
  // false.
  mFinished.store(true, std::memory_order_release);
  mEndSent = ServerCommEndRebuild(mLink, BSDName().c_str(), code) == 0;
  mHost->ShowApplicationBusy();
}

int32_t RebuildOperationClass::Result() {
  std::lock_guard<std::mutex> hold(mLock);
  return mResult;
}

RebuildError RebuildOperationClass::Error() {
  std::lock_guard<std::mutex> hold(mLock);
  return mError;
}

bool RebuildOperationClass::PostStep(uint32_t id, const void* record, size_t length) {
  // An empty step may come with a null record; a null record with a length is refused. The bytes
  // are copied into the queue, so callers may pass a local record.
  if (length > kMaxStepRecord || (length && !record)) return false;
  std::lock_guard<std::mutex> hold(mLock);
  if (mQueue.size() >= kMaxQueuedSteps) return false;
  const auto* bytes = static_cast<const uint8_t*>(record);
  mQueue.emplace_back(id, std::vector<uint8_t>(bytes, bytes + length));
  return true;
}

size_t RebuildOperationClass::QueuedSteps() {
  std::lock_guard<std::mutex> hold(mLock);
  return mQueue.size();
}

// Takes the count first, so steps posted by a handler wait for the next call: with two queued and
// the first posting a third, this returns 2 and leaves 1.
size_t RebuildOperationClass::PumpSteps() {
  size_t count;
  {
    std::lock_guard<std::mutex> hold(mLock);
    count = mQueue.size();
  }
  size_t delivered = 0;
  while (delivered < count && !Finished()) {
    std::pair<uint32_t, std::vector<uint8_t>> step;
    {
      std::lock_guard<std::mutex> hold(mLock);
      // A cancel handled in this loop empties the queue, so fewer steps than counted may be left.
      if (mQueue.empty()) break;
      step = std::move(mQueue.front());
      mQueue.pop_front();
    }
    // The step has been moved out and the lock released by now, because its handler may post steps
    // or end the rebuild, and both take mLock.
    ++delivered;
    ReadMessage(static_cast<int32_t>(step.first), static_cast<uint32_t>(step.second.size()),
                step.second.empty() ? nullptr : step.second.data());
  }
  return delivered;
}

void RebuildOperationClass::HandleMessage(int32_t id, uint32_t length, const void* data) {
  if (Finished()) return;
  const auto code = static_cast<uint32_t>(id);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (IsDecision(code)) {
    HandleDecision(code, bytes, bytes ? length : 0);
    return;
  }
  const std::optional<size_t> size = StepRecordSize(code);
  // kStepRepairs is the one step accepted without a fixed record size. Any other id without a size
  // is unknown and ends the rebuild.
  if (!size && code != kStepRepairs) {
    EndWithError({kRebuildErr, 1});
    return;
  }
  if (size && (!bytes || length != *size)) {
    EndWithError({kRebuildErr, kParamErr});
    return;
  }
  DispatchStep(code, bytes, length);
}

void RebuildOperationClass::HandleDecision(uint32_t id, const uint8_t* refCon, size_t length) {
  uint32_t tag = 0;
  // Copied rather than cast, since the bytes need not be aligned. With fewer than four bytes the
  // tag stays 0 and the length check decides.
  if (refCon && length >= 4) std::memcpy(&tag, refCon, 4);
  if (!refCon || !RefConLengthFits(tag, length)) {
    EndWithError({kRebuildErr, kParamErr});
    return;
  }
  // Taken before the tag is matched to an action, so a cancel works from the directory, wrapper
  // and header reports alike.
  if (id == kDecisionCancel) {
    Cancel(refCon, length);
    return;
  }
  // What 'DoIt' does with this refCon; none for other decisions and unknown tags.
  bool replace = false, repairHeader = false, rebuildWrapper = false;
  if (id == kDecisionDoIt) {
    if (const std::optional<DoItAction> action = DoItActionFor(tag)) {
      replace = *action == DoItAction::kReplace;
      repairHeader = *action == DoItAction::kRepairEmbeddedHeader;
      rebuildWrapper = *action == DoItAction::kRebuildWrapper;
    }
  }
  const bool preview = id == kDecisionPreview || id == kDecisionStopPreview;
  if (preview && tag != kRefConDirectory) {
    EndWithError({2167, kRebuildErr});
    return;
  }
  if (replace || preview) {
    DirectoryRefCon refConRecord;
    std::memcpy(&refConRecord, refCon, sizeof refConRecord);
    try {
      if (id == kDecisionPreview) StartPreview(refConRecord);
      else if (id == kDecisionStopPreview) StopPreview();
      else ReplaceFromReport(refConRecord);
    } catch (const RebuildError& e) {
      EndWithError(e);
    }
    return;
  }
  if (repairHeader || rebuildWrapper) {
    HeaderRepairRefCon refConRecord;
    std::memcpy(&refConRecord, refCon, sizeof refConRecord);
    mHost->CloseReportWindow();
    try {
      if (rebuildWrapper) RebuildWrapper(refConRecord);
      else RepairVolumeHeader(refConRecord);
    } catch (const RebuildError& e) {
      EndWithError(e);
    }
    return;
  }
  // Reached by a decision id other than those above, or by 'DoIt' with a tag that has no action.
  EndWithError({kRebuildErr, 1});
}

void RebuildOperationClass::Cancel(const uint8_t* refCon, size_t length) {
  {
    std::lock_guard<std::mutex> hold(mLock);
    // Emptied first, so that no step already queued runs after the user's cancel.
    mQueue.clear();
  }
  uint32_t tag = 0;
  std::memcpy(&tag, refCon, 4);
  (void)length;
  if (tag == kRefConDirectory) {
    // A preview that cannot be stopped turns the cancel into error 2163, because the preview disk
    // still stands.
    const int32_t code = QuitPreview();
    if (code != 0) {
      mHost->CloseReportWindow();
      EndWithError({2163, code});
      return;
    }
  }
  mHost->CloseReportWindow();
  EndWithResult(kRebuildCancelled);
}

// Waits in short run loop turns until the result, the end, a cancel's grace or the server's death.
// The returned code is fixed when the cancel is sent: a result landing within the grace ends the
// wait but does not turn cancelCode into 0.
int32_t RebuildOperationClass::WaitLoop(const StepWait& row, int32_t sendStatus, ResultSlot* slot) {
  if (sendStatus != 0) return sendStatus;
  SetProcessPriority(-20);  // refused without the right: ignored
  RunLoopClock& clock = CurrentRunLoopClock();
  const bool skippable = row.request == kMsgDrCm;
  int32_t code = 0;
  bool cancelSent = false;
  int64_t graceEnd = 0;
  int64_t nextLook = clock.WallSeconds() + static_cast<int64_t>(kServerLookSeconds);
  while (!slot->done.load(std::memory_order_acquire) && !Finished()) {
    if (cancelSent) {
      RunSlice(row.graceSlice);
      if (clock.WallSeconds() >= graceEnd) break;
    } else if (mHost->UserRequestedCancel() || (skippable && mHost->UserRequestedSkip())) {
      // When both were requested, cancel wins over skip. A skip sends the same message to the
      // server but returns 0, so the caller has to ask the host whether it was a skip.
      const bool skip = !mHost->UserRequestedCancel();
      bool sent = false;
      ServerCommCancelStep(mLink, &sent);
      if (sent) ++mCancelsSent;
      code = skip ? 0 : row.cancelCode;
      cancelSent = true;
      graceEnd = clock.WallSeconds() + static_cast<int64_t>(row.graceTotal);
    } else {
      RunSlice(kWaitTurnSeconds);
    }
    // Tested before the look for the server, so a result received in the last slice counts even if
    // the server has exited since.
    if (slot->done.load(std::memory_order_acquire)) break;
    if (clock.WallSeconds() >= nextLook) {
      int32_t found = 0, pid = 0;
      if (!FindRebuildServerProcess(&found, &pid)) {
        mHost->LogLine(row.goneLine);
        return kRebuildServerGone;
      }
      nextLook = clock.WallSeconds() + static_cast<int64_t>(kServerLookSeconds);
    }
  }
  SetProcessPriority(-20);
  return code;
}
