// The volume header validator's object, its run, the reading of the primary and alternate
// copies (plain, HFS Plus and embedded), the journal's copies of the header, the recovery by a
// search of the disk for a lost journal, and the report items it sends.
#include "VolumeInfoValidatorClass.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "BuilderReportSink.h"
#include "protocol/ValidatorStatusCodes.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "hfs/VolumeSignatures.h"
#include "host/MediaRegistry.h"
#include "io/DiskDevice.h"
#include "volume/WrapperRestore.h"

namespace {

// Gathers the usable copies of a volume's header and chooses how the final one is built. Validate
// stores the options, unmounts the volume and calls Run, which reads both copies and then takes
// the HFS path, the HFS Plus path or a search of the disk for a journal. The paths share mPrimary,
// mAlternate and their statuses: reading fills them, a journal copy may replace them, and the
// build steps start from them. Run creates mJournal before anything asks about the journal.
// Findings collect in mStatus, apart from the returned status.
constexpr uint32_t kUnmountTicks = 3600;
constexpr uint16_t kEmbeddedSignatureRL = 0x524C;  // 'RL'
constexpr uint32_t kProgressStrings = 2001;
constexpr uint32_t kSearchingString = 19;
constexpr uint32_t kValidatingString = 7;
constexpr uint32_t kJournalSearchString = 38;
// Searches longer than this switch the progress display to an indeterminate bar with its own text.
constexpr uint64_t kLongSearchSectors = 256;

// Accepts block sizes that are powers of two from 512 to 1048576, with a nonzero block total. A
// power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is 4096
// and fails. The fields must already be in host order.
bool IsPlausibleCopyGeometry(const VolumeInfoBlock& block) {
  const uint32_t blockSize = LoadU32(block.bytes + vhdr::kBlockSize);
  return blockSize >= 512 && blockSize <= 1048576 && (blockSize & (blockSize - 1)) == 0 &&
         LoadU32(block.bytes + vhdr::kTotalBlocks) != 0;
}

// Screens headers that came out of a journal scan or disk search before they are used as the
// volume's header; the version must be in host order.
bool HasHeaderVersion(const VolumeInfoBlock& block) {
  const uint16_t version = LoadU16(block.bytes + vhdr::kVersion);
  return version >= 4 && version <= 6;
}


}  // namespace

VolumeInfoValidatorClass::VolumeInfoValidatorClass(bool preferPrimaryForks, bool preferPrimaryJIB,
                                                   LocalizedStringProc localize)
    : mPreferPrimaryForks(preferPrimaryForks ? 1 : 0),
      mPreferPrimaryJIB(preferPrimaryJIB ? 1 : 0),
      mLocalize(std::move(localize)) {}

// Without a volume or a sink the report is dropped silently. The sub code is sent between start
// and disk, and a zero sub code is left out.
void VolumeInfoValidatorClass::SendReport(uint32_t messageCode, uint32_t subCode) {
  BuilderReportSink* sink = mVolumePtr ? mVolumePtr->ReportSink() : nullptr;
  if (!sink) return;
  sink->SendReportStart(messageCode, 0);
  if (subCode != 0) sink->SendReportSubCode(subCode);
  sink->SendReportDisk();
  sink->SendReportEnd();
}

// A zero block size or count means the geometry is unknown; the outputs are then left untouched.
StatusCode VolumeInfoValidatorClass::DeviceGeometry(uint64_t* blockCount, uint64_t* blockSize) const {
  if (!mVolumePtr) return kNoDeviceErrno;
  const DiskDevice& device = mVolumePtr->Device();
  if (device.NativeBlockSize() == 0 || device.NativeBlockCount() == 0) return kNoDeviceErrno;
  *blockCount = device.NativeBlockCount();
  *blockSize = device.NativeBlockSize();
  return kNoErr;
}

// Uses the volume handle kept since Validate, so that handle must outlive this object.
VolumeInfoValidatorClass::~VolumeInfoValidatorClass() {
  if (mVolumePtr) mVolumePtr->ResetErrorCounts();
  ClearSlowDisks();
}

// The message code depends on mWrapperFound, so that flag has to be set before fields of a wrapper
// are reported. The sub code carries the field: number 9 is sent as kFieldSubCodeBase + 9.
void VolumeInfoValidatorClass::ReportField(uint32_t field) {
  mChanged = 1;
  mReported = 1;
  WriteLogMessage("VV: %s field %u reported.\n", Label(), field);
  SendReport(FieldMessageCode(), kFieldSubCodeBase + field);
}

