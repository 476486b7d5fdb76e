// Part of CatNodeScavengerClass: record scores and type guesses.
// Scores of damaged catalog records: how well host-order bytes fit each record type, and the
// guess of a record's type, key size and data at a place in a node's raw bytes.
#include <cstring>

#include "CatNodeScavengerClass.h"
#include "CatalogPlausibility.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"

namespace {

// The largest data tried is an HFS Plus thread with a 255-unit name; folder and file records are
// all shorter.
constexpr uint32_t kMaxGuessedDataBytes = 520;

// One record type to try, with the fewest data bytes it can have and whether it is a thread, which
// decides the key size it may follow.
struct TypeTry {
  int16_t type;
  uint32_t minimum;
  bool thread;
};

// The order counts: on equal scores the earlier type stays unless the later one matches the stored
// type. GuessRecordAt walks exactly four entries, so both tables must keep that length.
constexpr TypeTry kPlusTypes[] = {{hfspluscat::kFolderRecord, 88, false},
                                  {hfspluscat::kFileRecord, 248, false},
                                  {hfspluscat::kFolderThreadRecord, 12, true},
                                  {hfspluscat::kFileThreadRecord, 12, true}};
constexpr TypeTry kHFSTypes[] = {{int16_t(hfscat::kFolderRecord), 70, false},
                                 {int16_t(hfscat::kFileRecord), 102, false},
                                 {int16_t(hfscat::kFolderThreadRecord), 46, true},
                                 {int16_t(hfscat::kFileThreadRecord), 46, true}};

// A later date earns its point only if it is plausible itself and not before the creation date.
bool DateAfter(uint32_t later, uint32_t create) { return IsPlausibleCatalogDate(later, false) && later >= create; }

}  // namespace

