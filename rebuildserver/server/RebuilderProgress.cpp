// The progress updater of the rebuild server and its I/O and memory monitors.
#include "RebuilderProgress.h"

#include "RebuildProcessHandler.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "ServerControl.h"
#include "SessionProgressSink.h"
#include "io/DiskDevice.h"
#include "VMStatistics.h"

namespace {

// Progress calls from a running step go to the current session's sink, which is looked up afresh
// for each message; with no session they send nothing. Operation texts, the determinate flag and
// the end of a phase are paced through a shared timestamp, while step counts go out at once. The
// read-error and memory checks have no timer of their own: they are polled from AddSteps and Idle,
// and a thrashing verdict stays set until ResetMonitors.
RebuilderProgressClass* gServerMonitor = nullptr;

int64_t WallNow() { return CurrentRunLoopClock().WallSeconds(); }

// The memory monitor samples the system's paging, whose thresholds are counts per interval of
// the real clock, so it keeps to the date's seconds even where a test clock hurries the wall.
int64_t MonitorNow() { return CurrentRunLoopClock().CalendarSeconds(); }

// The volume the server works on: the current session's; its counters are what gReadErrorCount
// and gWriteErrorCount read.
DiskDevice* SessionVolumeDevice() {
  RebuildProcessHandlerClass* session = GetRebuildProcessHandler();
  return session ? &session->mVolume.Device() : nullptr;
}

}  // namespace

RebuilderProgressClass* GetServerProgressMonitor() { return gServerMonitor; }

RebuilderProgressClass::RebuilderProgressClass() {
  gServerMonitor = this;
  SetCurrentVolumeDeviceSource(&SessionVolumeDevice);
}

RebuilderProgressClass::~RebuilderProgressClass() {
  if (gServerMonitor == this) gServerMonitor = nullptr;
}

void RebuilderProgressClass::RateLimit() {
  // Times are whole seconds: after a message at 100 the wait ends once the clock reads 101, and a
  // last time of 0 passes at once. The turns can handle requests, so callers look up the session
  // after this wait.
  while (WallNow() < mLastMessageTime + 1)
    RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(0.1), false);
}

void RebuilderProgressClass::SetStepCount(uint32_t total) {
  if (auto* session = GetSessionProgressSink()) session->SendStepCount(total);
}

void RebuilderProgressClass::AddSteps(uint32_t count) {
  if (auto* session = GetSessionProgressSink()) session->SendSteps(count, 0);
  CheckIOErrors();
  CheckMemory();
}

void RebuilderProgressClass::BeginPhase(uint32_t totalSteps, uint32_t stringList, uint32_t stringIndex) {
  if (auto* session = GetSessionProgressSink()) session->SendBeginPhase(totalSteps, stringList, stringIndex);
  // Does not wait itself, but the phase's first text is held back until the next second.
  mLastMessageTime = WallNow();
}

void RebuilderProgressClass::CompletePhase(uint8_t flag) {
  RateLimit();
  if (auto* session = GetSessionProgressSink()) session->SendCompletePhase(flag);
  mLastMessageTime = 0;
  // With the mark back at 0, a non-zero error count is sent again at the next check.
  mLastIOErrors = 0;
}

void RebuilderProgressClass::ResetStepCount(uint32_t total) {
  if (auto* session = GetSessionProgressSink()) session->SendResetStepCount(total);
}

void RebuilderProgressClass::SetOperationStringWithParams(uint32_t stringList, uint32_t stringIndex,
                                                          const ProgressStringParams& params) {
  RateLimit();
  if (auto* session = GetSessionProgressSink())
    session->SendOperationStringWithParams(stringList, stringIndex, params);
  mLastMessageTime = WallNow();
}

void RebuilderProgressClass::SetOperationString(uint32_t stringList, uint32_t stringIndex) {
  RateLimit();
  if (auto* session = GetSessionProgressSink()) session->SendOperationString(stringList, stringIndex);
  mLastMessageTime = WallNow();
}

