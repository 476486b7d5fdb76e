// The duplication of one file on the unmounted volume: its forks' extents read and checked, free
// runs found for each fork, the blocks copied with verified transfers, the new blocks allocated
// in the bitmap, and the file's record and overflow records rewritten.
#include "FileDuplication.h"

#include <algorithm>
#include <cstring>

#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "volume/CatalogLookup.h"

namespace {

constexpr uint16_t kSymlinkModeMask = 0xF000;
constexpr uint16_t kSymlinkMode = 0xA000;

struct ForkPlan {
  uint8_t forkType = 0;
  size_t extentsOffset = 0;  // of the record's extent record
  uint64_t blocks = 0;
  std::vector<BuilderExtent> oldExtents;
  std::vector<uint32_t> oldOverflowStarts;
  std::vector<BuilderExtent> newExtents;
};

// Copies the fork's blocks from its old extents to its new ones, in chunks.
StatusCode CopyFork(OfflineVolumeClass& volume, const ForkPlan& fork, CopyBuffers& buffers) {
  const uint64_t chunkSectors = buffers.chunk / kDiskSectorSize;
  size_t from = 0, to = 0;
  uint64_t fromDone = 0, toDone = 0;  // sectors done inside the current extents
  while (from < fork.oldExtents.size() && to < fork.newExtents.size()) {
    uint64_t fromFirst = 0, fromCount = 0, toFirst = 0, toCount = 0;
    volume.ToSectors(fork.oldExtents[from], &fromFirst, &fromCount);
    volume.ToSectors(fork.newExtents[to], &toFirst, &toCount);
    const uint64_t sectors = std::min({fromCount - fromDone, toCount - toDone, chunkSectors});
    uint64_t length = sectors * kDiskSectorSize;
    StatusCode err = VerifiedRead(volume.Device(), fromFirst + fromDone, &length, buffers.data, buffers.verify);
    if (err == kNoErr) err = VerifiedWrite(volume.Device(), toFirst + toDone, &length, buffers.data, buffers.verify);
    if (err != kNoErr) return err;
    ProgressIdle();
    fromDone += sectors;
    toDone += sectors;
    if (fromDone == fromCount) {
      ++from;
      fromDone = 0;
    }
    if (toDone == toCount) {
      ++to;
      toDone = 0;
    }
  }
  return kNoErr;
}

// The new layout's overflow records (the record's own extents are the first perRecord).
std::vector<OverflowExtentRecord> OverflowRecords(const std::vector<BuilderExtent>& extents, size_t perRecord) {
  std::vector<OverflowExtentRecord> records;
  uint64_t blocks = 0;
  for (size_t i = 0; i < extents.size(); ++i) {
    if (i >= perRecord && (i - perRecord) % perRecord == 0) {
      records.emplace_back();
      records.back().startBlock = uint32_t(blocks);
    }
    if (i >= perRecord) records.back().extents[(i - perRecord) % perRecord] = extents[i];
    blocks += extents[i].blockCount;
  }
  return records;
}

}  // namespace

