// The server's progress updater: turns the library's progress calls into messages of the
// current session to the application, limits the rate of its text messages, and watches
// the disk's read errors and the machine's memory on every idle call.
#pragma once
#include <cstdint>

#include "core/ProgressUpdater.h"

// A jump in page-outs above this between two checks counts towards thrashing.
inline constexpr uint32_t kThrashingPageoutJump = 400;
// Fewer available pages than this count towards thrashing.
inline constexpr uint64_t kLowMemoryPages = 2048;
// Seconds between memory checks, and after a check that could not read the figures.
inline constexpr int64_t kMemoryCheckInterval = 8;
inline constexpr int64_t kMemoryRetryInterval = 4;

class RebuilderProgressClass : public ProgressUpdaterClass {
 public:
  // Becomes the current updater and the server's monitor object.
  RebuilderProgressClass();
  ~RebuilderProgressClass() override;

  void SetStepCount(uint32_t total) override;
  void AddSteps(uint32_t count) override;
  void BeginPhase(uint32_t totalSteps, uint32_t stringList, uint32_t stringIndex) override;
  void CompletePhase(uint8_t flag) override;
  void ResetStepCount(uint32_t total) override;
  void SetOperationStringWithParams(uint32_t stringList, uint32_t stringIndex,
                                    const ProgressStringParams& params) override;
  void SetOperationString(uint32_t stringList, uint32_t stringIndex) override;
  bool IsCancelRequested() override;
  void SetDeterminate(uint8_t determinate) override;
  void Idle() override;

  // The steps switch the memory monitor on and off; a reset also clears its counters.
  void SetMemoryCheck(bool on) { mMemoryCheckOn = on ? 1 : 0; }
  void ResetMonitors();

  // The monitors run on every AddSteps and Idle.
  void CheckIOErrors();
  void CheckMemory();

  uint8_t mMemoryCheckOn = 0;
  uint8_t mThrashing = 0;
  uint8_t mDeterminate = 0;
  uint32_t mLastPageouts = 0;
  int64_t mNextMemoryCheck = 0;
  uint32_t mPageoutStreak = 0;
  uint32_t mLowMemoryStreak = 0;
  uint32_t mLastIOErrors = 0;
  int64_t mLastMessageTime = 0;

 private:
  // Waits, turning the run loop, until a second has passed since the last text message.
  void RateLimit();
};

// The server's monitor object (the current session's progress object), or null.
RebuilderProgressClass* GetServerProgressMonitor();
