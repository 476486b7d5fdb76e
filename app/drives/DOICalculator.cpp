// The Directory Optimization Index calculator: volume header, catalog extents, the sampling
// walk over the catalog's node file and the count of inversions.
#include "DOICalculator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "btree/BTreeAbstractClass.h"
#include "btree/BTreeFacts.h"
#include "btree/HFSNodeCheck.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "core/QFList.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"
#include "host/MountTable.h"
#include "names/KeyOrder.h"
#include "volume/DiskFileBTreeClass.h"
#include "volume/DiskFileIOClass.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

// Turns the catalog of a mounted HFS-family volume into three counts. Compute asks the mount table
// for the format, then Run reads the volume header, opens the catalog file, samples its leaves and
// counts, in that order, because each stage uses what the one before left behind. mVolumeHeader
// and the format flags feed ToDeviceExtent and the choice of key order; mSamples carries copied
// first keys from the walk to the count. The stages return raw statuses, which Compute logs and
// maps. The walk and the count both poll the cancel flag.
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kVerifyScratchSize = 4096;
// Both key limits leave out the length field itself, so a whole key takes up to 518 bytes in HFS
// Plus and 38 in HFS.
constexpr uint32_t kLongestHFSPlusKey = 516;
constexpr uint32_t kLongestHFSKey = 37;
constexpr uint32_t kDescriptorSize = 14;
// Has to cover the header fields that SampleLeafNodes reads, the last of which ends at byte 40.
constexpr uint32_t kHeaderCopySize = 120;
constexpr uint32_t kCatalogFileID = 4;
// Holds the larger of the two extent records: 8 extents of 8 bytes in HFS Plus, against 3 of 4
// bytes in HFS.
constexpr uint16_t kExtentSearchBufferSize = 64;

// Link and server statuses that mean the device could not be read.
constexpr StatusCode kServerLinkSendErr = 2855;
constexpr StatusCode kServerLinkReplyErr = 2864;
constexpr StatusCode kServerReadRequestErr = 2865;

// One sampled leaf: its record count and its first key, whole, in room for the longest key
// (zero-filled past the key, so that a key order never reads beyond the sample).
struct DOISample {
  uint32_t recordCount;
  // Must hold at least 518 bytes, the longest HFS Plus key with its length field, since the walk
  // copies keys up to that size.
  uint8_t firstKey[kBTreeMaxKeyBufferSize];
};

// Folds the statuses of the layers below into the calculator's own range. Whatever has no case
// here becomes kDOIUnexpectedErr, so a new status that callers must tell apart needs its own case.
StatusCode MapStatus(StatusCode status) {
  switch (status) {
    case kNoErr:
    case kUserCanceledErr:
    case kDOINoMemoryErr:
    case kDOINoLeafErr:
    case kDOIVersionErr:
      return status;
    case kIOErrno:
    case kIOErr:
    case kServerLinkSendErr:
    case kServerLinkReplyErr:
    case kServerReadRequestErr:
      return kDOIDiskMalfunctionErr;
    case kDOIDamagedDirectoryErr:
    case -120:
    case kNoHFSHeaderErr:
    case -57:
    // The library's own node and header checks refusing the tree.
    case kBTInvalidNodeErr:
    case kBTInvalidHeaderErr:
      return kDOIDamagedDirectoryErr;
    case kMemFullErr:
    case kNoMemoryErrno:
      return kDOINoMemoryErr;
    default:
      return kDOIUnexpectedErr;
  }
}