// Adds points for each field that fits the type, on host-order data. A perfect record of any type
// in either format scores 10, which is what lets GuessRecordAt compare types with each other; new
// or changed points should keep that total. Data too short for the type scores 0.
int32_t CatNodeScavengerClass::ScoreRecord(int16_t type, const uint8_t* d, uint32_t length) const {
  if (mHFSPlus) {
    switch (type) {
      case hfspluscat::kFolderRecord: {
        if (length < hfspluscat::kFolderRecordSize) return 0;
        int32_t score = 0;
        const uint32_t create = LoadU32(d + hfspluscat::kCreateDate);
        if (int16_t(LoadU16(d)) == type) score += 3;
        if (!IsBadCatalogID(LoadU32(d + hfspluscat::kFolderID), true)) score += 1;
        if (IsPlausibleCatalogDate(create, true)) score += 2;
        // Only bits 2 to 6 may be set in a folder's flags.
        if ((LoadU16(d + hfspluscat::kFlags) & ~0x007Cu) == 0) score += 1;
        if (LoadU32(d + hfspluscat::kFolderValence) < 262145) score += 1;
        if (DateAfter(LoadU32(d + hfspluscat::kCreateDate + 4), create)) score += 2;
        return score;
      }
      case hfspluscat::kFileRecord: {
        if (length < hfspluscat::kFileRecordSize) return 0;
        int32_t score = 0;
        const uint32_t create = LoadU32(d + hfspluscat::kCreateDate);
        if (int16_t(LoadU16(d)) == type) score += 2;
        // Only bits 0 to 3 and bit 5 may be set in a file's flags.
        if ((LoadU16(d + hfspluscat::kFlags) & ~0x002Fu) == 0) score += 1;
        for (size_t forkAt : {hfspluscat::kDataFork, hfspluscat::kResourceFork}) {
          const uint8_t* fork = d + forkAt;
          const uint64_t logical = LoadU64(fork + hfsplusfork::kLogicalSize);
          // The product is taken in 64 bits, as 2097152 blocks of 4096 bytes already exceed 32
          // bits.
          const uint64_t physical = uint64_t(LoadU32(fork + hfsplusfork::kTotalBlocks)) * mAllocationBlockSize;
          if (logical <= physical) score += 1;
          uint32_t starts[8], counts[8];
          for (int e = 0; e < 8; ++e) {
            starts[e] = LoadU32(fork + hfsplusfork::kExtents + 8 * e);
            counts[e] = LoadU32(fork + hfsplusfork::kExtents + 8 * e + 4);
          }
          // Each fork can earn two points. An empty one earns both, since a logical size of 0 fits
          // and ExtentsPlausible accepts a physical size of 0 at once.
          if (ExtentsPlausible(starts, counts, 8, mVolumeBlockCount, mAllocationBlockSize, physical)) score += 1;
        }
        if (!IsBadCatalogID(LoadU32(d + hfspluscat::kFileID), true)) score += 1;
        if (IsPlausibleCatalogDate(create, true)) score += 1;
        if (DateAfter(LoadU32(d + hfspluscat::kCreateDate + 4), create)) score += 1;
        return score;
      }
      case hfspluscat::kFolderThreadRecord:
      case hfspluscat::kFileThreadRecord: {
        if (length < 12) return 0;
        const uint32_t nameLength = LoadU16(d + hfspluscat::kThreadNameLength);
        // A name that is empty, too long or runs past the data rules the type out altogether, and
        // this keeps the colon search inside the data.
        if (nameLength < 1 || nameLength > 255 || hfspluscat::kThreadName + 2 * nameLength > length) return 0;
        int32_t score = 0;
        if (int16_t(LoadU16(d)) == type) score += 4;
        if (!IsBadCatalogID(LoadU32(d + hfspluscat::kThreadParentID), true)) score += 2;
        bool colon = false;
        for (uint32_t i = 0; i < nameLength; ++i)
          if (LoadU16(d + hfspluscat::kThreadName + 2 * i) == 0x003A) colon = true;
        // A colon costs one point but does not rule the thread out.
        score += colon ? 3 : 4;
        return score;
      }
      default:
        return 0;
    }
  }
  switch (uint16_t(type)) {
    case hfscat::kFolderRecord: {
      if (length < hfscat::kFolderRecordSize) return 0;
      int32_t score = 0;
      const uint32_t create = LoadU32(d + hfscat::kFolderCreateDate);
      if (LoadU16(d) == uint16_t(type)) score += 3;
      bool reservedZero = true;
      // The folder record ends in 16 reserved bytes, from offset 54 to 70, and they share a single
      // point.
      for (int w = 0; w < 4; ++w)
        if (LoadU32(d + 54 + 4 * w) != 0) reservedZero = false;
      if (reservedZero) score += 1;
      if (!IsBadCatalogID(LoadU32(d + hfscat::kFolderID), true)) score += 1;
      if (LoadU16(d + hfscat::kFolderValence) < 0x8000) score += 1;
      if (IsPlausibleCatalogDate(create, true)) score += 2;
      if (DateAfter(LoadU32(d + hfscat::kFolderCreateDate + 4), create)) score += 2;
      return score;
    }
    case hfscat::kFileRecord: {
      if (length < hfscat::kFileRecordSize) return 0;
      int32_t score = 0;
      const uint32_t create = LoadU32(d + hfscat::kFileCreateDate);
      if (LoadU16(d) == uint16_t(type)) score += 2;
      if (LoadU16(d + hfscat::kDataStartBlock) == 0 && LoadU16(d + hfscat::kRsrcStartBlock) == 0 &&
          LoadU32(d + hfscat::kFileReserved) == 0)
        score += 1;
      const uint32_t dataPhysical = LoadU32(d + hfscat::kDataPhysicalLength);
      const uint32_t rsrcPhysical = LoadU32(d + hfscat::kRsrcPhysicalLength);
      if (dataPhysical >= LoadU32(d + hfscat::kDataLogicalLength)) score += 1;
      if (rsrcPhysical >= LoadU32(d + hfscat::kRsrcLogicalLength)) score += 1;
      for (auto [at, physical] : {std::pair<size_t, uint32_t>{hfscat::kDataExtents, dataPhysical},
                                  std::pair<size_t, uint32_t>{hfscat::kRsrcExtents, rsrcPhysical}}) {
        uint32_t starts[3], counts[3];
        // HFS extents are pairs of 16-bit numbers, widened here so that both formats share
        // ExtentsPlausible.
        for (int e = 0; e < 3; ++e) {
          starts[e] = LoadU16(d + at + 4 * e);
          counts[e] = LoadU16(d + at + 4 * e + 2);
        }
        if (ExtentsPlausible(starts, counts, 3, mVolumeBlockCount, mAllocationBlockSize, physical)) score += 1;
      }
      if (!IsBadCatalogID(LoadU32(d + hfscat::kFileNumber), true)) score += 1;
      if (IsPlausibleCatalogDate(create, true)) score += 1;
      if (DateAfter(LoadU32(d + hfscat::kFileCreateDate + 4), create)) score += 1;
      return score;
    }
    case hfscat::kFolderThreadRecord:
    case hfscat::kFileThreadRecord: {
      if (length < hfscat::kThreadRecordSize) return 0;
      int32_t score = 0;
      if (LoadU16(d) == uint16_t(type)) score += 4;
      // The eight bytes between the type and the parent ID are reserved and should be zero.
      if (LoadU32(d + 2) == 0 && LoadU32(d + 6) == 0) score += 1;
      if (!IsBadCatalogID(LoadU32(d + hfscat::kThreadParentID), true)) score += 2;
      const uint32_t nameLength = d[hfscat::kThreadName];
      // The HFS thread has a fixed size, so a bad name length forfeits only the name's points, and
      // the rest can still earn 7. The limit of 31 also bounds the search below.
      if (nameLength >= 1 && nameLength <= 31) {
        bool colon = false;
        for (uint32_t i = 0; i < nameLength; ++i)
          if (d[hfscat::kThreadName + 1 + i] == ':') colon = true;
        score += colon ? 2 : 3;
      }
      return score;
    }
    default:
      return 0;
  }
}

