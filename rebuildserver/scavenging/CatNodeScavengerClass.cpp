// The catalog node scavenger: set-up from the volume header, the catalog's geometry and key
// order, and the file-kind hooks of the base scavenger.
#include "CatNodeScavengerClass.h"

#include <cstring>
#include <new>

#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "hfs/VolumeSignatures.h"
#include "names/KeyOrder.h"

// Fits the base B-tree scavenger to HFS and HFS Plus catalogs. Init reads the volume signature,
// clears the state of an earlier run and starts the base class with settings for the format; the
// overrides then supply the catalog's own rules. GetKeyCompare has no comparison to offer while
// the case rule is open, so NodesLoaded tries to settle the rule from the cached nodes. The thread
// ID buffer made in Init belongs to the caller and is not freed here.
CatNodeScavengerClass::CatNodeScavengerClass() = default;

CatNodeScavengerClass::~CatNodeScavengerClass() {
  mCNIDBitmap.Release();
  mCNIDSet.reset();
}

StatusCode CatNodeScavengerClass::Init(uint32_t volumeBlockCount, uint32_t allocationBlockSize, uint64_t cacheBudget,
                                       DiskFileIOClass* catalogFile, uint64_t catalogSize,
                                       VolumeInfoBlock* volumeHeader, GrowableBuffer** threadCNIDListOut,
                                       bool excludeLinkItems) {
  // Cleared before the first return, so that a caller that gets kParamErr is not left with a stale
  // pointer.
  if (threadCNIDListOut != nullptr) *threadCNIDListOut = nullptr;
  if (volumeHeader == nullptr) return kParamErr;
  mVolumeHeaderPtr = volumeHeader;
  mHFSPlus = IsHFSPlusFamilySignature(VolumeInfoSignature(*volumeHeader));
  // HFS has one key order, so only HFS Plus starts with the rule open.
  mCaseDecided = !mHFSPlus;
  mCaseSensitive = false;
  mExcludeLinkItems = excludeLinkItems;
  // A bitmap of an earlier run is cleared in place rather than made anew.
  if (!mCNIDBitmap.Empty()) std::memset(mCNIDBitmap.Data(), 0, mCNIDBitmap.Size());
  // mCNIDMask is not reset with these, as it must go on matching the size of the bitmap kept
  // above.
  mFalseHitCount = 0;
  mCNIDSet.reset();
  mThreadIDsSeen.clear();
  mRootFinderFlagsPosition = 0;
  mThreadCNIDListPtr = nullptr;
  const StatusCode status =
      mHFSPlus ? BTreeNodeScavengerClass::Init(volumeBlockCount, allocationBlockSize, cacheBudget, catalogFile,
                                               catalogSize, 8192, 4096, false, 6, hfsid::kCatalogFileID)
               : BTreeNodeScavengerClass::Init(volumeBlockCount, allocationBlockSize, cacheBudget, catalogFile,
                                               catalogSize, 512, 512, true, 0, hfsid::kCatalogFileID);
  // The buffer is made even when the base Init failed, so the caller has one to delete whatever
  // that status is; kMemFullErr from here takes that status's place.
  if (threadCNIDListOut != nullptr) {
    mThreadCNIDListPtr = new (std::nothrow) GrowableBuffer;
    if (mThreadCNIDListPtr == nullptr) return kMemFullErr;
    *threadCNIDListOut = mThreadCNIDListPtr;
  }
  return status;
}

// Of this class's own state only the filters go; the case rule and the root Finder flags position
// can still be read.
StatusCode CatNodeScavengerClass::Close() {
  mCNIDBitmap.Release();
  mCNIDSet.reset();
  return BTreeNodeScavengerClass::Close();
}

KeyCompareProc CatNodeScavengerClass::GetKeyCompare() {
  if (!mHFSPlus) return CompareHFSCatalogKeys;
  if (!mCaseDecided) return nullptr;
  return mCaseSensitive ? CompareBinaryCatalogKeys : CompareCatalogKeys;
}

