// The replacement directory builder: the one context object of a rebuild's build. It turns the
// scavenged record lists into new catalog, extents and attributes trees, a new allocation
// bitmap and a repaired volume header, all in memory. Each stage of the build lives in a file
// of its own named after what it does; the stages share data only through this object. The
// final trees and the bitmap are built in place in the RebuiltDirectory that the builder hands
// over at the end (TakeRebuiltDirectory), with the record of what it learned that the steps
// after it need (TakeFindings); the builder itself is freed then.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "btree/RAMBTreeClass.h"
#include "core/GrowableBuffer.h"
#include "core/QFList.h"
#include "core/StatusCodes.h"
#include "hfs/ExtentRecords.h"
#include "protocol/BuilderStatusCodes.h"
#include "BuildFindings.h"
#include "BuildState.h"
#include "ClaimedExtentIndex.h"
#include "DirLinkAliasTemplate.h"
#include "RebuiltDirectory.h"
#include "SystemFileCandidateList.h"
#include "volume/VolumeHandle.h"

struct ScavengeResults;
class VolumeFileReader;



// Where a record found in the scavenged lists came from.
enum class FoundInList : int { None = 0, First = 1, Second = 2 };

// The parts of one scavenged record entry (pointers into the entry).
struct DecodedEntry {
  const uint8_t* key = nullptr;
  const uint8_t* data = nullptr;
  uint16_t keyLength = 0;
  uint16_t dataLength = 0;
  uint16_t confidence = 0;
  uint16_t flags = 0;
};

// What one fork walk found: the blocks claimed and the problems met.
struct ForkWalkResult {
  uint64_t blocks = 0;
  bool overlap = false;      // a block was claimed already
  bool bad = false;          // an extent outside the usable area, or a start without a count
  bool beyond = false;       // cut at the fork limit or the volume's end, or trimmed by the test
  bool sizeChanged = false;  // the fork's block count was corrected
  bool logicalCut = false;   // the logical size was cut to the blocks held
  bool largeResourceTrim = false;  // the test cut a resource fork to 16 MiB worth of blocks
  bool repaired = false;  // a damaged extent count or record start was told by the fork's other records
  bool missing = false;   // the fork's size needs an overflow record that was not found
  // An extent lies on blocks the volume's own bitmap marked free while another lies on blocks
  // it marked in use: a start block was damaged to another in the volume. The fork is kept
  // whole (its blocks now claimed) and counts as damaged.
  bool inFreeSpace = false;
};

// What a build is told about the volume and what it is asked to do.
struct BuildOptions {
  const uint8_t* pascalVolumeName = nullptr;   // length byte first; null: no name
  const uint16_t* unicodeVolumeName = nullptr;  // count first; null: no name
  // The session's volume: every read and write of the build and of the repairs after it goes
  // through copies of its device. The builder keeps the pointer; the handle must outlive it.
  VolumeHandle* volume = nullptr;
  uint64_t volumeSectors = 0;
  uint32_t volumeOffset = 0;  // the volume's start on the device, in sectors
  // Collect the candidates for the system files while the file records go in (not with
  // scavengeIOErrors).
  bool collectSystemFileCandidates = false;
  // Desktop database files of the root and the volume-settings folder go to Damaged Items
  // (the request's byte 164).
  bool setAsideDesktopFiles = false;
  // A name that fails the Unicode test has its text encoding guessed from the name itself
  // (the request's byte 165).
  bool guessNameEncodings = false;
  // Scavenging met read errors: no file is read during the build.
  bool scavengeIOErrors = false;
  // A large catalog or attributes tree gets a fixed reserve of free nodes rather than one in
  // proportion to its size (the request's byte 166).
  bool largeTreeReserve = false;
};

// How FindCatalogEntryInLists compares.
enum class CatalogMatch : int { ByParent = 0, Exact = 1, ByNamePrefix = 2 };

class DirectoryBuilderClass : private BuildState {
 public:
  // The build's pipeline, in order; each entry is one stage.
  enum class Stage : int {
    CreateCatalogTree = 1,
    CreateExtentsTree,
    CreateAttributesTree,
    MakeAllocationBitmap,
    MarkReservedAreas,
    PlaceBadBlockFile,
    MarkSpecialFileForks,
    BuildFolderHierarchy,
    EnsureRescueFolders,
    EnsurePrivateFolders,
    AddFileRecords,
    AddAttributes,
    CheckHardLinks,
    CheckInodes,
    SuppressIndexing,
    RemoveEmptySpecialFolders,
    RenumberFolders,
    FinalCatalogWalk,
    FlushWorkingTrees,
  };
  static constexpr int kStageCount = 19;
  static const char* StageName(Stage stage);

