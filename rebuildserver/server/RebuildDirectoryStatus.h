// The statuses of the directory rebuild step ('BtrR'): how the scavenging stage's and the
// builder's statuses, a cancel and a lack of memory become the two codes of the 'BtrD' result.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

// The scavenging stage's result and private code, as the step carries them.
struct RebuildDirectoryCodes {
  int32_t result = 0;       // becomes mOSErr
  int32_t stageStatus = 0;  // becomes mPrivateErr
};

// Scavenging ended with result and the stage's private code: a volume whose special files
// held no readable record (3004) becomes 12172.
RebuildDirectoryCodes ScavengeCodes(StatusCode result, int32_t privateCode);
// A cancel reported by the progress object: 2151 wherever nothing is set yet.
void ApplyCancel(RebuildDirectoryCodes* codes);
// The builder ended with status: 3108 sets the stage status to 2189, 3102 and 3103 to 2157,
// and a build stage this version does not have to kStepNotAvailableErr.
void ApplyBuildStatus(StatusCode status, RebuildDirectoryCodes* codes);
// The two codes of the result: no memory (-108, 12) in either makes both 2154, else a cancel
// (-128) in either both 2151; a failure never leaves the private code 0.
void FinalRebuildCodes(const RebuildDirectoryCodes& codes, int32_t* privateErr, int32_t* osErr);
