// The session's steps. Each keeps the conventions every step shares: its start and end
// log markers, the payload-size check, the minimum step time, and a result that is always
// sent. The work of the validators, the wrapper, scavenging and building, the preview,
// verification, comparison, write-back and repairs is not part of this build: those steps
// answer kStepNotAvailableErr in their result, so that the application's wait ends with
// an explicit failure.
#include <cstring>

#include "core/CExceptionCodes.h"
#include "io/DiskDevice.h"
#include "core/Log.h"
#include "RawDevice.h"
#include "RebuildProcessHandler.h"
#include "RebuilderProgress.h"
#include "RunLoopClock.h"
#include "ServerStatusCodes.h"

namespace {

int64_t WallNow() { return CurrentRunLoopClock().WallSeconds(); }

// Refuses (status 22) a device name from a request that is not a plain block-device name.
void RequireUsableDeviceName(const char* name) {
  if (CheckKernelDeviceName(name, nullptr) == 0) return;
  WriteLogMessage("Refusing device name \"%s\" of a request.\n", name);
  THROW_EXCEPTION_CODE(kInvalidArgumentErr, 0);
}

// A result record of `layout` whose RSError at `errorOffset` carries `error`.
MessageBytes ResultWithError(const RecordLayout& layout, size_t errorOffset, const RSError& error) {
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
  StatusCode status = (requiredSize != 0 && payload.size() != requiredSize) ? kRequestSizeErr : kStepNotAvailableErr;
  session.EnsureMinimumStepTime();
  session.SendStepDone(resultCode, ResultWithError(resultLayout, errorOffset, MakeRSError(status, __LINE__)));
  WriteLogMessage("End %s\n", shortName);
}

}  // namespace

void RebuildProcessHandlerClass::ValidateVolumeInfo(const MessageBytes& payload) {
  WriteLogMessage("Start VV\n");
  mStepStartTime = WallNow();
  VolumeInfoBlockRequest request{};
  if (!DecodeRecord(payload, &request)) {
    EnsureMinimumStepTime();
    SendStepDone(kMsgVIB2, EncodeStatus(kRequestSizeErr));
    WriteLogMessage("End VV\n");
    return;
  }
  gReadErrorCount = 0;
  gWriteErrorCount = 0;
  ClearSlowDisks();

  VolumeInfoBlockResponse response{};
  SetRecordText(response.mDeviceName, request.mDeviceName);
  response.mForce = request.mForce;
  response.mEmbeddedStart = request.mEmbeddedStart;
  response.mEmbeddedCount = request.mEmbeddedCount;
  try {
    if (request.mDeviceName[0] == '\0') THROW_EXCEPTION_CODE(kNoDeviceNameErr, kNoDeviceNameOSErr);
    RequireUsableDeviceName(request.mDeviceName);
    SetRecordText(mDeviceName, request.mDeviceName);
    mStepsDone = 0;
    mGranularity = static_cast<uint32_t>(request.mGranularity);
    mEmbeddedStart = request.mEmbeddedStart;
    mEmbeddedCount = request.mEmbeddedCount;
    mStepStartTime = WallNow();

    // Validating and assembling the header is not part of this build.
    response.mResult = MakeRSError(kStepNotAvailableErr, __LINE__);

    if (gReadErrorCount > 2 && IsSlowDisk(mDeviceName)) mFlags |= 0x01;
    response.mReadErrorCount = static_cast<int32_t>(gReadErrorCount);
    EnsureMinimumStepTime();
    SendStepDone(kMsgVIB2, EncodeRecord(response));
  } catch (const CExceptionCodes& e) {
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
    if (mDeviceName[0] == '\0' && request.mDeviceName[0] != '\0') {
      RequireUsableDeviceName(request.mDeviceName);
      SetRecordText(mDeviceName, request.mDeviceName);
    }
    SetRecordText(response.mDeviceName, mDeviceName[0] ? mDeviceName : "Unknown");
    // Validating the wrapper is not part of this build.
    response.mResult = MakeRSError(kStepNotAvailableErr, __LINE__);
    SendStepDone(kMsgWrp2, EncodeRecord(response));
  } catch (const CExceptionCodes& e) {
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
  // No 'Wrp1' of this build leaves wrapper state behind to rebuild from.
  StatusCode status = payload.size() != RecordTraits<RebuildWrapperRequest>::kLayout.size ? kRequestSizeErr
                                                                                           : kNoWrapperStateErr;
  EnsureMinimumStepTime();
  SendStepDone(kMsgWrp4, EncodeStatus(status));
  WriteLogMessage("End WR\n");
}

void RebuildProcessHandlerClass::RebuildDirectory(const MessageBytes& payload) {
  WriteLogMessage("Start RD\n");
  if (mProgress) mProgress->SetMemoryCheck(true);
  gReadErrorCount = 0;
  gWriteErrorCount = 0;
  ClearSlowDisks();
  gAlwaysVerify = false;
  mStepStartTime = WallNow();
  // Scavenging and building are not part of this build.
  StatusCode status =
      payload.size() != RecordTraits<RebuildBTreesRequest>::kLayout.size ? kRequestSizeErr : kStepNotAvailableErr;
  RebuildBTreesResponse response{};
  response.mResult = MakeRSError(status, __LINE__);
  EnsureMinimumStepTime();
  SendStepDone(kMsgBtrD, EncodeRecord(response));
  WriteLogMessage("End RD\n");
}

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

void RebuildProcessHandlerClass::CompareDirectoriesStep(const MessageBytes& payload) {
  RunUnavailableStep(*this, "DC", payload, 0, kMsgCmDn, RecordTraits<CompareDirsResponse>::kLayout, 0);
}

std::optional<MessageBytes> RebuildProcessHandlerClass::GetCatalogRecord(uint32_t, const MessageBytes& payload) {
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
