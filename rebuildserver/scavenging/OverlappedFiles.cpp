// Part of DirectoryBuilderClass: overlapped files.
// Files that share blocks: the index of the extents that files and special files have claimed,
// the search for the partners of an overlapped file through that index, the pairs recorded
// with the file to duplicate, and the progress text that counts overlapped files.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ClaimedExtentIndex.h"
#include "DirectoryBuilderClass.h"
#include "protocol/BuilderReportItems.h"
#include "hfs/BTreeStatus.h"
#include "host/ByteCountFormat.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "core/TickCount.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"
#include "hfs/ExtentKey.h"
#include "hfs/HFSKeys.h"

namespace {

// Finds which files share allocation blocks and records them as pairs. Extents claimed by special
// files and then by ordinary files go into one index under their owner's CNID. For a suspect file
// the index yields candidate owners; ordinary files among them are read from the catalog and
// compared fork by fork, while special files and reserved areas are taken as the index gives them.
// Each pair goes through one routine that assigns the two roles, drops pairs already present, and
// drives both the report items and the progress count. The index is made on first use, special
// files first.
constexpr uint32_t kReservedAreaOwner = 0;
constexpr uint32_t kBadBlockFileID = 5;
constexpr uint32_t kAliasForkSize = 464;
constexpr uint32_t kTypeFdrp = 0x66647270;     // 'fdrp'
constexpr uint32_t kCreatorMACS = 0x4D414353;  // 'MACS'
constexpr uint32_t kOverlapProgressList = 2001;
constexpr uint32_t kOverlapProgressString = 16;
constexpr uint32_t kOverlapProgressTicks = 600;  // 10 seconds

}  // namespace

// Appends a fork's extents in file order, without clearing the output, so one list can collect
// several forks. The first record must hold 8 extents on HFS Plus and 3 on HFS. An extent of zero
// blocks ends the fork, and then no overflow record is looked up.
StatusCode DirectoryBuilderClass::ForkExtentsOf(uint32_t fileID, uint8_t forkType, const BuilderExtent* firstRecord,
                                                std::vector<BuilderExtent>* out) {
  const size_t perRecord = mIsHFSPlus ? 8 : 3;
  uint64_t blocks = 0;
  bool ended = false;
  for (size_t i = 0; i < perRecord; ++i) {
    if (firstRecord[i].blockCount == 0) {
      ended = true;
      break;
    }
    out->push_back(firstRecord[i]);
    blocks += firstRecord[i].blockCount;
  }
  // Each overflow record adds blocks, so the walk ends within the volume's block count.
  for (uint64_t records = 0; !ended && blocks > 0 && records <= TotalBlocks(); ++records) {
    // An HFS extent key holds its start block in 16 bits, so a larger count cannot be searched
    // for.
    if (!mIsHFSPlus && blocks > 0xFFFF) break;
    uint8_t key[12] = {};
    // An overflow record is keyed by the number of fork blocks that come before it. If the three
    // HFS extents hold 10, 4 and 6 blocks, the next record is searched for at block 20.
    hfskey::MakeExtentKey(mIsHFSPlus, forkType, fileID, uint32_t(blocks), key);
    uint8_t data[64] = {};
    StatusCode status = mExtentsTree.SearchRecord(key, 0, nullptr, data, sizeof data, nullptr, nullptr, nullptr);
    // A missing record is the normal end of a fork whose last record was full, not a failure.
    if (status == kBTRecordNotFoundErr) break;
    if (status != kNoErr) return status;
    const uint64_t before = blocks;
    for (size_t i = 0; i < perRecord; ++i) {
      BuilderExtent e = mIsHFSPlus ? BuilderExtent{LoadU32(data + 8 * i), LoadU32(data + 8 * i + 4)}
                                   : BuilderExtent{LoadU16(data + 4 * i), LoadU16(data + 4 * i + 2)};
      if (e.blockCount == 0) {
        ended = true;
        break;
      }
      out->push_back(e);
      blocks += e.blockCount;
    }
    if (blocks == before) break;
  }
  return kNoErr;
}

