// DirectoryScavengerClass: the scavenging stage of a directory rebuild. For one volume it opens
// the extents overflow, catalog and (HFS Plus) attributes files as extent lists on the raw
// device, runs a node scavenger over each, gathers every record list and count into one
// ScavengeResults bundle for the directory builder, and reports how far the volume's own
// directory could be trusted. It also gives the order of the catalog's folder lists.
#pragma once
#include <cstdint>

#include "ScavengeResults.h"
#include "core/GrowableBuffer.h"
#include "core/StatusCodes.h"
#include "protocol/ProgressMessages.h"
#include "protocol/ReportItemCatalog.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"

class DiskFileIOClass;

// Report entry of the trust the volume's directory earned (report items 8000 and 8001).
constexpr uint32_t kTrustIntactSubCode = reportcatalog::kSubTrustIntact;
constexpr uint32_t kTrustIntactForcedSubCode = reportcatalog::kSubTrustIntactForced;
constexpr uint32_t kTrustDamagedSubCode = reportcatalog::kSubTrustDamaged;
constexpr uint32_t kTrustNoneSubCode = reportcatalog::kSubTrustNone;

// Special files larger than this many bytes are refused (kMemFullErr).
constexpr uint64_t kMaxSpecialFileBytes = 0x1FFFFFFFFFull;

// The report-log senders of the rebuild session that runs the stage.
class ScavengeReportSender {
 public:
  virtual ~ScavengeReportSender() = default;
  virtual int32_t SendReportStart(uint32_t messageCode, uint32_t subCode) = 0;
  virtual int32_t SendReportSubCode(uint32_t value) = 0;
  virtual int32_t SendReportDisk(uint32_t value) = 0;
  virtual int32_t SendReportEnd() = 0;
};

class DirectoryScavengerClass {
 public:
  DirectoryScavengerClass() { Clear(); }
  DirectoryScavengerClass(const DirectoryScavengerClass&) = delete;
  DirectoryScavengerClass& operator=(const DirectoryScavengerClass&) = delete;

  // Zeroes the members before a stage.
  void Clear();

  // The session's report senders; without them (null) no report entry is sent.
  void SetReportSender(ScavengeReportSender* sender) { mReportSender = sender; }

  // Runs the stage over the session's volume (the special files read through copies of the
  // handle's device, which count into its error counters) whose host-order header is
  // volumeHeader (HFS Plus or HFSX header, or HFS master directory block; the catalog's case
  // decision may rewrite its signature and version) and whose allocation block 0 starts at
  // device sector baseSector. 0, or the failing scavenger's status with its private code in
  // privateCode; on failure the bundle is released, on success the trust report is sent.
  StatusCode ScavengeDirectory(bool force, VolumeHandle& volume, VolumeInfoBlock* volumeHeader, uint64_t baseSector,
                               uint64_t cacheBudget, ScavengeResults* results, int32_t* privateCode,
                               bool journalOverlay, bool excludeLinkItems);

  // The order of the catalog's folder lists, for QFList::Sort: by parent, then ID, a folder
  // record before its thread, then by confidence level.
  static int64_t CompareFolderEntries(const void* entryA, const void* entryB);

  // Read by the session after the stage.
  bool HadIOError() const { return mIOError; }
  int32_t LowestTrustLevel() const { return mLowestTrustLevel; }
  uint64_t RootFinderFlagsPosition() const { return mRootFinderFlagsPosition; }
  bool AttributesSeverelyDamaged() const { return mAttributesSeverelyDamaged; }
  bool AttributesHoldAllocation() const { return mAttributesHoldAllocation; }

 private:
  struct FileGeometry {
    uint32_t volumeBlockCount = 0;
    uint32_t blockSize = 0;
    uint64_t logicalSize = 0;
  };

  StatusCode ScavengeExtentsFile(int32_t* privateCode);
  StatusCode ScavengeCatalogFile(int32_t* privateCode, bool excludeLinkItems);
  StatusCode ScavengeAttributesFile(int32_t* privateCode);
  // Opens the special file fileID as extents: its header record, then (catalog and attributes)
  // its overflow records from the scavenged extents lists. extentsOut receives every extent.
  StatusCode OpenSpecialFile(uint32_t fileID, DiskFileIOClass* file, GrowableBuffer** extentsOut);
  // Appends one extent in allocation blocks to the file and to the extents buffer.
  StatusCode AppendFileExtent(DiskFileIOClass* file, GrowableBuffer* extents, uint32_t startBlock,
                              uint32_t blockCount, bool first);
  FileGeometry GeometryOf(uint32_t fileID) const;
  bool IsHFSPlus() const;
  bool AttributesForkHasExtents() const;
  // Takes the scavenger's I/O error and trust level into the stage's.
  void TakeScavengerState(bool ioError, int32_t trustLevel);
  void ReportTrustLevel(bool force);

  VolumeInfoBlock* mVolumeHeaderPtr;
  uint64_t mBaseSector;
  uint64_t mCacheBudget;
  VolumeHandle* mVolumePtr;  // the run's volume, for the run only
  bool mIOError;
  int32_t mLowestTrustLevel;
  uint64_t mRootFinderFlagsPosition;
  bool mAttributesSeverelyDamaged;
  bool mAttributesHoldAllocation;
  // The run's own settings.
  bool mForced;
  bool mJournalOverlay;
  ScavengeResults* mResultsPtr;
  ScavengeReportSender* mReportSender = nullptr;
};
