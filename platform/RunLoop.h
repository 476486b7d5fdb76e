// The thread's run loop: a re-entrant poll() loop over descriptor sources and timers, run in
// a named mode for a bounded time, optionally returning after one source was handled.
// A source's work may turn the same run loop again (a long step yielding); sources are
// therefore performed re-entrantly and must tolerate being ready when nothing is left to do.
#pragma once
#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum RunLoopRunResult : int32_t {
  kRunLoopRunStopped = 2,         // RunLoop::Stop ended the run
  kRunLoopRunTimedOut = 3,        // the time passed
  kRunLoopRunHandledSource = 4,   // one source was handled and the caller asked to return
};

// Mode names. Sources and timers added in the common modes run in every mode.
inline constexpr const char kRunLoopDefaultMode[] = "kRunLoopDefaultMode";
inline constexpr const char kRunLoopCommonModes[] = "kRunLoopCommonModes";

class RunLoopSource {
 public:
  virtual ~RunLoopSource() = default;
  // The descriptor to watch, or -1 when there is none (the source is only ever signalled).
  virtual int Descriptor() const = 0;
  virtual short Events() const { return POLLIN; }
  // True when the source has work without waiting for its descriptor (buffered messages).
  virtual bool IsSignalled() const { return false; }
  // Does the source's work. revents is what poll reported, 0 when it runs as signalled.
  virtual void Perform(short revents) = 0;
};

class RunLoopTimer {
 public:
  using Callout = std::function<void(RunLoopTimer&)>;
  // fireTime is on the run-loop clock (CurrentRunLoopClock().Now()); an interval of 0 or
  // less fires once.
  RunLoopTimer(double fireTime, double interval, Callout callout)
      : mFireTime(fireTime), mInterval(interval), mCallout(std::move(callout)) {}
  double NextFireTime() const { return mFireTime; }
  void SetNextFireTime(double fireTime) { mFireTime = fireTime; }
  double Interval() const { return mInterval; }
  bool IsValid() const { return mValid; }
  // A timer that is no longer valid never fires again and leaves its run loop.
  void Invalidate() { mValid = false; }
  void Fire() { mCallout(*this); }

 private:
  double mFireTime;
  double mInterval;
  Callout mCallout;
  bool mValid = true;
};

class RunLoop {
 public:
  // The calling thread's run loop, made on first use.
  static RunLoop& Current();

  void AddSource(const std::shared_ptr<RunLoopSource>& source, const char* mode);
  void RemoveSource(const std::shared_ptr<RunLoopSource>& source, const char* mode);
  bool ContainsSource(const std::shared_ptr<RunLoopSource>& source, const char* mode) const;
  void AddTimer(const std::shared_ptr<RunLoopTimer>& timer, const char* mode);
  void RemoveTimer(const std::shared_ptr<RunLoopTimer>& timer, const char* mode);

  // Runs the loop in `mode` for up to `seconds` (0: handle what is ready now). Returns
  // after one source when returnAfterSourceHandled is set. A mode without sources still
  // waits its time. Timers do not count as handled sources.
  RunLoopRunResult RunInMode(const char* mode, double seconds, bool returnAfterSourceHandled);
  // Ends the innermost run that is in progress; does nothing when the loop is not running.
  // A run started later, nested inside that one, is not ended by it.
  void Stop();
  bool IsRunning() const { return mDepth > 0; }

 private:
  struct SourceEntry {
    std::shared_ptr<RunLoopSource> source;
    std::string mode;
  };
  struct TimerEntry {
    std::shared_ptr<RunLoopTimer> timer;
    std::string mode;
  };
  static bool ModeMatches(const std::string& entryMode, const char* mode);
  void FireDueTimers(const char* mode, int depth);
  // Whether a pending stop ends the run at this depth.
  bool StopEnds(int depth) const;
  double NextTimerFireTime(const char* mode) const;

  std::vector<SourceEntry> mSources;
  std::vector<TimerEntry> mTimers;
  int mDepth = 0;
  bool mStopped = false;
  int mStopDepth = 0;
  size_t mRotation = 0;
};

// The shapes the calling code uses.
inline RunLoop& RunLoopGetCurrent() { return RunLoop::Current(); }
inline RunLoopRunResult RunLoopRunInMode(const char* mode, double seconds, bool returnAfterSourceHandled) {
  return RunLoop::Current().RunInMode(mode, seconds, returnAfterSourceHandled);
}
inline void RunLoopStop(RunLoop& runLoop) { runLoop.Stop(); }
