// The directory write-back engine: the safe and the in-place write of the rebuilt directory and
// the write of the rebuilt allocation bitmap. Everything a write depends on (header geometry,
// every fork extent, the copies' blocks, the room of each file) is checked before the first
// byte is written: the trees and the header come from a damaged disk.
#include "DirectoryCopyClass.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "RawDevice.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TransferChunks.h"
#include "VolumeForkExtents.h"
#include "btree/BTreeFacts.h"
#include "btree/BTreeMaintenance.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "hfs/VolumeHeaderSwap.h"
#include "io/DiskDevice.h"
#include "volume/DiskFileIOClass.h"
#include "volume/VolumeHandle.h"

namespace {

constexpr uint32_t kUnmountedBit = 0x0100;
constexpr uint32_t kBootInconsistentBit = 0x0800;
constexpr uint32_t kInconsistentBit = 0x4000;
constexpr uint32_t kJournaledBit = 0x2000;
constexpr char kCancelLogLine[] = "User canceled directory copying before rebuilt directory deployed.\n";

StatusCode WriteStatus(StatusCode status) {
  return status == kIOErr || status == kIOErrno ? kDirectoryWriteIOErr : status;
}

void TurnRunLoop() { RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(1.0), false); }

// The volume as one call of the engine sees it.
struct Volume {
  const DiskDevice* device = nullptr;  // the volume handle's
  RAMBTreeClass* catalog = nullptr;
  RAMBTreeClass* extents = nullptr;
  RAMBTreeClass* attributes = nullptr;
  const GrowableBuffer* bitmap = nullptr;
  uint8_t* header = nullptr;
  WrapperGeometry wrapper;
  VolumeGeometry geometry;
  uint64_t deviceSectors = 0;
  uint64_t startSector = 0;     // allocation block 0
  uint64_t alternateSector = 0; // the alternate header or master directory block
  uint64_t limit = 0;           // bytes per transfer
  // Sector 2 as the volume handle last read it (disk order), when the handle holds it.
  bool primaryKnown = false;
  alignas(8) uint8_t primary[kVolumeInfoBlockSize] = {};

  uint64_t SectorsPerBlock() const { return geometry.blockSize / kDiskSectorSize; }
};

StatusCode OpenVolume(VolumeHandle& volume, RAMBTreeClass* catalog, RAMBTreeClass* extents, RAMBTreeClass* attributes,
                      const GrowableBuffer* bitmap, void* header, const WrapperGeometry& wrapper, uint64_t limit,
                      Volume* v) {
  if (!header || !bitmap) return kParamErr;
  *v = Volume{&volume.Device(), catalog, extents, attributes, bitmap, static_cast<uint8_t*>(header), wrapper, {}, 0, 0, 0, limit};
  v->primaryKnown = volume.PrimarySector(v->primary);
  if (!VolumeGeometryOf(header, &v->geometry) || v->geometry.totalBlocks == 0) return kParamErr;
  DiskDevice disk(volume.Device());
  StatusCode status = disk.GetSectorCount(&v->deviceSectors);
  if (status != kNoErr) return status;
  if (v->deviceSectors < 4) return kParamErr;
  uint64_t end = v->deviceSectors;
  if (!v->geometry.isHFSPlus) {
    v->startSector = LoadU16(v->header + mdb::kAlBlSt);
    v->alternateSector = v->deviceSectors - 2;
    end = v->deviceSectors - 2;
  } else if (wrapper.wrapped && wrapper.embeddedSectors != 0) {
    if (wrapper.embeddedStart >= v->deviceSectors || wrapper.embeddedSectors > v->deviceSectors - wrapper.embeddedStart)
      return kParamErr;
    v->startSector = wrapper.embeddedStart;
    end = wrapper.embeddedStart + wrapper.embeddedSectors;
    if (end < v->startSector + 4) return kParamErr;
    v->alternateSector = end - 2;
  } else if (wrapper.wrapped) {
    if (wrapper.blockSize < kDiskSectorSize || wrapper.blockSize % kDiskSectorSize != 0) return kParamErr;
    const uint64_t perBlock = wrapper.blockSize / kDiskSectorSize;
    v->startSector = wrapper.firstSector + uint64_t(wrapper.embeddedStartBlock) * perBlock;
    end = wrapper.firstSector + (uint64_t(wrapper.embeddedStartBlock) + wrapper.embeddedBlockCount) * perBlock;
    if (end > v->deviceSectors || end < v->startSector + 4) return kParamErr;
    v->alternateSector = end - 2;
  } else {
    v->alternateSector = v->deviceSectors - 2;
  }
  // The allocation blocks must lie on the device (HFS Plus: before its alternate header).
  const uint64_t volumeEnd = v->startSector + uint64_t(v->geometry.totalBlocks) * v->SectorsPerBlock();
  if (volumeEnd > end) return kParamErr;
  return kNoErr;
}

