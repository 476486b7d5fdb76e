// Ticks from the run loop's clock.
#include "core/TickCount.h"

#include <cmath>

#include "RunLoopClock.h"

uint32_t TickCount() {
  const double seconds = CurrentRunLoopClock().Now();
  if (!(seconds > 0)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(std::floor(seconds * kTicksPerSecond)));
}
