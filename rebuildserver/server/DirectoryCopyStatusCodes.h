// Status codes of the directory write-back engine.
#pragma once
#include "core/StatusCodes.h"

// A write of the rebuilt directory or bitmap failed with an I/O error (-36 or EIO).
constexpr StatusCode kDirectoryWriteIOErr = 2351;