// Tries the four types of the volume's format at one key size and returns the best-scoring one,
// with its data position counted from bytes. A score of 0 means that nothing fitted.
CatalogRecordGuess CatNodeScavengerClass::GuessRecordAt(const uint8_t* bytes, uint32_t keySize, uint32_t room) const {
  CatalogRecordGuess best;
  const TypeTry* types = mHFSPlus ? kPlusTypes : kHFSTypes;
  uint32_t ks = keySize;
  const uint32_t minKey = 8;
  const uint32_t maxKey = mHFSPlus ? 518 : 38;
  for (int t = 0; t < 4; ++t) {
    const TypeTry& tried = types[t];
    // With the minimum below the room, the subtraction in the next step cannot wrap.
    if (ks >= room || tried.minimum >= room) continue;
    // With no key size given, the data is taken to end where the room ends: 110 bytes tried as an
    // HFS Plus folder of 88 leave a key of 22.
    if (ks == 0) ks = tried.thread ? minKey : room - tried.minimum;
    if (ks < minKey || ks > maxKey) continue;
    // An 8-byte key is tried only as a thread, and a longer one only as a folder or file.
    if (tried.thread ? ks != minKey : ks == minKey) continue;
    if (ks >= room || room - ks < tried.minimum) continue;
    // The copy is bounded by the room left in the node as well as by the largest record.
    const uint32_t copied = std::min(kMaxGuessedDataBytes, room - ks);
    // The buffer starts zeroed, so whatever lies past a short copy reads as zero and not as stale
    // bytes.
    uint8_t data[kMaxGuessedDataBytes] = {};
    std::memcpy(data, bytes + ks, copied);
    const StatusCode swapped = mHFSPlus ? SwapHFSPlusCatalogRecord(tried.type, data, copied, kSwapDiskToHost)
                                        : SwapHFSCatalogRecord(uint16_t(tried.type), data, copied, kSwapDiskToHost);
    const int32_t score = swapped == kNoErr ? ScoreRecord(tried.type, data, copied) : 0;
    const bool typeMatches = int16_t(LoadU16(data)) == tried.type;
    // Folder and file threads share one layout, so a damaged type leaves them level. An HFS Plus
    // thread then scores 2 + 4 = 6 both ways, and the folder thread, tried first, stays.
    if (score > best.score || (score == best.score && score != 0 && typeMatches)) {
      best.score = score;
      best.type = tried.type;
      best.dataPosition = ks;
      if (mHFSPlus && tried.thread) {
        const uint32_t nameLength = LoadU16(data + hfspluscat::kThreadNameLength);
        // An HFS Plus thread is only as long as its name makes it, so its size comes from the name
        // length and not from the table.
        best.dataSize = (nameLength == 0 || nameLength > 255) ? 12 : hfspluscat::kThreadName + 2 * nameLength;
      } else {
        best.dataSize = tried.minimum;
      }
    }
  }
  if (best.dataPosition + best.dataSize > room) best.score = 0;
  return best;
}
