// BTreeNodeScavengerClass: reads one special file of an HFS or HFS Plus volume (catalog,
// extents overflow or attributes B-tree) node by node straight from the disk without trusting
// the tree's structure: probes the node size, checks and re-interprets every node descriptor,
// keeps the nodes worth looking at in a block cache, grades the leaves by the evidence of
// their neighbours and hands every record it can validate over in record lists with a
// confidence level. Subclasses supply the file kind's key and record rules. Its methods are
// spread over one source per concern (NodeScan.cpp, EvidenceTagging.cpp, ...), each of which
// says so in its first line.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "btree/BTreeTypes.h"
#include "core/QFList.h"
#include "core/StatusCodes.h"
#include "hfs/HFSKeys.h"
#include "io/BlockCache.h"
#include "volume/DiskFileBlockIOClass.h"
#include "volume/DiskFileIOClass.h"

// Flag word of a cached node (the cache's first caller tag word).
constexpr int32_t kNodeValidated = 0x001;          // passed the strict leaf, index or header test
constexpr int32_t kNodeNamedPredecessorByValid = 0x002;
constexpr int32_t kNodeNamedSuccessorByValid = 0x004;
constexpr int32_t kNodeChildOfValidIndex = 0x008;
constexpr int32_t kNodeNamedPredecessor = 0x010;   // some node with a valid descriptor names it as bLink
constexpr int32_t kNodeNamedSuccessor = 0x020;     // ... as fLink
constexpr int32_t kNodeChildOfIndex = 0x040;
constexpr int32_t kNodeBackRoundTrip = 0x080;      // its bLink node names it as fLink
constexpr int32_t kNodeForwardRoundTrip = 0x100;   // its fLink node names it as bLink
constexpr int32_t kNodeEvidenceBits = 0x1FF;
constexpr int32_t kNodeRootSearchVisited = 0x200;  // catalog root-folder search
constexpr int32_t kNodeDescriptorValid = 0x400;
// What the checks learnt of a node's bytes, kept in its flag word while the bytes stay as they are.
constexpr int32_t kNodePassedScanValidation = 0x800;  // ValidateNode passed in the scan (see mScanCheck*)
constexpr int32_t kNodeKeyOrderKnown = 0x1000;        // the two key-order bits below are set
constexpr int32_t kNodeKeysBinaryOrder = 0x2000;      // the keys rise under the binary catalog order
constexpr int32_t kNodeKeysFoldedOrder = 0x4000;      // ... under the case-insensitive one
constexpr int32_t kNodeLeafRecordsChecked = 0x8000;   // every record passed CheckLeafRecord in the scan
constexpr int32_t kNodeCheckBits = 0xF800;

// Kind tag of a cached node (second caller tag word).
constexpr int32_t kNodeTagNone = 0;
constexpr int32_t kNodeTagHeader = 0x48454144;  // 'HEAD'
constexpr int32_t kNodeTagIndex = 0x494E4458;   // 'INDX'
constexpr int32_t kNodeTagLeaf = 0x4C454146;    // 'LEAF'

// Trust levels of a scavenged tree.
constexpr int32_t kTrustIntact = 3;
constexpr int32_t kTrustChainDamaged = 2;
constexpr int32_t kTrustNoHeader = 1;
constexpr int32_t kTrustNone = 0;

constexpr uint64_t kDefaultCacheBudget = 131072;
constexpr uint32_t kScavengeHeightLimit = 16;
constexpr uint32_t kHeaderCopySize = 120;

// One record recovered by a per-record salvage: key and data in host order.
struct SalvagedRecord {
  std::vector<uint8_t> key;    // with its key length field
  std::vector<uint8_t> data;
  uint32_t consumed = 0;       // bytes of the node the key and data took
  uint16_t repairFlags = 0;
};

class BTreeNodeScavengerClass {
 public:
  BTreeNodeScavengerClass();
  virtual ~BTreeNodeScavengerClass();
  BTreeNodeScavengerClass(const BTreeNodeScavengerClass&) = delete;
  BTreeNodeScavengerClass& operator=(const BTreeNodeScavengerClass&) = delete;

