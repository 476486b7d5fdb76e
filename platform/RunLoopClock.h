// The clock and the wait behind every run loop: the system's clock normally, or a manual
// clock that tests advance by hand, so that waits of seconds take no real time.
#pragma once
#include <poll.h>

#include <cstdint>

class RunLoopClock {
 public:
  virtual ~RunLoopClock() = default;
  // Monotonic seconds; only differences mean anything.
  virtual double Now() = 0;
  // Monotonic seconds by which work stretches itself to a minimum duration: Now(), unless a
  // test clock hurries such durations along.
  virtual double PaceSeconds() { return Now(); }
  // Whole seconds since 1970, the unit of the servers' yield and watchdog times.
  virtual int64_t WallSeconds() = 0;
  // Whole seconds since 1970 of the date a volume is given or judged by (a checked date
  // written to its header). The wall seconds, unless a clock hurries those along.
  virtual int64_t CalendarSeconds() { return WallSeconds(); }
  // How long a run-loop turn in a wait measured in wall seconds lasts: `seconds` itself,
  // shorter by as much as a clock hurries its wall seconds, so that such waits and yields keep
  // their share of the time.
  virtual double WallTurnSeconds(double seconds) { return seconds; }
  // Waits up to `seconds` for one of the descriptors (poll semantics: the number of ready
  // descriptors, 0 when the time passed, -1 with errno on failure).
  virtual int Wait(pollfd* fds, nfds_t count, double seconds) = 0;
};

// The clock of the system: CLOCK_MONOTONIC, time() and ppoll().
class SystemRunLoopClock final : public RunLoopClock {
 public:
  double Now() override;
  int64_t WallSeconds() override;
  int Wait(pollfd* fds, nfds_t count, double seconds) override;
};

// A clock that only moves when told to or when a wait finds nothing ready: a wait never
// blocks; when no descriptor is ready the clock jumps by the whole wait. Sockets between
// two ends on the same thread are ready at once, so single-threaded tests stay exact.
class ManualRunLoopClock final : public RunLoopClock {
 public:
  explicit ManualRunLoopClock(double startSeconds = 1700000000.0) : mNow(startSeconds) {}
  double Now() override { return mNow; }
  int64_t WallSeconds() override;
  int Wait(pollfd* fds, nfds_t count, double seconds) override;
  void Advance(double seconds) { mNow += seconds; }

 private:
  double mNow;
};

// The clock used by run loops and message ports. Never null.
// Seconds of the system's monotonic clock, whatever clock the run loop uses.
double MonotonicSeconds();

RunLoopClock& CurrentRunLoopClock();
// Replaces the clock (tests); null restores the system clock. The caller keeps ownership.
void SetRunLoopClock(RunLoopClock* clock);
