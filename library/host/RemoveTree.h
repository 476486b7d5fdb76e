// Removing a folder and everything in it, entry by entry from inside each folder so that a
// tree deeper than a path can name is removed too.
#pragma once
#include "core/StatusCodes.h"

// Enters path, unlinks its files and symbolic links, recurses into its folders (a link to a
// folder is removed, never followed), leaves other kinds of entries, comes back to the
// working folder it started in ("/" when that could not be kept) and removes the folder.
// Stops at the first failure and returns its errno value; the working folder is restored
// on every path. kParamErr for a null or empty path.
StatusCode RemoveTree(const char* path);