void CatNodeScavengerClass::NodesLoaded() {
  if (mHFSPlus && !mCaseDecided) DetectCaseSensitivity();
}

void CatNodeScavengerClass::LeafChainWalked() { LocateRootFolderRecord(); }

void CatNodeScavengerClass::HarvestRecords(bool chainIntact, bool chainAndCountIntact) {
  HarvestTaggedRecords(chainIntact, chainAndCountIntact);
}

bool CatNodeScavengerClass::SalvageLeafRecords(const uint8_t* node, bool descriptorValid, uint32_t startIndex,
                                               QFList* salvage, QFList* secondarySalvage, QFList* primary,
                                               QFList* secondary, uint32_t* recovered) {
  return SalvageWalk(node, descriptorValid, startIndex, salvage, secondarySalvage, primary, secondary, recovered);
}

bool CatNodeScavengerClass::SalvageRecordAt(const uint8_t* bytes, uint32_t lengthGuess, uint32_t room, bool withLists,
                                            SalvagedRecord* record) {
  return SalvageCatalogRecord(bytes, lengthGuess, room, withLists, record);
}

int32_t CatNodeScavengerClass::ChooseSalvageList(const SalvagedRecord& record, QFList* salvage,
                                                 QFList* secondarySalvage, QFList* primary, QFList* secondary) {
  // The key as an even-length copy, so that the checks may read its pad byte.
  std::vector<uint8_t> key(record.key);
  // Rounds an odd length up with a zero byte: 7 becomes 8, while 8 stays 8.
  key.resize((key.size() + 1) & ~size_t(1), 0);
  int32_t choice = 0;
  // Classifying is more than a query: a file record enters its ID in the duplicate filter and may
  // remove a listed rival.
  if (!ClassifyCatalogRecord(key.data(), record.data.data(), uint32_t(record.data.size()), salvage, secondarySalvage,
                             primary, secondary, 0, &choice))
    return 0;
  return choice;
}

StatusCode CatNodeScavengerClass::RepairNode(uint8_t* node, uint32_t nodeCount, uint32_t heightLimit,
                                             uint32_t nodeSize, bool validate, bool asHeader, bool asIndex,
                                             bool asLeaf) {
  return SwapBTreeNode(node, mHFSPlus, hfsid::kCatalogFileID, nodeCount, heightLimit, nodeSize, validate, false,
                       asHeader, asIndex, asLeaf, false);
}

bool CatNodeScavengerClass::CheckNodeRecords(const uint8_t* node, uint32_t nodeSize, uint32_t nodeCount) {
  if (!mHFSPlus || !mExcludeLinkItems) return true;
  // While link items are left out, index nodes are turned down here, and nodes that are neither
  // leaf nor index pass.
  if (!IsLeafNodeWithGeometry(node, nodeSize, nodeCount, true))
    return !IsIndexNodeWithGeometry(node, nodeSize, nodeCount, true);
  const uint32_t savedSize = mNodeSize;
  mNodeSize = nodeSize;
  bool keep = false;
  // One wanted record is enough to keep the leaf, so the walk stops there. Records that fail their
  // check count for nothing, and so do file threads, which ClassifyCatalogRecord does not list for
  // HFS Plus.
  for (uint32_t i = btnode::NumRecords(node); i-- > 0 && !keep;) {
    uint32_t start = 0, end = 0;
    if (GetRecordBounds(node, i, MinLeafRecordSize(), &start, &end) != kNoErr) continue;
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    if (CheckCatalogRecord(node + start, end - start, &data, &dataLength) != kNoErr) continue;
    if (int16_t(LoadU16(data)) == hfspluscat::kFileThreadRecord) continue;
    if (!IsPrivateLinkItem(node + start, data, dataLength)) keep = true;
  }
  mNodeSize = savedSize;
  return keep;
}