StatusCode DuplicateFileOffline(OfflineVolumeClass& volume, uint32_t cnid, CopyBuffers& buffers,
                                FileDuplicationResult* result) {
  if (result == nullptr || buffers.chunk < kDiskSectorSize) return kParamErr;
  *result = FileDuplicationResult{};
  const bool plus = volume.IsHFSPlus();
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  StatusCode err = GetCatalogRecordByID(volume.Catalog(), plus, cnid, key, record, 0, &size);
  if (err != kNoErr) return err;
  const size_t recordSize = plus ? hfspluscat::kFileRecordSize : hfscat::kFileRecordSize;
  const bool isFile = plus ? int16_t(LoadU16(record)) == hfspluscat::kFileRecord : LoadU16(record) == hfscat::kFileRecord;
  if (!isFile || size < recordSize || size > sizeof record) return kParamErr;
  if (plus) result->isSymlink = (LoadU16(record + hfspluscat::kFileMode) & kSymlinkModeMask) == kSymlinkMode;

  const uint32_t blockSize = volume.BlockSize();
  ForkPlan forks[2];
  forks[0].forkType = hfskey::kDataForkType;
  forks[1].forkType = 0xFF;
  if (plus) {
    forks[0].extentsOffset = hfspluscat::kDataFork + hfsplusfork::kExtents;
    forks[1].extentsOffset = hfspluscat::kResourceFork + hfsplusfork::kExtents;
    forks[0].blocks = LoadU32(record + hfspluscat::kDataFork + hfsplusfork::kTotalBlocks);
    forks[1].blocks = LoadU32(record + hfspluscat::kResourceFork + hfsplusfork::kTotalBlocks);
  } else {
    forks[0].extentsOffset = hfscat::kDataExtents;
    forks[1].extentsOffset = hfscat::kRsrcExtents;
    const uint32_t lengths[2] = {LoadU32(record + hfscat::kDataPhysicalLength),
                                 LoadU32(record + hfscat::kRsrcPhysicalLength)};
    for (int i = 0; i < 2; ++i) {
      if (lengths[i] % blockSize != 0) return kBTInvalidNodeErr;
      forks[i].blocks = lengths[i] / blockSize;
    }
  }
  for (ForkPlan& fork : forks) {
    BuilderExtent first[8] = {};
    LoadBuilderExtents(plus, record + fork.extentsOffset, first);
    err = volume.ForkExtents(cnid, fork.forkType, first, fork.blocks, &fork.oldExtents, &fork.oldOverflowStarts);
    if (err != kNoErr) return err;
  }
  if (forks[0].blocks == 0 && forks[1].blocks == 0) return kNoErr;

  // Room for every fork before anything is written.
  for (ForkPlan& fork : forks) {
    if (err = volume.FindSpace(fork.blocks, &fork.newExtents); err != kNoErr) return err;
  }
  // The bitmap repair after the attempt clears the old and the new blocks and sets them again
  // for whichever record owns them then: success or failure, nothing in use is freed.
  for (const ForkPlan& fork : forks) {
    result->released.insert(result->released.end(), fork.oldExtents.begin(), fork.oldExtents.end());
    result->released.insert(result->released.end(), fork.newExtents.begin(), fork.newExtents.end());
  }
  if (err = volume.MarkInUse(); err != kNoErr) return err;
  for (const ForkPlan& fork : forks) {
    if (err = CopyFork(volume, fork, buffers); err != kNoErr) return err;
  }
  std::vector<BuilderExtent> allNew;
  for (const ForkPlan& fork : forks) allNew.insert(allNew.end(), fork.newExtents.begin(), fork.newExtents.end());
  if (err = volume.CommitAllocation(allNew); err != kNoErr) return err;

  // Overflow records first, the file's record last: until it is replaced the file reads its old
  // blocks, which hold the same bytes.
  const size_t perRecord = volume.ExtentsPerRecord();
  BTreeAbstractClass* extentsTree = volume.Extents();
  for (ForkPlan& fork : forks) {
    for (const OverflowExtentRecord& overflow : OverflowRecords(fork.newExtents, perRecord)) {
      uint8_t extentKey[hfskey::kPlusExtKeySize];
      volume.MakeExtentKey(cnid, fork.forkType, overflow.startBlock, extentKey);
      uint8_t data[hfsplusext::kRecordSize] = {};
      StoreBuilderExtents(plus, overflow.extents, data);
      const uint16_t dataSize = uint16_t(plus ? hfsplusext::kRecordSize : hfsext::kRecordSize);
      const bool existed = std::find(fork.oldOverflowStarts.begin(), fork.oldOverflowStarts.end(),
                                     overflow.startBlock) != fork.oldOverflowStarts.end();
      err = existed ? extentsTree->ReplaceRecord(extentKey, 0, data, dataSize, nullptr)
                    : extentsTree->InsertRecord(extentKey, data, dataSize, nullptr);
      if (err != kNoErr) return err;
    }
    BuilderExtent first[8] = {};
    for (size_t i = 0; i < perRecord && i < fork.newExtents.size(); ++i) first[i] = fork.newExtents[i];
    StoreBuilderExtents(plus, first, record + fork.extentsOffset);
  }
  if (err = volume.Catalog()->ReplaceRecord(key, 0, record, size, nullptr); err != kNoErr) return err;
  // Old overflow records the new layout does not use.
  for (ForkPlan& fork : forks) {
    const std::vector<OverflowExtentRecord> kept = OverflowRecords(fork.newExtents, perRecord);
    for (uint32_t start : fork.oldOverflowStarts) {
      if (std::any_of(kept.begin(), kept.end(), [&](const OverflowExtentRecord& r) { return r.startBlock == start; }))
        continue;
      uint8_t extentKey[hfskey::kPlusExtKeySize];
      volume.MakeExtentKey(cnid, fork.forkType, start, extentKey);
      if (err = extentsTree->DeleteRecord(extentKey); err != kNoErr) return err;
    }
  }
  return kNoErr;
}
