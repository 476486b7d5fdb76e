// Part of DirectoryBuilderClass: the builder's life and its pipeline of stages.
// The builder's life: construction, destruction, BuildDirectory and the ordered pipeline of
// build stages, each run only while every earlier one succeeded.
#include <algorithm>
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "btree/BTreeControlBlock.h"
#include "btree/IDKeys.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/HFSDates.h"
#include "hfs/HFSFormat.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SpecialNameTable.h"
#include "SystemTextEncoding.h"

namespace {

constexpr uint32_t kInitialCNIDLimit = 0x7DFFFFFF;
// HFS and HFS Plus reserve the catalog node IDs below 16 for the system, so an emptied directory
// hands out its first ordinary ID from here.
constexpr uint32_t kFirstUserCNID = 16;
// Room for 65536 bits (8192 * 8).
constexpr size_t kOverflowCNIDBytes = 8192;
constexpr int32_t kDirHardLinkPoolPages = 4;
// The pipeline lasts at least this long, turning the run loop in slices meanwhile.
constexpr double kMinimumPipelineSeconds = 2.0;
// Each turn of the closing wait is kept this short so that its elapsed-time test is repeated
// often.
constexpr double kPipelineWaitSlice = 0.1;

}  // namespace

// Stages are numbered from 1 and the table from 0, so the names must stand in the order of the
// enum's values. Stage 1 reads entry 0, "create catalog tree". A stage added in the middle of the
// enum needs its name at the same place here.
const char* DirectoryBuilderClass::StageName(Stage stage) {
  static const char* const kNames[kStageCount] = {
      "create catalog tree",     "create extents tree",     "create attributes tree",  "make allocation bitmap",
      "mark reserved areas",     "place bad-block file",    "mark special-file forks", "build folder hierarchy",
      "ensure rescue folders",   "ensure private folders",  "add file records",        "add attributes",
      "check hard links",        "check inodes",            "suppress indexing",       "remove empty special folders",
      "renumber folders",        "final catalog walk",      "flush working trees",
  };
  // Stage 0 gives index -1 and falls to "unknown stage" like a value past the end, so a number
  // such as mFailedStage, which is 0 when nothing failed, can be passed without reading outside
  // the table.
  int index = int(stage) - 1;
  return index >= 0 && index < kStageCount ? kNames[index] : "unknown stage";
}

DirectoryBuilderClass::DirectoryBuilderClass() {
  mCNIDLimit = kInitialCNIDLimit;
  mMissingFolderNumber = 1;
}

// Only the address is kept, so the volume has to outlive its use by the builder.
void DirectoryBuilderClass::UseVolume(VolumeHandle& volume) { mVolumePtr = &volume; }

// LogCounters may come after the resets because it reads only plain counter members, none of the
// structures released above it.
DirectoryBuilderClass::~DirectoryBuilderClass() {
  mCNIDBitmapH.reset();
  mOverlapMapPtr.reset();
  mTrimmedExtentsH.reset();
  mFileInodeTree.reset();
  mDirInodeTree.reset();
  mOverflowCNIDBits.reset();
  mDeferredForkList.reset();
  FreeDeferredIDTree();
  mDirHardLinkList.reset();
  mSystemFileCandidatesPtr.reset();
  ClearSpecialNameCache();
  LogCounters();
  // The working trees go with the members; the final trees and the bitmap with the product
  // (here too unless it was handed over).
}