// A file of the volume from its extents, each checked to lie inside the volume. An empty list
// gives a closed file (no sectors).
StatusCode OpenVolumeFile(const Volume& v, const std::vector<HFSPlusExtentDescriptor>& extents,
                          DiskFileIOClass* file) {
  file->Close();
  for (const auto& e : extents)
    if (uint64_t(e.startBlock) + e.blockCount > v.geometry.totalBlocks) return kParamErr;
  for (size_t i = 0; i < extents.size(); ++i) {
    const DiskExtent extent{v.startSector + uint64_t(extents[i].startBlock) * v.SectorsPerBlock(),
                            uint64_t(extents[i].blockCount) * v.SectorsPerBlock()};
    StatusCode status = i == 0 ? file->Open(*v.device, extent, false) : file->AppendExtent(extent);
    if (status != kNoErr) return status;
  }
  return kNoErr;
}

// The extents of a copy record, up to its first empty one.
std::vector<HFSPlusExtentDescriptor> RecordExtents(const Volume& v, const HFSPlusExtentRecord& record) {
  std::vector<HFSPlusExtentDescriptor> extents;
  for (size_t i = 0; i < v.geometry.extentsAllowed && record[i].blockCount != 0; ++i) extents.push_back(record[i]);
  return extents;
}

uint64_t TreeBytes(RAMBTreeClass* tree) { return uint64_t(tree->GetTotalNodes()) * tree->GetNodeSize(); }

bool NodeSizeUsable(RAMBTreeClass* tree) {
  const uint32_t size = tree->GetNodeSize();
  return size >= kDiskSectorSize && size % kDiskSectorSize == 0;
}

// Which final tree goes into which fork of the header.
enum class Fork { Catalog, Extents, Attributes };

struct ForkPlace {
  size_t hfsPlusFork;
  size_t hfsRecord;
  size_t hfsSize;
  uint32_t fileID;
};

ForkPlace PlaceOf(Fork fork) {
  switch (fork) {
    case Fork::Catalog: return {vhdr::kCatalogFile, mdb::kCTExtRec, mdb::kCTFlSize, hfsid::kCatalogFileID};
    case Fork::Extents: return {vhdr::kExtentsFile, mdb::kXTExtRec, mdb::kXTFlSize, hfsid::kExtentsFileID};
    case Fork::Attributes: break;
  }
  return {vhdr::kAttributesFile, 0, 0, hfsid::kAttributesFileID};
}

RAMBTreeClass* TreeOf(const Volume& v, Fork fork) {
  return fork == Fork::Catalog ? v.catalog : fork == Fork::Extents ? v.extents : v.attributes;
}

// The file the header gives a final tree: its fork's extents, and for the catalog and the
// attributes file its overflow records in the rebuilt extents tree up to the fork's size.
StatusCode OpenFinalFile(const Volume& v, Fork fork, DiskFileIOClass* file) {
  const ForkPlace place = PlaceOf(fork);
  const HFSPlusExtentRecord first =
      HeaderForkExtents(v.header, v.geometry.isHFSPlus, place.hfsPlusFork, place.hfsRecord);
  std::vector<HFSPlusExtentDescriptor> extents;
  if (fork == Fork::Extents) {
    extents = RecordExtents(v, first);
  } else {
    const uint64_t size = v.geometry.isHFSPlus ? LoadU64(v.header + place.hfsPlusFork + hfsplusfork::kLogicalSize)
                                               : LoadU32(v.header + place.hfsSize);
    StatusCode status = CollectForkExtents(v.extents, v.geometry, first, place.fileID, size, 0, false, &extents);
    if (status != kNoErr) return status;
  }
  return OpenVolumeFile(v, extents, file);
}

// Whether the final tree can fit its file once its free nodes at the top are cut: -34 when not.
StatusCode CheckFinalFits(const Volume& v, RAMBTreeClass* tree, const DiskFileIOClass& file) {
  if (!NodeSizeUsable(tree)) return kParamErr;
  const uint32_t nodeSize = tree->GetNodeSize();
  uint32_t lastUsed = 0;
  StatusCode status = tree->FindLastUsedNode(&lastUsed);
  if (status != kNoErr) return status;
  const uint64_t minimum = (uint64_t(v.geometry.blockSize) + nodeSize - 1) / nodeSize;
  const uint64_t needed = std::max<uint64_t>(uint64_t(lastUsed) + 1, minimum);
  const uint64_t nodesInFile = file.GetSectorCount() / (nodeSize / kDiskSectorSize);
  return nodesInFile < needed ? kDiskFullErr : kNoErr;
}