// Leaves mChanged alone, because a read error by itself alters no header field.
void VolumeInfoValidatorClass::ReportIOError() {
  mIOErrorSeen = 1;
  mReported = 1;
  SendReport(kReportIOError, kReportIOErrorSubCode);
}

void VolumeInfoValidatorClass::ReportJournalEvent(uint32_t messageCode) {
  mChanged = 1;
  SendReport(messageCode, 0);
}

StatusCode VolumeInfoValidatorClass::DeviceSectorCount(uint64_t* count) {
  if (!mVolumePtr) return kNoDeviceErrno;
  DiskDevice device(Device());
  return device.GetSectorCount(count);
}

StatusCode VolumeInfoValidatorClass::Validate(VolumeInfoBlock* output, VolumeHandle& volume, bool embeddedMode,
                                              bool ignorePrimary, bool ignoreAlternate,
                                              const uint32_t* embeddedBlockSize, const uint64_t* embeddedGeometry,
                                              bool scanJournal, bool dropOptionalForks, bool clearJournaling,
                                              bool force, bool headerFromJournal) {
  // The counters are cleared before the parameter check, so later error counts belong to this run
  // alone.
  volume.ResetErrorCounts();
  ClearSlowDisks();
  if (!output) return kParamErr;
  mOutput = output;
  mVolumePtr = &volume;
  mEmbeddedMode = embeddedMode ? 1 : 0;
  mIgnorePrimary = ignorePrimary ? 1 : 0;
  mIgnoreAlternate = ignoreAlternate ? 1 : 0;
  // A null pointer keeps the value already held, which is 512 on a new object; the embedded
  // geometry below works the same way.
  if (embeddedBlockSize) mEmbeddedBlockSize = *embeddedBlockSize;
  if (embeddedGeometry) {
    mEmbeddedStart = embeddedGeometry[0];
    mEmbeddedCount = embeddedGeometry[1];
  }
  mScanJournal = scanJournal ? 1 : 0;
  mDropOptionalForks = dropOptionalForks ? 1 : 0;
  mClearJournaling = clearJournaling ? 1 : 0;
  mForce = force ? 1 : 0;
  mHeaderFromJournal = headerFromJournal ? 1 : 0;
  // The output starts as zeros, so a run that ends early leaves no bytes of an earlier header in
  // it.
  memset(mOutput->bytes, 0, sizeof mOutput->bytes);
  if (mIgnorePrimary && mIgnoreAlternate) return kInvalidArgumentErr;
  // The volume has to be unmounted before its headers are read; a failure ends the run here.
  StatusCode status = UnmountAndRestoreWrapper(Device(), kUnmountTicks, false);
  if (status != 0) {
    WriteLogMessage("VV: %s could not be unmounted: %d\n", Label(), status);
    return status;
  }
  return Run();
}

// Picks the path from the signatures. HFS is tested before HFS Plus, because a wrapper carries an
// HFS signature outside and an HFS Plus one in its embedded field.
StatusCode VolumeInfoValidatorClass::Run() {
  mJournal.reset(new (std::nothrow) JournalAccess(Device()));
  if (!mJournal) return kStepOutOfMemoryErr;
  StatusCode result = ReadCopies();
  const bool bothUnusable = mPrimaryStatus != 0 && mAlternateStatus != 0;
  // The signature of a copy with a failed status counts as 0, so leftover bytes cannot steer the
  // choice below.
  const uint16_t primarySig = mPrimaryStatus == 0 ? VolumeInfoSignature(mPrimary) : 0;
  const uint16_t alternateSig = mAlternateStatus == 0 ? VolumeInfoSignature(mAlternate) : 0;
  if (result != 0 || mStatus != 0 || bothUnusable) {
    ProgressSetStepCount(25);
    result = RecoverFromJournalSearch();
  } else if (primarySig == kSignatureHFS || alternateSig == kSignatureHFS) {
    auto embedded = [](const VolumeInfoBlock& b, uint16_t sig) {
      return sig == kSignatureHFS && IsHFSPlusFamilySignature(LoadU16(b.bytes + mdb::kEmbedSigWord));
    };
    const bool wrapper = embedded(mPrimary, primarySig) || embedded(mAlternate, alternateSig);
    // In embedded mode the volume inside the wrapper is validated; otherwise the wrapper's own
    // master directory block is built.
    if (wrapper && mEmbeddedMode) {
      ProgressSetStepCount(25);
      result = ValidateHFSPlus();
    } else {
      ProgressSetStepCount(26);
      // Set before the build, since FieldMessageCode reads it to report wrapper fields under their
      // own message.
      mWrapperFound = wrapper ? 1 : 0;
      result = BuildMasterDirectoryBlock(wrapper);
    }
  } else if (!IsHFSPlusFamilySignature(primarySig) && !IsHFSPlusFamilySignature(alternateSig)) {
    result = kNotHFSHeaderErr;
  } else {
    ProgressSetStepCount(25);
    result = ValidateHFSPlus();
  }
  ProgressCompletePhase(0);
  return result;
}