// Collects the data fork's extents and then the resource fork's in one list, so callers see the
// file as a whole and cannot tell the forks apart. On HFS only the first three slots are filled;
// the others stay zero.
StatusCode DirectoryBuilderClass::FileExtentsOf(const uint8_t* fileRecord, std::vector<BuilderExtent>* out) {
  BuilderExtent data[8] = {}, resource[8] = {};
  uint32_t id;
  if (mIsHFSPlus) {
    id = LoadU32(fileRecord + hfspluscat::kFileID);
    for (size_t i = 0; i < 8; ++i) {
      const uint8_t* d = fileRecord + hfspluscat::kDataFork + hfsplusfork::kExtents + 8 * i;
      const uint8_t* r = fileRecord + hfspluscat::kResourceFork + hfsplusfork::kExtents + 8 * i;
      data[i] = {LoadU32(d), LoadU32(d + 4)};
      resource[i] = {LoadU32(r), LoadU32(r + 4)};
    }
  } else {
    id = LoadU32(fileRecord + hfscat::kFileNumber);
    for (size_t i = 0; i < 3; ++i) {
      const uint8_t* d = fileRecord + hfscat::kDataExtents + 4 * i;
      const uint8_t* r = fileRecord + hfscat::kRsrcExtents + 4 * i;
      data[i] = {LoadU16(d), LoadU16(d + 2)};
      resource[i] = {LoadU16(r), LoadU16(r + 2)};
    }
  }
  if (StatusCode status = ForkExtentsOf(id, 0, data, out); status != kNoErr) return status;
  return ForkExtentsOf(id, 0xFF, resource, out);
}

StatusCode DirectoryBuilderClass::IndexClaimedFile(const uint8_t* fileRecord) {
  // The special files must go in before the first ordinary file: afterwards the index exists, and
  // neither this method nor FindOverlapPartners would add them.
  if (!mClaimedExtentIndex) {
    if (StatusCode status = IndexSpecialFiles(); status != kNoErr) return status;
  }
  // A member serves as the work list so that its storage is reused from file to file; it has to be
  // cleared because FileExtentsOf appends.
  std::vector<BuilderExtent>& extents = mClaimedFileExtents;
  extents.clear();
  if (StatusCode status = FileExtentsOf(fileRecord, &extents); status != kNoErr) return status;
  const uint32_t id = RecordCNID(fileRecord);
  // Extents are added only after both forks were read, so a file whose extents cannot be read
  // leaves nothing in the index.
  for (const BuilderExtent& e : extents) mClaimedExtentIndex->Add(id, e.startBlock, e.blockCount);
  return kNoErr;
}

