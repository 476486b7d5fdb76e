// CatNodeScavengerClass: the node scavenger of the catalog file (file ID 4) of HFS, HFS Plus
// and HFSX volumes. It supplies the catalog's key and record rules, scores damaged records to
// guess their type, resolves records that claim the same file ID, decides whether an HFS Plus
// catalog is ordered case-sensitively, finds where the root folder's Finder flags lie on the
// disk, and can leave out the items of the hidden hard-link folders. Its methods are spread
// over one source per concern (CaseSensitivity.cpp, CatalogDuplicates.cpp, ...), each of
// which says so in its first line.
//
// Lists: primary = file records (HFS Plus file records; HFS file records and file threads);
// secondary = folder records and folder threads; the salvage lists hold the same split.
#pragma once
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "BTreeNodeScavengerClass.h"
#include "CatalogPlausibility.h"
#include "core/GrowableBuffer.h"
#include "volume/CNIDSet.h"
#include "volume/VolumeHeaderLocation.h"

// The best guess of what a damaged catalog record is.
struct CatalogRecordGuess {
  uint32_t dataPosition = 0;   // where the data starts in the bytes (= the key size)
  int16_t type = 0;            // record type (HFS: the type word 0x0100 .. 0x0400)
  uint32_t dataSize = 0;       // bytes of data of that type
  int32_t score = 0;           // 0 .. 10
};

// Bitmap filters of file IDs already seen.
constexpr uint32_t kSmallCNIDBitmapBytes = 2u << 20;
constexpr uint32_t kSmallCNIDMask = 0xFFFFFF;
constexpr uint32_t kLargeCNIDBitmapBytes = 32u << 20;
constexpr uint32_t kLargeCNIDMask = 0xFFFFFFF;
constexpr uint32_t kFalseHitLimit = 100;
// A salvaged catalog record is recovered only with a score above this.
constexpr int32_t kCatalogSalvageMinScore = 6;

class CatNodeScavengerClass : public BTreeNodeScavengerClass {
 public:
  CatNodeScavengerClass();
  ~CatNodeScavengerClass() override;

  // volumeHeader: the stage's host-order copy (signature 'H+', 'HX' or 'BD'); the case
  // decision may rewrite its signature and version. When threadCNIDListOut is given, a new
  // empty buffer (the caller's from then on, deleted with delete) is created in it; it receives
  // the 32-bit file IDs of HFS Plus file threads longer than their name needs. Returns
  // kMemFullErr when that buffer cannot be had, else the base Init's status.
  StatusCode Init(uint32_t volumeBlockCount, uint32_t allocationBlockSize, uint64_t cacheBudget,
                  DiskFileIOClass* catalogFile, uint64_t catalogSize, VolumeInfoBlock* volumeHeader,
                  GrowableBuffer** threadCNIDListOut, bool excludeLinkItems);

  // Read by the stage after Scavenge.
  bool IsCaseSensitive() const { return mCaseSensitive; }
  bool IsCaseDecided() const { return mCaseDecided; }
  uint64_t RootFinderFlagsPosition() const { return mRootFinderFlagsPosition; }
  bool IsHFSPlus() const { return mHFSPlus; }

  // Slots.
  StatusCode Close() override;
  StatusCode ValidateNode(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCountLimit) override;
  // Also true for a node that passed while the case rule was open, when its keys rise under the
  // rule decided since.
  bool FlagsProveValid(int32_t flags) override;
  int32_t ValidationRules() override;
  bool SearchNode(const uint8_t* node, const void* searchKey, uint32_t* index, bool* searched) override;
  bool CheckNodeRecords(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount) override;
  KeyCompareProc GetKeyCompare() override;
  void NodesLoaded() override;
  void LeafChainWalked() override;
  void HarvestRecords(bool chainIntact, bool chainAndCountIntact) override;
  bool SalvageLeafRecords(const uint8_t* node, bool descriptorValid, uint32_t startIndex, QFList* salvage,
                          QFList* secondarySalvage, QFList* primary, QFList* secondary,
                          uint32_t* recovered) override;
  uint32_t MinIndexKeySize() override { return mHFSPlus ? 8 : 38; }
  uint32_t MinLeafKeySize() override { return 8; }
  uint32_t MaxKeySize() override { return mHFSPlus ? 518 : 38; }
  uint32_t MinDataSize() override { return mHFSPlus ? 12 : 46; }
  StatusCode CheckIndexRecord(const uint8_t* node, uint32_t index, uint32_t* child) override;
  StatusCode CheckLeafRecord(const uint8_t* node, uint32_t index, const uint8_t** data,
                             uint32_t* dataLength) override;
  bool ClassifyRecord(const uint8_t* record, uint32_t length, QFList* listA, QFList* listB, QFList* listC,
                      QFList* listD, uint16_t level, int32_t* listChoice) override;
  StatusCode RepairNode(uint8_t* node, uint32_t nodeCount, uint32_t heightLimit, uint32_t nodeSize,
                        bool validate, bool asHeader, bool asIndex, bool asLeaf) override;