  DirectoryBuilderClass();
  ~DirectoryBuilderClass();
  DirectoryBuilderClass(const DirectoryBuilderClass&) = delete;
  DirectoryBuilderClass& operator=(const DirectoryBuilderClass&) = delete;

  StatusCode BuildDirectory(void* volumeHeader, ScavengeResults* results, const BuildOptions& options);
  // Reads and writes the volume of the handle from now on (the handle must outlive the builder).
  void UseVolume(VolumeHandle& volume);
  // The volume the builder reads and writes: the session's, or (without one) a handle without a
  // device, on which every transfer fails.
  VolumeHandle& Volume() { return *mVolumePtr; }
  // Runs the stages in order through `last` (the whole pipeline by default), stopping at the first
  // that fails.
  StatusCode RunBuildPipeline(ScavengeResults* results, Stage last = Stage::FlushWorkingTrees);
  // Makes BuildDirectory run its pipeline only through `last` and return there, before the final
  // trees are made (the working trees then stay as that stage left them). A build runs the whole
  // pipeline unless this is called.
  void StopBuildAfter(Stage last) { mStopBuildAfter = int(last); }
  // The stage that ended the last pipeline run with a non-zero status (0 when none did).
  int FailedStage() const { return mFailedStage; }
  // Hands the product of a finished build over (null when no build finished, or after the
  // first call). The final trees and the bitmap stay where the build made them.
  std::unique_ptr<RebuiltDirectory> TakeRebuiltDirectory();
  // Hands over what the build learned that the steps after it need (null when no build
  // finished, or after the first call). The builder can be freed once both are handed over.
  std::unique_ptr<BuildFindings> TakeFindings();
  // The caller released the scavenge results the build read: the builder keeps no pointer to them.
  void ForgetScavengeResults() { mScavengeResultsPtr = nullptr; }
  // The build's shared state, for the builder's tests, which set a build up stage by stage and
  // look at what each stage left.
  BuildState& StateForTests() { return *this; }
  const BuildState& StateForTests() const { return *this; }

  // ---- The new trees (working trees, clump sizes, auxiliary trees) ----
  StatusCode CreateCatalogTree();
  StatusCode CreateExtentsTree();
  StatusCode CreateAttributesTree();
  uint32_t GetCatalogClumpSize(uint32_t nodeSize);
  uint32_t GetExtentsClumpSize(uint32_t nodeSize);
  StatusCode GetTreeControlBlock(RAMBTreeClass& tree, const struct BTreeControlBlock** control);

  StatusCode MakeOverlapMap();
  StatusCode FindPair(const OverlapPair& pair, bool* present, bool* keptKnown, bool* duplicateKnown);
  StatusCode AddPair(const OverlapPair& pair);
  StatusCode RemovePair(const OverlapPair& pair);
  StatusCode GetPairAt(int16_t move, OverlapPair* pair);

  StatusCode MakeFileInodeTree();
  StatusCode MakeDirInodeTree();
  void FreeFileInodeTree();
  void FreeDirInodeTree();
  StatusCode AddInode(bool isFile, uint32_t inodeNumber, const InodeData& data);
  StatusCode GetInodeAt(InodeTree* tree, int16_t move, uint32_t* inodeNumber, InodeData* data);
  StatusCode FindInode(InodeTree* tree, uint32_t inodeCNID, uint32_t* inodeNumber, InodeData* data);
  StatusCode MarkDirInodeVisited(uint32_t inodeCNID, bool* wasVisited);
  bool AddInodeReportFlags(bool isFile, uint32_t inodeNumber, uint32_t flags, uint32_t* allFlags);
  bool NoteInodeLink(bool isFile, uint32_t inodeNumber, uint32_t linkCNID, uint32_t* previousLink,
                     uint32_t* flags, uint32_t* inodeCNID);

  StatusCode AddDeferredID(uint32_t cnid);
  StatusCode HasDeferredID(uint32_t cnid);
  StatusCode RemoveDeferredID(uint32_t cnid);
  StatusCode FreeDeferredIDTree();

  StatusCode GetFirstLink(uint32_t inodeCNID, uint32_t* firstLink);
  StatusCode SetFirstLink(uint32_t inodeCNID, uint32_t firstLink);
  StatusCode RenumberAttributes(uint32_t oldFileID, uint32_t newFileID);

