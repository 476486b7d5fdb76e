// The alias rewrite after the write-back: every directory hard link whose alias did not match
// gets the patched alias template at the start of its resource fork, written on the unmounted
// volume, and its catalog record says the fork holds dirlinkalias::kSize bytes. A link whose fork
// shares blocks with another file is given a free block of its own first, so that the other
// file's bytes are never overwritten; the shared blocks stay with the other file.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "AfterWriteRepairs.h"
#include "DirLinkAliasTemplate.h"
#include "core/ByteOrder.h"
#include "protocol/BuilderStatusCodes.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "host/MountTable.h"
#include "io/DiskDevice.h"
#include "volume/CatalogLookup.h"
#include "volume/DiskFileBTreeClass.h"
#include "volume/DiskFileIOClass.h"
#include "volume/SpecialFileIO.h"
#include "volume/VolumeFileReader.h"
#include "volume/VolumeHeaderLocation.h"
#include "FreeExtentSearch.h"

namespace {

// The fork cache of the volume file reader that writes an alias.
constexpr uint32_t kAliasReaderCacheBytes = 10240;
// The volume type an alias of an ejectable disk names.
constexpr uint16_t kEjectableVolumeType = 5;
// Blocks at either end of an HFS Plus volume that hold the boot blocks and the headers.
uint32_t ReservedHeadBlocks(uint32_t blockSize) { return blockSize == 512 ? 3 : blockSize == 1024 ? 2 : 1; }
uint32_t ReservedTailBlocks(uint32_t blockSize) { return blockSize == 512 ? 2 : 1; }

void SetBit(uint8_t* bitmap, uint64_t block) { bitmap[block >> 3] |= uint8_t(0x80u >> (block & 7)); }

// Finder type and creator of a directory hard link.
constexpr uint32_t kDirLinkType = 0x66647270;     // 'fdrp'
constexpr uint32_t kDirLinkCreator = 0x4D414353;  // 'MACS'

// Every transfer of the rewrite verified, a slow write included, for the scope's life.
class AlwaysVerifyScope {
 public:
  AlwaysVerifyScope() : mSaved(gAlwaysVerify) { gAlwaysVerify = true; }
  ~AlwaysVerifyScope() { gAlwaysVerify = mSaved; }
  AlwaysVerifyScope(const AlwaysVerifyScope&) = delete;
  AlwaysVerifyScope& operator=(const AlwaysVerifyScope&) = delete;

 private:
  bool mSaved;
};

// The allocation-block extents of a fork, inline record and overflow records, each checked to
// lie inside the volume (by the mapping); *overflow when overflow records were needed.
StatusCode ForkBlockExtents(const VolumeInfoBlock* header, uint64_t baseSector, uint32_t fileID,
                            const HFSPlusForkData& fork, BTreeAbstractClass* extents,
                            std::vector<BuilderExtent>* out, bool* overflow) {
  VolumeGeometry geometry;
  if (StatusCode status = GetVolumeGeometry(header, &geometry); status != kNoErr) return status;
  const uint64_t perBlock = geometry.SectorsPerBlock();
  ForkToMap map;
  map.fileID = fileID;
  map.forkType = hfskey::kResourceForkType;
  map.extents = fork.extents;
  map.totalBlocks = fork.totalBlocks;
  out->clear();
  uint64_t blocks = 0;
  StatusCode status = MapForkExtents(
      header, baseSector, map, extents,
      [&](const DiskExtent& extent, bool) {
        if (extent.sectorCount == 0) return kNoErr;
        const uint64_t start = (extent.startSector - baseSector) / perBlock;
        out->push_back({uint32_t(start), uint32_t(extent.sectorCount / perBlock)});
        return kNoErr;
      },
      &blocks);
  if (status != kNoErr) return status;
  size_t inline_ = 0;
  while (inline_ < fork.extents.size() && fork.extents[inline_].blockCount != 0) ++inline_;
  *overflow = out->size() > inline_;
  // A fork whose extents do not hold the blocks its record counts is damaged.
  return blocks == fork.totalBlocks ? kNoErr : kBTInvalidNodeErr;
}

}  // namespace

