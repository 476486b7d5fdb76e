// The schedule of checks and the waits of the daemon's run loop.
#include <gtest/gtest.h>

#include "DaemonSchedule.h"

namespace {

// The next check counts from the last check, not from the current time: with last 1000 and now
// 2000, frequency 1 gives 1000 + 3600 = 4600. Frequencies without a period (0, 6, 7 and 9 here)
// give -1.
TEST(DaemonScheduleTest, NextCheckByFrequency) {
  const struct {
    uint32_t frequency;
    int64_t next;
  } cases[] = {{0, -1},           {1, 1000 + 3600},    {2, 1000 + 86400}, {3, 1000 + 604800},
               {4, 1000 + 18144000}, {5, 1000 + 54432000}, {6, -1},       {7, -1}, {9, -1}};
  for (const auto& c : cases) {
    int64_t last = 1000;
    EXPECT_EQ(ComputeNextCheckTime(2000, &last, c.frequency), c.next) << c.frequency;
    // A last check that does not lie in the future must come back unchanged.
    EXPECT_EQ(last, 1000);
  }
}

// The last check at 5000 is later than now, 4000, as after the clock was set back. It is reset to
// 0, so the next check falls at 3600, which has passed, and a run is due at once instead of
// waiting for the clock to catch up.
TEST(DaemonScheduleTest, LastCheckInTheFutureMakesARunDue) {
  int64_t last = 5000;
  int64_t next = ComputeNextCheckTime(4000, &last, 1);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(next, 3600);
  EXPECT_TRUE(ScheduledRunDue(false, false, true, next, 4000));
}

TEST(DaemonScheduleTest, LoopTimeouts) {
  const struct {
    bool client, automatic, handled;
    uint32_t frequency;
    double timeout;
  } cases[] = {{true, true, false, 1, 120},     {true, false, true, 2, 120},   {false, false, false, 1, 3600},
               {false, true, true, 1, 90},      {false, true, false, 1, 1860}, {false, true, false, 2, 7200},
               {false, true, false, 5, 7200}};
  // In these cases a client gives 120 seconds whatever the other fields say, and no client with
  // automatic off gives 3600. The frequency matters for an automatic run not yet handled: 1860 for
  // frequency 1, 7200 for 2 and 5.
  for (const auto& c : cases)
    EXPECT_EQ(DaemonLoopTimeout({c.client, c.automatic, c.handled, c.frequency}), c.timeout)
        << c.client << c.automatic << c.handled << c.frequency;
}

TEST(DaemonScheduleTest, WhenARunIsDue) {
  const struct {
    bool handled, client, automatic;
    int64_t next, now;
    bool due;
  } cases[] = {{false, false, true, 100, 101, true},  {false, false, true, 100, 100, false},
               {true, false, true, 100, 101, false},  {false, true, true, 100, 101, false},
               {false, false, false, 100, 101, false}, {false, false, true, -1, 101, false}};
  // The time must be strictly past: next 100 is due at 101 but not at 100. The -1 of an
  // unscheduled check is not due, although it is smaller than now.
  for (const auto& c : cases)
    EXPECT_EQ(ScheduledRunDue(c.handled, c.client, c.automatic, c.next, c.now), c.due) << c.next << " " << c.now;
}

}  // namespace
