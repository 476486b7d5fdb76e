// VolumeInfoValidatorClass: makes one trustworthy volume header for the volume being rebuilt
// out of the primary and alternate copies, the journal's copies and a search of the disk,
// field by field, reporting every field it had to take from the alternate or default. The
// object and the reading of the copies live in VolumeInfoValidatorClass.cpp, the HFS Plus
// assembly in HFSPlusHeaderAssembly.cpp and the master directory block in
// MasterDirectoryBlockValidation.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/StatusCodes.h"
#include "protocol/ReportItemCatalog.h"
#include "volume/JournalAccess.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"

// Report message codes (two report item numbers, high and low half).
constexpr uint32_t kReportWrapperField = reportcatalog::CodeFor(reportcatalog::kWrapperField);
constexpr uint32_t kReportHeaderField = reportcatalog::CodeFor(reportcatalog::kHeaderField);
constexpr uint32_t kReportJournalCopy = reportcatalog::CodeFor(reportcatalog::kJournalCopy);
constexpr uint32_t kReportFromJournal = reportcatalog::CodeFor(reportcatalog::kFromJournal);
constexpr uint32_t kReportIOError = reportcatalog::CodeFor(reportcatalog::kReadError);
constexpr uint32_t kReportIOErrorSubCode = reportcatalog::kSubReadErrorHeader;
// Field sub codes are this plus the field's number.
constexpr uint32_t kFieldSubCodeBase = reportcatalog::kSubFieldBase;

// Field numbers of the reports.
namespace vfield {
constexpr uint32_t kSignature = 1, kCreateDate = 2, kModifyDate = 3, kAttributes = 4, kFileCount = 5;
constexpr uint32_t kBitmapStart = 6, kNextAllocation = 7, kTotalBlocks = 8, kBlockSize = 9, kClumpSize = 10;
constexpr uint32_t kDataClump = 11, kRsrcClump = 12, kFirstBlockSector = 13, kNextCatalogID = 14;
constexpr uint32_t kFreeBlocks = 15, kVolumeName = 16, kTreeClumps = 17, kRootFolders = 18, kFileCounts = 19;
constexpr uint32_t kFolderCount = 20, kFinderInfo = 21, kEmbeddedSignature = 22, kEmbeddedExtent = 23;
constexpr uint32_t kTreeSizes = 24, kExtentsExtents = 25, kCatalogExtents = 26, kEncodings = 28;
constexpr uint32_t kAllocationFile = 29, kExtentsFile = 30, kCatalogFile = 31, kAttributesFile = 32;
constexpr uint32_t kStartupFile = 33, kJournalInfoBlock = 36, kVersion = 37;
}  // namespace vfield

// The largest embedded-extent start block accepted.
constexpr uint32_t kEmbeddedStartLimit = 178946;

// The localized text of a key (the session's strings); a nonzero status when there is none.
using LocalizedStringProc = std::function<StatusCode(const char* key, char* output, size_t size)>;

class VolumeInfoValidatorClass {
 public:
  // localize gives the name a volume without a valid one gets (none: the built-in name).
  VolumeInfoValidatorClass(bool preferPrimaryForks, bool preferPrimaryJIB, LocalizedStringProc localize = {});
  ~VolumeInfoValidatorClass();
  VolumeInfoValidatorClass(const VolumeInfoValidatorClass&) = delete;
  VolumeInfoValidatorClass& operator=(const VolumeInfoValidatorClass&) = delete;

  // Assembles the header into output. The return value carries the run's own failures (kInvalidArgumentErr,
  // an unmount's status, kStepOutOfMemoryErr, kNotHFSHeaderErr, the master directory block's kNoHFSHeaderErr, kIOErrno or kNoJournalHeaderErr from the
  // journal search, a device error); the findings stay in mStatus. embeddedGeometry, when
  // given, holds the embedded volume's start sector and sector count.
  // Every read and write goes through the volume's device, and its reports to the volume's
  // report sink; the volume's error counters are reset first.
  StatusCode Validate(VolumeInfoBlock* output, VolumeHandle& volume, bool embeddedMode, bool ignorePrimary,
                      bool ignoreAlternate, const uint32_t* embeddedBlockSize, const uint64_t* embeddedGeometry,
                      bool scanJournal, bool dropOptionalForks, bool clearJournaling, bool force,
                      bool headerFromJournal);

  // The status the step answers: the first finding, else the run's own result.
  StatusCode ResultStatus(StatusCode returned) const { return mStatus != 0 ? mStatus : returned; }

