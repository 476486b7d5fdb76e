// The rebuild operation's steps over the rebuilt directory, on the rebuild thread: the
// examination (the volume inside a wrapper located, the directory data located, the new
// directory built and verified), the comparison with the old directory of a volume that was
// mounted, the report, the replacement, the repairs, the preview and the finish. Each step
// throws the error that ends the rebuild; HandleMessage hands it to the error path.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "DriveInfoClass.h"
#include "FolderItems.h"
#include "MessageLogClass.h"
#include "PlixServerComm.h"
#include "ProcessSelf.h"
#include "RebuildHost.h"
#include "RebuildOperationClass.h"
#include "RebuildProgress.h"
#include "RebuildReport.h"
#include "RebuildStageClients.h"
#include "RebuildStepSupport.h"
#include "ServerDiskDevice.h"
#include "core/ByteOrder.h"
#include "core/UTF8Text.h"
#include "hfs/HFSFormat.h"
#include "host/DiskArbClass.h"
#include "host/AttributeLists.h"
#include "host/MountTable.h"
#include "RunLoopClock.h"
#include "volume/VolumeHeaderLocation.h"
#include "volume/WrapperRestore.h"

namespace {

// Private codes paired with a system code when a step fails. kPreviewErr also stands in where a
// verification failure brought no private code of its own.
constexpr int32_t kPreviewErr = 2158;
constexpr int32_t kPreviewStandsErr = 2163;
constexpr int32_t kCannotReplaceErr = 2164;
constexpr int32_t kReplaceCancelled = 2192;

// The header's file and folder counts.
void HeaderCounts(const uint8_t* h, uint32_t* files, uint32_t* folders) {
  *files = *folders = 0;
  // A header of neither kind leaves both counts at zero, which callers use as they are for
  // progress totals and granularity.
  if (IsHFSPlusHeader(h)) {
    *files = LoadU32(h + vhdr::kFileCount);
    *folders = LoadU32(h + vhdr::kFolderCount);
  } else if (LoadU16(h + mdb::kSigWord) == mdb::kHFSSignature) {
    *files = LoadU32(h + mdb::kFilCnt);
    *folders = LoadU32(h + mdb::kDirCnt);
  }
}

// The header marked as cleanly unmounted.
void MarkHeaderClean(uint8_t* h) {
  // In an HFS Plus header bit 8 says the volume was unmounted cleanly, while bits 11 and 14 mark
  // it inconsistent. The other bits stay: 0x6800 becomes 0x2100, so the journal bit 13 survives.
  if (IsHFSPlusHeader(h)) {
    uint32_t attributes = LoadU32(h + vhdr::kAttributes);
    attributes = (attributes | (1u << 8)) & ~((1u << 11) | (1u << 14));
    StoreU32(h + vhdr::kAttributes, attributes);
  } else if (IsHFSHeader(h)) {
    // The HFS attributes are 16 bits wide and only bit 11 is cleared. The cast brings the promoted
    // integer back to that width.
    const uint16_t attributes = static_cast<uint16_t>((LoadU16(h + mdb::kAtrb) | (1u << 8)) & ~(1u << 11));
    StoreU16(h + mdb::kAtrb, attributes);
  }
}

// Whether the server has ended, after a request to it failed: its end can be seen a moment
// after its connection closed.
bool ServerEndedAfterFailure(int32_t status) {
  // Other failures say nothing about the server's life, so they return at once. For these two the
  // process is looked for up to 50 times, 10 ms apart, about half a second in all.
  if (status != kSCNoConnection && status != kSCServerKilled) return false;
  for (int look = 0; look < 50; ++look) {
    if (!FindRebuildServerProcess(nullptr, nullptr)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is still running after the last look, so the caller goes on treating the failure
  // as an ordinary preview error.
  return false;
}

// The drive's volume name (a Pascal string of UTF-8) as the UTF-16 units the directory's
// builder names the volume with: at most 255, never ending inside a pair; bytes that are not
// UTF-8 become U+FFFD.
std::u16string VolumeNameUnits(const uint8_t* pascal) {
  constexpr size_t kMaxUnits = 255;
  std::u16string units;
  const uint8_t* text = pascal + 1;
  // The length byte limits the text to 255 bytes, not characters: two bytes C3 A9 give the single
  // unit 00E9.
  const size_t length = pascal[0];
  for (size_t i = 0; i < length;) {
    uint32_t scalar = 0;
    size_t used = DecodeUTF8Scalar(text + i, length - i, &scalar);
    // A byte that does not decode is stepped over alone, so the loop moves on even through damaged
    // text.
    if (used == 0) scalar = 0xFFFD, used = 1;
    i += used;
    if (scalar >= 0x10000) {
      if (units.size() + 2 > kMaxUnits) break;
      // Splits a scalar above the basic plane into a surrogate pair: U+1F600 less 0x10000 is
      // 0xF600, giving D83D and DE00.
      scalar -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
    } else {
      if (units.size() + 1 > kMaxUnits) break;
      units.push_back(static_cast<char16_t>(scalar));
    }
  }
  return units;
}

}  // namespace

// Sorts the volume into three cases: an HFS wrapper, whose embedded volume is located and checked
// so that its header replaces the wrapper's in mHeader; plain HFS, which has a size limit; and the
// rest. It also sets mEmbeddedVolume, which LocateDirectoryData relies on, so it has to run first.
void RebuildOperationClass::PrepareVolume(ExamineStepRecord* record) {
  const uint8_t* m = mHeader.data();
  if (IsWrapperHeader(m)) {
    const uint32_t blockSize = LoadU32(m + mdb::kAlBlkSiz);
    const uint16_t firstSector = LoadU16(m + mdb::kAlBlSt);
    const uint16_t startBlock = LoadU16(m + mdb::kEmbedExtent);
    const uint16_t blockCount = LoadU16(m + mdb::kEmbedExtent + 2);
    // The wrapper's numbers come off the disk: the embedded volume must lie inside the device.
    const uint64_t deviceSectors = uint64_t(mDrive->mBlockSize) * mDrive->mBlockCount / 512;
    // The divisions by 512 below are exact only for a whole, nonzero number of sectors per
    // allocation block.
    if (blockSize < 512 || blockSize % 512 != 0) Fail(2156, kParamErr);
    // With 4096-byte blocks, first sector 24 and start block 10, the embedded volume starts at
    // sector 8 * 10 + 24 = 104; 1000 blocks make it 8000 sectors long. The 64-bit arithmetic keeps
    // the products from wrapping.
    const uint64_t start = uint64_t(blockSize / 512) * startBlock + firstSector;
    const uint64_t sectors = uint64_t(blockCount) * (blockSize / 512);
    // The start is also held to 32 bits, because the record stores it in a 32-bit field below. A
    // volume ending exactly at the device's end is accepted.
    if (sectors == 0 || start > 0xFFFFFFFFu || start + sectors > deviceSectors) Fail(2156, kParamErr);
    record->wrapped = 1;
    record->firstAllocationBlockSector = firstSector;
    record->allocationBlockSize = blockSize;
    record->embeddedStartBlock = startBlock;
    record->embeddedBlockCount = blockCount;
    record->embeddedStartSector = static_cast<uint32_t>(start);
    record->h.log = mLog.get();
    // Saved now, because the check below writes the embedded volume's header over mHeader.
    std::memcpy(mWrapperHeader.data(), mHeader.data(), mWrapperHeader.size());
    mEmbeddedVolume = true;

    VolumeInfoBlockOpClass check;
    check.Init(mVolumeWasMounted ? 1 : 0, FinishedFlag());
    // Start and length in sectors direct the check to the embedded volume instead of the whole
    // device.
    const uint64_t geometry[2] = {start, sectors};
    uint8_t changed = 0;
    const int32_t run = check.Run(mHeader.data(), BSDName().c_str(), true, &changed, false, false, geometry,
                                  mOptions.forceScavenge, mOptions.forceScavenge, false, false,
                                  mHost->IsRebuildingDiskImage(), false);
    check.Unregister();
    // Another thread ended the rebuild during the check. Throwing the stored error leaves the
    // step; the error path then drops it, since the end is already claimed.
    if (Finished()) throw Error();
    mDrive->mFlags |= kDriveNotMounted;
    if (check.ValidatorFlag1164()) record->h.stepFlags |= kStepFlagIOErrors;
    // Tested before the run's own failure, so a user's cancel ends as a cancel and not as error
    // 2156.
    if (mHost->UserRequestedCancel() || run == kUserCanceledErr || run == kRebuildCancelled)
      Fail(kRebuildCancelled, 0);
    if (run != 0) Fail(2156, run);
    // The run can succeed while the check itself found an error. Codes 2215 to 2219 are gathered
    // under 2177; other nonzero ones go out under kVolumeCheckErr, each with the original code
    // beside it.
    const int32_t status = check.PrivateError();
    if (status == kUserCanceledErr || status == kRebuildCancelled) Fail(kRebuildCancelled, 0);
    if (status >= 2215 && status <= 2219) Fail(2177, status);
    if (status != 0) Fail(kVolumeCheckErr, status);
    // What the check gave back must be the embedded volume's header.
    if (!IsHFSPlusHeader(mHeader.data())) Fail(kVolumeCheckErr, kParamErr);
    const uint16_t version = LoadU16(mHeader.data() + vhdr::kVersion);
    if (version == 6 || version == 7) Fail(kHeaderVersionErr, 0);
    return;
  }
  if (IsHFSHeader(m)) {
    mEmbeddedVolume = false;
    // The limit is 2^40 bytes and counts as too large itself: 512-byte blocks times 2147483648
    // blocks already fails with 2188.
    if (uint64_t(mDrive->mBlockSize) * mDrive->mBlockCount >= (1ull << 40)) Fail(2188, 0);
    return;
  }
  mEmbeddedVolume = false;
  // The drive flag remembers that this volume was counted, so coming here again does not advance
  // the major steps twice.
  if (IsHFSPlusHeader(m) && !(mDrive->mFlags & kDriveHFSPlusStandalone)) {
    mDrive->mFlags |= kDriveHFSPlusStandalone;
    mHost->AdvanceMajorSteps(1);
  }
}

// Works on its own copy of the record, which the three helpers fill in turn: PrepareVolume gives
// the embedded volume's place, LocateDirectoryData needs that place and puts the rebuilt header in
// mHeader, and VerifyDirectory checks what that header describes. The facts gathered then choose
// between replacing at once, comparing and reporting.
void RebuildOperationClass::StepExamine(ExamineStepRecord record) {
  EnsureUnmounted();
  mHost->BringMainWindowToFront();
  PrepareVolume(&record);
  LocateDirectoryData(&record);
  VerifyDirectory(&record);
  // Needed here as well, because VerifyDirectory returns before its own marking when the volume
  // has no device name.
  MarkHeaderClean(mHeader.data());

  ExamineFacts facts;
  facts.replaceWithoutAsking = mOptions.replaceWithoutAsking;
  facts.controlHeld = (mHost->ModifierFlags() & kModifierControl) != 0;
  facts.volumeWasMounted = mVolumeWasMounted;
  facts.stepFlags = record.h.stepFlags;
  facts.hardLinkLoops = record.hasHardLinkLoops != 0;
  facts.sparseBundle = (mDrive->mFlags & kDriveSparseBundle) != 0;
  facts.diskImageRebuild = mOptions.diskImageRebuild;
  const ExamineChoice choice = ChooseAfterExamine(facts);
  if (choice.loggedLoops) mHost->LogLine("No comparison due to DHL loops in original directory.\n");
  if (choice.next == ExamineChoice::kReplace) {
    mHost->AdvanceMajorSteps(1);
    DirectoryRefCon refCon{};
    refCon.tag = kRefConDirectory;
    refCon.record = ReportRecordFrom(record);
    // Runs inside this step, without a comparison or report. An error thrown there takes the same
    // way out as one from the examination.
    ReplaceFromReport(refCon);
    return;
  }
  if (choice.next == ExamineChoice::kCompare) {
    // The whole record goes along, since the comparison needs the wrapper's geometry and the step
    // flags. HandleMessage ends the rebuild if the length differs from the step's fixed size.
    Post(kStepCompare, &record, sizeof record);
    return;
  }
  // A record number of 0 means that the choice has nothing to add to the report.
  if (choice.reportRecord != 0) {
    mLog->BeginRecord(choice.reportRecord, 0);
    const StatusCode status = mLog->EndRecord();
    if (status != 0) Fail(kRebuildErr, status);
  }
  mHost->AdvanceMajorSteps(1);
  ReportStepRecord report = ReportRecordFrom(record);
  // Taken from the last verification. If it was skipped, or gave no usable answer, these are the
  // values VerifyDirectory reset mVerify to.
  report.canDoSafeCopy = mVerify.mCanDoSafeCopy;
  report.canFitOverOriginal = mVerify.mCanFitOverOriginal;
  report.diskBlocksForSafeCopy = mVerify.mDiskBlocksForSafeCopy;
  Post(kStepReport, &report, sizeof report);
}

// Fills one request from the header, the drive and the user's options, runs the directory builder
// on it, and on success takes over the new header and the findings. The builder stays in mBTrees
// because the comparison, report, replacement, repairs and finish read its response.
void RebuildOperationClass::LocateDirectoryData(ExamineStepRecord* record) {
  mHost->SetIndeterminate(true);
  const std::string secondary = ProgressStepString(kProgressTextGroup, 10).value_or("");
  mHost->BeginMajorStep(1, ProgressStepString(kProgressTextGroup, 4).value_or(""), &secondary);
  RebuildBTreesRequest request{};
  const std::string bsd = BSDName();
  if (!FitText(request.mDeviceName, bsd)) Fail(kRebuildErr, 22);
  if (mEmbeddedVolume) {
    // An embedded volume is addressed from its start sector on the device. Otherwise plain HFS
    // starts at its first allocation block's sector and HFS Plus at 0.
    request.mVolumeStart = record->embeddedStartSector;
    request.mVolumeOffset = record->embeddedStartSector;
  } else {
    request.mVolumeStart = IsHFSHeader(mHeader.data()) ? LoadU16(mHeader.data() + mdb::kAlBlSt) : 0;
    request.mVolumeOffset = 0;
  }
  request.mVolumeSectors = mDrive->mBlockCount;
  // One read of the largest size the drive takes: 512-byte blocks and 2048 blocks per read give 1
  // MiB. The cast comes first so the product is made in 64 bits.
  request.mCacheBudget = uint64_t(mDrive->mBlockSize) * mDrive->mMaxReadBlockCount;
  request.mMakeCaseInsensitiveHFSPlus = mEmbeddedVolume ? 1 : 0;
  const uint32_t lastMounted = LoadU32(mHeader.data() + vhdr::kLastMountedVersion);
  // Volumes journaled by this system's own tools carry their last-mounted version: the
  // journal bit says as much.
  const bool journaled = IsHFSPlusHeader(mHeader.data()) && (LoadU32(mHeader.data() + vhdr::kAttributes) & (1u << 13));
  request.mUseJournalOverlay = lastMounted == FourCC("HFSJ") || lastMounted == FourCC("fsck") || journaled ? 1 : 0;
  request.mForce = mOptions.forceScavenge ? 1 : 0;
  // System files are collected only when none of the mask's bits is set in the drive's flags.
  request.mCollectSystemFiles = (mDrive->mFlags & 0x74400eull) == 0 ? 1 : 0;
  request.mChangeCaseSensitivity = mOptions.ensureCase ? 1 : 0;
  request.mMakeCaseInsensitive = mOptions.makeCaseInsensitive ? 1 : 0;
  std::memcpy(request.mVolumeHeader, mHeader.data(), sizeof request.mVolumeHeader);
  std::memcpy(request.mVolumeNamePascal, mDrive->mVolumeName, sizeof request.mVolumeNamePascal);
  // The name travels twice, as the raw Pascal bytes above and as 16-bit units here. Unit i is
  // stored at byte 2 * i, so unit 3 starts at byte 6.
  const std::u16string units = VolumeNameUnits(mDrive->mVolumeName);
  request.mVolumeNameLength = static_cast<uint16_t>(units.size());
  for (size_t i = 0; i < units.size(); ++i) StoreU16(request.mVolumeNameUnits + 2 * i, units[i]);

  mBTrees = std::make_unique<RebuildBTreesOpClass>();
  mBTrees->Init(FinishedFlag());
  const int32_t run = mBTrees->Run(bsd.c_str(), &request);
  // Looked at before the response, which is of no use once the rebuild has ended elsewhere.
  if (Finished()) throw Error();
  const RebuildBTreesResponse& built = mBTrees->mResponse;
  uint32_t& flags = record->h.stepFlags;
  if (built.mIOErrors) flags |= kStepFlagIOErrors;
  // Special files grown into free space lie where the rebuilt header places them, in blocks the
  // new bitmap gives them: the verification checks that the directory fits there and the
  // write-back checks it again before writing anything, so growing alone forbids no replacing.
  if (built.mSevereAllocationDamage) flags |= kStepFlagSevere;
  int32_t status = run;
  int32_t result = mBTrees->mResult;
  if (status == 0 && result == 0) {
    // A signature of 0 means that no header came back, and mHeader keeps the one it had.
    if (LoadU16(built.mVolumeHeader + vhdr::kSignature) != 0)
      std::memcpy(mHeader.data(), built.mVolumeHeader, mHeader.size());
    record->hasAttributesFile = built.mHasAttributesTree;
    record->hasHardLinks = built.mHasDirHardLinks;
    record->hasHardLinkLoops = built.mDirLinkLoopFound;
    record->hasOverlappedFiles = built.mHasOverlappedFiles;
    record->fifthCounter = built.mMissingFolders;
    // Each level from 0 to 3 sets its own flag; a value outside that range sets none.
    switch (built.mLowestTrustLevel) {
      case 3: flags |= kStepFlagTrust3; break;
      case 2: flags |= kStepFlagTrust2; break;
      case 1: flags |= kStepFlagTrust1; break;
      case 0: flags |= kStepFlagTrust0; break;
      default: break;
    }
  }
  // Out of memory is recognised in either code, as the Mac OS or the POSIX number, and both become
  // 2154. Cancel is folded the same way on the next line.
  if (status == kMemFullErr || status == 12 || result == kMemFullErr || result == 12) status = result = 2154;
  if (status == kUserCanceledErr || result == kUserCanceledErr) status = result = kRebuildCancelled;
  // The builder's own result leads, with the run's status beside it. If only the run failed, its
  // status leads: result 0 and status 5 end as (5, 0).
  if (result != 0) Fail(result, status);
  if (status != 0) Fail(status, 0);
}

// Has the server publish the rebuilt directory as a preview disk, verify it there and take the
// preview down again. Private code s and system code e are mostly collected rather than thrown at
// once, so that the preview is stopped before they are judged near the end.
void RebuildOperationClass::VerifyDirectory(ExamineStepRecord* record) {
  ClearResult(kMsgVyDn);
  // Later steps read mVerify for the safe copy facts, so nothing from an earlier verification may
  // stay behind, even on the early return.
  mVerify = VerifyDirResponse{};
  // A volume the server holds by no device name (an image it opened itself) cannot be
  // published as a preview: it goes unverified, as when no preview could be made.
  if (BSDName().empty()) return;
  mHost->SetIndeterminate(false);
  // Disabled while the preview is being published; the wait for the verification further down is
  // where this method watches for a cancel.
  mHost->SetTool(RebuildHost::Tool::kCancel, RebuildHost::ToolState::kDisabled);
  uint32_t files = 0, folders = 0;
  HeaderCounts(mHeader.data(), &files, &folders);
  const std::string secondary = ProgressStepString(kProgressTextGroup, 13).value_or("");
  mHost->BeginMajorStep(files + folders + 32, ProgressStepString(kProgressTextGroup, 4).value_or(""), &secondary);
  MarkHeaderClean(mHeader.data());
  mHost->AddMinorSteps(1);

  const std::string bsd = BSDName();
  const bool ioErrors = (record->h.stepFlags & kStepFlagIOErrors) != 0;
  StartPreviewRequest preview{};
  if (!FitText(preview.mDeviceName, bsd)) Fail(kRebuildErr, 22);
  preview.mLockOriginal = 0;
  preview.mRootPatchMode = 0;
  preview.mWrapped = static_cast<uint8_t>(record->wrapped);
  preview.mWrapperFirstSector = static_cast<int32_t>(record->firstAllocationBlockSector);
  preview.mWrapperBlockSize = static_cast<int32_t>(record->allocationBlockSize);
  // A disk that had read errors gets five times as long for the preview to appear.
  preview.mMediaWaitSeconds = ioErrors ? 900 : 180;
  StartPreviewResponse answer{};
  int32_t e = ServerCommStartPreview(mLink, &preview, &answer);
  int32_t s = 0;
  // The answer's own codes are read only when the call itself succeeded.
  if (e == 0) {
    e = answer.mResult.mOSErr;
    s = answer.mResult.mPrivateErr;
  }
  mHost->AddMinorSteps(1);
  // One byte longer than the field and filled with zeros, so the name is terminated even when it
  // uses the whole field.
  char previewName[sizeof answer.mPreviewName + 1] = {};
  std::memcpy(previewName, answer.mPreviewName, sizeof answer.mPreviewName);
  if (e != 0) {
    if (e == kUserCanceledErr) e = kRebuildCancelled;
    else if (s == 0) s = kPreviewErr;
  } else if (s != 0 || previewName[0] == '\0') {
    // The server reported an error without a system code, or success without a device name.
    // Without a name there is nothing to verify, so both become preview error -35.
    mHost->LogLine("Inspect Directory couldn't get Preview devNode. (2158) (-35)\n");
    s = kPreviewErr;
    e = -35;
  } else {
    mHost->SetTool(RebuildHost::Tool::kCancel, RebuildHost::ToolState::kEnabled);
    mHost->AddMinorSteps(1);
    VerifyDirRequest request{};
    FitText(request.mDeviceName, previewName);  // the server's own name fits its field
    const uint64_t items = uint64_t(files) + folders;
    // A fiftieth of the items, or 10 where that would be 0, capped to fit 16 bits: 12000 items
    // give 240, 30 give 10, and 5000000 give 65535 instead of 100000.
    request.mGranularity = static_cast<uint16_t>(std::min<uint64_t>(items / 50 != 0 ? items / 50 : 10, 0xFFFF));
    request.mHeaderFileCount = files;
    request.mHeaderFolderCount = folders;
    // Despite the field's name, this carries whether the builder found directory hard links.
    request.mIsOS10_5OrLater = record->hasHardLinks ? 1 : 0;
    request.mBlessedFolderID = BlessedFolderID(previewName);
    int32_t sendStatus = 0;
    // The wait returns a send failure and a step code through the same value. Keeping the send
    // status apart lets the next check tell a request that never left from one that ended badly.
    const int32_t code = WaitForStepResult(kMsgDrVy, [&] {
      sendStatus = ServerCommVerifyDirectory(mLink, &request);
      return sendStatus;
    });
    if (sendStatus != 0) Fail(kRebuildServerGone, sendStatus);
    if (Finished()) throw Error();
    VerifyDirResponse response{};
    // Both are needed, the flag and a record that decodes; a result of the wrong shape counts as
    // not arrived.
    const bool arrived = ResultArrived(kMsgVyDn) && DecodeRecord(ResultBytes(kMsgVyDn), &response);
    // A nonzero code sets aside even a response that did arrive, as when the answer comes within a
    // cancel's grace.
    if (!arrived || code != 0) {
      e = code;
      if (e != kRebuildCancelled)
        mHost->LogLine("Could not check verify response, gotResp = " + std::to_string(arrived) + ", err = " +
                       std::to_string(e) + ", " + std::to_string(s) + ".\n");
      if (code == kRebuildServerGone) Fail(kRebuildServerGone, kRebuildServerGone);
    } else {
      mVerify = response;
      mVisibleItemCount = response.mNumVisibleItems;
      s = response.mResult.mPrivateErr;
      e = response.mResult.mOSErr;
      if ((s != 0 || e != 0) && e != kUserCanceledErr)
        mHost->LogLine("BrindlewickRebuildServer sent a verify response error code, " + std::to_string(e) + "\n");
      mHost->SetSecondaryDescription(ProgressStepString(kProgressTextGroup, 23).value_or(""));
      mHost->AddMinorSteps(1);
    }
    // A cancel fills both codes alike. Any other system code without a private one is given
    // kPreviewErr.
    if (e == kRebuildCancelled) s = kRebuildCancelled;
    else if (e != 0 && s == 0) s = kPreviewErr;
  }
  // The preview goes before anything else: nothing is written while one stands.
  RSError stopped{};
  // Sent whether or not the start succeeded, since a failed start may still have left something
  // standing.
  const int32_t stopStatus = ServerCommStopPreview(mLink, &stopped);
  const int32_t stopCode = stopStatus != 0 ? stopStatus : (stopped.mPrivateErr != 0 ? stopped.mPrivateErr : stopped.mOSErr);
  // A failure to stop does not hide an earlier error: it is taken only when e is still 0.
  if (stopCode != 0) {
    if (e == 0) e = stopCode;
  } else if (mHost->PreviewDiskExists()) {
    // The server said it stopped, yet the disk is still there. This overrides even a cancel,
    // because the rebuild must not go on or end quietly with a preview standing.
    if (e == 0 || e == kRebuildCancelled) e = kPreviewStandsErr;
    if (s == 0) s = kPreviewErr;
  }
  mHost->CompleteMajorStep(0);
  // A preview that could not be started or stopped because the server is gone is the server's
  // death, not a preview error the rebuild goes on after.
  if (ServerEndedAfterFailure(e)) {
    mHost->LogLine("Rebuild server unexpectedly killed.\n");
    Fail(kRebuildServerGone, kRebuildServerGone);
  }

  if (e != 0 || s != 0) {
    // The outcome is either an error that ends the rebuild or flags with which it goes on; the
    // flags later limit what the report offers.
    const VerifyOutcome outcome = ClassifyVerification(e, s);
    if (outcome.error) throw *outcome.error;
    if (outcome.logged)
      mHost->LogLine("Error with preview prevented inspection. (" + std::to_string(e) + ") (" + std::to_string(s) +
                     ")\n");
    record->h.stepFlags |= outcome.flagsToSet;
    e = 0;
  }
  const bool notWritable = (mDrive->mAttributes & kDriveAttributeNotWritable) != 0;
  // A disk that cannot be written, or a directory that was not previewed, skips the question of
  // replacing and still gets its report.
  if (!notWritable && !(record->h.stepFlags & kStepFlagNoPreview)) {
    mHost->SetSecondaryDescription(ProgressStepString(kProgressTextGroup, 25).value_or(""));
    record->canDoSafeCopy = mVerify.mCanDoSafeCopy;
    record->canFitOverOriginal = mVerify.mCanFitOverOriginal;
    record->diskBlocksForSafeCopy = mVerify.mDiskBlocksForSafeCopy;
    // Only a verification that ended without an error of its own can rule out replacing.
    if (mVerify.mResult.mPrivateErr == 0 && mVerify.mResult.mOSErr == 0 && mVerify.mCanReplaceDirectory == 0)
      Fail(kRebuildErr, kCannotReplaceErr);
    mHost->SetIndeterminate(false);
  }
}

// Overwrites the three safe copy fields with those of the verification, as StepExamine does when
// it goes to the report without a comparison.
ReportStepRecord RebuildOperationClass::ReportRecordWithVerify(const ExamineStepRecord& record) const {
  ReportStepRecord report = ReportRecordFrom(record);
  report.canDoSafeCopy = mVerify.mCanDoSafeCopy;
  report.canFitOverOriginal = mVerify.mCanFitOverOriginal;
  report.diskBlocksForSafeCopy = mVerify.mDiskBlocksForSafeCopy;
  return report;
}

// A comparison that fails does not by itself end the rebuild: unless ClassifyComparison gives an
// error, the failure is kept as step flags and the report still follows.
void RebuildOperationClass::StepCompare(ExamineStepRecord record) {
  EnsureUnmounted();
  mHost->BringMainWindowToFront();
  const auto [s, e] = CompareDirectories(record);
  // The end was made on another thread, so there is no report to post and nothing left to throw.
  if (Finished()) return;
  if (e == kRebuildCancelled) Fail(kRebuildCancelled, 0);
  if (e != 0 || s != 0) {
    const CompareOutcome outcome = ClassifyComparison(e, s);
    if (outcome.error) throw *outcome.error;
    mHost->LogLine("Error with preview prevented comparison. (" + std::to_string(e) + ") (" + std::to_string(s) +
                   ")\n");
    record.h.stepFlags |= outcome.flagsToSet;
  }
  const ReportStepRecord report = ReportRecordWithVerify(record);
  Post(kStepReport, &report, sizeof report);
}

namespace {
// A count as the report shows it: digits grouped by threes.
std::string GroupedDigits(uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right, so a comma already placed does not shift the next position: 1234567
  // becomes 1234,567 and then 1,234,567. Three digits or fewer stay as they are.
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}
}  // namespace

// Publishes the rebuilt directory beside the locked original and has the server compare the two.
// The outcome is returned as the pair {s, e} for StepCompare to classify, while a lost server and
// a report log failure are thrown.
std::pair<int32_t, int32_t> RebuildOperationClass::CompareDirectories(const ExamineStepRecord& record) {
  uint32_t files = 0, folders = 0;
  HeaderCounts(mHeader.data(), &files, &folders);
  mHost->SetTool(RebuildHost::Tool::kCancel, RebuildHost::ToolState::kDisabled);
  if (mHost->BootedFromDiscOrRecovery()) {
    mHost->SetIndeterminate(true);
    mHost->SetSecondaryDescription(ProgressStepString(kProgressTextGroup, 22).value_or(""));
  }
  const std::string bsd = BSDName();
  StartPreviewRequest preview{};
  if (!FitText(preview.mDeviceName, bsd)) Fail(kRebuildErr, 22);
  // The difference from the verification's request: the original directory is published too,
  // locked, to compare with.
  preview.mLockOriginal = 1;
  preview.mRootPatchMode = 0;
  preview.mWrapped = static_cast<uint8_t>(record.wrapped);
  preview.mWrapperFirstSector = static_cast<int32_t>(record.firstAllocationBlockSector);
  preview.mWrapperBlockSize = static_cast<int32_t>(record.allocationBlockSize);
  preview.mMediaWaitSeconds = (record.h.stepFlags & kStepFlagIOErrors) ? 900 : 180;
  StartPreviewResponse answer{};
  int32_t e = ServerCommStartPreview(mLink, &preview, &answer);
  int32_t s = 0;
  if (e == 0) {
    s = answer.mResult.mPrivateErr;
    e = answer.mResult.mOSErr;
  }
  bool stopPreview = true;
  if (s != 0 || e != 0 || !mBTrees) {
    if (!mBTrees) e = 22;
    else if (e == kUserCanceledErr) e = kRebuildCancelled;
    mHost->LogLine("Comparison was skipped due to preview error, " + std::to_string(e) + "\n.");
    if (s == kUserCanceledErr) s = kRebuildCancelled;
    stopPreview = false;
  } else if (answer.mPreviewName[0] != '\0' && answer.mLockedOriginalPublished && answer.mLockedOriginalName[0] != '\0') {
    const RebuildBTreesResponse& built = mBTrees->mResponse;
    // Files the builder counted as inodes are left out of the total. The smaller of both numbers
    // is subtracted, so 10 files and 12 inodes give 0 and not a huge unsigned number.
    files -= static_cast<uint32_t>(std::min<uint64_t>(files, built.mFileInodeCount));
    mHost->SetIndeterminate(false);
    const std::string secondary = ProgressStepString(kProgressTextGroup, 18).value_or("");
    // Each item counts twice, once for either directory: 100 folders and 400 files give 1003 minor
    // steps.
    mHost->BeginMajorStep(2 * folders + 2 * files + 3, ProgressStepString(kProgressTextGroup, 17).value_or(""),
                          &secondary);
    mHost->SetOperationCount(0);
    // Skip is offered for this request alone, matching WaitLoop, which looks for a skip only
    // during kMsgDrCm.
    mHost->SetTool(RebuildHost::Tool::kSkip, RebuildHost::ToolState::kEnabled);
    mHost->SetTool(RebuildHost::Tool::kCancel, RebuildHost::ToolState::kEnabled);
    mCompareRan = false;
    mCompare = CompareDirsResponse{};
    CompareDirsRequest request{};
    const bool plus = IsHFSPlusHeader(mHeader.data());
    request.mIsHFSPlus = plus ? 1 : 0;
    request.mChangeCaseSensitivity = plus && mOptions.ensureCase ? 1 : 0;
    request.mSkipReadTest = (record.h.stepFlags & kStepFlagIOErrors) ? 1 : 0;
    const uint64_t items = uint64_t(files) + folders;
    // The same fiftieth as in the verification, but with 4 where it would be 0: 30 items give 4,
    // and 1000 give 20.
    request.mGranularity = static_cast<uint16_t>(std::min<uint64_t>(items / 50 != 0 ? items / 50 : 4, 0xFFFF));
    int32_t sendStatus = 0;
    const int32_t code = WaitForStepResult(kMsgDrCm, [&] {
      sendStatus = ServerCommCompareDirectories(mLink, &request);
      return sendStatus;
    });
    if (sendStatus != 0) Fail(kRebuildServerGone, sendStatus);
    if (Finished()) throw Error();
    mHost->AddMinorSteps(1);
    bool equal = false;
    if (code != 0) {
      // A nonzero code is a cancel or the server's end, since send failures have left above. A
      // skip comes back as 0 and is sorted out below.
      s = e = code;
    } else if (ResultArrived(kMsgCmDn) && DecodeRecord(ResultBytes(kMsgCmDn), &mCompare)) {
      s = mCompare.mResult.mPrivateErr;
      e = mCompare.mResult.mOSErr;
      equal = s == 0 && e == 0 && mCompare.mVolsCompletelyEqual != 0;
    } else {
      // A skip's grace ran out before the server answered.
      s = 0;
      e = 0;
    }
    // A skip wins even over a result that arrived in time. The request is cleared here so that it
    // cannot act on a later wait.
    if (mHost->UserRequestedSkip()) {
      mCompareRan = false;
      mHost->ClearSkipRequested();
      s = 0;
      e = 0;
      mLog->BeginRecord(kRecordNotCompared, 0);
    } else if (s != 0 || e != 0) {
      // A failed comparison becomes a line in the report and e is cleared. s keeps its value, so a
      // private code still reaches the classification in StepCompare.
      if (e != kRebuildCancelled) {
        mLog->BeginRecord(kRecordCompareFailed, 0);
        mLog->AppendInt32Param(e);
        e = 0;
      }
    } else {
      mCompareRan = true;
      // Equal directories are reported as equal only if no repairs are due. Overlapped files or
      // directory hard link entries lead to the other record even when the comparison found no
      // difference.
      const bool repairsDue = built.mHasOverlappedFiles != 0 || built.mDirHardLinkEntries != 0;
      mLog->BeginRecord(equal && !repairsDue ? kRecordCompareEqual : kRecordCompareDiffers, 0);
      mLog->AppendShortCStringParam(GroupedDigits(mCompare.mTestsPerformed).c_str());
    }
    // Each branch above that did not end in a cancel has begun a record, which has to be closed.
    // After a cancel none was begun.
    if (e != kRebuildCancelled) {
      const StatusCode added = mLog->EndRecord();
      if (added != 0) Fail(kRebuildErr, added);
    }
    mHost->AddMinorSteps(1);
    mHost->SetSecondaryDescription(ProgressStepString(kProgressTextGroup, 23).value_or(""));
  } else {
    // The preview started, but the rebuilt or the original directory has no published name.
    // stopPreview stays true, so what was published is taken down below.
    s = 2180;
    e = -35;
  }
  if (stopPreview) {
    // Nothing goes on while a preview stands.
    RSError stopped{};
    const int32_t stopStatus = ServerCommStopPreview(mLink, &stopped);
    const int32_t stopCode =
        stopStatus != 0 ? stopStatus : (stopped.mPrivateErr != 0 ? stopped.mPrivateErr : stopped.mOSErr);
    // As in the verification, a failure to stop does not replace an earlier error, while a disk
    // still present after a successful stop overrides a cancel.
    if (stopCode != 0) {
      if (e == 0) e = stopCode;
    } else if (mHost->PreviewDiskExists()) {
      if (e == 0 || e == kRebuildCancelled) e = kPreviewStandsErr;
      if (s == 0) s = 2180;
    }
  }
  // 2317 counts as no error in either code, and a cancel found in either one is copied to both.
  // With e at 2317 and s at the cancel code, the result is a cancel.
  if (e == 2317) e = 0;
  if (e == kUserCanceledErr) s = e = kRebuildCancelled;
  if (s == kUserCanceledErr) s = e = kRebuildCancelled;
  if (s == 2317) s = 0;
  mHost->CompleteMajorStep(0);
  // As in the verification: a preview request that failed because the server is gone.
  if (ServerEndedAfterFailure(e)) {
    mHost->LogLine("Rebuild server unexpectedly killed.\n");
    Fail(kRebuildServerGone, kRebuildServerGone);
  }
  return {s, e};
}

// Gathers the facts, builds the report and opens its window, then returns without posting another
// step. The rebuild goes on when the user's choice comes in through HandleDecision.
void RebuildOperationClass::StepReport(const ReportStepRecord& record) {
  EnsureUnmounted();
  if (mHost->TotalMajorSteps() == 8) mHost->AdvanceMajorSteps(1);
  mHost->SetIndeterminate(true);
  mHost->SetSecondaryDescription(ProgressStepString(kProgressTextGroup, 21).value_or(""));
  mHost->SetTool(RebuildHost::Tool::kCancel, RebuildHost::ToolState::kDisabled);

  ReportFacts facts;
  facts.diskName = BSDName();
  facts.bsdName = BSDName();
  facts.summary.stepFlags = record.h.stepFlags;
  facts.summary.notWritable = (mDrive->mAttributes & kDriveAttributeNotWritable) != 0;
  facts.summary.canDoSafeCopy = record.canDoSafeCopy != 0;
  facts.summary.canFitOverOriginal = record.canFitOverOriginal != 0;
  facts.summary.diskBlocksForSafeCopy = static_cast<uint32_t>(record.diskBlocksForSafeCopy);
  facts.summary.disallowReplacing = mHost->DisallowReplacing();
  facts.summary.volumeWasMounted = record.h.volumeWasMounted != 0;
  // The record goes into the report under this tag, by which HandleDecision tells a directory
  // report's decision from one on a header or wrapper report.
  facts.refCon.tag = kRefConDirectory;
  facts.refCon.record = record;
  // The drive information: the header as the rebuild left it and the drive record's facts. The
  // journal is not looked at on a disk that had read errors or could not be previewed.
  facts.driveInfo.header = mHeader.data();
  facts.driveInfo.driveBlockCount = mDrive->mBlockCount;
  char deviceText[128] = {};  // the record holds at most 127 bytes
  mDrive->CopyDeviceDescription(deviceText);
  facts.driveInfo.deviceText = deviceText;
  facts.driveInfo.driveJournaled = (mDrive->mFlags & kDriveJournaled) != 0;
  facts.driveInfo.binaryCompare = mBTrees && mBTrees->mResponse.mBinaryCompare != 0;
  if (!(record.h.stepFlags & (kStepFlagIOErrors | kStepFlagNoPreview)))
    facts.driveInfo.externalJournal = QueryExternalJournal(BSDName());
  facts.reportTime = static_cast<int64_t>(time(nullptr));
  uint32_t indexed = 0;
  RebuildReportContents contents;
  // A report that cannot be built ends the rebuild: the user is never left with neither a
  // report nor an end.
  if (const auto error = AssembleRebuildReport(facts, mLog.get(), mIndex.get(), &indexed, &contents)) throw *error;
  mHost->OrderMainWindowOut();
  mHost->SetTool(RebuildHost::Tool::kSkip, RebuildHost::ToolState::kDisabled);
  mHost->SetTool(RebuildHost::Tool::kCancel, RebuildHost::ToolState::kEnabled);
  mHost->SetIndeterminate(false);
  PlayCompletionSound();
  // Kept so that ReplaceFromReport can open the same report again when the user backs out of an
  // alert.
  mShownReport = contents;
  mHost->OpenReportWindow(contents);
  // fifthCounter holds the builder's count of missing folders. 24 show no alert and 25 do,
  // provided the report's action can be used at all.
  if (contents.actionEnabled && record.fifthCounter >= 25) mHost->ShowNumberedAlert(2533, {});
}

// One step serves both repairs, the wrapper's and the embedded header's; they differ in the text
// numbers and the tag.
void RebuildOperationClass::StepRepairReport(uint32_t id, const RebuildStepHeader& header) {
  mHost->OrderMainWindowOut();
  EnsureUnmounted();
  const bool wrapper = id == kStepWrapperReport;
  HeaderRepairRefCon refCon{};
  // The tag decides which repair a later 'DoIt' runs, so it has to match the report shown.
  refCon.tag = wrapper ? kRefConWrapper : kRefConEmbeddedHeader;
  refCon.header = header;
  uint32_t indexed = 0;
  RebuildReportContents contents;
  // A report that cannot be built ends the rebuild: the user is never left with neither a
  // report nor an end.
  if (const auto error = AssembleRepairReport(BSDName(), BSDName(), wrapper ? 7505 : 7504, wrapper ? 7524 : 7523,
                                              refCon, mLog.get(), mIndex.get(), &indexed, &contents))
    throw *error;
  mShownReport = contents;
  mHost->OpenReportWindow(contents);
}

void RebuildOperationClass::StopPreviewForReplace() {
  // Either sign is enough to try a stop: the operation's own flag, or a preview disk the host can
  // see.
  if (!mPreviewStarted && !mHost->PreviewDiskExists()) return;
  const int32_t code = QuitPreview();
  // Thrown before the copy request is sent, so no directory is written while a preview stands.
  if (code != 0) Fail(kPreviewStandsErr, code);
}

// Entered from the report's 'DoIt' and directly from StepExamine. Returning without an error or a
// further step means the user declined and the report is shown again.
void RebuildOperationClass::ReplaceFromReport(const DirectoryRefCon& refCon) {
  // The alert appears only when the verification counted no visible items and the user did not
  // choose to replace without asking. Answer 1001 goes back to the report.
  if (mVisibleItemCount == 0 && !mOptions.replaceWithoutAsking && mHost->ShowNumberedAlert(2510, {}) == 1001) {
    // The rebuild may have ended while the alert was up, and then its report must not come back.
    if (!Finished()) mHost->OpenReportWindow(mShownReport);
    return;
  }
  const bool safeCopy = mVerify.mCanDoSafeCopy != 0;
  // Without a safe copy the old directory is overwritten in place, so the Cancel button is taken
  // away.
  if (!safeCopy) mHost->SetTool(RebuildHost::Tool::kCancel, RebuildHost::ToolState::kHidden);
  mHost->SetTool(RebuildHost::Tool::kSkip, RebuildHost::ToolState::kHidden);
  const std::string secondary = ProgressStepString(kProgressTextGroup, 25).value_or("");
  mHost->BeginMajorStep(10, ProgressStepString(kProgressTextGroup, 6).value_or(""), &secondary);
  mHost->SetIndeterminate(true);
  StopPreviewForReplace();
  EnsureUnmounted();
  mHost->SetIndeterminate(false);
  mHost->SetSecondaryDescription(ProgressStepString(kProgressTextGroup, 14).value_or(""));
  // A safe copy needs no further question. Otherwise only answer 1000 confirms; -1 beeps and
  // counts as a refusal.
  bool confirmed = safeCopy;
  if (!confirmed) {
    mHost->OrderMainWindowOut();
    const int32_t answer = mHost->ShowNumberedAlert(2508, {});
    if (answer == 1000) mHost->BringMainWindowToFront();
    else if (answer == -1) mHost->Beep();
    confirmed = answer == 1000;
  }
  if (!confirmed) {
    if (!Finished()) mHost->OpenReportWindow(mShownReport);
    return;
  }
  CopyDirectoryRequest request{};
  if (!FitText(request.mDeviceName, BSDName())) Fail(kRebuildErr, 22);
  request.mMaxReadTransfer = uint64_t(mDrive->mBlockSize) * mDrive->mMaxReadBlockCount;
  request.mMaxWriteTransfer = uint64_t(mDrive->mBlockSize) * mDrive->mMaxWriteBlockCount;
  request.mSafeCopyDecision = safeCopy ? 1 : 0;
  // The send status is not kept apart here: a request that could not be sent comes back in code
  // and goes through the mapping below.
  const int32_t code = WaitForStepResult(kMsgCpyD, [&] { return ServerCommCopyDirectory(mLink, &request); });
  if (Finished()) return;
  RSError copied{};
  const bool arrived = ResultArrived(kMsgCpDD) && DecodeRecord(ResultBytes(kMsgCpDD), &copied);
  const int32_t p = arrived ? copied.mPrivateErr : 0;
  // The wait's code comes before the server's, so a cancel stands even if a result arrived within
  // the grace.
  int32_t v = code != 0 ? code : (arrived ? copied.mOSErr : 0);
  if (code == kRebuildServerGone) Fail(kRebuildServerGone, kRebuildServerGone);
  // No result with code 0 is a failure too: without an answer the directory cannot be taken as
  // written. A failure with no system code borrows the private one, or kRebuildErr.
  if (p != 0 || v != 0 || !arrived) {
    if (v == 0) v = p != 0 ? p : kRebuildErr;
    // A cancel can come from the wait or from the server, in either code and under three numbers.
    // All of them end as kReplaceCancelled.
    if (p == kUserCanceledErr || p == kReplaceCancelled || p == kRebuildCancelled || v == kReplaceCancelled ||
        v == kRebuildCancelled || v == kUserCanceledErr)
      Fail(kReplaceCancelled, kReplaceCancelled);
    // Read or write errors are known by the Mac OS number -36 and the POSIX number 5, write
    // protection by -44 and 30. What is left is reported according to the kind of copy.
    if (v == 2351 || v == -36 || v == 5) Fail(2351, 5);
    if (v == -44 || v == 30) Fail(2173, v);
    Fail(safeCopy ? kCannotReplaceErr : 2165, v);
  }
  const RebuildBTreesResponse* built = mBTrees ? &mBTrees->mResponse : nullptr;
  // The repairs work on the volume with its new directory, so they are posted only after the copy
  // has succeeded; Finish then runs at their end instead of here.
  if (built && (built->mHasOverlappedFiles || built->mDirHardLinkEntries != 0)) {
    RebuildStepHeader h = HeaderRecord(refCon.record.h.stepFlags);
    Post(kStepRepairs, &h, sizeof h);
    return;
  }
  Finish();
}

// Aliases first, then overlapped files. Either one throws on failure, so Finish is reached only
// when every repair that was due has succeeded.
void RebuildOperationClass::StepRepairs() {
  const RebuildBTreesResponse* built = mBTrees ? &mBTrees->mResponse : nullptr;
  if (built && built->mDirHardLinkEntries != 0) FixHardLinkAliases(built->mDirHardLinkEntries);
  if (built && built->mHasOverlappedFiles) FixOverlappedFiles();
  Finish();
}

namespace {
// A repair's response codes as the error that ends the rebuild.
RebuildError RepairError(int32_t step, int32_t diskFullStep, int32_t p, int32_t o) {
  // Looks for an I/O error and then a full disk in both codes, by Mac OS or POSIX number. For
  // overlaps, p = 0 and o = 28 give {2174, 28}; other failures keep the step's own code with o, or
  // p if o is 0.
  if (p == -36 || p == 5 || o == -36 || o == 5) return {step, 5};
  if (p == -34 || p == 28 || o == -34 || o == 28) return {diskFullStep, 28};
  return {step, o != 0 ? o : p};
}
}  // namespace

void RebuildOperationClass::FixHardLinkAliases(uint64_t count) {
  const std::string secondary = ProgressStepString(kProgressTextGroup, 40).value_or("");
  mHost->BeginMajorStep(1, ProgressStepString(kProgressTextGroup, 3).value_or(""), &secondary);
  mHost->SetTool(RebuildHost::Tool::kCancel, RebuildHost::ToolState::kEnabled);
  mHost->SetIndeterminate(false);
  // The 64-bit count is capped to the 32 bits the progress total holds.
  mHost->SetTotalMinorSteps(static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFFFFFFu)));
  FixDHLAliasesRequest request{};
  if (!FitText(request.mDeviceName, BSDName())) Fail(2191, 22);
  request.mEjectable = (mDrive->mAttributes & kDriveAttributeEjectable) ? 1 : 0;
  int32_t sendStatus = 0;
  const int32_t code = WaitForStepResult(kMsgFxDA, [&] {
    sendStatus = ServerCommFixAliases(mLink, &request);
    return sendStatus;
  });
  if (sendStatus != 0) Fail(2191, sendStatus);
  mHost->CompleteMajorStep(0);
  if (Finished()) throw Error();
  // Whatever the wait returned, a cancel or a lost server included, goes along as the system code
  // of 2191.
  if (code != 0) Fail(2191, code);
  RSError result{};
  // An answer that does not decode is a failure: without it nothing says that the aliases were
  // repaired.
  if (!DecodeRecord(ResultBytes(kMsgOvDA), &result)) Fail(2191, kRebuildErr);
  if (result.mPrivateErr == 0 && result.mOSErr == 0) return;
  mHost->LogLine("DHL alias repair error. (" + std::to_string(result.mPrivateErr) + ") (" +
                 std::to_string(result.mOSErr) + ")\n");
  throw RepairError(2191, 2191, result.mPrivateErr, result.mOSErr);
}