StatusCode AfterWriteRepairs::RewriteDirHardLinkAliases(bool ejectable) {
  const std::vector<uint32_t>& links = mFindings.DirLinkCNIDs();
  if (!mFindings.IsHFSPlus() || mFindings.ScavengeIOErrors() || links.empty()) return kNoErr;
  if (mRebuilt.VolumeHeader() == nullptr) return kParamErr;
  // An image file opened in this process is not mounted by the system.
  if (IsMountedDevice(mVolume.Device())) return kVolumeMountedErr;

  AlwaysVerifyScope verified;
  VolumeInfoBlock header{};
  std::memcpy(header.bytes, mRebuilt.VolumeHeader(), sizeof header.bytes);
  const uint32_t volumeOffset = mFindings.VolumeOffset();
  DiskFileIOClass extentsFile, catalogFile;
  DiskFileBTreeClass extentsTree, catalogTree;
  StatusCode status = OpenExtentsFileIO(&header, volumeOffset, mVolume.Device(), &extentsFile);
  if (status == kNoErr) status = OpenSpecialFileTree(&extentsFile, &extentsTree, hfsid::kExtentsFileID, true);
  if (status == kNoErr) status = OpenCatalogFileIO(&header, volumeOffset, mVolume.Device(), &extentsTree, &catalogFile);
  if (status == kNoErr) status = OpenSpecialFileTree(&catalogFile, &catalogTree, hfsid::kCatalogFileID, true);

  for (size_t i = 0; status == kNoErr && i < links.size(); ++i) {
    status = RewriteDirLinkAlias(&catalogTree, &extentsTree, links[i], ejectable);
    if (status != kNoErr) break;
    ProgressAddSteps(1);
    ProgressIdle();
    if (ProgressIsCancelRequested()) {
      status = kUserCanceledErr;
      break;
    }
  }

  const StatusCode catalogClosed = catalogTree.Close();
  const StatusCode extentsClosed = extentsTree.Close();
  catalogFile.Close();
  extentsFile.Close();
  if (status == kNoErr) status = catalogClosed != kNoErr ? catalogClosed : extentsClosed;
  return status;
}

