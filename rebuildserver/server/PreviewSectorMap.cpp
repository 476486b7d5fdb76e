// The preview's sector map, built in an extent ownership map over the device's sectors (free:
// read from the original; owner all ones: zeros; any other owner: a memory address) and then
// flattened into the records the preview driver takes.
#include "PreviewSectorMap.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/BTreeStatus.h"
#include "btree/BTreeMaintenance.h"
#include "hfs/ExtentKey.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/VolumeHeaderSwap.h"
#include "hfs/HFSSwap.h"
#include "volume/ExtentOwnerMap.h"

namespace {

// Positions and lengths in this code count these sectors unless a name or a multiplication by
// kSector says bytes. Block and node sizes that are not whole multiples of it are refused before
// anything is divided by it.
constexpr uint64_t kSector = 512;
constexpr uint8_t kMappedFork = 1;
constexpr uint32_t kJournaledBit = 0x2000;
constexpr uint32_t kUnmountedBit = 0x0100;
constexpr uint32_t kInconsistentBits = 0x0800 | 0x4000;
constexpr uint32_t kLastMountedFSCK = 0x46534B21;  // 'FSK!'
constexpr uint32_t kLastMountedHFSJ = 0x4846534A;  // 'HFSJ'
constexpr uint32_t kLastMountedPreview = 0x31302E30;  // '10.0'

// Where the volume's pieces lie on the device.
struct Geometry {
  bool isHFSPlus = true;
  uint64_t volumeStart = 0;      // v: first sector of the (embedded) volume
  uint64_t blockSectors = 0;     // spb
  uint64_t firstBlockSector = 0; // where allocation block 0 starts (HFS: drAlBlSt; HFS Plus: v)
  uint32_t totalBlocks = 0;
  uint32_t blockSize = 0;
};

// One extent of a fork on the device, in sectors.
struct DeviceExtent {
  uint64_t start = 0;
  uint64_t sectors = 0;
};

// Where the data a fork maps lies: a flat buffer or a tree's node storage.
struct ForkData {
  const uint8_t* flat = nullptr;
  RAMBTreeClass* tree = nullptr;
  // Fork sectors past this length have no memory behind them, and MapRecord shows them as zeros.
  uint64_t sectors = 0;  // L
};

// Collects which source each device sector is read from. Assign refuses a run that meets one
// already placed, so a sector has one source at most, and a sector nobody assigns stays free and
// is read from the original. Init must come first and Flatten last. The map stores plain memory
// addresses, so the bitmap, the tree storage and the sector buffers must neither move nor be freed
// while its records are in use.
class MapBuilder {
 public:
  MapBuilder(const PreviewMapInput& in, const Geometry& g) : mIn(in), mGeometry(g) {}

  StatusCode Init() { return mMap.Init(false, mIn.deviceSectors); }

  // Every run enters the map here. The second test subtracts instead of adding so that a huge
  // count cannot wrap round: on a device of 1000 sectors, start 990 with count 20 fails because 20
  // is more than the 10 left. An empty run succeeds without touching the map, which lets callers
  // pass remainders of zero.
  StatusCode Assign(uint64_t start, uint64_t count, uint64_t owner) {
    if (count == 0) return kNoErr;
    if (start > mIn.deviceSectors || count > mIn.deviceSectors - start) return Fail("run past the device", start);
    StatusCode s = mMap.AssignExtent({start, count}, owner, kMappedFork, start);
    if (s != kNoErr) return Fail("overlapping run", start, s);
    return kNoErr;
  }

  // Maps one extent record; d advances over every extent.
  StatusCode MapRecord(const HFSPlusExtentRecord& record, const ForkData& data, uint64_t* d,
                       std::vector<DeviceExtent>* extents) {
    // An HFS record holds three extents and an HFS Plus record eight. An empty extent is skipped
    // and does not end the record.
    const size_t count = mGeometry.isHFSPlus ? 8 : 3;
    for (size_t i = 0; i < count; ++i) {
      if (record[i].blockCount == 0) continue;
      // With block 0 at sector 20 and 8 sectors to a block, an extent of 2 blocks from block 5
      // starts at sector 60 and covers 16 sectors. The products are taken in 64 bits because a
      // 32-bit block number times the sectors of a block can pass 32 bits.
      const uint64_t start = mGeometry.firstBlockSector + uint64_t(record[i].startBlock) * mGeometry.blockSectors;
      const uint64_t length = uint64_t(record[i].blockCount) * mGeometry.blockSectors;
      if (extents) extents->push_back({start, length});
      uint64_t dataSectors = 0;
      // Splits the extent where the fork's data ends. With 100 sectors of data and d at 96, an
      // extent of 8 sectors gets 4 from memory and 4 of zeros; once d has reached the data's
      // length, whole extents become zeros.
      if (*d < data.sectors) dataSectors = std::min(length, data.sectors - *d);
      StatusCode s = MapData(start, dataSectors, data, *d);
      if (s == kNoErr) s = Assign(start + dataSectors, length - dataSectors, kPreviewSourceZeros);
      if (s != kNoErr) return s;
      *d += length;
    }
    return kNoErr;
  }