// Claims the blocks that belong to the volume itself: the special files in the header, on HFS Plus
// also the reserved blocks at both ends, and the bad blocks. It adds without checking for earlier
// entries, so it is meant to run once for an index.
StatusCode DirectoryBuilderClass::IndexSpecialFiles() {
  if (!mClaimedExtentIndex) mClaimedExtentIndex = std::make_unique<ClaimedExtentIndex>();
  const uint8_t* h = static_cast<const uint8_t*>(mVolumeHeaderPtr);
  auto addFork = [&](uint32_t id, const BuilderExtent* first) -> StatusCode {
    std::vector<BuilderExtent> extents;
    if (StatusCode status = ForkExtentsOf(id, 0, first, &extents); status != kNoErr) return status;
    for (const BuilderExtent& e : extents) mClaimedExtentIndex->Add(id, e.startBlock, e.blockCount);
    return kNoErr;
  };
  if (mIsHFSPlus) {
    const struct {
      uint32_t id;
      size_t offset;
    } files[] = {{hfsid::kExtentsFileID, vhdr::kExtentsFile},     {hfsid::kCatalogFileID, vhdr::kCatalogFile},
                 {hfsid::kAllocationFileID, vhdr::kAllocationFile}, {hfsid::kAttributesFileID, vhdr::kAttributesFile},
                 {hfsid::kStartupFileID, vhdr::kStartupFile}};
    for (const auto& f : files) {
      BuilderExtent first[8];
      for (size_t i = 0; i < 8; ++i)
        first[i] = {LoadU32(h + f.offset + hfsplusfork::kExtents + 8 * i),
                    LoadU32(h + f.offset + hfsplusfork::kExtents + 8 * i + 4)};
      if (StatusCode status = addFork(f.id, first); status != kNoErr) return status;
    }
    const uint32_t blockSize = BlockSize();
    const uint32_t total = TotalBlocks();
    // The boot blocks and the volume header take the first 1536 bytes: 3 blocks of 512, 2 of 1024,
    // or 1 of any larger size. The last 1024 bytes, with the alternate header, take 2 blocks of
    // 512 or 1 larger one.
    const uint32_t head = blockSize == 512 ? 3 : blockSize == 1024 ? 2 : 1;
    const uint32_t tail = blockSize == 512 ? 2 : 1;
    mClaimedExtentIndex->Add(kReservedAreaOwner, 0, head);
    // Without the test the unsigned subtraction would wrap on a tiny volume.
    if (total > tail) mClaimedExtentIndex->Add(kReservedAreaOwner, total - tail, tail);
  } else {
    for (const auto& [id, offset] : {std::pair<uint32_t, size_t>{hfsid::kExtentsFileID, mdb::kXTExtRec},
                                     std::pair<uint32_t, size_t>{hfsid::kCatalogFileID, mdb::kCTExtRec}}) {
      BuilderExtent first[8] = {};
      for (size_t i = 0; i < 3; ++i) first[i] = {LoadU16(h + offset + 4 * i), LoadU16(h + offset + 4 * i + 2)};
      if (StatusCode status = addFork(id, first); status != kNoErr) return status;
    }
  }
  // The bad-block file lives in overflow records only, keyed from block 0 on.
  uint64_t start = 0;
  // ForkExtentsOf cannot serve here, since it stops at once when the first record is empty. The
  // running total is again the key of the next record: extents of 1, 1 and 2 blocks lead on to
  // block 4.
  for (uint64_t records = 0; records <= TotalBlocks(); ++records) {
    if (!mIsHFSPlus && start > 0xFFFF) break;
    uint8_t key[12] = {};
    hfskey::MakeExtentKey(mIsHFSPlus, hfskey::kDataForkType, kBadBlockFileID, uint32_t(start), key);
    uint8_t data[64] = {};
    StatusCode status = mExtentsTree.SearchRecord(key, 0, nullptr, data, sizeof data, nullptr, nullptr, nullptr);
    if (status == kBTRecordNotFoundErr) break;
    if (status != kNoErr) return status;
    const uint64_t before = start;
    for (size_t i = 0; i < (mIsHFSPlus ? 8u : 3u); ++i) {
      BuilderExtent e = mIsHFSPlus ? BuilderExtent{LoadU32(data + 8 * i), LoadU32(data + 8 * i + 4)}
                                   : BuilderExtent{LoadU16(data + 4 * i), LoadU16(data + 4 * i + 2)};
      if (e.blockCount == 0) break;
      mClaimedExtentIndex->Add(kBadBlockFileID, e.startBlock, e.blockCount);
      start += e.blockCount;
    }
    // A record whose first extent is empty does not move the key on, so the same record would be
    // found again on each pass.
    if (start == before) break;
  }
  return kNoErr;
}

