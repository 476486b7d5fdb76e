// The rebuild session: creation, destruction and the step dispatcher.
#include "RebuildProcessHandler.h"

#include <sys/resource.h>

#include <cstring>

#include "BuilderReportChannel.h"
#include "DirectoryBuilderClass.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "PowerAssertion.h"
#include "RebuilderProgress.h"
#include "io/DiskDevice.h"
#include "ServerControl.h"
#include "ServerStatusCodes.h"
#include "HFSWrapper.h"
#include "volume/JournalAccess.h"

bool gSpecialBootMedia = false;
char gPreviewKextFolder[2048] = {};

namespace {

RebuildProcessHandlerClass* gCurrentSession = nullptr;

constexpr int kSessionPriority = -20;

}  // namespace

RebuildProcessHandlerClass* GetRebuildProcessHandler() { return gCurrentSession; }

SessionProgressSinkClass* GetSessionProgressSink() { return gCurrentSession; }

RebuildProcessHandlerClass::RebuildProcessHandlerClass(const MessagePortRef& appPort,
                                                       const StartRebuildRequest& request)
    : mAppPort(appPort) {
  mWasMounted = request.mWasMounted;
  mBootedFromOwnDisc = request.mBootedFromOwnDisc;
  mBootDiskLocked = request.mBootDiskLocked;
  mAppDiskLocked = request.mAppDiskLocked;
  SetRecordText(mMountPoint, request.mMountPoint);
  SetRecordText(mAppBundlePath, request.mAppBundlePath);
  SetRecordText(gPreviewKextFolder, request.mKextFolder);

  if (ServerControlClass* server = GetServerControl()) server->ClearCancel();
  gCurrentSession = this;
  SetBuilderReportSink(&SessionBuilderReportSink());
  mProgress = new RebuilderProgressClass();

  if (setpriority(PRIO_PROCESS, 0, kSessionPriority) != 0)
    WriteLogMessage("Could not raise the process priority: %d\n", errno);

  gSpecialBootMedia = mBootedFromOwnDisc || mBootDiskLocked;
  if (gSpecialBootMedia) WriteLogMessage("Special Boot Media: (1) %d (2) %d\n", mBootedFromOwnDisc, mBootDiskLocked);

  gWatchIOSpeed = true;

  uint32_t assertion = 0;
  int32_t status = PowerAssertionCreate(kPowerAssertionNoIdleSleep, kPowerAssertionLevelOn,
                                        "BrindlewickRebuildServer", &assertion);
  if (status != 0) {
    WriteLogMessage("Error communicating with IO Power Manager (%d) [Idle]\n", status);
    assertion = 0;
  }
  mPowerAssertion = assertion;
}

RebuildProcessHandlerClass::~RebuildProcessHandlerClass() {
  ServerControlClass* server = GetServerControl();
  const bool previewsExist = server && server->PreviewMediaExist();
  if (!previewsExist) {
    delete[] mWrapperMDBPtr;
    mWrapperMDBPtr = nullptr;
    delete mBuilderPtr;
    mBuilderPtr = nullptr;
    delete[] mVolumeHeaderPtr;
    mVolumeHeaderPtr = nullptr;
  }
  // While preview media exist the rebuilt directory stays allocated for good: the preview
  // reads it out of this process's memory.
  delete mWrapperPtr;
  mWrapperPtr = nullptr;
  mAppPort.reset();
  delete mProgress;
  mProgress = nullptr;
  delete mJournalPtr;
  mJournalPtr = nullptr;
  if (mPowerAssertion != 0) PowerAssertionRelease(mPowerAssertion);
  mPowerAssertion = 0;
  if (gCurrentSession == this) {
    gCurrentSession = nullptr;
    SetBuilderReportSink(nullptr);
  }
  setpriority(PRIO_PROCESS, 0, 0);
}

std::optional<MessageBytes> RebuildProcessHandlerClass::HandleStepRequest(uint32_t code, const MessageBytes& payload) {
  try {
    switch (code) {
      case kMsgVIB1: ValidateVolumeInfo(payload); return std::nullopt;
      case kMsgWrp1: ValidateWrapper(payload); return std::nullopt;
      case kMsgWrp3: RebuildWrapper(payload); return std::nullopt;
      case kMsgBtrR: RebuildDirectory(payload); return std::nullopt;
      case kMsgPrvD: return StartPreview(payload);
      case kMsgPrvS: return StopPreviewStep(payload);
      case kMsgDrVy: VerifyDirectory(payload); return std::nullopt;
      case kMsgDrCm: CompareDirectoriesStep(payload); return std::nullopt;
      case kMsgFCaT:
      case kMsgBthC:
      case kMsgCtPP: return GetCatalogRecord(code, payload);
      case kMsgCpyD: ReplaceDirectory(payload); return std::nullopt;
      case kMsgFxOv: RepairOverlappedFiles(payload); return std::nullopt;
      case kMsgFxDA: RewriteAliases(payload); return std::nullopt;
      default: return std::nullopt;
    }
  } catch (const CExceptionCodes& e) {
    mStatus = e.mPrivateErrCode != 0 ? e.mPrivateErrCode : e.mOSErrCode;
    return EncodeStatus(mStatus);
  }
}

StatusCode RebuildProcessHandlerClass::CopyLocalizedString(const char* key, char* output, size_t size) {
  ServerControlClass* server = GetServerControl();
  return server ? server->CopyLocalizedString(key, output, size) : kLocalizedStringErr;
}

void RebuildProcessHandlerClass::MarkCancelled() {
  mVolumeChanged = 1;
  mStatus = kStepCancelledErr;
}
