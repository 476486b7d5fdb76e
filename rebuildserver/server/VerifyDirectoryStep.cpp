// The verify step ('DrVy' → 'VyDn'): the mounted preview walked and counted (files, folders,
// the items a user sees), whether the rebuilt directory can be written safely through copies
// or in place, and the boot check of the rebuilt volume.
#include <set>
#include <string>

#include "BootSetup.h"
#include "FolderWalk.h"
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
constexpr uint32_t kRootParentID = 1;
constexpr uint32_t kRootID = 2;
// Folders deeper than this are not entered (a walk of the mount never ends on a damaged one).
constexpr int kDeepestFolder = 4096;
constexpr StatusCode kPermissionDeniedErrno = 1;
constexpr StatusCode kAccessDeniedErrno = 13;

const char* const kSpecialFolderNames[] = {"Trash", "Desktop Folder", "Temporary Items", "TheVolumeSettingsFolder",
                                           "TheFindByContentFolder"};

struct Counts {
  uint32_t files = 0;
  uint32_t folders = 0;
  uint32_t visible = 0;
};

class PreviewCounter {
 public:
  PreviewCounter(const std::set<uint64_t>& specials, bool trackLinks) : mSpecials(specials), mTrackLinks(trackLinks) {}

  StatusCode CountFolder(WalkFolder& folder, const std::string& shownPath, bool hidden, int depth) {
    StatusCode error = kNoErr;
    WalkEntry entry;
    bool done = false;
    while (error == kNoErr) {
      const int read = folder.Next(&entry, &done);
      if (read != 0) return read;
      if (done) break;
      const bool dotName = !entry.name.empty() && entry.name[0] == '.';
      if (entry.kind == WalkEntryKind::kFile) {
        if (entry.statError != 0) {
          WriteLogMessage("ERROR: Vertical stat failed for F: '%s'. (%ld)\n", EscapeLogText(entry.name.c_str()).c_str(),
                          static_cast<long>(entry.statError));
          if (!dotName) error = entry.statError;
        } else {
          ++counts.files;
          ProgressAddSteps(1);
          if (!hidden && !dotName) ++counts.visible;
        }
      } else if (entry.kind == WalkEntryKind::kFolder) {
        if (entry.statError != 0) {
          WriteLogMessage("ERROR: Vertical stat failed for D: '%s'. (%ld)\n", EscapeLogText(entry.name.c_str()).c_str(),
                          static_cast<long>(entry.statError));
          if (!dotName) error = entry.statError;
        } else if (!mEntered.insert(entry.inode).second) {
          // A folder met before: a directory hard link seen again (counted again where links
          // are not told apart), or a loop. It is never entered twice.
          if (!mTrackLinks) {
            ++counts.folders;
            if (!dotName && !hidden && entry.inode > kRootID && !mSpecials.count(entry.inode)) ++counts.visible;
          }
          ProgressAddSteps(1);
        } else {
          ++counts.folders;
          bool childHidden = false;
          if (entry.inode <= kRootID || mSpecials.count(entry.inode)) {
            childHidden = false;
          } else {
            if (!dotName && !hidden) ++counts.visible;
            childHidden = dotName;
          }
          ProgressAddSteps(1);
          error = Enter(folder, entry.name, shownPath, childHidden, depth + 1);
        }
      }
      if (error == kNoErr && ProgressIsCancelRequested()) error = kUserCanceledErr;
    }
    return error;
  }

  StatusCode Enter(WalkFolder& parent, const std::string& name, const std::string& parentPath, bool hidden,
                   int depth) {
    const std::string shownPath = parentPath + "/" + name;
    if (depth > kDeepestFolder) {
      WriteLogMessage("ERROR: Folder nested too deeply: '%s'.\n", EscapeLogText(shownPath.c_str()).c_str());
      return kNoErr;
    }
    WalkFolder child;
    const int opened = child.OpenChild(parent, name.c_str());
    if (opened == kPermissionDeniedErrno || opened == kAccessDeniedErrno) {
      WriteLogMessage("ERROR: Permission denied for: %s\n", EscapeLogText(shownPath.c_str()).c_str());
      return kNoErr;
    }
    if (opened != 0) {
      WriteLogMessage("ERROR: Set CWD failed for '%s'. (%ld)\n", EscapeLogText(shownPath.c_str()).c_str(),
                      static_cast<long>(opened));
      return opened;
    }
    StatusCode error = CountFolder(child, shownPath, hidden, depth);
    const int closed = child.Close();
    if (error == kNoErr && closed != 0) error = closed;
    return error;
  }

