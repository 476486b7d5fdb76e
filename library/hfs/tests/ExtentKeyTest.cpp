// The extents-overflow key: every field at its place for both layouts, the HFS start cut to
// 16 bits, the bytes after the key left alone.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "hfs/ExtentKey.h"

namespace {

TEST(ExtentKeyTest, BothLayoutsHoldEachFieldInPlace) {
  static_assert(std::endian::native == std::endian::little, "the expected keys are written little-endian");
  struct Case {
    const char* name;
    bool hfsPlus;
    uint8_t forkType;
    uint32_t fileID;
    uint32_t start;
    std::vector<uint8_t> expected;  // the key in host order, then the untouched filler after it
  };
  const Case cases[] = {
      {"HFS Plus data fork", true, 0x00, 0x12345678, 0x9ABCDEF0,
       {0x0A, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 0xEE}},
      {"HFS Plus resource fork", true, 0xFF, 5, 0,
       {0x0A, 0x00, 0xFF, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEE}},
      {"HFS data fork", false, 0x00, 0x01020304, 0x0506,
       {0x07, 0x00, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"HFS start cut to 16 bits", false, 0xFF, 16, 0x00012345,
       {0x07, 0xFF, 0x10, 0x00, 0x00, 0x00, 0x45, 0x23, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key(13, 0xEE);
    const size_t size = hfskey::MakeExtentKey(c.hfsPlus, c.forkType, c.fileID, c.start, key.data());
    EXPECT_EQ(size, c.hfsPlus ? 12u : 8u) << c.name;
    EXPECT_EQ(key, c.expected) << c.name;
  }
}

}  // namespace
