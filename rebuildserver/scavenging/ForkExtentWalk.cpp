// Part of DirectoryBuilderClass: fork walks.
// The fork walk: claims (or only tests) every extent of a file's fork in the new bitmap,
// following its overflow records through the scavenged extents lists and moving them into
// the working extents tree, then corrects the fork's sizes from what it really holds.
#include <algorithm>
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "ExtentEntryFinders.h"
#include "ExtentRecordRules.h"
#include "ScavengeResults.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/ExtentKey.h"

namespace {

constexpr uint8_t kResourceForkType = 0xFF;
constexpr uint64_t kLargeResourceForkBytes = uint64_t(1) << 24;

// True when every byte of a fork's first extent record is zero. The walk of such a fork
// claims nothing, reads no overflow record, finds nothing wrong and writes the same zeros
// back: the fork holds no block.
bool HoldsNoExtent(const uint8_t* extents, size_t bytes) {
  uint8_t any = 0;
  for (size_t i = 0; i < bytes; ++i) any |= extents[i];
  return any == 0;
}

}  // namespace

uint64_t DirectoryBuilderClass::HFSPlusForkBlocks(const uint8_t* forkData) const {
  const uint64_t blockSize = BlockSize();
  const uint64_t blocks = LoadU32(forkData + hfsplusfork::kTotalBlocks);
  const uint64_t logical = LoadU64(forkData + hfsplusfork::kLogicalSize);
  // Only a block count that holds the logical size, and not a block more, is evidence.
  if (blockSize == 0 || blocks == 0 || blocks * blockSize < logical || (blocks - 1) * blockSize >= logical) return 0;
  return blocks;
}

StatusCode DirectoryBuilderClass::TakeEntry(QFList* list, void* entry, void* keyBuffer, void* dataBuffer,
                                            size_t keyCapacity, size_t dataCapacity, DecodedEntry* out) {
  if (StatusCode status = CopyEntry(entry, keyBuffer, dataBuffer, keyCapacity, dataCapacity, out); status != kNoErr)
    return status;
  if (list && list->RemoveItem(entry) != 0) list->PoolFree(entry);
  ProgressAddSteps(1);
  return kNoErr;
}

bool DirectoryBuilderClass::HasLaterOverflowRecord(uint32_t fileID, uint8_t forkType, uint64_t startBlock) {
  QFList* list = mScavengeResultsPtr ? mScavengeResultsPtr->mExtentRecords : nullptr;
  QFList* salvaged = mScavengeResultsPtr ? mScavengeResultsPtr->mSalvagedExtentRecords : nullptr;
  const uint64_t entries = uint64_t(list ? list->Count() : 0) + (salvaged ? salvaged->Count() : 0);
  for (uint64_t n = 1; n <= entries; ++n) {
    FoundExtentEntry found;
    if (FindExtentEntry(list, salvaged, fileID, mIsHFSPlus, uint32_t(n), &found) != kNoErr) return false;
    DecodedEntry decoded;
    if (DecodeEntry(found.entry, &decoded) != kNoErr) continue;
    if (mIsHFSPlus) {
      if (decoded.keyLength >= hfskey::kPlusExtKeySize && decoded.key[hfskey::kPlusExtForkType] == forkType &&
          LoadU32(decoded.key + hfskey::kPlusExtStartBlock) > startBlock)
        return true;
    } else if (decoded.keyLength >= hfskey::kHFSExtKeySize && decoded.key[hfskey::kHFSExtForkType] == forkType &&
               LoadU16(decoded.key + hfskey::kHFSExtStartBlock) > startBlock) {
      return true;
    }
  }
  return false;
}