  // ---- Report items ----
  void ReportFileItem(uint32_t message, uint32_t fileID);
  void ReportFolderItem(uint32_t message, uint32_t folderID);
  void ReportVolumeItem(uint32_t message, uint32_t subCode);
  void ReportFileRepairs(uint32_t fileID, uint32_t flags, bool skipBit12);
  void ReportFolderRepairs(uint32_t folderID, uint32_t flags);
  void ReportFileLinkFlags(uint32_t fileID, uint8_t flagA, uint8_t flagB, uint8_t flagC);
  StatusCode ReportItemOrLinks(bool isFile, uint32_t cnid, uint32_t message);
  void ReportItemWithFlag(bool isFile, uint32_t cnid, uint32_t message, uint32_t flagBit);

  // ---- The new allocation bitmap ----
  StatusCode MakeAllocationBitmap();
  StatusCode ClaimExtent(BuilderExtent* extent, uint64_t forkBlockLimit, bool testOnly, bool wholeVolume,
                         uint64_t* blocksCounted, bool* overlapped, bool* outOfRange, bool* truncated);
  StatusCode ClaimExtentRecord(BuilderExtent* extents, size_t count, uint64_t forkBlockLimit, bool testOnly,
                               bool wholeVolume, uint64_t* blocksCounted, bool* overlapped, bool* badExtent,
                               bool* truncated, bool* ended);
  StatusCode MarkReservedAreas();
  StatusCode SetBlocks(const BuilderExtent& extent, bool setBits, bool lowerFreeCount);
  StatusCode FreeForkBlocks(const BuilderExtent* firstRecord, uint32_t fileID, uint8_t forkType);
  uint32_t MaxForkBlocks() const;
  StatusCode ForksOverlap(const uint8_t* fileA, const uint8_t* fileB, bool tolerateSelfOverlap, bool* overlap);
  StatusCode TrimFork(uint32_t fileID, uint8_t forkType, BuilderExtent* firstRecord, uint64_t blocksToKeep,
                      uint64_t* blocksKept);
  // Header fields the bitmap keeps in step.
  uint32_t TotalBlocks() const;
  uint32_t BlockSize() const;
  uint32_t FreeBlocks() const;
  uint32_t NextAllocation() const;
  const GrowableBuffer* AllocationBitmap() const { return mAllocationBitmapH.get(); }

  // ---- Fork walks ----
  StatusCode CheckHFSPlusFork(uint8_t* forkData, uint32_t originalID, uint32_t newID, int64_t forkBlockLimit,
                              uint8_t forkType, bool testOnly, ForkWalkResult* result);
  // logicalEOF null for the special files, which have none.
  StatusCode CheckHFSFork(uint8_t* extentRecord, uint8_t* physicalEOF, uint8_t* logicalEOF, uint32_t originalID,
                          uint32_t newID, int64_t forkBlockLimit, uint8_t forkType, bool testOnly,
                          ForkWalkResult* result);
  StatusCode CheckFileForks(uint8_t* fileRecord, uint32_t originalID, uint32_t newID, int64_t dataLimit,
                            int64_t resourceLimit, bool testOnly, ForkWalkResult* data, ForkWalkResult* resource);

  // ---- Overlapped files ----
  StatusCode FileExtentsOf(const uint8_t* fileRecord, std::vector<BuilderExtent>* out);
  // The index of claimed extents by block: files are added once their forks are claimed; the
  // special files, the bad-block file and the reserved areas (owner 0) when it is made, after
  // the special files' forks are placed.
  StatusCode IndexClaimedFile(const uint8_t* fileRecord);
  StatusCode FindOverlapPartners(const uint8_t* fileRecord);

  // ---- Special names and name checks ----
  uint32_t GetSpecialName(uint32_t index, uint16_t* nameOut, uint32_t* encodingOut);
  void GetSpecialPascalName(uint32_t index, uint8_t* nameOut);
  StatusCode MakeInodeName(bool isFile, uint32_t number, bool isSigned, uint8_t* catalogKey);
  bool ParseInodeName(const uint16_t* name, bool tempPrefix, bool directoryPrefix, uint32_t* number,
                      bool* hadMinus);
  bool EndsWithSpecialName(const uint16_t* name, uint32_t index);
  void StripSpecialSuffix(uint8_t* catalogKey, uint32_t index);
  bool FixHFSRootName(uint8_t* hfsCatalogKey);
  bool FixAttributeName(uint8_t* attributeKey);