  // A fork from its header record and, with fileID, its overflow records in the rebuilt
  // extents tree, until its blocks reach totalBlocks.
  StatusCode MapFork(const HFSPlusExtentRecord& first, const ForkData& data, uint32_t fileID, uint64_t totalBlocks,
                     std::vector<DeviceExtent>* extents) {
    uint64_t d = 0;
    StatusCode s = MapRecord(first, data, &d, extents);
    // With fileID 0 the header record is the whole fork. The extents tree is mapped this way,
    // since it cannot hold the overflow records of its own file.
    if (s != kNoErr || fileID == 0) return s;
    uint64_t blocks = RecordBlocks(first);
    // Every record adds a block or ends the walk; a fork holds no more than the volume's blocks.
    for (uint64_t records = 0; blocks < totalBlocks; ++records) {
      if (records > mGeometry.totalBlocks || !mIn.extentsTree) return Fail("overflow walk", fileID);
      // The start block in an extent key has 32 bits on HFS Plus and 16 on HFS. A larger value
      // would be cut down and could find a record for another part of the fork.
      if (blocks > (mGeometry.isHFSPlus ? uint64_t(UINT32_MAX) : uint64_t(0xFFFF)))
        return Fail("overflow start beyond a key", fileID);
      uint8_t key[hfskey::kPlusExtKeySize] = {};
      uint8_t record[64] = {};
      // Overflow records are keyed by the fork block they begin at, which is the number of blocks
      // mapped so far. If the header record covers 40 of 60 blocks, the first search is for start
      // block 40, and a record of 20 blocks then ends the walk.
      hfskey::MakeExtentKey(mGeometry.isHFSPlus, 0, fileID, uint32_t(blocks), key);
      s = mIn.extentsTree->SearchRecord(key, 0, nullptr, record, mGeometry.isHFSPlus ? 64 : 12, nullptr, nullptr,
                                        nullptr);
      if (s != kNoErr) return Fail("missing overflow record", fileID, s);
      HFSPlusExtentRecord next{};
      if (mGeometry.isHFSPlus) {
        for (size_t i = 0; i < 8; ++i) next[i] = {LoadU32(record + 8 * i), LoadU32(record + 8 * i + 4)};
      } else {
        for (size_t i = 0; i < 3; ++i) next[i] = {LoadU16(record + 4 * i), LoadU16(record + 4 * i + 2)};
      }
      const uint64_t added = RecordBlocks(next);
      // A record without blocks would leave the start block unchanged, and the next turn would
      // search for the same key again.
      if (added == 0) return Fail("empty overflow record", fileID);
      d = blocks * mGeometry.blockSectors;
      s = MapRecord(next, data, &d, extents);
      if (s != kNoErr) return s;
      blocks += added;
    }
    return kNoErr;
  }

  // Zero-fills the free sectors from s (at most n) up to the first sector that starts an
  // allocation block in use in the rebuilt bitmap (block 0 excepted).
  StatusCode ZeroFillFree(uint64_t s, uint64_t n) {
    if (s >= mIn.deviceSectors || n == 0) return kNoErr;
    ExtentDescriptor64 run{};
    uint64_t owner = 0;
    StatusCode st = mMap.FindExtentAtBlock(s, &run, &owner, nullptr, nullptr);
    if (st != kNoErr) return Fail("free run lookup", s, st);
    // Owner 0 means free. If the first sector already has a source nothing is filled, even when
    // free sectors follow it.
    if (owner != 0) return kNoErr;
    // The fill stops at the end of this free run, so it cannot meet a run already assigned.
    uint64_t end = std::min(run.startBlock + run.blockCount, s + n);
    const uint8_t* bits = mIn.bitmap ? mIn.bitmap->Data() : nullptr;
    const uint64_t bitCount = mIn.bitmap ? uint64_t(mIn.bitmap->Size()) * 8 : 0;
    for (uint64_t x = s; x < end; ++x) {
      // Only sectors that begin an allocation block are checked against the bitmap. From sector 3
      // of a volume at sector 0 with 8 sectors to a block, the first one checked is sector 8, for
      // block 1; if that block is in use, sectors 3 to 7 are zeroed.
      if (x < mGeometry.volumeStart || (x - mGeometry.volumeStart) % mGeometry.blockSectors != 0) continue;
      const uint64_t block = (x - mGeometry.volumeStart) / mGeometry.blockSectors;
      // Block 0 is passed over because the fill may begin on its first sector, where a set bit
      // would stop it before it had filled anything. Blocks beyond the bitmap's end have no bit to
      // read and do not stop the fill either.
      if (block == 0 || block >= bitCount) continue;
      // The bitmap counts from the high bit of each byte: block 10 is in byte 1 under mask 0x20.
      if (bits[block >> 3] & (0x80u >> (block & 7))) {
        end = x;
        break;
      }
    }
    return end > s ? Assign(s, end - s, kPreviewSourceZeros) : kNoErr;
  }

