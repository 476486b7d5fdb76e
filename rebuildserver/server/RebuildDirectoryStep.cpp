// Part of RebuildProcessHandler: the 'BtrR' step.
// The directory rebuild step ('BtrR' → 'BtrD'): scavenging the volume's special files, the
// case rule the application asks for, building the new directory in memory, and the result
// that carries the whole build. Every finding goes to the application's report log on the
// way: the scavenging stage's through the session's report senders, the builder's through
// the session's builder report sink.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "protocol/BuilderReportItems.h"
#include "DirectoryBuilderClass.h"
#include "RebuiltDirectory.h"
#include "DirectoryScavengerClass.h"
#include "HFSWrapper.h"
#include "RawDevice.h"
#include "RebuildCaseConversion.h"
#include "RebuildDirectoryStatus.h"
#include "RebuildProcessHandler.h"
#include "RebuilderProgress.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SalvagedRecords.h"
#include "ScavengeResults.h"
#include "ServerControl.h"
#include "protocol/ServerStatusCodes.h"
#include "btree/BTreeControlBlock.h"
#include "core/ByteOrder.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"
#include "io/DiskDevice.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

// The build phase's progress texts.
constexpr uint32_t kRebuildStringList = 2001;
constexpr uint32_t kBuildPhaseString = 4;
constexpr uint32_t kBuildOperationString = 11;
// The run loop turns this long between the two stages, so that the phase change shows.
constexpr double kTurnBetweenStages = 0.1;

int64_t WallNow() { return CurrentRunLoopClock().WallSeconds(); }

// The scavenging stage's report entries, sent through the session.
class SessionScavengeSender final : public ScavengeReportSender {
 public:
  explicit SessionScavengeSender(RebuildProcessHandlerClass& session) : mSession(session) {}
  int32_t SendReportStart(uint32_t messageCode, uint32_t subCode) override {
    return mSession.SendReportStart(messageCode, subCode);
  }
  int32_t SendReportSubCode(uint32_t value) override { return mSession.SendReportSubCode(value); }
  int32_t SendReportDisk(uint32_t value) override { return mSession.SendReportDisk(value); }
  int32_t SendReportEnd() override { return mSession.SendReportEnd(); }

 private:
  RebuildProcessHandlerClass& mSession;
};

// The scavenged bundle, released however the step ends.
struct ScavengedBundle {
  ScavengedBundle() { ClearScavengeResults(&results); }
  ~ScavengedBundle() { ReleaseScavengeResults(&results); }
  ScavengedBundle(const ScavengedBundle&) = delete;
  ScavengedBundle& operator=(const ScavengedBundle&) = delete;
  ScavengeResults results;
};

// The session's trust bit of a level: 0 sets bit 3 .. 3 sets bit 0.
uint8_t TrustBit(int32_t level) { return level >= 0 && level <= 3 ? uint8_t(0x08u >> level) : 0; }

void CopyFolderName(char (&field)[96], const RebuiltDirectory::FolderName& name) {
  static_assert(sizeof field == sizeof name);
  memcpy(field, name, sizeof field);
  field[sizeof field - 1] = '\0';
}

// Before anything is written the plan knows whether the overlapped files can all get blocks
// of their own: the blocks their duplication takes at most against the blocks the rebuilt
// volume leaves free. When they cannot, a report entry says so, so that the user can free
// space first or accept that some files will still share blocks after the write.
void ReportOverlapRoom(DirectoryBuilderClass& builder, const BuildFindings& findings, const uint8_t* header) {
  const bool plus = IsHFSPlusFamilySignature(LoadU16(header + vhdr::kSignature));
  const uint32_t blockSize = plus ? LoadU32(header + vhdr::kBlockSize) : LoadU32(header + mdb::kAlBlkSiz);
  const uint64_t freeBlocks = plus ? LoadU32(header + vhdr::kFreeBlocks) : LoadU16(header + mdb::kFreeBks);
  uint64_t needed = 0;
  if (findings.OverlapDuplicationBlocks(blockSize, &needed) != kNoErr || needed <= freeBlocks) return;
  WriteLogMessage("The overlapped files need up to %llu blocks of their own; %llu are free.\n",
                  static_cast<unsigned long long>(needed), static_cast<unsigned long long>(freeBlocks));
  builder.ReportVolumeItem(MessageCodeForItem(reportitem::kVolumeHeaderChanged.number), kOverlapNoRoomSubCode);
}