// Hands the product over once: the move at the end empties mRebuilt, so a later call returns null,
// as does a call before a complete build. Everything copied into the product here comes from
// builder members, so it has to be filled in before the move.
std::unique_ptr<RebuiltDirectory> DirectoryBuilderClass::TakeRebuiltDirectory() {
  if (!mBuildFinished || !mRebuilt) return nullptr;
  RebuiltDirectory& p = *mRebuilt;
  // The product gets the caller's own header buffer, not a copy, so that buffer must stay alive as
  // long as the product uses it.
  p.mVolumeHeader = static_cast<uint8_t*>(mVolumeHeaderPtr);
  p.mIsHFSPlus = mIsHFSPlus;
  p.mHasAttributesTree = mHasAttributesTree;
  p.mHasOverlapMap = mOverlapMapPtr && mOverlapMapPtr->created;
  RebuiltCounts& counts = p.mCounts;
  counts.fileInodes = mFileInodeCount;
  counts.dirInodes = mDirInodeCount;
  counts.fileHardLinks = mFileHardLinkCount;
  counts.dirHardLinks = mDirHardLinkCount;
  // The list is created only for HFS Plus volumes scavenged without I/O errors; otherwise there is
  // none and the count is 0.
  counts.dirHardLinkEntries = mDirHardLinkList ? mDirHardLinkList->Count() : 0;
  counts.overlappedFiles = mOverlappedFileCount;
  counts.overlapPairs = p.mHasOverlapMap ? mOverlapMapPtr->pairCount : 0;
  // The number starts at 1, so it runs one ahead of the count reported: 1 means none and 4 means
  // three. The test for 0 keeps the unsigned subtraction from wrapping.
  counts.missingFolders = mMissingFolderNumber > 0 ? mMissingFolderNumber - 1 : 0;
  // Size of a tree in bytes, or 0 when its control block can't be had. The widening comes before
  // the multiplication because a large tree passes 32 bits: 600000 nodes of 8192 bytes are
  // 4915200000 bytes.
  auto footprint = [&](RAMBTreeClass& tree) -> uint64_t {
    const BTreeControlBlock* control = nullptr;
    if (GetTreeControlBlock(tree, &control) != kNoErr || !control) return 0;
    return uint64_t(control->nodeSize) * control->totalNodes;
  };
  p.mBuiltTreeBytes.catalog = footprint(mFinalCatalogTree);
  p.mBuiltTreeBytes.extents = footprint(mFinalExtentsTree);
  p.mBuiltTreeBytes.attributes = mHasAttributesTree ? footprint(mFinalAttributesTree) : 0;
  uint8_t compareType = 0;
  p.mCatalogComparesBinary =
      mFinalCatalogTree.GetKeyCompareType(&compareType) == kNoErr && compareType == bthdr::kBinaryCompare;
  p.mRescuedItemsID = mRescuedItemsID;
  std::memcpy(p.mRescuedItemsName, mRescuedItemsName, sizeof p.mRescuedItemsName);
  // The copy takes the whole array, so the last byte is forced to zero to keep the name terminated
  // even if the source filled it.
  p.mRescuedItemsName[sizeof p.mRescuedItemsName - 1] = '\0';
  p.mDamagedItemsID = mDamagedItemsID;
  std::memcpy(p.mDamagedItemsName, mDamagedItemsName, sizeof p.mDamagedItemsName);
  p.mDamagedItemsName[sizeof p.mDamagedItemsName - 1] = '\0';
  p.mFileLinkFolderID = mFileLinkFolderID;
  p.mDirLinkFolderID = mDirLinkFolderID;
  p.mSevereAllocationDamage = mSevereAllocationDamage;
  p.mUsedFreeSpace = mUsedFreeSpace;
  p.mBuildIOErrors = mBuildIOErrors;
  p.mDirLinkLoopFound = mDirLinkLoopFound;
  return std::move(mRebuilt);
}