  // ---- Record lists, CNIDs and chains ----
  static StatusCode DecodeEntry(const void* entry, DecodedEntry* out);
  static StatusCode CopyEntry(const void* entry, void* keyBuffer, void* dataBuffer, size_t keyCapacity,
                              size_t dataCapacity, DecodedEntry* out);
  StatusCode FindAncestorGap(QFList* folderList, QFList* salvagedFolderList, uint32_t* topCNID,
                             uint32_t* lastFound, bool* found);
  StatusCode HighestFileCNID(uint32_t* highest);
  bool IsSystemOrFinderFile(const uint8_t* fileRecord) const;
  bool IsDesktopDatabaseFile(const uint8_t* fileRecord) const;
  void ResetRescuedItemFinderInfo(uint32_t parentCNID, uint8_t* record) const;
  bool IsOnDescentPath(QFList* pathList, uint32_t linkCNID, uint32_t targetCNID);
  StatusCode ClaimCNID(uint32_t cnid);
  StatusCode DeferForks(uint32_t oldCNID, uint32_t newCNID, uint32_t dataBlocks, uint32_t resourceBlocks);
  StatusCode UnlinkHardLink(bool isFile, const uint8_t* recordKey, uint8_t* linkRecord, uint16_t recordSize);
  StatusCode SetChainInode(bool firstLinkKnown, const uint8_t* returnKey, const uint8_t* inodeRecord,
                           uint32_t newInodeNumber);
  StatusCode ReportChain(bool firstLinkKnown, const uint8_t* returnKey, const uint8_t* inodeRecord,
                         uint32_t message);

  // ---- Catalog names, CNIDs and record moves ----
  bool CheckUnicodeName(uint8_t* catalogKey);
  // Returns the final hint; *nameRepaired when the option-165 test renamed the key.
  uint32_t ChooseNameEncoding(bool isFile, uint8_t* catalogKey, uint8_t* record, bool* nameRepaired);
  bool RenameDotNames(uint8_t* catalogKey);
  void MakeCatalogKey(uint32_t parentCNID, uint32_t specialIndex, uint8_t* keyBuffer);
  void MakeAttributeKey(uint32_t fileCNID, uint32_t specialIndex, uint8_t* keyBuffer);
  static void AppendNumberToPName(uint8_t* pascalName, uint32_t number, uint32_t limit);
  void AppendNumberToName(uint16_t* name, uint32_t number, uint32_t encoding);
  // Inserts a catalog record, numbering its name while the key clashes (bounded).
  StatusCode InsertWithNumberedName(uint8_t* catalogKey, const uint8_t* record, uint16_t recordLength,
                                    uint32_t hfsLimit, uint32_t encoding, bool* renamed);
  StatusCode MoveCatalogRecord(uint8_t* key, uint8_t* record, uint16_t recordLength, uint32_t newParent,
                               const uint16_t* newName, uint32_t recordCNID);
  StatusCode MoveFolderContents(uint32_t folderA, uint32_t folderB, bool removeWhenEmpty, bool* removed);
  StatusCode IsCNIDUsed(uint32_t cnid, bool* used);
  StatusCode FindCatalogEntryInLists(QFList* first, QFList* second, const uint8_t* probeKey, CatalogMatch mode,
                                     const void** entryOut, DecodedEntry* decoded, FoundInList* whichList);
  bool IsInsideFolder(uint32_t folderCNID, uint32_t cnid, bool exactOnly);

  uint32_t KeyParent(const uint8_t* key) const;

  // Header fields through which the stages count.
  uint32_t NextCatalogID() const;
  void SetNextCatalogID(uint32_t next);

  // ---- Folder hierarchy and the builder's own folders ----
  // Each Ensure call makes its folder once; later calls do nothing.
  StatusCode EnsureRescuedItems();
  StatusCode EnsureDamagedItems();
  StatusCode EnsureFileLinkFolder();
  StatusCode EnsureDirLinkFolder(uint32_t cnid);
  StatusCode CreateMissingFolder(uint32_t cnid, uint32_t parentCNID, uint32_t specialNameIndex, uint32_t number);
  // Makes sure the key's parent exists, else re-parents the key (to a "Missing Folder" made with
  // the lost parent's CNID, or to Rescued Items); *moved when the key's parent changed.
  StatusCode EnsureParent(uint8_t* catalogKey, bool isRoot, bool isDirInode, uint16_t confidence, bool* moved);
  // Adds a CNID to the scavenged list of over-long threads, once.
  StatusCode NoteLongThread(uint32_t cnid);
  // Checks, repairs and inserts one folder and its thread (0 also when it is dropped). The
  // key and record buffers need room for the longest key and record (kCatalogKeyRoom,
  // kCatalogRecordBufferSize): they are changed and reused.
  StatusCode AddFolderRecord(uint8_t* catalogKey, uint8_t* record, uint16_t recordLength, uint16_t confidence,
                             uint32_t repairFlags, bool madeFromThread, bool nameRepaired);

