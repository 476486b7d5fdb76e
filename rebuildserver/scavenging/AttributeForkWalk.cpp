// Part of DirectoryBuilderClass: fork walks (fork-data attributes).
// The fork walk of a fork-data attribute: claims (or only tests) the 8 extents of its record,
// then the attribute's extents records found among the scavenged attribute lists by {file ID,
// blocks so far, name}, and corrects the fork's sizes from what it really holds.
#include <algorithm>
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"

namespace {

constexpr size_t kKeyFileID = 4;
constexpr size_t kKeyStartBlock = 8;
constexpr size_t kKeyNameLength = 12;
constexpr size_t kKeyName = 14;

// Whether an entry is the extents record of the attribute key that starts at startBlock.
bool IsNextExtentsRecord(const DecodedEntry& d, const uint8_t* attributeKey, uint32_t startBlock) {
  if (d.keyLength < kKeyName || d.dataLength < hfsplusattr::kExtentsRecordSize) return false;
  if (LoadU32(d.data) != hfsplusattr::kExtentsRecord) return false;
  if (LoadU32(d.key + kKeyFileID) != LoadU32(attributeKey + kKeyFileID)) return false;
  if (LoadU32(d.key + kKeyStartBlock) != startBlock) return false;
  const uint16_t units = LoadU16(attributeKey + kKeyNameLength);
  if (LoadU16(d.key + kKeyNameLength) != units || kKeyName + 2 * size_t(units) > d.keyLength) return false;
  return std::memcmp(d.key + kKeyName, attributeKey + kKeyName, 2 * size_t(units)) == 0;
}

}  // namespace

StatusCode DirectoryBuilderClass::WalkAttributeFork(const uint8_t* attributeKey, uint8_t* forkData, bool testOnly,
                                                    ForkWalkResult* result) {
  *result = {};
  QFList* lists[2] = {mScavengeResultsPtr ? mScavengeResultsPtr->mAttributeExtentRecords : nullptr,
                      mScavengeResultsPtr ? mScavengeResultsPtr->mSalvagedAttributeExtentRecords : nullptr};
  const uint64_t limit = MaxForkBlocks();
  // Each extents record adds blocks, and no walk uses more records than the lists hold.
  uint64_t budget = uint64_t(lists[0] ? lists[0]->Count() : 0) + (lists[1] ? lists[1]->Count() : 0) + 1;
  const uint32_t blockSize = BlockSize();
  const uint64_t usableFirst = blockSize == 512 ? 3 : blockSize == 1024 ? 2 : 1;
  const uint64_t tail = blockSize == 512 ? 2 : 1;
  const uint64_t usableEnd = TotalBlocks() > tail ? TotalBlocks() - tail : 0;

  BuilderExtent record[8];
  LoadBuilderExtents(true, forkData + hfsplusfork::kExtents, record);
  // A damaged count of the first record's extents is told by the fork's sizes, or by the
  // start of its first extents record; an impossible extent past that end is dropped.
  if (const uint64_t wanted = HFSPlusForkBlocks(forkData); wanted != 0) {
    size_t used = 0;
    while (used < 8 && record[used].blockCount != 0) ++used;
    // A full record ends where the attribute's first extents record starts.
    uint64_t end = wanted;
    for (QFList* list : lists) {
      if (!list || used != 8) continue;
      QFListIterator it(list);
      for (void* entry = it.First(); entry; entry = it.Next()) {
        DecodedEntry d;
        if (DecodeEntry(entry, &d) != kNoErr || d.keyLength < kKeyName) continue;
        const uint32_t start = LoadU32(d.key + kKeyStartBlock);
        if (start != 0 && start < end && IsNextExtentsRecord(d, attributeKey, start)) end = start;
      }
    }
    StatusCode status = kNoErr;
    const std::vector<BuilderExtent> none;
    if (DropImpossibleExtentsPastEnd(record, 8, &used, 0, end, none) || TellExtentCount(record, used, 0, end, &status))
      result->repaired = true;
    if (status != kNoErr) return status;
  }
  uint64_t blocks = 0;
  bool first = true;
  while (true) {
    const uint64_t recordStart = blocks;
    bool ended = false, bad = false, beyond = false;
    for (size_t i = 0; i < 8 && record[i].blockCount != 0; ++i) {
      if (record[i].startBlock < usableFirst || record[i].startBlock >= usableEnd) {
        bad = true;
        break;
      }
    }
    if (StatusCode status =
            ClaimExtentRecord(record, 8, limit, testOnly, false, &blocks, &result->overlap, &bad, &beyond, &ended);
        status != kNoErr)
      return status;
    result->bad |= bad;
    result->beyond |= beyond;
    if (first) {
      StoreBuilderExtents(true, record, forkData + hfsplusfork::kExtents);
    } else if (!testOnly) {
      uint8_t key[kAttributeKeyRoom] = {};
      std::memcpy(key, attributeKey, std::min<size_t>(size_t(LoadU16(attributeKey)) + 2, sizeof key));
      StoreU32(key + kKeyStartBlock, uint32_t(recordStart));
      uint8_t data[hfsplusattr::kExtentsRecordSize] = {};
      StoreU32(data, hfsplusattr::kExtentsRecord);
      StoreBuilderExtents(true, record, data + hfsplusattr::kExtents);
      StatusCode status = mAttributesTree.InsertRecord(key, data, sizeof data, nullptr);
      if (status != kNoErr && status != kBTDuplicateRecordErr) return status;
    }
    first = false;
    if (ended || bad || beyond || blocks == recordStart || blocks > 0xFFFFFFFFu) break;
    if (budget-- == 0) break;

    // The next extents record of this attribute, trusted list first.
    void* found = nullptr;
    QFList* foundIn = nullptr;
    for (QFList* list : lists) {
      if (!list || found) continue;
      QFListIterator it(list);
      for (void* entry = it.First(); entry; entry = it.Next()) {
        DecodedEntry d;
        if (DecodeEntry(entry, &d) != kNoErr || !IsNextExtentsRecord(d, attributeKey, uint32_t(blocks))) continue;
        LoadBuilderExtents(true, d.data + hfsplusattr::kExtents, record);
        found = entry;
        foundIn = list;
        break;
      }
    }
    if (!found) break;
    if (!testOnly) {
      if (foundIn->RemoveItem(found) != 0) foundIn->PoolFree(found);
      ProgressAddSteps(1);
    }
  }
  result->blocks = blocks;

  const uint64_t b = blockSize ? blockSize : 1;
  if (blocks != LoadU32(forkData + hfsplusfork::kTotalBlocks)) {
    StoreU32(forkData + hfsplusfork::kTotalBlocks, uint32_t(std::min<uint64_t>(blocks, 0xFFFFFFFFu)));
    result->sizeChanged = true;
  }
  if (blocks * b < LoadU64(forkData + hfsplusfork::kLogicalSize)) {
    StoreU64(forkData + hfsplusfork::kLogicalSize, blocks * b);
    result->logicalCut = true;
  }
  return kNoErr;
}
