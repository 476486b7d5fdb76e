// The scavenging stage: opens each special file of a volume as extents on the raw device, runs
// its node scavenger, and gathers the record lists into the builder's bundle.
#include "DirectoryScavengerClass.h"

#include <cstring>
#include <new>
#include <vector>

#include "AttributeNodeScavengerClass.h"
#include "CatNodeScavengerClass.h"
#include "ExtentEntryFinders.h"
#include "ExtentNodeScavengerClass.h"
#include "SalvagedRecords.h"
#include "ScavengerStatusCodes.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "volume/DiskFileIOClass.h"

namespace {

// Where each special file's fork lies in the volume header (HFS Plus) or master directory
// block (HFS).
size_t HFSPlusForkOffset(uint32_t fileID) {
  // Any ID other than the extents and catalog files falls through to the attributes fork. The
  // callers use this only for HFS Plus headers, since a master directory block is laid out
  // differently.
  switch (fileID) {
    case hfsid::kExtentsFileID: return vhdr::kExtentsFile;
    case hfsid::kCatalogFileID: return vhdr::kCatalogFile;
    default: return vhdr::kAttributesFile;
  }
}

}  // namespace

// Must run before a new scavenge: TakeScavengerState only ever lowers the trust level and only
// ever sets the I/O error flag, so values left from an earlier volume would stick. The report
// sender is not touched and carries over from run to run.
void DirectoryScavengerClass::Clear() {
  mVolumeHeaderPtr = nullptr;
  mBaseSector = 0;
  mCacheBudget = 0;
  mVolumePtr = nullptr;
  mIOError = false;
  mLowestTrustLevel = kTrustIntact;
  mRootFinderFlagsPosition = 0;
  mAttributesSeverelyDamaged = false;
  mAttributesHoldAllocation = false;
  mForced = false;
  mJournalOverlay = false;
  mResultsPtr = nullptr;
}

// Needs mVolumeHeaderPtr to be set. HFSX counts as HFS Plus, and callers treat every other
// signature as plain HFS, which holds because ScavengeDirectory rejects unknown signatures before
// any file is opened.
bool DirectoryScavengerClass::IsHFSPlus() const {
  const uint16_t signature = VolumeInfoSignature(*mVolumeHeaderPtr);
  return signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature;
}

// Reads at an HFS Plus header offset, so the answer means something only after IsHFSPlus has
// returned true.
bool DirectoryScavengerClass::AttributesForkHasExtents() const {
  const HFSPlusExtentRecord extents =
      LoadHFSPlusExtentRecord(mVolumeHeaderPtr->bytes + vhdr::kAttributesFile + hfsplusfork::kExtents);
  return ExtentRecordHasBlocks(extents);
}

// Block count and block size belong to the volume and are the same for every file ID; only the
// logical size depends on it. On HFS, any ID but the extents file's gets the catalog file's size.
DirectoryScavengerClass::FileGeometry DirectoryScavengerClass::GeometryOf(uint32_t fileID) const {
  const uint8_t* header = mVolumeHeaderPtr->bytes;
  FileGeometry geometry;
  if (IsHFSPlus()) {
    geometry.volumeBlockCount = LoadU32(header + vhdr::kTotalBlocks);
    geometry.blockSize = LoadU32(header + vhdr::kBlockSize);
    geometry.logicalSize = LoadU64(header + HFSPlusForkOffset(fileID) + hfsplusfork::kLogicalSize);
  } else {
    geometry.volumeBlockCount = LoadU16(header + mdb::kNmAlBlks);
    geometry.blockSize = LoadU32(header + mdb::kAlBlkSiz);
    geometry.logicalSize = LoadU32(header + (fileID == hfsid::kExtentsFileID ? mdb::kXTFlSize : mdb::kCTFlSize));
  }
  return geometry;
}

StatusCode DirectoryScavengerClass::AppendFileExtent(DiskFileIOClass* file, GrowableBuffer* extents,
                                                     uint32_t startBlock, uint32_t blockCount, bool first) {
  // The block size is volume-wide, so the extents file's ID serves for every file here. With
  // 4096-byte blocks there are 8 sectors per block, and an extent of 10 blocks at block 100
  // becomes 80 sectors starting at mBaseSector + 800.
  const uint64_t sectorsPerBlock = GeometryOf(hfsid::kExtentsFileID).blockSize / 512;
  const DiskExtent extent{mBaseSector + uint64_t(startBlock) * sectorsPerBlock, uint64_t(blockCount) * sectorsPerBlock};
  uint8_t entry[kForkExtentEntrySize];
  // The list keeps allocation block numbers, not the device sectors computed above: start block in
  // the first four bytes, block count in the next four.
  StoreU32(entry, startBlock);
  StoreU32(entry + 4, blockCount);
  StatusCode err = extents->Append(entry, sizeof entry);
  if (err != kNoErr) return err;
  // The first extent opens the file on the device and sets the journal overlay mode; later ones
  // lengthen the file already open. Extents must therefore arrive in file order, with exactly one
  // call marked as first.
  return first ? file->Open(mVolumePtr->Device(), extent, mJournalOverlay) : file->AppendExtent(extent);
}