  // The records of the whole device, ascending from sector 0.
  StatusCode Flatten(std::vector<PreviewExtentRecord64>* out) {
    // The first pass only counts the runs, so that the memory is reserved in one step and a
    // shortage is reported as kMemFullErr. The second pass repeats the same walk and stores the
    // records, which then fit without growing the vector.
    for (int pass = 0; pass < 2; ++pass) {
      size_t count = 0;
      uint64_t sector = 0;
      while (sector < mIn.deviceSectors) {
        ExtentDescriptor64 run{};
        uint64_t owner = 0;
        // A failed lookup ends the walk without an error here. The records then cover too few
        // sectors, and BuildPreviewMap refuses them when it compares their sum with the device.
        if (mMap.FindExtentAtBlock(sector, &run, &owner, nullptr, nullptr) != kNoErr) break;
        const uint64_t end = run.startBlock + run.blockCount;
        // The run must contain the sector and end after it; otherwise the walk would stand still
        // or leave a gap.
        if (end <= sector || run.startBlock > sector) return Fail("map run", sector);
        if (pass == 1) out->push_back({sector, end - sector, owner});
        ++count;
        sector = end;
      }
      if (pass == 0) {
        try {
          out->clear();
          out->reserve(count);
        } catch (const std::bad_alloc&) {
          return kMemFullErr;
        }
        WriteLogMessage("The size of the AP extents is %llu.\n",
                        static_cast<unsigned long long>((count + 1) * kPreviewExtentRecordSize));
      }
    }
    return kNoErr;
  }

  // Returns kPreviewMapErr whatever the cause; the status passed in goes only to the log.
  StatusCode Fail(const char* what, uint64_t where, StatusCode status = 0) {
    WriteLogMessage("Preview map: %s at %llu (%d).\n", what, static_cast<unsigned long long>(where), status);
    return kPreviewMapErr;
  }

 private:
  static uint64_t RecordBlocks(const HFSPlusExtentRecord& record) {
    uint64_t blocks = 0;
    for (const auto& e : record) blocks += e.blockCount;
    return blocks;
  }

  // Maps count sectors at start to the fork's data from sector d.
  StatusCode MapData(uint64_t start, uint64_t count, const ForkData& data, uint64_t d) {
    if (count == 0) return kNoErr;
    // A flat buffer is one piece of memory, so a single run is enough. Tree storage may lie in
    // several pieces and needs a run for each.
    if (data.flat) return Assign(start, count, reinterpret_cast<uintptr_t>(data.flat + d * kSector));
    uint64_t done = 0;
    while (done < count) {
      uint64_t contiguous = 0;
      uint8_t* at = data.tree->GetStorageAt((d + done) * kSector, &contiguous);
      // If 64 sectors are wanted and the storage is contiguous for 16384 bytes, this run takes 32
      // sectors and the next turn asks for the address of the rest. A piece shorter than a sector
      // is an error, as the loop could not advance.
      const uint64_t sectors = std::min(count - done, contiguous / kSector);
      if (!at || sectors == 0) return Fail("tree storage", d + done);
      StatusCode s = Assign(start + done, sectors, reinterpret_cast<uintptr_t>(at));
      if (s != kNoErr) return s;
      done += sectors;
    }
    return kNoErr;
  }

