// The rebuild session: creation, destruction and the step dispatcher; its senders (progress
// messages with their batching and run-loop turns, report-log entries, step results, and the
// minimum step time); and its steps. Each step keeps the conventions every step shares: its
// start and end log markers, the payload-size check, the minimum step time, and a result that
// is always sent. The volume header validation, the HFS wrapper check and rebuild and the
// preview steps ('PrvD', 'PrvS') run here; the other steps have files of their own.
#include "RebuildProcessHandler.h"

#include <cstring>
#include <memory>
#include <new>

#include "BuilderReportChannel.h"
#include "RebuiltDirectory.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "PowerAssertion.h"
#include "ProcessSelf.h"
#include "RebuilderProgress.h"
#include "PreviewController.h"
#include "PreviewDriverLink.h"
#include "core/ByteOrder.h"
#include "io/DiskDevice.h"
#include "ServerControl.h"
#include "protocol/ServerStatusCodes.h"
#include "HFSWrapper.h"
#include "volume/JournalAccess.h"
#include "protocol/ProgressMessages.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "RawDevice.h"
#include "VolumeInfoValidatorClass.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"

// Set by the session constructor when either of two request flags holds, and not reset when the
// session ends.
bool gSpecialBootMedia = false;
char gPreviewKextFolder[2048] = {};

namespace {

// Not an owner: the constructor puts the session here and the destructor clears it, so it is null
// while no session exists.
RebuildProcessHandlerClass* gCurrentSession = nullptr;

constexpr int kSessionPriority = -20;

}  // namespace

// This session's report channel as a report sink.
class SessionReportSink : public BuilderReportSink {
 public:
  // Keeps a bare reference to the session. The session owns the sink and creates it in its
  // initializer list, so nothing may be called through that reference here: the session is still
  // under construction.
  explicit SessionReportSink(RebuildProcessHandlerClass& session) : mSession(session) {}
  int32_t SendReportStart(uint32_t messageCode, uint32_t subCode) override {
    return mSession.SendReportStart(messageCode, subCode);
  }
  int32_t SendReportDisk() override { return mSession.SendReportDisk(kReportDiskValue); }
  int32_t SendReportFolderID(uint32_t folderID) override { return mSession.SendReportFolderID(folderID); }
  int32_t SendReportFileID(uint32_t fileID) override { return mSession.SendReportFileID(fileID); }
  int32_t SendReportSubCode(uint32_t value) override { return mSession.SendReportSubCode(value); }
  int32_t SendReportEnd() override { return mSession.SendReportEnd(); }

 private:
  static constexpr uint32_t kReportDiskValue = 2;  // the entry is about the volume
  RebuildProcessHandlerClass& mSession;
};

// Takes ownership of a finished build. The earlier build is dropped before the arguments are
// tested, so a call with a null part leaves the session with no build rather than with the old
// one.
void RebuildProcessHandlerClass::TakeBuild(std::unique_ptr<RebuiltDirectory> rebuilt,
                                           std::unique_ptr<BuildFindings> findings) {
  DropBuild();
  if (!rebuilt || !findings) return;
  mRebuiltPtr = std::move(rebuilt);
  mFindingsPtr = std::move(findings);
  // Built on the members and not on the parameters, which are empty after the moves. The repairs
  // work on these two objects, so they are created last.
  mRepairsPtr = std::make_unique<AfterWriteRepairs>(mVolume, *mRebuiltPtr, *mFindingsPtr);
}

void RebuildProcessHandlerClass::DropBuild() {
  // The repairs reach the other two: they go first.
  mRepairsPtr.reset();
  mFindingsPtr.reset();
  mRebuiltPtr.reset();
}

RebuildProcessHandlerClass* GetRebuildProcessHandler() { return gCurrentSession; }

// The same object as above, seen through its progress sink base. A null session stays null.
SessionProgressSinkClass* GetSessionProgressSink() { return gCurrentSession; }

// Copies the request's flags and paths, then makes this object the current session and installs
// its report sink. The priority and power calls come last; their failure is logged and does not
// stop the session.
RebuildProcessHandlerClass::RebuildProcessHandlerClass(const MessagePortRef& appPort,
                                                       const StartRebuildRequest& request)
    : mReportSinkPtr(std::make_unique<SessionReportSink>(*this)), mAppPort(appPort) {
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

  if (int error = SetProcessPriority(kSessionPriority))
    WriteLogMessage("Could not raise the process priority: %d\n", error);

  gSpecialBootMedia = mBootedFromOwnDisc || mBootDiskLocked;
  if (gSpecialBootMedia) WriteLogMessage("Special Boot Media: (1) %d (2) %d\n", mBootedFromOwnDisc, mBootDiskLocked);

  gWatchIOSpeed = true;

  uint32_t assertion = 0;
  int32_t status = PowerAssertionCreate(kPowerAssertionNoIdleSleep, kPowerAssertionLevelOn,
                                        "BrindlewickRebuildServer", &assertion);
  if (status != 0) {
    WriteLogMessage("Error communicating with IO Power Manager (%d) [Idle]\n", status);
    // Zero is the mark for "nothing held": the destructor releases the assertion just when the
    // member is not zero.
    assertion = 0;
  }
  mPowerAssertion = assertion;
}