// Gives out the findings once, guarded by its own flag because it moves some members away and
// copies others. A second call would otherwise return a set with the moved parts empty. It doesn't
// need mRebuilt, so it still works after TakeRebuiltDirectory.
std::unique_ptr<BuildFindings> DirectoryBuilderClass::TakeFindings() {
  if (!mBuildFinished || mFindingsTaken) return nullptr;
  mFindingsTaken = true;
  BuildFindings::Contents f;
  f.isHFSPlus = mIsHFSPlus;
  f.scavengeIOErrors = mScavengeIOErrors;
  f.volumeOffset = mVolumeOffset;
  if (mTrimmedExtentsH) {
    const uint8_t* list = mTrimmedExtentsH->Data();
    // An entry is two 32-bit values, 8 bytes together; the division drops an incomplete tail, so
    // 20 bytes would give two entries.
    const size_t count = mTrimmedExtentsH->Size() / 8;
    f.trimmedExtents.reserve(count);
    for (size_t i = 0; i < count; ++i) f.trimmedExtents.push_back({LoadU32(list + 8 * i), LoadU32(list + 8 * i + 4)});
  }
  f.overflowCNIDBits = std::move(mOverflowCNIDBits);
  if (mOverlapMapPtr && mOverlapMapPtr->created) {
    f.hasOverlapMap = true;
    OverlapPair pair;
    // One visit per pair of the map.
    uint64_t visits = 0;
    // The selector -0x7FFF starts at the first pair and 1 steps to the next. The walk ends at the
    // first non-zero status, and the visit count stops it even if the steps kept succeeding.
    for (StatusCode s = GetPairAt(-0x7FFF, &pair); s == kNoErr && visits <= mOverlapMapPtr->pairCount;
         s = GetPairAt(1, &pair), ++visits)
      f.overlapPairs.push_back(pair);
    uint8_t key[kIDKeySize + 16] = {};
    RAMBTreeClass& set = mOverlapMapPtr->setTree;
    // The same first-then-next walk over the set tree. The ID is held in the key, so no data
    // buffer is passed.
    for (StatusCode s = set.GetRecord(-0x7FFF, key, nullptr, 0, nullptr, nullptr, nullptr); s == kNoErr;
         s = set.GetRecord(1, key, nullptr, 0, nullptr, nullptr, nullptr))
      f.overlapCNIDs.push_back(IDOfKey(key));
  }
  f.trashesID = mTrashesID;
  if (mSystemFileCandidatesPtr) {
    // Set even when the list is empty, so that "looked and found none" can be told from "didn't
    // collect".
    f.collectedSystemFiles = true;
    SystemFileCandidateList& list = *mSystemFileCandidatesPtr;
    list.Rewind();
    SystemFileCandidate candidate;
    // The list holds what the build met; its count bounds the walk.
    for (uint64_t i = 0; i < list.Count() && list.Next(&candidate); ++i) f.systemFileCandidates.push_back(candidate);
  }
  if (mDirHardLinkList) {
    // The list is walked by its nodes, never further than it counts.
    QFListNode* node = mDirHardLinkList->Head();
    for (uint32_t done = 0; node != nullptr && done < mDirHardLinkList->Count(); ++done, node = node->mNextPtr)
      if (const auto* entry = static_cast<const uint8_t*>(node->mItemPtr)) f.dirLinkCNIDs.push_back(LoadU32(entry));
  }
  f.claimedExtents = std::move(mClaimedExtentIndex);
  for (uint32_t index = findingsname::kFirst; index <= findingsname::kLast; ++index) {
    uint16_t name[kUnicodeNameUnits] = {};
    GetSpecialName(index, name, nullptr);
    // Element 0 holds the length and the units follow it, so an array of kUnicodeNameUnits has
    // room for one unit fewer. The array was zeroed first, so a name that wasn't filled in comes
    // out with length 0.
    const uint16_t count = std::min<uint16_t>(name[0], kUnicodeNameUnits - 1);
    uint16_t* to = f.specialNames[index - findingsname::kFirst];
    to[0] = count;
    for (uint16_t i = 0; i < count; ++i) to[1 + i] = name[1 + i];
  }
  return std::make_unique<BuildFindings>(std::move(f));
}

void DirectoryBuilderClass::LogCounters() const {
  WriteLogMessage("DHLs, DIs, FHLs, FIs: %llu, %llu, %llu, %llu.\n",
                  static_cast<unsigned long long>(mDirHardLinkCount), static_cast<unsigned long long>(mDirInodeCount),
                  static_cast<unsigned long long>(mFileHardLinkCount),
                  static_cast<unsigned long long>(mFileInodeCount));
}

// The header buffer itself holds the counter, at a place that depends on the format. There is no
// second copy in the builder, so a change through SetNextCatalogID is seen at once by the next
// call.
uint32_t DirectoryBuilderClass::NextCatalogID() const {
  const uint8_t* h = static_cast<const uint8_t*>(mVolumeHeaderPtr);
  return mIsHFSPlus ? LoadU32(h + vhdr::kNextCatalogID) : LoadU32(h + mdb::kNxtCNID);
}

