// Pacing of the progress calls in loops that run once per record: the monitors and the yield
// cost clock reads, which on a volume of hundreds of thousands of records add up to a share
// of the build. The first pass polls, then every kProgressPacingRecords-th, so a cancel is
// still answered within a few dozen records.
#pragma once
#include <cstdint>

inline constexpr uint32_t kProgressPacingRecords = 32;

class ProgressPacer {
 public:
  // Whether this pass is one that idles and polls for a cancel.
  bool Due() { return (mPasses++ % kProgressPacingRecords) == 0; }

 private:
  uint32_t mPasses = 0;
};