// Only the yes or no matters here; the block, sector and offset found are discarded.
bool VolumeInfoValidatorClass::JournalPresent() {
  uint64_t infoBlock = 0, infoSector = 0, offset = 0;
  return mJournal && mJournal->GetJournalInfo(&infoBlock, &infoSector, &offset);
}

// Uses mJournal without a null test, so callers ask JournalPresent first.
bool VolumeInfoValidatorClass::JournalHeaderUsable() {
  bool external = false;
  return mJournal->ReadJournalHeader(&external);
}

// Reads the outer copies, which tell Run what kind of volume this is. It returns 0 even when both
// copies fail; the outcome is in the two copy statuses.
StatusCode VolumeInfoValidatorClass::ReadCopies() {
  ProgressAddSteps(1);
  memset(mPrimary.bytes, 0, sizeof mPrimary.bytes);
  memset(mAlternate.bytes, 0, sizeof mAlternate.bytes);
  bool primaryReportedMissing = false;
  // In embedded mode the outer copy is read even if it is to be ignored, because the wrapper must
  // be recognised first. ReadHFSPlusCopies applies the ignore flags to the inner copies.
  if (mIgnorePrimary && !mEmbeddedMode) {
    mPrimaryStatus = kIgnoredCopy;
  } else {
    mPrimaryStatus = ReadPrimaryVolumeHeader(Device(), &mPrimary, mVerifyBuffer);
    const uint16_t sig = VolumeInfoSignature(mPrimary);
    // The reader reports no HFS header, yet the bytes carry an HFS Plus family signature: the copy
    // is kept as good.
    if (mPrimaryStatus == kNoHFSHeaderErr && IsHFSPlusFamilySignature(sig)) {
      mPrimaryStatus = 0;
    } else if (mPrimaryStatus == 0 && LoadU16(mPrimary.bytes + mdb::kEmbedSigWord) == kEmbeddedSignatureRL) {
      // Changed in memory so that Run's wrapper test, which looks for an HFS Plus family
      // signature, recognises this value too.
      StoreU16(mPrimary.bytes + mdb::kEmbedSigWord, kSignatureHFSPlus);
    } else if (mPrimaryStatus == kNoHFSHeaderErr) {
      ReportField(vfield::kSignature);
      mRepaired = 1;
      primaryReportedMissing = true;
    } else if (IsIOErrorStatus(mPrimaryStatus)) {
      ReportIOError();
    }
  }
  if (mIgnoreAlternate && !mEmbeddedMode) {
    mAlternateStatus = kIgnoredCopy;
  } else {
    mAlternateStatus = ReadAlternateVolumeHeader(Device(), &mAlternate, mVerifyBuffer);
    const uint16_t sig = VolumeInfoSignature(mAlternate);
    if (mAlternateStatus == kNoHFSHeaderErr && IsHFSPlusFamilySignature(sig)) {
      mAlternateStatus = 0;
    } else if (mAlternateStatus == 0 && LoadU16(mAlternate.bytes + mdb::kEmbedSigWord) == kEmbeddedSignatureRL) {
      StoreU16(mAlternate.bytes + mdb::kEmbedSigWord, kSignatureHFSPlus);
    } else if (mAlternateStatus == kNoHFSHeaderErr) {
      // The signature field is reported once even when both copies lack it; mRepaired is still
      // set.
      if (!primaryReportedMissing) ReportField(vfield::kSignature);
      mRepaired = 1;
    } else if (IsIOErrorStatus(mAlternateStatus)) {
      ReportIOError();
    }
  }
  // The journal is consulted only when neither copy was skipped.
  if (mPrimaryStatus != kIgnoredCopy && mAlternateStatus != kIgnoredCopy && JournalPresent()) {
    ProgressSetDeterminate(0);
    if (JournalHeaderUsable() && mJournal->HasTransactions() && mJournal->IsRangeInJournal(kPrimaryHeaderSector, 1)) {
      VolumeInfoBlock copy{};
      // Journal data is in disk order, so the signature is read as big-endian and the block is
      // swapped only after it matches.
      if (mJournal->ReadFromJournal(kPrimaryHeaderSector, 1, copy.bytes) == 0 &&
          LoadBE16(copy.bytes) == kSignatureHFS) {
        ReportJournalEvent(kReportJournalCopy);
        SwapMasterDirectoryBlock(copy.bytes, kSwapDiskToHost);
        // The copies shift by one place: the old alternate becomes the primary, then the journal's
        // copy becomes the alternate. Reversing the steps would overwrite the old alternate before
        // it moved. A slot whose read failed with an I/O error keeps that status.
        if (mAlternateStatus == 0 && !IsIOErrorStatus(mPrimaryStatus)) {
          mPrimary = mAlternate;
          mPrimaryStatus = 0;
        }
        if (!IsIOErrorStatus(mAlternateStatus)) {
          mAlternate = copy;
          mAlternateStatus = 0;
        }
      }
    }
    ProgressSetDeterminate(1);
  }
  return 0;
}