  Counts counts;

 private:
  const std::set<uint64_t>& mSpecials;
  bool mTrackLinks;
  std::set<uint64_t> mEntered;
};

// The counts of the volume mounted at mountFolder; false when nothing could be counted.
bool CountVolumeItems(const std::string& mountFolder, const std::set<uint64_t>& specials, bool trackLinks,
                      Counts* counts, StatusCode* walkStatus) {
  if (mountFolder.empty()) return false;
  WalkFolder root;
  if (root.Open(mountFolder.c_str()) != 0) return false;
  PreviewCounter counter(specials, trackLinks);
  *walkStatus = counter.CountFolder(root, "", false, 0);
  root.Close();
  *counts = counter.counts;
  return true;
}

}  // namespace

void RebuildProcessHandlerClass::VerifyDirectory(const MessageBytes& payload) {
  WriteLogMessage("Start DV\n");
  if (ServerControlClass* server = GetServerControl()) server->ClearCancel();
  if (mProgress) mProgress->ResetMonitors();
  mSavedPriority = kStepPriority;
  SetProcessPriority(kStepPriority);
  mStepStartTime = CurrentRunLoopClock().WallSeconds();
  VerifyDirResponse response{};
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

      // The special folders of the preview's root: the root's parent and the root, then those
      // of these names that exist.
      std::set<uint64_t> specials = {kRootParentID, kRootID};
      if (!mPreviewMountFolder.empty()) {
        for (const char* name : kSpecialFolderNames) {
          uint64_t inode = 0;
          if (InodeNoFollow((mPreviewMountFolder + "/" + name).c_str(), &inode) == 0) specials.insert(inode);
        }
      }
      Counts counts;
      StatusCode walked = kNoErr;
      const bool counted = !mPreviewDeviceName.empty() &&
                           CountVolumeItems(mPreviewMountFolder, specials, request.mIsOS10_5OrLater != 0, &counts,
                                            &walked);
      ServerControlClass* server = GetServerControl();
      const bool cancelled = walked == kUserCanceledErr || (server && server->YieldAndCheckCancel());
      const bool anyCounts = counted && (counts.files != 0 || counts.folders != 0);
      if (!anyCounts && (cancelled || !counted)) {
        response.mResult = MakeRSError(cancelled ? kUserCanceledErr : kNoCountsErr, __LINE__);
      } else {
        response.mFileCount = counts.files;
        response.mFolderCount = counts.folders;
        response.mNumVisibleItems = counts.visible;
        response.mResult = MakeRSError(kNoErr, __LINE__);
        if (mRebuiltPtr && mRepairsPtr && mVolumeHeaderPtr) {
          RebuiltDirectory::WriteBackParts trees = mRebuiltPtr->ForWriteBack();
          const StatusCode marked = mRepairsPtr->MarkTrimmedExtents(true);
          if (marked == kNoErr) {
            DirectoryCopyPlan plan{};
            response.mCanDoSafeCopy = trees.bitmap && PlanDirectorySpace(trees.catalog, trees.extents,
                                                                          trees.attributes, trees.bitmap,
                                                                          mVolumeHeaderPtr, &plan)
                                          ? 1
                                          : 0;
            response.mDiskBlocksForSafeCopy = plan.sectorsNeeded;
            bool fits = false;
            const StatusCode checked = CheckDirectoryFits(trees.catalog, trees.extents, trees.attributes, trees.bitmap,
                                                          mVolumeHeaderPtr, &fits);
            response.mCanReplaceDirectory = checked == kNoErr ? 1 : 0;
            response.mCanFitOverOriginal = fits ? 1 : 0;
            mRepairsPtr->MarkTrimmedExtents(false);
          } else {
            response.mCanReplaceDirectory = 0;
          }
          const StatusCode boot = CheckBootSetup(*this);
          if (boot != kNoErr) WriteLogMessage("Boot block checking error %d\n", static_cast<int>(boot));
        }
      }
    }
    EnsureMinimumStepTime();
    SendStepDone(kMsgVyDn, EncodeRecord(response));
  } catch (const CExceptionCodes& e) {
    response = VerifyDirResponse{};
    response.mCanReplaceDirectory = 1;
    response.mResult = MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber));
    SendStepDone(kMsgVyDn, EncodeRecord(response));
  }
  SetProcessPriority(mSavedPriority);
  WriteLogMessage("End DV\n");
}
