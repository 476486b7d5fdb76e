// The growable buffer, the tick clock and the ID key order.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "RunLoopClock.h"
#include "btree/IDKeys.h"
#include "core/GrowableBuffer.h"
#include "core/TickCount.h"

TEST(GrowableBuffer, KeepsContentAcrossGrowthAndRefusesImpossibleSizesUnchanged) {
  GrowableBuffer buffer;
  std::vector<uint8_t> expected;
  for (uint32_t i = 0; i < 5000; ++i) {
    // The value wraps at 256 (i = 37 gives 259, stored as 3) and the pattern repeats only every
    // 256 bytes, so content shifted by less than that shows up.
    const uint8_t byte = uint8_t(i * 7);
    ASSERT_EQ(buffer.Append(&byte, 1), kNoErr);
    expected.push_back(byte);
  }
  ASSERT_EQ(buffer.Size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.Data()));

  EXPECT_EQ(buffer.SetSize(SIZE_MAX), kMemFullErr);
  EXPECT_EQ(buffer.SetSize(size_t(PTRDIFF_MAX) + 1), kMemFullErr);
  // Added to the 5000 bytes held, this size would wrap round to 4999, so it has to be refused
  // before the sum is used or the source read.
  EXPECT_EQ(buffer.Append(expected.data(), SIZE_MAX), kMemFullErr);
  ASSERT_EQ(buffer.Size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.Data()));

  ASSERT_EQ(buffer.SetSize(6000), kNoErr);
  for (size_t i = 5000; i < 6000; ++i) EXPECT_EQ(buffer.Data()[i], 0) << i;
  // Bytes 10 to 19 held 70 to 133 before the cut, so stale content would be seen after growing
  // again.
  ASSERT_EQ(buffer.SetSize(10), kNoErr);
  ASSERT_EQ(buffer.SetSize(20), kNoErr);
  for (size_t i = 10; i < 20; ++i) EXPECT_EQ(buffer.Data()[i], 0) << "growth after a cut is zero-filled";

  ASSERT_EQ(buffer.Allocate(3), kNoErr);
  EXPECT_EQ(buffer.Size(), 3u);
  // The old first bytes were 0, 7 and 14, which would give 15 here.
  EXPECT_EQ(buffer.Data()[0] | buffer.Data()[1] | buffer.Data()[2], 0);
  buffer.Release();
  EXPECT_TRUE(buffer.Empty());
}

TEST(TickCount, FollowsTheRunLoopClockInSixtiethsOfASecond) {
  ManualRunLoopClock clock(1000.0);
  SetRunLoopClock(&clock);
  const uint32_t start = TickCount();
  clock.Advance(2.5);
  // Only the difference counts: 2.5 seconds * 60 = 150 ticks.
  EXPECT_EQ(TickCount() - start, 150u);
  // The clock is a local object, so it must be unset before it goes out of scope.
  SetRunLoopClock(nullptr);
}

TEST(IDKeys, OrderByTheUnsignedIDAndIgnoreTrailingBytes) {
  // As a signed number 0x80000000 would be negative and sort below 1.
  const IDKey low = MakeIDKey(1), high = MakeIDKey(0x80000000u);
  EXPECT_LT(CompareIDKeys(low.data(), high.data()), 0);
  EXPECT_GT(CompareIDKeys(high.data(), low.data()), 0);
  uint8_t longer[8] = {};
  std::copy(low.begin(), low.end(), longer);
  longer[6] = 0xFF;
  EXPECT_EQ(CompareIDKeys(low.data(), longer), 0);
  EXPECT_EQ(IDOfKey(high.data()), 0x80000000u);
}