  // Stores the file's geometry and binds the block I/O to the special file (owned by the
  // caller). Returns the binding's status.
  StatusCode Init(uint32_t volumeBlockCount, uint32_t allocationBlockSize, uint64_t cacheBudget,
                  DiskFileIOClass* specialFile, uint64_t fileSize, uint32_t defaultNodeSize,
                  uint32_t minimumNodeSize, bool nodeSizeFixed, uint32_t keyFlags, uint32_t logIdentifier);

  // The whole run. secondary and secondarySalvage may be null (no such list). 0 or the
  // status that ended the run (privateCode receives its private code). On success and on
  // kScavAllNodesEmpty the counts are written; the lists belong to the caller from then on. On any other
  // failure every list is destroyed and every list output is null.
  StatusCode Scavenge(bool force, QFList** primary, QFList** secondary, QFList** salvage,
                      QFList** secondarySalvage, int32_t* nodeCount, uint64_t* recordCount,
                      int32_t* nodeSize, int32_t* privateCode);

  // Disposes the node cache and closes the block I/O: the first non-zero status.
  virtual StatusCode Close();

  // Node checks. Nodes are in host order unless said otherwise.
  // 0 or kScavNodeCheckFailed: links, kind and height, record count, offset table, key sizes and key order.
  virtual StatusCode ValidateNode(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCountLimit);
  // True with index = the record's position when an equal key exists; otherwise false with
  // index = the insertion position. searched is false when there is no key order.
  virtual bool SearchNode(const uint8_t* node, const void* searchKey, uint32_t* index, bool* searched);
  // 0, kScavRecordIndexRange (index beyond what the node can hold) or kScavRecordOffsets (offsets inconsistent).
  StatusCode GetRecordBounds(const uint8_t* node, uint32_t index, uint32_t minimumRecordSize,
                             uint32_t* start, uint32_t* end) const;
  // The record's entry in the offset table and where that entry lies; kScavRecordOffsets when the entry
  // lies before the record it points to (or outside the node).
  StatusCode GetRecordOffset(const uint8_t* node, uint32_t index, uint32_t* offset, uint32_t* tablePosition) const;
  bool IsLeafNode(const uint8_t* node, bool strict);
  // IsLeafNode(node, true) for a cached node with its flag word, without ValidateNode when the
  // flags prove that it passes, and then without the record checks when the scan made them.
  bool IsStrictLeaf(const uint8_t* node, int32_t flags);
  // Whether a cached node's flag word proves that ValidateNode(node, mNodeSize, mTotalNodeCount)
  // passes under the rules in force.
  virtual bool FlagsProveValid(int32_t flags);
  // The rules ValidateNode applies besides the node size and count (the file kind's key order
  // in force): equal values, equal rules.
  virtual int32_t ValidationRules() { return 0; }
  // The rules CheckLeafRecord applies besides a node's bytes and the node size: equal values,
  // equal answers.
  virtual int32_t LeafRecordRules() { return 0; }
  bool IsIndexNode(const uint8_t* node, bool strict);
  bool IsLeafNodeWithGeometry(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount, bool strict);
  bool IsIndexNodeWithGeometry(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount, bool strict);
  // Looks the key up in every validated leaf of the cache; 0 with the whole record (key and
  // data, host order) copied out, or kBTRecordNotFoundErr when no leaf yields a record that passes.
  StatusCode FindLeafRecord(const void* key, std::vector<uint8_t>* record);
  // Re-interprets a node just read (disk order) until one repair option is accepted: 0 with
  // the node in host order, kScavNodeCheckFailed with the node restored, kMemFullErr without a scratch buffer.
  virtual StatusCode TryRepairNode(uint8_t* node, uint32_t nodeCount, uint32_t heightLimit, uint32_t nodeSize,
                                   bool isHeader);
  // SalvageLeafRecords with the node size and node count temporarily replaced.
  virtual bool SalvageNodeWithGeometry(const uint8_t* node, bool descriptorValid, uint32_t nodeSize,
                                       uint32_t nodeCount, uint32_t startIndex, QFList* salvage,
                                       QFList* secondarySalvage, QFList* primary, QFList* secondary,
                                       uint32_t* recovered);
  // Byte-swaps the header record of a header node: direction 0 disk to host, 1 host to disk,
  // anything else kInvalidArgumentErr.
  virtual StatusCode SwapHeaderRecord(uint8_t* node, int32_t direction);

