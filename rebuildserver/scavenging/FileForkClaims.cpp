// Part of DirectoryBuilderClass: file records and overlapped files (fork claims).
// Claiming a file's forks for the file stage: the test claim that tells a damaged fork from one
// that only shares blocks with another file, and the real claim that keeps each fork's valid
// prefix and adds the file to the index of claimed extents.
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

constexpr uint8_t kResourceForkType = 0xFF;
constexpr uint64_t kLargeForkBytes = 0x3FFFFFFF;

}  // namespace

StatusCode DirectoryBuilderClass::TestFileForks(const uint8_t* fileRecord, uint32_t originalID, uint32_t newID,
                                                FileForkTest* test) {
  *test = FileForkTest{};
  const size_t size = mIsHFSPlus ? hfspluscat::kFileRecordSize : hfscat::kFileRecordSize;
  uint8_t copy[hfspluscat::kFileRecordSize];
  std::memcpy(copy, fileRecord, size);
  std::memset(copy + size, 0, sizeof copy - size);
  if (StatusCode status = CheckFileForks(copy, originalID, newID, -1, -1, true, &test->fork[0], &test->fork[1]);
      status != kNoErr)
    return status;
  const uint64_t blockSize = BlockSize();
  for (int i = 0; i < 2; ++i) {
    const ForkWalkResult& r = test->fork[i];
    const uint8_t forkType = i == 0 ? 0 : kResourceForkType;
    // A fork whose size needs an overflow record that was lost is as incomplete as one cut at
    // a bad extent; one with an extent in the volume's free space holds a wrong one.
    bool damaged = r.bad || r.missing || r.inFreeSpace;
    // Once a fork meets an overlap the test also trims it (a large resource fork, blocks far past
    // its data), which reads as "beyond" too. Only a cut the walk itself makes, at the end of the
    // volume, is damage: the fork is walked again without the trims to tell.
    if (!damaged && r.beyond) {
      BuilderExtent first[8] = {};
      uint64_t wanted = 0;
      if (mIsHFSPlus) {
        const uint8_t* fork = fileRecord + (i == 0 ? hfspluscat::kDataFork : hfspluscat::kResourceFork);
        LoadBuilderExtents(true, fork + hfsplusfork::kExtents, first);
        wanted = HFSPlusForkBlocks(fork);
      } else {
        LoadBuilderExtents(false, fileRecord + (i == 0 ? hfscat::kDataExtents : hfscat::kRsrcExtents), first);
        const size_t physical = i == 0 ? hfscat::kDataPhysicalLength : hfscat::kRsrcPhysicalLength;
        const size_t logical = i == 0 ? hfscat::kDataLogicalLength : hfscat::kRsrcLogicalLength;
        wanted = HFSForkBlocks(fileRecord + physical, fileRecord + logical);
      }
      ForkWalkResult raw;
      if (StatusCode status = WalkForkExtents(originalID, newID, -1, forkType, first, true, &raw, wanted);
          status != kNoErr)
        return status;
      damaged = raw.bad || raw.beyond;
    }
    test->damaged[i] = damaged;
    test->overlap |= r.overlap;
    if (mIsHFSPlus && r.blocks * blockSize > kLargeForkBytes) test->large = true;
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::ClaimFileForks(uint8_t* fileRecord, uint32_t originalID, uint32_t newID,
                                                 int64_t dataLimit, int64_t resourceLimit, ForkWalkResult* data,
                                                 ForkWalkResult* resource) {
  if (StatusCode status = CheckFileForks(fileRecord, originalID, newID, dataLimit, resourceLimit, false, data, resource);
      status != kNoErr)
    return status;
  return IndexClaimedFile(fileRecord);
}