// The sampling walk's own check of a node in host order, on top of the library's: a node
// whose descriptor is all zero (never used) passes. Offsets are checked in wide integers, so
// that a record count too large for the node cannot wrap around.
bool NodeIsSound(const uint8_t* node, uint32_t bufferSize, uint32_t nodeSize, uint32_t totalNodes,
                 uint16_t treeDepth) {
  static const uint8_t kZeroDescriptor[kDescriptorSize] = {};
  // Such a node also has kind 0 and height 0, so the walk does not take it for a leaf and moves on
  // by one node.
  if (std::memcmp(node, kZeroDescriptor, kDescriptorSize) == 0) return true;
  const uint32_t forward = LoadU32(node + 0);
  const uint32_t backward = LoadU32(node + 4);
  const uint8_t height = node[9];
  const uint32_t numRecords = LoadU16(node + 10);
  // A link of 0 means no neighbour and passes, because the caller has already refused a tree of 0
  // nodes.
  if (forward >= totalNodes || backward >= totalNodes) return false;
  if (height > treeDepth) return false;
  if (nodeSize % kSectorSize != 0 || nodeSize != bufferSize) return false;
  // One 2-byte offset per record plus one for the free space. In a 4096-byte node at most 2040
  // records pass: 2 * 2041 + 14 = 4096.
  const uint64_t tableBytes = 2 * (uint64_t(numRecords) + 1);
  if (tableBytes + kDescriptorSize > nodeSize) return false;
  // From the free-space offset (first in the table) down to record 0's (the last two bytes).
  uint32_t previous = nodeSize - 2 * numRecords;  // the free-space offset must lie below it
  // With 4096 bytes and 2 records the entries lie at 4090, 4092 and 4094, and previous starts at
  // 4092. The free-space offset, being even, can then be 4090 at most, where the table begins.
  // Each further offset must be smaller than the one before, so records can neither overlap nor
  // run into the table.
  for (uint32_t i = numRecords + 1; i-- > 0;) {
    const uint32_t offset = LoadU16(node + nodeSize - 2 * (i + 1));
    if ((offset & 1) != 0 || offset < kDescriptorSize || offset >= nodeSize || offset >= previous) return false;
    previous = offset;
  }
  return true;
}

}  // namespace

// Each limit belongs to the larger stride: 49999 records give 2, 50000 give 4. The result must
// never be 0, because the walk divides by it.
uint32_t DOISamplingStride(uint32_t leafRecords) {
  if (leafRecords < 50000) return 2;
  if (leafRecords < 200000) return 4;
  if (leafRecords < 750000) return 8;
  if (leafRecords < 3000000) return 16;
  if (leafRecords < 12000000) return 32;
  return 64;
}

DOICalculatorClass::DOICalculatorClass(const char* bsdName, const DiskDevice& device) : mDevice(device) {
  if (bsdName != nullptr) {
    // Copies at most 127 bytes into a zero-filled array, so the name stays terminated however long
    // it is. A null name leaves it empty.
    std::strncpy(mBSDName, bsdName, sizeof mBSDName - 1);
  }
}

DOICalculatorClass::~DOICalculatorClass() {
  delete[] mVolumeHeader;
  delete mSamples;  // the samples live in its pool
}

void DOICalculatorClass::ToDeviceExtent(uint32_t startBlock, uint32_t blockCount, uint64_t* startSector,
                                        uint64_t* sectors) const {
  uint64_t volumeStart = 0;
  uint32_t blockSize = 0;
  // HFS Plus numbers its blocks from the start of its own volume, so only an embedded one needs an
  // offset. HFS numbers them from the sector given at offset 28 of its header.
  if (mIsHFSPlus) {
    blockSize = LoadU32(mVolumeHeader + 40);
    // For a wrapper with 4096-byte blocks, first sector 24 and embedded start block 10, the volume
    // starts at sector 10 * 8 + 24 = 104. Its own block 5, also of 4096 bytes, then lies at 5 * 8
    // + 104 = 144.
    if (mIsEmbedded) volumeStart = uint64_t(mEmbedStartBlock) * (mWrapperBlockSize / kSectorSize) + mWrapperFirstSector;
  } else {
    blockSize = LoadU32(mVolumeHeader + 20);
    volumeStart = LoadU16(mVolumeHeader + 28);
  }
  const uint64_t perBlock = blockSize / kSectorSize;
  *startSector = uint64_t(startBlock) * perBlock + volumeStart;
  *sectors = uint64_t(blockCount) * perBlock;
}

StatusCode DOICalculatorClass::Compute(uint32_t* outOfOrderCount, uint32_t* totalCount, uint32_t* allRecordsCount) {
  delete mSamples;
  mSamples = new (std::nothrow) QFList;
  if (mSamples == nullptr) return kDOINoMemoryErr;
  mSamples->EnablePool(true, true, 32);

  uint32_t signature = 0;
  bool isHFS = false, isHFSPlus = false, isCaseSensitive = false;
  const StatusCode formatStatus = GetMountedVolumeFormat(mBSDName, &signature, &isHFS, &isHFSPlus, &isCaseSensitive);
  if (formatStatus != kNoErr) return formatStatus;
  // Another file system is not treated as a failure: the counts stay untouched, so the caller has
  // to give them a value beforehand.
  if (!isHFS) return kNoErr;
  mIsHFSPlus = isHFSPlus;
  mIsCaseSensitive = isCaseSensitive;

  const StatusCode status = Run(outOfOrderCount, totalCount, allRecordsCount);
  // Logs the raw status, since the mapping folds several causes into one.
  if (status != kNoErr && status != kUserCanceledErr) WriteLogMessage("DOI error %d for %s\n", status, mBSDName);
  return MapStatus(status);
}