  // HFS Plus assembly.
  StatusCode BuildHFSPlusHeader();
  StatusCode ChooseForkData(size_t forkOffset, bool required, uint32_t field, uint8_t* reported);
  StatusCode CheckForkOverlaps();
  // HFS master directory block.
  StatusCode BuildMasterDirectoryBlock(bool wrapper);
  uint32_t FindEmbeddedBlockSize();

  VolumeInfoBlock* mOutput = nullptr;
  VolumeHandle* mVolumePtr = nullptr;
  uint8_t mEmbeddedMode = 0;
  uint8_t mWrapperFound = 0;
  uint8_t mIOErrorSeen = 0;
  uint8_t mChanged = 0;
  uint8_t mRepaired = 0;
  uint32_t mEmbeddedStartLimit = kEmbeddedStartLimit;
  uint32_t mEmbeddedBlockSize = 512;
  uint8_t mReported = 0;
  StatusCode mStatus = 0;
  StatusCode mPrimaryStatus = 0;
  StatusCode mAlternateStatus = 0;
  VolumeInfoBlock mPrimary{};
  VolumeInfoBlock mAlternate{};
  void* mVerifyBuffer = nullptr;
  uint64_t mEmbeddedStart = 0;
  uint64_t mEmbeddedCount = 0;
  uint8_t mTotalBlocksReported = 0;
  uint8_t mExtentSizesReported = 0;
  uint8_t mClumpSizesReported = 0;
  uint8_t mEmbeddedExtentReported = 0;
  uint8_t mAllocationForkReported = 0;
  uint8_t mExtentsForkReported = 0;
  uint8_t mCatalogForkReported = 0;
  uint8_t mIgnorePrimary = 0;
  uint8_t mIgnoreAlternate = 0;
  uint64_t mHighestAlternateSector = 0;
  uint8_t mDropOptionalForks = 0;
  uint8_t mScanJournal = 0;
  uint8_t mClearJournaling = 0;
  uint8_t mForce = 0;
  uint8_t mKeepClumpSizes = 1;
  uint8_t mHeaderFromJournal = 0;
  uint8_t mPreferPrimaryForks = 0;
  uint8_t mPreferPrimaryJIB = 0;
  uint8_t mRebuiltFromJournal = 0;
  std::unique_ptr<JournalAccess> mJournal;

  // Reports (through the current session's report channel, when there is one).
  void ReportField(uint32_t field);
  void ReportIOError();
  void ReportJournalEvent(uint32_t messageCode);

 private:
  StatusCode Run();
  StatusCode ReadCopies();
  StatusCode ValidateHFSPlus();
  StatusCode ReadHFSPlusCopies();
  void TakeJournalCopyOfHeader(uint64_t sector, bool hfsPlus);
  StatusCode RecoverFromJournalSearch();
  bool JournalPresent();
  bool JournalHeaderUsable();
  // The device's size in 512-byte sectors.
  StatusCode DeviceSectorCount(uint64_t* count);
  // The device's native block count and size; nonzero when they are not known.
  StatusCode DeviceGeometry(uint64_t* blockCount, uint64_t* blockSize) const;
  DiskDevice& Device() { return mVolumePtr->Device(); }
  const char* Label() const { return mVolumePtr ? mVolumePtr->Label() : ""; }
  void SendReport(uint32_t messageCode, uint32_t subCode);

  LocalizedStringProc mLocalize;

  // HFS Plus helpers.
  StatusCode AssembleTotalBlocks();
  void AssembleLastMountedVersion();
  StatusCode ChooseSpecialForks();
  bool RebuildExtentsFile();
  // Master directory block helpers.
  StatusCode AssembleGeometry(bool wrapper);
  uint16_t ChooseEmbeddedStart(bool wrapper, StatusCode* status);
  StatusCode AssembleVolumeName();
  void AssembleTreeClumpSizes(bool wrapper);
  StatusCode AssembleEmbeddedExtent();
  StatusCode AssembleTreeFileSize(size_t sizeOffset, size_t recordOffset, StatusCode failure);
  StatusCode ChooseHFSExtentRecords();
  StatusCode ChooseHFSExtentRecord(size_t recordOffset, uint32_t field, uint8_t* reported, StatusCode damaged,
                                   StatusCode missing);
  StatusCode CheckHFSExtentOverlaps();
  uint32_t FieldMessageCode() const { return mWrapperFound ? kReportWrapperField : kReportHeaderField; }
};

// Whether a status is a device I/O error (kIOErr or kIOErrno).
inline bool IsIOErrorStatus(StatusCode status) { return status == kIOErr || status == kIOErrno; }
