// The progress toolbar's timing and texts, without widgets: the hold that keeps a text or a bar
// mode on screen for at least 75 ticks, the phase-end pauses, and the label texts.
#pragma once
#include <QString>
#include <cstdint>

// No text or bar mode replaces the previous one sooner than this many ticks.
inline constexpr uint32_t kProgressHoldTicks = 75;
// A finished phase stays this long when more phases follow; the last one this long when held.
inline constexpr uint32_t kPhaseEndPauseTicks = 45;
inline constexpr uint32_t kLastPhaseHeldPauseTicks = 8;
// The whole operation's end stays this long.
inline constexpr uint32_t kAllStepsHoldTicks = 150;

namespace ProgressHolds {

// Sleeps on the calling thread until duration ticks have passed since startTick (on the run
// loop's clock); returns at once when they have, and for a start stamp of 0 (never stamped).
void HoldSince(uint32_t startTick, uint32_t duration);
// Sleeps ticks on the calling thread.
void Sleep(uint32_t ticks);
// The primary label: the text, with "(Step n of m)" after it when step numbers are shown (the
// numbers truncated to whole steps).
QString PrimaryLabel(const QString& text, bool showStepNumbers, double majorStep, double totalMajorSteps);
// The secondary label: every "::1" replaced by the count with digit grouping.
QString SecondaryLabel(const QString& text, uint64_t operationCount);
// How long a completed phase stays: remaining phases, whether to hold, ticks since it began.
uint32_t PhaseEndPause(double remainingMajorSteps, bool hold, uint32_t ticksSincePhaseBegan);

}  // namespace ProgressHolds