// Builds the fork from two sources: the extents in the volume header, then the overflow records
// already scavenged from the extents file. The extent list is created if the caller has none, and
// it stays with the caller even when an error is returned.
StatusCode DirectoryScavengerClass::OpenSpecialFile(uint32_t fileID, DiskFileIOClass* file,
                                                    GrowableBuffer** extentsOut) {
  const bool hfsPlus = IsHFSPlus();
  const uint32_t blockSize = GeometryOf(fileID).blockSize;
  // AppendFileExtent divides the block size by 512. A size of 0 would give extents of no sectors,
  // and 1000 would be cut down to one sector per block, so both are refused here.
  if (blockSize < 512 || blockSize % 512 != 0) return kParamErr;
  if (*extentsOut == nullptr) {
    *extentsOut = new (std::nothrow) GrowableBuffer;
    if (*extentsOut == nullptr) return kMemFullErr;
  }
  GrowableBuffer* extents = *extentsOut;

  // The extents of the volume header's own record.
  HFSPlusExtentRecord record;
  size_t recordExtents;
  if (hfsPlus) {
    record = LoadHFSPlusExtentRecord(mVolumeHeaderPtr->bytes + HFSPlusForkOffset(fileID) + hfsplusfork::kExtents);
    recordExtents = hfsplusext::kExtentsPerRecord;
  } else {
    // The shorter HFS record is converted to the HFS Plus form so that one loop serves both
    // formats. Only the first recordExtents entries come from the disk record.
    record = HFSToHFSPlusExtentRecord(LoadHFSExtentRecord(
        mVolumeHeaderPtr->bytes + (fileID == hfsid::kExtentsFileID ? mdb::kXTExtRec : mdb::kCTExtRec)));
    recordExtents = hfsext::kExtentsPerRecord;
  }
  uint64_t blocksGathered = 0;
  for (size_t i = 0; i < recordExtents; ++i) {
    // The first extent goes through even when empty, because it is the call that opens the file.
    // Later empty ones are skipped rather than taken as the end: block counts 10, 0, 5 give two
    // extents and 15 gathered blocks.
    if (i != 0 && record[i].blockCount == 0) continue;
    const StatusCode err = AppendFileExtent(file, extents, record[i].startBlock, record[i].blockCount, i == 0);
    if (err != kNoErr) return err;
    blocksGathered += record[i].blockCount;
  }
  // The extents file stops here because its own records have not been scavenged yet at this point.
  // The other files depend on that scavenge having run first.
  if (fileID == hfsid::kExtentsFileID || mResultsPtr == nullptr) return kNoErr;

  // Then the file's overflow records among the scavenged ones, each keyed by the blocks that
  // precede it. A forced run that finds no record by its start block goes on in list order.
  std::vector<HFSPlusExtentDescriptor> overflow;
  // The gathered count is the key to start from: after 15 blocks from the header, the next
  // overflow record is the one whose start block is 15. The list-order fallback applies to the
  // catalog file alone, so a forced run does not loosen the search for attributes extents.
  const StatusCode err = CollectOverflowExtents(mResultsPtr->mExtentRecords, mResultsPtr->mSalvagedExtentRecords,
                                                fileID, hfsPlus, blocksGathered,
                                                mForced && fileID == hfsid::kCatalogFileID, &overflow);
  if (err != kNoErr) return err;
  // An extent that cannot be added ends the file there instead of failing the open. Going on to
  // the next one would place its blocks at the wrong offset in the file.
  for (const HFSPlusExtentDescriptor& e : overflow)
    if (AppendFileExtent(file, extents, e.startBlock, e.blockCount, false) != kNoErr) break;
  return kNoErr;
}

// Merges one file's outcome into the run's. Lower trust levels are worse, so the run ends up with
// the level of its worst file, and one read error marks the whole run.
void DirectoryScavengerClass::TakeScavengerState(bool ioError, int32_t trustLevel) {
  if (!mIOError && ioError) mIOError = true;
  if (trustLevel < mLowestTrustLevel) mLowestTrustLevel = trustLevel;
}