// With mHeaderFromJournal the journal's header is tried first and, if its version is accepted,
// goes to the output without field assembly. Otherwise the copies on disk are used, and the
// journal serves as a fallback when they fail.
StatusCode VolumeInfoValidatorClass::ValidateHFSPlus() {
  if (mHeaderFromJournal) {
    if (!JournalPresent()) {
      WriteLogMessage("VV: Not journaled.\n");
    } else if (!JournalHeaderUsable()) {
      WriteLogMessage("VV: Corrupt journal file.\n");
    } else {
      ProgressSetDeterminate(0);
      StatusCode status = mJournal->ScanJournalForVolumeHeader(mOutput);
      ProgressSetDeterminate(1);
      if (status == 0 && HasHeaderVersion(*mOutput)) {
        ReportJournalEvent(kReportFromJournal);
        mStatus = 0;
        return 0;
      }
      // The scan wrote straight into the output, so whatever it left is wiped before the normal
      // assembly.
      memset(mOutput->bytes, 0, sizeof mOutput->bytes);
    }
  }
  StatusCode status = ReadHFSPlusCopies();
  if (status == 0 && mStatus == 0) {
    if (mPrimaryStatus != 0 && mAlternateStatus != 0) {
      // Recording the failure here leads into the journal fallback just below.
      mStatus = mPrimaryStatus;
    } else {
      BuildHFSPlusHeader();
    }
  }
  if (mStatus != 0 || (mPrimaryStatus != 0 && mAlternateStatus != 0)) {
    if (!JournalPresent()) return RecoverFromJournalSearch();
    ProgressSetDeterminate(0);
    VolumeInfoBlock found{};
    StatusCode scan = JournalHeaderUsable() ? mJournal->ScanJournalForVolumeHeader(&found) : kJournalNotFoundErr;
    ProgressSetDeterminate(1);
    if (scan == 0 && HasHeaderVersion(found)) {
      ReportJournalEvent(kReportFromJournal);
      mStatus = 0;
      mPrimary = found;
      mPrimaryStatus = 0;
      // The journal's header stands alone as the primary; the alternate is marked missing and
      // cleared so that no field is taken from it.
      mAlternateStatus = kNoHFSHeaderErr;
      memset(mAlternate.bytes, 0, sizeof mAlternate.bytes);
      BuildHFSPlusHeader();
    }
    // Returns 0 even when the scan found nothing; the failure stays in mStatus, which ResultStatus
    // prefers over this value.
    return 0;
  }
  return status;
}

