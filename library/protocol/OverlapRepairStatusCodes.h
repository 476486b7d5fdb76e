// Status codes of the overlapped-file repair step ('FxOv').
#pragma once
#include "core/StatusCodes.h"

constexpr StatusCode kNoRebuiltDirectoryErr = 2167;   // no rebuilt directory (its OS code)
constexpr StatusCode kOverlapDiskFullErr = 2174;      // no room for a file's own blocks
constexpr StatusCode kOverlapRepairErr = 2175;        // the repair failed
constexpr StatusCode kIndexingRestoreErr = 2193;      // the indexing folders could not be restored