// Writes sectors of the tree's node file from its start, in transfers of at most chunk sectors
// (zeros where no node is stored). The storage lies in stretches that may be far shorter than a
// chunk: consecutive ones are gathered into one buffer so that each transfer, with its open,
// synchronous write and read-back, moves a whole chunk where the tree has one. Without memory
// for that buffer each stretch is written on its own. With cancelChecks a pending cancel after a
// transfer ends the write with kUserCanceledErr.
StatusCode WriteTreeSectors(DiskFileIOClass& file, RAMBTreeClass* tree, uint64_t sectors, const TransferChunk& chunk,
                            bool cancelChecks, uint64_t* written) {
  *written = 0;
  if (chunk.sectors == 0) return sectors == 0 ? kNoErr : kParamErr;
  std::unique_ptr<uint8_t[]> zeros;
  // Aligned for direct I/O, so that the device writes it as it lies.
  struct TransferFree {
    void operator()(uint8_t* p) const { FreeTransferBuffer(p); }
  };
  std::unique_ptr<uint8_t, TransferFree> gathered;
  bool gatherTried = false;
  uint64_t sinceStep = 0;
  while (*written < sectors) {
    const uint64_t wanted = std::min(chunk.sectors, sectors - *written);
    uint64_t contiguous = 0;
    const uint8_t* at = tree->GetStorageAt(*written * kDiskSectorSize, &contiguous);
    uint64_t count = wanted;
    if (at) {
      count = std::min(count, contiguous / kDiskSectorSize);
      if (count == 0) return kParamErr;  // storage not in whole sectors
    } else {
      if (!zeros) zeros.reset(new (std::nothrow) uint8_t[chunk.sectors * kDiskSectorSize]());
      if (!zeros) return kMemFullErr;
      at = zeros.get();
    }
    if (count < wanted && !gatherTried) {
      gatherTried = true;
      gathered.reset(static_cast<uint8_t*>(AllocateTransferBuffer(size_t(chunk.sectors * kDiskSectorSize))));
    }
    if (count < wanted && gathered) {
      // The stretches that follow fill the rest of the chunk, as far as each goes.
      uint64_t filled = 0;
      while (filled < wanted) {
        const uint64_t offset = (*written + filled) * kDiskSectorSize;
        uint64_t stretch = 0;
        const uint8_t* from = tree->GetStorageAt(offset, &stretch);
        uint64_t take = wanted - filled;
        if (from) {
          take = std::min(take, stretch / kDiskSectorSize);
          if (take == 0) return kParamErr;
          std::memcpy(gathered.get() + filled * kDiskSectorSize, from, take * kDiskSectorSize);
        } else {
          std::memset(gathered.get() + filled * kDiskSectorSize, 0, take * kDiskSectorSize);
        }
        filled += take;
      }
      at = gathered.get();
      count = wanted;
    }
    StatusCode status = file.WriteSectors(at, nullptr, *written, count, false);
    if (status != kNoErr) return WriteStatus(status);
    *written += count;
    sinceStep += count;
    if (sinceStep >= chunk.sectors) {
      ProgressAddSteps(1);
      sinceStep = 0;
    }
    if (cancelChecks && ProgressIsCancelRequested()) return kUserCanceledErr;
  }
  return kNoErr;
}

}  // namespace

DirectoryCopyClass::DirectoryCopyClass(uint64_t maxReadTransfer, uint64_t maxWriteTransfer)
    : mMaxReadTransfer(maxReadTransfer), mMaxWriteTransfer(maxWriteTransfer) {}

uint64_t DirectoryCopyClass::WriteLimit() const {
  // Writes keep to the write limit; the read limit stands in only when no write limit is given.
  if (mMaxWriteTransfer != 0) return mMaxWriteTransfer;
  if (mMaxReadTransfer != 0) return mMaxReadTransfer;
  return kDefaultTransferLimit;
}