void ResetMonitors(RebuildProcessHandlerClass& session) {
  if (session.mProgress) session.mProgress->ResetMonitors();
  session.mVolume.ResetErrorCounts();
  ClearSlowDisks();
}

// The volume name in UTF-16 units with its count first, as the builder takes it.
void UnicodeVolumeName(const RebuildBTreesRequest& request, uint16_t (&name)[kUnicodeNameUnits]) {
  const uint16_t count = std::min<uint16_t>(request.mVolumeNameLength, kUnicodeNameUnits - 1);
  name[0] = count;
  for (uint16_t i = 0; i < count; ++i) name[i + 1] = LoadU16(request.mVolumeNameUnits + 2 * size_t(i));
}

// What one run of the step reached.
struct RebuildRun {
  RebuildDirectoryCodes codes;
  bool buildStarted = false;
  uint32_t line = 0;
  // The files and folders the scavengers found (distinct IDs; the root folder not counted, as
  // the volume header counts it), known once scavenging succeeded.
  bool scavengedCounted = false;
  uint32_t scavengedFiles = 0;
  uint32_t scavengedFolders = 0;
};

// The number of distinct values in ids (sorted in place).
uint32_t DistinctCount(std::vector<uint32_t>* ids) {
  std::sort(ids->begin(), ids->end());
  return uint32_t(std::unique(ids->begin(), ids->end()) - ids->begin());
}

// Counts the distinct file and folder IDs among the scavenged catalog records. The IDs are
// gathered in plain arrays, sorted and counted: on a large volume a hash set of them would
// raise the step's peak memory by several megabytes that the process keeps afterwards.
void CountScavengedItems(const ScavengeResults& results, bool hfsPlus, RebuildRun* run) {
  std::vector<uint32_t> files, folders;
  const auto count = [&](QFList* list, bool fileList) {
    if (list == nullptr) return;
    QFListIterator it(list);
    for (void* entry = it.First(); entry != nullptr; entry = it.Next()) {
      ScavengedRecordView view;
      if (!ReadScavengedEntry(entry, &view) || view.dataLength < 2) continue;
      const uint16_t type = LoadU16(view.data);
      size_t idAt = 0;
      bool file = false;
      if (hfsPlus && type == uint16_t(hfspluscat::kFileRecord)) {
        idAt = hfspluscat::kFileID;
        file = true;
      } else if (hfsPlus && type == uint16_t(hfspluscat::kFolderRecord)) {
        idAt = hfspluscat::kFolderID;
      } else if (!hfsPlus && (type & 0xFF00) == hfscat::kFileRecord) {
        idAt = hfscat::kFileNumber;
        file = true;
      } else if (!hfsPlus && (type & 0xFF00) == hfscat::kFolderRecord) {
        idAt = hfscat::kFolderID;
      } else {
        continue;
      }
      if (file != fileList || view.dataLength < idAt + 4) continue;
      const uint32_t id = LoadU32(view.data + idAt);
      if (file) files.push_back(id);
      else if (id != hfsid::kRootFolderID) folders.push_back(id);
    }
  };
  count(results.mCatalogFileRecords, true);
  count(results.mSalvagedCatalogFileRecords, true);
  count(results.mCatalogFolderRecords, false);
  count(results.mSalvagedCatalogFolderRecords, false);
  run->scavengedCounted = true;
  run->scavengedFiles = DistinctCount(&files);
  run->scavengedFolders = DistinctCount(&folders);
}

// A build that failed sends no rebuilt header; the header it sends instead is the volume's
// own with the file and folder counts set to what the scavengers found, so that the summary
// still says how much the old directory held.
void StoreScavengedCounts(const RebuildBTreesRequest& request, const RebuildRun& run, uint8_t* header) {
  if (!run.scavengedCounted) return;
  memcpy(header, request.mVolumeHeader, kVolumeInfoBlockSize);
  if (IsHFSPlusFamilySignature(LoadU16(header + vhdr::kSignature))) {
    StoreU32(header + vhdr::kFileCount, run.scavengedFiles);
    StoreU32(header + vhdr::kFolderCount, run.scavengedFolders);
  } else {
    StoreU32(header + mdb::kFilCnt, run.scavengedFiles);
    StoreU32(header + mdb::kDirCnt, run.scavengedFolders);
  }
}