StatusCode DOICalculatorClass::Run(uint32_t* outOfOrderCount, uint32_t* totalCount, uint32_t* allRecordsCount) {
  mVolumeHeader = new (std::nothrow) uint8_t[kVolumeInfoBlockSize];
  if (mVolumeHeader == nullptr) return kMemFullErr;
  StatusCode status = ReadVolumeHeader();
  if (status != kNoErr) return status;
  // Declared before the tree that is attached to it, so that the tree is destroyed first.
  DiskFileIOClass catalogFile;
  status = OpenCatalogFile(&catalogFile);
  if (status != kNoErr) return status;
  DiskFileBTreeClass catalog;
  status = catalog.AttachFileIO(&catalogFile);
  if (status != kNoErr) return kDOIDamagedDirectoryErr;
  const KeyCompareProc order = !mIsHFSPlus       ? CompareHFSCatalogKeys
                               : mIsCaseSensitive ? CompareBinaryCatalogKeys
                                                  : CompareCatalogKeys;
  const NodeCheckProc check = mIsHFSPlus ? HFSNodeCheckCatalog : HFSNodeCheckCatalogHFS;
  if (catalog.Open(order, check) != kNoErr) {
    catalog.Close();
    return kDOIDamagedDirectoryErr;
  }
  // The catalog's header tells its own name order: an HFSX catalog in binary order is compared
  // so even when the mount did not report the volume as case-sensitive.
  uint8_t compareType = 0;
  if (mIsHFSPlus && !mIsCaseSensitive && catalog.GetKeyCompareType(&compareType) == kNoErr &&
      compareType == bthdr::kBinaryCompare) {
    // The flag is changed as well as the tree, because CountSamples chooses its key order from it.
    // In binary order "B" comes before "a"; an order that ignores case would count that correct
    // pair as an inversion.
    mIsCaseSensitive = true;
    if (catalog.Open(CompareBinaryCatalogKeys, check) != kNoErr) {
      catalog.Close();
      return kDOIDamagedDirectoryErr;
    }
  }
  // The status is looked at after both closes, so a failed or cancelled walk closes the tree too.
  // Counting can follow the close because the samples hold copies of the keys.
  status = SampleLeafNodes(&catalog);
  catalog.CloseTree();
  catalog.Close();
  if (status != kNoErr) return status;
  return CountSamples(outOfOrderCount, totalCount, allRecordsCount);
}

StatusCode DOICalculatorClass::ReadVolumeHeader() {
  alignas(8) uint8_t scratch[kVerifyScratchSize];
  VolumeInfoBlock block{};
  StatusCode status = ReadPrimaryVolumeHeader(mDevice, &block, scratch);
  // Without a header in the primary place, the search goes on from sector 0.
  if (status == kNoHFSHeaderErr) status = FindVolumeHeaderFrom(0, mDevice, &block, scratch, nullptr, 1);
  if (status != kNoErr) return status;
  std::memcpy(mVolumeHeader, block.bytes, kVolumeInfoBlockSize);

  const uint16_t signature = LoadU16(mVolumeHeader);
  const uint16_t version = LoadU16(mVolumeHeader + 2);
  if (signature == kSignatureHFS) {
    const uint16_t embedded = LoadU16(mVolumeHeader + 124);
    if (embedded != kSignatureHFSPlus && embedded != kSignatureHFSX) return kNoErr;  // plain HFS
    mIsHFSPlus = true;
    mIsEmbedded = true;
    // The wrapper's geometry has to be saved now, because the embedded volume's header overwrites
    // the same buffer below.
    mWrapperFirstSector = LoadU16(mVolumeHeader + 28);
    mWrapperBlockSize = LoadU32(mVolumeHeader + 20);
    mEmbedStartBlock = LoadU16(mVolumeHeader + 126);
    mEmbedBlockCount = LoadU16(mVolumeHeader + 128);
    // The same sum as in ToDeviceExtent, so the header and the extents count from the same start.
    const uint64_t start = uint64_t(mWrapperFirstSector) + uint64_t(mWrapperBlockSize / kSectorSize) * mEmbedStartBlock;
    status = FindVolumeHeaderFrom(start, mDevice, &block, scratch, nullptr, 1);
    if (status != kNoErr) return status;
    std::memcpy(mVolumeHeader, block.bytes, kVolumeInfoBlockSize);
    const uint16_t innerVersion = LoadU16(mVolumeHeader + 2);
    // Either version will do here, whereas a volume without a wrapper must have the one that
    // belongs to its signature.
    return innerVersion == 4 || innerVersion == 5 ? kNoErr : kDOIVersionErr;
  }
  if (signature == kSignatureHFSPlus) {
    mIsHFSPlus = true;
    return version == 4 ? kNoErr : kDOIVersionErr;
  }
  if (signature == kSignatureHFSX) {
    mIsHFSPlus = true;
    return version == 5 ? kNoErr : kDOIVersionErr;
  }
  // An unknown signature; MapStatus reports it as a damaged directory.
  return -57;
}