  // File-kind rules.
  virtual bool CheckNodeRecords(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount) = 0;
  virtual KeyCompareProc GetKeyCompare() = 0;
  virtual void NodesLoaded() = 0;
  virtual void LeafChainWalked() = 0;
  virtual void HarvestRecords(bool chainIntact, bool chainAndCountIntact) = 0;
  // Recovers records from a node's raw bytes (see SalvageWalk); with no lists it only counts.
  virtual bool SalvageLeafRecords(const uint8_t* node, bool descriptorValid, uint32_t startIndex,
                                  QFList* salvage, QFList* secondarySalvage, QFList* primary, QFList* secondary,
                                  uint32_t* recovered) = 0;
  virtual uint32_t MinIndexKeySize() = 0;
  virtual uint32_t MinLeafKeySize() = 0;
  virtual uint32_t MaxKeySize() = 0;
  virtual uint32_t MinDataSize() = 0;
  // MinIndexKeySize rounded up to even + 4 (the child pointer).
  virtual uint32_t IndexRecordSize();
  // MinLeafKeySize + MinDataSize.
  virtual uint32_t MinLeafRecordSize();
  // 0 with child = the record's child pointer, or a check's failure (child set when read).
  virtual StatusCode CheckIndexRecord(const uint8_t* node, uint32_t index, uint32_t* child) = 0;
  // 0 with the record's data (inside the node) and its length, or a check's failure.
  virtual StatusCode CheckLeafRecord(const uint8_t* node, uint32_t index, const uint8_t** data,
                                     uint32_t* dataLength) = 0;
  // Whether to keep a harvested record and where: listChoice 1 = first list, 2 = second.
  virtual bool ClassifyRecord(const uint8_t* record, uint32_t length, QFList* listA, QFList* listB,
                              QFList* listC, QFList* listD, uint16_t level, int32_t* listChoice) = 0;
  // Swaps a node read from the disk to host order under the given interpretation.
  virtual StatusCode RepairNode(uint8_t* node, uint32_t nodeCount, uint32_t heightLimit, uint32_t nodeSize,
                                bool validate, bool asHeader, bool asIndex, bool asLeaf) = 0;

  // Evidence tagging and harvest.
  void WalkLeafChain(uint32_t expectedLeafCount, bool forward, bool* chainIntact, bool* chainAndCountIntact);
  // The shared body of HarvestRecords.
  void HarvestTaggedRecords(bool chainIntact, bool chainAndCountIntact);
  void ClearNodeTags();
  void TagNodes(bool strict);
  // True when the node answered its links (node 0 answers the header's first and last leaf).
  bool MarkNode(uint32_t nodeNumber, int32_t bits, uint32_t* fLink, uint32_t* bLink);
  void MarkSiblings(uint8_t* node, uint32_t nodeNumber);
  void MarkIndexChildren(const uint8_t* node, uint32_t nodeNumber);
  void DropUntaggedNodes();
  void DropHeaderAndIndexNodes();
  void HarvestByConfidence(bool salvageFreeSpace);
  void HarvestNodeRecords(QFList* primary, QFList* secondary, const uint8_t* node, uint16_t level,
                          uint16_t repairFlags);
  void SalvageRemainingNodes(bool weakLeaves, bool untaggedNodes);
  // Build one entry at the head of the list and count it; throw kScavEntryMemoryErr (OS code kMemFullErr) when that
  // fails. A harvested record's key length comes from its key length field.
  void AppendRecordEntry(QFList* list, const uint8_t* record, uint32_t recordLength, uint16_t level,
                         uint16_t repairFlags);
  void AppendSalvagedEntry(QFList* list, const void* key, const void* data, uint32_t keyLength,
                           uint32_t dataLength, uint16_t level, uint16_t repairFlags);

  // State read by the stage and by tests.
  int32_t TrustLevel() const { return mTrustLevel; }
  bool HadIOError() const { return mIOError; }
  uint32_t NodeSize() const { return mNodeSize; }
  uint32_t TotalNodeCount() const { return mTotalNodeCount; }
  uint32_t ReadableNodeCount() const { return mReadableNodeCount; }
  uint64_t HarvestedRecordCount() const { return mHarvestedRecordCount; }
  const uint8_t* HeaderCopy() const { return mHeaderCopy; }
  void SetProbeAllSizes(bool probeAll) { mProbeAllSizes = probeAll; }