  // Held by reference, so the input must outlive the builder.
  const PreviewMapInput& mIn;
  Geometry mGeometry;
  ExtentOwnerMap64 mMap;
};

// Reads the header in host byte order and returns false for a geometry that cannot be expressed in
// whole sectors. An unwrapped volume starts at sector 0.
bool GeometryOf(const PreviewMapInput& in, Geometry* g) {
  const uint8_t* h = in.header;
  g->isHFSPlus = PreviewHeaderIsHFSPlus(h);
  if (g->isHFSPlus) {
    g->blockSize = LoadU32(h + vhdr::kBlockSize);
    g->totalBlocks = LoadU32(h + vhdr::kTotalBlocks);
    if (in.wrapped) {
      if (in.wrapperBlockSize < kSector || in.wrapperBlockSize % kSector != 0) return false;
      // With the wrapper's first block at sector 20, wrapper blocks of 4096 bytes and an embedded
      // start block of 10, the volume starts at sector 20 + 8 * 10 = 100.
      g->volumeStart = in.wrapperFirstSector + uint64_t(in.wrapperBlockSize / kSector) * in.embedStartBlock;
    }
    g->firstBlockSector = g->volumeStart;
  } else {
    if (LoadU16(h) != mdb::kHFSSignature) return false;
    g->blockSize = LoadU32(h + mdb::kAlBlkSiz);
    g->totalBlocks = LoadU16(h + mdb::kNmAlBlks);
    g->firstBlockSector = LoadU16(h + mdb::kAlBlSt);
  }
  if (g->blockSize < kSector || g->blockSize % kSector != 0) return false;
  g->blockSectors = g->blockSize / kSector;
  return true;
}

// The tree's stored node file in sectors: the nodes it holds, not those only counted.
uint64_t StoredSectors(RAMBTreeClass* tree) {
  // Takes the smallest of the counted nodes, the end of the fork and the storage held, so that no
  // address past the storage is mapped. With 100 nodes of 4096 bytes counted but 60 stored, the
  // result is 480 sectors and the rest of the fork shows zeros. A tree without a control block
  // gives 0.
  const uint64_t counted = uint64_t(tree->GetTotalNodes()) * tree->GetNodeSize();
  const FileControlBlock* fcb = tree->GetFCB();
  const uint64_t stored = fcb ? std::min<uint64_t>(fcb->fcbEOF, tree->GetStorageSize()) : 0;
  return std::min(counted, stored) / kSector;
}

// The fork's size in sectors as the header gives it.
uint64_t ForkSectors(const uint8_t* h, bool isHFSPlus, size_t hfsPlusFork, size_t hfsSize) {
  // HFS Plus gives a fork's size in blocks, HFS gives a tree file's size in bytes.
  if (isHFSPlus) return uint64_t(LoadU32(h + hfsPlusFork + hfsplusfork::kTotalBlocks)) * (LoadU32(h + vhdr::kBlockSize) / kSector);
  return LoadU32(h + hfsSize) / kSector;
}

// HFS extents have 16-bit fields and are widened into the HFS Plus form. The five entries HFS does
// not have stay zero, so adding up the record's blocks works for both.
HFSPlusExtentRecord RecordAt(const uint8_t* h, bool isHFSPlus, size_t hfsPlusFork, size_t hfsRecord) {
  HFSPlusExtentRecord record{};
  if (isHFSPlus) {
    for (size_t i = 0; i < 8; ++i)
      record[i] = {LoadU32(h + hfsPlusFork + hfsplusfork::kExtents + 8 * i),
                   LoadU32(h + hfsPlusFork + hfsplusfork::kExtents + 8 * i + 4)};
  } else {
    for (size_t i = 0; i < 3; ++i) record[i] = {LoadU16(h + hfsRecord + 4 * i), LoadU16(h + hfsRecord + 4 * i + 2)};
  }
  return record;
}

// The device byte offset of the root folder record's Finder flags (high byte), or 0.
uint64_t FindRootPatchOffset(RAMBTreeClass* catalog, bool isHFSPlus, const std::vector<DeviceExtent>& extents,
                             uint64_t blockSectors) {
  // Looks up the root folder's record in the catalog, checks it in the node's own bytes, then
  // turns its node number into a place on the device through the catalog's extents. Every doubt
  // gives 0, which BuildPreviewMap stores without treating it as an error.
  const uint32_t nodeSize = catalog->GetNodeSize();
  if (nodeSize < kSector || nodeSize % kSector != 0) return 0;
  uint8_t key[hfskey::kPlusCatKeyMaxLength + 2] = {};
  if (isHFSPlus) {
    // The key has the root's parent ID and an empty name, so it sorts just before the root
    // folder's record, whose name is the volume's. The search therefore normally misses, and the
    // record wanted is the next one.
    StoreU16(key, hfskey::kPlusCatKeyMinLength);
    StoreU32(key + hfskey::kPlusCatParentID, hfsid::kRootParentID);
  } else {
    key[0] = 6;
    StoreU32(key + hfskey::kHFSCatParentID, hfsid::kRootParentID);
  }
  StatusCode s = catalog->SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  if (s != kNoErr && s != kBTRecordNotFoundErr) return 0;
  uint8_t found[hfskey::kPlusCatKeyMaxLength + 2] = {};
  uint32_t node = 0;
  if (catalog->GetRecord(s == kNoErr ? 0 : 1, found, nullptr, 0, nullptr, &node, nullptr) != kNoErr) return 0;
  if (node >= catalog->GetTotalNodes()) return 0;
  uint64_t contiguous = 0;
  const uint8_t* n = catalog->GetStorageAt(uint64_t(node) * nodeSize, &contiguous);
  if (!n || contiguous < nodeSize) return 0;
  // The nodes are in the tree's byte order.
  const bool disk = catalog->GetNodeByteOrder() == kNodeByteOrderDisk;
  auto u16 = [disk](const uint8_t* p) { return disk ? BE16ToHost(LoadU16(p)) : LoadU16(p); };
  auto u32 = [disk](const uint8_t* p) { return disk ? BE32ToHost(LoadU32(p)) : LoadU32(p); };
  // The last two bytes of a node hold the offset of its first record. Only that record is
  // examined: the root folder has the lowest key of the catalog and so comes first in its leaf.
  // The parent ID and record type are checked below before the offset is used.
  const uint32_t recordStart = u16(n + nodeSize - 2);
  if (recordStart > nodeSize - 2 || recordStart < btnode::kDescriptorSize) return 0;
  const uint32_t keyBytes = isHFSPlus ? uint32_t(u16(n + recordStart)) + 2 : uint32_t(n[recordStart]) + 1;
  // Record data starts at an even offset: an HFS key of 13 bytes, length byte included, is
  // followed by one pad byte, so the data is 14 bytes after the record's start.
  const uint32_t dataStart = recordStart + ((keyBytes + 1) & ~1u);
  const uint32_t recordSize = isHFSPlus ? hfspluscat::kFolderRecordSize : hfscat::kFolderRecordSize;
  if (uint64_t(dataStart) + recordSize > nodeSize - 2) return 0;
  const uint32_t parent = u32(n + recordStart + (isHFSPlus ? hfskey::kPlusCatParentID : hfskey::kHFSCatParentID));
  const bool folder = isHFSPlus ? int16_t(u16(n + dataStart)) == hfspluscat::kFolderRecord
                                : u16(n + dataStart) == hfscat::kFolderRecord;
  if (parent != hfsid::kRootParentID || !folder) return 0;
  const uint64_t inNode = dataStart + (isHFSPlus ? hfspluscat::kUserInfo + finderinfo::kFlags
                                                 : hfscat::kFolderUserInfo + finderinfo::kFlags);
  const uint64_t nodeSectors = nodeSize / kSector;
  uint64_t first = 0;
  for (const auto& e : extents) {
    // With nodes of 8 sectors and two extents of 80 sectors at 1000 and 5000, each extent holds 10
    // nodes. Node 12 is the third of the second extent and starts at sector 5000 + 8 * 2 = 5016.
    const uint64_t nodes = e.sectors / nodeSectors;
    if (node >= first && node < first + nodes) return (e.start + nodeSectors * (node - first)) * kSector + inNode;
    first += nodes;
  }
  (void)blockSectors;
  return 0;
}

// The volume header as the preview shows it: unjournaled and cleanly unmounted unless it
// keeps its journal.
void PrepareHeaderBuffer(const PreviewMapInput& in, PreviewSectorBuffer* buffer) {
  // The changes are made in a copy, so the caller's header stays as it is. The copy is still in
  // host byte order, and BuildPreviewMap swaps it afterwards.
  memcpy(buffer->data(), in.header, buffer->size());
  uint8_t* h = buffer->data();
  if (in.keepJournal) return;
  const uint32_t attributes = LoadU32(h + vhdr::kAttributes);
  const uint32_t lastMounted = LoadU32(h + vhdr::kLastMountedVersion);
  // Any one sign of a journal is enough. A header with none of them is shown unchanged, its
  // attributes included.
  if ((attributes & kJournaledBit) || LoadU32(h + vhdr::kJournalInfoBlock) != 0 || lastMounted == kLastMountedFSCK ||
      lastMounted == kLastMountedHFSJ) {
    StoreU32(h + vhdr::kLastMountedVersion, kLastMountedPreview);
    // Attributes 0x80002800 become 0x80000100: the journal and inconsistency bits go and the
    // unmounted bit is set. A mount that still saw a journal could replay its old entries over the
    // rebuilt structures.
    StoreU32(h + vhdr::kAttributes, (attributes & ~(kJournaledBit | kInconsistentBits)) | kUnmountedBit);
    StoreU32(h + vhdr::kJournalInfoBlock, 0);
  }
}

}  // namespace