void RebuildOperationClass::FixOverlappedFiles() {
  const std::string secondary = ProgressStepString(kProgressTextGroup, 15).value_or("");
  mHost->BeginMajorStep(1, ProgressStepString(kProgressTextGroup, 3).value_or(""), &secondary);
  mHost->SetTool(RebuildHost::Tool::kCancel, RebuildHost::ToolState::kEnabled);
  mHost->SetIndeterminate(false);
  FixOverlapsRequest request{};
  if (!FitText(request.mDeviceName, BSDName())) Fail(2175, 22);
  // One size serves both reading and writing, so the larger limit is taken: 512-byte blocks with
  // limits of 256 and 128 blocks give 131072 bytes.
  request.mMaxTransfer = uint64_t(mDrive->mBlockSize) * std::max(mDrive->mMaxReadBlockCount, mDrive->mMaxWriteBlockCount);
  int32_t sendStatus = 0;
  const int32_t code = WaitForStepResult(kMsgFxOv, [&] {
    sendStatus = ServerCommFixOverlaps(mLink, &request);
    return sendStatus;
  });
  if (sendStatus != 0) Fail(2175, sendStatus);
  if (Finished()) throw Error();
  if (code != 0) Fail(2175, code);
  RSError result{};
  if (!DecodeRecord(ResultBytes(kMsgOvDn), &result)) Fail(2175, kRebuildErr);
  if (result.mPrivateErr == 0 && result.mOSErr == 0) return;
  mHost->LogLine("Unoverlapping error. (" + std::to_string(result.mPrivateErr) + ") (" +
                 std::to_string(result.mOSErr) + ")\n");
  // Unlike the alias repair, a full disk has its own code here, 2174.
  throw RepairError(2175, 2174, result.mPrivateErr, result.mOSErr);
}