// The volume header holds just the first 8 extents of the catalog, or 3 in HFS. Further ones are
// records in the extents overflow tree, so that tree is opened first, from its own extents in the
// header, and searched until the catalog's blocks add up to its logical size.
StatusCode DOICalculatorClass::OpenCatalogFile(DiskFileIOClass* catalogFile) {
  const uint32_t perRecord = mIsHFSPlus ? 8 : 3;
  // Extent i of an extent record in host order.
  const auto extentAt = [this](const uint8_t* record, uint32_t i, uint32_t* start, uint32_t* count) {
    if (mIsHFSPlus) {
      *start = LoadU32(record + 8 * i);
      *count = LoadU32(record + 8 * i + 4);
    } else {
      *start = LoadU16(record + 4 * i);
      *count = LoadU16(record + 4 * i + 2);
    }
  };
  // Opens file with the extents of a record up to the first empty one; the blocks taken.
  const auto openWith = [&](DiskFileIOClass* file, const uint8_t* record, uint64_t* blocks) -> StatusCode {
    uint32_t start = 0, count = 0;
    extentAt(record, 0, &start, &count);
    DiskExtent extent;
    ToDeviceExtent(start, count, &extent.startSector, &extent.sectorCount);
    StatusCode err = file->Open(mDevice, extent, false);
    if (err != kNoErr) return err;
    *blocks = count;
    for (uint32_t i = 1; i < perRecord; ++i) {
      extentAt(record, i, &start, &count);
      if (count == 0) break;
      ToDeviceExtent(start, count, &extent.startSector, &extent.sectorCount);
      err = file->AppendExtent(extent);
      if (err != kNoErr) return err;
      *blocks += count;
    }
    return kNoErr;
  };

  DiskFileIOClass extentsFile;
  uint64_t extentsBlocks = 0;
  StatusCode status = openWith(&extentsFile, mVolumeHeader + (mIsHFSPlus ? 208 : 134), &extentsBlocks);
  if (status != kNoErr) return status;
  DiskFileBTreeClass extentsTree;
  if (extentsTree.AttachFileIO(&extentsFile) != kNoErr) return kDOIDamagedDirectoryErr;
  status = mIsHFSPlus ? extentsTree.Open(CompareHFSPlusExtentKeys, HFSNodeCheckExtents)
                      : extentsTree.Open(CompareHFSExtentKeys, HFSNodeCheckExtentsHFS);
  if (status != kNoErr) {
    extentsTree.Close();
    return kDOIDamagedDirectoryErr;
  }

  // The size stands ahead of the catalog's extents: at 272 with the extents at 288 in HFS Plus, at
  // 146 and 150 in HFS.
  const uint64_t logicalSize = mIsHFSPlus ? LoadU64(mVolumeHeader + 272) : LoadU32(mVolumeHeader + 146);
  const uint64_t blockSize = mIsHFSPlus ? LoadU32(mVolumeHeader + 40) : LoadU32(mVolumeHeader + 20);
  uint64_t counted = 0;
  status = openWith(catalogFile, mVolumeHeader + (mIsHFSPlus ? 288 : 150), &counted);
  // The overflow records go on at the blocks counted so far; a look-up that adds no blocks, or
  // a start the key cannot hold, ends the catalog where it is.
  const uint64_t largestStart = mIsHFSPlus ? UINT32_MAX : UINT16_MAX;
  // Say a catalog needs 10240 blocks of 4096 bytes and the header's extents cover 8192. The search
  // asks for the record starting at block 8192; if that adds 2048, the product equals the logical
  // size and the loop ends.
  while (status == kNoErr && counted * blockSize != logicalSize && counted <= largestStart) {
    alignas(8) uint8_t key[16] = {};
    if (mIsHFSPlus) {
      // The key length leaves out its own two bytes. The zeroed byte for the fork type selects the
      // data fork.
      StoreU16(key, 10);
      StoreU32(key + 4, kCatalogFileID);
      StoreU32(key + 8, uint32_t(counted));
    } else {
      key[0] = 7;
      StoreU32(key + 2, kCatalogFileID);
      // The cast loses nothing, because the loop condition stops at the largest start a 16-bit
      // field can hold.
      StoreU16(key + 6, uint16_t(counted));
    }
    alignas(8) uint8_t record[kExtentSearchBufferSize] = {};
    uint16_t size = 0;
    const StatusCode found = extentsTree.SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
    if (found == kBTRecordNotFoundErr) break;
    if (found != kNoErr) {
      status = found;
      break;
    }
    // Uses no more extents than the record really returned: 20 bytes give 2 in HFS Plus, and the
    // odd 4 bytes are ignored.
    const uint32_t extents = std::min<uint32_t>(perRecord, std::min<uint32_t>(size, sizeof record) / (mIsHFSPlus ? 8 : 4));
    uint64_t added = 0;
    for (uint32_t i = 0; i < extents && status == kNoErr; ++i) {
      uint32_t start = 0, count = 0;
      extentAt(record, i, &start, &count);
      if (count == 0) break;
      DiskExtent extent;
      ToDeviceExtent(start, count, &extent.startSector, &extent.sectorCount);
      status = catalogFile->AppendExtent(extent);
      if (status == kNoErr) added += count;
    }
    // Every further turn must raise counted; without this, a record of empty extents would be
    // looked up forever.
    if (added == 0) break;
    counted += added;
  }
  // Reached by every path once the extents tree is open, also when opening or extending the
  // catalog file failed.
  extentsTree.CloseTree();
  extentsTree.Close();
  return status;
}

