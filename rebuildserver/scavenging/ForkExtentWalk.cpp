// Part of DirectoryBuilderClass: fork walks.
// The fork walk: claims (or only tests) every extent of a file's fork in the new bitmap,
// following its overflow records through the scavenged extents lists and moving them into
// the working extents tree, then corrects the fork's sizes from what it really holds.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "DirectoryBuilderClass.h"
#include "ExtentEntryFinders.h"
#include "ExtentRecordRules.h"
#include "SalvagedRecords.h"
#include "ScavengeResults.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/ExtentKey.h"

namespace {

constexpr uint8_t kResourceForkType = 0xFF;
constexpr uint64_t kLargeResourceForkBytes = uint64_t(1) << 24;
constexpr uint32_t kFirstUserCNID = 16;

// True when every byte of a fork's first extent record is zero. The walk of such a fork
// claims nothing, reads no overflow record, finds nothing wrong and writes the same zeros
// back: the fork holds no block.
bool HoldsNoExtent(const uint8_t* extents, size_t bytes) {
  uint8_t any = 0;
  for (size_t i = 0; i < bytes; ++i) any |= extents[i];
  return any == 0;
}

// One overflow record of the fork being walked, as the scavenged lists hold it.
struct ForkRecord {
  void* entry = nullptr;
  bool fromSalvaged = false;
  uint64_t keyStart = 0;
  bool trimmed = false;    // cut by the scavenger at a bad extent
  bool startLost = false;  // its key's start block lay past the volume's end
  bool forkLost = false;   // its key's fork type was damaged
  // Only placed where its blocks fit exactly, never found by its key alone.
  bool KeyUnsure() const { return startLost || forkLost; }
  uint64_t blocks = 0;   // the sum of its counts
  BuilderExtent extents[8] = {};
  bool used = false;  // walked already
};

// The overflow records of one fork: those of list first, then of salvagedList, so that of two
// records with the same key the first one found wins as it does on look-up by key. 0, or
// kBuilderMalformedEntry when an entry cannot be read, kMemFullErr without memory.
StatusCode GatherForkRecords(QFList* list, QFList* salvagedList, bool hfsPlus, uint32_t fileID, uint8_t forkType,
                             std::vector<ForkRecord>* out) {
  const uint32_t keySize = hfsPlus ? hfskey::kPlusExtKeySize : hfskey::kHFSExtKeySize;
  const uint32_t dataSize = hfsPlus ? 64 : 12;
  const size_t perRecord = hfsPlus ? 8 : 3;
  QFList* lists[2] = {list, salvagedList};
  try {
    for (int which = 0; which < 2; ++which) {
      QFListIterator it(lists[which]);
      for (void* entry = it.First(); entry != nullptr; entry = it.Next()) {
        ScavengedRecordView view;
        if (!ReadScavengedEntry(entry, &view)) return kBuilderMalformedEntry;
        if (view.keyLength < keySize || view.dataLength < dataSize) continue;
        const uint32_t id = LoadU32(view.key + (hfsPlus ? hfskey::kPlusExtFileID : hfskey::kHFSExtFileID));
        const uint8_t type = view.key[hfsPlus ? hfskey::kPlusExtForkType : hfskey::kHFSExtForkType];
        const bool forkLost = (view.repairFlags & kExtentKeyForkLostFlag) != 0;
        if (id != fileID || (type != forkType && !forkLost)) continue;
        ForkRecord record;
        record.entry = entry;
        record.fromSalvaged = which == 1;
        record.keyStart =
            hfsPlus ? LoadU32(view.key + hfskey::kPlusExtStartBlock) : LoadU16(view.key + hfskey::kHFSExtStartBlock);
        record.trimmed = (view.repairFlags & kExtentsTrimmedFlag) != 0;
        record.startLost = (view.repairFlags & kExtentKeyStartLostFlag) != 0;
        record.forkLost = forkLost;
        LoadBuilderExtents(hfsPlus, view.data, record.extents);
        for (size_t i = 0; i < perRecord && record.extents[i].blockCount != 0; ++i)
          record.blocks += record.extents[i].blockCount;
        out->push_back(record);
      }
    }
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  return kNoErr;
}

bool ExtentsOverlap(const BuilderExtent& a, const BuilderExtent& b) {
  return a.blockCount != 0 && b.blockCount != 0 && uint64_t(a.startBlock) < uint64_t(b.startBlock) + b.blockCount &&
         uint64_t(b.startBlock) < uint64_t(a.startBlock) + a.blockCount;
}

// The extents of one fork known to the walk: those walked already, the record at hand and the
// fork's records not walked yet. Sound forks never share a block with themselves, so an extent
// that does is the evidence of a damaged count.
class ForkExtentSet {
 public:
  ForkExtentSet(const std::vector<BuilderExtent>& walked, const BuilderExtent* record, size_t perRecord,
                const std::vector<ForkRecord>& later, size_t laterPerRecord)
      : mWalked(walked), mRecord(record), mPerRecord(perRecord), mLater(later), mLaterPerRecord(laterPerRecord) {}

  bool OverlapsWalked(const BuilderExtent& extent) const {
    for (const BuilderExtent& e : mWalked)
      if (ExtentsOverlap(extent, e)) return true;
    return false;
  }

  // True when `extent`, standing in for the record's extent `index`, shares a block with any
  // other extent of the fork.
  bool Overlaps(const BuilderExtent& extent, size_t index) const {
    if (OverlapsWalked(extent)) return true;
    for (size_t i = 0; i < mPerRecord; ++i)
      if (i != index && ExtentsOverlap(extent, mRecord[i])) return true;
    for (const ForkRecord& r : mLater) {
      if (r.used) continue;
      for (size_t i = 0; i < mLaterPerRecord && r.extents[i].blockCount != 0; ++i)
        if (ExtentsOverlap(extent, r.extents[i])) return true;
    }
    return false;
  }

 private:
  const std::vector<BuilderExtent>& mWalked;
  const BuilderExtent* mRecord;
  size_t mPerRecord;
  const std::vector<ForkRecord>& mLater;
  size_t mLaterPerRecord;
};

// The blocks a fork's extent may lie in, [*first, *end): on HFS Plus not the volume's first
// blocks (boot blocks and header) nor its last (the alternate header).
void UsableBlocks(bool hfsPlus, uint32_t blockSize, uint64_t totalBlocks, uint64_t* first, uint64_t* end) {
  *first = 0;
  *end = totalBlocks;
  if (!hfsPlus) return;
  *first = blockSize == 512 ? 3 : blockSize == 1024 ? 2 : 1;
  const uint64_t tail = blockSize == 512 ? 2 : 1;
  *end = totalBlocks > tail ? totalBlocks - tail : 0;
}

// The smallest key start above `after` among the fork's records not walked yet whose start is
// known; false when there is none.
bool NextRecordStart(const std::vector<ForkRecord>& records, uint64_t after, uint64_t* start) {
  bool found = false;
  for (const ForkRecord& r : records) {
    if (r.used || r.KeyUnsure() || r.keyStart <= after || (found && r.keyStart >= *start)) continue;
    *start = r.keyStart;
    found = true;
  }
  return found;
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

uint64_t DirectoryBuilderClass::HFSForkBlocks(const uint8_t* physicalEOF, const uint8_t* logicalEOF) const {
  const uint64_t blockSize = BlockSize();
  if (blockSize == 0 || !logicalEOF) return 0;
  const uint64_t physical = LoadU32(physicalEOF), logical = LoadU32(logicalEOF);
  // As for HFS Plus: only a physical size that holds the logical one, and not a block more.
  if (physical % blockSize != 0 || logical > physical || logical + blockSize <= physical) return 0;
  return physical / blockSize;
}

bool DirectoryBuilderClass::TellExtentCount(BuilderExtent* record, size_t used, uint64_t recordStart, uint64_t end,
                                            StatusCode* status) {
  *status = kNoErr;
  uint64_t counted = 0;
  for (size_t i = 0; i < used; ++i) counted += record[i].blockCount;
  if (used == 0 || end <= recordStart || recordStart + counted == end) return false;
  const uint64_t wanted = end - recordStart;
  const std::vector<BuilderExtent> none;
  const std::vector<ForkRecord> noRecords;
  const ForkExtentSet fork(none, record, used, noRecords, 8);
  size_t candidate = used;
  uint32_t candidateCount = 0;
  size_t candidates = 0;
  for (size_t i = 0; i < used; ++i) {
    const uint64_t others = counted - record[i].blockCount;
    if (others >= wanted || wanted - others > 0xFFFFFFFFu) continue;
    BuilderExtent guess{record[i].startBlock, uint32_t(wanted - others)};
    if (fork.Overlaps(guess, i)) continue;
    uint64_t blocks = 0;
    bool overlap = false, outOfRange = false, cut = false;
    if (*status = ClaimExtent(&guess, MaxForkBlocks(), true, false, &blocks, &overlap, &outOfRange, &cut);
        *status != kNoErr)
      return false;
    if (overlap || outOfRange || cut) continue;
    candidate = i;
    candidateCount = guess.blockCount;
    ++candidates;
  }
  if (candidates != 1) return false;
  record[candidate].blockCount = candidateCount;
  return true;
}

bool DirectoryBuilderClass::DropImpossibleExtentsPastEnd(BuilderExtent* record, size_t perRecord, size_t* used,
                                                        uint64_t recordStart, uint64_t end,
                                                        const std::vector<BuilderExtent>& walked) const {
  if (end <= recordStart) return false;
  size_t cover = 0;
  uint64_t held = recordStart;
  while (cover < *used && held < end) held += record[cover++].blockCount;
  if (held != end || cover == *used) return false;
  uint64_t usableFirst = 0, usableEnd = 0;
  UsableBlocks(mIsHFSPlus, BlockSize(), TotalBlocks(), &usableFirst, &usableEnd);
  const std::vector<ForkRecord> none;
  const ForkExtentSet fork(walked, record, cover, none, perRecord);
  bool impossible = false;
  for (size_t i = cover; i < *used && !impossible; ++i) {
    const BuilderExtent& e = record[i];
    impossible = e.startBlock < usableFirst || uint64_t(e.startBlock) + e.blockCount > usableEnd ||
                 fork.Overlaps(e, perRecord);
  }
  if (!impossible) return false;
  for (size_t i = cover; i < perRecord; ++i) record[i] = {};
  *used = cover;
  return true;
}

StatusCode DirectoryBuilderClass::TakeEntry(QFList* list, void* entry, void* keyBuffer, void* dataBuffer,
                                            size_t keyCapacity, size_t dataCapacity, DecodedEntry* out) {
  if (StatusCode status = CopyEntry(entry, keyBuffer, dataBuffer, keyCapacity, dataCapacity, out); status != kNoErr)
    return status;
  if (list && list->RemoveItem(entry) != 0) list->PoolFree(entry);
  ProgressAddSteps(1);
  return kNoErr;
}

StatusCode DirectoryBuilderClass::WalkForkExtents(uint32_t originalID, uint32_t newID, int64_t forkBlockLimit,
                                                  uint8_t forkType, BuilderExtent* firstRecord, bool testOnly,
                                                  ForkWalkResult* result, uint64_t blocksWanted) {
  const bool hfsPlus = mIsHFSPlus;
  const size_t perRecord = hfsPlus ? 8 : 3;
  const uint64_t limit = forkBlockLimit < 0 ? MaxForkBlocks() : uint64_t(forkBlockLimit);
  const uint64_t maxCount = hfsPlus ? 0xFFFFFFFFu : 0xFFFFu;
  QFList* list = mScavengeResultsPtr ? mScavengeResultsPtr->mExtentRecords : nullptr;
  QFList* salvaged = mScavengeResultsPtr ? mScavengeResultsPtr->mSalvagedExtentRecords : nullptr;

  uint64_t blocks = 0;
  BuilderExtent record[8];
  std::memcpy(record, firstRecord, sizeof record);
  bool first = true;
  // The usable range: the claim zeroes an extent outside it without flagging it, while a fork
  // that holds one counts as damaged there.
  uint64_t usableFirst = 0, usableEnd = 0;
  UsableBlocks(hfsPlus, BlockSize(), TotalBlocks(), &usableFirst, &usableEnd);
  // The fork's overflow records, gathered once the walk needs them: every record is walked at
  // most once, so the walk ends on any lists.
  std::vector<ForkRecord> records;
  bool gathered = false;
  auto gather = [&]() -> StatusCode {
    if (gathered) return kNoErr;
    gathered = true;
    return GatherForkRecords(list, salvaged, hfsPlus, originalID, forkType, &records);
  };
  std::vector<BuilderExtent> walked;
  // Set for an overflow record the scavenger cut short at a bad extent: the fork ends early
  // there and counts as damaged, unless the count it lost is told by the fork's other records.
  bool trimmedRecord = false;
  while (true) {
    const uint64_t recordStart = blocks;
    bool ended = false, bad = false, beyond = false;
    // The extents in use: up to the first without a count, or in a trimmed record up to the
    // first empty one (an extent kept by its start alone may come before sound ones).
    size_t used = 0;
    uint64_t counted = 0;
    while (used < perRecord &&
           (record[used].blockCount != 0 || (trimmedRecord && record[used].startBlock != 0))) {
      counted += record[used].blockCount;
      ++used;
    }
    const bool full = used == perRecord;
    if (full || trimmedRecord) {
      if (StatusCode status = gather(); status != kNoErr) return status;
    }
    try {
      if (trimmedRecord) {
        // An extent kept by its start alone takes the blocks between the record's start and the
        // fork's next record, or the end of the fork when no later record exists; the other
        // extents must hold their places.
        size_t unknown = 0;
        while (unknown < used && record[unknown].blockCount != 0) ++unknown;
        bool told = false;
        if (unknown < used && record[unknown].startBlock != 0) {
          const uint64_t known = recordStart + counted;
          uint64_t end = 0;
          const bool later = NextRecordStart(records, recordStart, &end);
          if (!later) end = blocksWanted;
          if (later && blocksWanted != 0 && end >= blocksWanted) end = 0;
          if (end > known && end - known <= maxCount) {
            BuilderExtent guess{record[unknown].startBlock, uint32_t(end - known)};
            const ForkExtentSet fork(walked, record, perRecord, records, perRecord);
            if (guess.startBlock >= usableFirst && guess.startBlock + uint64_t(guess.blockCount) <= usableEnd &&
                !fork.Overlaps(guess, unknown)) {
              record[unknown] = guess;
              counted += guess.blockCount;
              told = true;
              result->repaired = true;
            }
          }
        }
        bad = !told;
      } else if (used != 0 && blocksWanted != 0 &&
                 DropImpossibleExtentsPastEnd(record, perRecord, &used, recordStart, blocksWanted, walked)) {
        counted = blocksWanted - recordStart;
        result->repaired = true;
      } else if (used != 0) {
        // A count damaged to a value that still fits the volume makes the record hold more
        // blocks than lie between its start and the next record's (or the fork's end), and its
        // extent run over the fork's own other extents. When exactly one extent shares blocks
        // with the rest of the fork and giving up the surplus makes it share none, the surplus
        // was the damage; otherwise the fork ends before the first extent that shares blocks.
        uint64_t end = 0;
        bool anchored = false, follows = false;
        if (full) {
          for (const ForkRecord& r : records)
            follows = follows || (!r.used && !r.KeyUnsure() && r.keyStart == recordStart + counted);
          anchored = !follows && NextRecordStart(records, recordStart, &end);
        }
        if (!follows && !anchored && blocksWanted != 0) {
          end = blocksWanted;
          anchored = true;
        }
        if (!follows && anchored && end > recordStart && recordStart + counted > end) {
          const uint64_t surplus = recordStart + counted - end;
          const ForkExtentSet fork(walked, record, used, records, perRecord);
          size_t firstShared = used;
          for (size_t i = 0; i < used && firstShared == used; ++i)
            if (fork.Overlaps(record[i], i)) firstShared = i;
          size_t candidate = used;
          size_t candidates = 0;
          for (size_t i = firstShared; i < used; ++i) {
            if (record[i].blockCount <= surplus || !fork.Overlaps(record[i], i)) continue;
            const BuilderExtent cut{record[i].startBlock, uint32_t(record[i].blockCount - surplus)};
            if (fork.Overlaps(cut, i)) continue;
            candidate = i;
            ++candidates;
          }
          if (candidates == 1) {
            record[candidate].blockCount -= uint32_t(surplus);
            counted -= surplus;
            result->repaired = true;
          } else if (firstShared < used) {
            for (size_t i = firstShared; i < perRecord; ++i) record[i] = {};
            bad = true;
          }
        }
      }
    } catch (const std::bad_alloc&) {
      return kMemFullErr;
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
    try {
      for (size_t i = 0; i < perRecord && record[i].blockCount != 0; ++i) walked.push_back(record[i]);
    } catch (const std::bad_alloc&) {
      return kMemFullErr;
    }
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

    if (StatusCode status = gather(); status != kNoErr) return status;
    ForkRecord* next = nullptr;
    for (ForkRecord& r : records) {
      if (!r.used && !r.KeyUnsure() && r.keyStart == blocks) {
        next = &r;
        break;
      }
    }
    if (!next && blocksWanted > blocks) {
      // No record starts where the fork goes on: one whose key start was damaged still fits
      // there when its blocks lead exactly to the start of another of the fork's records, or to
      // the fork's end. A record that is where it belongs cannot fit a place it does not start
      // at, so one fitting record alone is the lost one. One whose fork type was damaged must
      // also start there.
      // A copy of a record walked already (same key) is a stale one, and a record that shares
      // blocks with the fork walked so far is not its next.
      size_t fits = 0;
      const ForkExtentSet fork(walked, nullptr, 0, records, perRecord);
      for (ForkRecord& r : records) {
        if (r.used || r.trimmed || r.blocks == 0 || (r.forkLost && r.keyStart != blocks)) continue;
        const uint64_t end = blocks + r.blocks;
        bool leads = end == blocksWanted, stale = false;
        for (const ForkRecord& other : records) {
          leads = leads || (&other != &r && !other.used && !other.KeyUnsure() && other.keyStart == end);
          stale = stale || (&other != &r && other.used && !r.startLost && other.keyStart == r.keyStart);
        }
        for (size_t i = 0; i < perRecord && !stale && r.extents[i].blockCount != 0; ++i)
          stale = fork.OverlapsWalked(r.extents[i]);
        if (!leads || stale) continue;
        next = &r;
        ++fits;
      }
      if (fits != 1) next = nullptr;
      if (next) result->repaired = true;
    }
    if (!next) {
      // The fork's size needs more blocks than its records place: a record is lost.
      result->missing = blocksWanted > blocks;
      break;
    }
    next->used = true;
    uint8_t keyCopy[kCatalogKeyRoom];
    uint8_t data[64] = {};
    DecodedEntry decoded;
    StatusCode status;
    if (testOnly)
      status = CopyEntry(next->entry, keyCopy, data, sizeof keyCopy, sizeof data, &decoded);
    else
      status = TakeEntry(next->fromSalvaged ? salvaged : list, next->entry, keyCopy, data, sizeof keyCopy,
                         sizeof data, &decoded);
    if (status != kNoErr) return status;
    if (decoded.dataLength < (hfsPlus ? 64 : 12)) break;
    LoadBuilderExtents(hfsPlus, data, record);
    trimmedRecord = (decoded.flags & kExtentsTrimmedFlag) != 0;
  }
  result->blocks = blocks;
  // A start block damaged to another block of the volume, its count sound, leaves nothing
  // else to see than where it points: the volume never kept a file's block in free space. A
  // file's fork (special files are the build's own) with an extent there, while another lies
  // in space in use, counts as damaged.
  if (originalID >= kFirstUserCNID && ForkLiesPartlyInFreeSpace(walked)) result->inFreeSpace = true;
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
    if (StatusCode status = WalkForkExtents(originalID, newID, forkBlockLimit, forkType, record, testOnly, result,
                                            HFSForkBlocks(physicalEOF, logicalEOF));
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
