// The verified transfers of the overlap repair on the fault-injecting disk: a write is read back
// from the device itself (the read reaches the disk), readings that disagree three times give 5
// with a length of 0, and the copy buffers stay within their bound whatever size is asked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FaultyDisk.h"
#include "TempDir.h"
#include "VerifiedCopyIO.h"
#include "io/DiskDevice.h"

namespace {

constexpr uint64_t kSector = 100;
constexpr uint64_t kBytes = 8 * 512;

class VerifiedCopyIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_FAULTY_DISK();
    bwtest::CreateSparseFile(dir / "disk.img", 1 << 20);
    disk = std::make_unique<bwtest::FaultyDisk>(dir / "disk.img");
    device.Init(disk->Name().c_str());
    ASSERT_EQ(AllocateCopyBuffers(512, kBytes, &buffers), kNoErr);
    ASSERT_EQ(buffers.chunk, kBytes);
    for (uint64_t i = 0; i < kBytes; ++i) data[i] = uint8_t(i * 31 + 7);
  }
  bwtest::TempDir dir;
  std::unique_ptr<bwtest::FaultyDisk> disk;
  DiskDevice device;
  CopyBuffers buffers;
  uint8_t data[kBytes];
};

TEST_F(VerifiedCopyIOTest, AWriteIsReadBackFromTheDeviceAndAReadingThatDisagreesFails) {
  disk->ResetTransfers();
  uint64_t length = kBytes;
  ASSERT_EQ(VerifiedWrite(device, kSector, &length, data, buffers.verify), kNoErr);
  EXPECT_EQ(length, kBytes);
  EXPECT_GE(disk->CountTransfers('W', kSector * 512, kBytes), 1);
  EXPECT_GE(disk->CountTransfers('R', kSector * 512, kBytes), 1) << "the read-back must reach the disk";
  length = kBytes;
  ASSERT_EQ(VerifiedRead(device, kSector, &length, buffers.data, buffers.verify), kNoErr);
  EXPECT_EQ(std::memcmp(buffers.data, data, kBytes), 0);

  // The disk now answers other bytes every time.
  disk->GarbleReads(kSector * 512, kBytes, -1);
  length = kBytes;
  EXPECT_EQ(VerifiedWrite(device, kSector, &length, data, buffers.verify), kVerifyMismatchErr);
  EXPECT_EQ(length, 0u);
  length = kBytes;
  EXPECT_EQ(VerifiedRead(device, kSector, &length, buffers.data, buffers.verify), kVerifyMismatchErr);
  EXPECT_EQ(length, 0u);
}

TEST(CopyBuffersTest, TheChunkIsAMultipleOfTheUnitAndBounded) {
  struct Case {
    uint64_t unit, wanted, chunk;
  } cases[] = {{512, 0, 512}, {512, 1000, 512}, {512, 65536, 65536}, {512, ~uint64_t{0}, kMaxCopyChunk}};
  for (const Case& c : cases) {
    CopyBuffers buffers;
    ASSERT_EQ(AllocateCopyBuffers(c.unit, c.wanted, &buffers), kNoErr) << c.wanted;
    EXPECT_EQ(buffers.chunk, c.chunk) << c.wanted;
    EXPECT_EQ(buffers.verify, buffers.data + buffers.chunk);
  }
  CopyBuffers none;
  EXPECT_EQ(AllocateCopyBuffers(0, 4096, &none), kMemFullErr);
}

}  // namespace
