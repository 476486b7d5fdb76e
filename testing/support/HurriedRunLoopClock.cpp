// The test server's clock whose wall seconds run faster than the system's.
#include "HurriedRunLoopClock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace bwtest {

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
      mStartWall(mSystem.WallSeconds()) {}

double HurriedRunLoopClock::Now() { return mSystem.Now(); }

double HurriedRunLoopClock::PaceSeconds() {
  return mStartMonotonic + std::max(0.0, mSystem.Now() - mStartMonotonic) * mFactor;
}

int64_t HurriedRunLoopClock::WallSeconds() {
  const double elapsed = std::max(0.0, mSystem.Now() - mStartMonotonic);
  return mStartWall + static_cast<int64_t>(std::floor(elapsed * mFactor));
}

int64_t HurriedRunLoopClock::CalendarSeconds() { return mSystem.WallSeconds(); }

double HurriedRunLoopClock::WallTurnSeconds(double seconds) { return seconds / mFactor; }

int HurriedRunLoopClock::Wait(pollfd* fds, nfds_t count, double seconds) { return mSystem.Wait(fds, count, seconds); }

}  // namespace bwtest