// The end is sent before the read-me is copied: the copy needs the volume mounted again, and a
// failure in it is only logged, so it cannot change the result of a finished rebuild.
void RebuildOperationClass::Finish() {
  mDirectoryReplaced = true;
  mHost->AllMajorStepsCompleted();
  mHost->ShowProgressToolbar(false);
  mHost->SetOptimizationIndex(mDrive, 10);
  EndWithResult(0);
  CopyRescueReadMe();
}

void RebuildOperationClass::CopyRescueReadMe() {
  if (!mBTrees) return;
  const std::string bundle = mHost->CreateAppBundlePath();
  if (bundle.empty()) return;
  const std::string folder = bundle + "/Contents/Resources/RescuedReadMe";
  std::vector<FolderItem> items;
  // Reads at most 64 entries; the first plain file whose name does not begin with a dot is the one
  // copied.
  const int listed = ReadFolderItems(folder, &items, 64);
  if (listed != 0) {
    mHost->LogLine("Error finding Rescued/Damaged Read Me file. (" + std::to_string(listed) + ")\n");
    return;
  }
  const FolderItem* readMe = nullptr;
  for (const FolderItem& item : items)
    if (item.kind == FolderItemKind::kFile && !item.name.empty() && item.name[0] != '.') {
      readMe = &item;
      break;
    }
  if (!readMe) return;
  const std::string source = folder + "/" + readMe->name;
  char mountPoint[1024] = {};
  // A volume not mounted again (yet) gets no copy.
  if (GetMountPoint(BSDName().c_str(), mountPoint, sizeof mountPoint) != 0) return;
  const RebuildBTreesResponse& built = mBTrees->mResponse;
  for (const char* name : {built.mRescuedItemsName, built.mDamagedItemsName}) {
    // The names come from the builder's response in fields of fixed width, so the width is passed
    // along. A name that yields no path is skipped and the other is still tried.
    const std::optional<std::string> destination = RescueFolderPath(mountPoint, name, sizeof built.mRescuedItemsName);
    if (!destination) continue;
    // The server copies as root: only a real folder, reached without links, receives it.
    FolderItem found;
    if (LookUpItemNoLinks(*destination, &found) != 0 || found.kind != FolderItemKind::kFolder) continue;
    const int32_t copied = ServerCommCopyItem(mLink, false, source.c_str(), destination->c_str(), readMe->name.c_str(),
                                              nullptr, nullptr, kRescueReadMeMode);
    if (copied != 0)
      mHost->LogLine("Error copying Rescued/Damaged Read Me file. (" + std::to_string(copied) + ")\n");
  }
}