StatusCode AfterWriteRepairs::RewriteDirLinkAlias(BTreeAbstractClass* catalog, BTreeAbstractClass* extents,
                                                      uint32_t linkCNID, bool ejectable) {
  const uint32_t dirLinkFolderID = mRebuilt.DirLinkFolderID();
  if (dirLinkFolderID == 0) return kNoErr;
  if (catalog == nullptr || extents == nullptr || mRebuilt.VolumeHeader() == nullptr) return kParamErr;
  VolumeInfoBlock header{};
  std::memcpy(header.bytes, mRebuilt.VolumeHeader(), sizeof header.bytes);
  const uint32_t volumeOffset = mFindings.VolumeOffset();
  VolumeGeometry geometry;
  if (StatusCode status = GetVolumeGeometry(&header, &geometry); status != kNoErr) return status;

  alignas(8) uint8_t key[kCatalogRecordBufferSize] = {};
  alignas(8) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t recordSize = 0;
  StatusCode status = GetCatalogRecordByID(catalog, true, linkCNID, key, record, 0, &recordSize);
  if (status != kNoErr) return status;
  // What the disk holds is checked before anything is written: the file record of a directory
  // link, whose key is a well-formed name.
  if (recordSize < hfspluscat::kFileRecordSize || recordSize > sizeof record ||
      int16_t(LoadU16(record + hfspluscat::kRecordType)) != hfspluscat::kFileRecord ||
      LoadU32(record + hfspluscat::kFileID) != linkCNID ||
      LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileType) != kDirLinkType ||
      LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileCreator) != kDirLinkCreator)
    return kBuilderWrongRecordKind;
  const uint16_t nameLength = LoadU16(key + hfskey::kPlusCatNameLength);
  if (nameLength > hfskey::kMaxHFSPlusNameLength ||
      LoadU16(key + hfskey::kPlusCatKeyLength) != hfskey::kPlusCatKeyMinLength + 2 * nameLength)
    return kBTInvalidNodeErr;

  HFSPlusForkData fork = LoadHFSPlusForkData(record + hfspluscat::kResourceFork);
  if (fork.totalBlocks == 0 && !ExtentRecordHasBlocks(fork.extents)) return kNoErr;
  // Every extent inside the volume, together holding the blocks the record counts; the first
  // extent holds the whole write (a block is at least 512 bytes).
  std::vector<BuilderExtent> forkExtents;
  bool overflow = false;
  status = ForkBlockExtents(&header, volumeOffset, linkCNID, fork, extents, &forkExtents, &overflow);
  if (status != kNoErr) return status;
  if (forkExtents.empty() || fork.extents[0].blockCount == 0 ||
      uint64_t(fork.totalBlocks) * geometry.blockSize < dirlinkalias::kWriteSize)
    return kBTInvalidNodeErr;

  const uint32_t createDate = LoadU32(header.bytes + vhdr::kCreateDate);
  const uint32_t target = LoadU32(record + hfspluscat::kSpecial);
  uint8_t alias[dirlinkalias::kWriteSize] = {};
  dirlinkalias::Make(createDate, ejectable ? kEjectableVolumeType : 0, dirLinkFolderID, target, alias);

  const bool shared = DirLinkForkShared(linkCNID, forkExtents);
  bool recordChanged = fork.logicalSize != dirlinkalias::kSize;
  if (shared) {
    // A fork spread over overflow records cannot be given one block without leaving those
    // records behind; such a link is left as it is.
    if (overflow) return kBTInvalidNodeErr;
    std::vector<uint8_t> block(geometry.blockSize, 0);
    std::memcpy(block.data(), alias, sizeof alias);
    uint32_t newBlock = 0;
    if (status = PlaceDirLinkAliasBlock(extents, block.data(), &newBlock); status != kNoErr) return status;
    WriteLogMessage("Directory link alias %u moved to block %u: its blocks are shared with another file.\n",
                    linkCNID, newBlock);
    ClearExtentRecord(fork.extents);
    fork.extents[0] = {newBlock, 1};
    fork.totalBlocks = 1;
    recordChanged = true;
  } else {
    VolumeFileReader reader;
    HFSUniStr255 name;
    name.length = nameLength;
    for (uint16_t i = 0; i < nameLength; ++i) name.unicode[i] = LoadU16(key + hfskey::kPlusCatName + 2 * i);
    status = reader.OpenByUnicodeName(&name, LoadU32(key + hfskey::kPlusCatParentID), mVolume.Device(),
                                      kAliasReaderCacheBytes, catalog, extents, &header, volumeOffset,
                                      kResourceForkKind);
    if (status == kNoErr) status = reader.TransferForkBytes(false, 0, sizeof alias, alias);
    // Closing writes the block back (verified against the device).
    const StatusCode closed = reader.Close();
    if (status == kNoErr) status = closed;
    if (status != kNoErr) return status;
  }
  if (!recordChanged) return kNoErr;
  fork.logicalSize = dirlinkalias::kSize;
  StoreHFSPlusForkData(record + hfspluscat::kResourceFork, fork);
  // The record keeps its length, so it is replaced inside its node, which is written through.
  return catalog->ReplaceRecord(key, 0, record, recordSize, nullptr);
}

bool AfterWriteRepairs::DirLinkForkShared(uint32_t linkCNID, const std::vector<BuilderExtent>& extents) const {
  if (mFindings.HasOverlapMap() && mFindings.InOverlapPair(linkCNID)) return true;
  if (const ClaimedExtentIndex* index = mFindings.ClaimedExtents()) {
    for (const BuilderExtent& e : extents)
      for (uint32_t owner : index->OwnersIn(e.startBlock, e.blockCount))
        if (owner != linkCNID) return true;
  }
  return false;
}

