// The compare step ('DrCm' → 'CmDn'): the locked original and the preview, both read with the
// folder reader from their media, compared by DirectoryCompareClass; its findings go to the
// application as report entries, its verdict and test count in the step's result.
#include <memory>
#include <string>

#include "DirectoryCompare.h"
#include "ProcessSelf.h"
#include "RebuildProcessHandler.h"
#include "RebuiltDirectory.h"
#include "RunLoopClock.h"
#include "ServerControl.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "protocol/ServerStatusCodes.h"
#include "volume/FolderReader.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

// Runs one comparison of the locked original with the preview and answers with one result record.
// The request is checked first, then both volume headers are read and both folder readers opened,
// and the comparison is built only when all of that worked. While it runs, the sink turns each
// finding into a series of session messages, passes on progress as increments and polls the server
// for a cancel. A medium failure, a cancel and a thrown exception code all travel back in the
// result field of the same reply.
constexpr int kStepPriority = -20;
constexpr uint32_t kIDMask = 0xFFFF;
// A medium that cannot be opened or read.
constexpr StatusCode kMediumNotFoundErr = -35;

// The compare's findings as the session's report entries.
class SessionCompareSink : public CompareReportSink {
 public:
  explicit SessionCompareSink(RebuildProcessHandlerClass& session) : mSession(session) {}
  void Report(const CompareReportEntry& entry) override {
    // The parts below belong to an entry that has been opened, so a start that fails drops the
    // whole entry.
    if (mSession.SendReportStart(entry.messageCode, 0) != 0) return;
    switch (entry.subject) {
      // The volume goes out as the fixed number 2, whatever subjectID holds.
      case CompareReportEntry::Subject::Volume: mSession.SendReportDisk(2); break;
      case CompareReportEntry::Subject::File: mSession.SendReportFileID(entry.subjectID); break;
      case CompareReportEntry::Subject::Folder: mSession.SendReportFolderID(entry.subjectID); break;
    }
    if (entry.subCode != 0) mSession.SendReportSubCode(entry.subCode);
    if (!entry.fileName.empty()) mSession.SendReportFileName(entry.fileName.c_str());
    if (!entry.linkName.empty()) mSession.SendReportLinkName(entry.linkName.c_str());
    if (!entry.path.empty()) mSession.SendReportPath(entry.path.c_str());
    // This ID is a parameter besides the subject, so an entry about a file can carry two file IDs.
    if (entry.hasFileIDParam) mSession.SendReportFileID(entry.fileIDParam);
    mSession.SendReportEnd();
  }
  void Progress(uint64_t tests) override {
    // A total above 32 bits is held at the maximum, so the narrowing cannot wrap to a small
    // number.
    const uint32_t now = tests > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(tests);
    // The compare hands over a running total, the session wants increments: after 40, a total of
    // 63 sends 23 and an unchanged total sends nothing.
    if (now > mSent) mSession.SendSteps(now - mSent, 0);
    mSent = now;
  }
  bool CancelRequested() override {
    ServerControlClass* server = GetServerControl();
    return server && server->YieldAndCheckCancel();
  }

 private:
  RebuildProcessHandlerClass& mSession;
  uint32_t mSent = 0;
};

}  // namespace

void RebuildProcessHandlerClass::CompareDirectoriesStep(const MessageBytes& payload) {
  WriteLogMessage("Start DC\n");
  mStepStartTime = CurrentRunLoopClock().WallSeconds();
  SetProcessPriority(kStepPriority);
  CompareDirsResponse response{};
  try {
    CompareDirsRequest request{};
    // The size is tested before decoding, and the rebuilt directory before it is dereferenced
    // further down.
    if (payload.size() < RecordTraits<CompareDirsRequest>::kLayout.size || !DecodeRecord(payload, &request) ||
        !mRebuiltPtr || mPreviewDeviceName.empty() || mLockedOriginalDeviceName.empty())
      THROW_EXCEPTION_CODE(kNoCompareSubjectErr, kNoCompareSubjectErr);
    mStepsDone = 0;
    mGranularity = request.mGranularity != 0 ? request.mGranularity : 1;
    mStepStartTime = CurrentRunLoopClock().WallSeconds();

    VolumeInfoBlock originalHeader{}, previewHeader{};
    StatusCode status =
        ReadVolumeHeaderAndLocations(mLockedOriginalDeviceName.c_str(), &originalHeader, nullptr, nullptr, nullptr);
    // The preview is read only after the original succeeded, so status keeps the first failure.
    if (status == kNoErr)
      status = ReadVolumeHeaderAndLocations(mPreviewDeviceName.c_str(), &previewHeader, nullptr, nullptr, nullptr);
    FolderReader original, preview;
    if (status == kNoErr && (original.Open(mLockedOriginalDeviceName.c_str()) != kNoErr ||
                             preview.Open(mPreviewDeviceName.c_str()) != kNoErr)) {
      WriteLogMessage("ERROR. Could not find mount points for disk comparison. (%ld)\n",
                      static_cast<long>(kMediumNotFoundErr));
      status = kMediumNotFoundErr;
    }
    if (status != kNoErr) {
      response.mResult = MakeRSError(status, __LINE__);
    } else {
      const RebuiltDirectory& rebuilt = *mRebuiltPtr;
      // Without findings the compare gets no overflow bits, and its read test then passes every
      // file unread.
      const GrowableBuffer* overflow = mFindingsPtr ? mFindingsPtr->OverflowCNIDBits() : nullptr;
      SessionCompareSink sink(*this);
      DirectoryCompareClass compare(request.mIsHFSPlus != 0, request.mChangeCaseSensitivity != 0, original, preview,
                                    originalHeader, previewHeader, kIDMask, overflow ? overflow->Data() : nullptr,
                                    overflow ? overflow->Size() : 0,
                                    {rebuilt.DamagedItemsID(), rebuilt.DamagedItemsName()},
                                    {rebuilt.RescuedItemsID(), rebuilt.RescuedItemsName()},
                                    request.mSkipReadTest != 0, sink);
      const StatusCode compared = compare.CompareDirectories();
      ServerControlClass* server = GetServerControl();
      // The server is asked once more because a cancel can arrive after the compare's last poll. A
      // cancel takes precedence over the compare's own status, and the volumes are then not called
      // equal.
      if (compared == kUserCanceledErr || (server && server->YieldAndCheckCancel())) {
        response.mResult = MakeRSError(kUserCanceledErr, __LINE__);
        response.mVolsCompletelyEqual = 0;
      } else {
        response.mResult = MakeRSError(compared, __LINE__);
        response.mVolsCompletelyEqual = compared == kNoErr && compare.CompletelyEqual() ? 1 : 0;
      }
      // The count is sent for a cancelled or failed compare too, as the tests made up to that
      // point.
      response.mTestsPerformed = compare.TestsPerformed();
    }
    EnsureMinimumStepTime();
    SendStepDone(kMsgCmDn, EncodeRecord(response));
  } catch (const CExceptionCodes& e) {
    // A fresh record drops whatever was filled in before the throw.
    response = CompareDirsResponse{};
    response.mResult = MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber));
    SendStepDone(kMsgCmDn, EncodeRecord(response));
  }
  // Both the normal path and the caught exception arrive here, so the saved priority is restored
  // after either.
  SetProcessPriority(mSavedPriority);
  WriteLogMessage("End DC\n");
}
