// The poll() run loop: timers, descriptor sources, modes, stop, nested runs.
#include "RunLoop.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "RunLoopClock.h"

RunLoop& RunLoop::Current() {
  thread_local RunLoop loop;
  return loop;
}

bool RunLoop::ModeMatches(const std::string& entryMode, const char* mode) {
  return entryMode == kRunLoopCommonModes || entryMode == mode;
}

void RunLoop::AddSource(const std::shared_ptr<RunLoopSource>& source, const char* mode) {
  if (!source || !mode || ContainsSource(source, mode)) return;
  mSources.push_back({source, mode});
}

void RunLoop::RemoveSource(const std::shared_ptr<RunLoopSource>& source, const char* mode) {
  if (!mode) return;
  mSources.erase(std::remove_if(mSources.begin(), mSources.end(),
                                [&](const SourceEntry& e) { return e.source == source && e.mode == mode; }),
                 mSources.end());
}

bool RunLoop::ContainsSource(const std::shared_ptr<RunLoopSource>& source, const char* mode) const {
  if (!mode) return false;
  for (const auto& e : mSources)
    if (e.source == source && e.mode == mode) return true;
  return false;
}

void RunLoop::AddTimer(const std::shared_ptr<RunLoopTimer>& timer, const char* mode) {
  if (!timer || !mode) return;
  for (const auto& e : mTimers)
    if (e.timer == timer && e.mode == mode) return;
  mTimers.push_back({timer, mode});
}

void RunLoop::RemoveTimer(const std::shared_ptr<RunLoopTimer>& timer, const char* mode) {
  if (!mode) return;
  mTimers.erase(std::remove_if(mTimers.begin(), mTimers.end(),
                               [&](const TimerEntry& e) { return e.timer == timer && e.mode == mode; }),
                mTimers.end());
}

void RunLoop::Stop() {
  if (mDepth > 0) {
    mStopped = true;
    mStopDepth = mDepth;
  }
}

bool RunLoop::StopEnds(int depth) const { return mStopped && mStopDepth >= depth; }

double RunLoop::NextTimerFireTime(const char* mode) const {
  double next = std::numeric_limits<double>::infinity();
  for (const auto& e : mTimers)
    if (e.timer->IsValid() && ModeMatches(e.mode, mode)) next = std::min(next, e.timer->NextFireTime());
  return next;
}

void RunLoop::FireDueTimers(const char* mode, int depth) {
  RunLoopClock& clock = CurrentRunLoopClock();
  // Drop timers that were invalidated; copy the due ones first, since a callout may add or
  // remove timers or turn the loop again.
  mTimers.erase(std::remove_if(mTimers.begin(), mTimers.end(),
                               [](const TimerEntry& e) { return !e.timer->IsValid(); }),
                mTimers.end());
  std::vector<std::shared_ptr<RunLoopTimer>> due;
  double now = clock.Now();
  for (const auto& e : mTimers)
    if (ModeMatches(e.mode, mode) && e.timer->NextFireTime() <= now) due.push_back(e.timer);
  for (auto& timer : due) {
    if (!timer->IsValid() || timer->NextFireTime() > clock.Now()) continue;
    if (timer->Interval() > 0) {
      double next = timer->NextFireTime() + timer->Interval();
      double current = clock.Now();
      if (next <= current) {
        double missed = std::floor((current - next) / timer->Interval()) + 1;
        next += missed * timer->Interval();
      }
      timer->SetNextFireTime(next);
    } else {
      timer->Invalidate();
    }
    timer->Fire();
    if (StopEnds(depth)) return;
  }
}

RunLoopRunResult RunLoop::RunInMode(const char* mode, double seconds, bool returnAfterSourceHandled) {
  if (!mode) mode = kRunLoopDefaultMode;
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + std::max(seconds, 0.0);
  // The depth must drop again even when a source's work throws through the loop.
  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  } guard(mDepth);
  // A stop made while a deeper run was in progress ends that run; one made at this depth or
  // in a run nested deeper that ended before seeing it ends this one. Runs started after a
  // stop, deeper than the run it was meant for, go on.
  const int depth = mDepth;
  RunLoopRunResult result = kRunLoopRunTimedOut;

  for (;;) {
    if (StopEnds(depth)) {
      mStopped = false;
      result = kRunLoopRunStopped;
      break;
    }
    FireDueTimers(mode, depth);
    if (StopEnds(depth)) continue;

    std::vector<std::shared_ptr<RunLoopSource>> sources;
    for (const auto& e : mSources)
      if (ModeMatches(e.mode, mode)) sources.push_back(e.source);
    std::vector<pollfd> fds(sources.size());
    bool signalled = false;
    for (size_t i = 0; i < sources.size(); ++i) {
      fds[i].fd = sources[i]->Descriptor();
      fds[i].events = sources[i]->Events();
      fds[i].revents = 0;
      if (sources[i]->IsSignalled()) signalled = true;
    }

    double now = clock.Now();
    double until = std::min(deadline, NextTimerFireTime(mode));
    double wait = signalled ? 0.0 : std::max(until - now, 0.0);
    int ready = clock.Wait(fds.data(), fds.size(), wait);
    if (ready < 0) ready = 0;

    bool handled = false;
    const size_t count = sources.size();
    const size_t start = count ? (mRotation++ % count) : 0;
    for (size_t k = 0; k < count; ++k) {
      size_t i = (start + k) % count;
      short revents = fds[i].fd >= 0 ? fds[i].revents : 0;
      if (revents == 0 && !sources[i]->IsSignalled()) continue;
      // An earlier source of this pass may have removed this one.
      bool present = false;
      for (const auto& e : mSources)
        if (e.source == sources[i] && ModeMatches(e.mode, mode)) present = true;
      if (!present) continue;
      std::shared_ptr<RunLoopSource> keep = sources[i];
      keep->Perform(revents);
      handled = true;
      if (returnAfterSourceHandled || StopEnds(depth)) break;
    }
    if (handled && returnAfterSourceHandled) {
      if (StopEnds(depth)) {
        mStopped = false;
        result = kRunLoopRunStopped;
      } else {
        result = kRunLoopRunHandledSource;
      }
      break;
    }
    if (StopEnds(depth)) continue;
    // A zero-time run makes one pass over what is ready.
    if (clock.Now() >= deadline) {
      result = kRunLoopRunTimedOut;
      break;
    }
  }
  return result;
}
