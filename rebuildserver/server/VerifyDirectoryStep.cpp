// The verify step ('DrVy' → 'VyDn'): the preview counted (files, folders, the items a user
// sees), whether the rebuilt directory can be written safely through copies
// or in place, and the boot check of the rebuilt volume.
#include <string>

#include "BootSetup.h"
#include "PreviewItemCount.h"
#include "ProcessSelf.h"
#include "RebuildProcessHandler.h"
#include "RebuilderProgress.h"
#include "RebuiltDirectory.h"
#include "RunLoopClock.h"
#include "ServerControl.h"
#include "WriteBackSpacePlan.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "protocol/ServerStatusCodes.h"

namespace {

constexpr int kStepPriority = -20;

}  // namespace

void RebuildProcessHandlerClass::VerifyDirectory(const MessageBytes& payload) {
  WriteLogMessage("Start DV\n");
  // A cancel left from an earlier step would otherwise be picked up by the check after the count
  // and end this one.
  if (ServerControlClass* server = GetServerControl()) server->ClearCancel();
  if (mProgress) mProgress->ResetMonitors();
  mSavedPriority = kStepPriority;
  SetProcessPriority(kStepPriority);
  mStepStartTime = CurrentRunLoopClock().WallSeconds();
  VerifyDirResponse response{};
  // Starts as permitted: only the space checks below set it to 0, so an answer without counts
  // still carries 1.
  response.mCanReplaceDirectory = 1;
  VerifyDirRequest request{};
  try {
    if (!DecodeRecord(payload, &request)) {
      response.mResult = MakeRSError(kRequestSizeErr, __LINE__);
    } else {
      mStepsDone = 0;
      mGranularity = request.mGranularity != 0 ? request.mGranularity : 1;
      mStepStartTime = CurrentRunLoopClock().WallSeconds();
      mBlessedFolderID = static_cast<uint32_t>(request.mBlessedFolderID);

      // Where the kernel has no HFS driver the preview's mount is served by the folder reader:
      // reading the device with it counts the same items without a trip through the kernel
      // for each. A kernel's own driver is another reader, and its mount is walked.
      PreviewItemCounts counts;
      StatusCode walked = kNoErr;
      const bool trackLinks = request.mIsOS10_5OrLater != 0;
      // Stays false when there is no preview device, which leads to kNoCountsErr unless a cancel
      // came in.
      bool counted = false;
      if (!mPreviewDeviceName.empty()) {
        counted = KernelMountsPreview(mPreviewDeviceName)
                      ? CountMountedPreviewItems(mPreviewMountFolder, trackLinks, &counts, &walked)
                      : CountPreviewDeviceItems(mPreviewDeviceName, trackLinks, &counts, &walked);
      }
      ServerControlClass* server = GetServerControl();
      // A cancel can surface inside the count or at this yield; when the count already reported
      // one, the server is not asked again.
      const bool cancelled = walked == kUserCanceledErr || (server && server->YieldAndCheckCancel());
      const bool anyCounts = counted && (counts.files != 0 || counts.folders != 0);
      // Counts that were obtained outweigh a cancel: 120 files and a cancel still go on to the
      // checks. A completed count of 0 files and 0 folders is a success, but becomes
      // kUserCanceledErr if a cancel came in.
      if (!anyCounts && (cancelled || !counted)) {
        response.mResult = MakeRSError(cancelled ? kUserCanceledErr : kNoCountsErr, __LINE__);
      } else {
        response.mFileCount = counts.files;
        response.mFolderCount = counts.folders;
        response.mNumVisibleItems = counts.visible;
        response.mResult = MakeRSError(kNoErr, __LINE__);
        // Without all three the counts are still answered as a success, with the space fields left
        // at their defaults.
        if (mRebuiltPtr && mRepairsPtr && mVolumeHeaderPtr) {
          RebuiltDirectory::WriteBackParts trees = mRebuiltPtr->ForWriteBack();
          // Both space checks run between this marking and its reversal below, so they see the
          // same marked state. If the marking fails, neither runs.
          const StatusCode marked = mRepairsPtr->MarkTrimmedExtents(true);
          if (marked == kNoErr) {
            DirectoryCopyPlan plan{};
            // A missing bitmap skips the planning, and mDiskBlocksForSafeCopy is then 0 from the
            // empty plan. The plan is read only after this call has filled it.
            response.mCanDoSafeCopy = trees.bitmap && PlanDirectorySpace(trees.catalog, trees.extents,
                                                                          trees.attributes, trees.bitmap,
                                                                          mVolumeHeaderPtr, &plan)
                                          ? 1
                                          : 0;
            response.mDiskBlocksForSafeCopy = plan.sectorsNeeded;
            bool fits = false;
            const StatusCode checked = CheckDirectoryFits(trees.catalog, trees.extents, trees.attributes, trees.bitmap,
                                                          mVolumeHeaderPtr, &fits);
            // The status and `fits` answer different questions: a check that succeeds with `fits`
            // false still allows replacement, only not over the original.
            response.mCanReplaceDirectory = checked == kNoErr ? 1 : 0;
            response.mCanFitOverOriginal = fits ? 1 : 0;
            mRepairsPtr->MarkTrimmedExtents(false);
          } else {
            response.mCanReplaceDirectory = 0;
          }
          const StatusCode boot = CheckBootSetup(*this);
          // A boot check failure is logged only; the result stays a success.
          if (boot != kNoErr) WriteLogMessage("Boot block checking error %d\n", static_cast<int>(boot));
        }
      }
    }
    EnsureMinimumStepTime();
    SendStepDone(kMsgVyDn, EncodeRecord(response));
  } catch (const CExceptionCodes& e) {
    // The record is rebuilt from scratch so that counts or space figures gathered before the throw
    // are not sent with the error.
    response = VerifyDirResponse{};
    response.mCanReplaceDirectory = 1;
    response.mResult = MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber));
    SendStepDone(kMsgVyDn, EncodeRecord(response));
  }
  SetProcessPriority(mSavedPriority);
  WriteLogMessage("End DV\n");
}
