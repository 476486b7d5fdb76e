// The rebuild stage clients.
#include "RebuildStageClients.h"

#include <cstring>
#include <mutex>

#include "DriveInfoClass.h"
#include "PlixServerComm.h"
#include "ProcessSelf.h"
#include "RebuildLinkTarget.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "core/Log.h"

namespace {

// Runs three server stages as blocking calls whose answers arrive asynchronously. Init clears a
// client and publishes it in its slot, Run, Validate or Rebuild sends a request and turns the run
// loop in WaitForResult, and the Handle methods, called for the client found through the slot,
// decode the reply and raise an atomic flag that ends the wait. The arrival flags are lowered only
// by Init, so Init must come before each new request, or the wait ends at once on the previous
// result. The slots hold plain pointers and own nothing, so a client has to be unregistered before
// it is destroyed.
std::atomic<RebuildBTreesOpClass*> gBTreesClient{nullptr};
std::atomic<VolumeInfoBlockOpClass*> gVolumeInfoClient{nullptr};
std::atomic<WrapperValidatorOpClass*> gWrapperClient{nullptr};
// Guards gUnmount, because a std::function, unlike the atomic slots above, cannot be replaced on
// one thread while another copies it.
std::mutex gUnmountLock;
StageUnmountFunction gUnmount;

// A poll that does not sleep still yields the processor this long.
constexpr double kShortestSlice = 0.01;

ServerCommController* Controller() {
  PlixServerComm* link = GlobalServerComm();
  return link != nullptr ? link->controller : nullptr;
}

// Without a link or controller there is nobody to ask, and the answer is no cancel.
bool UserCancelled() {
  ServerCommController* controller = Controller();
  return controller != nullptr && controller->UserRequestedCancel();
}

// Hands a result that cannot be used to the running operation's error path.
void ReportBadResult(uint32_t code, size_t length, int32_t privateErr, int32_t osErr) {
  WriteLogMessage("The rebuild server's '%s' result of %zu bytes cannot be used (%d, %d).\n",
                  CodeToString(code).c_str(), length, privateErr, osErr);
  ServerCommController* controller = Controller();
  RebuildLinkTarget* op = controller != nullptr ? controller->RebuilderObject() : nullptr;
  // With no running operation the log line is all that happens, and the wait then ends by one of
  // its other conditions.
  if (op != nullptr) op->HandleError(privateErr, osErr);
}

// Copies a result of exactly its record's size into the client, then sets its flag. A
// second result for the same request is dropped: the waiting thread may be reading the first.
template <typename Record>
bool TakeResult(const uint8_t* data, size_t length, Record* record, std::atomic<bool>* arrived) {
  // The length is tested before the duplicate check, so a reply of the wrong size returns false
  // even when a good one has already arrived.
  if (data == nullptr || length != RecordTraits<Record>::kLayout.size) return false;
  if (arrived->load(std::memory_order_acquire)) {
    WriteLogMessage("A second step result of %zu bytes was dropped.\n", length);
    // A dropped duplicate still counts as handled. Returning false here would send the caller to
    // ReportBadResult and end an operation that already has its result.
    return true;
  }
  // Decoding goes into a local copy so that a failed decode leaves the client's record as it was.
  Record copy{};
  if (!DecodeRecordBytes(RecordTraits<Record>::kLayout, data, length, &copy)) return false;
  *record = copy;
  // The flag is stored last and with release order. The waiting thread's acquire load then sees
  // the whole record, which it reads without a lock.
  arrived->store(true, std::memory_order_release);
  return true;
}

// Lengthens slices below 0.01 s to that value. The wrapper rebuild's wait, whose slices are all 0,
// thus polls about every 0.01 s instead of spinning.
void RunSlice(double seconds) {
  RunLoopClock& clock = CurrentRunLoopClock();
  RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(seconds > kShortestSlice ? seconds : kShortestSlice),
                   true);
}