StatusCode DOICalculatorClass::SampleLeafNodes(BTreeAbstractClass* catalog) {
  const GetBlockProcPtr getBlock = catalog->GetBlockProc();
  const ReleaseBlockProcPtr releaseBlock = catalog->ReleaseBlockProc();
  uint32_t bufferSize = 0;
  GetBTreeNodeSize(catalog, &bufferSize);
  // The copy of the header node below takes 120 bytes from the buffer.
  if (bufferSize < kHeaderCopySize) return kDOIDamagedDirectoryErr;

  uint8_t header[kHeaderCopySize];
  BlockDescriptor block;
  block.blockSize = bufferSize;
  StatusCode status = getBlock(catalog, 0, kGetBlockNormal, &block);
  if (status != kNoErr) return status;
  // Copied so that the fields can still be read after the block is released.
  std::memcpy(header, block.buffer, kHeaderCopySize);
  status = releaseBlock(catalog, &block, kReleaseBlockDiscard);
  if (status != kNoErr) return status;
  // These offsets include the 14-byte node descriptor in front of the header record.
  const uint32_t leafRecords = LoadU32(header + 20);
  const uint32_t nodeSize = LoadU16(header + 32);
  const uint16_t treeDepth = LoadU16(header + 14);
  const uint32_t totalNodes = LoadU32(header + 36);
  mLeafRecordCount = leafRecords;
  const uint32_t stride = DOISamplingStride(leafRecords);

  uint32_t lastNode = 0;
  status = catalog->FindLastUsedNode(&lastNode);
  if (status != kNoErr) return status;
  // Must come before the subtraction, which would wrap 0 to 4294967295 and remove the bound on the
  // walk.
  if (totalNodes == 0) return kDOIDamagedDirectoryErr;
  lastNode = std::min(lastNode, totalNodes - 1);

  const uint32_t longestKey = mIsHFSPlus ? kLongestHFSPlusKey : kLongestHFSKey;
  const uint32_t lengthField = mIsHFSPlus ? 2 : 1;
  uint64_t sampledRecords = 0;
  // Node 0 is the header node. The 64-bit counter cannot wrap when a stride is added near the
  // highest 32-bit node number.
  uint64_t node = 1;
  while (node <= lastNode) {
    BlockDescriptor leaf;
    leaf.blockSize = bufferSize;
    status = getBlock(catalog, node, kGetBlockNormal, &leaf);
    if (status != kNoErr) return status;
    const uint8_t* bytes = static_cast<const uint8_t*>(leaf.buffer);
    if (!NodeIsSound(bytes, bufferSize, nodeSize, totalNodes, treeDepth)) {
      releaseBlock(catalog, &leaf, kReleaseBlockDiscard);
      return kDOIDamagedDirectoryErr;
    }
    const int8_t kind = int8_t(bytes[8]);
    const uint8_t height = bytes[9];
    const uint32_t numRecords = LoadU16(bytes + 10);
    if (kind == -1 && height == 1) {
      // The first key must lie inside record 0's room (up to record 1, or to the free space)
      // and be no longer than the format's longest key.
      const uint32_t first = LoadU16(bytes + bufferSize - 2);
      const uint32_t next = LoadU16(bytes + bufferSize - 4);
      // A leaf without records gets no room and is refused below as damaged.
      const uint32_t room = numRecords > 0 && next > first ? next - first : 0;
      // The length is read only if its field fits into the room. With offsets 14 and 120 the room
      // is 106 bytes, so an HFS Plus key may be 104 long.
      const uint32_t keyLength = room >= lengthField ? (mIsHFSPlus ? LoadU16(bytes + first) : bytes[first]) : 0;
      const uint32_t keySize = keyLength + lengthField;
      if (room < lengthField || keyLength > longestKey || keySize > room) {
        releaseBlock(catalog, &leaf, kReleaseBlockDiscard);
        return kDOIDamagedDirectoryErr;
      }
      auto* sample = static_cast<DOISample*>(mSamples->PoolAlloc(sizeof(DOISample), true));
      if (sample == nullptr) {
        releaseBlock(catalog, &leaf, kReleaseBlockDiscard);
        return kDOINoMemoryErr;
      }
      sample->recordCount = numRecords;
      std::memcpy(sample->firstKey, bytes + first, keySize);
      status = mSamples->Append(sample);
      if (status != kNoErr) {
        releaseBlock(catalog, &leaf, kReleaseBlockDiscard);
        return status;
      }
      sampledRecords += numRecords;
      // Goes to the next multiple of the stride: with 4, a leaf at node 5 leads to 8 and one at 8
      // to 12. If node 8 is no leaf, the walk tries 9, 10 and so on until it meets one.
      node = (node + stride) / stride * stride;
    } else {
      node += 1;
    }
    // Released before the checks below, so that neither finishing nor cancelling leaves a block
    // held.
    status = releaseBlock(catalog, &leaf, kReleaseBlockDiscard);
    if (status != kNoErr) return status;
    // Ends early once the samples hold as many records as the header claims for the whole tree. A
    // claim of 0 ends the walk after its first node.
    if (sampledRecords >= leafRecords) return kNoErr;
    if (mCancel.load()) return kUserCanceledErr;
  }
  return kNoErr;
}