void SetPreviewWrapper(const EmbeddedVolumeGeometry& wrapper, PreviewMapInput* input) {
  input->wrapped = wrapper.wrapped;
  input->wrapperFirstSector = 0;
  input->wrapperBlockSize = 0;
  input->embedStartBlock = 0;
  input->embedBlockCount = 0;
  if (!wrapper.wrapped) return;
  input->wrapperFirstSector = wrapper.firstSector;
  input->wrapperBlockSize = wrapper.blockSize;
  // The handle placed the embedded volume at whole blocks of the wrapper from its first block;
  // a geometry that is not so leaves the extent empty, which the map refuses.
  const uint64_t perBlock = wrapper.blockSize / kSector;
  if (perBlock == 0 || wrapper.embeddedStart < wrapper.firstSector) return;
  // A wrapper with first sector 20 and blocks of 4096 bytes, and an embedded volume of 8000
  // sectors at sector 100, give start block 10 and 1000 blocks. Both must fit the 16-bit fields of
  // the extent.
  const uint64_t startBlock = (wrapper.embeddedStart - wrapper.firstSector) / perBlock;
  const uint64_t blockCount = wrapper.embeddedSectors / perBlock;
  if (startBlock > UINT16_MAX || blockCount > UINT16_MAX) return;
  input->embedStartBlock = static_cast<uint16_t>(startBlock);
  input->embedBlockCount = static_cast<uint16_t>(blockCount);
}