// Reads the HFS Plus copies again, replacing what ReadCopies stored. Sectors count from the
// embedded volume's start in embedded mode, else from 0.
StatusCode VolumeInfoValidatorClass::ReadHFSPlusCopies() {
  ProgressAddSteps(1);
  const uint64_t start = mEmbeddedMode ? mEmbeddedStart : 0;
  bool primaryReportedMissing = false;
  if (mIgnorePrimary) {
    mPrimaryStatus = kIgnoredCopy;
  } else {
    uint64_t sector = 0;
    mPrimaryStatus = FindVolumeHeaderFrom(start, Device(), &mPrimary, mVerifyBuffer, &sector, 1);
    if (mPrimaryStatus == kNoHFSHeaderErr && mForce) {
      StoreU16(mPrimary.bytes + vhdr::kSignature, LoadU16(mOutput->bytes + vhdr::kSignature));
      mPrimaryStatus = 0;
      ReportField(vfield::kSignature);
      mRepaired = 1;
      primaryReportedMissing = true;
    } else if (mPrimaryStatus == 0) {
      if (!IsPlausibleCopyGeometry(mPrimary)) mPrimaryStatus = kImplausibleCopyErr;
    } else {
      // RecoverFromJournalSearch reads block size and total from these bytes without looking at
      // the status, and there a zero means no value.
      memset(mPrimary.bytes, 0, sizeof mPrimary.bytes);
      if (mPrimaryStatus == kNoHFSHeaderErr) {
        ReportField(vfield::kSignature);
        mRepaired = 1;
        primaryReportedMissing = true;
      } else if (IsIOErrorStatus(mPrimaryStatus)) {
        ReportIOError();
      }
    }
  }
  if (mIgnoreAlternate) {
    mAlternateStatus = kIgnoredCopy;
  } else {
    uint64_t sectors = 0;
    // Below four sectors there is no room for the searches near the end of the device, and the
    // journal step is skipped as well.
    if (DeviceSectorCount(&sectors) != 0 || sectors < 4) {
      mAlternateStatus = kImplausibleCopyErr;
      ReportIOError();
      return 0;
    }
    VolumeInfoBlock scratch{};
    uint64_t found = 0;
    auto search = [&](uint64_t first, uint64_t count) {
      const bool longSearch = count > kLongSearchSectors;
      if (longSearch) {
        ProgressSetDeterminate(0);
        ProgressSetOperationString(kProgressStrings, kSearchingString);
      }
      StatusCode s = FindNewestVolumeHeader(first, sectors - 1, count, Device(), &mAlternate, mVerifyBuffer,
                                            &scratch, &found);
      if (longSearch) {
        ProgressSetOperationString(kProgressStrings, kValidatingString);
        ProgressSetDeterminate(1);
      }
      // A cancelled search counts as no header found, so the run continues with the primary or the
      // journal.
      return s == kUserCanceledErr ? kNoHFSHeaderErr : s;
    };
    if (!mEmbeddedMode) {
      // The range grows with the device: 2097152 sectors give 2 * 32 + 2 = 66.
      const uint64_t n = 2 * (sectors / 65536) + 2;
      StatusCode s = kNoHFSHeaderErr;
      // With a good primary, a short search around the second-last sector comes first. If that
      // fails, or the primary is unusable, a search without an expected place covers at least 256
      // sectors.
      if (mPrimaryStatus == 0) s = search(sectors - 2, n);
      if (s != 0) s = search(kNoHeaderSector, std::max<uint64_t>(n, 256));
      mAlternateStatus = s;
    } else {
      const uint64_t n = (3 * (sectors / 65536) + 3) / 2;
      // The alternate is expected two sectors before the embedded volume's end: start 1000 and
      // count 5000 give 5998. A sum below 2 would wrap around, so it means no expected place.
      const uint64_t expected = start + mEmbeddedCount >= 2 ? start + mEmbeddedCount - 2 : kNoHeaderSector;
      mAlternateStatus = search(expected, n);
    }
    if (mAlternateStatus != 0) {
      memset(mAlternate.bytes, 0, sizeof mAlternate.bytes);
      if (mAlternateStatus == kNoHFSHeaderErr) {
        if (!primaryReportedMissing) ReportField(vfield::kSignature);
        mRepaired = 1;
      } else if (IsIOErrorStatus(mAlternateStatus)) {
        ReportIOError();
      }
    } else if (!IsPlausibleCopyGeometry(mAlternate)) {
      mAlternateStatus = kImplausibleCopyErr;
    }
  }
  // Runs after both copies are read, because the journal's copy is placed according to their
  // statuses.
  if (JournalPresent()) TakeJournalCopyOfHeader(start + kPrimaryHeaderSector, true);
  if (mVolumePtr->ReadErrorCount() > 1) ReportIOError();
  return 0;
}