namespace {

// ---- Progress ----

uint64_t ChunkCountOr(const DiskDevice& device, uint64_t bytes, uint64_t limit, uint64_t estimateFactor,
                      uint64_t estimateExtra) {
  TransferChunk chunk;
  if (DeviceTransferChunk(device, bytes / kDiskSectorSize, limit, &chunk) == kNoErr) return chunk.count;
  return bytes / limit * estimateFactor + estimateExtra;
}

void SetProgressCount(const Volume& v, bool safe) {
  uint64_t steps = 0;
  const uint8_t* h = v.header;
  if (v.geometry.isHFSPlus) {
    steps = safe ? 4 : 2;
    for (Fork fork : {Fork::Catalog, Fork::Extents, Fork::Attributes}) {
      RAMBTreeClass* tree = TreeOf(v, fork);
      if (!tree) continue;
      if (safe) steps += ChunkCountOr(*v.device, TreeBytes(tree), v.limit, 1, 0);
      const uint64_t forkBytes =
          uint64_t(LoadU32(h + PlaceOf(fork).hfsPlusFork + hfsplusfork::kTotalBlocks)) * v.geometry.blockSize;
      steps += ChunkCountOr(*v.device, forkBytes, v.limit, 2, 2) + 1;
    }
    const uint64_t bitmapBytes =
        uint64_t(LoadU32(h + vhdr::kAllocationFile + hfsplusfork::kTotalBlocks)) * v.geometry.blockSize;
    steps += ChunkCountOr(*v.device, bitmapBytes, v.limit, 1, 0) * 2 + 2;
  } else {
    const uint64_t area = LoadU16(h + mdb::kAlBlSt) > LoadU16(h + mdb::kVBMSt)
                              ? uint64_t(LoadU16(h + mdb::kAlBlSt) - LoadU16(h + mdb::kVBMSt)) * kDiskSectorSize
                              : 0;
    steps = 2 * (LoadU32(h + mdb::kCTFlSize) / v.limit + LoadU32(h + mdb::kXTFlSize) / v.limit + area / v.limit) + 6;
  }
  ProgressSetDeterminate(1);
  ProgressSetStepCount(uint32_t(std::min<uint64_t>(steps, UINT32_MAX)));
}

// ---- Headers ----

// Writes a 512-byte header (host order) at the primary place and then the alternate one.
StatusCode WriteHeaderCopy(const Volume& v, const uint8_t* hostHeader) {
  alignas(8) uint8_t disk[512];
  std::memcpy(disk, hostHeader, sizeof disk);
  StatusCode status = v.geometry.isHFSPlus ? SwapVolumeHeader(disk, kSwapHostToDisk)
                                           : SwapMasterDirectoryBlock(disk, kSwapHostToDisk);
  if (status != kNoErr) return status;
  const uint64_t primary = v.geometry.isHFSPlus ? v.startSector + 2 : 2;
  DiskDevice device(*v.device);
  status = device.WriteSectors(disk, primary, 1, nullptr, false);
  if (status == kNoErr) status = device.WriteSectors(disk, v.alternateSector, 1, nullptr, false);
  return WriteStatus(status);
}

void StoreForkCopy(const Volume& v, uint8_t* header, size_t fork, RAMBTreeClass* tree,
                   const HFSPlusExtentRecord& copy) {
  const uint64_t size = TreeBytes(tree);
  StoreU64(header + fork + hfsplusfork::kLogicalSize, size);
  const uint64_t blocks = (size + v.geometry.blockSize - 1) / v.geometry.blockSize;
  StoreU32(header + fork + hfsplusfork::kTotalBlocks, uint32_t(blocks));
  for (size_t i = 0; i < 8; ++i) {
    StoreU32(header + fork + hfsplusfork::kExtents + 8 * i, copy[i].startBlock);
    StoreU32(header + fork + hfsplusfork::kExtents + 8 * i + 4, copy[i].blockCount);
  }
}

StatusCode WriteSwitchHeader(const Volume& v, const HFSPlusExtentRecord& catalogCopy,
                             const HFSPlusExtentRecord& extentsCopy, const HFSPlusExtentRecord& attributesCopy) {
  alignas(8) uint8_t header[512];
  std::memcpy(header, v.header, sizeof header);
  if (v.geometry.isHFSPlus) {
    uint32_t attributes = LoadU32(header + vhdr::kAttributes);
    attributes = (attributes | kBootInconsistentBit | kInconsistentBit) & ~kUnmountedBit;
    StoreU32(header + vhdr::kAttributes, attributes);
    StoreForkCopy(v, header, vhdr::kExtentsFile, v.extents, extentsCopy);
    StoreForkCopy(v, header, vhdr::kCatalogFile, v.catalog, catalogCopy);
    if (v.attributes && attributesCopy[0].blockCount != 0)
      StoreForkCopy(v, header, vhdr::kAttributesFile, v.attributes, attributesCopy);
  } else {
    StoreU16(header + mdb::kAtrb, uint16_t(LoadU16(header + mdb::kAtrb) & ~kUnmountedBit));
    StoreU32(header + mdb::kXTFlSize, uint32_t(TreeBytes(v.extents)));
    StoreU32(header + mdb::kCTFlSize, uint32_t(TreeBytes(v.catalog)));
    for (size_t i = 0; i < 3; ++i) {
      StoreU16(header + mdb::kXTExtRec + 4 * i, uint16_t(extentsCopy[i].startBlock));
      StoreU16(header + mdb::kXTExtRec + 4 * i + 2, uint16_t(extentsCopy[i].blockCount));
      StoreU16(header + mdb::kCTExtRec + 4 * i, uint16_t(catalogCopy[i].startBlock));
      StoreU16(header + mdb::kCTExtRec + 4 * i + 2, uint16_t(catalogCopy[i].blockCount));
    }
  }
  StatusCode status = WriteHeaderCopy(v, header);
  ProgressAddSteps(1);
  return status;
}

// The final header, written not cleanly unmounted: only the completion update, after the
// bitmap is written, marks the volume clean.
StatusCode WriteFinalHeader(const Volume& v) {
  alignas(8) uint8_t header[512];
  if (v.geometry.isHFSPlus) {
    std::memcpy(header, v.header, sizeof header);
    const uint32_t attributes = LoadU32(header + vhdr::kAttributes);
    StoreU32(header + vhdr::kAttributes, (attributes | kInconsistentBit | kBootInconsistentBit) & ~kUnmountedBit);
  } else {
    const uint16_t attributes = LoadU16(v.header + mdb::kAtrb);
    StoreU16(v.header + mdb::kAtrb, uint16_t((attributes | kUnmountedBit) & ~kBootInconsistentBit));
    std::memcpy(header, v.header, sizeof header);
    StoreU16(header + mdb::kAtrb, uint16_t(LoadU16(header + mdb::kAtrb) & ~kUnmountedBit));
  }
  StatusCode status = WriteHeaderCopy(v, header);
  ProgressAddSteps(1);
  return status;
}

// Marks both headers on the disk inconsistent and not cleanly unmounted, before the first
// write into the old directory, so that a write cut short (a crash, a power cut, a dead disk)
// leaves a volume that is checked before it is used. Each place keeps what it holds but for
// those bits; a place that holds no header of the volume's kind takes the rebuilt header so
// marked. The device's writes are synchronous and each is read back, so the mark is on the
// medium before the trees are touched.
StatusCode MarkHeadersInconsistent(const Volume& v) {
  alignas(8) uint8_t rebuilt[512];
  std::memcpy(rebuilt, v.header, sizeof rebuilt);
  StatusCode status = v.geometry.isHFSPlus ? SwapVolumeHeader(rebuilt, kSwapHostToDisk)
                                           : SwapMasterDirectoryBlock(rebuilt, kSwapHostToDisk);
  if (status != kNoErr) return status;
  const uint16_t signature = LoadBE16(rebuilt);
  const uint64_t places[2] = {v.geometry.isHFSPlus ? v.startSector + 2 : 2, v.alternateSector};
  DiskDevice device(*v.device);
  for (uint64_t place : places) {
    alignas(8) uint8_t sector[kDiskSectorSize];
    alignas(8) uint8_t verify[kDiskSectorSize];
    // Sector 2 is what the volume handle read when the write-back began: it is taken from there.
    if (place == kPrimaryHeaderSector && v.primaryKnown) {
      std::memcpy(sector, v.primary, sizeof sector);
    } else if (device.ReadSectors(sector, place, 1, nullptr, false) != kNoErr) {
      std::memcpy(sector, rebuilt, sizeof rebuilt);
    }
    if (LoadBE16(sector) != signature) std::memcpy(sector, rebuilt, sizeof rebuilt);
    if (v.geometry.isHFSPlus) {
      uint32_t attributes = LoadBE32(sector + vhdr::kAttributes);
      attributes = (attributes | kInconsistentBit | kBootInconsistentBit) & ~kUnmountedBit;
      // A journal the rebuilt header no longer names may lie where the trees are about to go:
      // from now on no header on the disk names it either.
      if (!(LoadU32(v.header + vhdr::kAttributes) & kJournaledBit)) {
        attributes &= ~kJournaledBit;
        StoreBE32(sector + vhdr::kJournalInfoBlock, 0);
      }
      StoreBE32(sector + vhdr::kAttributes, attributes);
    } else {
      const uint16_t attributes = LoadBE16(sector + mdb::kAtrb);
      StoreBE16(sector + mdb::kAtrb, uint16_t((attributes | kBootInconsistentBit) & ~kUnmountedBit));
    }
    status = WriteStatus(device.WriteSectors(sector, place, 1, verify, true));
    if (status != kNoErr) return status;
  }
  return kNoErr;
}

// ---- Trees ----

struct PreparedFile {
  Fork fork = Fork::Catalog;
  RAMBTreeClass* tree = nullptr;
  DiskFileIOClass file;
};

// The final files of the trees present, each checked to lie in the volume and to hold its tree.
StatusCode OpenFinalFiles(const Volume& v, PreparedFile (&files)[3], size_t* count) {
  *count = 0;
  for (Fork fork : {Fork::Extents, Fork::Catalog, Fork::Attributes}) {
    RAMBTreeClass* tree = TreeOf(v, fork);
    if (!tree) continue;
    if (fork == Fork::Attributes && !v.geometry.isHFSPlus) continue;
    PreparedFile& f = files[(*count)++];
    f.fork = fork;
    f.tree = tree;
    StatusCode status = OpenFinalFile(v, fork, &f.file);
    if (status == kNoErr) status = CheckFinalFits(v, tree, f.file);
    if (status != kNoErr) return status;
  }
  return kNoErr;
}

StatusCode WriteFinalTree(const Volume& v, PreparedFile& f) {
  RAMBTreeClass* tree = f.tree;
  const uint64_t fileSectors = f.file.GetSectorCount();
  const uint32_t nodeSize = tree->GetNodeSize();
  const uint64_t nodesInFile = fileSectors / (nodeSize / kDiskSectorSize);
  StatusCode status = tree->Flush();
  if (status == kNoErr) status = ResizeRAMBTreeFile(tree, fileSectors, v.geometry.blockSize);
  if (status != kNoErr) return status;
  const uint64_t nodesInUse = tree->GetTotalNodes();
  if (nodesInFile < nodesInUse) return kDiskFullErr;
  status = tree->ExtendNodes(uint32_t(std::min<uint64_t>(nodesInFile, UINT32_MAX)));
  if (status == kNoErr) status = tree->Flush();
  if (status != kNoErr) return status;
  // The nodes in use, and any map node the extension stored after them.
  const uint64_t usedSectors = nodesInUse * nodeSize / kDiskSectorSize;
  const uint64_t storedSectors = std::min<uint64_t>(tree->GetFCB()->fcbEOF / kDiskSectorSize, fileSectors);
  const uint64_t sectors = std::max(usedSectors, storedSectors);
  TransferChunk chunk;
  status = DeviceTransferChunk(*v.device, sectors, v.limit, &chunk);
  if (status != kNoErr) return status;
  if (tree->GetNodeByteOrder() != kNodeByteOrderDisk) status = tree->SetNodeByteOrder(kNodeByteOrderDisk, false);
  if (status != kNoErr) return status;
  uint64_t written = 0;
  status = WriteTreeSectors(f.file, tree, sectors, chunk, false, &written);
  ProgressAddSteps(1);
  if (status != kNoErr) return status;
  return WriteStatus(ZeroFillFile(f.file, written, v.limit, true));
}

// A copy's file, checked to lie in the volume, on blocks free in the rebuilt bitmap, and to
// hold the whole tree.
StatusCode OpenCopyFile(const Volume& v, RAMBTreeClass* tree, const HFSPlusExtentRecord& copy,
                        DiskFileIOClass* file) {
  if (!NodeSizeUsable(tree)) return kParamErr;
  const std::vector<HFSPlusExtentDescriptor> extents = RecordExtents(v, copy);
  StatusCode status = OpenVolumeFile(v, extents, file);
  if (status != kNoErr) return status;
  const uint8_t* bits = v.bitmap->Data();
  const uint64_t bitCount = uint64_t(v.bitmap->Size()) * 8;
  for (const auto& e : extents)
    for (uint64_t b = e.startBlock; b < uint64_t(e.startBlock) + e.blockCount; ++b)
      if (b >= bitCount || (bits[b >> 3] & (0x80u >> (b & 7))) != 0) return kParamErr;
  // The master directory block holds 16-bit extents and 32-bit file sizes.
  if (!v.geometry.isHFSPlus) {
    if (TreeBytes(tree) > UINT32_MAX) return kParamErr;
    for (const auto& e : extents)
      if (e.startBlock > 0xFFFF || e.blockCount > 0xFFFF) return kParamErr;
  }
  return file->GetSectorCount() * kDiskSectorSize < TreeBytes(tree) ? kDiskFullErr : kNoErr;
}

// Whether two copies share a block.
bool CopiesOverlap(const Volume& v, const HFSPlusExtentRecord* const* copies, size_t count) {
  std::vector<HFSPlusExtentDescriptor> all;
  for (size_t i = 0; i < count; ++i)
    for (const auto& e : RecordExtents(v, *copies[i])) all.push_back(e);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.startBlock < b.startBlock; });
  for (size_t i = 1; i < all.size(); ++i)
    if (uint64_t(all[i - 1].startBlock) + all[i - 1].blockCount > all[i].startBlock) return true;
  return false;
}