// Whether memory is freed or left allocated hangs on the preview. The map given to the driver
// points at the header, the wrapper block and the rebuilt directory, so these three share one
// fate, decided after the controller has been dealt with.
RebuildProcessHandlerClass::~RebuildProcessHandlerClass() {
  ServerControlClass* server = GetServerControl();
  bool previewHeld = false;
  if (mPreviewPtr) {
    // A standing preview outlives its session: the driver goes on reading the rebuilt
    // directory out of this memory, so neither is taken down here. 'QUIT', the watchdog and
    // the signals take the media down later, once nothing holds them.
    const bool mediaExist = server && server->PreviewMediaExist();
    // The order of the tests matters: with media standing, StopPreview is not called at all. The
    // controller is deleted when the stop succeeded and the map is free as well, since a
    // successful stop alone does not prove that the driver has let go.
    if (!mediaExist && mPreviewPtr->StopPreview() == kNoErr && !mPreviewPtr->MapInUse()) {
      delete mPreviewPtr;
    } else {
      // The driver may still read the map: the controller and what it points into stay.
      WriteLogMessage(mediaExist ? "The session ends under a standing preview; its memory is kept.\n"
                                 : "The preview could not be stopped; its memory is kept.\n");
      previewHeld = true;
    }
    mPreviewPtr = nullptr;
  }
  // previewHeld covers a stop that failed, or a map still in use, although the server reports no
  // preview media. Without it the buffers would be freed under a reader.
  const bool previewsExist = previewHeld || (server && server->PreviewMediaExist());
  if (!previewsExist) {
    delete[] mWrapperMDBPtr;
    mWrapperMDBPtr = nullptr;
    DropBuild();
    delete[] mVolumeHeaderPtr;
    mVolumeHeaderPtr = nullptr;
  } else {
    // While preview media exist the rebuilt directory stays allocated for good: the preview
    // reads it out of this process's memory.
    mRepairsPtr.reset();
    // Repairs and findings are no part of the preview map, so they are freed in this case too, in
    // the same order as in DropBuild.
    mFindingsPtr.reset();
    // release() gives up ownership without destroying the object. Left in the unique_ptr, the
    // directory would be freed when the members are destroyed.
    static_cast<void>(mRebuiltPtr.release());
  }
  delete mWrapperPtr;
  mWrapperPtr = nullptr;
  mAppPort.reset();
  delete mProgress;
  mProgress = nullptr;
  if (mPowerAssertion != 0) PowerAssertionRelease(mPowerAssertion);
  mPowerAssertion = 0;
  // If a newer session has already taken the place, its pointer and report sink must stay as they
  // are.
  if (gCurrentSession == this) {
    gCurrentSession = nullptr;
    SetBuilderReportSink(nullptr);
  }
  SetProcessPriority(0);
}

// Steps answer in two ways. Those that return nullopt send their result to the application port
// themselves; the preview and catalog record steps hand their answer back to the caller. An
// exception that a step lets through becomes an encoded status here, and mStatus keeps it.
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
      // Three requests share one method, which gets the code to tell them apart.
      case kMsgFCaT:
      case kMsgBthC:
      case kMsgCtPP: return GetCatalogRecord(code, payload);
      case kMsgCpyD: ReplaceDirectory(payload); return std::nullopt;
      case kMsgFxOv: RepairOverlappedFiles(payload); return std::nullopt;
      case kMsgFxDA: RewriteAliases(payload); return std::nullopt;
      // An unknown code is passed over in silence: no status is returned and no message is sent.
      default: return std::nullopt;
    }
  } catch (const CExceptionCodes& e) {
    // The private code wins, and the system code is used when there is no private one. Codes 0 and
    // 5 give 5, while 7 and 5 give 7.
    mStatus = e.mPrivateErrCode != 0 ? e.mPrivateErrCode : e.mOSErrCode;
    return EncodeStatus(mStatus);
  }
}

// Without a server the output buffer is left untouched, so callers must look at the status before
// they use the text.
StatusCode RebuildProcessHandlerClass::CopyLocalizedString(const char* key, char* output, size_t size) {
  ServerControlClass* server = GetServerControl();
  return server ? server->CopyLocalizedString(key, output, size) : kLocalizedStringErr;
}

// The path is stored after a successful open. From then on a non-empty path binds the session to
// the image: ValidateVolumeInfo opens it again and refuses requests that name a device.
StatusCode RebuildProcessHandlerClass::UseVolumeImage(const std::string& path) {
  const StatusCode opened = mVolume.OpenImage(path.c_str());
  if (opened != kNoErr) return opened;
  mVolume.SetReportSink(mReportSinkPtr.get());
  mVolumeImagePath = path;
  return kNoErr;
}