  // ---- Hard links, inodes and the directory-link alias ----
  // Registers an inode the folder or file stage inserted; *duplicate when another inode of the
  // same number stays and the caller must move this one to Rescued Items.
  StatusCode RegisterInode(bool isFile, uint32_t inodeNumber, uint32_t parentCNID, uint32_t inodeCNID,
                           uint32_t repairFlags, bool hadMinus, bool* duplicate);
  // (hard links: further members below this line)
  // Stage 13's walk: every HFS Plus file record of the working catalog through CheckLinkRecord.
  StatusCode CheckLinkRecords();
  // Stage 14 for one kind of inode.
  StatusCode CheckInodes(bool isFile);
  // The directory-link alias (DirLinkAliasTemplate.h) under the names the stages use.
  static constexpr size_t kDirLinkAliasSize = dirlinkalias::kSize;
  static constexpr size_t kDirLinkAliasWriteSize = dirlinkalias::kWriteSize;
  static constexpr size_t kDirLinkAliasCreateDate = dirlinkalias::kCreateDate;
  static constexpr size_t kDirLinkAliasVolumeType = dirlinkalias::kVolumeType;
  static constexpr size_t kDirLinkAliasFolder = dirlinkalias::kFolder;
  static constexpr size_t kDirLinkAliasTarget = dirlinkalias::kTarget;
  static const uint8_t* DirLinkAliasTemplate() { return dirlinkalias::Template(); }
  static void MakeDirLinkAlias(uint32_t volumeCreateDate, uint16_t volumeType, uint32_t privateFolderID,
                               uint32_t targetCNID, uint8_t* alias) {
    dirlinkalias::Make(volumeCreateDate, volumeType, privateFolderID, targetCNID, alias);
  }

  // ---- Checks inside files: custom icons and directory-link aliases ----
  // The caller's walk owns the reader (null until the first check opens it) and destroys it.
  bool CheckCustomIconFile(const uint8_t* catalogKey, const uint8_t* fileRecord,
                           std::unique_ptr<VolumeFileReader>* reader, bool* opened, bool* damaged);
  bool CheckDirLinkAlias(const uint8_t* catalogKey, const uint8_t* fileRecord, uint32_t* targetCNID,
                         std::unique_ptr<VolumeFileReader>* reader, bool* opened);

  // ---- File records and overlapped files ----
  StatusCode RenumberLongThread(uint32_t oldCNID, uint32_t newCNID);
  // (file records: further members below this line)
  // Takes every entry of one file list; *deferredDone is set once the deferred forks are
  // claimed (before the first salvaged file).
  StatusCode AddFileList(QFList* list, bool* deferredDone);
  // Claims the forks of the files whose claim was deferred (overlaps and large forks).
  StatusCode MarkDeferredForks();
  // What a test claim of a file's forks found, fork by fork (data first).
  struct FileForkTest {
    ForkWalkResult fork[2];
    bool damaged[2] = {false, false};  // a bad extent, or an extent cut at the volume's end
    bool overlap = false;              // a block is claimed already (trims it caused included)
    bool large = false;                // a fork holds more than 0x3FFFFFFF bytes
  };
  // Test-claims a file's forks on a copy of its record; the record itself is not changed.
  StatusCode TestFileForks(const uint8_t* fileRecord, uint32_t originalID, uint32_t newID, FileForkTest* test);
  // Claims a file's forks for real (each fork keeping the valid prefix of its extents) and adds
  // them to the index of claimed extents. limits: -1 for the volume's limit.
  StatusCode ClaimFileForks(uint8_t* fileRecord, uint32_t originalID, uint32_t newID, int64_t dataLimit,
                            int64_t resourceLimit, ForkWalkResult* data, ForkWalkResult* resource);

