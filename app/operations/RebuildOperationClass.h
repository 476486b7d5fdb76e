// The application's side of one directory rebuild: the object the rebuild server link hands
// the server's results, progress and report entries to (RebuildLinkTarget), the step
// messages it posts to itself and handles one at a time on the rebuild thread, the common
// wait for a step's result, the user's decisions, and the one way it ends (a result, a
// cancel or an error), after which nothing of it waits any more.
//
// Threads: the link's callbacks come on the thread holding the link's receiving port; the
// steps run on the rebuild thread. The done flags, the end and the finished flag are atomics;
// the result records are copied before their flag is set and read only after it is seen.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RebuildHost.h"
#include "RebuildLinkTarget.h"
#include "RebuildSteps.h"
#include "app/core/PlixOperation.h"
#include "protocol/ServerProtocol.h"

class RebuildBTreesOpClass;
class WrapperValidatorOpClass;
class MessageLogClass;
class ReportDetailIndexClass;
struct PlixServerComm;

struct RebuildOpOptions {
  bool forceScavenge = false;
  bool replaceWithoutAsking = false;
  bool volumeWasMounted = false;
  bool diskImageRebuild = false;
  bool ensureCase = false;
  bool makeCaseInsensitive = false;
  // The user's setting: no sound when a long rebuild reaches its report.
  bool dontPlaySounds = false;
};

class RebuildOperationClass final : public PlixOperationAbstractClass, public RebuildLinkTarget {
 public:
  // host and link outlive the operation.
  RebuildOperationClass(RebuildHost* host, PlixServerComm* link, const RebuildOpOptions& options);
  ~RebuildOperationClass() override;
  RebuildOperationClass(const RebuildOperationClass&) = delete;
  RebuildOperationClass& operator=(const RebuildOperationClass&) = delete;

  // The first call on the rebuild thread: 'ApBy', the session ('RebS'). 0, or the code the
  // rebuild ended with.
  int32_t Start(DriveInfoClass* drive);
  // Posts the first step ('GVIB'); 0. param: the drive.
  int32_t Run(void* param) override;
  // The drive without starting anything (tests of the seam).
  void SetDrive(DriveInfoClass* drive) { mDrive = drive; }
  // The volume header the steps work from, as the volume check leaves it (512 bytes, host
  // order; tests of the repair steps).
  void SetVolumeHeader(const uint8_t* sector) { std::memcpy(mHeader.data(), sector, mHeader.size()); }
  // One step or decision message; every failure ends the rebuild through the error path.
  void HandleMessage(int32_t id, uint32_t length, const void* data) override;

  // RebuildLinkTarget (the link's thread).
  void HandleResult(uint32_t code, const uint8_t* data, size_t length) override;
  void HandleProgress(uint32_t code, const uint8_t* data, size_t length) override;
  MessageLogClass* MessageLog() override;
  void HandleError(int32_t privateErr, int32_t osErr) override;

  // Posts a step or decision to the operation's own queue (any thread); false without memory.
  bool PostStep(uint32_t id, const void* record, size_t length);
  // Delivers the steps queued when it was called (the rebuild thread); the number delivered.
  size_t PumpSteps();
  size_t QueuedSteps();

  // Sends a one-way step request through send and waits for its result, watching for the
  // user's cancel (sent once as 'CNCL'; the result is still taken within the grace), the
  // server's end (looked for every 20 s: 2852) and the operation's end. 0 when the result
  // arrived, else the step's code. A send failure is returned as it is.
  template <typename Send>
  int32_t WaitForStepResult(uint32_t request, Send send);

  // Ends the rebuild with a code (0 success, 2151 cancel): 'RebC' with it; -128 is 2151.
  void EndWithResult(int32_t code);
  // Ends the rebuild through the error path.
  void EndWithError(const RebuildError& error);

  bool Finished() const { return mFinished.load(std::memory_order_acquire); }
  const std::atomic<bool>* FinishedFlag() const { return &mFinished; }
  int32_t Result();
  RebuildError Error();
  // Whether 'RebC' was sent, and how many times 'CNCL' was.
  bool EndSent() const { return mEndSent.load(); }
  int CancelsSent() const { return mCancelsSent.load(); }

  // A result record as received, once its flag is set (the rebuild thread).
  bool ResultArrived(uint32_t code) const;
  const std::vector<uint8_t>& ResultBytes(uint32_t code) const;
  void ClearResult(uint32_t code);

  DriveInfoClass* Drive() const { return mDrive; }
  std::string BSDName() const;

