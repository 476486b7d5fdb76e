// Extent records and fork data: comparisons, copies, checks and host-order buffer access.
#include "hfs/ExtentRecords.h"

#include <algorithm>
#include <initializer_list>

#include "core/ByteOrder.h"
#include "hfs/ExtentIntersection.h"
#include "hfs/HFSFormat.h"

// Stricter than having no blocks: an extent {5, 0} makes the record non-empty, although
// ExtentRecordHasBlocks answers false for it.
bool IsExtentRecordEmpty(const HFSPlusExtentRecord& extents) {
  for (const auto& e : extents)
    if (e.startBlock != 0 || e.blockCount != 0) return false;
  return true;
}

bool ExtentRecordHasBlocks(const HFSPlusExtentRecord& extents) {
  for (const auto& e : extents)
    if (e.blockCount != 0) return true;
  return false;
}

// Summed in 64 bits because two 32-bit counts can already overflow 32 bits.
uint64_t SumExtentBlocks(const HFSPlusExtentRecord& extents) {
  uint64_t sum = 0;
  for (const auto& e : extents) sum += e.blockCount;
  return sum;
}

void ClearExtentRecord(HFSPlusExtentRecord& extents) { extents.fill(HFSPlusExtentDescriptor{}); }

// Compares all eight extents, including any that follow an empty one.
bool ExtentRecordsEqual(const HFSPlusExtentRecord& a, const HFSPlusExtentRecord& b) { return a == b; }

void CopyExtents(const HFSPlusExtentRecord& source, HFSPlusExtentRecord& destination, size_t n) {
  // The clamp keeps both the read and the write inside the arrays; an n of 0 copies nothing.
  n = std::min(n, source.size());
  std::copy_n(source.begin(), n, destination.begin());
}

bool IsHFSExtentRecordEmpty(const HFSExtentRecord& extents) {
  for (const auto& e : extents)
    if (e.startBlock != 0 || e.blockCount != 0) return false;
  return true;
}

bool HFSExtentRecordHasBlocks(const HFSExtentRecord& extents) {
  for (const auto& e : extents)
    if (e.blockCount != 0) return true;
  return false;
}

// 32 bits suffice: three counts of at most 65535 add up to 196605.
uint32_t SumHFSExtentBlocks(const HFSExtentRecord& extents) {
  uint32_t sum = 0;
  for (const auto& e : extents) sum += e.blockCount;
  return sum;
}

void ClearHFSExtentRecord(HFSExtentRecord& extents) { extents.fill(HFSExtentDescriptor{}); }

bool HFSExtentRecordsEqual(const HFSExtentRecord& a, const HFSExtentRecord& b) { return a == b; }

void CopyHFSExtents(const HFSExtentRecord& source, HFSExtentRecord& destination, size_t n) {
  n = std::min(n, source.size());
  std::copy_n(source.begin(), n, destination.begin());
}

HFSPlusExtentRecord HFSToHFSPlusExtentRecord(const HFSExtentRecord& extents) {
  HFSPlusExtentRecord wide{};
  for (size_t i = 0; i < extents.size(); ++i) {
    wide[i].startBlock = extents[i].startBlock;
    wide[i].blockCount = extents[i].blockCount;
  }
  return wide;
}

// Loses data without a signal: extents 4 to 8 are dropped and a start of 0x12345 becomes 0x2345,
// so the caller has to know that the values fit.
HFSExtentRecord HFSPlusToHFSExtentRecord(const HFSPlusExtentRecord& extents) {
  HFSExtentRecord narrow{};
  for (size_t i = 0; i < narrow.size(); ++i) {
    narrow[i].startBlock = uint16_t(extents[i].startBlock & 0xFFFF);
    narrow[i].blockCount = uint16_t(extents[i].blockCount & 0xFFFF);
  }
  return narrow;
}