  // ---- Fork space and the final trees ----
  // (final trees: further members below this line)
  // After the pipeline: the working trees compacted into the final trees (disk byte order;
  // the working trees are consumed), then the special files' forks sized for the final trees,
  // given blocks from free space where they need more, and the allocation file checked.
  StatusCode CompactIntoFinalTrees();
  StatusCode SizeSpecialFiles();
  // The storage a working tree's final tree gets: its minimum node count and the sizes passed
  // to the compaction.
  struct FinalTreeSize {
    uint32_t minimumNodes = 0;
    uint64_t initialSize = 0;
    uint64_t growSize = 0;
    bool separateBlocks = false;
    bool vmPages = false;
  };
  // largeReserve: the tree is the catalog or attributes tree.
  StatusCode FinalTreeSizes(RAMBTreeClass& tree, bool largeReserve, FinalTreeSize* out);
  // Gives a special file's fork (firstRecord: 8 wide extents, written back) blocksWanted blocks
  // in all, the new ones from free space in runs that are multiples of nodeSize, claimed in the
  // bitmap; overflow records go to the final extents tree. *blocksOut: the fork's blocks in all.
  // -34 when free space cannot hold them in the fork's records.
  StatusCode AllocateForkSpace(uint32_t fileID, uint8_t forkType, uint32_t nodeSize, BuilderExtent* firstRecord,
                               uint64_t blocksWanted, uint64_t* blocksOut);
  // Every extent trimmed from a special file set in the bitmap (set) or cleared again; the
  // free-block count is left as it is. Free space is looked for between the two.
  StatusCode MarkTrimmedExtents(bool set);

  // ---- Attributes, indexing suppression and the final catalog passes ----
  // (final passes: further members below this line)
  // Stage 12: every scavenged attribute record into the attributes tree.
  StatusCode AddAttributeList(QFList* list);
  // Checks and inserts one attribute record (0 also when it is dropped).
  StatusCode AddAttributeRecord(uint8_t* attributeKey, uint8_t* record, uint16_t recordLength, uint16_t confidence,
                                uint16_t repairFlags);
  // Stage 15: the indexing folders of the root renamed out of the way and the marker files made.
  StatusCode DisableIndexingFolders();
  StatusCode DisableRootItem(uint32_t specialIndex);
  StatusCode CreateSuppressionMarkers();
  StatusCode CreateMarkerFile(uint32_t parentCNID, uint32_t specialIndex);
  // Stage 16: the builder's folders removed where they stayed empty.
  StatusCode RemoveEmptySpecialFolders();
  // Stage 17 (the pipeline's RenumberFolders).
  StatusCode RenumberReservedFolders();
  // After the pipeline (BuildDirectory's ReportThreadRecords and ReportHeaderChanges).
  StatusCode ReportLongThreads();
  StatusCode CompareHeaders();
  // Stage 18's walk (the pipeline's FinalCatalogWalk runs it, then frees the directory-inode tree).
  StatusCode WalkFinalCatalog();