StatusCode AfterWriteRepairs::PlaceDirLinkAliasBlock(BTreeAbstractClass* extents, const uint8_t* aliasBlock,
                                                         uint32_t* block) {
  VolumeInfoBlock header{};
  std::memcpy(header.bytes, mRebuilt.VolumeHeader(), sizeof header.bytes);
  const uint32_t volumeOffset = mFindings.VolumeOffset();
  VolumeGeometry geometry;
  if (StatusCode status = GetVolumeGeometry(&header, &geometry); status != kNoErr) return status;
  const uint64_t total = geometry.totalBlocks;
  const uint64_t head = ReservedHeadBlocks(geometry.blockSize), tail = ReservedTailBlocks(geometry.blockSize);
  if (total <= head + tail) return kDiskFullErr;

  // The bitmap as the volume holds it.
  DiskFileIOClass bitmapFile;
  StatusCode status = OpenAllocationFileIO(&header, volumeOffset, mVolume.Device(), extents, &bitmapFile);
  if (status != kNoErr) return status;
  const uint64_t bitmapBytes = (total + 7) / 8;
  const uint64_t bitmapSectors = (bitmapBytes + kDiskSectorSize - 1) / kDiskSectorSize;
  if (bitmapFile.GetSectorCount() < bitmapSectors) return kBTInvalidNodeErr;
  GrowableBuffer onDisk, scratch, search;
  if (onDisk.Allocate(bitmapSectors * kDiskSectorSize) != kNoErr || scratch.Allocate(onDisk.Size()) != kNoErr ||
      search.Allocate(onDisk.Size()) != kNoErr)
    return kMemFullErr;
  status = bitmapFile.ReadSectors(onDisk.Data(), scratch.Data(), 0, bitmapSectors, true);
  if (status != kNoErr) return status;

  // A block qualifies only when the volume, the rebuilt bitmap and the index of claimed
  // extents all leave it free, outside the reserved areas at both ends.
  std::memcpy(search.Data(), onDisk.Data(), onDisk.Size());
  if (const GrowableBuffer* built = mRebuilt.AllocationBitmap()) {
    const size_t common = std::min(built->Size(), search.Size());
    for (size_t i = 0; i < common; ++i) search.Data()[i] |= built->Data()[i];
  }
  for (uint64_t b = 0; b < head; ++b) SetBit(search.Data(), b);
  for (uint64_t b = total - tail; b < total; ++b) SetBit(search.Data(), b);
  HFSPlusExtentRecord found{};
  for (uint32_t from = uint32_t(head);;) {
    if (!FindFreeExtents(from, 1, 0, search, uint32_t(total), false, found, 1)) return kDiskFullErr;
    const uint32_t candidate = found[0].startBlock;
    if (!mFindings.ClaimedExtents() || mFindings.ClaimedExtents()->OwnersIn(candidate, 1).empty()) break;
    SetBit(search.Data(), candidate);
    from = candidate + 1;
    if (from >= total) return kDiskFullErr;
  }
  const uint32_t newBlock = found[0].startBlock;

  // The alias block first (free space until the bitmap says otherwise), then the bitmap
  // bit, then the free counts: a crash in between leaves a block marked without an owner at
  // worst, never a file in free space.
  DiskDevice device(mVolume.Device());
  const uint64_t perBlock = geometry.SectorsPerBlock();
  std::vector<uint8_t> readBack(geometry.blockSize);
  status = device.WriteSectors(aliasBlock, volumeOffset + uint64_t(newBlock) * perBlock, perBlock,
                               readBack.data(), true);
  if (status != kNoErr) return status;

  const uint64_t bitmapSector = (uint64_t(newBlock) >> 3) / kDiskSectorSize;
  SetBit(onDisk.Data(), newBlock);
  status = bitmapFile.WriteSectors(onDisk.Data() + bitmapSector * kDiskSectorSize, scratch.Data(), bitmapSector, 1,
                                   true);
  if (status != kNoErr) return status;
  if (GrowableBuffer* built = mRebuilt.ForWriteBack().bitmap; built && (uint64_t(newBlock) >> 3) < built->Size())
    SetBit(built->Data(), newBlock);

  VolumeInfoBlock onDiskHeader{};
  uint64_t primary = 0, alternate = 0;
  status = ReadVolumeHeaderAndLocations(mVolume.Device(), &onDiskHeader, nullptr, &primary, &alternate);
  if (status != kNoErr) return status;
  VolumeGeometry onDiskGeometry;
  if (GetVolumeGeometry(&onDiskHeader, &onDiskGeometry) != kNoErr || !onDiskGeometry.isHFSPlus ||
      onDiskGeometry.blockSize != geometry.blockSize || onDiskGeometry.totalBlocks != geometry.totalBlocks ||
      primary != volumeOffset + kPrimaryHeaderSector)
    return kNoHFSHeaderErr;
  if (onDiskGeometry.freeBlocks > 0) StoreU32(onDiskHeader.bytes + vhdr::kFreeBlocks, onDiskGeometry.freeBlocks - 1);
  uint8_t verify[kVolumeInfoBlockSize];
  status = WritePrimaryHeaderFor(primary, mVolume.Device(), &onDiskHeader, verify);
  if (status == kNoErr) status = WriteAlternateHeaderFor(alternate, mVolume.Device(), &onDiskHeader, verify);
  if (status != kNoErr) return status;
  if (FreeBlocks() > 0) SetFreeBlocks(FreeBlocks() - 1);
  *block = newBlock;
  return kNoErr;
}