StatusCode DirectoryScavengerClass::ScavengeExtentsFile(int32_t* privateCode) {
  // The file is declared before the scavenger, which is given a pointer to it, so that it is
  // destroyed after the scavenger.
  DiskFileIOClass file;
  ExtentNodeScavengerClass scavenger;
  StatusCode err = OpenSpecialFile(hfsid::kExtentsFileID, &file, &mResultsPtr->mExtentsForkExtents);
  // The limit is tested against the sectors actually mapped by the extents, not the logical size
  // claimed in the header, and in sectors so that no multiplication is needed.
  if (err == kNoErr && file.GetSectorCount() > kMaxSpecialFileBytes / 512) err = kMemFullErr;
  const FileGeometry geometry = GeometryOf(hfsid::kExtentsFileID);
  if (err == kNoErr)
    err = scavenger.Init(geometry.volumeBlockCount, geometry.blockSize, mCacheBudget, &file, geometry.logicalSize,
                         IsHFSPlus());
  if (err == kNoErr) {
    int32_t nodeCount = 0, nodeSize = 0;
    uint64_t recordCount = 0;
    // Overflow extents are the only kind of record in this file, so the second list of each pair
    // is null.
    err = scavenger.Scavenge(mForced, &mResultsPtr->mExtentRecords, nullptr, &mResultsPtr->mSalvagedExtentRecords,
                             nullptr, &nodeCount, &recordCount, &nodeSize, privateCode);
    // An extents file without records is normal on a volume where no fork outgrew its header or
    // catalog extents. It counts as success, and the private code is reset so the caller does not
    // see a failure detail.
    if (err == kScavAllNodesEmpty) {
      err = kNoErr;
      *privateCode = 0;
    }
    mResultsPtr->mExtentsNodeCount = nodeCount;
    mResultsPtr->mExtentsRecordCount = recordCount;
    mResultsPtr->mExtentsNodeSize = nodeSize;
  }
  TakeScavengerState(scavenger.HadIOError(), scavenger.TrustLevel());
  const StatusCode closeErr = scavenger.Close();
  // Close runs on every path, but its error is reported only when nothing failed earlier, so the
  // first cause is kept.
  return err != kNoErr ? err : closeErr;
}

// Follows the same steps as the extents file, with one difference in outcome: a catalog whose
// nodes are all empty remains an error, since there would be no files or folders to rebuild from.
StatusCode DirectoryScavengerClass::ScavengeCatalogFile(int32_t* privateCode, bool excludeLinkItems) {
  DiskFileIOClass file;
  CatNodeScavengerClass scavenger;
  StatusCode err = OpenSpecialFile(hfsid::kCatalogFileID, &file, &mResultsPtr->mCatalogForkExtents);
  if (err == kNoErr && file.GetSectorCount() > kMaxSpecialFileBytes / 512) err = kMemFullErr;
  const FileGeometry geometry = GeometryOf(hfsid::kCatalogFileID);
  if (err == kNoErr)
    err = scavenger.Init(geometry.volumeBlockCount, geometry.blockSize, mCacheBudget, &file, geometry.logicalSize,
                         mVolumeHeaderPtr, &mResultsPtr->mThreadCNIDList, excludeLinkItems);
  if (err == kNoErr) {
    int32_t nodeCount = 0, nodeSize = 0;
    uint64_t recordCount = 0;
    err = scavenger.Scavenge(mForced, &mResultsPtr->mCatalogFileRecords, &mResultsPtr->mCatalogFolderRecords,
                             &mResultsPtr->mSalvagedCatalogFileRecords, &mResultsPtr->mSalvagedCatalogFolderRecords,
                             &nodeCount, &recordCount, &nodeSize, privateCode);
    mResultsPtr->mCatalogNodeCount = nodeCount;
    mResultsPtr->mCatalogRecordCount = recordCount;
    mResultsPtr->mCatalogNodeSize = nodeSize;
    // Case sensitivity is recorded only after a successful scavenge; on failure the results keep
    // the value they had.
    if (err == kNoErr) mResultsPtr->mCaseSensitive = scavenger.IsCaseSensitive() ? 1 : 0;
  }
  TakeScavengerState(scavenger.HadIOError(), scavenger.TrustLevel());
  mRootFinderFlagsPosition = scavenger.RootFinderFlagsPosition();
  const StatusCode closeErr = scavenger.Close();
  return err != kNoErr ? err : closeErr;
}

