// The directory-link alias step ('FxDA' → 'OvDA'): after the rebuilt directory was written
// over the old one, the aliases of the directory hard links the build listed are rewritten on
// the unmounted volume by the session's repairs after the write. Its result always reaches the application,
// failures included.
#include "ProcessSelf.h"
#include "RebuildProcessHandler.h"
#include "RunLoopClock.h"
#include "ServerControl.h"
#include "protocol/ServerStatusCodes.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "io/DiskDevice.h"
#include "volume/WrapperRestore.h"

namespace {

constexpr int kStepPriority = -20;
// The session raises its priority to this in its constructor; between steps it stays there.
constexpr int kSessionPriority = -20;
constexpr uint32_t kUnmountTicks = 3600;
// The step's private code and the OS codes it carries.
constexpr StatusCode kAliasStepErr = 2191;
constexpr StatusCode kNoBuilderOSErr = 2167;
constexpr StatusCode kStillMountedOSErr = 16;
constexpr StatusCode kNoSpaceErrno = 28;

int64_t WallNow() { return CurrentRunLoopClock().WallSeconds(); }

}  // namespace

void RebuildProcessHandlerClass::RewriteAliases(const MessageBytes& payload) {
  WriteLogMessage("Start RDA\n");
  mStepStartTime = WallNow();
  mSavedPriority = kSessionPriority;
  SetProcessPriority(kStepPriority);
  try {
    if (!mRepairsPtr) THROW_EXCEPTION_CODE(kAliasStepErr, kNoBuilderOSErr);
    // The rewrite would change what a standing preview reads.
    if (PreviewStands()) THROW_EXCEPTION_CODE(kInvalidArgumentErr, kInvalidArgumentErr);
    FixDHLAliasesRequest request{};
    StatusCode result = kNoErr;
    if (!DecodeRecord(payload, &request)) {
      result = kRequestSizeErr;
    } else {
      ServerControlClass* server = GetServerControl();
      const bool previewsExist = server && server->PreviewMediaExist();
      if (IsMountedDevice(mVolume.Device()) && !previewsExist) {
        const StatusCode unmounted = UnmountAndRestoreWrapper(mVolume.Device(), kUnmountTicks, false);
        if (unmounted != kNoErr) WriteLogMessage("Unmount before the alias rewrite failed: %d\n", unmounted);
        if (IsMountedDevice(mVolume.Device())) THROW_EXCEPTION_CODE(kAliasStepErr, kStillMountedOSErr);
      }
      result = mRepairsPtr->RewriteDirHardLinkAliases(request.mEjectable != 0);
      if (result == kNoSpaceErrno || result == kDiskFullErr) THROW_EXCEPTION_CODE(kAliasStepErr, kNoSpaceErrno);
      if (result != kNoErr) THROW_EXCEPTION_CODE(kAliasStepErr, result);
    }
    EnsureMinimumStepTime();
    SendStepDone(kMsgOvDA, EncodeRecord(MakeRSError(result, result, __LINE__)));
    SetProcessPriority(mSavedPriority);
  } catch (const CExceptionCodes& e) {
    SendStepDone(kMsgOvDA, EncodeRecord(MakeRSError(e.mPrivateErrCode, e.mOSErrCode,
                                                    static_cast<uint32_t>(e.mLineNumber))));
    WriteLogMessage("DHL Alias error: %d %d %d\n", int(e.mPrivateErrCode), int(e.mOSErrCode), int(e.mLineNumber));
    SetProcessPriority(mSavedPriority);
  }
  WriteLogMessage("End RDA\n");
}
