// The rebuild operation's first steps on the rebuild thread: the session start, the volume
// information check, the HFS wrapper's check and rebuild and the repair of the embedded
// volume's headers. Each step throws the error that ends the rebuild; HandleMessage hands it
// to the error path. The steps over the rebuilt directory are RebuildOperationDirectorySteps.
#include <algorithm>
#include <chrono>
#include <cstring>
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

constexpr int32_t kUnmountErr = 2153;
// The largest first block read ahead; bigger claims of a device are read as one sector.
constexpr uint32_t kMaxFirstBlock = 1u << 16;
constexpr int64_t kSoundAfterSeconds = 60;

}  // namespace

RebuildStepHeader RebuildOperationClass::HeaderRecord(uint32_t stepFlags) const {
  RebuildStepHeader h{};
  h.drive = mDrive;
  h.header = const_cast<uint8_t*>(mHeader.data());
  h.log = mLog.get();
  h.stepFlags = stepFlags;
  h.volumeWasMounted = mVolumeWasMounted ? 1 : 0;
  return h;
}

void RebuildOperationClass::Post(uint32_t id, const void* record, size_t length) {
  if (!PostStep(id, record, length)) Fail(2167, kRebuildErr);
}

int32_t RebuildOperationClass::Start(DriveInfoClass* drive) {
  try {
    if (drive == nullptr) Fail(kRebuildErr, 22);
    mDrive = drive;
    const std::string bsd = BSDName();
    if (mOptions.forceScavenge)
      mHost->LogLine("The directory for disk '" + bsd + "' was forcefully scavenged.\n");
    ServerCommAppBusy(mLink);
    mHost->ShowProgressToolbar(true);
    mHost->LogLine("Rebuilding disk device: " + bsd + "\n");
    ReadFirstBlock();
    char mountPoint[2048] = {};
    const bool mounted = GetMountPoint(bsd.c_str(), mountPoint, sizeof mountPoint) == 0;
    mVolumeWasMounted = mOptions.volumeWasMounted || mounted;
    if (mounted) {
      const StatusCode unmounted = UnmountDisk(bsd.c_str(), 60, false, false);
      if (unmounted != 0 && unmounted != -36 && unmounted != 5) Fail(kUnmountErr, unmounted);
    }
    mHeader.fill(0);
    // The log the constructor made is the session's: the link's thread may already add the
    // server's entries to it, so it is not replaced here.
    if (!mLog || !mIndex) Fail(kRebuildErr, kParamErr);
    const std::string bundle = mHost->CreateAppBundlePath();
    StartRebuildRequest request{};
    request.mWasMounted = mVolumeWasMounted ? 1 : 0;
    request.mBootedFromOwnDisc = 0;
    request.mBootDiskLocked = mHost->BootDiskIsLocked() ? 1 : 0;
    request.mAppDiskLocked = mHost->AppDiskIsLocked() ? 1 : 0;
    // A name or folder that does not fit its field is refused, never cut.
    if (!FitText(request.mDeviceName, bsd) || !FitText(request.mMountPoint, mounted ? mountPoint : "") ||
        !FitText(request.mKextFolder, bundle.empty() ? std::string() : bundle + "/Contents/PlugIns/") ||
        !FitText(request.mAppBundlePath, bundle))
      Fail(kRebuildErr, 22);
    const int32_t sent = ServerCommStartRebuild(mLink, &request);
    if (sent != 0) Fail(kRebuildServerGone, sent);
    mSessionStarted = true;
    return 0;
  } catch (const RebuildError& e) {
    EndWithError(e);
    return e.privateErr != 0 ? e.privateErr : (e.osErr != 0 ? e.osErr : kRebuildErr);
  }
}

int32_t RebuildOperationClass::Run(void* param) {
  ThunkClass::Run(param);
  if (param) mDrive = static_cast<DriveInfoClass*>(param);
  // The waits raise the priority; the operation's end puts back what it found.
  int priority = 0;
  if (!mPrioritySaved && GetProcessPriority(&priority) == 0) {
    mSavedPriority = priority;
    mPrioritySaved = true;
  }
  SetProcessPriority(-20);  // refused without the right: ignored
  mHost->ShowMajorStepNumbers();
  const std::string secondary = kTextVerifyingVolumeInfo;
  mHost->BeginMajorStep(10, ProgressStepString(kProgressTextGroup, 7).value_or(""), &secondary);
  VolumeCheckStepRecord first{};
  first.h = HeaderRecord(0);
  if (!PostStep(kStepGetVolumeInfo, &first, sizeof first)) EndWithError({2167, kRebuildErr});
  return 0;
}