 protected:
  // Works with another node size and node count for the life of the scope: the tests of a node
  // read with a geometry other than the tree's, the tree's own restored at the end.
  class GeometryScope {
   public:
    GeometryScope(BTreeNodeScavengerClass* self, uint32_t nodeSize, uint32_t nodeCount)
        : mSelf(self), mSavedSize(self->mNodeSize), mSavedCount(self->mTotalNodeCount) {
      self->mNodeSize = nodeSize;
      self->mTotalNodeCount = nodeCount;
    }
    ~GeometryScope() {
      mSelf->mNodeSize = mSavedSize;
      mSelf->mTotalNodeCount = mSavedCount;
    }
    GeometryScope(const GeometryScope&) = delete;
    GeometryScope& operator=(const GeometryScope&) = delete;

   private:
    BTreeNodeScavengerClass* mSelf;
    uint32_t mSavedSize;
    uint32_t mSavedCount;
  };

  // The salvage walk shared by the file kinds: walks a node's bytes from record startIndex and
  // asks SalvageRecordAt for each position, then StoreSalvagedRecord for each recovery.
  bool SalvageWalk(const uint8_t* node, bool descriptorValid, uint32_t startIndex, QFList* salvage,
                   QFList* secondarySalvage, QFList* primary, QFList* secondary, uint32_t* recovered);
  // The per-record salvage of the file kind: bytes in disk order, room = bytes available.
  virtual bool SalvageRecordAt(const uint8_t* bytes, uint32_t lengthGuess, uint32_t room, bool withLists,
                               SalvagedRecord* record) = 0;
  // Files a recovered record: 0 drop, 1 the salvage list, 2 the secondary salvage list.
  virtual int32_t ChooseSalvageList(const SalvagedRecord& record, QFList* salvage, QFList* secondarySalvage,
                                    QFList* primary, QFList* secondary) = 0;

  // Scan.
  StatusCode ReadHeaderNode();
  void ProbeNodeSize(bool* headerValid, uint32_t* valid, uint32_t* bad, uint32_t* empty);
  void CountNodesOfSize(uint32_t size, bool* headerValid, uint32_t* valid, uint32_t* bad, uint32_t* empty);
  void ScanNodes(uint32_t size, uint32_t nodeCountLimit, uint32_t nodesToScan, bool* headerValid,
                 uint32_t* valid, uint32_t* bad, uint32_t* empty);
  // Loads the nodes worth keeping; answers the leaf-like nodes that the header's map record
  // does not mark free (a leaf left behind in a freed node is no part of the tree's chain).
  uint32_t LoadNodes(uint32_t nodeSize, uint32_t scanLimit, uint32_t nonEmptyCount);
  void KeepHeaderMap(const uint8_t* node, uint32_t nodeSize);
  void KeepMapNode(uint32_t nodeNumber, const uint8_t* node, uint32_t nodeSize);
  void ChainMapNodes();
  bool MapSaysFree(uint32_t nodeNumber) const;
  void SetUpNodeCache(uint32_t size, uint32_t entryCount, uint32_t nodesToRead);
  // A key's size in a node: its key length field plus the field's width, rounded up to even.
  uint32_t KeySizeAt(const uint8_t* key) const;
  // Compares two keys of a node through copies padded with zeros, so that a key whose name
  // length disagrees with its key length is never read past its bytes.
  static int32_t CompareKeysBounded(KeyCompareProc compare, const uint8_t* searchKey, uint32_t searchSize,
                                    const uint8_t* trialKey, uint32_t trialSize);
  // Runs one of the leaf or index tests with the node size and node count replaced.
  bool TestWithGeometry(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount, bool leaf, bool strict);
  // The index rule of TryRepairNode: the strict index test, or the lenient one when the node's
  // bytes as read hold no salvageable leaf records. strict: whether the strict test passed.
  bool PassesIndexRule(const uint8_t* node, const uint8_t* untouched, bool* strict);