bool PreviewHeaderIsHFSPlus(const uint8_t* header) {
  const uint16_t signature = LoadU16(header);
  return signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature;
}

// Makes each tree's node file as large as the fork the header gives it, so that the preview shows
// a tree that fills its fork. The trees themselves are changed, and an error leaves those already
// handled in their new size.
StatusCode SizePreviewTrees(const PreviewMapInput& in) {
  if (!in.header || !in.extentsTree || !in.catalogTree) return kParamErr;
  const bool plus = PreviewHeaderIsHFSPlus(in.header);
  const uint32_t blockSize = LoadU32(in.header + (plus ? vhdr::kBlockSize : mdb::kAlBlkSiz));
  struct Sized {
    RAMBTreeClass* tree;
    uint64_t sectors;
  } trees[] = {
      {in.extentsTree, ForkSectors(in.header, plus, vhdr::kExtentsFile, mdb::kXTFlSize)},
      {in.catalogTree, ForkSectors(in.header, plus, vhdr::kCatalogFile, mdb::kCTFlSize)},
      {plus ? in.attributesTree : nullptr, plus ? ForkSectors(in.header, plus, vhdr::kAttributesFile, 0) : 0},
  };
  for (const Sized& t : trees) {
    if (!t.tree) continue;
    const uint32_t nodeSize = t.tree->GetNodeSize();
    if (nodeSize < kSector || nodeSize % kSector != 0) return kParamErr;
    StatusCode s = ResizeRAMBTreeFile(t.tree, t.sectors, blockSize);
    if (s != kNoErr) return s;
    // A fork of 160 sectors holds 20 nodes of 4096 bytes; a tree that already has 24 is refused.
    const uint64_t forkNodes = t.sectors / (nodeSize / kSector);
    // A fork too small for the tree would show a truncated tree.
    if (forkNodes < t.tree->GetTotalNodes()) return kDiskFullErr;
    s = t.tree->ExtendNodes(uint32_t(std::min<uint64_t>(forkNodes, UINT32_MAX)));
    if (s == kNoErr) s = t.tree->Flush();
    if (s != kNoErr) return s;
  }
  return kNoErr;
}