StatusCode DOICalculatorClass::CountSamples(uint32_t* outOfOrderCount, uint32_t* totalCount,
                                            uint32_t* allRecordsCount) {
  // Returns before any output is written.
  if (mSamples->Count() == 0) return kDOINoLeafErr;
  // Has to be the order the tree was finally opened with, hence the update of mIsCaseSensitive in
  // Run.
  const KeyCompareProc order = !mIsHFSPlus       ? CompareHFSCatalogKeys
                               : mIsCaseSensitive ? CompareBinaryCatalogKeys
                                                  : CompareCatalogKeys;
  uint64_t total = 0, outOfOrder = 0;
  bool cancelled = false;
  QFListIterator it(mSamples);
  const DOISample* previous = nullptr;
  for (void* item = it.First(); item != nullptr; item = it.Next()) {
    const auto* sample = static_cast<const DOISample*>(item);
    total += sample->recordCount;
    // First keys D, B, F with 30, 20 and 25 records give a total of 75 and 30 out of order, as
    // only D is greater than its successor. Equal keys do not count, and the last sample never
    // does.
    if (previous != nullptr && order(previous->firstKey, sample->firstKey) > 0) outOfOrder += previous->recordCount;
    previous = sample;
    if (mCancel.load()) {
      cancelled = true;
      break;
    }
  }
  // The sums are kept in 64 bits and capped here instead of wrapping. A cancelled count still
  // writes its partial sums.
  if (outOfOrderCount) *outOfOrderCount = uint32_t(std::min<uint64_t>(outOfOrder, UINT32_MAX));
  if (totalCount) *totalCount = uint32_t(std::min<uint64_t>(total, UINT32_MAX));
  // The figure claimed by the tree header, not a count made by the walk.
  if (allRecordsCount) *allRecordsCount = mLeafRecordCount;
  return cancelled ? kUserCanceledErr : kNoErr;
}
