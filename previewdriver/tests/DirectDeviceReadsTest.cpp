// Direct reads of a real loop device over a patterned image, with logical blocks of 512 and of
// 4096 bytes: the reads that fit the device's blocks deliver the image's bytes without filling
// the device's page cache, the others are refused for the caller to read buffered, reads past
// the end fail, and a device other than the one named (by its size) is not opened.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "DirectDeviceReads.h"
#include "LoopDevice.h"
#include "TempDir.h"

namespace {

// Checks direct reads against an image whose bytes can be computed from their position, so no
// second copy of the data is kept. The fixture writes that image into a temporary folder, and the
// tests attach their own loop devices to it. One test runs a table of offsets, lengths and buffer
// addresses at both block sizes. Another watches the device's page cache through a mapping and
// mincore, and the last tries names and sizes that Open must refuse.
constexpr uint64_t kImageBytes = 4ull << 20;

// The first term repeats after 256 bytes, so the page number is added to shift the pattern: byte 0
// is 5 and byte 4096 is 16. Data from a neighbouring page therefore does not match.
char ImageByte(uint64_t position) { return static_cast<char>(position * 37 + (position >> 12) * 11 + 5); }

// Memory from std::aligned_alloc must go back through std::free; the default deleter of unique_ptr
// would use delete.
struct FreeBytes {
  void operator()(char* p) const { std::free(p); }
};

class DirectDeviceReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    std::string bytes(kImageBytes, '\0');
    for (uint64_t p = 0; p < bytes.size(); ++p) bytes[p] = ImageByte(p);
    bwtest::WriteFileBytes(mDir / "image.img", bytes);
  }

  bwtest::TempDir mDir;
};

TEST_F(DirectDeviceReadsTest, ReadsThatFitTheBlocksMatchTheImageAndTheOthersAreRefused) {
  struct Case {
    const char* what;
    uint64_t offset;
    size_t length;
    size_t bufferShift;  // from a page-aligned address
    bool fits512;
    bool fits4096;
  };
  // Offset, length and buffer address must each be a multiple of the block size. Offset 3 * 512 =
  // 1536 fits blocks of 512 but not of 4096, and a buffer shifted by 512 differs in the same way.
  const Case cases[] = {
      {"a mebibyte from the start", 0, 1 << 20, 0, true, true},
      {"blocks inside", 8192, 12288, 0, true, true},
      {"the last block", kImageBytes - 4096, 4096, 0, true, true},
      {"sectors from an odd sector", 3 * 512, 5 * 512, 0, true, false},
      {"a buffer one sector off the page", 4096, 4096, 512, true, false},
      {"a buffer one byte off", 4096, 4096, 1, false, false},
      {"an offset inside a sector", 100, 4096, 0, false, false},
      {"a length inside a sector", 0, 1000, 0, false, false},
  };
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "4096-byte blocks" : "512-byte blocks");
    bwtest::LoopDevice loop(mDir / "image.img", {.readOnly = true, .sector4096 = large});
    DirectDeviceReads device;
    ASSERT_EQ(device.Open(loop.Name().c_str(), kImageBytes), 0);
    EXPECT_EQ(device.BlockSize(), large ? 4096u : 512u);
    // The extra 4096 bytes leave room for bufferShift and keep the size a multiple of the
    // alignment.
    std::unique_ptr<char, FreeBytes> memory(static_cast<char*>(std::aligned_alloc(4096, (1 << 20) + 4096)));
    ASSERT_TRUE(memory);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      char* buffer = memory.get() + c.bufferShift;
      // Overwritten before each case, so that bytes left by an earlier one cannot pass the
      // compare.
      std::memset(buffer, 0x7E, c.length);
      const bool fits = large ? c.fits4096 : c.fits512;
      EXPECT_EQ(device.Fits(buffer, c.length, c.offset), fits);
      if (!fits) {
        EXPECT_EQ(device.ReadAt(buffer, c.length, c.offset), EINVAL);
        continue;
      }
      ASSERT_EQ(device.ReadAt(buffer, c.length, c.offset), 0);
      for (size_t i = 0; i < c.length; ++i) ASSERT_EQ(buffer[i], ImageByte(c.offset + i)) << "byte " << c.offset + i;
    }
    // Past the end, or running over it.
    EXPECT_EQ(device.ReadAt(memory.get(), 4096, kImageBytes), EIO);
    // The first 4096 bytes of this range exist, yet the read fails as a whole instead of coming
    // back short.
    EXPECT_EQ(device.ReadAt(memory.get(), 8192, kImageBytes - 4096), EIO);
  }
}

TEST_F(DirectDeviceReadsTest, DirectReadsLeaveTheDevicePageCacheEmpty) {
  bwtest::LoopDevice loop(mDir / "image.img", {.readOnly = true});
  DirectDeviceReads device;
  ASSERT_EQ(device.Open(loop.Name().c_str(), kImageBytes), 0);
  const int fd = open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Drops pages the device's cache already holds, so that what is counted later comes from the
  // reads below.
  ASSERT_EQ(ioctl(fd, BLKFLSBUF, 0), 0);
  void* view = mmap(nullptr, kImageBytes, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(view, MAP_FAILED);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t span = 1 << 20;
  const auto cachedPages = [&] {
    // mincore writes one byte per page, with bit 0 set when the page is resident; with 4096-byte
    // pages the span takes 256 of them. The mapping is never touched here, since a touch would
    // itself load pages.
    std::string resident(span / page, '\0');
    EXPECT_EQ(mincore(view, span, reinterpret_cast<unsigned char*>(resident.data())), 0);
    size_t cached = 0;
    for (char r : resident) cached += (r & 1);
    return cached;
  };
  std::unique_ptr<char, FreeBytes> buffer(static_cast<char*>(std::aligned_alloc(4096, span)));
  ASSERT_TRUE(buffer);
  ASSERT_EQ(device.ReadAt(buffer.get(), span, 0), 0);
  EXPECT_EQ(cachedPages(), 0u);
  // The same range read buffered does fill the cache: the look above can see it.
  ASSERT_EQ(pread(fd, buffer.get(), span, 0), static_cast<ssize_t>(span));
  EXPECT_GT(cachedPages(), 0u);
  munmap(view, kImageBytes);
  close(fd);
}

TEST_F(DirectDeviceReadsTest, OnlyTheNamedDeviceOfTheGivenSizeIsOpened) {
  bwtest::LoopDevice loop(mDir / "image.img", {.readOnly = true});
  struct Case {
    const char* what;
    std::string name;
    uint64_t size;
    int result;
  };
  const Case cases[] = {
      {"the device", loop.Name(), kImageBytes, 0},
      {"another size", loop.Name(), kImageBytes + 512, EINVAL},
      {"a path, not a name", "../" + loop.Name(), kImageBytes, ENODEV},
      {"no such device", "loop-none", kImageBytes, ENODEV},
      {"an empty name", "", kImageBytes, ENODEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirectDeviceReads device;
    EXPECT_EQ(device.Open(c.name.c_str(), c.size), c.result);
    EXPECT_EQ(device.IsOpen(), c.result == 0);
    char buffer[512];
    if (c.result != 0) {
      // A refused Open leaves no descriptor behind, so a read fails with EBADF.
      EXPECT_EQ(device.ReadAt(buffer, sizeof buffer, 0), EBADF);
    }
  }
}

}  // namespace