void DirectoryBuilderClass::SetNextCatalogID(uint32_t next) {
  uint8_t* h = static_cast<uint8_t*>(mVolumeHeaderPtr);
  StoreU32(h + (mIsHFSPlus ? vhdr::kNextCatalogID : mdb::kNxtCNID), next);
}

// Makes the header describe a volume with no files or folders, leaving fields not named here as
// they were. It relies on mIsHFSPlus to pick the layout and on mBuildDate for the HFS Plus checked
// date, so both must be set before the call.
void DirectoryBuilderClass::ResetHeaderForEmptyDirectory() {
  uint8_t* h = static_cast<uint8_t*>(mVolumeHeaderPtr);
  if (mIsHFSPlus) {
    StoreU32(h + vhdr::kCheckedDate, mBuildDate);
    StoreU32(h + vhdr::kFileCount, 0);
    StoreU32(h + vhdr::kFolderCount, 0);
    // With nothing allocated yet, every block counts as free: a volume of 1000 blocks starts at
    // 1000 free.
    StoreU32(h + vhdr::kFreeBlocks, LoadU32(h + vhdr::kTotalBlocks));
    StoreU32(h + vhdr::kNextAllocation, 0);
    StoreU32(h + vhdr::kNextCatalogID, kFirstUserCNID);
    StoreU64(h + vhdr::kEncodingsBitmap, 0);
  } else {
    StoreU16(h + mdb::kNmFls, 0);
    StoreU16(h + mdb::kAllocPtr, 0);
    StoreU32(h + mdb::kNxtCNID, kFirstUserCNID);
    // The classic header keeps its block counts in 16 bits, hence the narrower load and store.
    StoreU16(h + mdb::kFreeBks, LoadU16(h + mdb::kNmAlBlks));
    StoreU16(h + mdb::kNmRtDirs, 0);
    StoreU32(h + mdb::kFilCnt, 0);
    StoreU32(h + mdb::kDirCnt, 0);
  }
}