StatusCode WriteTreeCopy(const Volume& v, RAMBTreeClass* tree, DiskFileIOClass& file) {
  StatusCode status = tree->Flush();
  if (status == kNoErr && tree->GetNodeByteOrder() != kNodeByteOrderDisk)
    status = tree->SetNodeByteOrder(kNodeByteOrderDisk, false);
  if (status != kNoErr) return status;
  const uint64_t sectors = TreeBytes(tree) / kDiskSectorSize;
  TransferChunk chunk;
  status = DeviceTransferChunk(*v.device, sectors, v.limit, &chunk);
  if (status != kNoErr) return status;
  uint64_t written = 0;
  return WriteTreeSectors(file, tree, sectors, chunk, true, &written);
}

}  // namespace

StatusCode DirectoryCopyClass::WriteDirectorySafely(VolumeHandle& volume, RAMBTreeClass* catalog,
                                                    RAMBTreeClass* extents, RAMBTreeClass* attributes,
                                                    const GrowableBuffer* bitmap, void* header,
                                                    const WrapperGeometry& wrapper,
                                                    const HFSPlusExtentRecord& catalogCopy,
                                                    const HFSPlusExtentRecord& extentsCopy,
                                                    const HFSPlusExtentRecord& attributesCopy,
                                                    const CopyPhaseOneProc& copiesWritten) {
  if (!catalog || !extents) return kParamErr;
  Volume v;
  StatusCode status = OpenVolume(volume, catalog, extents, attributes, bitmap, header, wrapper, WriteLimit(), &v);
  if (status != kNoErr) return status;
  if (!v.geometry.isHFSPlus) v.attributes = nullptr;
  // Everything is checked before the first write.
  DiskFileIOClass catalogFile, extentsFile, attributesFile;
  status = OpenCopyFile(v, catalog, catalogCopy, &catalogFile);
  if (status == kNoErr) status = OpenCopyFile(v, extents, extentsCopy, &extentsFile);
  if (status == kNoErr && v.attributes) status = OpenCopyFile(v, v.attributes, attributesCopy, &attributesFile);
  const HFSPlusExtentRecord* copies[] = {&catalogCopy, &extentsCopy, &attributesCopy};
  if (status == kNoErr && CopiesOverlap(v, copies, v.attributes ? 3 : 2)) status = kParamErr;
  PreparedFile finals[3];
  size_t finalCount = 0;
  if (status == kNoErr) status = OpenFinalFiles(v, finals, &finalCount);
  if (status != kNoErr) return status;

  SetProgressCount(v, true);
  ProgressAddSteps(1);
  status = WriteTreeCopy(v, catalog, catalogFile);
  if (status == kNoErr) status = WriteTreeCopy(v, extents, extentsFile);
  if (status == kUserCanceledErr || (status == kNoErr && ProgressIsCancelRequested())) {
    TurnRunLoop();
    WriteLogMessage(kCancelLogLine);
    return kUserCanceledErr;
  }
  if (status == kNoErr && v.attributes) status = WriteTreeCopy(v, v.attributes, attributesFile);
  TurnRunLoop();
  if (status == kNoErr && !ProgressIsCancelRequested()) {
    if (copiesWritten) copiesWritten();
    status = WriteSwitchHeader(v, catalogCopy, extentsCopy, attributesCopy);
    // From here on the write-back runs to its end.
    for (size_t i = 0; status == kNoErr && i < finalCount; ++i) status = WriteFinalTree(v, finals[i]);
    if (status == kNoErr) status = WriteFinalHeader(v);
    return status;
  }
  if (status == kNoErr || status == kUserCanceledErr) {
    WriteLogMessage(kCancelLogLine);
    return kUserCanceledErr;
  }
  return status;
}

