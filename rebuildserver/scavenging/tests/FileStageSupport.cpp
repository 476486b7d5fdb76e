// The file stage tests' records, lists, bitmap bits and reports.
#include "FileStageSupport.h"

#include <gtest/gtest.h>

#include <cstring>

#include "SalvagedRecords.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace filestagetest {

// Clears the fork first, so unfilled extent slots read as zero. Entries past the eighth are
// neither stored nor summed. A negative size means "derive it": extents of 3 and 5 blocks at block
// size 4096 give 8 total blocks and 32768 logical bytes.
void SetFork(uint8_t* fork, uint32_t blockSize, const Extents& extents, int64_t logical, int64_t totalBlocks) {
  std::memset(fork, 0, hfsplusfork::kSize);
  uint64_t blocks = 0;
  for (size_t i = 0; i < extents.size() && i < 8; ++i) {
    StoreU32(fork + hfsplusfork::kExtents + 8 * i, extents[i].startBlock);
    StoreU32(fork + hfsplusfork::kExtents + 8 * i + 4, extents[i].blockCount);
    blocks += extents[i].blockCount;
  }
  StoreU32(fork + hfsplusfork::kTotalBlocks, uint32_t(totalBlocks < 0 ? blocks : uint64_t(totalBlocks)));
  StoreU64(fork + hfsplusfork::kLogicalSize, logical < 0 ? blocks * blockSize : uint64_t(logical));
}

std::vector<uint8_t> File(uint32_t cnid, uint32_t blockSize, const Extents& data, const Extents& resource) {
  std::vector<uint8_t> r = buildertest::FileRecord(true, cnid);
  SetFork(r.data() + hfspluscat::kDataFork, blockSize, data);
  SetFork(r.data() + hfspluscat::kResourceFork, blockSize, resource);
  StoreU16(r.data() + hfspluscat::kFlags, 0x02);
  StoreU16(r.data() + hfspluscat::kFileMode, 0x81A4);
  return r;
}

// Reads all eight slots and skips those with a zero count instead of stopping there, so a gap
// between extents does not show in the result.
Extents ForkExtents(const uint8_t* fork) {
  Extents out;
  for (size_t i = 0; i < 8; ++i) {
    BuilderExtent e{LoadU32(fork + hfsplusfork::kExtents + 8 * i), LoadU32(fork + hfsplusfork::kExtents + 8 * i + 4)};
    if (e.blockCount) out.push_back(e);
  }
  return out;
}

// The ASSERT macros return from this function alone; the calling test runs on unless it checks for
// a fatal failure.
void FillList(QFList** list, const std::vector<ScavengedFile>& files) {
  if (!*list) *list = NewRecordList(4);
  ASSERT_NE(*list, nullptr);
  // New entries go to the head: the last file is entered first.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    std::vector<uint8_t> key = buildertest::CatalogKey(true, it->parent, it->name);
    // The key's leading length word does not count itself, hence the 2 added.
    ASSERT_EQ(MakeScavengedEntry(*list, key.data(), LoadU16(key.data()) + 2, it->record.data(),
                                 uint32_t(it->record.size()), it->confidence, it->repairFlags),
              kNoErr);
  }
}

// The highest bit of a byte is its lowest block: block 10 is byte 1, mask 0x20. The block is not
// range-checked.
bool BitSet(const DirectoryBuilderClass& b, uint64_t block) {
  return b.AllocationBitmap()->Data()[block >> 3] & (0x80u >> (block & 7));
}

// Each "file" line takes the item of the latest "start" line, or 0 if none came before. Repeated
// pairs collapse in the set.
std::set<std::pair<uint32_t, uint32_t>> FileReports(const buildertest::RecordingSink& sink) {
  std::set<std::pair<uint32_t, uint32_t>> out;
  uint32_t item = 0;
  for (const std::string& line : sink.lines) {
    if (line.rfind("start ", 0) == 0) item = uint32_t(std::stoul(line.substr(6)));
    if (line.rfind("file ", 0) == 0) out.insert({item, uint32_t(std::stoul(line.substr(5)))});
  }
  return out;
}

}  // namespace filestagetest