bool ForkDataEqual(const HFSPlusForkData& a, const HFSPlusForkData& b) {
  return a.logicalSize == b.logicalSize && a.clumpSize == b.clumpSize &&
         a.totalBlocks == b.totalBlocks && a.extents == b.extents;
}

void ClearForkData(HFSPlusForkData& fork) { fork = HFSPlusForkData{}; }

// totalBlocks is copied whole even when n is below 8, so the destination's remaining extents may
// not belong to the copied fork.
void CopyForkData(const HFSPlusForkData& source, HFSPlusForkData& destination, size_t n) {
  destination.logicalSize = source.logicalSize;
  destination.clumpSize = source.clumpSize;
  destination.totalBlocks = source.totalBlocks;
  CopyExtents(source.extents, destination.extents, n);
}

// Walks the extents once, then compares their bytes with the limit or the fork. For {10, 5}, {20,
// 3} and an empty third extent with 4096-byte blocks, the sum is 8 blocks or 32768 bytes; with a
// byteLimit of 0 and a count of 8, forkBytes must be exactly 32768, while a count of 2 never
// reaches the empty extent and accepts 32768 or more. A count of 0 passes.
bool IsValidExtentRecord(const HFSPlusExtentRecord& extents, size_t count, uint32_t totalBlocks,
                         uint32_t blockSize, uint64_t byteLimit, uint64_t forkBytes) {
  count = std::min(count, extents.size());
  bool ended = false;
  bool sawBlockZero = false;
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const HFSPlusExtentDescriptor& e = extents[i];
    if (e.blockCount == 0) {
      // An unused extent must be all zero; a start without blocks is refused.
      if (e.startBlock != 0) return false;
      ended = true;
      continue;
    }
    // Used extents must be contiguous from the front, so blocks after an empty extent are an
    // error.
    if (ended) return false;
    if (e.startBlock >= totalBlocks) return false;
    if (e.startBlock == 0) {
      // Block 0 may start one extent of the record, not two.
      if (sawBlockZero) return false;
      sawBlockZero = true;
    }
    sum += e.blockCount;
    // Checked on every round, which also bounds the final sum by a 32-bit value.
    if (sum > totalBlocks) return false;
  }
  // Cannot overflow: both factors fit in 32 bits here.
  const uint64_t bytes = sum * uint64_t(blockSize);
  // A non-zero limit decides alone; forkBytes is then ignored.
  if (byteLimit != 0) return bytes <= byteLimit;
  return ended ? forkBytes == bytes : forkBytes >= bytes;
}

// The count is cut to 3 before the widened record is checked. Otherwise the zeroed extents 4 to 8
// would look like the record's end, and a full HFS record whose fork continues in overflow records
// would have to match forkBytes exactly.
bool IsValidHFSExtentRecord(const HFSExtentRecord& extents, size_t count, uint32_t totalBlocks,
                            uint32_t blockSize, uint64_t byteLimit, uint64_t forkBytes) {
  return IsValidExtentRecord(HFSToHFSPlusExtentRecord(extents), std::min(count, extents.size()),
                             totalBlocks, blockSize, byteLimit, forkBytes);
}

// For {10, 10} and {15, 10} the overlap is {15, 5}, before is {10, 5} and after is {20, 5}.
// Extents that only touch, such as {10, 5} and {15, 5}, share nothing. Null outputs are skipped.
bool IntersectExtents(const HFSPlusExtentDescriptor& a, const HFSPlusExtentDescriptor& b,
                      HFSPlusExtentDescriptor* overlap, HFSPlusExtentDescriptor* before,
                      HFSPlusExtentDescriptor* after) {
  return IntersectExtentRuns(a, b, overlap, before, after);
}

// Reads 64 bytes at p, which must already be in host order; extent i starts at byte 8 * i.
HFSPlusExtentRecord LoadHFSPlusExtentRecord(const void* p) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  HFSPlusExtentRecord extents{};
  for (size_t i = 0; i < extents.size(); ++i) {
    const uint8_t* e = bytes + i * hfsplusext::kDescriptorSize;
    extents[i].startBlock = LoadU32(e + hfsplusext::kStartBlock);
    extents[i].blockCount = LoadU32(e + hfsplusext::kBlockCount);
  }
  return extents;
}

