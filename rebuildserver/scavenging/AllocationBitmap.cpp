// Part of DirectoryBuilderClass: the new allocation bitmap.
// The new allocation bitmap: claiming extents (which is also how overlaps and extents outside
// the volume are found), giving blocks back, the reserved areas of the volume, the overlap test
// of two files and the trimming of a special file's fork.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "DirectoryBuilderClass.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/ExtentKey.h"

namespace {

// The bitmap as 64-bit words in big-endian order, so that block order is bit order.
uint64_t LoadWord(const uint8_t* bitmap, uint64_t word) { return LoadBE64(bitmap + 8 * word); }
void StoreWord(uint8_t* bitmap, uint64_t word, uint64_t value) { StoreBE64(bitmap + 8 * word, value); }

// Bits of blocks [from, to) of one word, block 0 of the word being the top bit.
uint64_t WordMask(uint32_t from, uint32_t to) {
  uint64_t high = from == 0 ? ~uint64_t(0) : (~uint64_t(0) >> from);
  uint64_t low = to >= 64 ? ~uint64_t(0) : ~(~uint64_t(0) >> to);
  return high & low;
}

}  // namespace

void LoadBuilderExtents(bool isHFSPlus, const uint8_t* data, BuilderExtent* extents) {
  for (size_t i = 0; i < 8; ++i) extents[i] = {};
  if (isHFSPlus) {
    for (size_t i = 0; i < 8; ++i) extents[i] = {LoadU32(data + 8 * i), LoadU32(data + 8 * i + 4)};
  } else {
    for (size_t i = 0; i < 3; ++i) extents[i] = {LoadU16(data + 4 * i), LoadU16(data + 4 * i + 2)};
  }
}

void StoreBuilderExtents(bool isHFSPlus, const BuilderExtent* extents, uint8_t* data) {
  if (isHFSPlus) {
    for (size_t i = 0; i < 8; ++i) {
      StoreU32(data + 8 * i, extents[i].startBlock);
      StoreU32(data + 8 * i + 4, extents[i].blockCount);
    }
  } else {
    for (size_t i = 0; i < 3; ++i) {
      StoreU16(data + 4 * i, uint16_t(extents[i].startBlock));
      StoreU16(data + 4 * i + 2, uint16_t(extents[i].blockCount));
    }
  }
}

uint32_t DirectoryBuilderClass::TotalBlocks() const {
  const uint8_t* h = static_cast<const uint8_t*>(mVolumeHeaderPtr);
  if (!h) return 0;
  return mIsHFSPlus ? LoadU32(h + vhdr::kTotalBlocks) : LoadU16(h + mdb::kNmAlBlks);
}

uint32_t DirectoryBuilderClass::BlockSize() const {
  const uint8_t* h = static_cast<const uint8_t*>(mVolumeHeaderPtr);
  if (!h) return 0;
  return mIsHFSPlus ? LoadU32(h + vhdr::kBlockSize) : LoadU32(h + mdb::kAlBlkSiz);
}

uint32_t DirectoryBuilderClass::FreeBlocks() const {
  const uint8_t* h = static_cast<const uint8_t*>(mVolumeHeaderPtr);
  return mIsHFSPlus ? LoadU32(h + vhdr::kFreeBlocks) : LoadU16(h + mdb::kFreeBks);
}

void DirectoryBuilderClass::SetFreeBlocks(uint32_t value) {
  uint8_t* h = static_cast<uint8_t*>(mVolumeHeaderPtr);
  if (mIsHFSPlus) {
    StoreU32(h + vhdr::kFreeBlocks, value);
  } else {
    StoreU16(h + mdb::kFreeBks, uint16_t(std::min<uint32_t>(value, 0xFFFF)));
  }
}

uint32_t DirectoryBuilderClass::NextAllocation() const {
  const uint8_t* h = static_cast<const uint8_t*>(mVolumeHeaderPtr);
  return mIsHFSPlus ? LoadU32(h + vhdr::kNextAllocation) : LoadU16(h + mdb::kAllocPtr);
}