// Waits for the flag, the user's cancel, the server's end or the operation's end. The status:
// 0 (the result arrived, or the operation finished without it), 2151 after a cancel, 2852
// when the server ended.
int32_t WaitForResult(const std::atomic<bool>& arrived, const std::atomic<bool>* finished,
                      const StageWaitTiming& timing) {
  SetProcessPriority(-20);  // failure ignored
  RunLoopClock& clock = CurrentRunLoopClock();
  int32_t status = 0;
  bool cancelSent = false;
  int64_t cancelDeadline = 0;
  // Starting at the current time makes the first server check fall right after the first slice;
  // later ones are at least 20 seconds apart.
  int64_t nextCheck = clock.WallSeconds();
  while (!arrived.load(std::memory_order_acquire)) {
    // Leaves the status at 0 when no cancel was sent, so callers must look at the arrival flag to
    // tell a result from an operation that finished without one.
    if (finished != nullptr && finished->load()) break;
    if (cancelSent) {
      RunSlice(timing.laterSlice);
      if (clock.WallSeconds() >= cancelDeadline) break;
    } else if (UserCancelled()) {
      // The cancel is sent once, and the wait goes on so the server can wind down. From here the
      // status stays 2151 even if a result arrives, unless the server is found gone. The grace
      // time counts from the end of the first cancel slice: for the B-trees, a cancel at second
      // 100 with a full 1-second slice gives a deadline of 101 + 360 = 461.
      ServerCommCancelStep(GlobalServerComm(), nullptr);
      RunSlice(timing.firstCancelSlice);
      status = kStageCancelled;
      cancelSent = true;
      cancelDeadline = clock.WallSeconds() + static_cast<int64_t>(timing.grace);
    } else {
      RunSlice(timing.normalSlice);
    }
    // Looked at again before the server check, so a server that delivered its result during the
    // slice and then quit is not reported as killed.
    if (arrived.load(std::memory_order_acquire)) break;
    if (clock.WallSeconds() >= nextCheck) {
      int32_t out = 0, pid = 0;
      if (!FindRebuildServerProcess(&out, &pid)) {
        WriteLogMessage("Rebuild server unexpectedly killed.\n");
        return kSCServerKilled;
      }
      nextCheck = clock.WallSeconds() + static_cast<int64_t>(kStageServerCheckSeconds);
    }
  }
  return status;
}

// Empties the slot only if it still holds this client, so a late call cannot remove one registered
// since. The local copy is needed because a failed exchange overwrites its expected value with the
// slot's content.
template <typename Client>
void Unregister(std::atomic<Client*>* slot, Client* client) {
  Client* expected = client;
  slot->compare_exchange_strong(expected, nullptr);
}

}  // namespace

RebuildBTreesOpClass* RegisteredBTreesClient() { return gBTreesClient.load(); }
VolumeInfoBlockOpClass* RegisteredVolumeInfoClient() { return gVolumeInfoClient.load(); }
WrapperValidatorOpClass* RegisteredWrapperClient() { return gWrapperClient.load(); }
void SetStageUnmountFunction(StageUnmountFunction unmount) {
  std::lock_guard<std::mutex> hold(gUnmountLock);
  gUnmount = std::move(unmount);
}

// ---------------------------------------------------------------------------------------
// B-trees.

void RebuildBTreesOpClass::Init(const std::atomic<bool>* finished) {
  std::memset(mDevice, 0, sizeof mDevice);
  mRequest = RebuildBTreesRequest{};
  mReplyArrived.store(false);
  mResponse = RebuildBTreesResponse{};
  mIOErrors = 0;
  mResult = 0;
  mFinished = finished;
  // Published only after the fields are cleared; the other way round, a reply arriving in between
  // would be wiped out.
  gBTreesClient.store(this);
}

int32_t RebuildBTreesOpClass::Run(const char* device, const RebuildBTreesRequest* request) {
  // A device name too long for mDevice gives the same status as a missing one.
  if (device == nullptr || request == nullptr || !FitRecordText(mDevice, device)) return kSCNotConnected;
  mRequest = *request;
  if (ServerCommRebuildBTrees(GlobalServerComm(), &mRequest) != 0) return kSCServerKilled;
  int32_t status = WaitForResult(mReplyArrived, mFinished, kBTreesWait);
  const bool arrived = mReplyArrived.load(std::memory_order_acquire);
  if (arrived && status == 0) {
    mIOErrors = mResponse.mIOErrors;
    // The OS code wins over the private one here, while the wrapper stages prefer the private
    // code. With an OS code of 5 and a private code of 7, this returns 5.
    status = mResponse.mResult.mOSErr != 0 ? mResponse.mResult.mOSErr : mResponse.mResult.mPrivateErr;
  }
  // The wait ended through the finished flag, with neither a result nor a cancel.
  if (!arrived && status == 0) status = kStageBTreesNoResult;
  mResult = status;
  // Catches a cancel made while the result was on its way, which the wait loop no longer looks for
  // once the flag is up. A stage that succeeded then still ends as cancelled.
  if (status == 0 && UserCancelled()) mResult = status = kStageCancelled;
  return status;
}

