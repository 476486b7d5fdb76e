// The session's steps. Each keeps the conventions every step shares: its start and end
// log markers, the payload-size check, the minimum step time, and a result that is always
// sent. The volume header validation and the HFS wrapper check and rebuild run here
// (scavenging and building have a file of their own); the preview, verification,
// comparison, write-back and repairs are not part of this build: those steps answer
// kStepNotAvailableErr in their result, so that the application's wait ends with an
// explicit failure.
#include <cstring>
#include <memory>
#include <new>

#include "core/CExceptionCodes.h"
#include "io/DiskDevice.h"
#include "core/Log.h"
#include "RawDevice.h"
#include "RebuildProcessHandler.h"
#include "RunLoopClock.h"
#include "ServerStatusCodes.h"
#include "HFSWrapper.h"
#include "VolumeInfoValidatorClass.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"
#include "volume/JournalAccess.h"

namespace {

int64_t WallNow() { return CurrentRunLoopClock().WallSeconds(); }

// Refuses (status 22) a device name from a request that is not a plain block-device name.
void RequireUsableDeviceName(const char* name) {
  // Zero is the accepting answer; anything else ends in a throw, so callers need no test of their
  // own but must call this inside their try block. The refused text is escaped before it is logged
  // because it came straight from the request.
  if (CheckKernelDeviceName(name, nullptr) == 0) return;
  WriteLogMessage("Refusing device name \"%s\" of a request.\n", EscapeLogText(name).c_str());
  THROW_EXCEPTION_CODE(kInvalidArgumentErr, 0);
}

// A result record of `layout` whose RSError at `errorOffset` carries `error`.
MessageBytes ResultWithError(const RecordLayout& layout, size_t errorOffset, const RSError& error) {
  // The record starts zero-filled, so everything but the error reads as 0. The copy needs
  // errorOffset plus the encoded RSError to fit within layout.size; the callers here pass offset
  // 0.
  MessageBytes result(layout.size, 0);
  MessageBytes errorBytes = EncodeRecord(error);
  memcpy(result.data() + errorOffset, errorBytes.data(), errorBytes.size());
  return result;
}

// A one-way step whose work this build does not have: markers, size check (0: any size),
// minimum time, and its result record carrying the status.
void RunUnavailableStep(RebuildProcessHandlerClass& session, const char* shortName, const MessageBytes& payload,
                        size_t requiredSize, uint32_t resultCode, const RecordLayout& resultLayout,
                        size_t errorOffset) {
  WriteLogMessage("Start %s\n", shortName);
  session.mStepStartTime = WallNow();
  // A wrong size takes precedence over the unavailable status. With requiredSize 0 the test is
  // skipped, and the answer is kStepNotAvailableErr whatever the payload holds.
  StatusCode status = (requiredSize != 0 && payload.size() != requiredSize) ? kRequestSizeErr : kStepNotAvailableErr;
  session.EnsureMinimumStepTime();
  // The line number recorded here is the same for every step that goes through this helper; only
  // resultCode and the log markers tell them apart.
  session.SendStepDone(resultCode, ResultWithError(resultLayout, errorOffset, MakeRSError(status, __LINE__)));
  WriteLogMessage("End %s\n", shortName);
}

}  // namespace