bool RebuilderProgressClass::IsCancelRequested() {
  SessionProgressSinkClass* session = GetSessionProgressSink();
  ServerControlClass* server = GetServerControl();
  if (!session || !server) return false;
  if (!server->YieldAndCheckCancel()) return false;
  // The cancel's turn may have ended the session.
  if (auto* current = GetSessionProgressSink()) current->MarkCancelled();
  // Still true when the session has gone, so the running step stops.
  return true;
}

void RebuilderProgressClass::SetDeterminate(uint8_t determinate) {
  RateLimit();
  if (auto* session = GetSessionProgressSink()) session->SendDeterminate(determinate);
  mLastMessageTime = WallNow();
  mDeterminate = determinate;
}

void RebuilderProgressClass::Idle() {
  CheckIOErrors();
  CheckMemory();
  if (ServerControlClass* server = GetServerControl()) server->Yield();
}

void RebuilderProgressClass::ResetMonitors() {
  mMemoryCheckOn = 1;
  mThrashing = 0;
  mLastPageouts = 0;
  // Zero makes the next successful sample a new baseline instead of comparing it with old figures.
  mNextMemoryCheck = 0;
  mPageoutStreak = 0;
  mLowMemoryStreak = 0;
}

void RebuilderProgressClass::CheckIOErrors() {
  // The session's volume handle counts every transfer made for the volume.
  uint32_t count = gReadErrorCount;
  if (count > mLastIOErrors) {
    // Sends the total, not the increase: going from 5 to 7 sends 7.
    if (auto* session = GetSessionProgressSink()) session->SendIOErrorCount(count);
  }
  // Also follows a falling count, so errors on a newly opened volume are noticed from its own
  // start.
  mLastIOErrors = count;
}

void RebuilderProgressClass::CheckMemory() {
  if (!mMemoryCheckOn || mThrashing) {
    mNextMemoryCheck = 0;
    return;
  }
  int64_t now = MonitorNow();
  if (now < mNextMemoryCheck) return;

  HostVMInfo info;
  int status = 0;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    status = HostVMStatistics(&info);
    if (status == 0) break;
    if (attempt == 3) RunLoopRunInMode(kRunLoopDefaultMode, 0, true);
  }
  if (status != 0) {
    mNextMemoryCheck = MonitorNow() + kMemoryRetryInterval;
    return;
  }
  // Must be read before the next line overwrites the zero.
  const bool firstSample = mNextMemoryCheck == 0;
  mNextMemoryCheck = MonitorNow() + kMemoryCheckInterval;
  const uint32_t pageouts = static_cast<uint32_t>(info.pageouts);
  if (firstSample) {
    mLastPageouts = pageouts;
    return;
  }
  if (pageouts != 0 && pageouts != mLastPageouts) {
    // Unsigned subtraction survives a wrap of the 32-bit count: from 4294967200 to 400 is a jump
    // of 496.
    if (pageouts - mLastPageouts > kThrashingPageoutJump) {
      // Takes two checks in a row: 1000, 1500, 2000 gives two jumps of 500 and sets the flag on
      // the second. A jump of exactly 400 clears the streak.
      if (mPageoutStreak++ >= 1) mThrashing = 1;
    } else {
      mPageoutStreak = 0;
    }
    mLastPageouts = pageouts;
  } else {
    mPageoutStreak = 0;
  }
  if (info.freePages < kLowMemoryPages) {
    // Counted separately from page-outs; either streak reaching two is enough.
    if (mLowMemoryStreak++ >= 1) mThrashing = 1;
  } else {
    mLowMemoryStreak = 0;
  }
  // Reached once per reset, since the test at the top returns while the flag is set.
  if (mThrashing) {
    // Slow transfers are expected now and no longer mark a failing disk.
    gWatchIOSpeed = false;
    if (auto* session = GetSessionProgressSink()) session->SendThrashing();
  }
}