void DirectoryBuilderClass::RaiseNextAllocation(uint64_t block) {
  if (block <= NextAllocation()) return;
  uint8_t* h = static_cast<uint8_t*>(mVolumeHeaderPtr);
  if (mIsHFSPlus) {
    StoreU32(h + vhdr::kNextAllocation, uint32_t(std::min<uint64_t>(block, UINT32_MAX)));
  } else {
    StoreU16(h + mdb::kAllocPtr, uint16_t(std::min<uint64_t>(block, 0xFFFF)));
  }
}

StatusCode DirectoryBuilderClass::MakeAllocationBitmap() {
  mAllocationBitmapH.reset();
  auto bitmap = std::make_unique<GrowableBuffer>();
  uint64_t bytes = (uint64_t(TotalBlocks()) + 4095) / 4096 * 512;
  if (StatusCode status = bitmap->Allocate(bytes); status != kNoErr) return status;
  mAllocationBitmapH = std::move(bitmap);
  return kNoErr;
}

StatusCode DirectoryBuilderClass::ClaimExtent(BuilderExtent* extent, uint64_t forkBlockLimit, bool testOnly,
                                              bool wholeVolume, uint64_t* blocksCounted, bool* overlapped,
                                              bool* outOfRange, bool* truncated) {
  uint64_t total = TotalBlocks();
  uint64_t first = 0;
  uint64_t end = total;
  if (mIsHFSPlus && !wholeVolume) {
    uint32_t blockSize = BlockSize();
    first = blockSize == 512 ? 3 : blockSize == 1024 ? 2 : 1;
    uint64_t tail = blockSize == 512 ? 2 : 1;
    end = total > tail ? total - tail : 0;
  }
  if (!mAllocationBitmapH) {
    if (StatusCode status = MakeAllocationBitmap(); status != kNoErr) return status;
  }

  forkBlockLimit = std::min(forkBlockLimit, end);
  if (*blocksCounted + extent->blockCount > forkBlockLimit) {
    extent->blockCount = *blocksCounted >= forkBlockLimit ? 0 : uint32_t(forkBlockLimit - *blocksCounted);
    if (extent->blockCount == 0) extent->startBlock = 0;
    *truncated = true;
  }
  if (extent->startBlock < first || extent->startBlock >= end) {
    *outOfRange = true;
    *extent = {};
    return kNoErr;
  }
  if (uint64_t(extent->startBlock) + extent->blockCount > end) {
    extent->blockCount = uint32_t(end - extent->startBlock);
    *truncated = true;
  }

  uint8_t* bitmap = mAllocationBitmapH->Data();
  uint64_t block = extent->startBlock;
  uint64_t stop = block + extent->blockCount;
  uint32_t freeBlocks = FreeBlocks();
  while (block < stop) {
    uint64_t word = block / 64;
    uint32_t from = uint32_t(block % 64);
    uint32_t to = uint32_t(std::min<uint64_t>(64, stop - word * 64));
    uint64_t mask = WordMask(from, to);
    uint64_t value = LoadWord(bitmap, word);
    if (value & mask) *overlapped = true;
    if (!testOnly) {
      uint32_t newlySet = uint32_t(std::popcount(mask & ~value));
      StoreWord(bitmap, word, value | mask);
      freeBlocks = freeBlocks > newlySet ? freeBlocks - newlySet : 0;
      bool wholeWord = from == 0 && to == 64;
      RaiseNextAllocation(wholeWord ? word * 64 + 64 : block + newlySet);
    }
    block = word * 64 + to;
  }
  if (!testOnly) SetFreeBlocks(freeBlocks);
  *blocksCounted += extent->blockCount;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::ClaimExtentRecord(BuilderExtent* extents, size_t count, uint64_t forkBlockLimit,
                                                    bool testOnly, bool wholeVolume, uint64_t* blocksCounted,
                                                    bool* overlapped, bool* badExtent, bool* truncated,
                                                    bool* ended) {
  bool over = false;
  for (size_t i = 0; i < count; ++i) {
    BuilderExtent& extent = extents[i];
    if (extent.blockCount == 0) {
      if (extent.startBlock != 0) *badExtent = true;
      *ended = true;
      extent = {};
      continue;
    }
    if (*ended || over) {
      extent = {};
      continue;
    }
    bool outOfRange = false;
    bool cut = false;
    if (StatusCode status =
            ClaimExtent(&extent, forkBlockLimit, testOnly, wholeVolume, blocksCounted, overlapped, &outOfRange, &cut);
        status != kNoErr)
      return status;
    if (cut) *truncated = true;
    if (outOfRange || cut) over = true;
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::MarkReservedAreas() {
  if (!mIsHFSPlus) return kNoErr;
  uint32_t blockSize = BlockSize();
  uint32_t total = TotalBlocks();
  uint32_t head = blockSize == 512 ? 3 : blockSize == 1024 ? 2 : 1;
  uint32_t tail = blockSize == 512 ? 2 : 1;
  BuilderExtent record[2] = {{0, head}, {total > tail ? total - tail : 0, tail}};
  uint64_t counted = 0;
  bool overlapped = false, bad = false, truncated = false, ended = false;
  if (StatusCode status =
          ClaimExtentRecord(record, 2, 5, false, true, &counted, &overlapped, &bad, &truncated, &ended);
      status != kNoErr)
    return status;
  if (overlapped || bad || truncated) mSevereAllocationDamage = true;
  return kNoErr;
}

StatusCode DirectoryBuilderClass::SetBlocks(const BuilderExtent& extent, bool setBits, bool lowerFreeCount) {
  if (!mAllocationBitmapH) {
    if (StatusCode status = MakeAllocationBitmap(); status != kNoErr) return status;
  }
  uint8_t* bitmap = mAllocationBitmapH->Data();
  uint64_t end = std::min<uint64_t>(uint64_t(extent.startBlock) + extent.blockCount, TotalBlocks());
  uint32_t freeBlocks = FreeBlocks();
  for (uint64_t b = extent.startBlock; b < end; ++b) {
    if (bitmap[b >> 3] & (0x80u >> (b & 7))) continue;
    if (setBits) bitmap[b >> 3] |= uint8_t(0x80u >> (b & 7));
    if (lowerFreeCount && freeBlocks > 0) --freeBlocks;
  }
  SetFreeBlocks(freeBlocks);
  return kNoErr;
}

StatusCode DirectoryBuilderClass::ClearBlocks(const BuilderExtent& extent, bool clearBits, bool raiseFreeCount) {
  if (!mAllocationBitmapH) {
    if (StatusCode status = MakeAllocationBitmap(); status != kNoErr) return status;
  }
  uint8_t* bitmap = mAllocationBitmapH->Data();
  uint64_t end = std::min<uint64_t>(uint64_t(extent.startBlock) + extent.blockCount, TotalBlocks());
  uint32_t freeBlocks = FreeBlocks();
  for (uint64_t b = extent.startBlock; b < end; ++b) {
    if (!(bitmap[b >> 3] & (0x80u >> (b & 7)))) continue;
    if (clearBits) bitmap[b >> 3] &= uint8_t(~(0x80u >> (b & 7)));
    if (raiseFreeCount && freeBlocks < TotalBlocks()) ++freeBlocks;
  }
  SetFreeBlocks(freeBlocks);
  return kNoErr;
}

StatusCode DirectoryBuilderClass::FreeForkBlocks(const BuilderExtent* firstRecord, uint32_t fileID,
                                                 uint8_t forkType) {
  const size_t perRecord = mIsHFSPlus ? 8 : 3;
  uint64_t blocks = 0;
  for (size_t i = 0; i < perRecord; ++i) {
    if (firstRecord[i].blockCount == 0) break;
    ClearBlocks(firstRecord[i], true, true);
    blocks += firstRecord[i].blockCount;
  }
  // Each overflow record holds at least one block, so a fork has at most total-blocks records.
  for (uint64_t records = 0; records <= TotalBlocks() && blocks > 0; ++records) {
    uint8_t key[12] = {};
    uint8_t data[64] = {};
    hfskey::MakeExtentKey(mIsHFSPlus, forkType, fileID, uint32_t(blocks), key);
    if (!mIsHFSPlus && blocks > 0xFFFF) break;
    StatusCode status = mExtentsTree.SearchRecord(key, 0, nullptr, data, sizeof data, nullptr, nullptr, nullptr);
    if (status == kBTRecordNotFoundErr) break;
    if (status != kNoErr) return status;
    BuilderExtent extents[8];
    LoadBuilderExtents(mIsHFSPlus, data, extents);
    uint64_t before = blocks;
    for (size_t i = 0; i < perRecord; ++i) {
      if (extents[i].blockCount == 0) break;
      ClearBlocks(extents[i], true, true);
      blocks += extents[i].blockCount;
    }
    if (status = mExtentsTree.DeleteRecord(key); status != kNoErr) return status;
    if (blocks == before) break;
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::FreeFileBlocks(const uint8_t* fileRecord) {
  BuilderExtent data[8], resource[8];
  uint32_t fileID;
  if (mIsHFSPlus) {
    LoadBuilderExtents(true, fileRecord + hfspluscat::kDataFork + hfsplusfork::kExtents, data);
    LoadBuilderExtents(true, fileRecord + hfspluscat::kResourceFork + hfsplusfork::kExtents, resource);
    fileID = LoadU32(fileRecord + hfspluscat::kFileID);
  } else {
    LoadBuilderExtents(false, fileRecord + hfscat::kDataExtents, data);
    LoadBuilderExtents(false, fileRecord + hfscat::kRsrcExtents, resource);
    fileID = LoadU32(fileRecord + hfscat::kFileNumber);
  }
  if (StatusCode status = FreeForkBlocks(data, fileID, 0); status != kNoErr) return status;
  return FreeForkBlocks(resource, fileID, 0xFF);
}

StatusCode DirectoryBuilderClass::FreeAttributeForkBlocks(const BuilderExtent* forkExtents, uint32_t fileID,
                                                          const uint16_t* name) {
  uint64_t blocks = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (forkExtents[i].blockCount == 0) break;
    ClearBlocks(forkExtents[i], true, true);
    blocks += forkExtents[i].blockCount;
  }
  if (!mHasAttributesTree) return kNoErr;
  uint16_t nameLength = std::min<uint16_t>(name[0], 127);
  for (uint64_t records = 0; records <= TotalBlocks() && blocks > 0; ++records) {
    uint8_t key[kAttributeKeyRoom] = {};
    StoreU16(key, uint16_t(2 * nameLength + 12));
    StoreU32(key + 4, fileID);
    StoreU32(key + 8, uint32_t(blocks));
    StoreU16(key + 12, nameLength);
    std::memcpy(key + 14, name + 1, 2 * size_t(nameLength));
    uint8_t data[hfsplusattr::kExtentsRecordSize] = {};
    uint16_t size = 0;
    StatusCode status = mAttributesTree.SearchRecord(key, 0, nullptr, data, sizeof data, &size, nullptr, nullptr);
    if (status == kBTRecordNotFoundErr) break;
    if (status != kNoErr) return status;
    uint64_t before = blocks;
    if (size >= hfsplusattr::kExtentsRecordSize && LoadU32(data) == hfsplusattr::kExtentsRecord) {
      BuilderExtent extents[8];
      LoadBuilderExtents(true, data + hfsplusattr::kExtents, extents);
      for (size_t i = 0; i < 8; ++i) {
        if (extents[i].blockCount == 0) break;
        ClearBlocks(extents[i], true, true);
        blocks += extents[i].blockCount;
      }
    }
    if (status = mAttributesTree.DeleteRecord(key); status != kNoErr) return status;
    if (blocks == before) break;
  }
  return kNoErr;
}

uint32_t DirectoryBuilderClass::MaxForkBlocks() const {
  uint32_t total = TotalBlocks();
  if (mIsHFSPlus) return total;
  uint32_t blockSize = BlockSize();
  if (blockSize == 0) return total;
  uint64_t needed = (uint64_t(0x7FFFFFFF) + blockSize - 1) / blockSize;
  return uint32_t(std::min<uint64_t>(needed, total));
}

bool DirectoryBuilderClass::FileHasNoBlocks(const uint8_t* fileRecord) const {
  BuilderExtent data[8], resource[8];
  if (mIsHFSPlus) {
    LoadBuilderExtents(true, fileRecord + hfspluscat::kDataFork + hfsplusfork::kExtents, data);
    LoadBuilderExtents(true, fileRecord + hfspluscat::kResourceFork + hfsplusfork::kExtents, resource);
  } else {
    LoadBuilderExtents(false, fileRecord + hfscat::kDataExtents, data);
    LoadBuilderExtents(false, fileRecord + hfscat::kRsrcExtents, resource);
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < 8; ++i) sum += uint64_t(data[i].blockCount) + resource[i].blockCount;
  return sum == 0;
}

StatusCode DirectoryBuilderClass::ForksOverlap(const uint8_t* fileA, const uint8_t* fileB, bool tolerateSelfOverlap,
                                               bool* overlap) {
  *overlap = false;
  const size_t perRecord = mIsHFSPlus ? 8 : 3;
  struct Fork {
    uint32_t fileID;
    uint8_t type;
    BuilderExtent first[8];
  };
  auto forksOf = [&](const uint8_t* file, Fork* forks) {
    uint32_t id = mIsHFSPlus ? LoadU32(file + hfspluscat::kFileID) : LoadU32(file + hfscat::kFileNumber);
    forks[0] = {id, 0, {}};
    forks[1] = {id, 0xFF, {}};
    if (mIsHFSPlus) {
      LoadBuilderExtents(true, file + hfspluscat::kDataFork + hfsplusfork::kExtents, forks[0].first);
      LoadBuilderExtents(true, file + hfspluscat::kResourceFork + hfsplusfork::kExtents, forks[1].first);
    } else {
      LoadBuilderExtents(false, file + hfscat::kDataExtents, forks[0].first);
      LoadBuilderExtents(false, file + hfscat::kRsrcExtents, forks[1].first);
    }
  };
  auto hasBlocks = [&](const Fork& f) {
    for (size_t i = 0; i < perRecord; ++i)
      if (f.first[i].blockCount) return true;
    return false;
  };
  // A fork's extents in file order: its record, then its overflow records.
  auto gather = [&](const Fork& f, std::vector<BuilderExtent>* out) -> StatusCode {
    uint64_t blocks = 0;
    for (size_t i = 0; i < perRecord && f.first[i].blockCount; ++i) {
      out->push_back(f.first[i]);
      blocks += f.first[i].blockCount;
    }
    for (uint64_t records = 0; records <= TotalBlocks() && blocks > 0; ++records) {
      if (!mIsHFSPlus && blocks > 0xFFFF) break;
      uint8_t key[12] = {};
      uint8_t data[64] = {};
      hfskey::MakeExtentKey(mIsHFSPlus, f.type, f.fileID, uint32_t(blocks), key);
      StatusCode status = mExtentsTree.SearchRecord(key, 0, nullptr, data, sizeof data, nullptr, nullptr, nullptr);
      if (status == kBTRecordNotFoundErr) break;
      if (status != kNoErr) return status;
      BuilderExtent extents[8];
      LoadBuilderExtents(mIsHFSPlus, data, extents);
      uint64_t before = blocks;
      for (size_t i = 0; i < perRecord && extents[i].blockCount; ++i) {
        out->push_back(extents[i]);
        blocks += extents[i].blockCount;
      }
      if (blocks == before) break;
    }
    return kNoErr;
  };
  auto hitsAny = [](const BuilderExtent& e, const std::vector<BuilderExtent>& list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      BuilderExtent overlapPart, before, after;
      if (IntersectExtents(e, list[i], &overlapPart, &before, &after)) return true;
    }
    return false;
  };
  Fork a[2], b[2];
  forksOf(fileA, a);
  forksOf(fileB, b);
  for (const Fork& fb : b) {
    if (!hasBlocks(fb)) continue;
    for (const Fork& fa : a) {
      if (!hasBlocks(fa)) continue;
      if (fa.first[1].blockCount == 0 && fb.first[1].blockCount == 0) {
        BuilderExtent overlapPart, before, after;
        if (IntersectExtents(fa.first[0], fb.first[0], &overlapPart, &before, &after)) {
          *overlap = true;
          return kNoErr;
        }
        continue;
      }
      std::vector<BuilderExtent> list;
      if (StatusCode status = gather(fa, &list); status != kNoErr) return status;
      if (!tolerateSelfOverlap) {
        for (size_t i = 1; i < list.size(); ++i)
          if (hitsAny(list[i], list, i)) {
            *overlap = true;
            return kNoErr;
          }
      }
      std::vector<BuilderExtent> bList;
      if (StatusCode status = gather(fb, &bList); status != kNoErr) return status;
      for (const BuilderExtent& e : bList)
        if (hitsAny(e, list, list.size())) {
          *overlap = true;
          return kNoErr;
        }
    }
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::RecordTrimmedExtent(const BuilderExtent& extent) {
  if (extent.blockCount == 0) return kNoErr;
  if (!mTrimmedExtentsH) mTrimmedExtentsH = std::make_unique<GrowableBuffer>();
  uint8_t bytes[8];
  StoreU32(bytes, extent.startBlock);
  StoreU32(bytes + 4, extent.blockCount);
  return mTrimmedExtentsH->Append(bytes, sizeof bytes);
}

StatusCode DirectoryBuilderClass::TrimFork(uint32_t fileID, uint8_t forkType, BuilderExtent* firstRecord,
                                           uint64_t blocksToKeep, uint64_t* blocksKept) {
  const size_t perRecord = mIsHFSPlus ? 8 : 3;
  uint64_t kept = 0;
  uint64_t walked = 0;
  auto trim = [&](BuilderExtent* extents) -> StatusCode {
    for (size_t i = 0; i < perRecord; ++i) {
      if (extents[i].blockCount == 0) continue;
      walked += extents[i].blockCount;
      if (kept < blocksToKeep) {
        kept += extents[i].blockCount;
        continue;
      }
      if (StatusCode status = RecordTrimmedExtent(extents[i]); status != kNoErr) return status;
      ClearBlocks(extents[i], true, true);
      extents[i] = {};
    }
    return kNoErr;
  };
  if (StatusCode status = trim(firstRecord); status != kNoErr) return status;
  for (uint64_t records = 0; records <= TotalBlocks() && walked > 0; ++records) {
    if (!mIsHFSPlus && walked > 0xFFFF) break;
    uint8_t key[12] = {};
    uint8_t data[64] = {};
    hfskey::MakeExtentKey(mIsHFSPlus, forkType, fileID, uint32_t(walked), key);
    StatusCode status = mFinalExtentsTree.SearchRecord(key, 0, nullptr, data, sizeof data, nullptr, nullptr, nullptr);
    if (status == kBTRecordNotFoundErr) break;
    if (status != kNoErr) return status;
    BuilderExtent extents[8];
    LoadBuilderExtents(mIsHFSPlus, data, extents);
    uint64_t before = walked;
    if (status = trim(extents); status != kNoErr) return status;
    if (extents[0].blockCount != 0) {
      StoreBuilderExtents(mIsHFSPlus, extents, data);
      status = mFinalExtentsTree.ReplaceRecord(key, 0, data, uint16_t(mIsHFSPlus ? 64 : 12), nullptr);
    } else {
      status = mFinalExtentsTree.DeleteRecord(key);
    }
    if (status != kNoErr) return status;
    if (walked == before) break;
  }
  *blocksKept = kept;
  return kNoErr;
}