// Besides answering the application, this step sets up the session for the ones after it: the
// checked device name, the journal access, the header copy and the format flags. ValidateWrapper
// later reads the name and the header from there.
void RebuildProcessHandlerClass::ValidateVolumeInfo(const MessageBytes& payload) {
  WriteLogMessage("Start VV\n");
  mStepStartTime = WallNow();
  VolumeInfoBlockRequest request{};
  // A payload that cannot be decoded is answered with a bare status instead of a full response
  // record, before the device name, journal access or header of the session is touched.
  if (!DecodeRecord(payload, &request)) {
    EnsureMinimumStepTime();
    SendStepDone(kMsgVIB2, EncodeStatus(kRequestSizeErr));
    WriteLogMessage("End VV\n");
    return;
  }
  auto validator = std::make_unique<VolumeInfoValidatorClass>(request.mPreferPrimaryForks != 0, mWasMounted != 0);
  // These counters live outside the session, so they are zeroed before the run; otherwise errors
  // of an earlier step would count towards mReadErrorCount and the slow-disk test below.
  gReadErrorCount = 0;
  gWriteErrorCount = 0;
  ClearSlowDisks();

  // The request's name, force option and embedded geometry are echoed before the try block, so a
  // failure answer carries them too.
  VolumeInfoBlockResponse response{};
  SetRecordText(response.mDeviceName, request.mDeviceName);
  response.mForce = request.mForce;
  response.mEmbeddedStart = request.mEmbeddedStart;
  response.mEmbeddedCount = request.mEmbeddedCount;
  try {
    // An empty name is caught ahead of the general name check so that it gets its own error code.
    if (request.mDeviceName[0] == '\0') THROW_EXCEPTION_CODE(kNoDeviceNameErr, kNoDeviceNameOSErr);
    RequireUsableDeviceName(request.mDeviceName);
    // The session takes the name only after it passed both checks; a refused request leaves the
    // earlier name in place.
    SetRecordText(mDeviceName, request.mDeviceName);
    // Journal access is tied to one device, so each validation replaces it. The non-throwing new
    // leaves the pointer null on failure, and the throw below then uses the exception type this
    // step catches, so the application still gets an answer.
    delete mJournalPtr;
    mJournalPtr = new (std::nothrow) JournalAccess(mDeviceName);
    if (!mJournalPtr) THROW_EXCEPTION_CODE(kStepOutOfMemoryErr, 8500);
    mStepsDone = 0;
    mGranularity = static_cast<uint32_t>(request.mGranularity);
    mEmbeddedStart = request.mEmbeddedStart;
    mEmbeddedCount = request.mEmbeddedCount;
    mStepStartTime = WallNow();

    VolumeInfoBlock header{};
    const uint32_t embeddedBlockSize = 0;
    const uint64_t geometry[2] = {request.mEmbeddedStart, request.mEmbeddedCount};
    // Two statuses come out of the run. The returned one decides whether the session keeps the
    // header; the one from ResultStatus is what the application is told, so a header can be kept
    // while the answer reports a failure.
    const StatusCode returned = validator->Validate(
        &header, mDeviceName, request.mEmbeddedMode != 0, request.mIgnorePrimary != 0, request.mIgnoreAlternate != 0,
        &embeddedBlockSize, geometry, request.mScanJournal != 0, request.mDropOptionalForks != 0,
        request.mClearJournaling != 0, request.mForce != 0, request.mHeaderFromJournal != 0);
    // A run that failed on its own is never answered as a success.
    const StatusCode status = validator->ResultStatus(returned);
    if (returned == 0) {
      // The buffer is allocated once and overwritten by later validations, so pointers to it stay
      // valid while its contents change.
      if (!mVolumeHeaderPtr) mVolumeHeaderPtr = new uint8_t[kVolumeInfoBlockSize];
      memcpy(mVolumeHeaderPtr, header.bytes, kVolumeInfoBlockSize);
      const uint16_t signature = VolumeInfoSignature(header);
      if (signature == kSignatureHFS) {
        mIsHFSPlus = 0;
        mHasWrapper = 0;
        // An HFS signature alone does not settle the format. Plain HFS leaves both flags 0; when
        // the validator found a wrapper, both become 1 and the first mdb::kSize bytes of the block
        // are kept as the wrapper's MDB.
        if (validator->mWrapperFound) {
          mHasWrapper = 1;
          mIsHFSPlus = 1;
          if (!mWrapperMDBPtr) mWrapperMDBPtr = new (std::nothrow) uint8_t[mdb::kSize];
          if (!mWrapperMDBPtr) THROW_EXCEPTION_CODE(kStepOutOfMemoryErr, kNoDeviceNameOSErr);
          memcpy(mWrapperMDBPtr, header.bytes, mdb::kSize);
        }
      } else if (IsHFSPlusFamilySignature(signature)) {
        mIsHFSPlus = 1;
        uint64_t infoBlock = 0, infoSector = 0, offset = 0;
        bool external = false;
        // The order of the calls matters: the journal header is read only once the journal info
        // was found, and `external` counts only when both calls succeeded.
        if (mJournalPtr->GetJournalInfo(&infoBlock, &infoSector, &offset) && mJournalPtr->ReadJournalHeader(&external) &&
            external)
          mExternalJournal = 1;
      }
    }
    // The header bytes go back whatever the status is; after a failed run they are whatever the
    // validator left in the zeroed block.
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

    // Both conditions must hold: 2 read errors change nothing, while 3 on a disk marked slow set
    // the lowest bit. The other bits of mFlags are kept.
    if (gReadErrorCount > 2 && IsSlowDisk(mDeviceName)) mFlags |= 0x01;
    response.mReadErrorCount = static_cast<int32_t>(gReadErrorCount);
    // The validator is destroyed before the wait and the answer, so every field taken from it has
    // to be copied above this point.
    validator.reset();
    EnsureMinimumStepTime();
    SendStepDone(kMsgVIB2, EncodeRecord(response));
  } catch (const CExceptionCodes& e) {
    // The response keeps what was filled in before the throw; only its result is replaced.
    validator.reset();
    response.mResult = MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber));
    SendStepDone(kMsgVIB2, EncodeRecord(response));
  }
  WriteLogMessage("End VV\n");
}

