// The test server's clock: the factor taken from its variable's text (a number of at least 1,
// at most the maximum; the default for anything else), and wall and pace seconds that run that
// many times faster than the system's while the monotonic time, the waits and the date stay
// real.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "HurriedRunLoopClock.h"

namespace {

using bwtest::HurriedRunLoopClock;
using bwtest::kDefaultServerClockFactor;
using bwtest::kMaximumServerClockFactor;

TEST(HurriedRunLoopClockTest, TheFactorComesFromTextOfANumberOfAtLeastOne) {
  struct Case {
    const char* text;
    double factor;
    bool taken;
  };
  const Case cases[] = {
      {nullptr, kDefaultServerClockFactor, true},
      {"", kDefaultServerClockFactor, true},
      {"1", 1, true},
      {"25", 25, true},
      {"2.5", 2.5, true},
      {"1000", kMaximumServerClockFactor, true},
      {"1001", kMaximumServerClockFactor, false},
      {"1e300", kMaximumServerClockFactor, false},
      {"inf", kMaximumServerClockFactor, false},
      {"0.5", kDefaultServerClockFactor, false},
      {"0", kDefaultServerClockFactor, false},
      {"-20", kDefaultServerClockFactor, false},
      {"nan", kDefaultServerClockFactor, false},
      {"fast", kDefaultServerClockFactor, false},
      {"20x", kDefaultServerClockFactor, false},
      {" ", kDefaultServerClockFactor, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    bool taken = !c.taken;
    EXPECT_EQ(bwtest::ServerClockFactorFromText(c.text, &taken), c.factor);
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(HurriedRunLoopClockTest, AClockIsNeverSlowerThanTheSystemsNorFasterThanTheMaximum) {
  for (const auto& [asked, used] : {std::pair{0.0, 1.0}, std::pair{-5.0, 1.0}, std::pair{40.0, 40.0},
                                    std::pair{1e9, kMaximumServerClockFactor}, std::pair{std::nan(""), kDefaultServerClockFactor}}) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(HurriedRunLoopClock(asked).Factor(), used);
  }
}

TEST(HurriedRunLoopClockTest, OnlyTheWallAndPaceSecondsRunFaster) {
  constexpr double kFactor = 100;
  HurriedRunLoopClock clock(kFactor);
  const int64_t date = time(nullptr);
  const int64_t wallBefore = clock.WallSeconds();
  const double paceBefore = clock.PaceSeconds();
  const double before = clock.Now();
  // A wait of 0.3 s with nothing to wait for takes its whole time on the system's clock.
  EXPECT_EQ(clock.Wait(nullptr, 0, 0.3), 0);
  const double after = clock.Now();
  const double paceAfter = clock.PaceSeconds();
  const int64_t wallAfter = clock.WallSeconds();
  const double waited = after - before;
  EXPECT_GE(waited, 0.29);
  EXPECT_NEAR(after, MonotonicSeconds(), 0.5) << "the monotonic time is the system's";
  // The wall seconds started at the system's and went on 100 times faster (whole seconds, read
  // from the coarse clock: each end may be a tick late).
  const double tick = HurriedRunLoopClock::CoarseTickSeconds();
  EXPECT_GE(tick, 0);
  EXPECT_LE(tick, 0.05);
  EXPECT_LE(std::llabs(wallBefore - date), 1);
  EXPECT_GE(wallAfter - wallBefore, int64_t(std::floor((waited - tick) * kFactor)) - 1);
  EXPECT_LE(wallAfter - wallBefore, int64_t(std::ceil((MonotonicSeconds() - before + tick) * kFactor)) + 1);
  // So do the pace seconds, not in whole seconds.
  EXPECT_GE(paceAfter - paceBefore, waited * kFactor);
  EXPECT_LE(paceAfter - paceBefore, (MonotonicSeconds() - before) * kFactor + 1);
  // The run-loop turns of waits in wall seconds shorten with them.
  EXPECT_DOUBLE_EQ(clock.WallTurnSeconds(0.1), 0.1 / kFactor);
  // The date stays the system's.
  EXPECT_LE(std::llabs(clock.CalendarSeconds() - int64_t(time(nullptr))), 1);
}

}  // namespace