// Catches its own errors, unlike the other decisions: a preview that fails is taken down and
// reported, and the rebuild stays open with its report.
void RebuildOperationClass::StartPreview(const DirectoryRefCon& refCon) {
  try {
    std::string previewName, originalName;
    bool lock = true;
    // With a preview already up no request is sent. The names then stay empty and lock stays true.
    if (!mPreviewStarted) {
      // The original is shown beside the preview only if the volume was mounted before the rebuild
      // and the Option key is not held.
      lock = refCon.record.h.volumeWasMounted != 0 && !(mHost->ModifierFlags() & kModifierOption);
      StartPreviewRequest request{};
      if (!FitText(request.mDeviceName, BSDName())) Fail(2160, 22);
      request.mLockOriginal = lock ? 1 : 0;
      request.mRootPatchMode = 1;
      request.mWrapped = static_cast<uint8_t>(refCon.record.wrapped);
      request.mWrapperFirstSector = static_cast<int32_t>(refCon.record.firstAllocationBlockSector);
      request.mWrapperBlockSize = static_cast<int32_t>(refCon.record.allocationBlockSize);
      request.mMediaWaitSeconds = (refCon.record.h.stepFlags & kStepFlagIOErrors) ? 900 : 180;
      StartPreviewResponse answer{};
      const int32_t sent = ServerCommStartPreview(mLink, &request, &answer);
      // The send status comes first, then the answer's system code, then its private one.
      const int32_t code = sent != 0 ? sent : (answer.mResult.mOSErr != 0 ? answer.mResult.mOSErr : answer.mResult.mPrivateErr);
      if (code != 0) Fail(2160, code);
      // Set as soon as the server has started it, so that QuitPreview takes it down if anything
      // below fails.
      mPreviewStarted = true;
      // strnlen stops at the field's end, since a name that fills the field has no terminating
      // zero.
      previewName.assign(answer.mPreviewName, strnlen(answer.mPreviewName, sizeof answer.mPreviewName));
      if (answer.mLockedOriginalPublished)
        originalName.assign(answer.mLockedOriginalName,
                            strnlen(answer.mLockedOriginalName, sizeof answer.mLockedOriginalName));
    }
    const int32_t answer =
        mHost->ShowNumberedAlert(lock && refCon.record.h.volumeWasMounted ? 2516 : 2517, {"", "", "", mHost->AppName()});
    // The user declined in the alert, so the preview is stopped before the browser is opened.
    if (answer == 1001) {
      const int32_t stopped = QuitPreview();
      if (stopped != 0) Fail(2163, stopped);
      return;
    }
    if (answer == -1) mHost->Beep();
    const int32_t opened = mHost->OpenPreviewBrowser(previewName, lock ? originalName : std::string());
    if (opened != 0) Fail(2184, opened);
  } catch (const RebuildError& e) {
    // The rebuild goes on and the report stays: the preview is taken down and the error shown.
    QuitPreview();
    // A failure to unmount is dropped here, so that the error shown is the one that stopped the
    // preview.
    try {
      EnsureUnmounted();
    } catch (const RebuildError&) {
    }
    mHost->ReportAppError(e.privateErr, e.osErr);
  }
}

// Here a failure does leave the method: HandleDecision catches it and ends the rebuild with 2163.
void RebuildOperationClass::StopPreview() {
  const int32_t stopped = QuitPreview();
  if (stopped != 0) Fail(2163, stopped);
}

// The browser is told to quit first, even when no preview stands, so it is not left showing a disk
// that is about to go. Used by the cancel, the replacement and both preview decisions.
int32_t RebuildOperationClass::QuitPreview() {
  mHost->QuitPreviewBrowser();
  if (!mPreviewStarted && !mHost->PreviewDiskExists()) return 0;
  RSError stopped{};
  const int32_t status = ServerCommStopPreview(mLink, &stopped);
  const int32_t code = status != 0 ? status : (stopped.mPrivateErr != 0 ? stopped.mPrivateErr : stopped.mOSErr);
  // After a failure the flag stays set, so the next call sends the stop again instead of returning
  // 0 at once.
  if (code == 0) mPreviewStarted = false;
  return code;
}