// Prefers the journal's copy of this exact sector and shifts the copies as ReadCopies does. Only
// if the sector is not in the journal, and mScanJournal is set, is the whole journal scanned for a
// header.
void VolumeInfoValidatorClass::TakeJournalCopyOfHeader(uint64_t sector, bool /*hfsPlus*/) {
  ProgressSetDeterminate(0);
  if (JournalHeaderUsable()) {
    if (mJournal->IsRangeInJournal(sector, 1)) {
      VolumeInfoBlock copy{};
      if (mJournal->ReadFromJournal(sector, 1, copy.bytes) == 0 && IsHFSPlusFamilySignature(LoadBE16(copy.bytes))) {
        ReportJournalEvent(kReportJournalCopy);
        SwapVolumeHeader(copy.bytes, kSwapDiskToHost);
        if (mAlternateStatus == 0 && !IsIOErrorStatus(mPrimaryStatus)) {
          mPrimary = mAlternate;
          mPrimaryStatus = 0;
        }
        if (!IsIOErrorStatus(mAlternateStatus)) {
          mAlternate = copy;
          mAlternateStatus = 0;
        }
      }
    } else if (mScanJournal) {
      VolumeInfoBlock found{};
      if (mJournal->ScanJournalForVolumeHeader(&found) == 0) {
        ReportJournalEvent(kReportFromJournal);
        // A scanned header replaces the alternate, or the primary if the alternate had an I/O
        // error. If both had one, neither is replaced.
        if (IsIOErrorStatus(mAlternateStatus)) {
          if (!IsIOErrorStatus(mPrimaryStatus)) {
            mPrimary = found;
            mPrimaryStatus = 0;
          }
        } else {
          mAlternate = found;
          mAlternateStatus = 0;
        }
      }
    }
  }
  ProgressSetDeterminate(1);
}

// Last resort: searches the whole disk for a journal holding a header. Until one is found the
// result is kIOErrno if either copy had an I/O error, else kNoJournalHeaderErr.
StatusCode VolumeInfoValidatorClass::RecoverFromJournalSearch() {
  StatusCode result =
      (IsIOErrorStatus(mPrimaryStatus) || IsIOErrorStatus(mAlternateStatus)) ? kIOErrno : kNoJournalHeaderErr;
  uint64_t blockCount = 0, blockSize = 0;
  // The block size is passed on as 32 bits and divided by 512 below, hence these limits.
  if (DeviceGeometry(&blockCount, &blockSize) == 0 && blockCount != 0 && blockSize >= 512 &&
      blockSize % 512 == 0 && blockSize <= UINT32_MAX) {
    ProgressSetDeterminate(0);
    ProgressSetOperationString(kProgressStrings, kJournalSearchString);
    // Takes the first value that passes the test, from the output, then the alternate, then the
    // primary; 0 means none did.
    auto firstUsable = [&](size_t offset, auto test) -> uint32_t {
      const VolumeInfoBlock* blocks[] = {mOutput, &mAlternate, &mPrimary};
      for (const VolumeInfoBlock* b : blocks) {
        const uint32_t v = LoadU32(b->bytes + offset);
        if (test(v)) return v;
      }
      return 0;
    };
    uint32_t volumeBlockSize = firstUsable(vhdr::kBlockSize, [](uint32_t v) { return v != 0 && v % 512 == 0; });
    if (volumeBlockSize == 0) volumeBlockSize = DefaultAllocationBlockSize(uint32_t(blockSize), blockCount);
    uint64_t totalBlocks = firstUsable(vhdr::kTotalBlocks, [](uint32_t v) { return v != 0; });
    // Estimated from the device: 2097152 blocks of 512 bytes with 4096-byte volume blocks give 1 *
    // 2097152 / 8 = 262144.
    if (totalBlocks == 0) totalBlocks = (blockSize / 512) * blockCount / (volumeBlockSize / 512);
    if (totalBlocks > UINT32_MAX) totalBlocks = UINT32_MAX;
    VolumeInfoBlock found{};
    StatusCode search = mJournal->SearchDiskForJournal(uint32_t(blockSize), blockCount, volumeBlockSize,
                                                       uint32_t(totalBlocks), &found);
    if (search == 0 && HasHeaderVersion(found)) {
      ReportJournalEvent(kReportFromJournal);
      mStatus = 0;
      mPrimary = found;
      mPrimaryStatus = 0;
      mAlternateStatus = kNoHFSHeaderErr;
      memset(mAlternate.bytes, 0, sizeof mAlternate.bytes);
      BuildHFSPlusHeader();
      // The build may add a finding of its own, so its status replaces the search's.
      result = mStatus;
    } else if (search == kUserCanceledErr) {
      result = kUserCanceledErr;
    }
  }
  ProgressSetDeterminate(1);
  mRebuiltFromJournal = 1;
  return result;
}
