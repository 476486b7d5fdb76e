// A rebuild run as the application runs it: the operation's Start and Run on a rebuild thread
// of its own, which then hands the operation its steps until it finishes, while the calling
// thread (the one holding the link's receiving port) turns its run loop for the server's
// messages.
#pragma once
#include <atomic>
#include <functional>
#include <thread>

#include "DriveInfoClass.h"
#include "RebuildOperationClass.h"
#include "RunLoop.h"
#include "RunLoopClock.h"

namespace bwtest {

struct RebuildThreadLimits {
  double turnSeconds = 0.05;     // one turn of either run loop
  double threadSeconds = 120;    // the rebuild thread gives up after this
  double callerSeconds = 150;    // the calling thread turns at most this long
};

// keepTurning(threadDone) is asked after each of the calling thread's turns; the turning ends
// when it answers false (or at the limit). The rebuild thread has ended when this returns.
inline void RunRebuildOnItsThread(RebuildOperationClass& op, DriveInfoClass& drive, const RebuildThreadLimits& limits,
                                  const std::function<bool(bool threadDone)>& keepTurning) {
  std::atomic<bool> threadDone{false};
  std::thread rebuildThread([&] {
    if (op.Start(&drive) == 0) op.Run(&drive);
    const double deadline = MonotonicSeconds() + limits.threadSeconds;
    while (!op.Finished() && MonotonicSeconds() < deadline) {
      op.PumpSteps();
      RunLoopRunInMode(kRunLoopDefaultMode, limits.turnSeconds, true);
    }
    threadDone = true;
  });
  const double deadline = MonotonicSeconds() + limits.callerSeconds;
  while (MonotonicSeconds() < deadline) {
    RunLoopRunInMode(kRunLoopDefaultMode, limits.turnSeconds, true);
    if (!keepTurning(threadDone.load())) break;
  }
  rebuildThread.join();
}

}  // namespace bwtest