  // Key and record checks (host order). keySize: the key with its length field, even.
  StatusCode CheckCatalogKey(const uint8_t* key, uint32_t room, uint32_t* keySize) const;
  StatusCode CheckCatalogIndexKey(const uint8_t* key, uint32_t room, uint32_t* keySize) const;
  StatusCode CheckCatalogRecord(const uint8_t* record, uint32_t length, const uint8_t** data,
                                uint32_t* dataLength) const;

  // Scores (0-10) of host-order data taken as the given record type; 0 when shorter.
  int32_t ScoreRecord(int16_t type, const uint8_t* data, uint32_t length) const;
  // Guesses the record type at bytes (disk order) with a known key size or 0, within room.
  CatalogRecordGuess GuessRecordAt(const uint8_t* bytes, uint32_t keySize, uint32_t room) const;
  // The per-record salvage: true with key and data (host order) when the record scores above 6.
  bool SalvageCatalogRecord(const uint8_t* bytes, uint32_t lengthGuess, uint32_t room, bool lookUpThreads,
                            SalvagedRecord* record);
  // Repairs a key (disk order on entry, host order after): true when something changed.
  bool RepairCatalogKey(uint8_t* key, int16_t type, uint32_t keySize) const;

  // Whether to keep a checked record and where (1 primary side, 2 secondary side). listA is
  // searched first for duplicates, listC second.
  bool ClassifyCatalogRecord(const uint8_t* key, const uint8_t* data, uint32_t dataLength, QFList* listA,
                             QFList* listB, QFList* listC, QFList* listD, uint16_t level, int32_t* listChoice);
  // "dir_", "temp" or "iNode" followed by decimal digits (a '-' allowed first).
  static bool MatchLinkName(const uint8_t* nameUnits, uint32_t nameLength, bool temp, bool dir,
                            int64_t* number, bool* negative);
  static bool IsLinkFile(const uint8_t* fileData);

  // Case sensitivity.
  // For a leaf or index node: whether its keys rise under the binary and the case-insensitive
  // rule; kScavNodeCheckFailed when neither holds.
  StatusCode KeysInOrder(const uint8_t* node, bool* binaryOrdered, bool* foldedOrdered);
  void DetectCaseSensitivity();
  void LocateRootFolderRecord();

  uint32_t FalseHitCount() const { return mFalseHitCount; }
  bool UsesCNIDSet() const { return mCNIDSet != nullptr; }

 protected:
  bool SalvageRecordAt(const uint8_t* bytes, uint32_t lengthGuess, uint32_t room, bool withLists,
                       SalvagedRecord* record) override;
  int32_t ChooseSalvageList(const SalvagedRecord& record, QFList* salvage, QFList* secondarySalvage,
                            QFList* primary, QFList* secondary) override;

 private:
  // Duplicate detection.
  // True when the file record is kept (not superseded by an entry already listed).
  bool DuplicateTest(const uint8_t* data, uint32_t dataLength, QFList* listA, QFList* listC, uint16_t level);
  // 1 seen, 0 new, negative: the filter could not answer.
  int32_t TestAndSetCNID(uint32_t fileID, QFList* listA, QFList* listC);
  // True when the new record is superseded by its rival in the list; a rival it supersedes
  // is removed from the list.
  bool ResolveDuplicate(QFList* list, const uint8_t* data, uint32_t dataLength, uint16_t level);
  void CountFalseHit(uint32_t fileID, QFList* listA, QFList* listC);
  StatusCode RebuildBitmap(uint32_t fileID, QFList* listA, QFList* listC);
  bool AddListIDsToFilter(QFList* list);
  bool IsPrivateLinkItem(const uint8_t* key, const uint8_t* data, uint32_t dataLength) const;

  // The bitmap filter's bits: memory the system hands out as zeros and clears page by page on
  // first touch, so that only the pages of the IDs a catalog holds are ever cleared.
  class FilterBits {
   public:
    FilterBits() = default;
    ~FilterBits() { Release(); }
    FilterBits(const FilterBits&) = delete;
    FilterBits& operator=(const FilterBits&) = delete;
    // size bytes of zeros in place of what was held: 0 or kMemFullErr (then empty).
    StatusCode Allocate(size_t size);
    void Release();
    uint8_t* Data() { return mBytes; }
    size_t Size() const { return mSize; }
    bool Empty() const { return mSize == 0; }

   private:
    uint8_t* mBytes = nullptr;
    size_t mSize = 0;
  };

  VolumeInfoBlock* mVolumeHeaderPtr = nullptr;
  bool mHFSPlus = false;
  bool mCaseDecided = false;
  bool mCaseSensitive = false;
  bool mExcludeLinkItems = false;
  FilterBits mCNIDBitmap;
  uint32_t mCNIDMask = 0;
  uint32_t mFalseHitCount = 0;
  GrowableBuffer* mThreadCNIDListPtr = nullptr;
  uint64_t mRootFinderFlagsPosition = 0;
  std::unique_ptr<CNIDSet> mCNIDSet;
  std::unordered_set<uint32_t> mThreadIDsSeen;  // IDs already in the thread CNID list
};