void RebuildBTreesOpClass::HandleReply(const uint8_t* data, size_t length) {
  if (TakeResult(data, length, &mResponse, &mReplyArrived)) return;
  if (data == nullptr || length == 0) {
    ReportBadResult(kMsgBtrD, length, kStageBTreesError, kStageBTreesNoResult);
  } else {
    // A reply of exactly four bytes is read as a bare status and passed on as the OS code; other
    // wrong lengths carry 12170 in both places.
    const int32_t os = length == 4 ? static_cast<int32_t>(LoadU32(data)) : kStageBTreesError;
    ReportBadResult(kMsgBtrD, length, kStageBTreesError, os);
  }
}

// The leading :: is required, since the member of the same name would otherwise hide the helper
// template.
void RebuildBTreesOpClass::Unregister() { ::Unregister(&gBTreesClient, this); }

// ---------------------------------------------------------------------------------------
// Volume information.

void VolumeInfoBlockOpClass::Init(uint8_t option, const std::atomic<bool>* finished) {
  mOption = option;
  mResponse = VolumeInfoBlockResponse{};
  mReplyArrived.store(false);
  mResult = 0;
  mFinished = finished;
  gVolumeInfoClient.store(this);
}

int32_t VolumeInfoBlockOpClass::Run(uint8_t* header, const char* device, bool embedded, uint8_t* changed,
                                    bool ignoreMainVIB, bool ignoreAltVIB, const uint64_t* geometry,
                                    bool forcedScavenge, bool forcedScavengeAgain, bool clearJunkedVHs,
                                    bool clearJournalingBit, bool rebuildingDiskImage, bool vibGetFromJournal) {
  if (header == nullptr) return kSCParamErr;
  VolumeInfoBlockRequest request{};
  if (device == nullptr || !FitRecordText(request.mDeviceName, device)) return kSCNotConnected;
  request.mGranularity = 1;
  // Without a geometry both fields keep the zeros of the value-initialised request.
  if (geometry != nullptr) {
    request.mEmbeddedStart = geometry[0];
    request.mEmbeddedCount = geometry[1];
  }
  request.mEmbeddedMode = embedded;
  request.mIgnorePrimary = ignoreMainVIB;
  request.mIgnoreAlternate = ignoreAltVIB;
  request.mDropOptionalForks = clearJunkedVHs;
  // The names do not match up here: forcedScavenge asks for the journal scan, while
  // forcedScavengeAgain sets mForce below.
  request.mScanJournal = forcedScavenge;
  request.mClearJournaling = clearJournalingBit;
  request.mForce = forcedScavengeAgain;
  request.mDiskImage = rebuildingDiskImage;
  request.mHeaderFromJournal = vibGetFromJournal;
  request.mPreferPrimaryForks = mOption;
  if (ServerCommCheckVolumeInfo(GlobalServerComm(), &request) != 0) return kSCServerKilled;
  int32_t status = WaitForResult(mReplyArrived, mFinished, kVolumeInfoWait);
  const bool arrived = mReplyArrived.load(std::memory_order_acquire);
  if (arrived && status == 0) {
    // The header is overwritten whatever error the response carries. That error does not become
    // the return value, so after a 0 the caller still has to ask HasError or PrivateError.
    std::memcpy(header, mResponse.mVolumeHeader, 512);
    // Sets the caller's flag but does not clear it, so the caller must start it at 0.
    if (changed != nullptr && (mResponse.mFieldFromAlternate || mResponse.mFieldDefaulted || mResponse.mReportSent))
      *changed = 1;
    // A header recovered from the journal shows what the volume is, so the drive record gets the
    // matching flags, with kDriveHFSX added for an 'HX' signature. If no drive has the returned
    // name the stage ends with 12168, although the header has already been copied.
    if (mResponse.mHeaderFromJournal) {
      ServerCommController* controller = Controller();
      DriveInfoClass* drive = controller != nullptr ? controller->FindDriveByBSDName(mResponse.mDeviceName) : nullptr;
      if (drive == nullptr) {
        status = kStageVIBError;
      } else {
        drive->mFlags |= kDriveHFSPlus | kDriveHFSPlusStandalone | kDriveJournaled;
        if (mResponse.mVolumeHeader[0] == 'H' && mResponse.mVolumeHeader[1] == 'X') drive->mFlags |= kDriveHFSX;
      }
    }
  } else if (!arrived && status == 0) {
    status = kStageVIBError;
  }
  mResult = status;
  return status;
}

void VolumeInfoBlockOpClass::HandleReply(const uint8_t* data, size_t length) {
  if (!TakeResult(data, length, &mResponse, &mReplyArrived))
    ReportBadResult(kMsgVIB2, length, kStageVIBError, kStageVIBOSError);
}

