/*
 * Turns a frequency setting into an interval, the interval into a due time, and that time with the
 * loop's state into a decision to run or wait.
 */
#include "DaemonSchedule.h"

int64_t CheckIntervalForFrequency(uint32_t frequency) {
  switch (frequency) {
    case 1: return 3600;
    case 2: return 86400;
    case 3: return 604800;
    case 4: return 18144000;
    case 5: return 54432000;
    default: return -1;
  }
}

int64_t ComputeNextCheckTime(int64_t now, int64_t* lastCheck, uint32_t frequency) {
  if (now < *lastCheck) *lastCheck = 0;
  int64_t interval = CheckIntervalForFrequency(frequency);
  return interval < 0 ? -1 : *lastCheck + interval;
}

double DaemonLoopTimeout(const LoopTimeoutInputs& inputs) {
  if (inputs.clientActive) return 120;
  if (!inputs.automaticChecks) return 3600;
  if (inputs.handledSource) return 90;
  if (inputs.frequency == 1) return 1860;
  return 7200;
}

bool ScheduledRunDue(bool handledSource, bool clientActive, bool automaticChecks, int64_t nextCheck, int64_t now) {
  // A turn that handled a source puts the run off; with nextCheck 87400 it starts from 87401.
  return !handledSource && !clientActive && automaticChecks && nextCheck != -1 && now > nextCheck;
}