void StoreHFSPlusExtentRecord(void* p, const HFSPlusExtentRecord& extents) {
  auto* bytes = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < extents.size(); ++i) {
    uint8_t* e = bytes + i * hfsplusext::kDescriptorSize;
    StoreU32(e + hfsplusext::kStartBlock, extents[i].startBlock);
    StoreU32(e + hfsplusext::kBlockCount, extents[i].blockCount);
  }
}

// Reads 12 bytes, 4 for each extent, with 16-bit fields.
HFSExtentRecord LoadHFSExtentRecord(const void* p) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  HFSExtentRecord extents{};
  for (size_t i = 0; i < extents.size(); ++i) {
    const uint8_t* e = bytes + i * hfsext::kDescriptorSize;
    extents[i].startBlock = LoadU16(e + hfsext::kStartBlock);
    extents[i].blockCount = LoadU16(e + hfsext::kBlockCount);
  }
  return extents;
}

void StoreHFSExtentRecord(void* p, const HFSExtentRecord& extents) {
  auto* bytes = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < extents.size(); ++i) {
    uint8_t* e = bytes + i * hfsext::kDescriptorSize;
    StoreU16(e + hfsext::kStartBlock, extents[i].startBlock);
    StoreU16(e + hfsext::kBlockCount, extents[i].blockCount);
  }
}

// Needs 80 readable bytes: 16 of sizes and counts, then the 64-byte extent record.
HFSPlusForkData LoadHFSPlusForkData(const void* p) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  HFSPlusForkData fork;
  fork.logicalSize = LoadU64(bytes + hfsplusfork::kLogicalSize);
  fork.clumpSize = LoadU32(bytes + hfsplusfork::kClumpSize);
  fork.totalBlocks = LoadU32(bytes + hfsplusfork::kTotalBlocks);
  fork.extents = LoadHFSPlusExtentRecord(bytes + hfsplusfork::kExtents);
  return fork;
}

void StoreHFSPlusForkData(void* p, const HFSPlusForkData& fork) {
  auto* bytes = static_cast<uint8_t*>(p);
  StoreU64(bytes + hfsplusfork::kLogicalSize, fork.logicalSize);
  StoreU32(bytes + hfsplusfork::kClumpSize, fork.clumpSize);
  StoreU32(bytes + hfsplusfork::kTotalBlocks, fork.totalBlocks);
  StoreHFSPlusExtentRecord(bytes + hfsplusfork::kExtents, fork.extents);
}

// The header must be swapped first, as the signature and all counts are compared as host-order
// values.
bool IsPlausibleHFSPlusHeader(const void* header) {
  const auto* h = static_cast<const uint8_t*>(header);
  const uint16_t signature = LoadU16(h + vhdr::kSignature);
  if (signature != vhdr::kHFSPlusSignature && signature != vhdr::kHFSXSignature) return false;
  const uint32_t blockSize = LoadU32(h + vhdr::kBlockSize);
  // Zero needs its own test because 0 % 512 is 0 and would pass as a multiple.
  if (blockSize == 0 || (blockSize % 512) != 0) return false;
  const uint32_t totalBlocks = LoadU32(h + vhdr::kTotalBlocks);
  // Also refuses a total of 0, since no unsigned count is below it.
  if (LoadU32(h + vhdr::kFreeBlocks) >= totalBlocks) return false;
  // The attributes and startup files are not looked at, so a header with no blocks for them can
  // still pass.
  for (size_t fork : {vhdr::kAllocationFile, vhdr::kExtentsFile, vhdr::kCatalogFile}) {
    const uint32_t blocks = LoadU32(h + fork + hfsplusfork::kTotalBlocks);
    if (blocks == 0 || blocks >= totalBlocks) return false;
  }
  return true;
}
