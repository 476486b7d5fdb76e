// The system clock and the manual test clock of the run loops.
#include "RunLoopClock.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

namespace {

SystemRunLoopClock gSystemClock;
RunLoopClock* gClock = nullptr;

// A wait of `seconds` as ppoll's time-out, to the nanosecond: a run-loop turn of a tenth of a
// millisecond lasts that long and not the whole millisecond poll() would round it up to. The
// longest wait is that of poll()'s largest time-out in milliseconds.
timespec SecondsToTimeout(double seconds) {
  timespec ts{};
  if (!(seconds > 0)) return ts;
  const double capped = std::min(seconds, static_cast<double>(INT_MAX) / 1000.0);
  ts.tv_sec = static_cast<time_t>(capped);
  const double nanoseconds = std::ceil((capped - static_cast<double>(ts.tv_sec)) * 1e9);
  ts.tv_nsec = static_cast<long>(std::min(nanoseconds, 999999999.0));
  return ts;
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
  const timespec timeout = SecondsToTimeout(seconds);
  int r = ppoll(fds, count, &timeout, nullptr);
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