// Records the cancellation in the session's state; nothing is sent to the application from here.
void RebuildProcessHandlerClass::MarkCancelled() {
  mVolumeChanged = 1;
  mStatus = kStepCancelledErr;
}

namespace {

// Run-loop turns after a message: none, a zero-time-out turn, or one of up to 0.1 s (of the
// run-loop clock's wall time).
constexpr double kNoTurn = -1;
constexpr double kZeroTurn = 0;
constexpr double kShortTurn = 0.1;

// The test for zero or more tells "no turn" from a turn with a zero time-out. Requests can be
// handled during a turn, so a caller must have its session state in order before it turns the
// loop.
void TurnRunLoop(double seconds) {
  if (seconds >= 0) RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(seconds), true);
}

void ResetServerTimers() {
  if (ServerControlClass* server = GetServerControl()) server->ResetTimers();
}

// The number of steps gathered before a progress message goes out, about one percent of the total:
// 50000 gives 500 and 250 gives 2. Below 100, a phase reports single steps, while a plain count
// waits for the whole total, so 40 gives 1 or 40. A plain total of 0 gives 0, which SendSteps
// raises to 1.
uint32_t GranularityFor(uint32_t total, bool phase) {
  if (total < 100) return phase ? 1 : total;
  return total / 100;
}

}  // namespace

// The common path of the progress senders. With no valid port the problem line is logged and 0 is
// returned without a run-loop turn, so a 0 does not prove delivery. With a port, the loop is
// turned even when the send failed, but the server's timers are reset after a success alone.
int32_t RebuildProcessHandlerClass::SendMessage(uint32_t code, const MessageBytes* data, const char* problemLine,
                                                double turnSeconds, bool resetsTimers) {
  if (!MessagePortIsValid(mAppPort)) {
    WriteLogMessage("%s", problemLine);
    return 0;
  }
  int32_t status = MessagePortSendRequest(mAppPort, code, data, kServerSendTimeout, 0, nullptr, nullptr);
  if (status == kMessagePortSuccess && resetsTimers) ResetServerTimers();
  TurnRunLoop(turnSeconds);
  return status;
}

// The counters are set before the send, so the batching in SendSteps follows the new total even if
// the message does not get through.
int32_t RebuildProcessHandlerClass::SendStepTotal(uint32_t code, uint32_t total, bool phase, const char* problemLine,
                                                  bool resetsTimers) {
  mTotalSteps = total;
  mStepsDone = 0;
  mGranularity = GranularityFor(total, phase);
  MessageBytes data = EncodeU32Values({total});
  return SendMessage(code, &data, problemLine, kShortTurn, resetsTimers);
}

int32_t RebuildProcessHandlerClass::SendStepCount(uint32_t total) {
  return SendStepTotal(kMsgPrSC, total, false, "Problem attempting to send step count message\n", true);
}

// Differs from SendStepCount in its message code and in leaving the server's timers alone.
int32_t RebuildProcessHandlerClass::SendResetStepCount(uint32_t total) {
  return SendStepTotal(kMsgRsPg, total, false, "Problem attempting to send reset step count message\n", false);
}

// Gathers steps and sends them in batches. The message carries the steps since the last one, not a
// running total. With a granularity of 2, a first call with count 1 returns 0 and a second one
// sends 2. A value passed with a call that is held back is not kept for the later message.
int32_t RebuildProcessHandlerClass::SendSteps(uint32_t count, uint32_t value) {
  mStepsDone += count;
  // Zero comes from a plain total of 0 or from the granularity in a validation request. Left at
  // zero, even a call with count 0 would send a message.
  if (mGranularity == 0) mGranularity = 1;
  // While a message is in flight, a nested call from the run loop adds to the count and returns,
  // so that sends do not pile up inside each other.
  if (mProgressInFlight || mStepsDone < mGranularity) return 0;
  mProgressInFlight = 1;
  MessageBytes data = value != 0 ? EncodeU32Values({mStepsDone, value}) : EncodeU32Values({mStepsDone});
  int32_t status = SendMessage(kMsgProg, &data, "Problem attempting to send progress steps message\n", kNoTurn, false);
  mStepsDone = 0;
  // The count is zeroed before this turn and the in-flight mark is cleared after it. Steps
  // reported by a handler during the turn are therefore kept for the next message instead of being
  // sent from within this one.
  TurnRunLoop(kZeroTurn);
  mProgressInFlight = 0;
  return status;
}

// Uses the phase form of the granularity: a phase of 40 steps reports them one by one, where
// SendStepCount would wait for all 40.
int32_t RebuildProcessHandlerClass::SendBeginPhase(uint32_t total, uint32_t stringList, uint32_t stringIndex) {
  mTotalSteps = total;
  mStepsDone = 0;
  mGranularity = GranularityFor(total, true);
  MessageBytes data = EncodeU32Values({total, stringList, stringIndex});
  return SendMessage(kMsgPhas, &data, "Problem attempting to send progress begin phase message\n", kShortTurn, true);
}