// Treats both forks as one set of extents, so a data fork that shares blocks with its own resource
// fork counts too. Sorted by start, an extent overlaps when it begins before the furthest end so
// far. Blocks 10 to 14 followed by a start at 14 overlap (14 < 15); a start at 15 only touches.
StatusCode DirectoryBuilderClass::FileOverlapsItself(const uint8_t* fileRecord, bool* overlaps) {
  *overlaps = false;
  std::vector<BuilderExtent> extents;
  if (StatusCode status = FileExtentsOf(fileRecord, &extents); status != kNoErr) return status;
  std::sort(extents.begin(), extents.end(),
            [](const BuilderExtent& x, const BuilderExtent& y) { return x.startBlock < y.startBlock; });
  uint64_t reach = 0;
  for (size_t i = 0; i < extents.size(); ++i) {
    if (i > 0 && extents[i].startBlock < reach) *overlaps = true;
    // The sum is made in 64 bits, because a damaged start and count can exceed 32 bits together.
    reach = std::max<uint64_t>(reach, uint64_t(extents[i].startBlock) + extents[i].blockCount);
  }
  return kNoErr;
}

// Gives the space allocated to both forks, not their logical length. On HFS Plus, 10 and 2 blocks
// of 4096 bytes make 49152; HFS stores the physical lengths in bytes already.
uint64_t DirectoryBuilderClass::FileSizeForPair(const uint8_t* fileRecord) const {
  if (mIsHFSPlus)
    return (uint64_t(LoadU32(fileRecord + hfspluscat::kDataFork + hfsplusfork::kTotalBlocks)) +
            LoadU32(fileRecord + hfspluscat::kResourceFork + hfsplusfork::kTotalBlocks)) *
           BlockSize();
  return uint64_t(LoadU32(fileRecord + hfscat::kDataPhysicalLength)) +
         LoadU32(fileRecord + hfscat::kRsrcPhysicalLength);
}

// All three marks must agree: the file type, the creator in the four bytes after it, and the exact
// logical size of the resource fork. The answer affects which role the file gets in
// RecordOverlapPair.
bool DirectoryBuilderClass::IsDirLinkAliasFile(const uint8_t* fileRecord) const {
  return mIsHFSPlus && LoadU32(fileRecord + hfspluscat::kUserInfo) == kTypeFdrp &&
         LoadU32(fileRecord + hfspluscat::kUserInfo + 4) == kCreatorMACS &&
         LoadU64(fileRecord + hfspluscat::kResourceFork + hfsplusfork::kLogicalSize) == kAliasForkSize;
}

// Supplies a size for owners that have no catalog record. Reserved areas count head and tail
// together, so 512-byte blocks give 5 * 512 = 2560 bytes. The bad-block file gets a nominal size
// that is not zero, because RecordOverlapPair reports nothing when either size is zero. An ID that
// matches no test falls through to the startup file on HFS Plus and to the catalog on HFS.
StatusCode DirectoryBuilderClass::SpecialFileSize(uint32_t id, uint64_t* size) const {
  const uint8_t* h = static_cast<const uint8_t*>(mVolumeHeaderPtr);
  const uint64_t b = BlockSize();
  *size = 0;
  if (id == kReservedAreaOwner) {
    const uint32_t head = b == 512 ? 3 : b == 1024 ? 2 : 1;
    const uint32_t tail = b == 512 ? 2 : 1;
    *size = mIsHFSPlus ? uint64_t(head + tail) * b : 0;
  } else if (id == kBadBlockFileID) {
    *size = mIsHFSPlus ? b : 1;
  } else if (mIsHFSPlus) {
    size_t offset = id == hfsid::kExtentsFileID      ? vhdr::kExtentsFile
                    : id == hfsid::kCatalogFileID    ? vhdr::kCatalogFile
                    : id == hfsid::kAllocationFileID ? vhdr::kAllocationFile
                    : id == hfsid::kAttributesFileID ? vhdr::kAttributesFile
                                                     : vhdr::kStartupFile;
    *size = uint64_t(LoadU32(h + offset + hfsplusfork::kTotalBlocks)) * b;
  } else {
    *size = LoadU32(h + (id == hfsid::kExtentsFileID ? mdb::kXTFlSize : mdb::kCTFlSize));
  }
  return kNoErr;
}

