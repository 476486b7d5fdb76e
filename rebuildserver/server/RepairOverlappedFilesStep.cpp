// The overlapped-file repair step ('FxOv' → 'OvDn'): after the write-back every file that shared
// blocks gets blocks of its own, then the indexing suppression of the rebuilt directory is
// lifted. All of it is done on the unmounted volume through its own trees.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/BuilderReportItems.h"
#include "AfterWriteRepairs.h"
#include "protocol/OverlapRepairStatusCodes.h"
#include "RebuildProcessHandler.h"
#include "RunLoopClock.h"
#include "ServerControl.h"
#include "protocol/ServerProtocol.h"
#include "protocol/ServerStatusCodes.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "io/DiskDevice.h"
#include "volume/WrapperRestore.h"

namespace {

constexpr uint32_t kUnmountTicks = 3600;
constexpr uint32_t kFirstUserCNID = 16;
// The most files a failed repair names.
constexpr size_t kStillSharedReportLimit = 1000;

// After a repair that did not give every overlapped file blocks of its own, one report entry
// per file that still shares blocks, with its path: a pair is settled only when one of its two
// files got blocks of its own.
void ReportStillShared(RebuildProcessHandlerClass& session, AfterWriteRepairs& repairs,
                       const std::vector<OverlapPair>& pairs, const std::vector<uint32_t>& duplicated) {
  const auto done = [&](uint32_t cnid) {
    return std::find(duplicated.begin(), duplicated.end(), cnid) != duplicated.end();
  };
  std::vector<uint32_t> files;
  for (const OverlapPair& pair : pairs) {
    if (done(pair.keptCNID) || done(pair.duplicateCNID)) continue;
    for (uint32_t cnid : {pair.keptCNID, pair.duplicateCNID})
      if (cnid >= kFirstUserCNID && files.size() < kStillSharedReportLimit &&
          std::find(files.begin(), files.end(), cnid) == files.end())
        files.push_back(cnid);
  }
  if (files.empty()) return;
  std::vector<std::string> paths;
  repairs.OverlappedFilePaths(files, &paths);
  WriteLogMessage("%lu files still share blocks after the overlap repair.\n", static_cast<unsigned long>(files.size()));
  for (size_t i = 0; i < files.size(); ++i) {
    if (session.SendReportStart(MessageCodeForItem(reportitem::kFileOverlap.number), kOverlapStillSharedSubCode) != 0)
      return;
    session.SendReportFileID(files[i]);
    if (i < paths.size() && !paths[i].empty()) session.SendReportPath(paths[i].c_str());
    session.SendReportEnd();
  }
}

}  // namespace

void RebuildProcessHandlerClass::RepairOverlappedFiles(const MessageBytes& payload) {
  WriteLogMessage("Start ROL\n");
  mStepStartTime = CurrentRunLoopClock().WallSeconds();
  try {
    if (!mRepairsPtr) THROW_EXCEPTION_CODE(kOverlapRepairErr, kNoRebuiltDirectoryErr);
    // The repair would change what a standing preview reads.
    if (PreviewStands()) THROW_EXCEPTION_CODE(kInvalidArgumentErr, kInvalidArgumentErr);
    FixOverlapsRequest request{};
    StatusCode result = kNoErr;
    if (!DecodeRecord(payload, &request)) {
      result = kRequestSizeErr;
    } else {
      AfterWriteRepairs& repairs = *mRepairsPtr;
      // The session's volume, whose name was checked when it was opened.
      if (!mVolume.IsOpen()) THROW_EXCEPTION_CODE(kOverlapRepairErr, kInvalidArgumentErr);
      // The repair edits the volume's own trees: it must not be mounted.
      ServerControlClass* server = GetServerControl();
      const bool previews = server && server->PreviewMediaExist();
      if (IsMountedDevice(mVolume.Device()) && !previews) {
        const StatusCode unmounted = UnmountAndRestoreWrapper(mVolume.Device(), kUnmountTicks, false);
        if (unmounted != kNoErr)
          WriteLogMessage("Could not unmount %s for the repairs: %d\n", EscapeLogText(mVolume.Label()).c_str(),
                          unmounted);
      }
      if (IsMountedDevice(mVolume.Device())) THROW_EXCEPTION_CODE(kOverlapRepairErr, kVolumeMountedErr);

      uint64_t largest = 0;
      repairs.CountOverlappedFileBlocks(&largest);
      // The pairs before the repair, to name the files a failed repair leaves sharing blocks.
      std::vector<OverlapPair> pairs;
      repairs.ListOverlapPairs(kStillSharedReportLimit * 8, &pairs);
      std::vector<uint32_t> done;
      const StatusCode duplicated = repairs.DuplicateOverlappedFiles(request.mMaxTransfer, &done);
      if (duplicated != kNoErr) ReportStillShared(*this, repairs, pairs, done);
      StatusCode indexing = repairs.RemoveIndexingSuppression();
      if (indexing == kNoErr) indexing = repairs.RestoreIndexingFolders();
      result = (indexing != kNoErr && duplicated == kNoErr) ? kIndexingRestoreErr : duplicated;
      if (result == kDiskFullErr || result == 28) THROW_EXCEPTION_CODE(kOverlapDiskFullErr, result);
      if (result != kNoErr) THROW_EXCEPTION_CODE(kOverlapRepairErr, result);
      mVolumeChanged = 1;
    }
    EnsureMinimumStepTime();
    SendStepDone(kMsgOvDn, EncodeRecord(MakeRSError(result, __LINE__)));
  } catch (const CExceptionCodes& e) {
    SendStepDone(kMsgOvDn, EncodeRecord(MakeRSError(e.mPrivateErrCode, e.mOSErrCode,
                                                    static_cast<uint32_t>(e.mLineNumber))));
    WriteLogMessage("Duplicate blocks error: %d %d %d\n", e.mPrivateErrCode, e.mOSErrCode,
                    static_cast<int>(e.mLineNumber));
  }
  WriteLogMessage("End ROL\n");
}