void RebuildOperationClass::DispatchStep(uint32_t id, const uint8_t* record, size_t length) {
  try {
    switch (id) {
      case kStepGetVolumeInfo: {
        VolumeCheckStepRecord r;
        std::memcpy(&r, record, sizeof r);
        StepVolumeInfo(r);
        return;
      }
      case kStepExamine: {
        ExamineStepRecord r;
        std::memcpy(&r, record, sizeof r);
        StepExamine(r);
        return;
      }
      case kStepReport: {
        ReportStepRecord r;
        std::memcpy(&r, record, sizeof r);
        StepReport(r);
        return;
      }
      case kStepRepairs:
        StepRepairs();
        return;
      case kStepEmbeddedHeaderReport:
      case kStepWrapperReport: {
        RebuildStepHeader h;
        std::memcpy(&h, record, sizeof h);
        StepRepairReport(id, h);
        return;
      }
      case kStepCheckWrapper: {
        RebuildStepHeader h;
        std::memcpy(&h, record, sizeof h);
        StepCheckWrapper(h);
        return;
      }
      case kStepCompare: {
        ExamineStepRecord r;
        std::memcpy(&r, record, sizeof r);
        StepCompare(r);
        return;
      }
      default:
        (void)length;
        Fail(kRebuildErr, 1);
    }
  } catch (const RebuildError& e) {
    EndWithError(e);
  }
}

void RebuildOperationClass::EnsureUnmounted() {
  const std::string bsd = BSDName();
  char point[2048] = {};
  if (GetMountPoint(bsd.c_str(), point, sizeof point) != 0) return;
  const StatusCode status = UnmountDisk(bsd.c_str(), 60, false, false);
  if (status != 0) Fail(kUnmountErr, kUnmountErr);
}

void RebuildOperationClass::ReadFirstBlock() {
  // Wakes a sleeping disk before the steps time their reads; what it reads is not used.
  uint32_t blockSize = mDrive->mBlockSize;
  if (blockSize == 0 || blockSize > kMaxFirstBlock || blockSize % 512 != 0) blockSize = 512;
  std::vector<uint8_t> scratch(blockSize);
  ServerCommReadBlocks(mLink, BSDName().c_str(), 0, blockSize, scratch.data(), 0, 0);
}

int32_t RebuildOperationClass::BlessedFolderID(const std::string& previewName) {
  if (mBlessedFolderID != 0 || previewName.empty()) return mBlessedFolderID;
  char point[1024] = {};
  if (GetMountPoint(previewName.c_str(), point, sizeof point) != 0) return 0;
  uint32_t id = 0;
  const std::string folder = std::string(point) + "/System/Library/CoreServices/";
  mBlessedFolderID = GetObjectID(folder.c_str(), &id) == 0 ? static_cast<int32_t>(id) : 0;
  return mBlessedFolderID;
}

void RebuildOperationClass::PlayCompletionSound() {
  if (mOptions.dontPlaySounds) return;
  // A rebuild that reached its report within a minute ends without a sound.
  if (CurrentRunLoopClock().WallSeconds() - mStartSeconds <= kSoundAfterSeconds) return;
  if (!mHost->PlayCompletionSound()) mHost->Beep();
}