StatusCode DirectoryBuilderClass::WalkForkExtents(uint32_t originalID, uint32_t newID, int64_t forkBlockLimit,
                                                  uint8_t forkType, BuilderExtent* firstRecord, bool testOnly,
                                                  ForkWalkResult* result, uint64_t blocksWanted) {
  const bool hfsPlus = mIsHFSPlus;
  const size_t perRecord = hfsPlus ? 8 : 3;
  const uint64_t limit = forkBlockLimit < 0 ? MaxForkBlocks() : uint64_t(forkBlockLimit);
  QFList* list = mScavengeResultsPtr ? mScavengeResultsPtr->mExtentRecords : nullptr;
  QFList* salvaged = mScavengeResultsPtr ? mScavengeResultsPtr->mSalvagedExtentRecords : nullptr;

  uint64_t blocks = 0;
  BuilderExtent record[8];
  std::memcpy(record, firstRecord, sizeof record);
  bool first = true;
  // Every overflow record adds blocks to the fork, so the start blocks looked up only grow;
  // the bound still ends the walk on any lists.
  uint64_t budget = uint64_t(list ? list->Count() : 0) + (salvaged ? salvaged->Count() : 0) + 1;
  // The usable range: the claim zeroes an extent outside it without flagging it, while a fork
  // that holds one counts as damaged there.
  uint64_t usableFirst = 0, usableEnd = TotalBlocks();
  if (hfsPlus) {
    const uint32_t blockSize = BlockSize();
    usableFirst = blockSize == 512 ? 3 : blockSize == 1024 ? 2 : 1;
    const uint64_t tail = blockSize == 512 ? 2 : 1;
    usableEnd = usableEnd > tail ? usableEnd - tail : 0;
  }
  // Set for an overflow record the scavenger cut short at a bad extent: the fork ends early
  // there and counts as damaged.
  bool trimmedRecord = false;
  while (true) {
    const uint64_t recordStart = blocks;
    bool ended = false, bad = trimmedRecord, beyond = false;
    if (trimmedRecord && blocksWanted != 0) {
      // The last extent kept by its start alone takes the blocks the fork still needs, unless
      // a later record of the fork shows that its count was something else.
      uint64_t counted = recordStart;
      size_t last = 0;
      while (last < perRecord && record[last].blockCount != 0) counted += record[last++].blockCount;
      const uint64_t maxCount = hfsPlus ? 0xFFFFFFFFu : 0xFFFFu;
      if (last < perRecord && record[last].startBlock != 0 && blocksWanted > counted &&
          blocksWanted - counted <= maxCount && record[last].startBlock + (blocksWanted - counted) <= usableEnd &&
          !HasLaterOverflowRecord(originalID, forkType, counted))
        record[last].blockCount = uint32_t(blocksWanted - counted);
    }
    for (size_t i = 0; i < perRecord && record[i].blockCount != 0; ++i) {
      if (record[i].startBlock < usableFirst || record[i].startBlock >= usableEnd) {
        bad = true;
        break;
      }
    }
    if (StatusCode status = ClaimExtentRecord(record, perRecord, limit, testOnly, false, &blocks, &result->overlap,
                                              &bad, &beyond, &ended);
        status != kNoErr)
      return status;
    result->bad |= bad;
    result->beyond |= beyond;
    if (first) {
      std::memcpy(firstRecord, record, sizeof record);
    } else if (!testOnly) {
      uint8_t key[12] = {};
      uint8_t data[64] = {};
      hfskey::MakeExtentKey(hfsPlus, forkType, newID, uint32_t(recordStart), key);
      StoreBuilderExtents(hfsPlus, record, data);
      uint32_t node = 0;
      StatusCode status = mExtentsTree.InsertRecord(key, data, hfsPlus ? 64 : 12, &node);
      if (status != kNoErr) return status;
      if (!mScavengeIOErrors && mOverflowCNIDBits) {
        uint32_t bit = newID & 0xFFFF;
        mOverflowCNIDBits->Data()[bit >> 3] |= uint8_t(0x80u >> (bit & 7));
      }
    }
    first = false;
    if (ended || bad || beyond || blocks == recordStart) break;
    if (!hfsPlus && blocks > 0xFFFF) break;
    if (budget-- == 0) break;

    uint8_t key[12] = {};
    hfskey::MakeExtentKey(hfsPlus, forkType, originalID, uint32_t(blocks), key);
    FoundExtentEntry found;
    StatusCode status = FindOverflowExtentsEntry(list, salvaged, key, hfsPlus, &found);
    if (status == kBTRecordNotFoundErr) break;
    if (status != kNoErr) return status;
    uint8_t keyCopy[kCatalogKeyRoom];
    uint8_t data[64] = {};
    DecodedEntry decoded;
    if (testOnly)
      status = CopyEntry(found.entry, keyCopy, data, sizeof keyCopy, sizeof data, &decoded);
    else
      status = TakeEntry(found.fromSalvaged ? salvaged : list, found.entry, keyCopy, data, sizeof keyCopy,
                         sizeof data, &decoded);
    if (status != kNoErr) return status;
    if (decoded.dataLength < (hfsPlus ? 64 : 12)) break;
    LoadBuilderExtents(hfsPlus, data, record);
    trimmedRecord = (decoded.flags & kExtentsTrimmedFlag) != 0;
  }
  result->blocks = blocks;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::CheckHFSPlusFork(uint8_t* forkData, uint32_t originalID, uint32_t newID,
                                                   int64_t forkBlockLimit, uint8_t forkType, bool testOnly,
                                                   ForkWalkResult* result) {
  if (HoldsNoExtent(forkData + hfsplusfork::kExtents, 8 * 8)) {
    result->blocks = 0;
  } else {
    BuilderExtent record[8];
    LoadBuilderExtents(true, forkData + hfsplusfork::kExtents, record);
    if (StatusCode status = WalkForkExtents(originalID, newID, forkBlockLimit, forkType, record, testOnly, result,
                                            HFSPlusForkBlocks(forkData));
        status != kNoErr)
      return status;
    StoreBuilderExtents(true, record, forkData + hfsplusfork::kExtents);
  }
  const uint64_t b = BlockSize() ? BlockSize() : 1;
  uint64_t n = result->blocks;
  uint64_t logical = LoadU64(forkData + hfsplusfork::kLogicalSize);
  if (testOnly && (result->overlap || result->bad || result->beyond)) {
    if (forkType == kResourceForkType) {
      uint64_t most = (kLargeResourceForkBytes + b - 1) / b;
      if (n > most) {
        n = most;
        result->beyond = true;
        result->largeResourceTrim = true;
      }
    }
    if (logical + b < n * b) {
      n = (logical + b - 1) / b;
      result->beyond = true;
    }
    result->blocks = n;
  }
  if (n != LoadU32(forkData + hfsplusfork::kTotalBlocks)) {
    StoreU32(forkData + hfsplusfork::kTotalBlocks, uint32_t(n));
    result->sizeChanged = true;
  }
  if (n * b < logical) {
    StoreU64(forkData + hfsplusfork::kLogicalSize, n * b);
    result->logicalCut = true;
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::CheckHFSFork(uint8_t* extentRecord, uint8_t* physicalEOF, uint8_t* logicalEOF,
                                               uint32_t originalID, uint32_t newID, int64_t forkBlockLimit,
                                               uint8_t forkType, bool testOnly, ForkWalkResult* result) {
  if (HoldsNoExtent(extentRecord, 3 * 4)) {
    result->blocks = 0;
  } else {
    BuilderExtent record[8];
    LoadBuilderExtents(false, extentRecord, record);
    const uint64_t physical = LoadU32(physicalEOF), logical = logicalEOF ? LoadU32(logicalEOF) : 0;
    const uint64_t wanted = BlockSize() && logicalEOF && physical % BlockSize() == 0 && logical <= physical &&
                                    logical + BlockSize() > physical
                                ? physical / BlockSize()
                                : 0;
    if (StatusCode status =
            WalkForkExtents(originalID, newID, forkBlockLimit, forkType, record, testOnly, result, wanted);
        status != kNoErr)
      return status;
    StoreBuilderExtents(false, record, extentRecord);
  }
  const uint64_t b = BlockSize() ? BlockSize() : 1;
  uint64_t n = result->blocks;
  if (testOnly && logicalEOF && (result->overlap || result->bad || result->beyond)) {
    uint64_t logical = LoadU32(logicalEOF);
    if (forkType == kResourceForkType) {
      uint64_t most = (kLargeResourceForkBytes + b - 1) / b;
      if (n > most) {
        n = most;
        result->beyond = true;
        result->largeResourceTrim = true;
      }
    }
    if (logical + b < n * b) {
      n = (logical + b - 1) / b;
      result->beyond = true;
    }
    result->blocks = n;
  }
  uint64_t size = std::min<uint64_t>(n * b, 0xFFFFFFFFu);
  if (size != LoadU32(physicalEOF)) {
    StoreU32(physicalEOF, uint32_t(size));
    result->sizeChanged = true;
  }
  if (logicalEOF) {
    int32_t logical = int32_t(LoadU32(logicalEOF));
    if (logical < 0 || uint64_t(logical) > size) {
      StoreU32(logicalEOF, uint32_t(size));
      result->logicalCut = true;
    }
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::CheckFileForks(uint8_t* fileRecord, uint32_t originalID, uint32_t newID,
                                                 int64_t dataLimit, int64_t resourceLimit, bool testOnly,
                                                 ForkWalkResult* data, ForkWalkResult* resource) {
  *data = {};
  *resource = {};
  StatusCode status;
  if (mIsHFSPlus) {
    status = CheckHFSPlusFork(fileRecord + hfspluscat::kDataFork, originalID, newID, dataLimit, 0, testOnly, data);
    if (status == kNoErr)
      status = CheckHFSPlusFork(fileRecord + hfspluscat::kResourceFork, originalID, newID, resourceLimit,
                                kResourceForkType, testOnly, resource);
  } else {
    status = CheckHFSFork(fileRecord + hfscat::kDataExtents, fileRecord + hfscat::kDataPhysicalLength,
                          fileRecord + hfscat::kDataLogicalLength, originalID, newID, dataLimit, 0, testOnly, data);
    if (status == kNoErr)
      status = CheckHFSFork(fileRecord + hfscat::kRsrcExtents, fileRecord + hfscat::kRsrcPhysicalLength,
                            fileRecord + hfscat::kRsrcLogicalLength, originalID, newID, resourceLimit,
                            kResourceForkType, testOnly, resource);
  }
  return status;
}
