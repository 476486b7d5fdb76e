// The run-loop clock of the test server program: the system's clock with its wall seconds and
// its pace seconds running a given factor faster, so that the waits the server measures in them
// (a step's minimum time, the pace of progress messages, yields, the watchdog, memory checks,
// minimum durations of work) shrink by that factor, while the monotonic time and the waits on descriptors (time-outs of
// the message ports, ping budgets) and the date written to a volume stay the system's.
#pragma once
#include <cstdint>

#include "RunLoopClock.h"

namespace bwtest {

// The environment variable the test server program takes its factor from.
inline constexpr char kServerClockFactorVariable[] = "BW_SERVER_CLOCK_FACTOR";
inline constexpr double kDefaultServerClockFactor = 10;
inline constexpr double kMaximumServerClockFactor = 1000;

// The factor a text asks for: a number from 1 to kMaximumServerClockFactor (larger ones are
// taken as that maximum); the default when there is no text or it is no number of at least 1.
// *taken: whether the text was used as it stands (no text counts as taken).
double ServerClockFactorFromText(const char* text, bool* taken = nullptr);

class HurriedRunLoopClock final : public RunLoopClock {
 public:
  // factor: 1 to kMaximumServerClockFactor, clamped into that range.
  explicit HurriedRunLoopClock(double factor);
  double Now() override;
  // The monotonic seconds since the clock was made, multiplied by the factor, on top of those
  // of when it was made.
  double PaceSeconds() override;
  // The system's wall seconds when the clock was made, plus the whole seconds of the time
  // since then multiplied by the factor. The time since then is read from the coarse monotonic
  // clock (one tick of the kernel's timer, a few milliseconds): the server asks for its wall
  // seconds before every record it works on, and the system clock it stands in for answers
  // that from the kernel's coarse time as well.
  int64_t WallSeconds() override;
  // The length of one tick of the coarse clock, in seconds (0 when the kernel does not say).
  static double CoarseTickSeconds();
  // The system's date.
  int64_t CalendarSeconds() override;
  // seconds divided by the factor.
  double WallTurnSeconds(double seconds) override;
  int Wait(pollfd* fds, nfds_t count, double seconds) override;
  double Factor() const { return mFactor; }

 private:
  SystemRunLoopClock mSystem;
  double mFactor;
  double mStartMonotonic;
  double mStartCoarse;
  int64_t mStartWall;
};

}  // namespace bwtest