 private:
  // The stages' own steps: reached only from the builder's members.
  uint32_t GetAttributesClumpSize(uint32_t nodeSize);
  void FreeOverlapMap();
  StatusCode ClearBlocks(const BuilderExtent& extent, bool clearBits, bool raiseFreeCount);
  StatusCode FreeFileBlocks(const uint8_t* fileRecord);
  StatusCode FreeAttributeForkBlocks(const BuilderExtent* forkExtents, uint32_t fileID, const uint16_t* name);
  bool FileHasNoBlocks(const uint8_t* fileRecord) const;
  StatusCode RecordTrimmedExtent(const BuilderExtent& extent);
  // Copies an entry out and removes it from its list (its node freed); one progress step.
  StatusCode TakeEntry(QFList* list, void* entry, void* keyBuffer, void* dataBuffer, size_t keyCapacity,
                       size_t dataCapacity, DecodedEntry* out);
  // forkBlockLimit -1: the volume's limit. firstRecord: 8 wide extents, written back as walked.
  // blocksWanted: the blocks the fork's own record says it holds (0: not known), which give
  // the count of an overflow record's last extent that the scavenger kept by its start alone.
  StatusCode WalkForkExtents(uint32_t originalID, uint32_t newID, int64_t forkBlockLimit, uint8_t forkType,
                             BuilderExtent* firstRecord, bool testOnly, ForkWalkResult* result,
                             uint64_t blocksWanted = 0);
  // An HFS fork's block count when its logical length needs every block of its physical one,
  // 0 otherwise.
  uint64_t HFSForkBlocks(const uint8_t* physicalEOF, const uint8_t* logicalEOF) const;
  // An HFS Plus fork's block count when its logical size needs every one of them, 0 otherwise.
  uint64_t HFSPlusForkBlocks(const uint8_t* forkData) const;
  // A record of a fork with no overflow records of its own kind whose extents hold more or
  // fewer blocks than lie between the record's start and `end` (the start of the fork's next
  // record, or the fork's end as its sizes tell): when exactly one of its first `used`
  // extents, given the count that closes the gap, lies in the usable area on blocks that no
  // other extent of the record and no other owner holds, that count was the damage and is
  // put in. True when a count was told. kMemFullErr and bitmap errors go to *status.
  bool TellExtentCount(BuilderExtent* record, size_t used, uint64_t recordStart, uint64_t end, StatusCode* status);
  // A fork whose size is evidence ends at `end`: when the record's first extents, starting at
  // the fork's block recordStart, already hold every block up to it, an extent after them that
  // cannot be the fork's (outside the volume's usable blocks, or on blocks the fork holds) is
  // damage in an entry the fork does not use. Those extents are cleared, *used shrinks to the
  // extents that hold the fork, and the fork keeps its data. True when any were cleared.
  bool DropImpossibleExtentsPastEnd(BuilderExtent* record, size_t perRecord, size_t* used, uint64_t recordStart,
                                    uint64_t end, const std::vector<BuilderExtent>& walked) const;
  // The volume's own allocation bitmap as the build found it (mVolumeBitmap), read through the
  // allocation file's own extents; left empty when it cannot be read whole or the volume is
  // journaled.
  void LoadVolumeBitmap();
  // True when every block of the extent is marked in use (inUse) or free in that bitmap; false
  // when the bitmap is unknown or does not reach that far.
  bool VolumeBitmapMarks(const BuilderExtent& extent, bool inUse) const;
  // True when one of a fork's extents lies wholly on blocks that bitmap marks free and another
  // wholly on blocks it marks in use.
  bool ForkLiesPartlyInFreeSpace(const std::vector<BuilderExtent>& extents) const;
  // Every extent of a fork: its record, then its overflow records in the working extents tree.
  StatusCode ForkExtentsOf(uint32_t fileID, uint8_t forkType, const BuilderExtent* firstRecord,
                           std::vector<BuilderExtent>* out);
  StatusCode IndexSpecialFiles();
  StatusCode RecordOverlapPair(uint32_t a, uint64_t sizeA, bool aliasA, uint32_t b, uint64_t sizeB, bool aliasB);
  void UpdateOverlapProgress(bool final);
  uint64_t FileSizeForPair(const uint8_t* fileRecord) const;
  // Whether any two extents of the file's forks share a block.
  StatusCode FileOverlapsItself(const uint8_t* fileRecord, bool* overlaps);
  bool IsDirLinkAliasFile(const uint8_t* fileRecord) const;
  StatusCode SpecialFileSize(uint32_t id, uint64_t* size) const;
  void ClearSpecialNameCache();
  void CopyCatalogRecord(const void* source, void* destination) const;
  void CopyCatalogKey(const void* source, void* destination) const;
  StatusCode FindFolderEntry(QFList* list, QFList* salvagedList, uint32_t cnid, bool children, bool any,
                             const void** entryOut, FoundInList* whichList);
  StatusCode RenumberAttributeEntries(QFList* list, uint32_t oldFileID, uint32_t newFileID);
  // Calls visit with the CNID of every link of an inode's chain, starting at firstLink; the
  // walk stops at a link that is missing or not a chain link, or after as many links as the
  // volume can hold.
  StatusCode WalkLinkChain(bool isFile, uint32_t firstLink, const std::function<void(uint32_t)>& visit);
  int TestNameEncoding(uint8_t* catalogKeyCopy, uint32_t* encoding);
  // Record types as read from a record's first u16, and where its CNID lies.
  uint16_t RecordType(const uint8_t* record) const;
  uint32_t RecordCNID(const uint8_t* record) const;
  size_t CatalogRecordSize(const uint8_t* record) const;
  size_t CatalogKeySize(const uint8_t* key) const;
  void SetKeyParent(uint8_t* key, uint32_t parent) const;
  // (folder hierarchy: further members below this line)
  // Places every folder of the two lists whose parent is in the working catalog, list by list,
  // until two passes in a row place nothing.
  StatusCode PlaceWaitingFolders(QFList* listA, QFList* listB);
  // Places the folders whose parent is parentCNID, and theirs below them, down to depthLimit
  // levels; *depth is 0 for an outside call. The buffers hold a catalog key and record.
  StatusCode AddChildren(QFList* listA, QFList* listB, uint32_t parentCNID, uint8_t* keyBuffer,
                         uint8_t* recordBuffer, uint32_t depthLimit, uint32_t* depth);
  // Attaches the chains of folders whose ancestors are lost (under "Missing Folder" folders)
  // and drops empty chain tops; *attached when any chain was attached.
  StatusCode AttachOrphans(QFList* listA, QFList* listB, QFList* fileList, QFList* salvagedFileList,
                           bool* attached);
  // Makes a folder record from a folder thread (thread key and record) and adds it.
  StatusCode AddFolderFromThread(const uint8_t* threadKey, const uint8_t* threadRecord, uint32_t encoding,
                                 uint16_t confidence);
  // Gives an HFS Plus root with an empty name the volume's name; true when the name changed.
  bool FixRootFolderName(uint8_t* catalogKey, uint32_t* encoding);
  // Whether the working catalog holds a thread for the CNID (with folderThreadOnly, a folder
  // thread).
  StatusCode HasThread(uint32_t cnid, bool folderThreadOnly, bool* found);
  // One file record of the working catalog (key and record are the caller's copies and may be
  // changed); *isDirLink when a directory link was kept. The reader serves the alias checks of
  // the caller's walk (null: one of its own for this call).
  StatusCode CheckLinkRecord(uint8_t* catalogKey, uint8_t* record, uint16_t recordLength, uint32_t hint,
                             bool* isDirLink, std::unique_ptr<VolumeFileReader>* reader = nullptr,
                             bool* readerOpened = nullptr);
  // One inode of the tree (number, data) with its catalog key and record (read by CNID).
  StatusCode CheckOneInode(bool isFile, uint32_t inodeNumber, const InodeData& inode, uint8_t* key, uint8_t* record,
                           uint16_t recordSize);
  // (file checks: further members below this line)
  // Opens the reader on one fork of the file of the key, or switches the open reader to it.
  StatusCode OpenCheckedFork(const uint8_t* catalogKey, uint8_t forkKind, std::unique_ptr<VolumeFileReader>* reader,
                             bool* opened);
  // Switches all reading of files off for the rest of the build after an I/O error.
  void StopFileReading();
  // Checks, repairs and inserts one file record and its thread (0 also when it is dropped).
  StatusCode AddFileRecord(uint8_t* catalogKey, uint8_t* record, uint16_t recordLength, uint16_t confidence,
                           uint32_t repairFlags, bool madeHere);
  // Sizes one special file's fork in the header for its final tree; *blocks the blocks it holds.
  StatusCode SizeSpecialFile(uint32_t fileID, RAMBTreeClass& finalTree, uint64_t* blocks);
  // Claims (or only tests) the fork of a fork-data attribute: its own 8 extents, then its
  // extents records among the scavenged attribute lists, moved into the attributes tree when
  // claimed for real. forkData is corrected for what the fork really holds.
  StatusCode WalkAttributeFork(const uint8_t* attributeKey, uint8_t* forkData, bool testOnly, ForkWalkResult* result);
  // The stages that later work fills in; each answers kBuilderStageNotAvailable until then.
  StatusCode PlaceBadBlockFile();
  StatusCode MarkSpecialFileForks();
  StatusCode BuildFolderHierarchy();
  StatusCode EnsureRescueFolders();
  StatusCode EnsurePrivateFolders();
  StatusCode AddFileRecords();
  StatusCode AddAttributes();
  StatusCode CheckHardLinks();
  StatusCode CheckInodes();
  StatusCode SuppressIndexing();
  StatusCode RenumberFolders();
  StatusCode FinalCatalogWalk();
  StatusCode FlushWorkingTrees();
  // After the pipeline.
  StatusCode ReportThreadRecords();
  StatusCode ReportHeaderChanges();

