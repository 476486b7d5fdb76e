// The system clock and the manual test clock of the run loops.
#include "RunLoopClock.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <cmath>

namespace {

SystemRunLoopClock gSystemClock;
RunLoopClock* gClock = nullptr;

int SecondsToPollMilliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  double ms = std::ceil(seconds * 1000.0);
  if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(ms);
}

}  // namespace

double MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double SystemRunLoopClock::Now() { return MonotonicSeconds(); }

int64_t SystemRunLoopClock::WallSeconds() { return static_cast<int64_t>(time(nullptr)); }

int SystemRunLoopClock::Wait(pollfd* fds, nfds_t count, double seconds) {
  int r = poll(fds, count, SecondsToPollMilliseconds(seconds));
  if (r < 0 && errno == EINTR) return 0;
  return r;
}

int64_t ManualRunLoopClock::WallSeconds() { return static_cast<int64_t>(std::floor(mNow)); }

int ManualRunLoopClock::Wait(pollfd* fds, nfds_t count, double seconds) {
  int r = poll(fds, count, 0);
  if (r < 0 && errno == EINTR) r = 0;
  if (r == 0 && seconds > 0) mNow += seconds;
  return r;
}

RunLoopClock& CurrentRunLoopClock() { return gClock ? *gClock : gSystemClock; }

void SetRunLoopClock(RunLoopClock* clock) { gClock = clock; }
