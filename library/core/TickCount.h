// The tick clock of waits and minimum durations: ticks of 1/60 s taken from the run loop's
// clock, so that a test that moves that clock moves the ticks too.
#pragma once
#include <cstdint>

constexpr uint32_t kTicksPerSecond = 60;

// Ticks since an arbitrary start; only differences mean anything (they wrap after about
// two years of uptime, so compare them by subtraction).
uint32_t TickCount();