// Scavenging, the case rule and the build; fills the response and the codes. Exceptions
// escape to the step.
void RunRebuild(RebuildProcessHandlerClass& session, const RebuildBTreesRequest& request,
                RebuildBTreesResponse* response, RebuildRun* run) {
  RebuildDirectoryCodes& codes = run->codes;
  ScavengedBundle bundle;
  VolumeInfoBlock header{};
  memcpy(header.bytes, request.mVolumeHeader, sizeof header.bytes);
  // The session's volume is the one 'VIB1' opened; without it, or for a request that names
  // another device, the handle is opened on the request's (checked) device, or on the image
  // the session was put on.
  VolumeHandle& volume = session.mVolume;
  if (!session.mVolumeImagePath.empty()) {
    if (!volume.IsOpen() || !volume.IsImageFile()) volume.OpenImage(session.mVolumeImagePath.c_str());
  } else if (!volume.IsOpen() || volume.IsImageFile() || strcmp(volume.DeviceName(), request.mDeviceName) != 0) {
    volume.OpenDevice(request.mDeviceName);
  }
  DirectoryScavengerClass scavenger;
  SessionScavengeSender sender(session);
  scavenger.SetReportSender(&sender);
  int32_t privateCode = 0;
  const StatusCode scavenged = scavenger.ScavengeDirectory(
      request.mForce != 0, volume, &header, request.mVolumeStart, request.mCacheBudget,
      &bundle.results, &privateCode, request.mUseJournalOverlay != 0, request.mExcludeLinkItems != 0);
  codes = ScavengeCodes(scavenged, privateCode);
  run->line = __LINE__;
  if (session.mProgress && session.mProgress->IsCancelRequested()) {
    ApplyCancel(&codes);
    return;
  }

  session.mRootRecordOffset = scavenger.RootFinderFlagsPosition();
  session.EnsureMinimumStepTime();
  ProgressCompletePhase(0);
  if (scavenger.HadIOError() || (volume.ReadErrorCount() > 2 && IsSlowDisk(request.mDeviceName))) {
    session.mFlags |= 0x01;
    response->mIOErrors = 1;
  }
  ResetMonitors(session);
  response->mLowestTrustLevel = scavenger.LowestTrustLevel();
  session.mTrustFlags = TrustBit(scavenger.LowestTrustLevel());
  if (codes.result != 0 || codes.stageStatus != 0) return;

  ScavengeResults& results = bundle.results;
  for (QFList* list : {results.mCatalogFolderRecords, results.mSalvagedCatalogFolderRecords}) {
    const StatusCode sorted = list ? list->Sort(DirectoryScavengerClass::CompareFolderEntries) : kNoErr;
    if (sorted != kNoErr) {
      codes.result = sorted;
      run->line = __LINE__;
      return;
    }
  }
  const CaseConversionOptions caseOptions{request.mMakeCaseInsensitiveHFSPlus, request.mChangeCaseSensitivity,
                                          request.mMakeCaseInsensitive};
  ApplyCaseConversion(caseOptions, header.bytes, &results);
  response->mAttributesHeldAllocation = scavenger.AttributesHoldAllocation() ? 1 : 0;

  CountScavengedItems(results, IsHFSPlusFamilySignature(LoadU16(header.bytes + vhdr::kSignature)), run);
  WriteLogMessage("End RD\n");
  run->buildStarted = true;
  ProgressSetDeterminate(1);
  const uint64_t records = results.mCatalogRecordCount + results.mExtentsRecordCount + results.mAttributesRecordCount;
  ProgressBeginPhase(static_cast<uint32_t>(std::min<uint64_t>(records, UINT32_MAX)), kRebuildStringList,
                     kBuildPhaseString);
  ProgressSetOperationString(kRebuildStringList, kBuildOperationString);
  RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(kTurnBetweenStages), true);
  session.mStepStartTime = WallNow();
  WriteLogMessage("Start RBD\n");

  if (!session.mVolumeHeaderPtr) session.mVolumeHeaderPtr = new uint8_t[kVolumeInfoBlockSize];
  memcpy(session.mVolumeHeaderPtr, header.bytes, kVolumeInfoBlockSize);
  // The builder lives for this step only: what the steps after it need is handed over.
  auto builderPtr = std::make_unique<DirectoryBuilderClass>();
  DirectoryBuilderClass& builder = *builderPtr;
  uint16_t unicodeName[kUnicodeNameUnits] = {};
  UnicodeVolumeName(request, unicodeName);
  BuildOptions options;
  options.pascalVolumeName = request.mVolumeNamePascal;
  options.unicodeVolumeName = unicodeName;
  options.volume = &volume;
  options.volumeSectors = request.mVolumeSectors;
  options.volumeOffset = request.mVolumeOffset;
  options.collectSystemFileCandidates = request.mCollectSystemFiles != 0;
  options.setAsideDesktopFiles = request.mDeleteDesktopFiles != 0;
  // Byte 165 is zero on the wire: the builder's name-encoding guess is never asked for.
  options.guessNameEncodings = false;
  options.scavengeIOErrors = (session.mFlags & 0x01) != 0;
  options.largeTreeReserve = request.mClearJunkedVHs != 0;
  const StatusCode built = builder.BuildDirectory(session.mVolumeHeaderPtr, &results, options);
  ReleaseScavengeResults(&results);
  builder.ForgetScavengeResults();

  if (session.mProgress && session.mProgress->IsCancelRequested()) {
    codes.result = built;
    ApplyCancel(&codes);
  } else {
    ApplyBuildStatus(built, &codes);
  }
  ResetMonitors(session);
  run->line = __LINE__;
  if (codes.result != 0 || codes.stageStatus != 0) return;

  // The session keeps the product and the findings; the builder goes with this step.
  session.TakeBuild(builder.TakeRebuiltDirectory(), builder.TakeFindings());
  if (!session.mRebuiltPtr) THROW_EXCEPTION_CODE(kParamErr, kParamErr);
  const RebuiltDirectory& rebuilt = *session.mRebuiltPtr;
  const RebuiltCounts& counts = rebuilt.Counts();

  if (rebuilt.SevereAllocationDamage()) {
    session.mFlags |= 0x02;
    response->mSevereAllocationDamage = 1;
    WriteLogMessage("Directory has severe internal allocation damage such as overlapping itself.\n");
  }
  if (rebuilt.UsedFreeSpace()) {
    session.mFlags |= 0x02;
    WriteLogMessage("Directory had to use free space (memory only) to allow Preview and back-up.\n");
  }
  if (rebuilt.BuildIOErrors()) {
    session.mFlags |= 0x01;
    response->mIOErrors = 1;
    WriteLogMessage("I/O errors occurred while creating replacement directory.\n");
  }
  if (counts.overlappedFiles != 0)
    WriteLogMessage("%lu overlapped files detected.\n", static_cast<unsigned long>(counts.overlappedFiles));

  memcpy(response->mVolumeHeader, rebuilt.VolumeHeader(), sizeof response->mVolumeHeader);
  response->mHasAttributesTree = rebuilt.HasAttributesTree() ? 1 : 0;
  response->mHasDirHardLinks = counts.dirHardLinks != 0 ? 1 : 0;
  response->mDirLinkLoopFound = rebuilt.DirLinkLoopFound() ? 1 : 0;
  if (rebuilt.HasOverlapMap()) ReportOverlapRoom(builder, *session.mFindingsPtr, session.mVolumeHeaderPtr);
  response->mHasOverlappedFiles = rebuilt.HasOverlapMap() ? 1 : 0;
  response->mUsedFreeSpace = rebuilt.UsedFreeSpace() ? 1 : 0;
  response->mBinaryCompare = rebuilt.CatalogComparesBinary() ? 1 : 0;
  response->mOverlapPairs = counts.overlapPairs;
  response->mFileInodeCount = counts.fileInodes;
  response->mDirInodeCount = counts.dirInodes;
  response->mDirHardLinkEntries = counts.dirHardLinkEntries;
  response->mMissingFolders = counts.missingFolders;
  response->mDamagedItemsID = static_cast<int32_t>(rebuilt.DamagedItemsID());
  response->mRescuedItemsID = static_cast<int32_t>(rebuilt.RescuedItemsID());
  CopyFolderName(response->mDamagedItemsName, rebuilt.DamagedItemsName());
  CopyFolderName(response->mRescuedItemsName, rebuilt.RescuedItemsName());
  if (session.mBootedFromOwnDisc && session.mBootDiskLocked) {
    const RebuiltDirectory::TreeBytes& bytes = rebuilt.BuiltTreeBytes();
    WriteLogMessage("Tree 1 FP: %llu\n", static_cast<unsigned long long>(bytes.extents));
    WriteLogMessage("Tree 2 FP: %llu\n", static_cast<unsigned long long>(bytes.catalog));
    if (rebuilt.HasAttributesTree())
      WriteLogMessage("Tree 3 FP: %llu\n", static_cast<unsigned long long>(bytes.attributes));
  }
  session.EnsureMinimumStepTime();
  run->line = __LINE__;
}

}  // namespace