// Checks the wrapper using what ValidateVolumeInfo left in the session, and leaves a WrapperClass
// in mWrapperPtr for RebuildWrapper to take over.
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
    // The request's name is only a fallback for a session that has none yet, and it must pass the
    // same check before it is stored.
    if (mDeviceName[0] == '\0' && request.mDeviceName[0] != '\0') {
      RequireUsableDeviceName(request.mDeviceName);
      SetRecordText(mDeviceName, request.mDeviceName);
    }
    // "Unknown" appears only in the answer; the validation below still receives mDeviceName
    // itself, even when it is empty.
    SetRecordText(response.mDeviceName, mDeviceName[0] ? mDeviceName : "Unknown");
    // A repeated check discards the earlier wrapper, so a rebuild works from the latest check.
    delete mWrapperPtr;
    mWrapperPtr = new WrapperClass();
    // The session's validated header; without one, the block the request carries.
    VolumeInfoBlock header{};
    if (mVolumeHeaderPtr) memcpy(header.bytes, mVolumeHeaderPtr, kVolumeInfoBlockSize);
    else memcpy(header.bytes, request.mWrapperMDB, sizeof request.mWrapperMDB);
    const StatusCode status = mWrapperPtr->Validate(&header, mDeviceName, request.mCheckOption != 0);
    // The wrapper's own status wins over the returned one: with mStatus 5 and a return of 0, the
    // answer carries 5.
    response.mResult = MakeRSError(mWrapperPtr->mStatus != 0 ? mWrapperPtr->mStatus : status, __LINE__);
    // The two flags have no fixed meaning across messages. Here the first says a rebuild is needed
    // and the second reports an I/O error, whereas RebuildWrapper puts the I/O error in the first.
    response.mFirstFlag = mWrapperPtr->mNeedsRebuild;
    response.mSecondFlag = mWrapperPtr->mIOErrorSeen;
    SendStepDone(kMsgWrp2, EncodeRecord(response));
  } catch (const CExceptionCodes& e) {
    // Set again because a refused name throws before the assignment above, which would leave the
    // answer without a name.
    SetRecordText(response.mDeviceName, mDeviceName[0] ? mDeviceName : "Unknown");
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
  // Clearing the pointer also prevents a second delete by ValidateWrapper. The state is used up
  // even when the payload size is wrong, so another rebuild needs a new check first and otherwise
  // gets kNoWrapperStateErr.
  mWrapperPtr = nullptr;
  if (payload.size() != RecordTraits<RebuildWrapperRequest>::kLayout.size || !wrapper) {
    // When the size is wrong and the wrapper is absent as well, the size error is the one
    // reported.
    const StatusCode status = payload.size() != RecordTraits<RebuildWrapperRequest>::kLayout.size
                                  ? kRequestSizeErr
                                  : kNoWrapperStateErr;
    EnsureMinimumStepTime();
    SendStepDone(kMsgWrp4, EncodeStatus(status));
    WriteLogMessage("End WR\n");
    return;
  }
  WrapperResponse response{};
  SetRecordText(response.mDeviceName, mDeviceName[0] ? mDeviceName : "Unknown");
  try {
    const StatusCode status = wrapper->Rebuild();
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

// The answer is handed back as the return value instead of going through SendStepDone, as in the
// other steps that return optional bytes.
std::optional<MessageBytes> RebuildProcessHandlerClass::StartPreview(const MessageBytes& payload) {
  if (payload.size() != RecordTraits<StartPreviewRequest>::kLayout.size) return EncodeStatus(kRequestSizeErr);
  return EncodeStatus(kStepNotAvailableErr);
}

std::optional<MessageBytes> RebuildProcessHandlerClass::StopPreviewStep(const MessageBytes&) {
  return EncodeRecord(MakeRSError(kStepNotAvailableErr, __LINE__));
}

void RebuildProcessHandlerClass::VerifyDirectory(const MessageBytes& payload) {
  RunUnavailableStep(*this, "DV", payload, RecordTraits<VerifyDirRequest>::kLayout.size, kMsgVyDn,
                     RecordTraits<VerifyDirResponse>::kLayout, 0);
}

// Passing 0 as the required size accepts a payload of any length.
void RebuildProcessHandlerClass::CompareDirectoriesStep(const MessageBytes& payload) {
  RunUnavailableStep(*this, "DC", payload, 0, kMsgCmDn, RecordTraits<CompareDirsResponse>::kLayout, 0);
}

std::optional<MessageBytes> RebuildProcessHandlerClass::GetCatalogRecord(uint32_t, const MessageBytes& payload) {
  // The length is tested first so that the four-byte load cannot read past a short payload; a
  // value of 0 is refused with the same status.
  if (payload.size() != 4 || LoadU32(payload.data()) == 0) return EncodeStatus(kRequestSizeErr);
  return EncodeStatus(kStepNotAvailableErr);
}

void RebuildProcessHandlerClass::ReplaceDirectory(const MessageBytes& payload) {
  RunUnavailableStep(*this, "DCP", payload, RecordTraits<CopyDirectoryRequest>::kLayout.size, kMsgCpDD,
                     RecordTraits<RSError>::kLayout, 0);
}

void RebuildProcessHandlerClass::RepairOverlappedFiles(const MessageBytes& payload) {
  RunUnavailableStep(*this, "ROL", payload, RecordTraits<FixOverlapsRequest>::kLayout.size, kMsgOvDn,
                     RecordTraits<RSError>::kLayout, 0);
}

void RebuildProcessHandlerClass::RewriteAliases(const MessageBytes& payload) {
  RunUnavailableStep(*this, "RDA", payload, RecordTraits<FixDHLAliasesRequest>::kLayout.size, kMsgOvDA,
                     RecordTraits<RSError>::kLayout, 0);
}

void RebuildProcessHandlerClass::FinishRebuild() {
  // The finish (mounting again, 'ROpF') is not part of this build; a 4-byte 'ROpF' says so
  // without claiming a finished rebuild.
  SendStepDone(kMsgROpF, EncodeStatus(kStepNotAvailableErr));
}