  // One node of the node cache as a walk in cache order sees it (pinned until unpinned).
  struct CachedNode {
    uint8_t* node = nullptr;
    uint32_t number = 0;
    int32_t flags = 0;
    int32_t kind = 0;
    bool partiallyRead = false;
  };
  // The next cached node from entry *entryIndex on (advanced past it); false at the end.
  bool NextCachedNode(int64_t* entryIndex, CachedNode* out);
  // Releases a cached node with the invalidate option; the read-ahead window stays.
  void DropNode(void* data);
  // DropNode for a node done with after the loading, when no node is read into the cache any
  // more: its buffer goes back too, so that the memory of the nodes harvested serves the lists.
  void DiscardNode(void* data);
  void UnpinNode(void* data);
  void LowerTrust(int32_t level);
  // Looks a node up in the node cache without reading: 0, 3 not cached, or another status.
  StatusCode LookUpNode(uint32_t nodeNumber, uint8_t** node, bool* partiallyRead);
  // Reads a node afresh from the disk, in disk byte order, past the cache: the bytes the
  // level-0 salvage needs of a node whose cached copy was swapped. False when unreadable.
  bool ReadDiskOrderNode(uint32_t nodeNumber, std::vector<uint8_t>* bytes);
  // ProgressIdle and kUserCanceledErr on a cancel.
  static void IdleAndCheckCancel();

  uint32_t HeaderFirstLeaf() const;
  uint32_t HeaderLastLeaf() const;
  uint32_t HeaderLeafRecords() const;
  uint32_t HeaderRootNode() const;
  uint8_t HeaderKeyCompareType() const;
  uint16_t HeaderNodeSize() const;
  bool BigKeys() const { return (mKeyFlags & 2) != 0; }

  uint32_t mVolumeBlockCount = 0;
  uint32_t mAllocationBlockSize = 0;
  uint64_t mCacheBudget = kDefaultCacheBudget;
  DiskFileIOClass* mSpecialFilePtr = nullptr;
  uint64_t mFileSize = 0;
  uint32_t mNodeSize = 0;
  uint32_t mMinimumNodeSize = 0;
  bool mNodeSizeFixed = false;
  bool mProbeAllSizes = false;
  uint32_t mTotalNodeCount = 0;
  uint32_t mReadableNodeCount = 0;
  uint32_t mKeyFlags = 0;
  BlockCache mNodeCache;
  DiskFileBlockIOClass mBlockIO;
  uint8_t mHeaderCopy[kHeaderCopySize] = {};
  int32_t mTrustLevel = kTrustIntact;
  bool mIOError = false;
  bool mForced = false;
  uint32_t mLogIdentifier = 0;
  QFList* mPrimaryList = nullptr;
  QFList* mSecondaryList = nullptr;
  QFList* mSalvageList = nullptr;
  QFList* mSecondarySalvageList = nullptr;
  uint64_t mHarvestedRecordCount = 0;
  bool mHarvestDone = false;            // every validated leaf has been harvested and dropped
  std::vector<uint8_t> mRepairCopy;     // TryRepairNode's copy of the node as read
  // The last TryRepairNode accepted its node by the strict leaf or index test, which holds
  // ValidateNode with that call's node size and count: the scan need not ask it again.
  bool mRepairPassedStrictTest = false;
  // The key-order bits (kNodeKeyOrderKnown with the orders kept) that the latest ValidateNode
  // learnt of the node it passed, with the node size it was given; 0 when it learnt none.
  int32_t mValidatedKeyOrderBits = 0;
  // The node size, count and rules of the scan that set kNodePassedScanValidation in the cache.
  uint32_t mScanCheckSize = 0;
  uint32_t mScanCheckCount = 0;
  int32_t mScanCheckRules = -1;
  int32_t mScanLeafRecordRules = 0;  // LeafRecordRules of the scan that set kNodeLeafRecordsChecked
  // The tree's node map (1 = node in use): the header node's map record and then the map
  // nodes' records in their chain order.
  struct MapNode {
    uint32_t next = 0;
    std::vector<uint8_t> bits;
  };
  std::vector<uint8_t> mHeaderMap;
  uint32_t mFirstMapNode = 0;
  std::map<uint32_t, MapNode> mMapNodes;
};