void RebuildOperationClass::StepVolumeInfo(const VolumeCheckStepRecord& record) {
  mStartSeconds = CurrentRunLoopClock().WallSeconds();
  EnsureUnmounted();
  bool embedded = (mDrive->mFlags & kDriveHFSPlus) && !(mDrive->mFlags & kDriveHFSPlusStandalone);
  VolumeInfoBlockOpClass check;
  check.Init(mVolumeWasMounted ? 1 : 0, FinishedFlag());
  uint8_t changed = 0;
  const int32_t run = check.Run(mHeader.data(), BSDName().c_str(), false, &changed, false, false, nullptr,
                                mOptions.forceScavenge, mOptions.forceScavenge, false, false,
                                mHost->IsRebuildingDiskImage(), false);
  check.Unregister();
  if (Finished()) return;
  mDrive->mFlags |= kDriveNotMounted;
  const int32_t result = run != 0 ? run : check.PrivateError();
  if (result >= 2215 && result <= 2219) Fail(2177, result);
  if (mHost->UserRequestedCancel() || result == kUserCanceledErr || result == kRebuildCancelled)
    Fail(kRebuildCancelled, 0);
  if (result != 0) Fail(kVolumeCheckErr, result);
  uint32_t flags = record.h.stepFlags;
  const bool ioErrors = check.ValidatorFlag1164();
  if (ioErrors) flags |= kStepFlagIOErrors;
  const uint16_t version = LoadU16(mHeader.data() + vhdr::kVersion);
  if (IsHFSPlusHeader(mHeader.data()) && (version == 6 || version == 7)) Fail(kHeaderVersionErr, 0);
  // The checked header has the last word: a drive record that missed the wrapper does not
  // make its volume a plain HFS one, nor one that names a wrapper where none is a wrapped one.
  embedded = IsWrapperHeader(mHeader.data());
  mEmbeddedVolume = embedded;

  VolumeCheckFacts facts;
  facts.embedded = embedded;
  facts.changed = changed != 0;
  facts.ioErrors = ioErrors;
  facts.notWritable = (mDrive->mAttributes & kDriveAttributeNotWritable) != 0;
  facts.volumeWasMounted = mVolumeWasMounted;
  const uint32_t next = NextAfterVolumeCheck(facts);
  if (next != kStepExamine) {
    RebuildStepHeader h = HeaderRecord(flags);
    Post(next, &h, sizeof h);
    return;
  }
  mHost->AdvanceMajorSteps(!embedded || mVolumeWasMounted ? 3 : 2);
  ExamineStepRecord examine{};
  examine.h = HeaderRecord(flags);
  Post(kStepExamine, &examine, sizeof examine);
}

void RebuildOperationClass::StepCheckWrapper(RebuildStepHeader header) {
  bool needsRebuild = false;
  const uint32_t modifiers = mHost->ModifierFlags();
  // Option and Control held together: the wrapper is taken as it is.
  if ((modifiers & (kModifierOption | kModifierControl)) != (kModifierOption | kModifierControl)) {
    EnsureUnmounted();
    mHost->SetPrimaryDescription(kTextCheckingDisk);
    mHost->AdvanceMajorSteps(1);
    mHost->BringMainWindowToFront();
    header.log = mLog.get();
    needsRebuild = ValidateWrapper(&header);
    if (Finished()) return;
  }
  const bool writable = (mDrive->mAttributes & kDriveAttributeNotWritable) == 0;
  const uint32_t next = NextAfterWrapperCheck(needsRebuild, writable, (header.stepFlags & kStepFlagIOErrors) != 0);
  if (next == kStepWrapperReport) {
    Post(kStepWrapperReport, &header, sizeof header);
    return;
  }
  mHost->AdvanceMajorSteps(1);
  ExamineStepRecord examine{};
  examine.h = header;
  Post(kStepExamine, &examine, sizeof examine);
}

bool RebuildOperationClass::ValidateWrapper(RebuildStepHeader* header) {
  if (header == nullptr) Fail(kRebuildErr, kParamErr);
  if (LoadU16(mHeader.data() + mdb::kEmbedSigWord) != vhdr::kHFSPlusSignature) return false;
  DisposeWrapperClient();
  // The wrapper client's unmount: the volume off line and a converted wrapper given its
  // signature back, its sectors written by the server. A refused unmount or write ends the step
  // with its status. A session on an image file (no device name) has nothing here to unmount:
  // the server's own wrapper check restores the signature there.
  auto restoreStatus = std::make_shared<std::atomic<int32_t>>(0);
  if (!BSDName().empty()) {
    const DiskDevice device = ServerDiskDevice(mLink, BSDName().c_str(), mDrive);
    SetStageUnmountFunction([device, restoreStatus](const char* name, uint32_t limitTicks, bool force) -> int32_t {
      if (name == nullptr || std::strcmp(name, device.BSDName()) != 0) return kParamErr;
      const int32_t status = UnmountAndRestoreWrapper(device, limitTicks, force);
      restoreStatus->store(status);
      return status;
    });
  }
  mWrapper = std::make_unique<WrapperValidatorOpClass>();
  mWrapper->Init(FinishedFlag());
  const uint8_t notImage = (mDrive->mFlags & kDriveDiskImage) ? 0 : 1;
  const int32_t status = mWrapper->Validate(mHeader.data(), BSDName().c_str(), notImage);
  if (Finished()) return false;
  if (const int32_t restored = restoreStatus->load(); restored != 0) {
    mHost->LogLine("Error taking disk " + BSDName() + " off line or restoring its wrapper. (" +
                   std::to_string(restored) + ")\n");
    DisposeWrapperClient();
    Fail(kRebuildErr, restored);
  }
  if (status != 0) {
    mHost->LogLine("Error validating wrapper of disk " + BSDName() +
                   ". Wrapper or partition map may be beyond normal repair. (" + std::to_string(status) + ")\n");
    return false;
  }
  mDrive->mFlags |= kDriveNotMounted;
  const bool ioErrors = mWrapper->mIOErrors != 0;
  if (ioErrors) header->stepFlags |= kStepFlagIOErrors;
  const int32_t result = mWrapper->mResult;
  if (mWrapper->mValidateResponse.mFirstFlag != 0 && result == 0 && !ioErrors) return true;
  if (result == 0) return false;
  if (result == 12 || result == kMemFullErr) Fail(2154, kMemFullErr);
  if (result == 4201 || result == 4203) {
    mLog->BeginRecord(reportcatalog::CodeFor(reportcatalog::kHeaderRepairOffered), 0);
    mLog->AppendCatalogIDParam12(0);
    const StatusCode added = mLog->EndRecord();
    if (added != 0) Fail(kRebuildErr, added);
    return false;
  }
  Fail(result, 0);
  return false;
}