 private:
  struct ResultSlot {
    std::atomic<bool> done{false};
    std::vector<uint8_t> bytes;
  };
  ResultSlot* SlotFor(uint32_t code);
  const ResultSlot* SlotFor(uint32_t code) const;
  int32_t WaitLoop(const StepWait& row, int32_t sendStatus, ResultSlot* slot);
  void HandleDecision(uint32_t id, const uint8_t* refCon, size_t length);
  void Cancel(const uint8_t* refCon, size_t length);
  // The steps; a failure is thrown as a RebuildError and ends the rebuild.
  void DispatchStep(uint32_t id, const uint8_t* record, size_t length);
  // The device's first block read through the server and dropped.
  void ReadFirstBlock();
  // The preview's blessed System folder (0: none), looked up once.
  int32_t BlessedFolderID(const std::string& previewName);
  void PlayCompletionSound();
  void StepVolumeInfo(const VolumeCheckStepRecord& record);
  // 'ExWp': the HFS wrapper's check; 'TWrp' when it must be rebuilt, else 'ExDr'.
  void StepCheckWrapper(RebuildStepHeader header);
  // 'Wrp1': whether the wrapper must be rebuilt (the client stays for 'Wrp3').
  bool ValidateWrapper(RebuildStepHeader* header);
  // 'DoIt' on the wrapper report: 'Wrp3', then 'ExDr'.
  void RebuildWrapper(const HeaderRepairRefCon& refCon);
  // 'DoIt' on the header report: the checked header marked unmounted and written to both
  // places, then 'ExWp'.
  void RepairVolumeHeader(const HeaderRepairRefCon& refCon);
  void DisposeWrapperClient();
  void StepExamine(ExamineStepRecord record);
  // The volume inside an HFS wrapper located and its own header checked; the size limit of a
  // plain HFS volume.
  void PrepareVolume(ExamineStepRecord* record);
  void LocateDirectoryData(ExamineStepRecord* record);
  void VerifyDirectory(ExamineStepRecord* record);
  // 'CmpD': the rebuilt directory compared with the locked original, then 'TeDr'.
  void StepCompare(ExamineStepRecord record);
  // The comparison's server code s and error e.
  std::pair<int32_t, int32_t> CompareDirectories(const ExamineStepRecord& record);
  ReportStepRecord ReportRecordWithVerify(const ExamineStepRecord& record) const;
  void StepReport(const ReportStepRecord& record);
  // 'TLVB' and 'TWrp': the report of a repair the wrapper or the embedded header needs.
  void StepRepairReport(uint32_t id, const RebuildStepHeader& header);
  void ReplaceFromReport(const DirectoryRefCon& refCon);
  void StepRepairs();
  void FixHardLinkAliases(uint64_t count);
  void FixOverlappedFiles();
  void Finish();
  void CopyRescueReadMe();
  // The report's Preview button and its second press (or the browser quitting).
  void StartPreview(const DirectoryRefCon& refCon);
  void StopPreview();
  // Quits the browser and stops a preview that stands: 0 or the stop's code.
  int32_t QuitPreview();
  void EnsureUnmounted();
  void StopPreviewForReplace();
  RebuildStepHeader HeaderRecord(uint32_t stepFlags) const;
  void Post(uint32_t id, const void* record, size_t length);
  // Claims the end; false when the rebuild already ended.
  bool ClaimEnd();

  RebuildHost* mHost;
  PlixServerComm* mLink;
  RebuildOpOptions mOptions;
  DriveInfoClass* mDrive = nullptr;
  std::unique_ptr<MessageLogClass> mLog;
  std::unique_ptr<ReportDetailIndexClass> mIndex;
  std::array<ResultSlot, 5> mResults;
  std::array<uint8_t, 512> mHeader{};
  std::unique_ptr<RebuildBTreesOpClass> mBTrees;
  std::unique_ptr<WrapperValidatorOpClass> mWrapper;
  std::array<uint8_t, 512> mWrapperHeader{};
  bool mEmbeddedVolume = false;
  CompareDirsResponse mCompare{};
  bool mCompareRan = false;
  int32_t mBlessedFolderID = 0;
  int64_t mStartSeconds = 0;
  VerifyDirResponse mVerify{};
  uint32_t mVisibleItemCount = 0;
  bool mVolumeWasMounted = false;
  bool mPrioritySaved = false;
  int32_t mSavedPriority = 0;
  bool mDirectoryReplaced = false;
  bool mSessionStarted = false;
  bool mPreviewStarted = false;
  RebuildReportContents mShownReport;

  std::atomic<bool> mFinished{false};
  std::atomic<bool> mEnding{false};
  std::atomic<bool> mEndSent{false};
  std::atomic<int> mCancelsSent{0};
  std::mutex mLock;  // guards mResult, mError and the queue
  int32_t mResult = 0;
  RebuildError mError;
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> mQueue;
};

template <typename Send>
int32_t RebuildOperationClass::WaitForStepResult(uint32_t request, Send send) {
  const StepWait* row = StepWaitFor(request);
  if (row == nullptr) return kParamErr;
  ResultSlot* slot = SlotFor(row->result);
  if (slot == nullptr) return kParamErr;
  ClearResult(row->result);
  return WaitLoop(*row, send(), slot);
}