// Resets the state, rewrites the caller's header in place, runs the stages and then the finishing
// steps. The header pointer is kept and doubles as the "already used" mark, so after a failed
// build too, another call on the same builder returns kParamErr. The buffer and the results must
// remain valid while the builder uses them.
StatusCode DirectoryBuilderClass::BuildDirectory(void* volumeHeader, ScavengeResults* results,
                                                 const BuildOptions& options) {
  const uint8_t* pascalVolumeName = options.pascalVolumeName;
  const uint16_t* unicodeVolumeName = options.unicodeVolumeName;
  // Built once: a second build would free or move trees that a preview may be reading.
  if (mVolumeHeaderPtr != nullptr || !volumeHeader || !results) return kParamErr;

  ClearSpecialNameCache();
  mVolumeHeaderPtr = volumeHeader;
  // Must precede ResetHeaderForEmptyDirectory, which overwrites counts, the next ID and other
  // fields in the caller's buffer. The buffer has to be at least as large as this array.
  std::memcpy(mOriginalVolumeHeader, volumeHeader, sizeof mOriginalVolumeHeader);
  mScavengeResultsPtr = results;

  uint16_t signature = LoadU16(volumeHeader);
  // Any other signature is handled as classic HFS, which selects the other header layout
  // throughout the builder.
  mIsHFSPlus = signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature;
  mCaseSensitive = results->mCaseSensitive != 0;
  mConvertingCase = results->mConvertingCase != 0;
  mHasAttributesTree = mIsHFSPlus;

  std::memset(mVolumeName, 0, sizeof mVolumeName);
  // A Pascal string starts with its length byte, so the copy is length plus one: "Home" takes 5
  // bytes, an empty name 1.
  if (pascalVolumeName) std::memcpy(mVolumeName, pascalVolumeName, size_t(pascalVolumeName[0]) + 1);
  std::memset(mUnicodeVolumeName, 0, sizeof mUnicodeVolumeName);
  if (unicodeVolumeName) {
    // A count of 300 is cut to 255, and the shortened count is stored so that it agrees with the
    // units copied.
    uint16_t count = std::min<uint16_t>(unicodeVolumeName[0], 255);
    mUnicodeVolumeName[0] = count;
    std::memcpy(mUnicodeVolumeName + 1, unicodeVolumeName + 1, 2 * size_t(count));
  }
  if (options.volume) {
    UseVolume(*options.volume);
  } else {
    // Without a volume from the caller the builder points at its own, closed one, so mVolumePtr is
    // set either way.
    mOwnVolume.Close();
    UseVolume(mOwnVolume);
  }
  mVolumeOffset = options.volumeOffset;
  LoadVolumeBitmap();
  mRootCreateDate = 0;
  mCNIDLimit = kInitialCNIDLimit;
  mMissingFolderNumber = 1;
  mRescuedItemsID = mDamagedItemsID = mFileLinkFolderID = mDirLinkFolderID = 0;
  std::memset(mRescuedItemsName, 0, sizeof mRescuedItemsName);
  std::memset(mDamagedItemsName, 0, sizeof mDamagedItemsName);
  mTrashesID = mVolumeSettingsFolderID = 0;

  // These keys name the root folder as parent, so they match only items lying directly in the
  // root.
  MakeCatalogKey(hfsid::kRootFolderID, specialname::kFileLinkFolder, mFileLinkFolderKey);
  MakeCatalogKey(hfsid::kRootFolderID, specialname::kDirLinkFolder, mDirLinkFolderKey);
  MakeCatalogKey(hfsid::kRootFolderID, specialname::kTrashes, mTrashesKey);
  MakeCatalogKey(hfsid::kRootFolderID, specialname::kVolumeSettings, mVolumeSettingsFolderKey);
  MakeAttributeKey(1, specialname::kSecurityAttr, mSecurityAttrKey);
  MakeAttributeKey(1, specialname::kExtendedSecurityAttr, mExtendedSecurityAttrKey);
  MakeAttributeKey(1, specialname::kFirstLinkAttr, mFirstLinkAttrKey);

  mAllocationBitmapH.reset();
  mCNIDBitmapH.reset();
  mOverlapMapPtr.reset();
  mTrimmedExtentsH.reset();
  mOverflowCNIDBits.reset();
  mDeferredForkList.reset();
  mDeferredIDTree.reset();
  mDirHardLinkList.reset();
  mFileInodeTree.reset();
  mDirInodeTree.reset();
  mSystemFileCandidatesPtr.reset();
  // After scavenging I/O errors no list is made even if it was asked for; TakeFindings then
  // reports that nothing was collected.
  if (options.collectSystemFileCandidates && !options.scavengeIOErrors)
    mSystemFileCandidatesPtr = std::make_unique<SystemFileCandidateList>(mIsHFSPlus);

  mSetAsideDesktopFiles = options.setAsideDesktopFiles;
  mGuessNameEncodings = options.guessNameEncodings;
  mScavengeIOErrors = options.scavengeIOErrors;
  mLargeTreeReserve = options.largeTreeReserve;
  mSevereAllocationDamage = mBuildIOErrors = mUsedFreeSpace = mDirLinkLoopFound = mMissingFolderMade = false;
  mOverlappedFileCount = mOverlapReportedCount = mOverlapReportTick = 0;
  mRepairNoticeCount = mFileHardLinkCount = mDirHardLinkCount = mFileInodeCount = mDirInodeCount = 0;
  mVolumeSectors = options.volumeSectors;

  mBuildDate = GetCurrentHFSDate();
  mTextEncoding = mIsHFSPlus ? SystemTextEncodingBase() : 0;

  // Comes after the signature and the build date are known and before any stage runs, so the
  // stages start from zero counts and next ID 16.
  ResetHeaderForEmptyDirectory();

  // Classic HFS has no case-sensitive catalog order, so this combination is refused. The caller's
  // header has already been reset by now.
  if (!mIsHFSPlus && mCaseSensitive) {
    LogCounters();
    return kParamErr;
  }
  if (mIsHFSPlus && !mScavengeIOErrors) {
    auto list = std::make_unique<QFList>();
    list->EnablePool(true, true, kDirHardLinkPoolPages);
    mDirHardLinkList = std::move(list);
  }

  StatusCode status = kNoErr;
  auto bits = std::make_unique<GrowableBuffer>();
  // The buffer reaches the member only once its memory is there, so the member is either null or
  // fully allocated.
  status = bits->Allocate(kOverflowCNIDBytes);
  if (status == kNoErr) {
    mOverflowCNIDBits = std::move(bits);
    // A stop stage of 0 means the whole pipeline.
    status = RunBuildPipeline(results, mStopBuildAfter != 0 ? Stage(mStopBuildAfter) : Stage::FlushWorkingTrees);
  }
  // A build stopped early on purpose reports success but doesn't set mBuildFinished, which both
  // Take methods require.
  if (status == kNoErr && mStopBuildAfter != 0) {
    LogCounters();
    return kNoErr;
  }
  if (status == kNoErr) status = ReportThreadRecords();
  if (status == kNoErr) status = CompactIntoFinalTrees();
  if (status == kNoErr) status = SizeSpecialFiles();
  if (status == kNoErr) status = ReportHeaderChanges();
  // Set only when the stages and all finishing steps succeeded, so a failure in any of them keeps
  // the results from being taken.
  mBuildFinished = status == kNoErr;
  LogCounters();
  return status;
}