int32_t RebuildProcessHandlerClass::SendCompletePhase(uint8_t flag) {
  MessageBytes data = EncodeU8Value(flag);
  return SendMessage(kMsgPhsC, &data, "Problem attempting to send progress begin phase message\n", kShortTurn, true);
}

int32_t RebuildProcessHandlerClass::SendOperationString(uint32_t stringList, uint32_t stringIndex) {
  MessageBytes data = EncodeU32Values({stringList, stringIndex});
  return SendMessage(kMsgOStr, &data, "Problem attempting to send progress set operation string\n", kShortTurn, false);
}

int32_t RebuildProcessHandlerClass::SendOperationStringWithParams(uint32_t stringList, uint32_t stringIndex,
                                                                  const ProgressStringParams& params) {
  MessageBytes data = EncodeOperationStringWithParams(stringList, stringIndex, params);
  return SendMessage(kMsgOStP, &data, "Problem attempting to send progress set operation string with params\n",
                     kNoTurn, false);
}

int32_t RebuildProcessHandlerClass::SendDeterminate(uint8_t determinate) {
  MessageBytes data = EncodeU8Value(determinate);
  return SendMessage(kMsgPrBT, &data, "Problem attempting to send progress determinate message\n", kShortTurn, true);
}

int32_t RebuildProcessHandlerClass::SendIOErrorCount(uint32_t count) {
  MessageBytes data = EncodeU32Values({count});
  return SendMessage(kMsgIOPg, &data, "Problem attempting to send I/O error count message\n", kZeroTurn, false);
}

int32_t RebuildProcessHandlerClass::SendThrashing() {
  return SendMessage(kMsgVMPg, nullptr, "Problem attempting to send vm thrashing message\n", kZeroTurn, false);
}

// Report data takes a shorter path than SendMessage: it neither turns the run loop nor resets
// timers, so the parts of one entry follow each other without a turn between them. The line is the
// caller's own and shows in the log which sender found no port.
int32_t RebuildProcessHandlerClass::SendReportData(uint32_t code, const MessageBytes& data, long line) {
  if (!MessagePortIsValid(mAppPort)) {
    WriteLogMessage("Problem attempting to send log data message. [%ld]\n", line);
    return 0;
  }
  return MessagePortSendRequest(mAppPort, code, &data, kServerSendTimeout, 0, nullptr, nullptr);
}

int32_t RebuildProcessHandlerClass::SendReportStart(uint32_t messageCode, uint32_t subCode) {
  MessageBytes data = EncodeU32Values({messageCode, subCode});
  return SendMessage(kMsgLgSt, &data, "Problem attempting to send start log message\n", kNoTurn, false);
}