// A call that is not final counts one more file and shows the count only when the interval has
// passed. The final call counts nothing and shows the last number if it has not been shown yet.
void DirectoryBuilderClass::UpdateOverlapProgress(bool final) {
  if (!final) {
    ++mOverlappedFileCount;
    // The signed difference keeps working when the tick counter wraps: now 5 against a due tick of
    // 0xFFFFFFF0 gives 21, which is due.
    if (int32_t(TickCount() - mOverlapReportTick) < 0) return;
  }
  if (mOverlappedFileCount == mOverlapReportedCount) return;
  mOverlapReportedCount = mOverlappedFileCount;
  std::string count;
  FormatByteCount(mOverlappedFileCount, &count, true, false, false);
  ProgressStringParams params{};
  // The parameter only points into the string, so count must live until the progress call returns.
  params[0] = count.c_str();
  ProgressSetOperationStringWithParams(kOverlapProgressList, kOverlapProgressString, params);
  mOverlapReportTick = TickCount() + kOverlapProgressTicks;
}

// Stores one pair and reports its members. The overlap map is made with the first pair, so a build
// without overlaps never creates one.
StatusCode DirectoryBuilderClass::RecordOverlapPair(uint32_t a, uint64_t sizeA, bool aliasA, uint32_t b,
                                                    uint64_t sizeB, bool aliasB) {
  if (!mOverlapMapPtr) {
    if (StatusCode status = MakeOverlapMap(); status != kNoErr) return status;
  }
  OverlapPair pair;
  // The larger file, or a on a tie, takes the second slot. When just one side is a special file
  // (CNID below 16) or an alias, it takes that slot whatever its size. Sizes 8192 for a and 4096
  // for b give {4096, a, b, 8192}; if b is CNID 4, the result is {8192, 4, a, 4096}. Two ordinary
  // files of different size give the same pair whichever one is being searched.
  if ((sizeA >= sizeB && b > 15 && !aliasB) || a < 16 || aliasA) {
    pair = {sizeB, a, b, sizeA};
  } else {
    pair = {sizeA, b, a, sizeB};
  }
  bool present = false, keptKnown = false, duplicateKnown = false;
  // Asked before AddPair, so the two flags speak of earlier pairs only. Not found is the expected
  // status for a new pair.
  StatusCode status = FindPair(pair, &present, &keptKnown, &duplicateKnown);
  if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
  if (present) return kNoErr;
  if (status = AddPair(pair); status != kNoErr) return status;
  // A zero size marks a pair that is stored but not reported here, as with the self-overlap pair
  // of FindOverlapPartners.
  if (sizeA != 0 && sizeB != 0) {
    const struct {
      uint32_t cnid;
      bool known;
    } members[] = {{pair.keptCNID, keptKnown}, {pair.duplicateCNID, duplicateKnown}};
    for (const auto& m : members) {
      // A file with several partners is not reported and counted anew for each further pair.
      if (m.known) continue;
      ReportItemWithFlag(true, m.cnid, MessageCodeFor(reportitem::kFileOverlap), reportitem::kFileOverlap.flagBit);
      UpdateOverlapProgress(false);
    }
  }
  return kNoErr;
}