StatusCode DirectoryScavengerClass::ScavengeAttributesFile(int32_t* privateCode) {
  DiskFileIOClass file;
  AttributeNodeScavengerClass scavenger;
  StatusCode err = OpenSpecialFile(hfsid::kAttributesFileID, &file, &mResultsPtr->mAttributesForkExtents);
  if (err == kNoErr && file.GetSectorCount() > kMaxSpecialFileBytes / 512) err = kMemFullErr;
  const FileGeometry geometry = GeometryOf(hfsid::kAttributesFileID);
  if (err == kNoErr)
    err = scavenger.Init(geometry.volumeBlockCount, geometry.blockSize, mCacheBudget, &file, geometry.logicalSize);
  if (err == kNoErr) {
    int32_t nodeCount = 0, nodeSize = 0;
    uint64_t recordCount = 0;
    // Force is passed as false whatever the run's mode, so a forced run treats this file like an
    // ordinary one.
    err = scavenger.Scavenge(false, &mResultsPtr->mAttributeDataRecords, &mResultsPtr->mAttributeExtentRecords,
                             &mResultsPtr->mSalvagedAttributeDataRecords,
                             &mResultsPtr->mSalvagedAttributeExtentRecords, &nodeCount, &recordCount, &nodeSize,
                             privateCode);
    // The fork can have blocks allocated and still hold no attributes, so empty nodes are accepted
    // here as in the extents file.
    if (err == kScavAllNodesEmpty) {
      err = kNoErr;
      *privateCode = 0;
    }
    mResultsPtr->mAttributesNodeCount = nodeCount;
    mResultsPtr->mAttributesRecordCount = recordCount;
    mResultsPtr->mAttributesNodeSize = nodeSize;
  }
  TakeScavengerState(scavenger.HadIOError(), scavenger.TrustLevel());
  // Tests this scavenger's own level, not mLowestTrustLevel, so damage in the catalog or extents
  // file does not mark the attributes file as damaged.
  if (scavenger.TrustLevel() <= kTrustChainDamaged) {
    mAttributesSeverelyDamaged = true;
    WriteLogMessage("Attributes file is severely damaged.\n");
  }
  if (scavenger.HoldsAllocation()) {
    mAttributesHoldAllocation = true;
    WriteLogMessage("Attributes file contains allocation.\n");
  }
  const StatusCode closeErr = scavenger.Close();
  return err != kNoErr ? err : closeErr;
}

// Runs the whole stage for one volume. On success the caller's results hold the record lists; on
// any failure they are released, so a partial set is never handed on. The volume, header and
// results are kept by pointer and must stay valid throughout the run.
StatusCode DirectoryScavengerClass::ScavengeDirectory(bool force, VolumeHandle& volume,
                                                      VolumeInfoBlock* volumeHeader, uint64_t baseSector,
                                                      uint64_t cacheBudget, ScavengeResults* results,
                                                      int32_t* privateCode, bool journalOverlay,
                                                      bool excludeLinkItems) {
  Clear();
  int32_t ignoredCode = 0;
  // Gives the later steps a place to write, so none of them has to test for null.
  if (privateCode == nullptr) privateCode = &ignoredCode;
  *privateCode = 0;
  if (results == nullptr || volumeHeader == nullptr) return kParamErr;
  ClearScavengeResults(results);
  mVolumePtr = &volume;
  mVolumeHeaderPtr = volumeHeader;
  mBaseSector = baseSector;
  mCacheBudget = cacheBudget;
  mForced = force;
  mJournalOverlay = journalOverlay;
  mResultsPtr = results;
  const uint16_t signature = VolumeInfoSignature(*volumeHeader);
  // IsHFSPlus reads the header through the member pointer, so this check has to follow the
  // assignments above.
  if (!IsHFSPlus() && signature != mdb::kHFSSignature) return kParamErr;

  // The extents file must come first: opening the catalog and attributes files looks up their
  // overflow extents in the records gathered here.
  StatusCode err = ScavengeExtentsFile(privateCode);
  if (err == kNoErr) err = ScavengeCatalogFile(privateCode, excludeLinkItems);
  // The attributes file is scavenged even after read errors elsewhere: its nodes are read as
  // warily as the others', and skipping it would lose every extended attribute, ACL,
  // directory-link first-link attribute and compressed file's data.
  if (err == kNoErr && IsHFSPlus() && AttributesForkHasExtents()) {
    if (mIOError) WriteLogMessage("Scavenging the attributes file although other special files had read errors.\n");
    err = ScavengeAttributesFile(privateCode);
  }
  if (err != kNoErr) {
    ReleaseScavengeResults(results);
    mResultsPtr = nullptr;
    return err;
  }
  ReportTrustLevel(force);
  return kNoErr;
}

