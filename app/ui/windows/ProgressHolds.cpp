// The progress toolbar's timing and texts.
#include "ProgressHolds.h"

#include <QCoreApplication>

#include "RunLoopClock.h"
#include "common/FoundationAdditions.h"
#include "core/TickCount.h"

namespace ProgressHolds {

// Turns tick stamps into waits on the calling thread and builds the label texts, keeping no state
// of its own: HoldSince passes what is left of a hold to Sleep, while PhaseEndPause only returns a
// length for its caller to use.
void Sleep(uint32_t ticks) {
  if (ticks == 0) return;
  const uint32_t start = TickCount();
  // A wait may end early (a signal); the loop sleeps the rest. Unsigned differences survive the
  // tick count's wrap.
  for (uint32_t elapsed = 0; elapsed < ticks; elapsed = TickCount() - start)
    CurrentRunLoopClock().Wait(nullptr, 0, double(ticks - elapsed) / kTicksPerSecond);
}

void HoldSince(uint32_t startTick, uint32_t duration) {
  if (startTick == 0) return;
  const uint32_t elapsed = TickCount() - startTick;
  // With a duration of 75 and 30 ticks gone, 45 are slept.
  if (elapsed < duration) Sleep(duration - elapsed);
}

QString PrimaryLabel(const QString& text, bool showStepNumbers, double majorStep, double totalMajorSteps) {
  if (!showStepNumbers) return text;
  return QCoreApplication::translate("ProgressLocalizable", "%1 (Step %2 of %3)")
      .arg(text)
      .arg(qint64(majorStep))
      .arg(qint64(totalMajorSteps));
}

QString SecondaryLabel(const QString& text, uint64_t operationCount) {
  QString label = text;
  label.replace(QStringLiteral("::1"), FormattedStringWithUnsignedLongLong(operationCount));
  return label;
}

uint32_t PhaseEndPause(double remainingMajorSteps, bool hold, uint32_t ticksSincePhaseBegan) {
  // A held phase is first filled up to 75 ticks: after 30 it returns 45. Once past that it returns
  // 45 if phases remain, else 8. Without a hold, the last phase gets no pause.
  if (hold) {
    if (ticksSincePhaseBegan < kProgressHoldTicks) return kProgressHoldTicks - ticksSincePhaseBegan;
    return remainingMajorSteps > 0 ? kPhaseEndPauseTicks : kLastPhaseHeldPauseTicks;
  }
  return remainingMajorSteps > 0 ? kPhaseEndPauseTicks : 0;
}

}  // namespace ProgressHolds
