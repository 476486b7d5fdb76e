// The write-back's transfer chunks: the table of sizes, limits and native block sizes, and the
// edges (nothing to move, everything fits, pieces below one native block, no limit given).
#include <gtest/gtest.h>

#include "TransferChunks.h"
#include "io/DiskDevice.h"

namespace {

struct ChunkCase {
  uint64_t sectors;
  uint64_t limit;
  uint64_t nativeBlock;
  uint64_t chunk;
  uint64_t count;
};

TEST(TransferChunksTest, ChunksKeepWithinTheLimitAndAlignToNativeBlocks) {
  const ChunkCase cases[] = {
      {1000, 65536, 512, 125, 8},     // 1000 / 8 is the first piece that fits
      {128, 65536, 512, 128, 1},      // exactly the limit: one transfer
      {129, 65536, 512, 64, 3},       // one sector over: halves, the last one short
      {1000, 65536, 4096, 128, 8},    // pieces rounded up to whole native blocks
      {1, 65536, 4096, 1, 1},         // less than a native block, within the limit
      {0, 65536, 512, 0, 0},          // nothing to move
      {10, 256, 512, 1, 10},          // a limit below one sector: single sectors
      {100, 2048, 4096, 1, 100},      // pieces below one native block: single sectors
      {1000, 0, 512, 1000, 1},        // no limit given: the default limit holds 1000 sectors
      {5000, 0, 512, 1666, 4},        // and not 5000 (1 MiB is 2048 sectors)
      {uint64_t(1) << 40, 1 << 20, 512, 2048, uint64_t(1) << 29},  // found quickly on huge counts
  };
  for (const ChunkCase& c : cases) {
    const TransferChunk chunk = ComputeTransferChunk(c.sectors, c.limit, c.nativeBlock);
    EXPECT_EQ(chunk.sectors, c.chunk) << c.sectors << " sectors, limit " << c.limit << ", block " << c.nativeBlock;
    EXPECT_EQ(chunk.count, c.count) << c.sectors << " sectors, limit " << c.limit << ", block " << c.nativeBlock;
    if (c.sectors != 0 && c.limit >= 512 && c.chunk > 1) {
      EXPECT_LE(chunk.sectors * 512, c.limit);
      EXPECT_EQ(chunk.sectors * 512 % c.nativeBlock, 0u);
    }
    EXPECT_GE(chunk.sectors * chunk.count, c.sectors);
  }
}

TEST(TransferChunksTest, AnUnreadableDeviceGivesItsStatus) {
  TransferChunk chunk{7, 7};
  EXPECT_NE(DeviceTransferChunk(DiskDevice("no-such-device-here"), 1000, 65536, &chunk), kNoErr);
  EXPECT_EQ(chunk.sectors, 7u);
}

}  // namespace