// Reached only after a successful scavenge, and does nothing without a report sender. The force
// flag changes the message only when every file was intact; for example, a sound extents file with
// a catalog at kTrustNoHeader is reported as damaged either way.
void DirectoryScavengerClass::ReportTrustLevel(bool force) {
  if (mReportSender == nullptr) return;
  uint32_t subCode;
  if (mLowestTrustLevel >= kTrustIntact) subCode = force ? kTrustIntactForcedSubCode : kTrustIntactSubCode;
  else if (mLowestTrustLevel >= kTrustNoHeader) subCode = kTrustDamagedSubCode;
  else subCode = kTrustNoneSubCode;
  mReportSender->SendReportStart(kTrustReportMessage, 0);
  mReportSender->SendReportSubCode(subCode);
  mReportSender->SendReportDisk(2);
  mReportSender->SendReportEnd();
}

namespace {

// Parent, ID and whether it is a thread, of a folder-list entry; false when it cannot be read.
bool FolderEntryOrder(const void* entry, uint32_t* parent, uint32_t* id, bool* thread, uint16_t* level) {
  // Brings a folder record and its thread to the same pair of numbers. For folder 25 inside folder
  // 2, the record has parent 2 in its key and ID 25 in its data, while the thread has 25 in its
  // key and parent 2 in its data. Both yield parent 2 and ID 25, and only the thread flag differs.
  ScavengedRecordView view;
  // Six key bytes are enough to cover the four-byte parent ID at offset 2, and two data bytes
  // cover the record type.
  if (!ReadScavengedEntry(entry, &view) || view.keyLength < 6 || view.dataLength < 2) return false;
  *level = view.level;
  *thread = false;
  *parent = 0;
  *id = 0;
  const uint32_t keyParent = LoadU32(view.key + hfskey::kPlusCatParentID);  // offset 2 in both kinds
  // One switch can serve both formats because HFS keeps its record type in the high byte, so its
  // values do not collide with those of HFS Plus.
  switch (LoadU16(view.data)) {
    case uint16_t(hfspluscat::kFolderRecord):
      // Each case checks that the data reaches the end of its ID field before loading it, since
      // salvaged records may be cut short.
      if (view.dataLength < hfspluscat::kFolderID + 4) return false;
      *parent = keyParent;
      *id = LoadU32(view.data + hfspluscat::kFolderID);
      break;
    case uint16_t(hfspluscat::kFolderThreadRecord):
      if (view.dataLength < hfspluscat::kThreadParentID + 4) return false;
      *parent = LoadU32(view.data + hfspluscat::kThreadParentID);
      *id = keyParent;
      *thread = true;
      break;
    case hfscat::kFolderRecord:
      if (view.dataLength < hfscat::kFolderID + 4) return false;
      *parent = keyParent;
      *id = LoadU32(view.data + hfscat::kFolderID);
      break;
    case hfscat::kFolderThreadRecord:
      if (view.dataLength < hfscat::kThreadParentID + 4) return false;
      *parent = LoadU32(view.data + hfscat::kThreadParentID);
      *id = keyParent;
      *thread = true;
      break;
    default:
      // Other record types keep parent 0 and ID 0 and so sort ahead of real folders.
      break;
  }
  return true;
}

}  // namespace

// Sort order for folder lists: by parent, then folder ID, then record before thread, then lower
// level first. Folder 25 in folder 2 is followed by its own thread, then by folder 30 in folder 2,
// then by folder 26 in folder 25.
int64_t DirectoryScavengerClass::CompareFolderEntries(const void* entryA, const void* entryB) {
  if (entryA == nullptr || entryB == nullptr) {
    WriteLogMessage("Sort callback got a bad parameter.\n");
    return 0;
  }
  uint32_t parentA, idA, parentB, idB;
  bool threadA, threadB;
  uint16_t levelA, levelB;
  if (!FolderEntryOrder(entryA, &parentA, &idA, &threadA, &levelA) ||
      !FolderEntryOrder(entryB, &parentB, &idB, &threadB, &levelB))
    return 0;
  if (parentA != parentB) return parentA < parentB ? -1 : 1;
  if (idA != idB) return idA < idB ? -1 : 1;
  if (threadA != threadB) return threadA ? 1 : -1;
  // Separates duplicates of the same record by level; entries that also agree here compare as
  // equal.
  if (levelA != levelB) return levelA < levelB ? -1 : 1;
  return 0;
}