// Tree nodes are mapped as they lie in memory, so they must already be in disk byte order, which
// PreparePreviewTrees sees to. *out is written only on success.
StatusCode BuildPreviewMap(const PreviewMapInput& in, PreviewMap* out) {
  if (!out || !in.header || !in.extentsTree || !in.catalogTree || !in.bitmap || in.deviceSectors < 4)
    return kParamErr;
  Geometry g;
  if (!GeometryOf(in, &g) || (g.isHFSPlus && in.wrapped && !in.wrapperMDB)) {
    WriteLogMessage("Preview map: unusable volume geometry.\n");
    return kPreviewMapErr;
  }
  MapBuilder b(in, g);
  StatusCode s = b.Init();
  if (s != kNoErr) return b.Fail("map creation", 0, s);
  PreviewMap map;
  try {
    // The buffers are allocated on their own because their addresses go into the records: moving
    // the map into *out moves the pointers but leaves the sectors where they are.
    map.headerBuffer = std::make_unique<PreviewSectorBuffer>();
    if (g.isHFSPlus && in.wrapped) map.wrapperBuffer = std::make_unique<PreviewSectorBuffer>();
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  const uint8_t* h = in.header;
  const uint64_t end = in.deviceSectors;
  std::vector<DeviceExtent> catalogExtents;
  const uint64_t bitmapSectors = in.bitmap->Size() / kSector;
  if (g.isHFSPlus) {
    s = b.Assign(0, 2, kPreviewSourceZeros);
    if (s == kNoErr && in.wrapped) {
      map.wrapperBuffer->fill(0);
      memcpy(map.wrapperBuffer->data(), in.wrapperMDB, mdb::kSize);
      if (SwapMasterDirectoryBlock(map.wrapperBuffer->data(), kSwapHostToDisk) != kNoErr)
        return b.Fail("wrapper byte order", 2);
      const uintptr_t at = reinterpret_cast<uintptr_t>(map.wrapperBuffer->data());
      // The wrapper's block is shown at sector 2 and in the device's second last sector, both from
      // the same buffer.
      s = b.Assign(2, 1, at);
      if (s == kNoErr) s = b.Assign(end - 2, 1, at);
    }
    if (s != kNoErr) return s;
    PrepareHeaderBuffer(in, map.headerBuffer.get());
    if (SwapVolumeHeader(map.headerBuffer->data(), kSwapHostToDisk) != kNoErr) return b.Fail("header byte order", 2);
    const uintptr_t at = reinterpret_cast<uintptr_t>(map.headerBuffer->data());
    // The alternate header belongs in the second last sector of the volume. For an embedded volume
    // at sector 100 with 1000 blocks of 8 sectors that is sector 8098, since the device's own
    // second last sector shows the wrapper's block.
    const uint64_t alternate = in.wrapped ? g.volumeStart + g.blockSectors * g.totalBlocks - 2 : end - 2;
    s = b.Assign(g.volumeStart + 2, 1, at);
    if (s == kNoErr) s = b.Assign(alternate, 1, at);
    if (s == kNoErr)
      s = b.MapFork(RecordAt(h, true, vhdr::kAllocationFile, 0), {in.bitmap->Data(), nullptr, bitmapSectors},
                    hfsid::kAllocationFileID, LoadU32(h + vhdr::kAllocationFile + hfsplusfork::kTotalBlocks), nullptr);
    if (s == kNoErr)
      s = b.MapFork(RecordAt(h, true, vhdr::kExtentsFile, 0), {nullptr, in.extentsTree, StoredSectors(in.extentsTree)},
                    0, 0, nullptr);
    if (s == kNoErr)
      s = b.MapFork(RecordAt(h, true, vhdr::kCatalogFile, 0), {nullptr, in.catalogTree, StoredSectors(in.catalogTree)},
                    hfsid::kCatalogFileID, LoadU32(h + vhdr::kCatalogFile + hfsplusfork::kTotalBlocks),
                    &catalogExtents);
    if (s == kNoErr && in.attributesTree)
      s = b.MapFork(RecordAt(h, true, vhdr::kAttributesFile, 0),
                    {nullptr, in.attributesTree, StoredSectors(in.attributesTree)}, hfsid::kAttributesFileID,
                    LoadU32(h + vhdr::kAttributesFile + hfsplusfork::kTotalBlocks), nullptr);
    if (s == kNoErr && in.wrapped) s = b.ZeroFillFree(g.volumeStart, 2);
    // The zero fills come after all forks, because they take only sectors still free; done
    // earlier, they would claim sectors a fork needs and its Assign would fail as an overlap.
    if (s == kNoErr) s = b.ZeroFillFree(g.volumeStart + 3, 512);
  } else {
    // The block is shorter than a sector, so the rest of the buffer is cleared first.
    map.headerBuffer->fill(0);
    memcpy(map.headerBuffer->data(), h, mdb::kSize);
    if (SwapMasterDirectoryBlock(map.headerBuffer->data(), kSwapHostToDisk) != kNoErr) return b.Fail("MDB byte order", 2);
    const uintptr_t at = reinterpret_cast<uintptr_t>(map.headerBuffer->data());
    s = b.Assign(2, 1, at);
    if (s == kNoErr) s = b.Assign(end - 2, 1, at);
    const uint64_t bitmapStart = LoadU16(h + mdb::kVBMSt);
    if (s == kNoErr && bitmapSectors > 0)
      s = b.Assign(bitmapStart, bitmapSectors, reinterpret_cast<uintptr_t>(in.bitmap->Data()));
    // Clears the gap between the bitmap and block 0: a bitmap of 16 sectors from sector 3 with
    // block 0 at sector 24 leaves sectors 19 to 23 to zero.
    if (s == kNoErr && bitmapStart + bitmapSectors < g.firstBlockSector)
      s = b.Assign(bitmapStart + bitmapSectors, g.firstBlockSector - bitmapStart - bitmapSectors, kPreviewSourceZeros);
    if (s == kNoErr)
      s = b.MapFork(RecordAt(h, false, 0, mdb::kXTExtRec), {nullptr, in.extentsTree, StoredSectors(in.extentsTree)}, 0,
                    0, nullptr);
    // The HFS header gives the catalog's size in bytes, while MapFork counts blocks, so it is
    // rounded up: 10000 bytes in blocks of 4096 make 3.
    const uint64_t catalogBlocks =
        (uint64_t(LoadU32(h + mdb::kCTFlSize)) + g.blockSize - 1) / g.blockSize;
    if (s == kNoErr)
      s = b.MapFork(RecordAt(h, false, 0, mdb::kCTExtRec), {nullptr, in.catalogTree, StoredSectors(in.catalogTree)},
                    hfsid::kCatalogFileID, catalogBlocks, &catalogExtents);
  }
  if (s != kNoErr) return s;
  map.previewPatchOffset = FindRootPatchOffset(in.catalogTree, g.isHFSPlus, catalogExtents, g.blockSectors);
  s = b.Flatten(&map.records);
  if (s != kNoErr) return s;
  // The records must add up to exactly the device's size, which also catches a walk in Flatten
  // that ended early.
  if (map.records.empty() || PreviewMapSectors(map.records) != in.deviceSectors) return b.Fail("map coverage", 0);
  // The driver takes no larger map.
  if (map.records.size() > kPreviewMaxExtentRecords) return b.Fail("map records", map.records.size());
  *out = std::move(map);
  return kNoErr;
}

// Brings the trees into the byte order of the disk, as the map shows their memory without
// converting it. A tree already in that order is only flushed, so calling this again does no harm.
StatusCode PreparePreviewTrees(const PreviewMapInput& in) {
  for (RAMBTreeClass* tree : {in.extentsTree, in.catalogTree, in.attributesTree}) {
    if (!tree) continue;
    StatusCode s = tree->Flush();
    if (s == kNoErr && tree->GetNodeByteOrder() != kNodeByteOrderDisk) s = tree->SetNodeByteOrder(kNodeByteOrderDisk, false);
    if (s != kNoErr) return s;
  }
  return kNoErr;
}

// Goes on to the other trees after a failure, so that one bad tree does not keep the rest at their
// enlarged size, and returns the first error met.
StatusCode RestorePreviewTrees(const PreviewMapInput& in) {
  if (!in.header) return kParamErr;
  const bool plus = PreviewHeaderIsHFSPlus(in.header);
  const uint32_t blockSize = LoadU32(in.header + (plus ? vhdr::kBlockSize : mdb::kAlBlkSiz));
  StatusCode first = kNoErr;
  for (RAMBTreeClass* tree : {in.catalogTree, in.extentsTree, in.attributesTree}) {
    if (!tree) continue;
    const uint32_t nodeSize = tree->GetNodeSize();
    // The block size is passed in whole nodes, rounded up: a block of 4096 bytes is 8 nodes of 512
    // bytes, or 1 node of 8192.
    StatusCode s = nodeSize == 0 ? kParamErr : tree->TruncateNodes((blockSize + nodeSize - 1) / nodeSize);
    if (s == kNoErr) {
      const uint64_t length = uint64_t(tree->GetTotalNodes()) * nodeSize;
      // The end of the fork is only ever lowered here, to the length of the nodes that remain.
      if (tree->GetFCB() && tree->GetFCB()->fcbEOF > length) s = tree->SetEndOfFork(length);
    }
    if (s == kNoErr) s = tree->Flush();
    if (first == kNoErr) first = s;
  }
  return first;
}
