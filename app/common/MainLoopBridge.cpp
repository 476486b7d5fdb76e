// Joining Qt's event loop and the run loop of the main thread.
#include "common/MainLoopBridge.h"

#include <QApplication>
#include <QTimer>
#include <memory>

#include "RunLoop.h"
#include "RunLoopClock.h"

namespace {

// How often each loop gives the other a turn, in seconds.
constexpr double kBridgeInterval = 0.01;

bool gInstalled = false;
// Set while Qt's loop turns the run loop, so that the run loop's timer does not turn Qt's
// loop again from inside it.
bool gServingRunLoopFromQt = false;

}  // namespace

void InstallMainLoopBridge() {
  if (gInstalled || !QCoreApplication::instance()) return;
  gInstalled = true;

  auto* qtSide = new QTimer(QCoreApplication::instance());
  qtSide->setInterval(static_cast<int>(kBridgeInterval * 1000));
  QObject::connect(qtSide, &QTimer::timeout, [] {
    if (RunLoop::Current().IsRunning() || QApplication::activeModalWidget()) return;
    gServingRunLoopFromQt = true;
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
    gServingRunLoopFromQt = false;
  });
  qtSide->start();

  auto runLoopSide = std::make_shared<RunLoopTimer>(CurrentRunLoopClock().Now() + kBridgeInterval, kBridgeInterval,
                                                    [](RunLoopTimer&) {
                                                      if (gServingRunLoopFromQt) return;
                                                      QCoreApplication::processEvents();
                                                    });
  RunLoop::Current().AddTimer(runLoopSide, kRunLoopCommonModes);
}