// A stage that doesn't apply to the volume answers kNoErr, which lets the pipeline go on to the
// next one.
StatusCode DirectoryBuilderClass::RunStage(Stage stage) {
  switch (stage) {
    case Stage::CreateCatalogTree: return CreateCatalogTree();
    case Stage::CreateExtentsTree: return CreateExtentsTree();
    case Stage::CreateAttributesTree: return CreateAttributesTree();
    case Stage::MakeAllocationBitmap: return MakeAllocationBitmap();
    case Stage::MarkReservedAreas: return MarkReservedAreas();
    case Stage::PlaceBadBlockFile: return PlaceBadBlockFile();
    case Stage::MarkSpecialFileForks: return MarkSpecialFileForks();
    case Stage::BuildFolderHierarchy: return BuildFolderHierarchy();
    case Stage::EnsureRescueFolders: return EnsureRescueFolders();
    case Stage::EnsurePrivateFolders: return mIsHFSPlus ? EnsurePrivateFolders() : kNoErr;
    case Stage::AddFileRecords: return AddFileRecords();
    case Stage::AddAttributes: return mHasAttributesTree ? AddAttributes() : kNoErr;
    case Stage::CheckHardLinks:
      ProgressSetDeterminate(false);
      return mIsHFSPlus ? CheckHardLinks() : kNoErr;
    case Stage::CheckInodes: return CheckInodes();
    case Stage::SuppressIndexing:
      // Depends on what earlier stages recorded, since BuildDirectory clears both values before
      // the pipeline; it has to stay behind the stages that set them.
      return (mOverlappedFileCount != 0 || mBuildIOErrors) ? SuppressIndexing() : kNoErr;
    case Stage::RemoveEmptySpecialFolders: return RemoveEmptySpecialFolders();
    case Stage::RenumberFolders: return RenumberFolders();
    case Stage::FinalCatalogWalk: return FinalCatalogWalk();
    case Stage::FlushWorkingTrees: return FlushWorkingTrees();
  }
  return kParamErr;
}

// Stops at the first failing stage and returns its status, leaving the stage's number in
// mFailedStage, or 0 when all succeeded.
StatusCode DirectoryBuilderClass::RunBuildPipeline(ScavengeResults* results, Stage last) {
  mScavengeResultsPtr = results;
  mFailedStage = 0;
  RunLoopClock& clock = CurrentRunLoopClock();
  // Start of the minimum duration. If the stages take 1.5 seconds on this clock, the loop at the
  // end turns the run loop for the remaining 0.5.
  const double start = clock.PaceSeconds();
  StatusCode status = kNoErr;
  // A last stage below 1 still runs the first stage, and one past the end runs them all.
  const int lastStage = std::clamp(int(last), 1, kStageCount);
  for (int stage = 1; stage <= lastStage && status == kNoErr; ++stage) {
    status = RunStage(Stage(stage));
    if (status != kNoErr) mFailedStage = stage;
  }
  // The pipeline takes at least its minimum time, whatever its result.
  while (clock.PaceSeconds() - start < kMinimumPipelineSeconds)
    RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(kPipelineWaitSlice), true);
  // Reached after a failure as well, so the progress phase is closed in either case.
  ProgressCompletePhase(0);
  return status;
}