  StatusCode RunStage(Stage stage);
  void ResetHeaderForEmptyDirectory();
  void LogCounters() const;
  void SetFreeBlocks(uint32_t value);
  void RaiseNextAllocation(uint64_t block);
  StatusCode CreateWorkingTree(RAMBTreeClass& tree, uint32_t nodeSize, uint16_t maxKeyLength, uint32_t attributes,
                               uint32_t clumpSize, uint8_t btreeType, uint8_t keyCompareType, KeyCompareProc keyCompare,
                               uint64_t storageStep, NodeCheckProc nodeCheck);
  InodeTree* InodeTreeFor(bool isFile) const { return isFile ? mFileInodeTree.get() : mDirInodeTree.get(); }
  StatusCode ScanCatalogForCNID(uint32_t cnid, bool* found);
  StatusCode InsertCatalogRecord(const uint8_t* key, const uint8_t* record, uint16_t length);

  // The handle of a builder given no volume (none open: every transfer fails), and the volume in use.
  VolumeHandle mOwnVolume;
  VolumeHandle* mVolumePtr = &mOwnVolume;

  int mStopBuildAfter = 0;  // the stage a build stops after (0: none, the whole build runs)
  bool mBuildFinished = false;  // the whole build ran and succeeded
  bool mFindingsTaken = false;  // TakeFindings handed the record over
  int mFailedStage = 0;
};
