// The test server's clock whose wall seconds run faster than the system's.
#include "HurriedRunLoopClock.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace bwtest {

namespace {

double CoarseMonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

double ServerClockFactorFromText(const char* text, bool* taken) {
  if (taken) *taken = true;
  if (!text || !*text) return kDefaultServerClockFactor;
  char* end = nullptr;
  const double factor = strtod(text, &end);
  if (end == text || *end != '\0' || std::isnan(factor) || factor < 1) {
    if (taken) *taken = false;
    return kDefaultServerClockFactor;
  }
  if (factor > kMaximumServerClockFactor) {
    if (taken) *taken = false;
    return kMaximumServerClockFactor;
  }
  return factor;
}

HurriedRunLoopClock::HurriedRunLoopClock(double factor)
    : mFactor(std::isnan(factor) ? kDefaultServerClockFactor : std::clamp(factor, 1.0, kMaximumServerClockFactor)),
      mStartMonotonic(mSystem.Now()),
      mStartCoarse(CoarseMonotonicSeconds()),
      mStartWall(mSystem.WallSeconds()) {}

double HurriedRunLoopClock::Now() { return mSystem.Now(); }

double HurriedRunLoopClock::PaceSeconds() {
  return mStartMonotonic + std::max(0.0, mSystem.Now() - mStartMonotonic) * mFactor;
}

int64_t HurriedRunLoopClock::WallSeconds() {
  const double elapsed = std::max(0.0, CoarseMonotonicSeconds() - mStartCoarse);
  return mStartWall + static_cast<int64_t>(std::floor(elapsed * mFactor));
}

double HurriedRunLoopClock::CoarseTickSeconds() {
  timespec ts{};
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t HurriedRunLoopClock::CalendarSeconds() { return mSystem.WallSeconds(); }

double HurriedRunLoopClock::WallTurnSeconds(double seconds) { return seconds / mFactor; }

int HurriedRunLoopClock::Wait(pollfd* fds, nfds_t count, double seconds) { return mSystem.Wait(fds, count, seconds); }

}  // namespace bwtest