void VolumeInfoBlockOpClass::Unregister() { ::Unregister(&gVolumeInfoClient, this); }

// ---------------------------------------------------------------------------------------
// HFS wrapper.

void WrapperValidatorOpClass::Init(const std::atomic<bool>* finished) {
  std::memset(mDevice, 0, sizeof mDevice);
  mMasterDirectoryBlock = nullptr;
  mValidateResponse = WrapperResponse{};
  mValidateArrived.store(false);
  mRebuildResponse = WrapperResponse{};
  mRebuildArrived.store(false);
  mIOErrors = 0;
  mResult = 0;
  mFinished = finished;
  gWrapperClient.store(this);
}

int32_t WrapperValidatorOpClass::Validate(const uint8_t* masterDirectoryBlock, const char* device, uint8_t option) {
  if (device == nullptr || masterDirectoryBlock == nullptr) return kSCNotConnected;
  if (!FitRecordText(mDevice, device)) return kSCNotConnected;
  mMasterDirectoryBlock = masterDirectoryBlock;
  StageUnmountFunction unmount;
  {
    std::lock_guard<std::mutex> hold(gUnmountLock);
    // The function is copied under the lock and called after its release, so a slow unmount does
    // not block SetStageUnmountFunction.
    unmount = gUnmount;
  }
  if (unmount) {
    if (const int32_t status = unmount(mDevice, 3600, false); status != 0)
      return mResult == kStageWrapperNoResult + 1 ? kStageWrapperNoResult + 1 : status;
  }
  ValidateWrapperRequest request{};
  // Copies all 128 bytes of mDevice, so the request's name field must be at least that large.
  std::memcpy(request.mDeviceName, mDevice, sizeof mDevice);
  request.mCheckOption = option;
  std::memcpy(request.mWrapperMDB, masterDirectoryBlock, sizeof request.mWrapperMDB);
  if (ServerCommValidateWrapper(GlobalServerComm(), &request) != 0) return kSCServerKilled;
  int32_t status = WaitForResult(mValidateArrived, mFinished, kWrapperValidateWait);
  if (mValidateArrived.load(std::memory_order_acquire) && status == 0) {
    mIOErrors = mValidateResponse.mSecondFlag;
    // The server's verdict goes into mResult while the return value is 0, which means only that an
    // answer came. Private code 0 and OS code 5 give mResult 5 and a return of 0.
    mResult = mValidateResponse.mResult.mPrivateErr != 0 ? mValidateResponse.mResult.mPrivateErr
                                                         : mValidateResponse.mResult.mOSErr;
    return 0;
  }
  if (status == 0) status = kStageWrapperNoResult;
  mResult = status;
  return status;
}

// Uses the mDevice that Validate stored, so Validate must have run since the last Init, which
// blanks the name.
int32_t WrapperValidatorOpClass::Rebuild() {
  if (ServerCommRebuildWrapper(GlobalServerComm(), mDevice) != 0) return kSCServerKilled;
  const int32_t status = WaitForResult(mRebuildArrived, mFinished, kWrapperRebuildWait);
  if (mRebuildArrived.load(std::memory_order_acquire) && status == 0) {
    // Takes mFirstFlag where Validate takes mSecondFlag, and replaces the value Validate left in
    // mIOErrors.
    mIOErrors = mRebuildResponse.mFirstFlag;
    mResult = mRebuildResponse.mResult.mPrivateErr != 0 ? mRebuildResponse.mResult.mPrivateErr
                                                        : mRebuildResponse.mResult.mOSErr;
    if (mResult != 0)
      WriteLogMessage("Wrapper rebuilding unsuccessful. %s (%ld) (%ld)\n", mDevice,
                      static_cast<long>(mRebuildResponse.mResult.mPrivateErr),
                      static_cast<long>(mRebuildResponse.mResult.mOSErr));
    return 0;
  }
  return status != 0 ? status : kStageWrapperNoResult;
}

void WrapperValidatorOpClass::HandleValidateReply(const uint8_t* data, size_t length) {
  if (!TakeResult(data, length, &mValidateResponse, &mValidateArrived))
    ReportBadResult(kMsgWrp2, length, kStageWrapperError, kStageWrapperNoResult);
}

void WrapperValidatorOpClass::HandleRebuildReply(const uint8_t* data, size_t length) {
  if (!TakeResult(data, length, &mRebuildResponse, &mRebuildArrived))
    ReportBadResult(kMsgWrp4, length, kStageWrapperError, kStageWrapperNoResult);
}

void WrapperValidatorOpClass::Unregister() { ::Unregister(&gWrapperClient, this); }