StatusCode DirectoryCopyClass::WriteDirectoryInPlace(VolumeHandle& volume, RAMBTreeClass* catalog,
                                                     RAMBTreeClass* extents, RAMBTreeClass* attributes,
                                                     const GrowableBuffer* bitmap, void* header,
                                                     const WrapperGeometry& wrapper) {
  if (!catalog || !extents) return kParamErr;
  Volume v;
  StatusCode status = OpenVolume(volume, catalog, extents, attributes, bitmap, header, wrapper, WriteLimit(), &v);
  if (status != kNoErr) return status;
  if (!v.geometry.isHFSPlus) v.attributes = nullptr;
  PreparedFile finals[3];
  size_t finalCount = 0;
  status = OpenFinalFiles(v, finals, &finalCount);
  if (status != kNoErr) return status;
  SetProgressCount(v, false);
  status = MarkHeadersInconsistent(v);
  if (status != kNoErr) return status;
  ProgressAddSteps(1);
  for (size_t i = 0; status == kNoErr && i < finalCount; ++i) status = WriteFinalTree(v, finals[i]);
  if (status == kNoErr) status = WriteFinalHeader(v);
  return status;
}

StatusCode DirectoryCopyClass::WriteVolumeBitmap(VolumeHandle& volume, RAMBTreeClass* catalog,
                                                 RAMBTreeClass* extents, RAMBTreeClass* attributes,
                                                 const GrowableBuffer* bitmap, void* header,
                                                 const WrapperGeometry& wrapper) {
  Volume v;
  StatusCode status = OpenVolume(volume, catalog, extents, attributes, bitmap, header, wrapper, WriteLimit(), &v);
  if (status != kNoErr) return status;
  DiskFileIOClass file;
  if (!v.geometry.isHFSPlus) {
    const uint64_t start = LoadU16(v.header + mdb::kVBMSt);
    const uint64_t end = LoadU16(v.header + mdb::kAlBlSt);
    if (start < 3 || end <= start) return kParamErr;
    status = file.Open(*v.device, {start, end - start}, false);
  } else {
    const HFSPlusExtentRecord first = HeaderForkExtents(v.header, true, vhdr::kAllocationFile, 0);
    const uint64_t forkBlocks = LoadU32(v.header + vhdr::kAllocationFile + hfsplusfork::kTotalBlocks);
    std::vector<HFSPlusExtentDescriptor> list;
    status = CollectForkExtents(v.extents, v.geometry, first, hfsid::kAllocationFileID, 0, forkBlocks, true, &list);
    if (status == kNoErr) status = OpenVolumeFile(v, list, &file);
  }
  if (status != kNoErr) return status;
  const uint64_t bitmapSectors = (uint64_t(bitmap->Size()) + kDiskSectorSize - 1) / kDiskSectorSize;
  if (bitmapSectors == 0 || file.GetSectorCount() < bitmapSectors) return kDiskFullErr;
  TransferChunk chunk;
  status = DeviceTransferChunk(*v.device, bitmapSectors, v.limit, &chunk);
  if (status != kNoErr) return status;

  status = WriteStatus(ZeroFillFile(file, 0, v.limit, true));
  // Whole sectors straight from the bitmap; a partial last sector through a zeroed copy.
  const uint64_t wholeSectors = uint64_t(bitmap->Size()) / kDiskSectorSize;
  for (uint64_t done = 0; status == kNoErr && done < bitmapSectors;) {
    const uint64_t count = std::min(chunk.sectors, bitmapSectors - done);
    if (done + count <= wholeSectors) {
      status = file.WriteSectors(bitmap->Data() + done * kDiskSectorSize, nullptr, done, count, false);
      done += count;
    } else if (done < wholeSectors) {
      status = file.WriteSectors(bitmap->Data() + done * kDiskSectorSize, nullptr, done, wholeSectors - done, false);
      done = wholeSectors;
      continue;
    } else {
      alignas(8) uint8_t last[kDiskSectorSize] = {};
      std::memcpy(last, bitmap->Data() + done * kDiskSectorSize, bitmap->Size() - done * kDiskSectorSize);
      status = file.WriteSectors(last, nullptr, done, 1, false);
      done += 1;
    }
    status = WriteStatus(status);
    ProgressAddSteps(1);
  }
  if (status == kNoErr && v.geometry.isHFSPlus) ProgressCompletePhase(0);
  return status;
}