void RebuildOperationClass::DisposeWrapperClient() {
  SetStageUnmountFunction(nullptr);
  if (!mWrapper) return;
  mWrapper->Unregister();
  mWrapper.reset();
}

void RebuildOperationClass::RebuildWrapper(const HeaderRepairRefCon& refCon) {
  try {
    EnsureUnmounted();
    mHost->BringMainWindowToFront();
    if (!mWrapper) Fail(kRebuildErr, kParamErr);
    const int32_t status = mWrapper->Rebuild();
    if (Finished()) {
      DisposeWrapperClient();
      return;
    }
    if (status != 0) {
      mHost->LogLine("Error rebuilding wrapper. (" + std::to_string(status) + ")\n");
      if (status == -44) Fail(2173, -44);
      Fail(kRebuildErr, status);
    }
    if (mWrapper->mResult != 0) Fail(mWrapper->mResult, mWrapper->mResult);
    if (mHost->UserRequestedCancel()) Fail(kRebuildCancelled, kRebuildCancelled);
  } catch (const RebuildError&) {
    DisposeWrapperClient();
    throw;
  }
  DisposeWrapperClient();
  ExamineStepRecord examine{};
  examine.h = refCon.header;
  examine.h.log = mLog.get();
  Post(kStepExamine, &examine, sizeof examine);
}

void RebuildOperationClass::RepairVolumeHeader(const HeaderRepairRefCon& refCon) {
  EnsureUnmounted();
  VolumeInfoBlock block{};
  std::memcpy(block.bytes, mHeader.data(), sizeof block.bytes);
  uint8_t* h = block.bytes;
  if (IsHFSPlusHeader(h)) StoreU32(h + vhdr::kAttributes, LoadU32(h + vhdr::kAttributes) | (1u << 8));
  else if (IsHFSHeader(h)) StoreU16(h + mdb::kAtrb, static_cast<uint16_t>(LoadU16(h + mdb::kAtrb) | (1u << 8)));
  else Fail(kRebuildErr, kParamErr);  // never a sector of unknown kind over a header
  // Both headers are written by the server; a refused or failed write ends the step.
  const DiskDevice device = ServerDiskDevice(mLink, BSDName().c_str(), mDrive);
  const StatusCode primary = WritePrimaryVolumeHeader(device, &block, nullptr);
  const StatusCode alternate = WriteAlternateVolumeHeader(device, &block, nullptr);
  const StatusCode written = primary != kNoErr ? primary : alternate;
  RebuildStepHeader next = refCon.header;
  next.log = mLog.get();
  if (written == -44) Fail(2173, -44);
  if (written != kNoErr) {
    mHost->LogLine("Error writing the volume headers of disk " + BSDName() + ". (" + std::to_string(written) + ")\n");
    Fail(kRebuildErr, written);
  }
  std::memcpy(mHeader.data(), block.bytes, mHeader.size());
  Post(kStepCheckWrapper, &next, sizeof next);
}