int32_t RebuildProcessHandlerClass::SendReportDisk(uint32_t value) {
  return SendReportData(kMsgLgDK, EncodeU32Values({value}), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportFolderID(uint32_t folderID) {
  // The root and its parent are the volume itself.
  if (folderID < 3) return SendReportDisk(2);
  return SendReportData(kMsgLgFD, EncodeU32Values({folderID}), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportFileID(uint32_t fileID) {
  return SendReportData(kMsgLgFL, EncodeU32Values({fileID}), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportSubCode(uint32_t value) {
  return SendReportData(kMsgLgES, EncodeU32Values({value}), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportPath(const char* path) {
  return SendReportData(kMsgLgP8, EncodeTextValue(path), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportDirName(const char* name) {
  return SendReportData(kMsgLgD8, EncodeTextValue(name), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportLinkName(const char* name) {
  return SendReportData(kMsgLgL8, EncodeTextValue(name), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportFileName(const char* name) {
  return SendReportData(kMsgLgF8, EncodeTextValue(name), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportEnd() {
  MessageBytes data = EncodeTextValue(kReportEndText);
  return SendMessage(kMsgLgEn, &data, "Problem attempting to send end log message\n", kNoTurn, false);
}

// Sends a complete entry about the volume: start, disk, sub-code, end. If the start fails, nothing
// more is sent. The results of the middle parts are not looked at, and the end's status is
// returned. A value of 0 means that the entry has no sub-code.
int32_t RebuildProcessHandlerClass::ReportMessage(uint32_t messageCode, uint32_t value) {
  int32_t status = SendReportStart(messageCode, 0);
  if (status != 0) return status;
  SendReportDisk(2);
  if (value != 0) SendReportSubCode(value);
  return SendReportEnd();
}

// Sends a step's result and turns the run loop, whether or not the send succeeded. The next
// request may be handled inside that turn, before this call returns, so a step must have finished
// with its session state by now.
void RebuildProcessHandlerClass::SendStepDone(uint32_t code, MessageBytes data) {
  const std::string name = CodeToString(code);
  if (!MessagePortIsValid(mAppPort)) {
    WriteLogMessage("Problem attempting to send %s complete message: no application port\n", name.c_str());
    return;
  }
  int32_t status = MessagePortSendRequest(mAppPort, code, &data, kServerSendTimeout, 0, nullptr, nullptr);
  if (status == kMessagePortSuccess) {
    ResetServerTimers();
  } else {
    WriteLogMessage("Problem attempting to send %s complete message: %d\n", name.c_str(), status);
  }
  data.clear();
  TurnRunLoop(kZeroTurn);
}

void RebuildProcessHandlerClass::SendCopyPhaseOneDone() {
  SendMessage(kMsgTLoC, nullptr, "Problem attempting to send directory copy phase one complete message\n", kShortTurn,
              true);
}

// Waits in short run-loop turns instead of sleeping, so the server stays responsive. A turn may
// end early, hence the clock is read again each time round. mStepStartTime must have been set by
// the step; if enough time has passed already, the loop does not run at all.
void RebuildProcessHandlerClass::EnsureMinimumStepTime() {
  RunLoopClock& clock = CurrentRunLoopClock();
  while (clock.WallSeconds() - mStepStartTime < kMinimumStepSeconds)
    RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(0.1), true);
}

namespace {

int64_t WallNow() { return CurrentRunLoopClock().WallSeconds(); }

// Refuses (status 22) a device name from a request that is not a plain block-device name.
void RequireUsableDeviceName(const char* name) {
  if (CheckKernelDeviceName(name, nullptr) == 0) return;
  // The name is text from a request, so it is escaped before it goes into the log.
  WriteLogMessage("Refusing device name \"%s\" of a request.\n", EscapeLogText(name).c_str());
  THROW_EXCEPTION_CODE(kInvalidArgumentErr, 0);
}

// Refuses (status 22) a device name from a request to a session that works on an image.
void RequireNoDeviceName(const char* name) {
  WriteLogMessage("Refusing device name \"%s\" of a request: the session works on an image.\n",
                  EscapeLogText(name).c_str());
  THROW_EXCEPTION_CODE(kInvalidArgumentErr, 0);
}


}  // namespace

// Opens the session's image or the named device, lets the validator find or restore a volume
// header, and keeps that header for the later steps. The flags set here on the volume's format,
// wrapper and external journal are session state, and the journal flag goes on to StartPreview.
void RebuildProcessHandlerClass::ValidateVolumeInfo(const MessageBytes& payload) {
  WriteLogMessage("Start VV\n");
  mStepStartTime = WallNow();
  VolumeInfoBlockRequest request{};
  if (!DecodeRecord(payload, &request)) {
    EnsureMinimumStepTime();
    // A request of the wrong size is answered with a bare status, not with a response record.
    SendStepDone(kMsgVIB2, EncodeStatus(kRequestSizeErr));
    WriteLogMessage("End VV\n");
    return;
  }
  auto validator = std::make_unique<VolumeInfoValidatorClass>(
      request.mPreferPrimaryForks != 0, mWasMounted != 0,
      [this](const char* key, char* output, size_t size) { return CopyLocalizedString(key, output, size); });
  // Zeroed before the volume is opened, so the count read after the validation does not include
  // errors from earlier steps.
  mVolume.ResetErrorCounts();
  ClearSlowDisks();

  VolumeInfoBlockResponse response{};
  // The request's values are echoed before the try block, so that a response sent from the catch
  // block carries them too.
  SetRecordText(response.mDeviceName, request.mDeviceName);
  response.mForce = request.mForce;
  response.mEmbeddedStart = request.mEmbeddedStart;
  response.mEmbeddedCount = request.mEmbeddedCount;
  try {
    if (!mVolumeImagePath.empty()) {
      // A session put on an image works on nothing else.
      if (request.mDeviceName[0] != '\0') RequireNoDeviceName(request.mDeviceName);
      mVolume.OpenImage(mVolumeImagePath.c_str());
    } else {
      if (request.mDeviceName[0] == '\0') THROW_EXCEPTION_CODE(kNoDeviceNameErr, kNoDeviceNameOSErr);
      RequireUsableDeviceName(request.mDeviceName);
      // A device that cannot be sized stays named: the validation's reads then fail as its do.
      // Opening anew drops the journal of any earlier volume.
      mVolume.OpenDevice(request.mDeviceName);
    }
    mVolume.SetReportSink(mReportSinkPtr.get());
    mStepsDone = 0;
    mGranularity = static_cast<uint32_t>(request.mGranularity);
    // The minimum time starts anew here, so the time spent opening the volume does not count
    // towards it.
    mStepStartTime = WallNow();

    VolumeInfoBlock header{};
    const uint32_t embeddedBlockSize = 0;
    const uint64_t geometry[2] = {request.mEmbeddedStart, request.mEmbeddedCount};
    const StatusCode returned = validator->Validate(
        &header, mVolume, request.mEmbeddedMode != 0, request.mIgnorePrimary != 0, request.mIgnoreAlternate != 0,
        &embeddedBlockSize, geometry, request.mScanJournal != 0, request.mDropOptionalForks != 0,
        request.mClearJournaling != 0, request.mForce != 0, request.mHeaderFromJournal != 0);
    // A run that failed on its own is never answered as a success.
    const StatusCode status = validator->ResultStatus(returned);
    // Every read of the validation went through the volume's device: its counter is the
    // step's read-error count.
    const uint32_t readErrorCount = mVolume.ReadErrorCount();
    // Tests what the call itself returned, whereas the response carries the status from
    // ResultStatus. The header can therefore be kept although the answer reports an error.
    if (returned == 0) {
      // Allocated once and overwritten by later validations, so the address stays the same for the
      // whole session.
      if (!mVolumeHeaderPtr) mVolumeHeaderPtr = new uint8_t[kVolumeInfoBlockSize];
      memcpy(mVolumeHeaderPtr, header.bytes, kVolumeInfoBlockSize);
      const uint16_t signature = VolumeInfoSignature(header);
      if (signature == kSignatureHFS) {
        mIsHFSPlus = 0;
        mHasWrapper = 0;
        // An HFS header may be just the wrapper around an embedded HFS Plus volume. The volume
        // then counts as HFS Plus, and the HFS block is kept apart because the preview map needs
        // it.
        if (validator->mWrapperFound) {
          mHasWrapper = 1;
          mIsHFSPlus = 1;
          // The non-throwing form returns null when memory runs out, which the next line turns
          // into a step status that the catch block can report.
          if (!mWrapperMDBPtr) mWrapperMDBPtr = new (std::nothrow) uint8_t[mdb::kSize];
          if (!mWrapperMDBPtr) THROW_EXCEPTION_CODE(kStepOutOfMemoryErr, kNoDeviceNameOSErr);
          memcpy(mWrapperMDBPtr, header.bytes, mdb::kSize);
        }
      } else if (IsHFSPlusFamilySignature(signature)) {
        mIsHFSPlus = 1;
        uint64_t infoBlock = 0, infoSector = 0, offset = 0;
        bool external = false;
        JournalAccess& journal = mVolume.Journal();
        // The order is needed: the journal must be located before its header is read, and external
        // has a meaning only after that read succeeded.
        if (journal.GetJournalInfo(&infoBlock, &infoSector, &offset) && journal.ReadJournalHeader(&external) &&
            external)
          mExternalJournal = 1;
      }
    }
    // Copied after a failure as well; the block was zeroed at its definition, so parts the
    // validator did not fill go out as zeros.
    memcpy(response.mVolumeHeader, header.bytes, sizeof response.mVolumeHeader);
    response.mResult = MakeRSError(status, __LINE__);
    response.mIOErrorSeen = validator->mIOErrorSeen ? 1 : 0;
    response.mFieldFromAlternate = validator->mChanged;
    response.mFieldDefaulted = (validator->mRepaired || validator->mForce) ? 1 : 0;
    response.mHeaderFromJournal = validator->mRebuiltFromJournal;
    response.mReportSent = validator->mReported;
    response.mEmbeddedBlockSize = static_cast<int32_t>(validator->mEmbeddedBlockSize);
    response.mPrimaryStatus = validator->mPrimaryStatus;
    response.mAlternateStatus = validator->mAlternateStatus;

    // Both conditions are needed: on a slow disk two read errors leave the flag alone and three
    // set it. The other bits of mFlags are kept.
    if (readErrorCount > 2 && IsSlowDisk(mVolume.DeviceName())) mFlags |= 0x01;
    response.mReadErrorCount = static_cast<int32_t>(readErrorCount);
    // Its results are in the response by now, so the validator is freed before the wait below
    // turns the run loop.
    validator.reset();
    EnsureMinimumStepTime();
    SendStepDone(kMsgVIB2, EncodeRecord(response));
  } catch (const CExceptionCodes& e) {
    validator.reset();
    // The line number is that of the throw, not of this handler, so the result points at the place
    // of the failure.
    response.mResult = MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber));
    SendStepDone(kMsgVIB2, EncodeRecord(response));
  }
  WriteLogMessage("End VV\n");
}

void RebuildProcessHandlerClass::ValidateWrapper(const MessageBytes& payload) {
  WriteLogMessage("Start WV\n");
  mStepStartTime = WallNow();
  ValidateWrapperRequest request{};
  if (!DecodeRecord(payload, &request)) {
    SendStepDone(kMsgWrp2, EncodeStatus(kRequestSizeErr));
    WriteLogMessage("End WV\n");
    return;
  }
  WrapperResponse response{};
  try {
    // A session that already has a volume keeps it, and the name in the request is then ignored.
    // The response names the session's device in either case.
    if (!HasVolume() && request.mDeviceName[0] != '\0') {
      RequireUsableDeviceName(request.mDeviceName);
      mVolume.OpenDevice(request.mDeviceName);
      mVolume.SetReportSink(mReportSinkPtr.get());
    }
    SetRecordText(response.mDeviceName, DeviceNameForRecords());
    // A repeated validation replaces the earlier state. The new object stays in the session
    // afterwards, because RebuildWrapper works on what was found here.
    delete mWrapperPtr;
    mWrapperPtr = new WrapperClass();
    // The session's validated header; without one, the block the request carries.
    VolumeInfoBlock header{};
    if (mVolumeHeaderPtr) memcpy(header.bytes, mVolumeHeaderPtr, kVolumeInfoBlockSize);
    else memcpy(header.bytes, request.mWrapperMDB, sizeof request.mWrapperMDB);
    const StatusCode status = mWrapperPtr->Validate(&header, mVolume, request.mCheckOption != 0);
    // A status recorded in the wrapper object takes precedence over the one its method returned.
    response.mResult = MakeRSError(mWrapperPtr->mStatus != 0 ? mWrapperPtr->mStatus : status, __LINE__);
    // The meaning of these two flags depends on the step: here the first says that a rebuild is
    // needed and the second reports an I/O error, while RebuildWrapper uses the first for the I/O
    // error.
    response.mFirstFlag = mWrapperPtr->mNeedsRebuild;
    response.mSecondFlag = mWrapperPtr->mIOErrorSeen;
    SendStepDone(kMsgWrp2, EncodeRecord(response));
  } catch (const CExceptionCodes& e) {
    // Set again because the exception may have come from opening the device, before the name was
    // filled in above.
    SetRecordText(response.mDeviceName, DeviceNameForRecords());
    response.mResult = MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber));
    EnsureMinimumStepTime();
    SendStepDone(kMsgWrp2, EncodeRecord(response));
  }
  WriteLogMessage("End WV\n");
}

void RebuildProcessHandlerClass::RebuildWrapper(const MessageBytes& payload) {
  WriteLogMessage("Start WR\n");
  mStepStartTime = WallNow();
  // The step owns the wrapper state from here on; a request handled while this one turns the
  // run loop finds none.
  std::unique_ptr<WrapperClass> wrapper(mWrapperPtr);
  // Cleared at once, or the destructor would delete the same object a second time. It also means
  // that one validation serves one rebuild: a second 'Wrp3' without a new 'Wrp1' gets
  // kNoWrapperStateErr.
  mWrapperPtr = nullptr;
  if (payload.size() != RecordTraits<RebuildWrapperRequest>::kLayout.size || !wrapper) {
    // When the size is wrong and the state is missing too, the size error is the one reported.
    const StatusCode status = payload.size() != RecordTraits<RebuildWrapperRequest>::kLayout.size
                                  ? kRequestSizeErr
                                  : kNoWrapperStateErr;
    EnsureMinimumStepTime();
    SendStepDone(kMsgWrp4, EncodeStatus(status));
    WriteLogMessage("End WR\n");
    return;
  }
  WrapperResponse response{};
  SetRecordText(response.mDeviceName, DeviceNameForRecords());
  try {
    // Gives the rebuild a way to find its resource files by name; without a server the lookup
    // reports that there is no such entry.
    const StatusCode status = wrapper->Rebuild([](const char* name, char* output, size_t size) {
      ServerControlClass* server = GetServerControl();
      return server ? server->GetResourcePath(name, output, size) : kNoSuchEntryErr;
    });
    response.mResult = MakeRSError(status, __LINE__);
    response.mFirstFlag = wrapper->mIOErrorSeen;
    EnsureMinimumStepTime();
    SendStepDone(kMsgWrp4, EncodeRecord(response));
  } catch (const CExceptionCodes& e) {
    response.mResult = MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber));
    SendStepDone(kMsgWrp4, EncodeRecord(response));
  }
  WriteLogMessage("End WR\n");
}

// Tells whether the session holds a controller, not whether media are published: after a failed
// start whose map is still in use this is true as well.
bool RebuildProcessHandlerClass::PreviewStands() const { return mPreviewPtr != nullptr; }

// Checks the request, marks the kept header as cleanly unmounted, gathers the map from the
// session's buffers and starts the preview disk. The result goes back as the return value, not
// through SendStepDone.
std::optional<MessageBytes> RebuildProcessHandlerClass::StartPreview(const MessageBytes& payload) {
  StartPreviewRequest request{};
  if (payload.size() != RecordTraits<StartPreviewRequest>::kLayout.size || !DecodeRecord(payload, &request))
    return EncodeStatus(kRequestSizeErr);
  char name[128] = {};
  // Copies one byte less than the array holds, so the zero at its end survives and the name is
  // terminated even if the request's field is full.
  memcpy(name, request.mDeviceName, sizeof name - 1);
  // Only the session's own device is previewed, and only once at a time. The controller of an
  // ended session stays allocated for good, but stands in the way only while its media exist.
  ServerControlClass* server = GetServerControl();
  // With no server to ask about the media, a controller left by an earlier session counts as
  // standing.
  const bool earlierPreview = CurrentPreviewController() && (!server || server->PreviewMediaExist());
  if (mPreviewPtr || earlierPreview || name[0] == '\0' || strcmp(name, mVolume.DeviceName()) != 0) {
    WriteLogMessage("PrvD refused for '%s'.\n", name);
    return EncodeStatus(kInvalidArgumentErr);
  }
  AddPreviewName(name);
  StartPreviewResponse response{};
  try {
    if (mVolumeHeaderPtr) {
      // The preview mounts without a consistency check.
      if (LoadU16(mVolumeHeaderPtr) == mdb::kHFSSignature) {
        StoreU16(mVolumeHeaderPtr + mdb::kAtrb, (LoadU16(mVolumeHeaderPtr + mdb::kAtrb) | 0x0100) & ~0x0800);
      } else {
        // Bit 0x0100 of the HFS Plus attributes means cleanly unmounted and 0x0800 means
        // inconsistent. Attributes of 0x2800 become 0x2100 here, with the other bits kept. The
        // change is made in the session's copy of the header, which later steps then see.
        StoreU32(mVolumeHeaderPtr + vhdr::kAttributes,
                 (LoadU32(mVolumeHeaderPtr + vhdr::kAttributes) | 0x0100u) & ~(0x0800u | 0x4000u));
      }
    }
    mPreviewPtr = new PreviewControllerClass(true);
    PreviewControllerClass::StartArgs args;
    args.originalName = name;
    // The map gets the addresses of the session's own buffers. That is why the destructor leaves
    // them allocated while a preview stands.
    args.map.header = mVolumeHeaderPtr;
    args.map.wrapperMDB = mWrapperMDBPtr;
    SetPreviewWrapper(mVolume.Wrapper(), &args.map);
    // Without a build the tree and bitmap fields keep their defaults, and the map carries just the
    // header and wrapper parts.
    if (mRebuiltPtr) {
      RebuiltDirectory::WriteBackParts parts = mRebuiltPtr->ForWriteBack();
      args.map.extentsTree = parts.extents;
      args.map.catalogTree = parts.catalog;
      args.map.attributesTree = parts.attributes;
      args.map.bitmap = parts.bitmap;
    }
    args.lockOriginal = request.mLockOriginal != 0;
    args.rootPatchMode = request.mRootPatchMode != 0;
    args.originalPatchOffset = mRootRecordOffset;
    args.externalJournal = mExternalJournal != 0;
    // A negative time becomes 0; converted directly, -1 would turn into a wait of 4294967295
    // seconds.
    args.mediaWaitSeconds = request.mMediaWaitSeconds > 0 ? static_cast<uint32_t>(request.mMediaWaitSeconds) : 0;
    // After a failed start the controller is deleted if its map is free. Otherwise it stays in the
    // session, so that further 'PrvD' requests are refused and 'PrvS' can try the stop again.
    const StatusCode status = mPreviewPtr->StartPreviewDisk(args);
    response.mResult = MakeRSError(status, status, __LINE__);
    if (status == kNoErr) {
      // Kept in the session as well as sent, until StopPreviewStep clears the names after a
      // complete stop.
      mPreviewDeviceName = mPreviewPtr->PreviewName();
      mPreviewMountFolder = mPreviewPtr->PreviewMountFolder();
      SetRecordText(response.mPreviewName, mPreviewDeviceName.c_str());
      if (request.mLockOriginal) {
        mLockedOriginalDeviceName = mPreviewPtr->LockedOriginalName();
        mLockedOriginalMountFolder = mPreviewPtr->LockedOriginalMountFolder();
        SetRecordText(response.mLockedOriginalName, mLockedOriginalDeviceName.c_str());
        response.mLockedOriginalPublished = 1;
      }
    } else if (!mPreviewPtr->MapInUse()) {
      // A failed start whose stop succeeded leaves nothing standing.
      delete mPreviewPtr;
      mPreviewPtr = nullptr;
    }
  } catch (const CExceptionCodes& e) {
    response.mResult = MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber));
  }
  return EncodeRecord(response);
}

// The payload is not looked at, and with no preview standing the step reports success, so a
// repeated stop does no harm.
std::optional<MessageBytes> RebuildProcessHandlerClass::StopPreviewStep(const MessageBytes&) {
  StatusCode status = kNoErr;
  try {
    if (mPreviewPtr) {
      status = mPreviewPtr->StopPreview();
      // The controller and the names go when the stop succeeded and the map is free. In the other
      // cases they stay, and a later 'PrvS' can try again.
      if (status == kNoErr && !mPreviewPtr->MapInUse()) {
        delete mPreviewPtr;
        mPreviewPtr = nullptr;
        mPreviewDeviceName.clear();
        mPreviewMountFolder.clear();
        mLockedOriginalDeviceName.clear();
        mLockedOriginalMountFolder.clear();
      } else if (status == kNoErr) {
        // A stop that reports success while the map is still in use is answered as an unmount
        // error, so the application does not take the preview for gone.
        status = kPreviewUnmountErr;
      }
    }
  } catch (const CExceptionCodes& e) {
    return EncodeRecord(MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber)));
  }
  return EncodeRecord(MakeRSError(status, status, __LINE__));
}