// Records the pairs of one file with the owners that the index names for its blocks. A cancel or a
// failure returns at once, and the pairs recorded up to then stay in the map.
StatusCode DirectoryBuilderClass::FindOverlapPartners(const uint8_t* fileRecord) {
  const uint32_t a = RecordCNID(fileRecord);
  const bool aliasA = IsDirLinkAliasFile(fileRecord);
  const uint64_t sizeA = FileSizeForPair(fileRecord);
  if (!mClaimedExtentIndex) {
    if (StatusCode status = IndexSpecialFiles(); status != kNoErr) return status;
  }
  std::vector<BuilderExtent> extents;
  if (StatusCode status = FileExtentsOf(fileRecord, &extents); status != kNoErr) return status;
  bool selfOverlap = false;
  if (StatusCode status = FileOverlapsItself(fileRecord, &selfOverlap); status != kNoErr) return status;
  std::vector<uint32_t> owners;
  for (const BuilderExtent& e : extents) {
    std::vector<uint32_t> here = mClaimedExtentIndex->OwnersIn(e.startBlock, e.blockCount);
    owners.insert(owners.end(), here.begin(), here.end());
  }
  // One owner can turn up for several extents, and each should be examined once. The order also
  // matters further down, where the special IDs are found by binary search.
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());

  // Files first, in CNID order.
  for (uint32_t other : owners) {
    // Low IDs have no file record to compare and are handled after this loop; the file itself may
    // be in the index too.
    if (other < 16 || other == a) continue;
    ProgressIdle();
    if (ProgressIsCancelRequested()) return kUserCanceledErr;
    // kNoErr here means that the ID is among the deferred ones, and those are passed over.
    if (HasDeferredID(other) == kNoErr) continue;
    uint8_t key[kCatalogKeyRoom] = {};
    uint8_t record[kCatalogRecordBufferSize] = {};
    StatusCode status = GetCatalogRecordByID(&mCatalogTree, mIsHFSPlus, other, key, record, 0);
    // The index can name an owner that the catalog does not hold; that is no error, just no
    // partner.
    if (status == kBTRecordNotFoundErr) continue;
    if (status != kNoErr) return status;
    const uint16_t type = RecordType(record);
    if (type != (mIsHFSPlus ? uint16_t(hfspluscat::kFileRecord) : hfscat::kFileRecord)) continue;
    bool forward = false;
    if (status = ForksOverlap(fileRecord, record, true, &forward); status != kNoErr) return status;
    if (!forward) continue;
    bool partner = false;
    // A file without self-overlap needs the comparison to succeed in both directions. One that
    // overlaps itself needs only the forward one, but its partner must then be free of
    // self-overlap, so two self-overlapping files are not paired from here.
    if (!selfOverlap) {
      bool backward = false;
      if (status = ForksOverlap(record, fileRecord, true, &backward); status != kNoErr) return status;
      partner = backward;
    } else {
      bool otherSelf = false;
      if (status = FileOverlapsItself(record, &otherSelf); status != kNoErr) return status;
      partner = !otherSelf;
    }
    if (!partner) continue;
    if (status = RecordOverlapPair(a, sizeA, aliasA, other, FileSizeForPair(record), IsDirLinkAliasFile(record));
        status != kNoErr)
      return status;
  }
  // Then the special files and the reserved areas, in their fixed order.
  const uint32_t specialOrder[] = {hfsid::kExtentsFileID,    hfsid::kCatalogFileID, hfsid::kAllocationFileID,
                                   hfsid::kAttributesFileID, hfsid::kStartupFileID, kBadBlockFileID,
                                   kReservedAreaOwner};
  for (uint32_t id : specialOrder) {
    // An index hit is enough for these owners; no fork comparison follows.
    if (!std::binary_search(owners.begin(), owners.end(), id)) continue;
    uint64_t size = 0;
    SpecialFileSize(id, &size);
    if (StatusCode status = RecordOverlapPair(a, sizeA, aliasA, id, size, false); status != kNoErr) return status;
  }
  if (selfOverlap) {
    // Counted and reported here because the pair below has a zero size, for which
    // RecordOverlapPair does neither.
    UpdateOverlapProgress(false);
    ReportItemWithFlag(true, a, MessageCodeFor(reportitem::kFileSelfOverlap), reportitem::kFileSelfOverlap.flagBit);
    // Owner 0 stands in for the absent second file. For an ordinary file 40 of 8192 bytes the pair
    // becomes {8192, 0, 40, 0}.
    if (StatusCode status = RecordOverlapPair(a, sizeA, aliasA, 0, 0, false); status != kNoErr) return status;
  }
  return kNoErr;
}
