// When the daemon runs its scheduled checks and how long each turn of its run loop waits.
#pragma once
#include <cstdint>

// Seconds between scheduled runs for a frequency setting; -1 for "never" (0 and 6 and above).
int64_t CheckIntervalForFrequency(uint32_t frequency);

// The time the next scheduled run is due, or -1 for never. A last check time later than now
// is taken as 0 (and *lastCheck set so), which makes a run due at once.
int64_t ComputeNextCheckTime(int64_t now, int64_t* lastCheck, uint32_t frequency);

struct LoopTimeoutInputs {
  bool clientActive = false;
  bool automaticChecks = false;
  bool handledSource = false;  // the previous turn handled a source
  uint32_t frequency = 2;
};
// Seconds the next run-loop turn may wait.
double DaemonLoopTimeout(const LoopTimeoutInputs& inputs);

// Whether a scheduled run is due at the start of a turn.
bool ScheduledRunDue(bool handledSource, bool clientActive, bool automaticChecks, int64_t nextCheck, int64_t now);