void RebuildProcessHandlerClass::RebuildDirectory(const MessageBytes& payload) {
  WriteLogMessage("Start RD\n");
  mStepStartTime = WallNow();
  RebuildBTreesResponse response{};

  // Preview media read the trees, bitmap and header of this session's rebuilt directory straight
  // out of this process's memory: a second rebuild must not free or change them under the preview.
  ServerControlClass* server = GetServerControl();
  if (mRebuiltPtr && (PreviewStands() || (server && server->PreviewMediaExist()))) {
    WriteLogMessage("BtrR refused: preview media read the directory rebuilt before.\n");
    response.mResult = MakeRSError(kInvalidArgumentErr, kInvalidArgumentErr, __LINE__);
    EnsureMinimumStepTime();
    SendStepDone(kMsgBtrD, EncodeRecord(response));
    WriteLogMessage("End RD\n");
    return;
  }

  delete mWrapperPtr;
  mWrapperPtr = nullptr;
  // A rebuild replaces the directory of an earlier one (no preview reads it).
  DropBuild();
  if (mProgress) mProgress->SetMemoryCheck(true);
  mVolume.ResetErrorCounts();
  ClearSlowDisks();
  gAlwaysVerify = false;

  RebuildRun run;
  RebuildBTreesRequest request{};
  if (!DecodeRecord(payload, &request)) {
    run.codes.result = run.codes.stageStatus = kRequestSizeErr;
    run.line = __LINE__;
    EnsureMinimumStepTime();
  } else if (mVolumeImagePath.empty() ? CheckKernelDeviceName(request.mDeviceName, nullptr) != 0
                                       : request.mDeviceName[0] != '\0') {
    // A session put on an image takes no device from a request.
    WriteLogMessage("Refusing device name \"%s\" of a request.\n", EscapeLogText(request.mDeviceName).c_str());
    run.codes.result = run.codes.stageStatus = kInvalidArgumentErr;
    run.line = __LINE__;
    EnsureMinimumStepTime();
  } else {
    mStepStartTime = WallNow();
    try {
      RunRebuild(*this, request, &response, &run);
    } catch (const CExceptionCodes& e) {
      response.mResult = MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber));
      run.codes.result = e.mOSErrCode != 0 ? e.mOSErrCode : e.mPrivateErrCode;
      run.codes.stageStatus = e.mPrivateErrCode != 0 ? e.mPrivateErrCode : e.mOSErrCode;
      run.line = static_cast<uint32_t>(e.mLineNumber);
    } catch (const std::bad_alloc&) {
      run.codes.result = run.codes.stageStatus = kMemFullErr;
      run.line = __LINE__;
    }
  }

  int32_t privateErr = 0, osErr = 0;
  FinalRebuildCodes(run.codes, &privateErr, &osErr);
  if (privateErr != 0 || osErr != 0) {
    // A build that did not finish leaves no half-built directory for a preview or a
    // write-back to use.
    DropBuild();
    memset(response.mVolumeHeader, 0, sizeof response.mVolumeHeader);
    StoreScavengedCounts(request, run, response.mVolumeHeader);
  }
  response.mResult = MakeRSError(privateErr, osErr, run.line);
  SendStepDone(kMsgBtrD, EncodeRecord(response));
  WriteLogMessage(run.buildStarted ? "End RBD\n" : "End RD\n");
  delete mWrapperPtr;
  mWrapperPtr = nullptr;
}
