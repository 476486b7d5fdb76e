// The overlapped-file repair step ('FxOv' → 'OvDn'): after the write-back every file that shared
// blocks gets blocks of its own, then the indexing suppression of the rebuilt directory is
// lifted. All of it is done on the unmounted volume through its own trees.
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "RebuiltDirectory.h"
#include "OverlapRepairStatusCodes.h"
#include "RawDevice.h"
#include "RebuildProcessHandler.h"
#include "RunLoopClock.h"
#include "ServerControl.h"
#include "ServerProtocol.h"
#include "ServerStatusCodes.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "host/MountTable.h"
#include "volume/WrapperRestore.h"

namespace {

constexpr uint32_t kUnmountTicks = 3600;

}  // namespace

void RebuildProcessHandlerClass::RepairOverlappedFiles(const MessageBytes& payload) {
  WriteLogMessage("Start ROL\n");
  mStepStartTime = CurrentRunLoopClock().WallSeconds();
  try {
    if (!mBuilderPtr || !mRebuiltPtr) THROW_EXCEPTION_CODE(kOverlapRepairErr, kNoRebuiltDirectoryErr);
    FixOverlapsRequest request{};
    StatusCode result = kNoErr;
    if (!DecodeRecord(payload, &request)) {
      result = kRequestSizeErr;
    } else {
      DirectoryBuilderClass& builder = *mBuilderPtr;
      const char* device = mDeviceName[0] != '\0' ? mDeviceName : builder.mDeviceName;
      if (CheckKernelDeviceName(device, nullptr) != 0) THROW_EXCEPTION_CODE(kOverlapRepairErr, kInvalidArgumentErr);
      // The repair edits the volume's own trees: it must not be mounted.
      ServerControlClass* server = GetServerControl();
      const bool previews = server && server->PreviewMediaExist();
      if (IsVolumeMounted(device) != 0 && !previews) {
        const StatusCode unmounted = UnmountAndRestoreWrapper(device, kUnmountTicks, false);
        if (unmounted != kNoErr) WriteLogMessage("Could not unmount %s for the repairs: %d\n", device, unmounted);
      }
      if (IsVolumeMounted(device) != 0) THROW_EXCEPTION_CODE(kOverlapRepairErr, kVolumeMountedErr);

      uint64_t largest = 0;
      builder.CountOverlappedFileBlocks(&largest);
      const StatusCode duplicated = builder.DuplicateOverlappedFiles(
          device, request.mMaxTransfer, mRebuiltPtr->FileLinkFolderID(), mRebuiltPtr->DirLinkFolderID());
      StatusCode indexing = builder.RemoveIndexingSuppression();
      if (indexing == kNoErr) indexing = builder.RestoreIndexingFolders();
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
