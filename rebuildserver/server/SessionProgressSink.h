// What the progress updater asks of the current session: the progress messages it sends to
// the application, and the mark a cancel leaves on the session. The session implements it.
#pragma once
#include <cstdint>

#include "core/ProgressUpdater.h"

class SessionProgressSinkClass {
 public:
  virtual ~SessionProgressSinkClass() = default;

  virtual int32_t SendStepCount(uint32_t total) = 0;
  virtual int32_t SendResetStepCount(uint32_t total) = 0;
  virtual int32_t SendSteps(uint32_t count, uint32_t value) = 0;
  virtual int32_t SendBeginPhase(uint32_t total, uint32_t stringList, uint32_t stringIndex) = 0;
  virtual int32_t SendCompletePhase(uint8_t flag) = 0;
  virtual int32_t SendOperationString(uint32_t stringList, uint32_t stringIndex) = 0;
  virtual int32_t SendOperationStringWithParams(uint32_t stringList, uint32_t stringIndex,
                                                const ProgressStringParams& params) = 0;
  virtual int32_t SendDeterminate(uint8_t determinate) = 0;
  virtual int32_t SendIOErrorCount(uint32_t count) = 0;
  virtual int32_t SendThrashing() = 0;
  // The step was cancelled by the user.
  virtual void MarkCancelled() = 0;
};

// The current session's sink (null outside a session).
SessionProgressSinkClass* GetSessionProgressSink();
